// pxbatch run as a program, with a stand-in for the authorization daemon
// where lines ask for authorizations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px_cli_fixture.h"

namespace {

using px_cli_test::FakeDaemon;
using px_cli_test::ToolTest;
using tola_test::program;
using tola_test::run_program;

std::string fill(std::string text) {
  const std::string prog = program("pxbatch");
  for (size_t at; (at = text.find("%p")) != std::string::npos;) text.replace(at, 2, prog);
  return text;
}

// "<command>,<invoice>,<amount>,<card>,<expiry>\n"
std::string line(const std::string &command, const std::string &invoice, const std::string &amount) {
  return command + "," + invoice + "," + amount + "," + px_cli_test::kCard + ",1299\n";
}

TEST_F(ToolTest, BatchReportOfEveryKindOfLine) {
  FakeDaemon daemon(cfg.name(), {"D1XXXXXX"});
  const std::string input = line("auth", "B1", "12.50") + line("both", "B2", "5.00") + line("sale", "B3", "7.00") +
                            line("return", "B4", "3.00") + "status,B1\n" + line("both", "D1", "4.00") +
                            line("AUTH", "B5", "1.00");
  auto r = run_program({"pxbatch", "-O", "status,acode,amount"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "B1, auth, A12345, 12.50\n"
            "B2, ready, A12345, 5.00\n"
            "B3, ready,  , 7.00\n"
            "B4, ready,  , -3.00\n"
            "B1, auth, A12345, 12.50\n"
            "D1, denied, A12345, 4.00\n"
            "B5, none,  ,  \n");
  // A refused sale is reported, not lost in silence.
  EXPECT_EQ(r.err, fill("%p: unknown command \"AUTH\" (line 7)\n"
                        "%p: problem issuing sale on D1 (line 6).\n"));

  // A later run sells a transaction that an earlier one authorized.
  r = run_program({"pxbatch"}, line("sale", "B1", "12.50"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "B1, ready\n");
  EXPECT_EQ(r.err, "");
}

// Invoices are whole texts keyed by the library: two that share their
// first 8 characters are two transactions, each reported and sold.
TEST_F(ToolTest, BatchKeepsLongInvoicesWhole) {
  FakeDaemon daemon(cfg.name());
  auto r = run_program({"pxbatch"}, line("both", "AB/12345678", "9.00") + line("both", "AB/12345999", "8.00"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "AB/12345678, ready\nAB/12345999, ready\n");
  EXPECT_EQ(state("AB/12345678"), PX_STATE_READY);
  EXPECT_EQ(state("AB/12345999"), PX_STATE_READY);
  EXPECT_EQ(px_count(vsess, PX_STATE_ALL), 2);
}

// A short line is warned about and skipped: it never acts on the fields of
// the line before.
TEST_F(ToolTest, BatchShortLineReusesNothing) {
  FakeDaemon daemon(cfg.name());
  auto r = run_program({"pxbatch"}, line("auth", "S1", "1.00") + "\nsale\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "S1, auth\n");
  EXPECT_EQ(r.err, fill("%p: line 2 doesn't have an invoice!\n%p: line 3 doesn't have an invoice!\n"));
  EXPECT_EQ(state("S1"), PX_STATE_AUTH);
}

// The scanner: command words only in lower case at the start of a line,
// blanks around commas dropped, a blank before the newline kept, quotes
// dropped without grouping, an unterminated last line not processed.
TEST_F(ToolTest, BatchScanner) {
  const std::string card = px_cli_test::kCard;
  const std::string input = "sale , Q1 ,1.00, say \"hi\" there," + card + ",1299\n" +  //
                            "sale,Q2,2.00,\"a,b\"," + card + ",1299\n" +              //
                            "status,Q1 \n"                                              //
                            "AUTH,Q4\n"                                                 //
                            "Auth ,Q5\n"                                                //
                            "auth\n"                                                    //
                            "sale,Q7,7.00," + card + ",1299";
  auto r = run_program({"pxbatch", "-I", "amount, comment cardnum,,expdate", "-O", "status amount,comment"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Q1, ready, 1.00, SAY HI THERE\n"
            "Q2, none,  ,  \n"
            "Q1 , ready, 1.00, SAY HI THERE\n"
            "Q4, none,  ,  \n"
            "Q5, none,  ,  \n");
  EXPECT_EQ(r.err, fill("%p: unknown command \"AUTH\" (line 4)\n"
                        "%p: unknown command \"Auth\" (line 5)\n"
                        "%p: line 6 doesn't have an invoice!\n"
                        "%p: the last line has no newline and was not processed.\n"
                        "%p: problem issuing sale on Q2 (line 2).\n"));
  EXPECT_EQ(state("Q7"), PX_STATE_NONE);
}

// Lines whose create or move is refused: their messages, and their report
// lines with the state they were left in.  No authorization succeeds, so
// nothing waits for a daemon.
TEST_F(ToolTest, BatchRefusedLines) {
  const std::string input = "auth,A1,1.00\n"                      // no card: the validator refuses
                            "auth,A2,abc\n"                       // amount refused: created and deleted
                            "return,R1,3.00\n"                    // no card: the validator refuses
                            "both,A3,1.00," + std::string(px_cli_test::kCard) + ",1299,extra\n" +  // a field with no name
                            px_cli_test::kCard + ",A4\n";  // a card number where the command belongs
  auto r = run_program({"pxbatch"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "A1, new\nA2, none\nR1, new\nA3, none\nA4, none\n");
  EXPECT_EQ(r.err, fill("%p: problem issuing auth on A1 (line 1).\n"
                        "%p: can't create transaction A2 (line 2), skipping.\n"
                        "%p, problem issuing return on R1 (line 3).\n"
                        "%p: can't create transaction A3 (line 4), skipping.\n"
                        "%p: unknown command \"411111******1111\" (line 5)\n"));
}

// Fields over the tables' limits refuse their line with a message.
TEST_F(ToolTest, BatchRefusesLinesOverTheLimits) {
  std::string many = "status,M1";
  for (int i = 0; i < 63; ++i) many += ",x";
  std::string long_field = "status,M2," + std::string(256, 'y');
  std::string just_fits = "status,M3," + std::string(255, 'y');
  auto r = run_program({"pxbatch", "-O", ""}, many + "\n" + long_field + "\n" + just_fits + "\nstatus,M4\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "M3\nM4\n");
  EXPECT_EQ(r.err, fill("%p: line 1 has more than 64 fields, skipping.\n"
                        "%p: line 2 has a field longer than 255 characters, skipping.\n"));

  std::string names;
  for (int i = 0; i < 63; ++i) names += "amount,";
  for (const char *opt : {"-I", "-O"}) {
    SCOPED_TRACE(opt);
    r = run_program({"pxbatch", opt, names}, "status,M5\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(std::string("%p: no more than 62 ") + (opt[1] == 'I' ? "input" : "output") +
                          " field names allowed.\n"));
  }
}

// A file that cannot be opened ends the run before anything is created.
TEST_F(ToolTest, BatchFilesThatCannotBeOpened) {
  const std::string missing = cfg.path() + "/no/such/file";
  const std::string input = line("sale", "F1", "1.00");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-i", missing}, "%p: can't open " + missing + " for reading.\n"},
      {{"-o", missing}, "%p: can't open " + missing + " for writing.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{"pxbatch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(px_count(vsess, PX_STATE_ALL), 0);
  }

  // Both files given and openable.
  tola_test::write_file(cfg.path() + "/in.csv", input);
  auto r = run_program({"pxbatch", "-i", cfg.path() + "/in.csv", "-o", cfg.path() + "/out.txt"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tola_test::read_file(cfg.path() + "/out.txt"), "F1, ready\n");
}

TEST_F(ToolTest, BatchCommandLine) {
  const std::string usage =
      "usage: %p [options]\nOptions are:\n -c name (TOLA configuration name)\n -i filename (input file name)\n"
      " -o filename (output file name)\n -I formatstring (input data format)\n"
      " -O formatstring (output data format)\n -h (display this help)\n";
  struct Case {
    std::vector<std::string> args;
    bool unset_name;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, false, 0, usage, ""},
      {{"-v"}, false, 0, "release {3.3 2000/03/27}\n", ""},
      {{"-c", "test", "-v"}, true, 0, "release {3.3 2000/03/27}\n", ""},
      {{}, true, 1, "", "%p: You must specify a configuration.\n"},
      {{"-c", "bogus"}, false, 1, "", "%p: can't use configuration bogus.\n" + unopened("bogus") + "\n"},
      {{"-x", "-v"}, false, 0, "release {3.3 2000/03/27}\n", "%p: unknown option 'x', ignoring...\n"},
      {{}, false, 0, "F1, none\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.back());
    if (c.unset_name) unsetenv("TOLA_CONFIG_NAME");
    std::vector<std::string> argv{"pxbatch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv, "status,F1\n");
    setenv("TOLA_CONFIG_NAME", cfg.name().c_str(), 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, fill(c.out));
    EXPECT_EQ(r.err, fill(c.err));
  }
}

// TOLA_FORMAT_IN and TOLA_FORMAT_OUT, overridden by -I and -O.
TEST_F(ToolTest, BatchFormatsFromTheEnvironment) {
  setenv("TOLA_FORMAT_IN", "cardnum expdate amount", 1);
  setenv("TOLA_FORMAT_OUT", "amount", 1);
  const std::string input = std::string("sale,E1,") + px_cli_test::kCard + ",1299,6.00\n";
  auto r = run_program({"pxbatch"}, input);
  EXPECT_EQ(r.out, "E1, 6.00\n");
  r = run_program({"pxbatch", "-O", "status"}, "status,E1\n");
  EXPECT_EQ(r.out, "E1, ready\n");
  unsetenv("TOLA_FORMAT_IN");
  unsetenv("TOLA_FORMAT_OUT");
  EXPECT_EQ(r.status, 0);
}

// The final wait ends when the last authorization leaves unauth for any
// state, here none after a cancel by another process.
TEST_F(ToolTest, BatchWaitEndsWhenTheLastAuthorizationIsCancelled) {
  pid_t pid = px_cli_test::cancel_when_unauth(cfg.name(), "X2", 1200);
  auto r = run_program({"pxbatch"}, line("auth", "X1", "1.00") + line("both", "X2", "2.00"));
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "X1, unauth\nX2, none\n");
  EXPECT_EQ(r.err, fill("%p: problem issuing sale on X2 (line 2).\n"));
}

}  // namespace
