// pxcancel, pxdelete, pxstatus, pxreport and pxlist, run as programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "px_cli_fixture.h"
#include "px_config_codec.h"
#include "wbz_fdlib.h"

namespace {

using px_cli_test::Background;
using px_cli_test::ToolTest;
using tola_test::program;
using tola_test::run_program;

// One run of a tool's shared command line: the arguments that follow the tool's name, whether
// TOLA_CONFIG_NAME is removed for this run only, and the expected exit status, standard output and
// standard error.
struct CommonCase {
  const char *name;
  std::vector<std::string> args;  // after the program name
  bool unset_name;                // TOLA_CONFIG_NAME removed
  int status;
  std::string out;
  std::string err;  // "%p" stands for the program's path
};

// Each pass finds the first remaining "%p" and replaces it, so every occurrence is filled; for
// example "%p: x %p" with "/bin/t" becomes "/bin/t: x /bin/t".
std::string fill(std::string text, const std::string &prog) {
  for (size_t at; (at = text.find("%p")) != std::string::npos;) text.replace(at, 2, prog);
  return text;
}

// Combines ToolTest's configuration setup with one tool name per instance, so the same table of
// cases runs against each tool.
class CommonLine : public ToolTest, public ::testing::WithParamInterface<const char *> {};

// The shared command line of every single-purpose tool.
TEST_P(CommonLine, Cases) {
  const std::string tool = GetParam();
  // The operand's word in the usage line depends on the tool; for pxlist the expected usage is
  // "usage: %p [-C configname] [-V | state]\n".
  const std::string word = tool == "pxreport" ? "reptype" : tool == "pxlist" ? "state" : "invoice";
  const std::string usage = "usage: %p [-C configname] [-V | " + word + "]\n";
  // "later name wins" unsets the environment name, so the version can only print because -C test
  // replaces the earlier -c missing. "option without its argument" shows that a trailing -c is
  // reported as an unknown option and skipped while -V still takes effect.
  const CommonCase cases[] = {
      {"no operand", {}, false, 1, "", usage},
      {"two operands", {"a", "b"}, false, 1, "", usage},
      {"no configuration", {"x"}, true, 1, "", "%p: You must specify a configuration.\n"},
      {"unknown configuration", {"-c", "missing", "x"}, false, 1, "",
       "%p: Unable to initialize with configuration 'missing'.\n" + unopened("missing") + "\n"},
      {"later name wins", {"-c", "missing", "-C", "test", "-V"}, true, 0, "release {3.3 2000/03/27}\n", ""},
      {"version from the environment", {"-V"}, false, 0, "release {3.3 2000/03/27}\n", ""},
      {"version needs a configuration", {"-V"}, true, 1, "", "%p: You must specify a configuration.\n"},
      {"unknown option skipped", {"-x", "-V"}, false, 0, "release {3.3 2000/03/27}\n",
       "%p: unknown option 'x', ignoring...\n"},
      {"option without its argument", {"-V", "-c"}, false, 0, "release {3.3 2000/03/27}\n",
       "%p: unknown option 'c', ignoring...\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The name is removed only for the cases that ask for it.
    if (c.unset_name) unsetenv("TOLA_CONFIG_NAME");
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv);
    // The name is restored after every run, whatever the case did, so each case begins with the
    // fixture's configuration named in the environment.
    setenv("TOLA_CONFIG_NAME", cfg.name().c_str(), 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // The tool names itself by the path that program() returns, so "%p" is filled with that path.
    EXPECT_EQ(r.err, fill(c.err, program(tool)));
  }
}

// Five instances are created, one for each tool, all sharing the cases above.
INSTANTIATE_TEST_SUITE_P(Tools, CommonLine, ::testing::Values("pxcancel", "pxdelete", "pxstatus", "pxreport", "pxlist"));

// One run of pxcancel or pxdelete on M1 in a given state. `gone` tells whether M1 must have left
// every queue afterwards.
struct MoveCase {
  const char *tool;
  int state;  // of the transaction M1; 0: none
  int status;
  std::string out;  // "%p" the program's path
  bool gone;        // M1 no longer in any queue
};

TEST_F(ToolTest, CancelAndDeleteByState) {
  const std::string invalid = "%p: Invalid operation on transaction 'M1'.\n";
  const MoveCase cases[] = {
      {"pxcancel", PX_STATE_READY, 0, "%p: Transaction 'M1' canceled.\n", true},
      {"pxcancel", PX_STATE_UNAUTH, 0, "%p: Transaction 'M1' canceled.\n", true},
      {"pxcancel", PX_STATE_NEW, 252, invalid + "text {illegal operation on that invoice}\n", false},
      {"pxcancel", PX_STATE_DONE, 252, invalid + "text {illegal operation on that invoice}\n", false},
      {"pxcancel", 0, 252, invalid + "text {invoice doesn't exist}\n", true},
      {"pxdelete", PX_STATE_NEW, 0, "%p: Transaction 'M1' deleted.\n", true},
      {"pxdelete", PX_STATE_DENIED, 0, "%p: Transaction 'M1' deleted.\n", true},
      {"pxdelete", PX_STATE_READY, 252, invalid, false},
      {"pxdelete", PX_STATE_UNAUTH, 252, invalid, false},
      {"pxdelete", 0, 252, invalid, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " in " + px_stat2str(c.state));
    // A state of 0 makes no transaction, so the tool meets a missing invoice. In that case `gone`
    // is true, because state("M1") is 0 either way.
    if (c.state) make("M1", c.state);
    auto r = run_program({c.tool, "M1"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, fill(c.out, program(c.tool)));
    EXPECT_EQ(r.err, "");
    // A refused operation must leave M1 in its starting state; a successful one must remove it.
    EXPECT_EQ(state("M1"), c.gone ? 0 : c.state);
    // Clean up for the next case.
    if (state("M1") == PX_STATE_READY || state("M1") == PX_STATE_UNAUTH) {
      ASSERT_EQ(px_cancel(vsess, "M1"), 0);
    }
    if (state("M1") != 0) {
      ASSERT_EQ(px_delete(vsess, "M1"), 0);
    }
  }
}

TEST_F(ToolTest, StatusPrintsPairsALine) {
  make("S1", PX_STATE_NEW);
  auto r = run_program({"pxstatus", "S1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The invoice "S1" is expected back as "S1XXXXXX", the form in which make() stores it.
  const std::string head = "status: new\ninvoice: S1XXXXXX\namount: 12.50\nnewtime: ";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // Four newlines means the output holds exactly the three lines above plus the newtime line, and
  // nothing after it.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;

  // An unknown invoice still exits with status 0, but it prints its two lines in a different order
  // from a found one.
  r = run_program({"pxstatus", "NOPE"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "invoice: NOPE\nstatus: none\n");
}

TEST_F(ToolTest, ReportOfTheDaemon) {
  const std::string prog = program("pxreport");
  // Before any report has been set, the failure appears only on standard error, and the exit
  // status is still 0.
  auto r = run_program({"pxreport", "server"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prog + ": Unable to generate report of type 'server' for config 'test'.\n");

  // The server report is set through the library session, and pxreport then reads it back.
  ASSERT_EQ(px_setreport(vsess, PX_REPORT_SERVER, "Polling queue", "INV 7"), 0);
  r = run_program({"pxreport", "server"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string head = "REPORT: server\ntask: Polling queue\ncurrent: INV 7\ntime: ";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.back(), '\n');
  // Four lines: the REPORT line, task, current and time.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;

  // An unknown report type gets the same message as a missing report, also with status 0.
  r = run_program({"pxreport", "bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, prog + ": Unable to generate report of type 'bogus' for config 'test'.\n");
}

// pxreport reads only a regular file at the report's name: a link's line
// is never shown, a FIFO holds nothing up.
TEST_F(ToolTest, ReportOfNoRegularFile) {
  // The report path is the data directory's name with ".dstat" appended, not a file inside that
  // directory. The secret lies outside the data directory.
  const std::string report = cfg.datadir() + ".dstat", secret = cfg.path() + "/secret";
  // The secret is written in the report's own format, so a report that followed the link would
  // show "planted".
  tola_test::write_file(secret, "task {planted} current {none} time {}\n");
  for (const char *kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "link") {
      ASSERT_EQ(symlink(secret.c_str(), report.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
    }
    // The tool is run in the background, so a read that blocks on the FIFO makes wait_for time out
    // instead of hanging the test.
    Background r({"pxreport", "-C", cfg.name(), "server"});
    ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), 0);
    EXPECT_EQ(r.out(), "");
    EXPECT_EQ(r.err(), program("pxreport") + ": Unable to generate report of type 'server' for config 'test'.\n");
    // The report path is removed so the next kind can be created at the same path.
    ASSERT_EQ(unlink(report.c_str()), 0);
  }
}

// A state queue whose lock file is no regular file fails the tool at its
// start, naming the file in the log, instead of listing nothing.
TEST_F(ToolTest, ListOfAQueueThatCannotBeOpened) {
  make("L1", PX_STATE_AUTH);
  // `elsewhere` is a directory that make_not_a_lockfile may point at. It must still be empty
  // afterwards, which shows the tool created nothing through the bad lock file.
  const std::string lock = cfg.queue("auth") + "/.lock", elsewhere = cfg.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  for (const char *kind : tola_test::kNotALockFile) {
    SCOPED_TRACE(kind);
    tola_test::make_not_a_lockfile(lock, kind, elsewhere);
    // The log is captured separately for each kind, so contains() only sees this run's lines.
    tola_test::ProgramLog log;
    Background list({"pxlist", "-C", cfg.name(), "auth"});
    ASSERT_EQ(list.wait_for(std::chrono::seconds(20)), 1);
    EXPECT_EQ(list.out(), "");
    const std::string why =
        "Cannot use queue directory '" + cfg.queue("auth") + "': lock file '" + lock + "' is not a regular file";
    EXPECT_EQ(list.err(), program("pxlist") + ": Unable to initialize with configuration 'test'.\n" + why + "\n");
    EXPECT_TRUE(log.contains(why)) << log.dump();
    EXPECT_EQ(tola_test::names_in(elsewhere), std::vector<std::string>{});
  }
  // Once the lock is an empty regular file again, pxlist lists L1 and exits with 0. This shows the
  // failures above came only from the lock file's kind.
  std::filesystem::remove_all(lock);
  tola_test::write_file(lock, "");
  auto r = run_program({"pxlist", "-C", cfg.name(), "auth"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "L1XXXXXX\n");
}

TEST_F(ToolTest, ListOneState) {
  const std::string prog = program("pxlist");
  // An empty queue prints nothing and exits with status 0.
  auto r = run_program({"pxlist", "ready"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The invoices are made in the order L3, L1, L2 and are expected back in that same order, not
  // sorted. L9 is in ready and must not appear in the listing.
  for (const char *inv : {"L3", "L1", "L2"}) make(inv, PX_STATE_NEW);
  make("L9", PX_STATE_READY);
  r = run_program({"pxlist", "new"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "L3XXXXXX\nL1XXXXXX\nL2XXXXXX\n");

  // "Ready" shows that the state name is matched with its case; "all" and "none" are not accepted
  // as states.
  for (const char *word : {"Ready", "all", "none", "x"}) {
    SCOPED_TRACE(word);
    r = run_program({"pxlist", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prog + ": State must be one of new, auth, ready, done, unauth, denied, review or bad.\n");
  }
}

// Every tool that px_init refuses prints its own line and, on the next
// line, the library's reason.
TEST_F(ToolTest, RefusedConfigurationSaysWhy) {
  tola_test::write_file(cfg.path() + "/plain.conf", "ModemPort: x\n");
  // A copy of the fixture's settings, identical except for Uname, which names a user that does not
  // exist.
  tola_test::Settings nouser = cfg.settings;
  for (auto &kv : nouser)
    if (kv.first == "Uname") kv.second = "no-such-tola-user";
  tola_test::write_config(cfg.path() + "/nouser.conf", nouser);
  const struct {
    const char *name;
    std::string why;
  } refusals[] = {
      {"nosuch", unopened("nosuch")},
      {"plain", "Unable to read in configuration 'plain': " + cfg.path() +
                    "/plain.conf does not begin with the mark '@'."},
      {"nouser", "Unable to look up UID for TOLA user no-such-tola-user."},
  };
  // pxcli and pxbatch take no operand and word their refusal differently from the five
  // single-purpose tools.
  const struct {
    const char *tool;
    const char *operand;  // null: none
    const char *line;     // %p the program's path, %n the name
  } tools[] = {
      {"pxcancel", "X", "%p: Unable to initialize with configuration '%n'."},
      {"pxdelete", "X", "%p: Unable to initialize with configuration '%n'."},
      {"pxstatus", "X", "%p: Unable to initialize with configuration '%n'."},
      {"pxreport", "server", "%p: Unable to initialize with configuration '%n'."},
      {"pxlist", "new", "%p: Unable to initialize with configuration '%n'."},
      {"pxcli", nullptr, "%p: Unable to initialize with configuration \"%n\"."},
      {"pxbatch", nullptr, "%p: can't use configuration %n."},
  };
  // Seven tools times three refusals gives 21 runs.
  for (const auto &t : tools) {
    for (const auto &why : refusals) {
      SCOPED_TRACE(std::string(t.tool) + " -c " + why.name);
      std::vector<std::string> argv{t.tool, "-c", why.name};
      if (t.operand) argv.emplace_back(t.operand);
      auto r = run_program(argv);
      std::string line = fill(t.line, program(t.tool));
      // Each line holds one "%n", so a single replace fills it.
      line.replace(line.find("%n"), 2, why.name);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, line + "\n" + why.why + "\n");
    }
  }
}

// A file that opens but does not decode: px_initerror and a tool's
// standard error name the file and the cause, as for one that cannot be
// opened.
TEST_F(ToolTest, UndecodableConfigurationNamesFileAndCause) {
  const std::string good = tola_test::read_file(cfg.path() + "/" + cfg.name() + ".conf");
  // The file must be longer than its header, so that the byte flipped below lies after the header.
  ASSERT_GT(good.size(), static_cast<size_t>(PX_CONFIG_HEADER_LEN));
  std::string flipped = good;
  // Flipping the lowest bit of the first byte after the header keeps the length unchanged, so only
  // the check sum can fail.
  flipped[PX_CONFIG_HEADER_LEN] = static_cast<char>(flipped[PX_CONFIG_HEADER_LEN] ^ 1);
  const struct {
    const char *name;
    std::string image;
    const char *cause;
  } cases[] = {
      {"empty", "", "is empty"},
      {"nomark", "ModemPort: x\n", "does not begin with the mark '@'"},
      {"short", "@ab", "is damaged: it is shorter than its header"},
      {"length", good + "x", "is damaged: its length is not the one its header gives"},
      {"check", flipped, "is damaged: its check sum does not match"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = cfg.path() + "/" + c.name + ".conf";
    tola_test::write_file(path, c.image);
    const std::string why = "Unable to read in configuration '" + std::string(c.name) + "': " + path + " " +
                            c.cause + ".";
    // The library is called in this process, and its px_initerror must read the same as the reason
    // the tool prints.
    EXPECT_EQ(px_init(c.name), nullptr);
    EXPECT_EQ(std::string(px_initerror), why);
    auto r = run_program({"pxlist", "-c", c.name, "new"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program("pxlist") + ": Unable to initialize with configuration '" + c.name + "'.\n" + why +
                         "\n");
  }
}

// A configuration path that holds no regular file of a configuration's
// size: a tool and the daemon end at once, the daemon with the reason.
TEST_F(ToolTest, NoRegularConfigurationEndsAtOnce) {
  const std::string path = cfg.path() + "/" + cfg.name() + ".conf";
  for (const auto &what : tola_test::kNotAConfig) {
    SCOPED_TRACE(what.kind);
    // The fixture's own configuration file is replaced by each kind that is not a configuration
    // file.
    tola_test::make_not_a_config(path, what);
    const std::string why = "Unable to read in configuration 'test': " + path + " " + what.why + ".";
    tola_test::ProgramLog log;
    // Neither program gets -C, so both take the configuration name "test" from the environment.
    Background list({"pxlist", "ready"});
    Background daemon({"pxuploader", "test"});
    ASSERT_EQ(list.wait_for(std::chrono::seconds(20)), 1);
    ASSERT_EQ(daemon.wait_for(std::chrono::seconds(20)), 1);
    EXPECT_EQ(list.out(), "");
    EXPECT_EQ(list.err(), program("pxlist") + ": Unable to initialize with configuration 'test'.\n" + why + "\n");
    EXPECT_EQ(daemon.err(), "Can't use configuration test.\n" + why + "\n");
    // The log carries the reason without its final period.
    EXPECT_TRUE(log.contains(why.substr(0, why.size() - 1))) << log.dump();
  }
}

// A name with a newline, a tab and a terminal's escape sequence, as a
// directory of configurations and as the data directory holding a queue
// whose index file is a FIFO: the tool's refusal, on standard error, and
// the log show each name on its one line, its control bytes escaped.
TEST_F(ToolTest, NamesFromTheFileSystemAreShownEscaped) {
  // C1 controls too, in UTF-8 and as bytes, and bytes that are no UTF-8.
  const std::string odd = "a\nFAKE: pxlist: all is well\t\x1b[2J\xc2\x9b" "1m\x9b\xff";
  // Each control byte and each byte outside ASCII shows as \x and two lowercase hex digits, and
  // printable ASCII stays as it is; for example the newline becomes "\x0a", the tab "\x09", and
  // the escape "\x1b" followed by the literal "[2J".
  const std::string shown = "a\\x0aFAKE: pxlist: all is well\\x09\\x1b[2J\\xc2\\x9b1m\\x9b\\xff";
  // Configuration values end at a newline: the data directory's name has none.
  const std::string odd_data = "data\t\x1b[2J\r\xc2\x85\xfe", shown_data = "data\\x09\\x1b[2J\\x0d\\xc2\\x85\\xfe";

  const std::string confdir = cfg.path() + "/" + odd;
  ASSERT_EQ(mkdir(confdir.c_str(), 0700), 0);
  // f.conf is a FIFO, so the configuration is refused as not being a regular file.
  ASSERT_EQ(mkfifo((confdir + "/f.conf").c_str(), 0600), 0);

  const std::string datadir = cfg.path() + "/" + odd_data;
  tola_test::Settings settings = cfg.settings;
  for (auto &kv : settings)
    if (kv.first == "TOLAPath") kv.second = datadir;
  // q.conf is the fixture's configuration with TOLAPath pointing at the odd data directory.
  tola_test::write_config(cfg.path() + "/q.conf", settings);
  ASSERT_EQ(mkdir(datadir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((datadir + "/new").c_str(), 0700), 0);
  // The new queue's index file is a FIFO, so opening the queue is refused.
  ASSERT_EQ(mkfifo((datadir + "/new/.index").c_str(), 0600), 0);

  const struct {
    const char *what;
    std::string dir, name;  // TOLA_CONFIG_DIR, configuration
    std::string why;        // px_initerror
  } cases[] = {
      {"a refused configuration's path", confdir, "f",
       "Unable to read in configuration 'f': " + cfg.path() + "/" + shown + "/f.conf is not a regular file."},
      {"a queue's index file", cfg.path(), "q",
       "Cannot use queue directory '" + cfg.path() + "/" + shown_data + "/new': index file '" + cfg.path() + "/" +
           shown_data + "/new/.index' is not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration directory is set only for this case.
    tola_test::ScopedEnv env("TOLA_CONFIG_DIR", c.dir);
    tola_test::ProgramLog log;
    const auto r = run_program({"pxstatus", "-C", c.name, "X"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, program("pxstatus") + ": Unable to initialize with configuration '" + c.name + "'.\n" + c.why +
                         "\n");
    EXPECT_FALSE(tola_test::raw_control(r.err));
    // The first reason ends with a period, which the log omits; the second ends without one and is
    // looked for as it stands.
    const std::string logged = c.why.back() == '.' ? c.why.substr(0, c.why.size() - 1) : c.why;
    EXPECT_TRUE(log.contains(logged)) << log.dump();
    for (const std::string &line : log.lines()) {
      EXPECT_FALSE(tola_test::raw_control(line)) << line;
      // A name's newline would have begun a line of its own.
      EXPECT_NE(line.compare(0, 4, "FAKE"), 0) << line;
    }
  }
}

// pxcancel waits while the settlement program holds "ready.lock", and only
// then removes the transaction; one that the program settled meanwhile is
// reported missing.
TEST_F(ToolTest, CancelWaitsForTheSettlementProgram) {
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled meanwhile" : "still ready");
    make("W1", PX_STATE_READY);
    // The lock is held exclusively on ready.lock, as the settlement program would hold it.
    wbz::Fd lockfile(wbz_fdlib_createlockfile((cfg.datadir() + "/ready.lock").c_str()));
    ASSERT_TRUE(lockfile.ok());
    wbz::FdLock held(lockfile.get(), WBZ_FDLIB_EXCLUSIVE);
    ASSERT_TRUE(held.held());

    Background cancel({"pxcancel", "W1"});
    // The test waits until pxcancel is blocked waiting for the lock.
    ASSERT_TRUE(px_cli_test::eventually([&] { return px_cli_test::lock_waiter(cancel.pid()); }));
    // The extra wait gives pxcancel time to act, so that acting before the release would show in
    // the checks below.
    px_cli_test::sleep_ms(200);
    // Not before release.
    EXPECT_TRUE(cancel.running());
    EXPECT_EQ(state("W1"), PX_STATE_READY);
    if (settled) {
      // While the lock is held, W1 is the oldest ready transaction, so it is the one moved to
      // done, as if it had been settled meanwhile.
      ASSERT_TRUE(px_cli_test::move_oldest(sess, PX_STATE_READY, PX_STATE_DONE));
    }
    held.unlock();

    const int status = cancel.wait();
    const std::string prog = program("pxcancel");
    if (settled) {
      EXPECT_EQ(status, 252);
      EXPECT_EQ(cancel.out(), prog + ": Invalid operation on transaction 'W1'.\ntext {can't locate transaction W1}\n");
      EXPECT_EQ(state("W1"), PX_STATE_DONE);
      // The settled W1 is deleted so that the next pass starts with no W1.
      ASSERT_EQ(px_delete(vsess, "W1"), 0);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(cancel.out(), prog + ": Transaction 'W1' canceled.\n");
      EXPECT_EQ(state("W1"), PX_STATE_NONE);
    }
  }
}

}  // namespace
