// pxbatch end to end with the real authorization daemon on a demo configuration.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tola_test.h"

namespace {

using tola_test::ConfigDir;
using tola_test::run_program;

// Runs pxuploader as a child process, passing the configuration name as its only argument; a child
// whose exec fails exits with 127, and the destructor sends SIGTERM and then reaps the child.
class Daemon {
 public:
  explicit Daemon(const std::string &config) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string bin = tola_test::program("pxuploader");
      execl(bin.c_str(), bin.c_str(), config.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~Daemon() {
    // A failed fork leaves pid_ at -1, so there is no child to signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(PxBatchWithDaemon, ReportsEveryKindOfLine) {
  ConfigDir cfg;
  cfg.set("DemoDelayTransaction", "10");
  cfg.write();
  // pxbatch and pxlist below are run without -c, so they take the configuration from this
  // variable.
  setenv("TOLA_CONFIG_NAME", cfg.name().c_str(), 1);
  tola_test::ProgramLog log;
  Daemon daemon(cfg.name());
  const std::string input =
      "auth,A1,10.00,4111111111111111,1229\n"
      "both,B2,11.00,4111111111111111,1229\n"
      "sale,S3,12.00,4111111111111111,1229\n"
      "return,R4,13.00,4111111111111111,1229\n"
      "status,A1\n"
      "both,AB/CD-123456789,14.00,4111111111111111,1229\n"
      "auth,D5,15.00,4111111111111112,1229\n";
  // The expected report has one line per input line: status repeats A1 as it stands, the return's
  // amount is negative, and D5, the only line with the second card number, is denied.
  auto r = run_program({"pxbatch", "-O", "status,amount"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "A1, auth, 10.00\n"
            "B2, ready, 11.00\n"
            "S3, ready, 12.00\n"
            "R4, ready, -13.00\n"
            "A1, auth, 10.00\n"
            "AB/CD-123456789, ready, 14.00\n"
            "D5, denied, 15.00\n");
  auto ready = run_program({"pxlist", "ready"});
  EXPECT_EQ(ready.out, "R4XXXXXX\nB2XXXXXX\nS3XXXXXX\nABCD123X\n");
  // Cleared before the log checks, which read only what the programs already wrote.
  unsetenv("TOLA_CONFIG_NAME");
  // Both programs logged, and no line holds a card number.
  EXPECT_TRUE(log.contains("TOLA(" + cfg.name() + ")[")) << log.dump();
  // card_data_in must find none of the card numbers in any logged line.
  EXPECT_EQ(tola_test::card_data_in(log.lines(), {"4111111111111111", "4111111111111112"}),
            std::vector<std::string>{})
      << log.dump();
}

}  // namespace
