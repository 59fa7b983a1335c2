/*
 * Covers the px_keydb store, a set of text key/value pairs kept under an invoice name.
 * px_keydb_pack writes it as a NUL-separated stream and px_keydb_unpack reads it back. The stream
 * begins with a magic word, a version and the invoice name, carries one key?value entry per pair,
 * and ends with the "?." mark. Pack returns the stream length, or 0 and a logged notice when the
 * buffer is too short. Unpack returns null on a damaged stream and leaves its reason in
 * px_keydb_error without logging. The Db wrapper ties each handle's destruction to scope.
 */
#include "px_keydb.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tola_test.h"

namespace {

using tola_test::LogCapture;

// Db owns one handle, possibly null after a failed unpack, and hands it to px_keydb_destroy when
// it leaves scope.
struct Db {
  px_keydbel db;
  explicit Db(const char *name) : db(px_keydb_create_empty(name)) {}
  Db(px_keydbel d) : db(d) {}
  ~Db() { px_keydb_destroy(db); }
};

// An explicit length keeps the embedded NULs that a plain C-string conversion would stop at.
std::string bytes(const char *s, size_t n) { return std::string(s, n); }

TEST(PxKeydb, PacksTheExactStream) {
  Db r("INV1001X");
  ASSERT_EQ(px_keydb_put(r.db, "amount", "100"), 1);
  char buf[64];
  // The 32 bytes are 7 for "TOLADB" and its NUL, 2 for the version, 9 for the invoice, 11 for
  // "amount?100" and 3 for "?." with its NUL.
  ASSERT_EQ(px_keydb_pack(r.db, buf, sizeof buf), 32);
  const char want[] = "TOLADB\0" "1\0" "INV1001X\0" "amount?100\0" "?.";
  EXPECT_EQ(bytes(buf, 32), bytes(want, 32));

  // LogCapture collects log output while in scope, so the overflow notice can be checked.
  LogCapture cap;
  ASSERT_EQ(px_keydb_pack(r.db, buf, 32), 32);  // exactly as long
  EXPECT_EQ(px_keydb_pack(r.db, buf, 31), 0);
  EXPECT_TRUE(cap.contains("NonFatal error: px_keydb_pack: buffer has overflowed.\n"));
}

// Put returns 0 for a key containing '?', which separates key from value in the stream, and for an
// empty or null key or a null value. A repeated key replaces the earlier value. Keys differ by
// case, and an empty value is stored.
TEST(PxKeydb, PutRules) {
  Db r("X");
  EXPECT_EQ(px_keydb_put(r.db, "a?b", "1"), 0);
  EXPECT_EQ(px_keydb_put(r.db, "", "1"), 0);
  EXPECT_EQ(px_keydb_put(r.db, nullptr, "1"), 0);
  EXPECT_EQ(px_keydb_put(r.db, "k", nullptr), 0);
  EXPECT_EQ(px_keydb_put(r.db, "k", "first"), 1);
  EXPECT_EQ(px_keydb_put(r.db, "k", "second"), 1);
  EXPECT_EQ(px_keydb_put(r.db, "K", "upper"), 1);
  EXPECT_EQ(px_keydb_put(r.db, "empty", ""), 1);
  EXPECT_STREQ(px_keydb_get(r.db, "k"), "second");
  EXPECT_STREQ(px_keydb_get(r.db, "K"), "upper");
  EXPECT_EQ(px_keydb_get(r.db, "missing"), nullptr);
  EXPECT_EQ(px_keydb_get(r.db, ""), nullptr);

  // The searches use explicit-length strings so that NULs count. The replaced value must leave no
  // trace, and the empty value packs as "empty?" between two NULs.
  char buf[256];
  int n = px_keydb_pack(r.db, buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string s(buf, n);
  EXPECT_NE(s.find(std::string("k?second\0", 9)), std::string::npos);
  EXPECT_EQ(s.find("k?first"), std::string::npos);
  EXPECT_NE(s.find(std::string("\0empty?\0", 8)), std::string::npos);
}

// Numbers are kept as decimal text, so putbyte of 'Y' reads back as "89", its character code. The
// 200 comes back through getbyte as -56, which is 200 - 256, so getbyte narrows to a signed byte.
// Each numeric getter gives 0 for an absent key.
TEST(PxKeydb, Numbers) {
  Db r("X");
  px_keydb_putnum(r.db, "n", -42);
  px_keydb_putlong(r.db, "l", 1234567890123L);
  px_keydb_putnum(r.db, "b", 200);
  px_keydb_putbyte(r.db, "y", 'Y');
  EXPECT_EQ(px_keydb_getnum(r.db, "n"), -42);
  EXPECT_EQ(px_keydb_getlong(r.db, "l"), 1234567890123L);
  EXPECT_EQ(px_keydb_getbyte(r.db, "b"), -56);
  EXPECT_STREQ(px_keydb_get(r.db, "y"), "89");
  EXPECT_EQ(px_keydb_getnum(r.db, "missing"), 0);
  EXPECT_EQ(px_keydb_getlong(r.db, "missing"), 0);
  EXPECT_EQ(px_keydb_getbyte(r.db, "missing"), 0);
}

// 200 pairs must fit the 8192-byte buffer, and unpack must restore the invoice name and every
// pair.
TEST(PxKeydb, RoundTripManyKeys) {
  Db r("INVOICE1");
  for (int i = 0; i < 200; ++i)
    px_keydb_put(r.db, ("key" + std::to_string(i)).c_str(), ("v" + std::to_string(i * 7)).c_str());
  std::vector<char> buf(8192);
  int n = px_keydb_pack(r.db, buf.data(), static_cast<int>(buf.size()));
  ASSERT_GT(n, 0);
  Db back(px_keydb_unpack(buf.data(), n));
  ASSERT_NE(back.db, nullptr);
  EXPECT_STREQ(back.db->invoice, "INVOICE1");
  for (int i = 0; i < 200; ++i)
    EXPECT_STREQ(px_keydb_get(back.db, ("key" + std::to_string(i)).c_str()), ("v" + std::to_string(i * 7)).c_str());
}

// A damaged stream and the exact text px_keydb_error must give for it.
struct BadStream {
  std::string stream;
  const char *why;
};

// A damaged stream is refused with its reason, logged by the caller, who
// knows the file it came from.
TEST(PxKeydb, RefusesDamagedStreams) {
  // The good stream is 20 bytes: 7 + 2 + 4 + 4 for the entries and 3 for the end mark. A prefix of
  // 17 bytes stops before "?.", 19 stops before its final NUL, and 3 is too short for the magic
  // word. An entry starting with '?' other than the end mark is refused too.
  const std::string good("TOLADB\0" "1\0" "INV\0" "a?1\0" "?.\0", 20);
  const BadStream cases[] = {
      {std::string("TOLADX\0" "1\0" "INV\0" "?.\0", 17), "not a TOLA DB stream"},
      {std::string("TOLADB\0" "2\0" "INV\0" "?.\0", 17), "unknown version (2)"},
      {std::string("TOLADB\0" "1\0" "INV\0" "?x\0" "?.\0", 20), "unknown ? string in buffer"},
      {good.substr(0, 17), "stream ends without its end mark"},  // end mark cut off
      {good.substr(0, 19), "stream ends without its end mark"},  // end mark without its NUL
      {good.substr(0, 3), "not a TOLA DB stream"},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    // Copy into an exact-size heap buffer so ASan sees any read past the end.
    std::vector<char> exact(c.stream.begin(), c.stream.end());
    px_keydbel db = px_keydb_unpack(exact.data(), static_cast<int>(exact.size()));
    EXPECT_EQ(db, nullptr);
    // Destroy is handed the null that a refused unpack returns.
    px_keydb_destroy(db);
    EXPECT_STREQ(px_keydb_error(), c.why);
    // No log line appears because unpack reports only through px_keydb_error; the successful
    // unpack below resets that text to "".
    EXPECT_EQ(cap.lines().size(), 0u) << cap.dump();
  }
  Db ok(px_keydb_unpack(good.data(), static_cast<int>(good.size())));
  ASSERT_NE(ok.db, nullptr);
  EXPECT_STREQ(px_keydb_get(ok.db, "a"), "1");
  EXPECT_STREQ(px_keydb_error(), "");
}

// A text without '?' is passed over, and a key given twice keeps its later value.
TEST(PxKeydb, UnpackSkipsPlainTextsAndKeepsLastDuplicate) {
  const std::string s("TOLADB\0" "1\0" "INV\0" "junk\0" "a?1\0" "a?2\0" "?.\0", 29);
  Db r(px_keydb_unpack(s.data(), static_cast<int>(s.size())));
  ASSERT_NE(r.db, nullptr);
  EXPECT_STREQ(px_keydb_get(r.db, "a"), "2");
}

}  // namespace
