/*
 * Tests the logging front end by capturing what it hands to the system log through LogCapture,
 * then checking each captured line's text, syslog priority and identity. The tests cover the level
 * prefixes, the four call forms, the fallback identity, messages that hold format signs, overlong
 * messages split into continued lines, errno kept across a call, the once-while-it-lasts
 * suppression and the px_debug error codes. Each test or loop pass makes its own capture, so the
 * lines it asserts are only those written in its scope.
 */
#include "wbz_log.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <vector>

#include "tola_test.h"

namespace {

using tola_test::LogCapture;

// One row of the level table: the number given to wbz_log, the prefix expected before ": " and the
// syslog priority expected with it.
struct LevelCase {
  int type;
  const char *text;
  int priority;
};

TEST(WbzLog, LevelTextsAndPriorities) {
  // Levels 1 to 5 each have their own prefix; 0, 6 and -1 are expected to share "Unknown type" at
  // LOG_ERR, so a new level needs its own row here.
  const LevelCase cases[] = {
      {1, "Debug", LOG_DEBUG},       {2, "Information", LOG_INFO},  {3, "Warning", LOG_WARNING},
      {4, "NonFatal error", LOG_ERR}, {5, "Fatal error", LOG_CRIT}, {0, "Unknown type", LOG_ERR},
      {6, "Unknown type", LOG_ERR},  {-1, "Unknown type", LOG_ERR},
  };
  for (const auto &c : cases) {
    // A fresh capture per case makes the single asserted line this call's own; type 3, for
    // example, must give exactly "Warning: x\n" at LOG_WARNING.
    LogCapture cap;
    wbz_log(c.type, "x");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].line, std::string(c.text) + ": x\n") << c.type;
    EXPECT_EQ(cap.lines()[0].priority, c.priority) << c.type;
  }
}

TEST(WbzLog, FourCallFormats) {
  LogCapture cap;
  wbz::log(2, "n=%d s=%s", 7, "ab");
  // errno is set right before each error call because those calls add strerror of its value to the
  // line.
  errno = ENOENT;
  wbz_log_err(5, "/no/such/dir");
  errno = EACCES;
  wbz::log_sys(4, "open %s", "f");
  ASSERT_EQ(cap.lines().size(), 3u);
  EXPECT_EQ(cap.lines()[0].line, "Information: n=7 s=ab\n");
  // wbz_log_err puts its argument in parentheses after the prefix and the error text after ": ",
  // while log_sys puts the error text first and the formatted message after it.
  EXPECT_EQ(cap.lines()[1].line, std::string("Fatal error(/no/such/dir): ") + strerror(ENOENT) + "\n");
  EXPECT_EQ(cap.lines()[2].line, std::string("NonFatal error: ") + strerror(EACCES) + ": open f\n");
}

TEST(WbzLog, IdentityBeforeAnyConfiguration) {
  // wbz_log_ident is global, so it is saved here and restored at the end to leave other tests
  // unaffected.
  const char *saved = wbz_log_ident;
  wbz_log_ident = nullptr;
  LogCapture cap;
  wbz_log(4, "x");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].ident, "wbz-no-name");
  EXPECT_EQ(cap.lines()[0].line, "NonFatal error: x\n");
  // A new identity takes effect on the very next call, within the same capture.
  wbz_log_ident = "TOLA(demo)";
  wbz_log(1, "y");
  EXPECT_EQ(cap.lines()[1].ident, "TOLA(demo)");
  wbz_log_ident = saved;
}

TEST(WbzLog, MessageIsNeverAFormat) {
  LogCapture cap;
  // Format signs in a message must come out as plain text, since no arguments follow them.
  wbz_log(3, "%n%s%s");
  wbz_log_err(3, "%n%s");
  ASSERT_EQ(cap.lines().size(), 2u);
  EXPECT_EQ(cap.lines()[0].line, "Warning: %n%s%s\n");
  // Only the start is checked, because the rest is strerror of whatever errno holds here.
  EXPECT_EQ(cap.lines()[1].line.rfind("Warning(%n%s): ", 0), 0u);
}

// A message longer than a line goes on in lines "<level>: (continued) ...":
// nothing is cut, no line is longer than 4000 bytes, a line ends at a
// blank near its end where there is one, and never within a UTF-8
// character.
TEST(WbzLog, OverlongMessageGoesOnInContinuedLines) {
  // Blanks every few bytes give the splitter a blank near each line's end to break at.
  std::string words;
  for (int i = 0; words.size() < 9000; ++i) words += "entry " + std::to_string(i) + " is lost; ";
  std::string utf8;
  while (utf8.size() < 9000) utf8 += "\xc3\xa9";  // e acute, two bytes each
  const std::string plain(10000, 'a');
  const struct {
    const char *name;
    std::string msg;
    bool at_blanks;
  } cases[] = {{"plain", plain, false}, {"words", words, true}, {"utf8", "x" + utf8, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    wbz_log(2, c.msg.c_str());
    wbz::log(2, "%s", c.msg);
    errno = ENOENT;
    wbz::log_sys(2, "%s", c.msg);
    const std::string err = std::string(strerror(ENOENT)) + ": ";
    // A line without "(continued)" opens a new entry in whole and a continued line is appended to
    // the last, rebuilding each message.
    std::vector<std::string> whole(1);
    for (const auto &l : cap.lines()) {
      EXPECT_LE(l.line.size(), 4000u);
      ASSERT_EQ(l.line.back(), '\n');
      const std::string head = "Information: ", more = "Information: (continued) ";
      std::string body = l.line.substr(0, l.line.size() - 1);
      if (body.starts_with(more)) {
        ASSERT_FALSE(whole.back().empty());
        whole.back() += body.substr(more.size());
      } else {
        ASSERT_TRUE(body.starts_with(head)) << body.substr(0, 40);
        // The first plain line fills the empty starting entry; each later one opens another.
        if (!whole.back().empty()) whole.emplace_back();
        whole.back() = body.substr(head.size());
      }
      // With blanks available, a line longer than 3000 bytes must have ended at one, the byte just
      // before the newline.
      if (c.at_blanks && l.line.size() > 3000) {
        EXPECT_EQ(l.line[l.line.size() - 2], ' ');
      }
      // A continued line starts on a character, not within one.
      if (body.starts_with(more)) {
        // A UTF-8 continuation byte has top bits 10, so (b & 0xC0) == 0x80 would mean the cut fell
        // inside a character.
        EXPECT_NE(static_cast<unsigned char>(body[more.size()]) & 0xC0, 0x80);
      }
    }
    EXPECT_EQ(whole, (std::vector<std::string>{c.msg, c.msg, err + c.msg}));
    // Three messages of at least 9000 bytes, 4000 at most per line, need three lines each, so more
    // than six shows splitting happened.
    EXPECT_GT(cap.lines().size(), 6u);
  }
}

TEST(WbzLog, ErrorLoggingKeepsErrno) {
  LogCapture cap;
  // The error call reads errno for its text but must leave it unchanged for the caller.
  errno = EPIPE;
  wbz_log_err(4, "x");
  EXPECT_EQ(errno, EPIPE);
}

// A trouble met on every try is said once while it lasts: by its line, or
// by its cause when the line names what changes from try to try; said
// again once it has ended, or when its cause changes.
TEST(WbzLog, OnceWhileItLasts) {
  // Traced: "full" is said once and the next "full" try is not; cause "quota" is new and said;
  // with the line as cause it differs from "quota" and is said, then the same line is not.
  const struct {
    const char *line, *cause;  // cause null: the line is the cause
    bool said;
  } tries[] = {
      {"full: item 2", "full", true},  {"full: item 3", "full", false}, {"quota: item 4", "quota", true},
      {"quota: item 4", nullptr, true}, {"quota: item 4", nullptr, false},
  };
  LogCapture cap;
  for (const auto &t : tries) {
    const wbz::Text line = wbz::text("%s", t.line);
    const bool said = t.cause ? wbz::log_once("spool /q", 4, line, t.cause) : wbz::log_once("spool /q", 4, line);
    EXPECT_EQ(said, t.said) << t.line;
  }
  EXPECT_EQ(cap.lines().size(), 3u);
  // log_once_end returns true while a trouble is active for the key and ends it; a second call
  // finds none.
  EXPECT_TRUE(wbz::log_once_end("spool /q"));
  EXPECT_FALSE(wbz::log_once_end("spool /q"));
  EXPECT_TRUE(wbz::log_once("spool /q", 4, wbz::text("full: item 5"), "full"));
}

struct CodeCase {
  int err;
  int code;
};

// Each errno maps to a fixed negative code and 0 to 0; ENOBUFS is expected to give -1.
TEST(PxDebug, ErrorCodes) {
  const CodeCase cases[] = {
      {0, 0},        {EACCES, -2},   {EAGAIN, -3},  {EINTR, -15},   {ENOENT, -25},
      {ENOTSUP, -33}, {ETIMEDOUT, -42}, {E2BIG, -43}, {EXDEV, -44},  {ENOBUFS, -1},
  };
  for (const auto &c : cases) {
    errno = c.err;
    EXPECT_EQ(px_debug_error(), c.code) << c.err;
  }
}

// Codes map back to system texts; -45 and 3 both give the fallback text, as do codes beyond the
// mapped ones.
TEST(PxDebug, ErrorTexts) {
  EXPECT_STREQ(px_debug_strerror(-25), strerror(ENOENT));
  EXPECT_STREQ(px_debug_strerror(-2), strerror(EACCES));
  EXPECT_STREQ(px_debug_strerror(-44), strerror(EXDEV));
  EXPECT_STREQ(px_debug_strerror(0), "no error");
  EXPECT_STREQ(px_debug_strerror(-1), "unknown error");
  EXPECT_STREQ(px_debug_strerror(-45), "problem with error reporting");
  EXPECT_STREQ(px_debug_strerror(3), "problem with error reporting");
}

}  // namespace
