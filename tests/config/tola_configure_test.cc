// tola_configure driven on a terminal as a merchant would: the command
// line, the user check, the demonstration configuration, each processor's
// dialogue with its defaults, the back-up chain, refused answers, and the
// file that px_init and px_sinit then accept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "px_config_codec.h"
#include "px_mconf.h"
#include "px_mconf_fixture.h"
#include "px_session.h"
#include "sim_modem.h"
#include "sim_pty.h"
#include "px_sinit.h"
#include "tola.h"
#include "wbz_out.h"

namespace {

using px_mconf_test::Dialogue;
using px_mconf_test::dialogue_user;
using px_mconf_test::RunAs;
using px_mconf_test::settings_of;
using px_mconf_test::UserDir;
using px_mconf_test::body_of;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Fixture for every test here: each one gets a user other than root to run tola_configure as, and
// a directory built for that user. Both are member initializers, so they exist before SetUp runs,
// even in a run that SetUp then skips.
class Configure : public ::testing::Test {
 protected:
  void SetUp() override {
    // When dialogue_user finds no suitable user, every test in the fixture stops here, before any
    // Dialogue starts.
    if (!user.found) GTEST_SKIP() << "no user other than root to run the dialogue as";
  }
  // user must stay declared above dir. C++ initializes members in declaration order, and dir is
  // built from user, so swapping the two would build dir from a user not yet set.
  RunAs user = dialogue_user();
  UserDir dir{user};
};

// The first modem's suggested strings and the default speed.
bool usr_modem_strings(Dialogue &t) {
  // Picks the first modem type, takes the three suggested strings by answering Return, accepts
  // them with y, and takes the default rate. The && chain stops at the first prompt that does not
  // appear, so a caller's ASSERT fails at the first step off course. The settings these answers
  // produce are kUsrLine plus BaudRate 1200, as EachProcessorsDialogue expects.
  return t.answer("[Enter a number, or . by itself to back up:]", "1") &&
         t.answer("Enter string, or Return for suggested value.", "") &&
         t.answer("Enter string, or Return for suggested value.", "") &&
         t.answer("Enter string, or Return for suggested value.", "") &&
         t.answer("Enter Y to accept, N to change, . to back up.", "y") &&
         t.answer("Enter rate, or Return for default value", "");
}

// One modem on ttyS0 (not tested: -p), then usr_modem_strings.
bool usr_modem(Dialogue &t) {
  // The n answers the yes/no question that, answered y in LineValuesTheEngineCannotHoldAreRefused,
  // leads to a count of pooled modems. Answering n keeps a single port.
  return t.answer("Enter Y or N, or . to back up:", "n") &&
         t.answer("Enter port name, or Return for default value", "ttyS0") && usr_modem_strings(t);
}

// Settings written for the first modem type. EachProcessorsDialogue adds them to every processor's
// expected settings. The doubled backslashes mean the file holds a literal backslash followed by
// r, not a carriage return.
const Settings kUsrLine = {
    {"ModemInit", "\\r~~~\\rAT E0 L0 M1 V1 X4 &K0 &M0 +FCLASS=0 "},
    {"ModemDialString", "ATDT"},
    {"ModemHangUp", "~~~+++~~~~~~~~~\\rATH0\\r~~~"},
};

// Takes the demonstration path from the user check to the written file. It compares the file
// against an exact text, checks its mode and owner, has the decoder read it back, and checks that
// the directory holds nothing else.
TEST_F(Configure, DemonstrationConfigurationIsWrittenAsTheReaderExpects) {
  Dialogue t(user);
  ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
  // Answering y to the demonstration question goes straight to the directory and the name, with no
  // processor menu.
  ASSERT_TRUE(t.answer("or . to exit:", "y"));
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", dir.path() + " "));  // blank dropped
  ASSERT_TRUE(t.expect("The directory " + dir.path() + " seems to be ok."));
  ASSERT_TRUE(t.answer("Enter name, or Return for default value", ""));
  // An empty answer takes the default name tola, so the file is tola.conf.
  ASSERT_TRUE(t.expect("The configuration shall be named tola."));
  ASSERT_TRUE(t.expect("Writing \"" + dir.path() + "/tola.conf\"..."));
  ASSERT_TRUE(t.expect("The TOLA system is now configured."));
  // On failure, t.seen() puts the whole transcript into the message.
  EXPECT_EQ(t.wait(), 0) << t.seen();

  // The file opens with an empty line, and keys come in this fixed order. Every modem field holds
  // NoModem. TOLAPath is the directory plus "/" plus the configuration name: for the default name,
  // <dir>/tola.
  const std::string golden = "\n"
                             "ModemInit: NoModem\n"
                             "ModemDialString: NoModem\n"
                             "ModemHangUp: NoModem\n"
                             "PhoneNumber: NoModem\n"
                             "TOLAPath: " + dir.path() + "/tola\n"
                             "ModemPort: NoModem\n"
                             "MerchantNo: demo\n"
                             "ConfigConnection: DirectDial\n"
                             "ClearingProtocol: demo\n"
                             "BaudRate: 1200\n"
                             "Force: True\n"
                             "Uname: " + user.name + "\n";
  EXPECT_EQ(body_of(dir / "tola.conf"), golden);
  struct stat st;
  ASSERT_EQ(stat((dir / "tola.conf").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits, so comparing with 0600 also requires
  // all three to be clear. The owner must be the dialogue user, even when the test process itself
  // is root.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, user.uid);
  // The reader's checks pass.
  const std::string image = tola_test::read_file(dir / "tola.conf");
  // plain receives the decoded text and len its length. The comparison uses the pair (plain, len),
  // not a terminator, and the test releases plain with free() afterwards.
  char *plain = nullptr;
  size_t len = 0;
  // The raw bytes on disk go to the decoder directly, so this check covers the reader's own
  // decode. The comparison above went through body_of. A return of 0 means the decode succeeded.
  ASSERT_EQ(px_config_decode(reinterpret_cast<const unsigned char *>(image.data()), image.size(), &plain, &len), 0);
  EXPECT_EQ(std::string(plain, len), golden);
  free(plain);
  // No test file is left behind.
  EXPECT_EQ(tola_test::names_in(dir.path()), std::vector<std::string>{"tola.conf"});
}

// Argument handling: -p given twice is still accepted, and a cancel at the user check exits with
// 1. An unknown argument exits with 255 after naming the argument and printing the usage. The
// banner and the user check never start, so the test awaits no prompt there.
TEST_F(Configure, CommandLine) {
  {
    Dialogue t(user, {"-p", "-p"});
    ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "n"));
    ASSERT_TRUE(t.expect("Configuration cancelled."));
    EXPECT_EQ(t.wait(), 1);
  }
  {
    Dialogue t(user, {"-x", "-p"});
    EXPECT_EQ(t.wait(), 255);
    // The terminal turns the newline into \r\n, so the usage is checked as the very next line
    // after the complaint.
    EXPECT_NE(t.seen().find("Unknown argument: -x\r\nUsage: "), std::string::npos) << t.seen();
    EXPECT_NE(t.seen().find("tola_configure [ -p ]"), std::string::npos);
    EXPECT_EQ(t.seen().find("TTTTTTT"), std::string::npos) << "no banner";
  }
}

// Runs the program directly through a Terminal, as the test process itself, rather than through
// Dialogue, which runs it as the fixture user. So this needs root. The refusal comes before the
// continue question is ever asked.
TEST_F(Configure, RootIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  tola_test::Terminal t({"tola_configure", "-p"});
  EXPECT_EQ(t.wait(), 1);
  EXPECT_NE(t.seen().find("The configuration program may not be run as root."), std::string::npos) << t.seen();
  EXPECT_EQ(t.seen().find("Do you wish to continue"), std::string::npos);
}

// An answer that is neither yes nor no ("x") brings the same question back. A whole word "no" also
// cancels, with exit status 1.
TEST_F(Configure, UserCheckShowsTheUser) {
  Dialogue t(user);
  ASSERT_TRUE(t.expect("The configuration program is running as user \"" + user.name + "\"."));
  ASSERT_TRUE(t.expect("Do you wish to continue configuring TOLA as user \"" + user.name + "\"?"));
  t.line("x");  // asked again
  ASSERT_TRUE(t.expect("[Enter Y to continue, or N to stop here:]"));
  t.line("no");
  ASSERT_TRUE(t.expect("Configuration cancelled."));
  EXPECT_EQ(t.wait(), 1);
}

TEST_F(Configure, BackingOutOrEndOfInputCancelsWithoutAFile) {
  // Both ways out are tried at the demonstration question: a lone "." and the terminal's
  // end-of-file character. Each must cancel with status 1.
  for (const std::string &out : {std::string(".\n"), std::string("\x04")}) {
    Dialogue t(user);
    ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
    ASSERT_TRUE(t.expect("or . to exit:"));
    t.send(out);
    ASSERT_TRUE(t.expect("TOLA configuration cancelled."));
    EXPECT_EQ(t.wait(), 1);
  }
  // This check sits after the loop, so it covers both runs: neither may leave any file in the
  // directory.
  EXPECT_TRUE(tola_test::names_in(dir.path()).empty());
}

// The directory answer is refused when it holds a file named tola_configure (an empty one is
// enough). It is also refused when it does not exist (errno 2), when it names a plain file (errno
// 20), and, as root, when the user cannot write it (errno 13). A lone "." then backs up to the
// demonstration question, and a "." there exits.
TEST_F(Configure, DirectoryChecks) {
  UserDir install(user);
  tola_test::write_file(install / "tola_configure", "");
  Dialogue t(user);
  ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
  ASSERT_TRUE(t.answer("or . to exit:", "n"));
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", install.path()));
  ASSERT_TRUE(t.expect("That directory seems to be the installation directory"));
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", dir / "missing"));
  ASSERT_TRUE(t.expect("The directory " + dir.path() + "/missing cannot be written to."));
  ASSERT_TRUE(t.expect("(Error code 2: No such file or directory.)"));
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", install / "tola_configure"));
  ASSERT_TRUE(t.expect("cannot be accessed."));
  ASSERT_TRUE(t.expect("(Error code 20: Not a directory.)"));
  // Only when the test runs as root does its own TempDir belong to someone other than the dialogue
  // user. That is what makes the permission refusal reachable.
  if (geteuid() == 0) {  // a directory the user may not write
    tola_test::TempDir theirs;
    ASSERT_TRUE(t.answer("Enter directory, or Return for default value", theirs.path()));
    ASSERT_TRUE(t.expect("(Error code 13: Permission denied.)"));
  }
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", "."));  // back to the demo choice
  ASSERT_TRUE(t.answer("or . to exit:", "."));
  ASSERT_TRUE(t.expect("TOLA configuration cancelled."));
  EXPECT_EQ(t.wait(), 1);
}

// A relative directory is taken from where the program runs and stored
// from the root, so that TOLAPath names the same queues for every program;
// the user is told the name used.  One from the root stays as typed.
TEST_F(Configure, RelativeDirectoryIsStoredFromTheRoot) {
  // The test process creates the directory. As root it must then hand it to the dialogue user, or
  // the dialogue could not write there.
  ASSERT_EQ(mkdir((dir / "shop-data").c_str(), 0700), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / "shop-data").c_str(), user.uid, user.gid), 0);
  }
  struct Case {
    std::string answer;
    std::string said;  // "" nothing
  };
  const std::string full = dir / "shop-data";
  // Three spellings of one directory. The bare relative name and the "./" form with a doubled
  // trailing slash both resolve to full and are announced. The absolute name is stored as typed,
  // without the announcement.
  const Case cases[] = {
      {"shop-data", "The full name of the directory shop-data is " + full + "; the configuration uses it."},
      {"./shop-data//", "The full name of the directory ./shop-data// is " + full + "; the configuration uses it."},
      {full, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    tola_test::TerminalOptions opt;
    // Relative answers resolve against the program's working directory, so it is set to dir.
    // "shop-data" then names dir/shop-data.
    opt.cwd = dir.path();
    Dialogue t(user, {"-p"}, opt);
    ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
    ASSERT_TRUE(t.answer("or . to exit:", "y"));
    ASSERT_TRUE(t.answer("Enter directory, or Return for default value", c.answer));
    if (!c.said.empty()) {
      ASSERT_TRUE(t.expect(c.said));
    }
    ASSERT_TRUE(t.expect("The directory " + full + " seems to be ok."));
    ASSERT_TRUE(t.answer("Enter name, or Return for default value", "shop"));
    ASSERT_TRUE(t.expect("Writing \"" + full + "/shop.conf\"..."));
    EXPECT_EQ(t.wait(), 0) << t.seen();
    // For the absolute spelling, the whole transcript is searched. This proves the announcement
    // never appeared, not merely that it was not awaited.
    if (c.said.empty()) {
      EXPECT_EQ(t.seen().find("The full name"), std::string::npos);
    }
    const auto written = settings_of(body_of(full + "/shop.conf"));
    // TOLAPath must hold the resolved directory plus the configuration name, for example
    // <dir>/shop-data/shop, whichever spelling was typed.
    EXPECT_NE(std::find(written.begin(), written.end(), std::make_pair(std::string("TOLAPath"), full + "/shop")),
              written.end())
        << body_of(full + "/shop.conf");
  }
}

// A directory whose name holds control bytes would not read back from the
// file as it was written (a newline ends TOLAPath and starts another line):
// whether typed or taken from the current directory, it is refused with its
// name escaped, before anything is written there.
TEST_F(Configure, DirectoryNamedWithControlBytesIsRefused) {
  // The name holds a newline, an escape sequence, a C1 control in UTF-8 form, a raw C1 byte and a
  // byte that is no UTF-8. The literal is split after "\x9b" because a hex escape takes every hex
  // digit that follows; "\x9b1m" would be read as one escape.
  const std::string odd = dir / "d\n\x1b[2J\xc2\x9b" "1m\x9b\xff";
  // The expected screen form: each such byte appears as a backslash, x and two lowercase hex
  // digits, while the printable characters around them stay as they are.
  const std::string shown = dir.path() + "/d\\x0a\\x1b[2J\\xc2\\x9b1m\\x9b\\xff";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(odd.c_str(), user.uid, user.gid), 0);
  }
  tola_test::TerminalOptions opt;
  // The program starts inside the oddly named directory, and "./" names that directory. So the
  // name is refused even though the typed answer holds no control byte.
  opt.cwd = odd;
  Dialogue t(user, {"-p"}, opt);
  ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
  ASSERT_TRUE(t.answer("or . to exit:", "y"));
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", "./"));
  ASSERT_TRUE(t.expect("The name of the directory " + shown +
                       " holds control characters; a configuration cannot name it. Please choose another directory."));
  // A typed answer that holds control bytes gets a different message. The answer itself is quoted
  // in the form wbz::shown gives.
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", dir / "x\x1b[2J"));
  ASSERT_TRUE(t.expect("The answer \"" + wbz::shown(dir / "x\x1b[2J") + "\" holds control characters; it was not taken."));
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", dir.path()));
  ASSERT_TRUE(t.expect("The directory " + dir.path() + " seems to be ok."));
  ASSERT_TRUE(t.answer("Enter name, or Return for default value", "shop"));
  ASSERT_TRUE(t.expect("The TOLA system is now configured."));
  EXPECT_EQ(t.wait(), 0) << t.seen();
  // The refused directory must still be empty. The configuration went to dir instead, with
  // TOLAPath <dir>/shop.
  EXPECT_TRUE(tola_test::names_in(odd).empty());
  const auto written = settings_of(body_of(dir / "shop.conf"));
  EXPECT_NE(std::find(written.begin(), written.end(), std::make_pair(std::string("TOLAPath"), dir / "shop")),
            written.end());
}

// A directory that root's rule refuses (another user's, or one that others
// than its owner may write): the dialogue says so and what to change, and
// writes the configuration all the same.  What it says is what root's
// px_init then does.
struct RootReads {
  // Carries the directory into root_reads through run_child's void* argument.
  std::string dir;
};
// Runs through run_child. It points px_init at the directory through TOLA_CONFIG_DIR and opens the
// configuration named shop. It exits 0 when px_init succeeds and 1 otherwise, printing
// px_initerror on failure. _exit skips atexit handlers and stdio flushing, and stderr is
// unbuffered, so the message is already out.
void root_reads(void *arg) {
  auto *r = static_cast<RootReads *>(arg);
  setenv("TOLA_CONFIG_DIR", r->dir.c_str(), 1);
  void *s = px_init("shop");
  if (!s) fprintf(stderr, "%s\n", px_initerror);
  px_done(s);
  _exit(s ? 0 : 1);
}

// Each case builds a directory, optionally reached through a symbolic link, and runs the dialogue
// on it. The test then checks the warning about root, the text of what to change, and that the
// file is written anyway. As root, it also checks that px_init, running as root, refuses exactly
// the cases that were warned about.
TEST_F(Configure, RootsRuleForTheDirectoryIsToldWithWhatToChange) {
  struct Case {
    const char *what;
    const char *name;  // of the directory
    mode_t mode;
    // The owner of the directory itself. Like link_owner, it may hold one of the two sentinels
    // declared below.
    uid_t owner;       // -1: the user's
    // In said and change, every "@" stands for the path as entered, and is replaced before
    // matching.
    std::string said;  // after "...in <dir>: "; "" nothing
    std::string change;
    uid_t link_owner = static_cast<uid_t>(-2);  // entered through a link of this owner (-1: the user's)
  };
  // Sentinels, not real owners. mine is turned into user.uid before any chown or lchown. direct
  // means no link is made, so it never reaches lchown.
  const uid_t mine = static_cast<uid_t>(-1), direct = static_cast<uid_t>(-2);
  const uid_t other = 54321;  // no user's: shown by its number
  const Case cases[] = {
      {"the user's own", "own", 0700, mine, "", ""},
      {"its group may write it", "shared", 0770, mine, "its group or others may write it (mode 0770).",
       "To let them, run: chmod go-w @"},
      {"anyone may write it", "public", 01777, other,
       "it belongs to 54321, neither root nor " + user.name + ".",
       "To let them, have root run: chown " + user.name + " @\r\nand then run: chmod go-w @"},
      {"reached through the user's own link", "ownlink", 0700, mine, "", "", mine},
      {"reached through another user's link", "otherlink", 0700, mine,
       "it is reached through the link @, which belongs to 54321, neither root nor " + user.name + ".",
       "To let them, have root run: chown -h " + user.name + " @", other},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a directory or a link away needs root.
    if ((c.owner != mine || (c.link_owner != mine && c.link_owner != direct)) && geteuid() != 0) continue;
    const std::string real = dir / c.name;
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(real.c_str(), c.owner == mine ? user.uid : c.owner, user.gid), 0);
    }
    // chmod comes after mkdir and chown because mkdir's mode is cut by the umask. Under umask 022,
    // "shared" would get 0750 instead of 0770. chmod sets the exact mode, sticky bit included.
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    // The directory as entered: itself, or a link to it.
    std::string where = real;
    // With a link, the dialogue is given dir/to-<name>, which points at the real directory. lchown
    // changes the owner of the link itself, not of its target.
    if (c.link_owner != direct) {
      where = dir / (std::string("to-") + c.name);
      ASSERT_EQ(symlink(real.c_str(), where.c_str()), 0);
      if (geteuid() == 0) {
        ASSERT_EQ(lchown(where.c_str(), c.link_owner == mine ? user.uid : c.link_owner, user.gid), 0);
      }
    }
    Dialogue t(user);
    ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
    ASSERT_TRUE(t.answer("or . to exit:", "y"));
    ASSERT_TRUE(t.answer("Enter directory, or Return for default value", where));
    ASSERT_TRUE(t.expect("The directory " + where + " seems to be ok."));
    ASSERT_TRUE(t.answer("Enter name, or Return for default value", "shop"));
    ASSERT_TRUE(t.expect("The TOLA system is now configured."));
    EXPECT_EQ(t.wait(), 0) << t.seen();
    // Replaces each "@" in the copies with where. For example, "chmod go-w @" becomes "chmod go-w
    // <dir>/shared".
    std::string said = c.said, change = c.change;
    for (std::string *text : {&said, &change})
      for (size_t at; (at = text->find('@')) != std::string::npos;) text->replace(at, 1, where);
    const std::string told = "Programs that root starts will not use a configuration in " + where + ": ";
    // When nothing is to be said, the opening sentence must appear nowhere. Otherwise the reason
    // and the advice must follow it, each ending in \r\n.
    if (said.empty()) {
      EXPECT_EQ(t.seen().find(told), std::string::npos) << t.seen();
    } else {
      EXPECT_NE(t.seen().find(told + said + "\r\n" + change + "\r\n"), std::string::npos) << t.seen();
    }
    // The configuration is written in every case, warned or not.
    EXPECT_FALSE(body_of(where + "/shop.conf").empty());
    if (geteuid() != 0) continue;
    RootReads r{where};
    // As root, px_init running as root must succeed (0) exactly where the dialogue said nothing,
    // and fail (1) where it warned.
    EXPECT_EQ(tola_test::run_child(root_reads, &r), c.said.empty() ? 0 : 1) << "root's px_init";
  }
}

// A refused name asks for the name again, so every case runs in one dialogue. The only accepted
// case comes last and ends it. Here 64 characters pass and 65 do not, ".." gets the leading-dot
// refusal, and only the inner "a..b" gets the ".." one.
TEST_F(Configure, NameChecks) {
  struct Case {
    std::string name;
    std::string refusal;  // "" accepted
  };
  // As in the directory test, "\x01" and "\x9b" are split from the letters after them. Otherwise
  // "b" or "1" would be taken as more hex digits of the same escape.
  const Case cases[] = {
      // The name shows on terminals: no escape sequence, no control byte.
      {"a\x1b[2Jb", "A configuration name cannot hold control characters."},
      {"a\x01" "b", "A configuration name cannot hold control characters."},
      {"a\xc2\x9b" "1mb", "A configuration name cannot hold control characters."},
      {"a\x9b" "1mb", "A configuration name cannot hold control characters."},
      {"a/b", "You cannot use slashes in a configuration name."},
      {std::string(65, 'n'), "A configuration name cannot be more than 64 characters."},
      {".hidden", "A configuration name cannot begin with a dot."},
      {"..", "A configuration name cannot begin with a dot."},
      {"a..b", "A configuration name cannot contain \"..\"."},
      {std::string(64, 'n'), ""},
  };
  Dialogue t(user);
  ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
  ASSERT_TRUE(t.answer("or . to exit:", "y"));
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", dir.path()));
  for (const Case &c : cases) {
    ASSERT_TRUE(t.answer("Enter name, or Return for default value", c.name)) << c.name;
    if (!c.refusal.empty()) {
      ASSERT_TRUE(t.expect(c.refusal)) << c.name;
    }
  }
  ASSERT_TRUE(t.expect("The configuration shall be named " + std::string(64, 'n') + "."));
  EXPECT_EQ(t.wait(), 0);
  // Only the accepted name's file exists, so no refused name left a file.
  EXPECT_EQ(tola_test::names_in(dir.path()), std::vector<std::string>{std::string(64, 'n') + ".conf"});
}

// A name that is taken shows as the writer shows values: bytes that are no
// UTF-8 escaped, never raw on the terminal; the file bears the name itself.
TEST_F(Configure, TakenNameIsShownEscaped) {
  // One name is bytes that are no UTF-8, the other is valid UTF-8. In both, the confirmation must
  // show the name as wbz::shown renders it, and the file on disk must carry the raw bytes followed
  // by .conf.
  for (const std::string name : {"\xff\xfe\xc0\xaf", "caf\xc3\xa9"}) {
    SCOPED_TRACE(wbz::shown(name));
    // A fresh directory for each name lets names_in see only that run's file. As root, the
    // directory is handed to the dialogue user.
    tola_test::TempDir d;
    if (geteuid() == 0) {
      ASSERT_EQ(chown(d.path().c_str(), user.uid, user.gid), 0);
    }
    Dialogue t(user);
    ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
    ASSERT_TRUE(t.answer("or . to exit:", "y"));
    ASSERT_TRUE(t.answer("Enter directory, or Return for default value", d.path()));
    ASSERT_TRUE(t.answer("Enter name, or Return for default value", name));
    ASSERT_TRUE(t.expect("The configuration shall be named " + wbz::shown(name) + "."));
    ASSERT_TRUE(t.expect("The TOLA system is now configured."));
    EXPECT_EQ(t.wait(), 0) << t.seen();
    EXPECT_EQ(tola_test::names_in(d.path()), std::vector<std::string>{name + ".conf"});
  }
}

// Each processor of the menu: its questions, defaults and checks, and the
// settings written.
// A text awaited, or a prompt awaited and answered.
struct Step {
  // Left implicit on purpose, so a one-element brace list {"text"} in the tables becomes a text to
  // await. The two-argument form marks a prompt to answer with reply.
  Step(const char *w) : wait(w) {}
  Step(const char *w, std::string a) : wait(w), reply(std::move(a)), typed(true) {}
  std::string wait;
  std::string reply;
  bool typed = false;
};

// One processor's run through the dialogue. before_line is played before the modem line questions
// of usr_modem, and after_line after them. settings lists only the processor's own keys; the test
// adds the rest.
struct Processor {
  const char *menu;  // the menu choice
  const char *protocol;
  // Usually the processor's merchant questions and the phone number.
  std::vector<Step> before_line;
  // Questions asked after the line speed. Empty for MAPP, which has none.
  std::vector<Step> after_line;
  Settings settings;  // besides the line, TOLAPath, ModemPort, ConfigConnection, ClearingProtocol, BaudRate, Uname
};

// The answers are chosen to show each question's rewriting in the written settings. MAPP's "PC
// 1234" is stored without its blank. SouthP's qual code "12a34" becomes "1234", and its ten-digit
// American Express number is cut from twelve typed digits. VITAL trims the outer blanks of "
// Joe's  Shop  " but keeps the inner pair, and stores ZIP "12345 6789" as "123456789". UTF's
// "retail" becomes "Retail". A y to the duplicates question gives Force True, and MAPP's n gives
// False.
const Processor kProcessors[] = {
    {"1",
     "ETC+",
     {{"What is your ETC+ merchant number?"}, {"Enter number, or . by itself", "123456"},
      {"What is the phone number of your merchant processor?"}, {"Enter number, or . by itself", "555-1212"}},
     {{"Enter your ETC+ Device ID."}, {"Enter number, or Return for default", ""}, {"Device ID \"TOLA\"."}},
     {{"PhoneNumber", "555-1212"}, {"MerchantNo", "123456"}, {"DeviceID", "TOLA"}, {"Force", "True"}}},
    {"2",
     "SouthP",
     {{"What is the number of your merchant account?"}, {"Enter number, or . by itself", "4445556666"},
      {"Enter number, or . by itself", "5551212"}},
     {{"R for retail, D for"},
      {"Enter letter, or . by itself", "x"}, {"You must enter R or D."}, {"Enter letter, or . by itself", "r"},
      {"Enter number, or Return for the default, or . by itself to back up.", ""},
      {"Will you have a magnetic-stripe reader attached"}, {"Enter Y, N, or . to back up.", "y"},
      {"Enter your FDMS Qual Code."}, {"Enter the number, or . by itself to back up.", "12a34"},
      {"Enter the SE Number for American Express."}, {"Return if you have none", "123456789012"},
      {"Enter the SE Number for JCB."}, {"Return if you have none", ""},
      {"Enter the SE Number for Diners Club."}, {"Return if you have none", ""},
      {"Enter the SE Number for Carte Blanche."}, {"Return if you have none", ""},
      {"Enter the SE Number for Discover."}, {"Return if you have none", "55"},
      {"1234567890: American Express\r\n55: Discover\r\nAre these values correct?"}, {"Enter Y or N:", "y"}},
     {{"PhoneNumber", "5551212"}, {"MerchantNo", "4445556666"}, {"DeviceID", "99"}, {"Force", "True"},
      {"MerchantIndustry", "R"}, {"MerchantComment", "1234"}, {"EntryCapabilities", "S"},
      {"IssuerMagic", "AMEX=1234567890;DISCOVER=55"}}},
    {"3",
     "MAPP",
     {{"What is your MAPP Terminal ID?"}, {"Enter number, or . by itself", "PC 1234"},
      {"Enter number, or . by itself", "5551212"}, {"Do you want your credit card processor to accept duplicate"},
      {"Enter Y or N, or . to back up:", "n"}, {"Duplicate transactions will be considered errors."}},
     {},
     {{"PhoneNumber", "5551212"}, {"MerchantNo", "PC1234"}, {"Force", "False"}}},
    {"4",
     "NDC",
     {{"What is your NDC merchant ID?"}, {"Enter number, or . by itself", "1234567"},
      {"Enter number, or . by itself", "5551212"}, {"Enter Y or N, or . to back up:", "y"},
      {"Duplicate transactions will always be accepted."}},
     {{"Enter your bank ID number (the \"BIN\", six digits)."}, {"Enter number, or . by itself", "123456"}},
     {{"PhoneNumber", "5551212"}, {"MerchantNo", "1234567"}, {"Force", "True"}, {"BankID", "123456"}}},
    {"5",
     "VITAL",
     {{"What is your VITAL terminal ID?"}, {"Enter number, or . by itself", "123456789012"},
      {"What is the authorization phone number"}, {"Enter number, or . by itself", "5551111"},
      {"What is the settlement phone number"}, {"Enter number, or . by itself", "5552222"}},
     {{"Enter the name of your business"}, {"Enter number, or . by itself", "  Joe's  Shop  "},
      {"customer service telephone number"}, {"Enter number, or . by itself", "8005551212"},
      {"The phone number must be three digits, a hyphen, and then seven more digits."},
      {"Enter number, or . by itself", "800-555-1212"}, {"The phone number must be three digits"},
      {"Enter number, or . by itself", "800-5551212"},
      {"two-letter abbrevation of the state"}, {"Enter number, or . by itself", "CA"},
      {"ZIP code"}, {"Enter number, or . by itself", "12345 6789"},
      {"time zone"}, {"Enter number, or . by itself", "708"},
      {"The default is \"840\" (US dollars)."}, {"Enter number, or Return for default", ""},
      {"Using \"840\"."}, {"The default is \"840\" (USA)."}, {"Enter number, or Return for default", ""},
      {"merchant category code"}, {"Enter number, or . by itself", "5999"},
      {"bank ID number"}, {"Enter number, or . by itself", "400000"},
      {"agent bank number"}, {"Enter number, or . by itself", "000001"},
      {"agent chain number"}, {"Enter number, or . by itself", "000002"},
      {"store number"}, {"Enter number, or . by itself", "0001"},
      {"terminal number"}, {"Enter number, or . by itself", "0002"}},
     {{"PhoneNumber", "5551111"}, {"MerchantNo", "123456789012"}, {"DeviceID", "0002"}, {"OperatorID", "0001"},
      {"Force", "True"}, {"Currency", "840"}, {"MerchantCountry", "840"}, {"MerchantZIP", "123456789"},
      {"MerchantTimeZone", "708"}, {"MerchantIndustry", "5999"}, {"BankID", "400000"}, {"AgentBank", "000001"},
      {"AgentChain", "000002"}, {"MerchantCity", "800-5551212"}, {"MerchantState", "CA"},
      {"MerchantName", "Joe's  Shop"}, {"PhoneNumberSettle", "5552222"}}},
    {"6",
     "UTF",
     {{"What is your Paymentech Merchant Number?"}, {"Enter number, or . by itself", "700000000001"},
      {"Enter number, or . by itself", "5551212"}},
     {{"Paymentech Terminal Number"}, {"Enter number, or . by itself", "001"},
      {"Paymentech Client Number"}, {"Enter number, or . by itself", "0002"},
      {"market segment"}, {"Enter letter, or . by itself", "x"}, {"You must enter R, or D."},
      {"Enter letter, or . by itself", "retail"}},
     {{"PhoneNumber", "5551212"}, {"MerchantNo", "700000000001"}, {"DeviceID", "001"}, {"OperatorID", "0002"},
      {"Force", "True"}, {"MerchantIndustry", "Retail"}}},
    {"7",
     "NOVA",
     {{"What is your NOVA terminal ID?"}, {"Enter number, or . by itself", "9876"},
      {"Enter number, or . by itself", "5551212"}},
     {{"G for general retail"}, {"Enter letter, or . by itself", "a"}, {"You must enter G, I, or M."},
      {"Enter letter, or . by itself", "i"}, {"Term Bin"}, {"Enter number, or . by itself", "123456"},
      {"Enter your NOVA merchant ID."}, {"Enter number, or . by itself", "123456789"}},
     {{"PhoneNumber", "5551212"}, {"MerchantNo", "9876"}, {"DeviceID", "123456789"}, {"Force", "True"},
      {"MerchantIndustry", "I"}, {"BankID", "123456"}}},
};

// Plays steps in order. It awaits a text, or awaits a prompt and sends the reply, and stops at the
// first one that does not come, so the caller's failure points at that step.
bool play(Dialogue &t, const std::vector<Step> &steps) {
  for (const Step &s : steps)
    if (!(s.typed ? t.answer(s.wait, s.reply) : t.expect(s.wait))) return false;
  return true;
}

// For each processor: a fresh dialogue writes configuration p<menu>. Its settings must equal the
// table's entries, plus kUsrLine, plus the fixed settings set below.
TEST_F(Configure, EachProcessorsDialogue) {
  for (const Processor &p : kProcessors) {
    SCOPED_TRACE(p.protocol);
    const std::string name = std::string("p") + p.menu;
    Dialogue t(user);
    ASSERT_TRUE(t.start(dir.path(), name));
    ASSERT_TRUE(t.expect("Credit card clearing protocols:"));
    ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", p.menu));
    ASSERT_TRUE(play(t, p.before_line)) << t.seen();
    ASSERT_TRUE(usr_modem(t)) << t.seen();
    ASSERT_TRUE(play(t, p.after_line)) << t.seen();
    ASSERT_TRUE(t.expect("The TOLA system is now configured.")) << t.seen();
    EXPECT_EQ(t.wait(), 0);

    std::map<std::string, std::string> want(p.settings.begin(), p.settings.end());
    // insert leaves a key the processor already set as it is. Only keys missing from the table are
    // added.
    for (const auto &kv : kUsrLine) want.insert(kv);
    want["TOLAPath"] = dir / name;
    want["ModemPort"] = "ttyS0";
    want["ConfigConnection"] = "DirectDial";
    want["ClearingProtocol"] = p.protocol;
    want["BaudRate"] = "1200";
    want["Uname"] = user.name;
    const Settings got = settings_of(body_of(dir / (name + ".conf")));
    const std::map<std::string, std::string> written(got.begin(), got.end());
    // The map built from got keeps the first of any repeated key and drops the rest. So a key
    // written twice still compares equal here, and only the size check below catches it.
    EXPECT_EQ(written, want);
    EXPECT_EQ(got.size(), want.size()) << "a key written twice";
  }
}

// Backing up with ".": from MAPP's first question to the menu, and from ETC+'s first question to
// the menu again. A "." at the menu returns to the name, not to the directory. From NDC's
// duplicates question, it returns to the phone number while keeping the merchant number 77. The
// name shop is dropped, so only other.conf is written.
TEST_F(Configure, BackingUpClearsWhatFollowsAndKeepsWhatCameBefore) {
  Dialogue t(user);
  ASSERT_TRUE(t.start(dir.path(), "shop"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "3"));  // MAPP
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "."));                 // back to the menu
  ASSERT_TRUE(t.expect("Which protocol and merchant processor will you be using?"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "8"));
  ASSERT_TRUE(t.expect("Please press a number from 1 to 7."));
  // Only the first character of "12" is read, so the choice is 1, ETC+, whose description is
  // awaited next.
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "12"));  // the first character counts
  ASSERT_TRUE(t.expect("ETC PLUS (FDR7/ETC7/FDR \"Omaha\"): First Data Corporation."));
  ASSERT_TRUE(t.answer("What is your ETC+ merchant number?", "."));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "."));  // back to the name, not the directory
  ASSERT_TRUE(t.expect("What do you want to name this configuration?"));
  ASSERT_TRUE(t.answer("Enter name, or Return for default value", "other"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "4"));  // NDC
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "77"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "5551212"));
  ASSERT_TRUE(t.answer("Enter Y or N, or . to back up:", "."));  // duplicates: back to the phone number
  ASSERT_TRUE(t.expect("What is the phone number of your merchant processor?"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "5553333"));
  ASSERT_TRUE(t.answer("Enter Y or N, or . to back up:", "y"));
  ASSERT_TRUE(usr_modem(t));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "123456"));
  ASSERT_TRUE(t.expect("The TOLA system is now configured."));
  EXPECT_EQ(t.wait(), 0);
  const Settings got = settings_of(body_of(dir / "other.conf"));
  const std::map<std::string, std::string> m(got.begin(), got.end());
  EXPECT_EQ(m.at("TOLAPath"), dir / "other");
  EXPECT_EQ(m.at("ClearingProtocol"), "NDC");
  EXPECT_EQ(m.at("MerchantNo"), "77");
  EXPECT_EQ(m.at("PhoneNumber"), "5553333");
  // The configuration was renamed before anything was written, so shop.conf has no content.
  EXPECT_FALSE(tola_test::read_file(dir / "shop.conf").size());
}

// Each round enters both phone numbers, then backs up from the yes/no line question, which asks
// both numbers again. After 30 rounds, a single "." must reach the terminal ID question and a
// second one the menu. If back-up steps piled up, those dots would land on the phone questions
// instead.
TEST_F(Configure, VitalSettlementNumberBackedUpAsksBothAgainWithoutGrowing) {
  // Backing up from the line to the settlement number asks both numbers
  // again; going back and forth does not pile up back-up steps.
  Dialogue t(user);
  ASSERT_TRUE(t.start(dir.path(), "v"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "5"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "123456789012"));
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(t.expect("What is the authorization phone number"));
    ASSERT_TRUE(t.answer("Enter number, or . by itself", "5551111"));
    ASSERT_TRUE(t.answer("Enter number, or . by itself", "5552222"));
    ASSERT_TRUE(t.answer("Enter Y or N, or . to back up:", "."));  // the pool question backs up
  }
  ASSERT_TRUE(t.expect("What is the authorization phone number"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "."));  // the merchant number
  ASSERT_TRUE(t.expect("What is your VITAL terminal ID?"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "."));  // then the menu
  ASSERT_TRUE(t.expect("Which protocol and merchant processor"));
  EXPECT_EQ(t.seen().find("Internal error"), std::string::npos);
}

TEST_F(Configure, OverlongAnswersAreDiscardedWhole) {
  Dialogue t(user);
  ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
  // A menu or yes/no line past 78 characters counts as no answer at all.
  ASSERT_TRUE(t.answer("or . to exit:", "n" + std::string(100, 'y')));
  ASSERT_TRUE(t.answer("or . to exit:", "n"));
  // A line past 1022 characters is refused, and none of it becomes the
  // next answer.
  ASSERT_TRUE(t.answer("Enter directory, or Return for default value", std::string(1500, 'x') + "/shop"));
  ASSERT_TRUE(t.expect("That answer is longer than 1022 characters; it was not taken."));
  ASSERT_TRUE(t.answer("> ", dir.path()));
  ASSERT_TRUE(t.expect("The directory " + dir.path() + " seems to be ok."));
  ASSERT_TRUE(t.expect("Enter name, or Return for default value"));
  // None of the rejected line may show in t.since(), so no remainder of it came back as a later
  // answer.
  EXPECT_EQ(t.since().find("xxx"), std::string::npos);
}

// Each check on the line questions refuses a value and asks again, until one is accepted. The
// written file then shows how the accepted values were stored.
TEST_F(Configure, LineValuesTheEngineCannotHoldAreRefused) {
  Dialogue t(user);
  ASSERT_TRUE(t.start(dir.path(), "shop"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "1"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "1"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "555 1212 ext. 4"));
  ASSERT_TRUE(t.expect("A phone number can hold at most 32 characters"));
  // Accepted, and stored with its blank removed: "(800)555-1212,,#".
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "(800) 555-1212,,#"));
  // Pool: two ports, then a duplicate, a comma, a slash, a long name.
  ASSERT_TRUE(t.answer("Enter Y or N, or . to back up:", "y"));
  // Three pooled modems. The suggested ports count up from ttyS0 to ttyS2, and each refusal
  // re-asks the same modem's port.
  ASSERT_TRUE(t.answer("Enter the number, or . by itself to back up.", "3"));
  ASSERT_TRUE(t.expect("Pool of 3 modems."));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", ""));
  ASSERT_TRUE(t.expect("What serial port is modem 2 connected to? The default is ttyS1."));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", "ttyS0"));
  ASSERT_TRUE(t.expect("You have already entered that serial port name."));
  // Commas separate the ports in the stored ModemPort value, as the final list "ttyS0,<63
  // p>,ttyS2" shows.
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", "a,b"));
  ASSERT_TRUE(t.expect("You cannot have commas in a serial port name."));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", "/dev/ttyS1"));
  ASSERT_TRUE(t.expect("A serial port name cannot hold a slash"));
  // Here 64 characters are refused and 63 pass. The 63-character name is accepted further on.
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", std::string(64, 'p')));
  ASSERT_TRUE(t.expect("A serial port name cannot be more than 63 characters."));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", "ttyS01"));
  ASSERT_TRUE(t.expect("What serial port is modem 3 connected to? The default is ttyS2."));
  // A "." at modem 3 returns to modem 2 and drops ttyS01, so the list ends with the name given
  // next and the default ttyS2.
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", "."));  // modem 2 again, ttyS01 dropped
  ASSERT_TRUE(t.expect("What serial port is modem 2 connected to?"));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", std::string(63, 'p')));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", ""));
  ASSERT_TRUE(t.expect("Your list of serial ports is:\r\nttyS0," + std::string(63, 'p') + ",ttyS2"));
  // None of the above: the strings must fit the modem commands.
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "4"));
  ASSERT_TRUE(t.expect("We cannot suggest all the configuration strings for your modem."));
  ASSERT_TRUE(t.answer("Enter string.", ""));
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", ""));
  // Typed as 60 tildes, three two-character "\r" escapes and "ATH": 69 characters. With each
  // escape counted as one character, it is 60 + 3 + 3 = 66, past the 63 the engine holds.
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", std::string(60, '~') + "\\r\\r\\rATH"));
  ASSERT_TRUE(t.expect("The hang-up string is 66 characters long once its escapes are taken, more than the 63"));
  ASSERT_TRUE(t.answer("> ", ""));
  ASSERT_TRUE(t.expect("Initialize: \r\nDial: ATDT\r\nHang up: ~~~+++~~~~~~~~~\\rATH0\\r~~~"));
  // n starts the strings over, with the same suggestions as before.
  ASSERT_TRUE(t.answer("Enter Y to accept, N to change, . to back up.", "n"));  // the same suggestions again
  ASSERT_TRUE(t.expect("We cannot suggest all the configuration strings for your modem."));
  ASSERT_TRUE(t.answer("Enter string.", "AT&F"));
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", ""));
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", ""));
  ASSERT_TRUE(t.answer("Enter Y to accept, N to change, . to back up.", "y"));
  // The line speed.
  ASSERT_TRUE(t.answer("Enter rate, or Return for default value", "4800"));
  ASSERT_TRUE(t.expect("The standard baud rates are 110, 300, 1200, 2400, 9600, and 19200."));
  ASSERT_TRUE(t.answer("Enter rate, or Return for default value", "fast"));
  ASSERT_TRUE(t.expect("You must enter a number."));
  ASSERT_TRUE(t.answer("Enter rate, or Return for default value", "9,600"));
  ASSERT_TRUE(t.expect("Baud rate will be 9600."));
  // ETC+'s Device ID, left at its default.
  ASSERT_TRUE(t.answer("Enter number, or Return for default", ""));
  ASSERT_TRUE(t.expect("The TOLA system is now configured."));
  EXPECT_EQ(t.wait(), 0);
  const Settings got = settings_of(body_of(dir / "shop.conf"));
  const std::map<std::string, std::string> m(got.begin(), got.end());
  // Unlike the run that follows, the initialization string given here (AT&F) is written, exactly
  // once.
  EXPECT_EQ(m.count("ModemInit"), 1u);
  EXPECT_EQ(m.at("ModemInit"), "AT&F");
  EXPECT_EQ(m.at("ModemPort"), "ttyS0," + std::string(63, 'p') + ",ttyS2");
  EXPECT_EQ(m.at("PhoneNumber"), "(800)555-1212,,#");
  EXPECT_EQ(m.at("BaudRate"), "9600");
}

// With no initialization string given under type 4, ModemInit is left out of the file instead of
// being written empty. The suggested dial and hang-up strings are still written. A "." at the
// accept question returns to the modem menu.
TEST_F(Configure, NoneOfTheAboveLeavesTheEmptyInitializationOut) {
  Dialogue t(user);
  ASSERT_TRUE(t.start(dir.path(), "shop"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "1"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "1"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "5551212"));
  ASSERT_TRUE(t.answer("Enter Y or N, or . to back up:", "n"));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", ""));
  ASSERT_TRUE(t.expect("Skipping the serial port test."));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "4"));
  ASSERT_TRUE(t.answer("Enter string.", ""));
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", ""));
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", ""));
  ASSERT_TRUE(t.answer("Enter Y to accept, N to change, . to back up.", "."));  // the modem menu again
  ASSERT_TRUE(t.expect("What type of modem do you have?"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "4"));
  ASSERT_TRUE(t.answer("Enter string.", ""));
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", ""));
  ASSERT_TRUE(t.answer("Enter string, or Return for suggested value.", ""));
  ASSERT_TRUE(t.answer("Enter Y to accept, N to change, . to back up.", "y"));
  ASSERT_TRUE(t.answer("Enter rate, or Return for default value", ""));
  ASSERT_TRUE(t.answer("Enter number, or Return for default", ""));
  EXPECT_EQ(t.wait(), 0);
  const Settings got = settings_of(body_of(dir / "shop.conf"));
  const std::map<std::string, std::string> m(got.begin(), got.end());
  EXPECT_EQ(m.count("ModemInit"), 0u);
  EXPECT_EQ(m.at("ModemDialString"), "ATDT");
  EXPECT_EQ(m.at("ModemHangUp"), "~~~+++~~~~~~~~~\\rATH0\\r~~~");
}

// The files the dialogue writes open with px_init, and px_sinit where the
// engine serves the processor.
TEST_F(Configure, WrittenConfigurationsOpenWithTheLibraryAndTheEngine) {
  // The files are written 0600 and belong to the dialogue user. px_init and px_sinit read them in
  // this process, so the test needs root or to be that same user.
  if (geteuid() != 0 && user.uid != geteuid()) GTEST_SKIP();
  {
    Dialogue t(user);
    ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
    ASSERT_TRUE(t.answer("or . to exit:", "y"));
    ASSERT_TRUE(t.answer("Enter directory, or Return for default value", dir.path()));
    ASSERT_TRUE(t.answer("Enter name, or Return for default value", "demo"));
    ASSERT_EQ(t.wait(), 0);
  }
  {
    Dialogue t(user);
    ASSERT_TRUE(t.start(dir.path(), "vital"));
    ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "5"));
    ASSERT_TRUE(t.answer("Enter number, or . by itself", "123456789012"));
    ASSERT_TRUE(t.answer("Enter number, or . by itself", "5551111"));
    ASSERT_TRUE(t.answer("Enter number, or . by itself", "5552222"));
    ASSERT_TRUE(usr_modem(t));
    // VITAL's answers in question order: name, service phone, state, ZIP, time zone, two empty
    // answers for the currency and country defaults, category code, bank, agent bank, chain, store
    // and terminal. The prefix "Enter number, or" matches both the ". by itself" and the "Return
    // for default" prompts.
    for (const char *v : {"Shop", "800-5551212", "CA", "12345", "705", "", "", "5999", "400000", "000001", "000002",
                          "0001", "0002"})
      ASSERT_TRUE(t.answer("Enter number, or", v));
    ASSERT_EQ(t.wait(), 0) << t.seen();
  }
  // As in root_reads, the names given to px_init and px_sinit are looked up in the directory that
  // TOLA_CONFIG_DIR names.
  tola_test::ScopedEnv confdir("TOLA_CONFIG_DIR", dir.path());
  for (const char *name : {"demo", "vital"}) {
    SCOPED_TRACE(name);
    void *v = px_init(name);
    ASSERT_NE(v, nullptr) << px_initerror;
    px_done(v);
    // The engine's session is released with px_done, like the library handle above.
    px_session s = px_sinit(name);
    ASSERT_NE(s, nullptr) << px_initerror;
    px_done(s);
  }
}

// A file that cannot be written leaves the previous one as it was.
TEST_F(Configure, FailedWriteLeavesThePreviousFile) {
  // Before each case, a small previous configuration is written. A failed write must then leave
  // that file byte for byte, with no temporary file beside it.
  const std::string previous = "\nTOLAPath: /old\nMerchantNo: 1\n";
  struct Case {
    const char *what;
    bool read_only;
    long fsize_limit;
  };
  for (const Case &c : {Case{"read-only directory", true, -1}, Case{"no room for the file", false, 64}}) {
    SCOPED_TRACE(c.what);
    // Only root can take write access away from a directory the dialogue user owns, so the
    // read-only case needs root.
    if (c.read_only && geteuid() != 0) GTEST_SKIP() << "needs root to take the directory away";
    ASSERT_EQ(px_config_write_body((dir / "tola.conf").c_str(), previous.data(), previous.size()), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown((dir / "tola.conf").c_str(), user.uid, user.gid), 0);
    }
    tola_test::TerminalOptions opt;
    // 64 bytes is far smaller than the demonstration body, so the write fails for lack of room.
    opt.fsize_limit = c.fsize_limit;
    Dialogue t(user, {"-p"}, opt);
    ASSERT_TRUE(t.answer("Enter Y to continue, or N to stop here:", "y"));
    ASSERT_TRUE(t.answer("or . to exit:", "y"));
    ASSERT_TRUE(t.answer("Enter directory, or Return for default value", dir.path()));
    // The directory check has already passed when the name is asked. The chmod comes only now, so
    // the failure happens at the write itself.
    ASSERT_TRUE(t.expect("Enter name, or Return for default value"));
    if (c.read_only) {
      ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    }
    // Return takes the default name tola: the same file as the previous configuration.
    t.line("");
    ASSERT_TRUE(t.expect("The configuration file could not be written: ")) << t.seen();
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.seen().find("The TOLA system is now configured."), std::string::npos);
    // Write access is restored before reading, so the checks below also work after the read-only
    // case.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(body_of(dir / "tola.conf"), previous);
    EXPECT_EQ(tola_test::names_in(dir.path()), std::vector<std::string>{"tola.conf"}) << "no temporary file left";
  }
}

// What would not read back as it was written is not written: a value that
// holds a control byte, refused before anything is written, and one that
// the reader would take otherwise (a value that begins with a blank loses
// it), refused once the temporary file is read back.  Either way the
// previous file stays and no temporary file is left.  Run in-process, with
// answers that the questions themselves would have refused.
struct Unreadable {
  // Passes the directory and the MerchantName value into write_unreadable.
  std::string dir;
  std::string value;  // MerchantName
};
// Runs through run_child. It sends stderr and stdout to the files "said" and "out" in the
// directory, exiting 126 if either redirection fails. It sets the three fields directly, bypassing
// the questions, then exits 0 when px_mconf_writeconfig reports a write and 1 otherwise. The
// fflush calls are needed because _exit does not flush stdio buffers.
void write_unreadable(void *arg) {
  auto *u = static_cast<Unreadable *>(arg);
  if (!freopen((u->dir + "/said").c_str(), "w", stderr) || !freopen((u->dir + "/out").c_str(), "w", stdout)) _exit(126);
  px_mconf_setfield(PX_MCONF_DIR, u->dir.c_str());
  px_mconf_setfield(PX_MCONF_NAME, "tola");
  px_mconf_setfield(PX_CONFIG_MERCHANTNAME, u->value.c_str());
  const int written = px_mconf_writeconfig();
  fflush(stdout);
  fflush(stderr);
  _exit(written ? 0 : 1);
}

// The newline and the C1 control are refused before writing, naming the setting and its escaped
// value. The leading blank is caught only after the temporary file is read back, because the
// reader drops it. In every case the exact stderr text is compared, and the directory must hold
// only "out", "said" and tola.conf.
TEST_F(Configure, WhatWouldNotReadBackIsNotWritten) {
  const std::string previous = "\nTOLAPath: /old\nMerchantNo: 1\n";
  const struct {
    const char *what;
    std::string value, said;
  } cases[] = {
      {"a newline", "Joe\nTOLAPath: /elsewhere",
       "The setting MerchantName holds control characters (\"Joe\\x0aTOLAPath: /elsewhere\"); the configuration "
       "file is not written.\n"},
      {"a C1 control", "Joe\xc2\x9b" "2J",
       "The setting MerchantName holds control characters (\"Joe\\xc2\\x9b2J\"); the configuration file is not "
       "written.\n"},
      {"a leading blank", " Joe",
       "The configuration file would not read back as written (MerchantName \" Joe\" reads back as MerchantName "
       "\"Joe\"); " + dir.path() + "/tola.conf is left as it was.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(px_config_write_body((dir / "tola.conf").c_str(), previous.data(), previous.size()), 0);
    Unreadable u{dir.path(), c.value};
    EXPECT_EQ(tola_test::run_child(write_unreadable, &u), 1);
    EXPECT_EQ(tola_test::read_file(dir / "said"), c.said);
    EXPECT_EQ(body_of(dir / "tola.conf"), previous);
    const std::vector<std::string> left{"out", "said", "tola.conf"};
    EXPECT_EQ(tola_test::names_in(dir.path()), left);
  }
}

}  // namespace

namespace {

// The port test as the dialogue runs it, without -p: a missing "cua" port,
// a port another process holds, then a modem that answers.
TEST_F(Configure, PortsAreTestedOnTheSpot) {
  // Tests the port without -p: a missing port whose name begins with "cua", a port with a live
  // lock file, and then a simulated modem that answers.
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  sim::ModemOptions opt;
  opt.at_anywhere = true;
  sim::Modem modem(nullptr, opt);
  // The simulated port's device is handed to the dialogue user so the dialogue can open it.
  ASSERT_EQ(chown(("/dev/" + modem.port()).c_str(), user.uid, user.gid), 0);
  // The process ID in both names keeps them apart from real devices and from other test runs.
  const std::string missing = "cuaTOLAmissing" + std::to_string(getpid());
  const std::string busy = "ttyTOLAbusy" + std::to_string(getpid());
  const std::string busy_lock = "/var/lock/LCK.." + busy;
  char holder[16];
  // The lock holds this test's own process ID, which is alive, right-aligned in ten characters and
  // followed by a newline. That is eleven characters plus the terminating NUL, which fits holder's
  // 16 bytes.
  snprintf(holder, sizeof holder, "%10d\n", static_cast<int>(getpid()));
  tola_test::write_file(busy_lock, holder);

  // Empty arguments: no -p, so the port is tested.
  Dialogue t(user, {});
  ASSERT_TRUE(t.start(dir.path(), "shop"));
  ASSERT_TRUE(t.answer("[Enter a number, or . by itself to back up:]", "1"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "1"));
  ASSERT_TRUE(t.answer("Enter number, or . by itself", "5551212"));
  ASSERT_TRUE(t.answer("Enter Y or N, or . to back up:", "n"));
  ASSERT_TRUE(t.expect("The modem should be connected and ready now"));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", missing));
  ASSERT_TRUE(t.expect("Testing the port... this may take up to 30 seconds"));
  ASSERT_TRUE(t.expect("Warning: The \"cua\" ports do not follow standard POSIX behavior."));
  // The missing port fails to open, and the message ends with error code -25.
  ASSERT_TRUE(t.expect("The serial port \"" + missing + "\" does not appear to work.\r\n"
                       "The serial port could not be opened.\r\n(Error code -25: "));
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", busy));
  ASSERT_TRUE(t.expect("The serial port \"" + busy + "\" does not appear to work."));
  ASSERT_TRUE(t.expect("seems to be in use by another program")) << t.seen();
  ASSERT_TRUE(t.answer("Enter port name, or Return for default value", modem.port()));
  ASSERT_TRUE(t.expect("The serial port \"" + modem.port() + "\" seems to work correctly."));
  // The port question has been answered and the port works, so the modem strings follow directly.
  ASSERT_TRUE(usr_modem_strings(t));
  // ETC+'s Device ID, left at its default.
  ASSERT_TRUE(t.answer("Enter number, or Return for default", ""));
  ASSERT_TRUE(t.expect("The TOLA system is now configured."));
  EXPECT_EQ(t.wait(), 0);
  // The lock belonging to the other process must be left as it was. The test then removes it
  // itself.
  EXPECT_EQ(tola_test::read_file(busy_lock), holder) << "another's lock stays";
  unlink(busy_lock.c_str());
  // After the run, the tested port's own lock file holds nothing.
  EXPECT_TRUE(tola_test::read_file("/var/lock/LCK.." + modem.port()).empty()) << "the tested port's lock is gone";
  modem.stop();
  // The modem is stopped before its command log is read. The test sent it exactly one command.
  EXPECT_EQ(modem.commands(), std::vector<std::string>{"\\rAT"});
  const Settings got = settings_of(body_of(dir / "shop.conf"));
  const std::map<std::string, std::string> m(got.begin(), got.end());
  // The port that passed the test is the one written as ModemPort.
  EXPECT_EQ(m.at("ModemPort"), modem.port());
}

}  // namespace
