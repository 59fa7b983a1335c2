/*
 * Exercises the configuration loader end to end. Each test writes an encoded file with
 * px_config_write_body or px_config_write_pairs into a temporary directory named by
 * TOLA_CONFIG_DIR, loads it by base name with px_config_init, and reads values back by numeric
 * code. Refusals are checked both through px_config_refusal and through the fatal-error lines that
 * LogCapture collects. Loads that might block run in a forked child under an alarm, and the
 * codec's letter encoding and decoder are also driven directly.
 */
#include "px_config.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "px_config_codec.h"
#include "tola_test.h"

namespace {

using tola_test::LogCapture;
using tola_test::read_file;
using tola_test::TempDir;
using tola_test::write_file;

// Owns one loaded configuration and releases it with px_config_destroy_config at scope exit. cd
// may be null, as it is when a load is refused.
struct Cfg {
  px_config_config_data *cd;
  explicit Cfg(px_config_config_data *c) : cd(c) {}
  ~Cfg() { px_config_destroy_config(cd); }
  // The lookup returns a heap string that the caller frees. A null result becomes "<null>", so a
  // missing setting compares like any other value.
  std::string get(int code) const {
    char *v = px_config_get_by_code(cd, code);
    std::string s = v ? v : "<null>";
    free(v);
    return s;
  }
};

class ConfigTest : public testing::Test {
 protected:
  void body(const std::string &name, const std::string &text) {
    ASSERT_EQ(px_config_write_body((dir / (name + ".conf")).c_str(), text.data(), text.size()), 0);
  }
  // dir is declared before confdir, so the directory exists when the variable is pointed at it. By
  // reverse destruction, the variable is restored before the directory is removed.
  TempDir dir;
  tola_test::ScopedEnv confdir{"TOLA_CONFIG_DIR", dir.path()};
};

TEST_F(ConfigTest, ValuesReadBack) {
  // Keys match regardless of case and the first occurrence wins, so "FORCE: b" is ignored. A value
  // starts after the first colon and its leading blanks, tabs included, but keeps trailing spaces
  // and any later colon. An empty value, and a line with no colon, set nothing.
  body("t",
       "ModemPort: ttyS0\n"
       "MerchantNo:12345\n"
       "MerchantName: Joe's  Diner  \n"
       "PhoneNumber: 1-800-555:1212\n"
       "force: a\n"
       "FORCE: b\n"
       "BankID:\n"
       "\n"
       "Not a setting line\n"
       "Currency:   \t 840\n"
       "Uname: nobody");  // last line without newline is not a setting
  Cfg c(px_config_init("t"));
  ASSERT_NE(c.cd, nullptr);
  const struct {
    int code;
    const char *want;
  } cases[] = {
      {PX_CONFIG_MODEMPORT, "ttyS0"},
      {PX_CONFIG_MERCHANTNO, "12345"},
      {PX_CONFIG_MERCHANTNAME, "Joe's  Diner  "},
      {PX_CONFIG_PHONENUMBER, "1-800-555:1212"},
      {PX_CONFIG_FORCE, "a"},
      {PX_CONFIG_BANKID, "<null>"},
      {PX_CONFIG_CURRENCY, "840"},
      {PX_CONFIG_UNAME, "<null>"},
      {PX_CONFIG_VERSION, "TOLA3.3A"},
      {0, "<null>"},
      {43, "<null>"},
      {-1, "<null>"},
  };
  // The version is answered even though the file never sets it. Codes 0, 43 and -1 name no setting
  // and come back null.
  for (const auto &k : cases) EXPECT_EQ(c.get(k.code), k.want) << k.code;
}

TEST_F(ConfigTest, AValueEndsAtANulByte) {
  using namespace std::string_literals;
  // The s suffix applies to the whole concatenated literal, so the embedded NULs survive into
  // text.size() and are written. A plain char pointer would stop at the first NUL.
  body("n",
       "MerchantNo:\0" "12345\n"s      // nothing before the NUL: no setting
       "MerchantName: Joe\0" "Diner\n"s  // cut at the NUL
       "Currency: 840\n");
  Cfg c(px_config_init("n"));
  ASSERT_NE(c.cd, nullptr);
  EXPECT_EQ(c.get(PX_CONFIG_MERCHANTNO), "<null>");
  EXPECT_EQ(c.get(PX_CONFIG_MERCHANTNAME), "Joe");
  EXPECT_EQ(c.get(PX_CONFIG_CURRENCY), "840");
  // Only two items are stored, because the MerchantNo line is empty before its NUL and so is no
  // setting.
  EXPECT_EQ(c.cd->num_config_items, 2);
}

TEST_F(ConfigTest, PairsWriterRoundTrip) {
  const char *names[] = {"MerchantNo", "MerchantComment"};
  const char *values[] = {"9", "a: b {c} d"};
  ASSERT_EQ(px_config_write_pairs((dir / "p.conf").c_str(), names, values, 2), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "p.conf").c_str(), &st), 0);
  // The pairs writer creates the file readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Cfg c(px_config_init("p"));
  ASSERT_NE(c.cd, nullptr);
  // A value holding a colon and braces round-trips unchanged, so the writer needs no quoting for
  // either.
  EXPECT_EQ(c.get(PX_CONFIG_MERCHANTCOMMENT), "a: b {c} d");
  EXPECT_EQ(c.cd->num_config_items, 2);
}

TEST_F(ConfigTest, FileIsScrambled) {
  body("s", "MerchantNo: 424242\n");
  std::string raw = read_file(dir / "s.conf");
  ASSERT_GE(raw.size(), 9u);
  // The stored file starts with an '@' mark followed by eight letters from A to P, and the plain
  // value must appear nowhere in it.
  EXPECT_EQ(raw[0], '@');
  EXPECT_EQ(raw.find("424242"), std::string::npos);
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(raw[i] >= 'A' && raw[i] <= 'P');
}

TEST_F(ConfigTest, EmptyBodyIsAnEmptyConfiguration) {
  body("e", "");
  // Nine bytes is exactly the '@' plus the eight letters, so an empty body adds nothing past the
  // header.
  EXPECT_EQ(read_file(dir / "e.conf").size(), 9u);
  Cfg c(px_config_init("e"));
  ASSERT_NE(c.cd, nullptr);
  EXPECT_EQ(c.cd->num_config_items, 0);
  EXPECT_EQ(c.get(PX_CONFIG_VERSION), "TOLA3.3A");
}

TEST_F(ConfigTest, MissingMarkIsRefused) {
  write_file(dir / "plain.conf", "ModemPort: ttyS0\n");
  LogCapture cap;
  EXPECT_EQ(px_config_init("plain"), nullptr);
  // A file lacking the mark produces exactly two log lines: first the specific cause, then the
  // general line naming the path.
  ASSERT_EQ(cap.lines().size(), 2u) << cap.dump();
  EXPECT_EQ(cap.lines()[0].line, "Fatal error: Missing @ in config file\n");
  EXPECT_EQ(cap.lines()[1].line, "Fatal error: Bad configuration file at " + (dir / "plain.conf") + "\n");
}

TEST_F(ConfigTest, DamagedChecksAreRefused) {
  body("d", "ModemPort: ttyS0\n");
  std::string raw = read_file(dir / "d.conf");
  // One extra byte changes the length and leaves the header alone. Flipping bit 0 of byte 12,
  // which lies past the nine-byte header and so in the body, keeps the length but alters the
  // content.
  std::string longer = raw + "x";
  write_file(dir / "len.conf", longer);
  std::string flipped = raw;
  flipped[12] ^= 0x01;  // same length, one plain byte changed
  write_file(dir / "sum.conf", flipped);
  {
    LogCapture cap;
    EXPECT_EQ(px_config_init("len"), nullptr);
    EXPECT_TRUE(cap.contains("Fatal error: Config file seems to be corrupted (len)\n")) << cap.dump();
    // The length check comes first, and once it fails the sum check is never reported.
    EXPECT_FALSE(cap.contains("(sum)"));
  }
  {
    LogCapture cap;
    EXPECT_EQ(px_config_init("sum"), nullptr);
    EXPECT_TRUE(cap.contains("Fatal error: Config file seems to be corrupted (sum)\n")) << cap.dump();
    EXPECT_TRUE(cap.contains("Bad configuration file at"));
  }
}

TEST_F(ConfigTest, ConfigDirSetAndNoFile) {
  // Nothing else is tried: a file that cannot be opened is no
  // configuration, and the refusal names it with the system's error.
  LogCapture cap;
  EXPECT_EQ(px_config_init("absent"), nullptr);
  // The refusal text is the full path, then " cannot be opened: ", then strerror's text for
  // ENOENT. px_config_source given null returns null.
  EXPECT_EQ(std::string(px_config_refusal()), dir / "absent.conf" + " cannot be opened: " + strerror(ENOENT));
  EXPECT_TRUE(cap.contains("Fatal error: Could not locate configuration file in " + (dir / "absent.conf")));
  EXPECT_EQ(px_config_source(nullptr), nullptr);
}

TEST_F(ConfigTest, DataPathIsCreatedOneLevel) {
  std::string data = dir / "data";
  std::string deep = dir / "no/such/data";
  body("p1", "TOLAPath: " + data + "\n");
  body("p2", "TOLAPath: " + deep + "\n");
  Cfg c1(px_config_init("p1"));
  // TOLAPath's directory is created with mode 0700 when its parent exists. When more than one
  // level is missing, the setting is dropped, so the lookup returns null and a fatal line names
  // the path.
  EXPECT_EQ(c1.get(PX_CONFIG_TOLAPATH), data);
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  LogCapture cap;
  Cfg c2(px_config_init("p2"));
  EXPECT_EQ(c2.get(PX_CONFIG_TOLAPATH), "<null>");
  EXPECT_TRUE(cap.contains("Fatal error: Directory " + deep + " does not exist and could not be created.\n"));
}

// Runs `f` in a child that a hang cannot keep: its result, or 128+SIGALRM
// after 10 seconds.
int within_seconds(const std::function<int()> &f) {
  // _exit in the child skips the atexit handlers and static destructors of the copied test
  // process, and the alarm kills a child that blocks. Only the low eight bits of f's result reach
  // the parent, which is ample for 0 to 2.
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(f());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return tola_test::exit_status(st);
}

TEST_F(ConfigTest, WhatIsNoRegularFileOfAConfigurationsSizeIsRefusedAtOnce) {
  const std::string path = dir / "x.conf";
  // Each kind is loaded in its own child, so a load that blocks on one of them is cut off after
  // ten seconds. The child's log capture and refusal state never carry over to the parent.
  for (const auto &what : tola_test::kNotAConfig) {
    SCOPED_TRACE(what.kind);
    tola_test::make_not_a_config(path, what);
    const std::string why = path + " " + what.why;
    // 0: refused with the reason, in the log too; 1: taken; 2: no reason.
    EXPECT_EQ(within_seconds([&] {
                LogCapture cap;
                px_config_config_data *cd = px_config_init("x");
                if (cd) return 1;
                // Only 0 counts as a pass, and it needs all three at once: the refusal equals the
                // path plus the reason, and both the specific and the general fatal lines were
                // logged.
                return px_config_refusal() == why && cap.contains("Fatal error: Configuration file " + why + "\n") &&
                               cap.contains("Bad configuration file at " + path)
                           ? 0
                           : 2;
              }),
              0);
  }
  // A good load leaves no reason behind.
  body("x", "ModemPort: ttyS0\n");
  Cfg c(px_config_init("x"));
  ASSERT_NE(c.cd, nullptr);
  // A successful load resets the refusal to an empty string instead of leaving the earlier refusal
  // in place.
  EXPECT_STREQ(px_config_refusal(), "");
}

TEST_F(ConfigTest, TheLongestBodyIsReadAndNoLongerOneWritten) {
  const std::string prefix = "MerchantName: ";
  // Worked size: the 14-byte prefix, PX_CONFIG_BODY_MAX minus 15 x's and the newline add up to
  // exactly PX_CONFIG_BODY_MAX. The value read back is therefore PX_CONFIG_BODY_MAX minus 15 bytes
  // long.
  std::string text = prefix + std::string(PX_CONFIG_BODY_MAX - prefix.size() - 1, 'x') + "\n";
  ASSERT_EQ(text.size(), static_cast<size_t>(PX_CONFIG_BODY_MAX));
  body("max", text);
  // A body at the limit makes a file of exactly PX_CONFIG_FILE_MAX bytes, header included.
  EXPECT_EQ(read_file(dir / "max.conf").size(), static_cast<size_t>(PX_CONFIG_FILE_MAX));
  Cfg c(px_config_init("max"));
  ASSERT_NE(c.cd, nullptr);
  EXPECT_EQ(c.get(PX_CONFIG_MERCHANTNAME).size(), text.size() - prefix.size() - 1);

  text += "x";
  errno = 0;
  // One byte over the limit, the write fails with -1 and EFBIG. The directory listing then shows
  // that it left neither over.conf nor any other file behind.
  EXPECT_EQ(px_config_write_body((dir / "over.conf").c_str(), text.data(), text.size()), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(read_file(dir / "over.conf"), "");
  EXPECT_EQ(tola_test::names_in(dir.path()), (std::vector<std::string>{"max.conf"}));
}

TEST(ConfigCodec, LettersAndDecode) {
  char l[4];
  // Each nibble becomes 'A' plus its value, most significant first: 0x1A2F gives 1, 10, 2, 15,
  // that is B, K, C, P.
  px_config_letters(0x1A2F, l);
  EXPECT_EQ(std::string(l, 4), "BKCP");
  EXPECT_EQ(px_config_unletters(l), 0x1A2Fu);
  // The reader keeps only the low nibble of any letter.
  EXPECT_EQ(px_config_unletters("QQQQ"), 0x0000u);

  TempDir d;
  std::string body = "Key: value\n";
  ASSERT_EQ(px_config_write_body((d / "c").c_str(), body.data(), body.size()), 0);
  std::string raw = read_file(d / "c");
  char *plain = nullptr;
  size_t n = 0;
  // Decoding the file's raw bytes yields a newly allocated plain buffer equal to the body. Input
  // without a valid header, such as "xyz", returns 1 instead.
  ASSERT_EQ(px_config_decode(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), &plain, &n), 0);
  EXPECT_EQ(std::string(plain, n), body);
  free(plain);
  EXPECT_EQ(px_config_decode(reinterpret_cast<const unsigned char *>("xyz"), 3, &plain, &n), 1);
}

}  // namespace
