// pxcli run as a program: options, the words of a line, results by
// verbosity, the terminal, wait, interrupts and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px_cli_fixture.h"

namespace {

using px_cli_test::Background;
using px_cli_test::OnTerminal;
using px_cli_test::ToolTest;
using tola_test::program;
using tola_test::run_program;

// Expected messages begin with the program's path, so each "%p" is replaced by it; for example,
// "%p: x\n" becomes "<path of pxcli>: x\n".
std::string fill(std::string text) {
  const std::string prog = program("pxcli");
  for (size_t at; (at = text.find("%p")) != std::string::npos;) text.replace(at, 2, prog);
  return text;
}

// A create line whose invoice is left as "%s" for create_line to fill.
const std::string kCreate = std::string("create %s amount 12.50 cardnum ") + px_cli_test::kCard + " expdate 1299\n";

// Only the first "%s" is replaced, so create_line("W1") gives "create W1 amount 12.50 cardnum
// 4111111111111111 expdate 1299\n".
std::string create_line(const std::string &invoice) {
  std::string line = kCreate;
  line.replace(line.find("%s"), 2, invoice);
  return line;
}

// The usage text that the option errors print on standard error, with exit status 254.
const std::string kUsage =
    "usage:\n  %p [ configargs... ] (for interactive mode)\nconfigargs:\n  -V: version\n  -q: quiet\n"
    "  -qq: quieter\n  -v: verbose (default)\n  -c configname: configuration name\n"
    "  -d configdir: configuration directory\n";

// The same five lines run under each verbosity: -v after -q gives the default output again, -q
// prints one word per result, and -qq prints nothing.
TEST_F(ToolTest, ResultsByVerbosity) {
  const std::string input = "new V1\ncount new\nlookup new 1\nstatus NOPE\ndelete V1\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{},
       "result: OK\n\ntotal: 1\nnew {1} \nresult: OK\nV1XXXXXX\nstatus: none\ninvoice {NOPE} status {none}\n"
       "result: OK\n\n"},
      {{"-q", "-v"},
       "result: OK\n\ntotal: 1\nnew {1} \nresult: OK\nV1XXXXXX\nstatus: none\ninvoice {NOPE} status {none}\n"
       "result: OK\n\n"},
      {{"-q"}, "OK\n1\nOK\nnone\nOK\n"},
      {{"-qq"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args.back());
    std::vector<std::string> argv{"pxcli"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Each line alone on a fresh configuration state: what it prints, what it
// says on standard error, and the exit status (the last result).
TEST_F(ToolTest, LinesAndTheirChecks) {
  // Thirty-three words after "create C1" are more than the 32 arguments that the message allows.
  std::string words33;
  for (int i = 0; i < 33; ++i) words33 += " w";
  // 2 + 252 + 9 = 263 characters, over the 254 limit; "status SPLIT" later prints none, so the
  // tail "new SPLIT" was never run as a command of its own.
  const std::string overlong = "# " + std::string(252, 'x') + "new SPLIT";
  struct Case {
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  // The status is that of the last result: 253 after a duplicate invoice, 1 when status reports
  // new, and 0 when a line is refused with only a message on standard error.
  const Case cases[] = {
      {"NEW C1\nnew C1\n# new C2\n\n", "OK\nduplicate invoice\n", "", 253},
      {"create C1" + words33 + "\n", "", "%p: No more than 32 arguments allowed.\n", 0},
      {"create C1 amount 1.00 end\nstatus C1\n", "OK\nnew\n", "", 1},
      {"create C1 end\n", "OK\n", "", 0},
      {"create C1 amount\n", "", "%p: Unmatched argument at end: amount.\n", 0},
      {"create C1 end 1.00\n", "", "%p: An END argument may only occur at the end of the argument list.\n", 0},
      {"create C1 bogus 1.00\n", "", "%p: Unknown argument type: bogus.\n", 0},
      {"create\n", "", "usage: create invoice [ argtype argval ... ]\n", 0},
      {"add C1 bogus 1\n", "", "%p: Unknown argument type: bogus.\n", 0},
      {"add C1 end 1\n", "", "%p: An END argument can only be used with 'create'\n", 0},
      {"add C1 amount\n", "", "usage: add invoice argtype argval\n", 0},
      {"new C1\nadd C1 amount 2.00\n", "OK\nOK\n", "", 0},
      {"lookup ready 1\n", "OK\n", "", 0},
      {"lookup ready 0\n", "syntax error\n", "", 254},
      {"lookup all 1\n", "", "%p: you may only select one queue to search.\n", 0},
      {"lookup none 1\n", "", "%p: you must select a queue to search.\n", 0},
      {"lookup ready 01\n", "", "%p: 01 is not a valid item number.\n", 0},
      {"lookup bogus 1\n", "", "%p: bogus is not a valid transaction state.\n", 0},
      {"count ready bogus x\n", "",
       "%p: bogus is not a valid transaction state.\n%p: x is not a valid transaction state.\n", 0},
      {"count\n", "", "usage: count types\n", 0},
      {"list\n", "", "usage: list types\n", 0},
      {"report bogus\n", "", "%p: bogus is not a valid report type.\n", 0},
      {"report server\n", "unknown\n", "", 128},
      {"command bogus\n", "", "%p: bogus is not a valid command.\n", 0},
      {"command\n", "", "usage: command cmd [ argval ]\n", 0},
      {"command resend 1 2\n", "", "usage: command cmd [ argval ]\n", 0},
      {"command resend\n", "invalid request\n", "", 5},
      {"new\n", "", "usage: new invoice\n", 0},
      {"wait a b\n", "", "usage: wait invoice\n", 0},
      {"frobnicate C1\n", "", "The function \"frobnicate\" is not known.\n", 0},
      // A card number typed in the wrong place is not echoed whole.
      {"add C1 4111111111111111 1\n", "", "%p: Unknown argument type: 411111******1111.\n", 0},
      {"4111111111111111 C1\n", "", "The function \"411111******1111\" is not known.\n", 0},
      {"new C1\nexit\nnew C1\n", "OK\n", "", 0},
      {"new C1\nQUIT\n", "OK\n", "", 0},
      {"new C1\nnew C1\nbye\n", "OK\nduplicate invoice\n", "", 253},
      {"new C1\n.\nnew C2\n", "OK\n", "", 0},
      // Quotes and backslashes: one token each.
      {"new \"C 1\"\nstatus C1\n", "OK\nnew\n", "", 1},
      {"new 'C1\nstatus C1\n", "OK\nnew\n", "", 1},
      {"new C\\ 1\nstatus C1\n", "OK\nnew\n", "", 1},
      {"new C1\\\nstatus C1\n", "OK\nnew\n", "", 1},
      {"new C1 \\\n", "", "usage: new invoice\n", 0},
      // The end of input without a newline still ends a line.
      {"new C1", "OK\n", "", 0},
      // Too long: refused whole, never cut into a second command.
      {overlong + "\nnew C1\nstatus SPLIT\n", "OK\nnone\n",
       "%p: Line longer than 254 characters ignored.\n", 0},
      {"new " + std::string(300, 'Z') + "\n", "", "%p: Line longer than 254 characters ignored.\n", 0},
      {"help\n",
       "help, ?: Print this list\nexit, quit, .: Exit TOLA session\nnew invoice\nadd invoice argtype argval\n"
       "create invoice [ argtype argval ... ]\nauth invoice\ndelete invoice\nreturn invoice\nsale invoice\n"
       "void invoice\nstatus invoice\ncount types\nlookup type itemnum\nreport reporttype\n"
       "command cmd [ argval ]\nlist types\nwait invoice\n",
       "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    // -q keeps each result to one word, which the expected output in the cases relies on.
    auto r = run_program({"pxcli", "-q"}, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, fill(c.err));
    // A nonzero status means the case left the transaction behind; it is deleted so that the next
    // case starts from an empty configuration.
    for (const char *inv : {"C1", "C2", "SPLIT"}) {
      if (state(inv) != 0) {
        ASSERT_EQ(px_delete(vsess, inv), 0);
      }
    }
  }
}

// L4 is filed straight into the done queue by make, since the API cannot put it there.
TEST_F(ToolTest, CountAndList) {
  make("L1", PX_STATE_NEW);
  make("L2", PX_STATE_NEW);
  make("L3", PX_STATE_READY);
  make("L4", PX_STATE_DONE);
  // With -q, count prints one number per type, and list prints each type's number followed by its
  // keys.
  auto r = run_program({"pxcli", "-q"}, "count ready done\nlist new ready\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2\n2\nL1XXXXXX\nL2XXXXXX\n1\nL3XXXXXX\n");

  // The default verbosity labels each type and numbers its items.
  r = run_program({"pxcli"}, "list new ready\n");
  EXPECT_EQ(r.out, "new: 2\n 1: L1XXXXXX\n 2: L2XXXXXX\nready: 1\n 1: L3XXXXXX\n");
  // Under -qq, count prints nothing, while list still prints its number and keys.
  r = run_program({"pxcli", "-qq"}, "count all\nlist done\n");
  EXPECT_EQ(r.out, "1\nL4XXXXXX\n");
  EXPECT_EQ(r.status, 0);  // list is the last result
  // With count all as the last result, the status is 4, the same as the four transactions L1 to
  // L4.
  r = run_program({"pxcli", "-qq"}, "count all\n");
  EXPECT_EQ(r.status, 4);
}

// Every case sends "new D1", and D1 must never be created: either the run stops at the options or
// the session never opens.
TEST_F(ToolTest, CommandLine) {
  const std::string release = "release {3.3 2000/03/27}\n";
  struct Case {
    std::vector<std::string> args;
    bool unset_name;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-V"}, false, 0, release, ""},
      {{"-c", "test", "-V"}, true, 0, release, ""},
      {{"-V"}, true, 0, "", "%p: You must specify a configuration name.\n"},
      {{"-c", "missing", "-V"}, false, 0, "", "%p: Unable to initialize with configuration \"missing\".\n" +
       unopened("missing") + "\n"},
      {{"-q"}, true, 1, "", "%p: You must specify a configuration name.\n"},
      {{"-q", "-c", "missing"}, false, 1, "", "%p: Unable to initialize with configuration \"missing\".\n" +
       unopened("missing") + "\n"},
      {{"-c", "test.conf"}, false, 1, "",
       "%p: Warning: config name (-c) should not include a \".conf\" suffix.\n"
       "%p: Unable to initialize with configuration \"test.conf\".\n" +
       unopened("test.conf") + "\n"},
      {{"-c", "a/test"}, false, 1, "",
       "%p: Warning: config name (-c) should not contain slashes.\n  (Use -d to specify the config directory.)\n"
       "%p: Unable to initialize with configuration \"a/test\".\n" +
       unopened("a/test") + "\n"},
      {{"-c", "x-rtola://host/test"}, false, 1, "",
       "%p: Unable to initialize with configuration \"x-rtola://host/test\".\n"
       "The tola library cannot handle remote configurations\n"},
      {{"-c"}, false, 254, "", "-c must be followed by a configuration name.\n" + kUsage},
      {{"-d"}, false, 254, "", "-d must be followed by a configuration directory.\n" + kUsage},
      {{"-z"}, false, 254, "", "Unknown argument: -z\n" + kUsage},
      {{"-help"}, false, 254, "", kUsage},
      {{"-?"}, false, 254, "", kUsage},
      {{"-q", "extra"}, false, 254, "", kUsage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    // Cases that test a missing configuration name remove the variable for this run only.
    if (c.unset_name) unsetenv("TOLA_CONFIG_NAME");
    std::vector<std::string> argv{"pxcli"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, "new D1\n");
    // Restored at once, so that the next case has the configuration name again.
    setenv("TOLA_CONFIG_NAME", cfg.name().c_str(), 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(state("D1"), 0);
  }
}

// -d names the directory that the library searches, and nothing else.
TEST_F(ToolTest, ConfigurationDirectory) {
  // TOLA_CONFIG_DIR points at an empty directory, so the plain run cannot find the configuration
  // and exits with 1.
  tola_test::TempDir elsewhere;
  setenv("TOLA_CONFIG_DIR", elsewhere.path().c_str(), 1);
  auto r = run_program({"pxcli", "-q"}, "new D1\n");
  EXPECT_EQ(r.status, 1);
  // -d names the demo configuration's directory and takes the place of the variable.
  r = run_program({"pxcli", "-q", "-d", cfg.path()}, "new D1\n");
  // Pointed back at the demo configuration's directory for the rest of the test.
  setenv("TOLA_CONFIG_DIR", cfg.path().c_str(), 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK\n");
  EXPECT_EQ(state("D1"), PX_STATE_NEW);
}

// On a pseudo-terminal the output shows "\r\n" because the terminal turns each newline into a
// carriage return and a newline.
TEST_F(ToolTest, PromptAndWelcomeOnATerminalOnly) {
  {
    OnTerminal t({"pxcli"});
    ASSERT_TRUE(t.expect("Welcome to TOLA session.\r\nType \"?\" for help, \".\" to exit.\r\nTOLA>")) << t.seen();
    t.send("new T1\n");
    ASSERT_TRUE(t.expect("result: OK\r\n\r\nTOLA>")) << t.seen();
    // Ctrl-D at the start of a line is end of input: in verbose mode the session prints its
    // closing line and exits with 0.
    t.send("\x04");  // end of input
    EXPECT_EQ(t.wait(), 0);
    EXPECT_NE(t.seen().find("TOLA>\r\nEnd TOLA session.\r\n"), std::string::npos) << t.seen();
  }
  {
    OnTerminal t({"pxcli", "-q"});
    ASSERT_TRUE(t.expect("TOLA>")) << t.seen();
    t.send("status T1\n");
    ASSERT_TRUE(t.expect("new\r\nTOLA>")) << t.seen();
    t.send("exit\n");
    // exit keeps the status of the last result, 1 for "new", and -q hides both the welcome and the
    // closing line.
    EXPECT_EQ(t.wait(), 1);
    EXPECT_EQ(t.seen().find("Welcome"), std::string::npos) << t.seen();
    EXPECT_EQ(t.seen().find("End TOLA session"), std::string::npos) << t.seen();
  }
  // Not on a terminal: no prompt, no welcome.
  auto r = run_program({"pxcli"}, "status T1\n");
  EXPECT_EQ(r.out.find("TOLA>"), std::string::npos);
  EXPECT_EQ(r.out.find("Welcome"), std::string::npos);
}

TEST_F(ToolTest, InterruptAtThePromptEndsAtOnce) {
  OnTerminal t({"pxcli", "-q"});
  ASSERT_TRUE(t.expect("TOLA>"));
  t.send("new I1\n");
  ASSERT_TRUE(t.expect("OK\r\nTOLA>"));
  // The terminal turns Ctrl-C into SIGINT; at the prompt no call is running, so the session ends
  // at once with 255.
  t.send("\x03");  // Ctrl-C
  EXPECT_EQ(t.wait(), 255);
  EXPECT_NE(t.seen().find(": Interrupt signal caught; exiting.\r\n"), std::string::npos) << t.seen();
}

TEST_F(ToolTest, InternalErrorEndsWithAMessage) {
  Background cli({"pxcli", "-q"});
  cli.send("new F1\n");
  ASSERT_TRUE(px_cli_test::eventually([&] { return cli.out() == "OK\n"; }));
  // SIGBUS is reported as an internal error, with status 255.
  kill(cli.pid(), SIGBUS);
  EXPECT_EQ(cli.wait(), 255);
  EXPECT_EQ(cli.err(), fill("%p: An internal error has occurred. Please contact Orvane technical support.\n"));
}

// An interrupt while a library call runs lets it complete; its result is
// printed and the session then ends.
TEST_F(ToolTest, InterruptDuringACallCompletesIt) {
  // The test process holds the new queue's lock, so pxcli's "new I1" blocks inside the library
  // until the lock is released.
  ASSERT_EQ(px_queue_lockqueue(sess->new_), 0);
  Background cli({"pxcli", "-q"});
  cli.send("new I1\nnew I2\n");
  // The interrupt is sent only once pxcli is seen waiting on the lock, so that it lands during the
  // call.
  ASSERT_TRUE(px_cli_test::eventually([&] { return px_cli_test::lock_waiter(cli.pid()); }));
  kill(cli.pid(), SIGINT);
  ASSERT_TRUE(px_cli_test::eventually([&] { return !cli.err().empty(); }));
  // The message has been printed, but pxcli stays blocked until the lock is released.
  EXPECT_TRUE(cli.running());
  px_queue_unlockqueue(sess->new_);
  EXPECT_EQ(cli.wait(), 0);
  EXPECT_EQ(cli.out(), "OK\n");
  EXPECT_EQ(cli.err(), fill("\n%p: Interrupt signal caught; completing operation.\n"));
  // I1 is created and prints OK; the session then ends with 0 before "new I2" is read, so I2 never
  // exists.
  EXPECT_EQ(state("I1"), PX_STATE_NEW);
  EXPECT_EQ(state("I2"), PX_STATE_NONE);
}

TEST_F(ToolTest, WaitEndsWhenAnotherProcessMovesIt) {
  // Filed as authorized 1.5 s after it reaches unauth.
  px_cli_test::FakeDaemon daemon(cfg.name(), {}, 1500);
  auto r = run_program({"pxcli", "-q"}, create_line("W1") + "auth W1\nwait W1\nnew W0\nwait W0\nwait W1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "OK\nOK\nauth\nOK\nnew\nauth\n");
  EXPECT_EQ(r.status, 2);
}

TEST_F(ToolTest, WaitEndsWhenTheTransactionDisappears) {
  // The child cancels W2 1.5 s after it reaches unauth; the wait then ends with none, and the
  // status is 0.
  pid_t pid = px_cli_test::cancel_when_unauth(cfg.name(), "W2", 1500);
  auto r = run_program({"pxcli", "-q"}, create_line("W2") + "auth W2\nwait W2\n");
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(r.out, "OK\nOK\nnone\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ToolTest, InterruptDuringWaitEndsAtOnce) {
  Background cli({"pxcli", "-q"});
  cli.send(create_line("W3") + "auth W3\nwait W3\n");
  ASSERT_TRUE(px_cli_test::eventually([&] { return cli.out() == "OK\nOK\n"; }));
  // Lets the wait line be read and the wait begin before the signal is sent.
  px_cli_test::sleep_ms(300);
  kill(cli.pid(), SIGTERM);
  EXPECT_EQ(cli.wait(), 255);
  EXPECT_EQ(cli.err(), fill("\n%p: Interrupt signal caught; exiting.\n"));
  // With no daemon running, W3 is left in unauth after the session ends.
  EXPECT_EQ(state("W3"), PX_STATE_UNAUTH);
}

}  // namespace
