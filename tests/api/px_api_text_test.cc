// The session's result text: pair writers and their bound.
#include "px_api_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Each test gets its own px_session_rec, owned by `rec_` and freed with the fixture; `sess()`
// hands out the raw pointer that the C entry points take, and `text()` copies the buffer so tests
// compare contents rather than addresses.
class ApiText : public ::testing::Test {
 protected:
  std::unique_ptr<px_session_rec> rec_ = std::make_unique<px_session_rec>();
  px_session sess() { return rec_.get(); }
  std::string text() { return px_textvalue(sess()); }
};

// Every reader and writer accepts a null session and answers 0 or nullptr without touching memory.
TEST_F(ApiText, NullSession) {
  EXPECT_EQ(px_textvalue(nullptr), nullptr);
  EXPECT_EQ(px_errortext(nullptr), nullptr);
  EXPECT_EQ(px_apitext_clear(nullptr), 0);
  EXPECT_EQ(px_apitext_set(nullptr, "text", "x"), 0);
  EXPECT_EQ(px_apitext_add(nullptr, "text", "x"), 0);
  EXPECT_EQ(px_text::add(nullptr, "text", "%d", 1), 0);
  EXPECT_EQ(px_apitext_append(nullptr, "x"), 0);
}

TEST_F(ApiText, BothNamesGiveTheSessionsText) {
  // Both accessors return the address of the same `apitext` buffer, so these comparisons are
  // between pointers.
  EXPECT_EQ(px_textvalue(sess()), rec_->apitext);
  EXPECT_EQ(px_errortext(sess()), rec_->apitext);
}

TEST_F(ApiText, PairsAreSeparatedByOneBlank) {
  // A writer returns 1 when its whole pair fit; one blank goes between pairs and none before the
  // first or after the last.
  EXPECT_EQ(px_apitext_add(sess(), "invoice", "INV1001X"), 1);
  EXPECT_EQ(px_text::add(sess(), "amount", "%.2f", 12.5), 1);
  EXPECT_EQ(px_apitext_add(sess(), "comment", ""), 1);
  EXPECT_EQ(text(), "invoice {INV1001X} amount {12.50} comment {}");
}

TEST_F(ApiText, SetReplacesWhateverWasThere) {
  px_apitext_add(sess(), "a", "1");
  px_apitext_add(sess(), "b", "2");
  EXPECT_EQ(px_apitext_set(sess(), "text", "no such transaction"), 1);
  EXPECT_EQ(text(), "text {no such transaction}");
  EXPECT_EQ(px_text::set(sess(), "text", "%s %d", "item", 7), 1);
  EXPECT_EQ(text(), "text {item 7}");
}

TEST_F(ApiText, TrailingBlankIsKeptAndNotDoubled) {
  // `append` writes raw text with no braces; the following `add` sees the trailing blank already
  // there and puts no second one before its pair.
  px_apitext_append(sess(), "status {new} ");
  px_apitext_add(sess(), "invoice", "X");
  EXPECT_EQ(text(), "status {new} invoice {X}");
  px_apitext_clear(sess());
  px_text::append(sess(), "%s {%d} ", "new", 3);
  px_text::append(sess(), "%s {%d} ", "auth", 0);
  EXPECT_EQ(text(), "new {3} auth {0} ");
}

TEST_F(ApiText, ValuesAreCopiedVerbatim) {
  // The value is not used as a format, so "%s" and braces reach the buffer unchanged.
  px_apitext_set(sess(), "text", "a {b} %s c");
  EXPECT_EQ(text(), "text {a {b} %s c}");
}

TEST_F(ApiText, NullKeyOrValueCountsAsEmpty) {
  px_apitext_add(sess(), nullptr, nullptr);
  // A null key and a null value both come out empty, leaving only the blank-free " {}" shape.
  EXPECT_EQ(text(), " {}");
}

TEST_F(ApiText, LongValueIsCutAtTheEndAndTerminated) {
  std::string big(PX_APITEXT_SIZE * 2, 'v');
  // On overflow the writer keeps what fits and returns 0: PX_APITEXT_SIZE - 1 bytes plus the
  // terminating NUL.
  EXPECT_EQ(px_apitext_set(sess(), "text", big.c_str()), 0);
  ASSERT_EQ(strnlen(rec_->apitext, PX_APITEXT_SIZE), static_cast<size_t>(PX_APITEXT_SIZE - 1));
  EXPECT_EQ(text().substr(0, 7), "text {v");
  EXPECT_EQ(text().back(), 'v');  // the closing brace did not fit
  // A full text takes nothing more and stays terminated.
  EXPECT_EQ(px_apitext_add(sess(), "more", "x"), 0);
  EXPECT_EQ(px_apitext_append(sess(), "x"), 0);
  EXPECT_EQ(px_text::append(sess(), "%s", "x"), 0);
  EXPECT_EQ(strnlen(rec_->apitext, PX_APITEXT_SIZE), static_cast<size_t>(PX_APITEXT_SIZE - 1));
}

TEST_F(ApiText, FormattedValueIsCutToo) {
  std::string big(PX_APITEXT_SIZE, 'f');
  px_apitext_append(sess(), "head ");
  EXPECT_EQ(px_text::add(sess(), "text", "%s", big), 0);
  EXPECT_EQ(strnlen(rec_->apitext, PX_APITEXT_SIZE), static_cast<size_t>(PX_APITEXT_SIZE - 1));
  EXPECT_EQ(text().substr(0, 12), "head text {f");
}

TEST_F(ApiText, ExactFitIsNotCut) {
  // "k {" + value + "}" filling every byte but the NUL.
  std::string value(PX_APITEXT_SIZE - 1 - 4, 'x');
  // "k {" and "}" take 4 bytes, so with a size of 1024 the value is 1019 bytes and the text is
  // 1023, leaving room only for the NUL; `set` still returns 1.
  EXPECT_EQ(px_apitext_set(sess(), "k", value.c_str()), 1);
  EXPECT_EQ(text().size(), static_cast<size_t>(PX_APITEXT_SIZE - 1));
  EXPECT_EQ(text().back(), '}');
  // Appending nothing to a full buffer succeeds, but a single further byte does not fit.
  EXPECT_EQ(px_apitext_append(sess(), ""), 1);
  EXPECT_EQ(px_apitext_append(sess(), "y"), 0);
}

TEST_F(ApiText, UnterminatedBufferIsCutBeforeWriting) {
  // Filling every byte with no NUL makes an unterminated buffer; the writer terminates the last
  // byte first, then finds no room and returns 0.
  memset(rec_->apitext, 'z', PX_APITEXT_SIZE);
  EXPECT_EQ(px_apitext_add(sess(), "k", "v"), 0);
  EXPECT_EQ(rec_->apitext[PX_APITEXT_SIZE - 1], '\0');
}

}  // namespace
