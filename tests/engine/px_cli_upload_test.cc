// pxupload as a program: settlement of a demo configuration, its messages,
// exit status, lock, stop signals, bound of failed passes, status reports.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "px_session.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_fdlib.h"

namespace {

using tola_test::Background;
using tola_test::card_xaction;
using tola_test::ConfigDir;
using tola_test::queue_get;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::read_file;

// The line that -V prints on stdout.
const char kRelease[] = "release {3.3 2000/03/27}";

class PxUpload : public testing::Test {
 protected:
  // Each test writes a fresh demo configuration, runs pxupload as a child process and inspects the
  // queues afterwards.
  void SetUp() override { cfg.write(); }
  // Opens the configuration in this process for a moment.
  template <typename F>
  void with_session(F f) {
    auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr) << px_initerror;
    f(s);
    px_done(s);
  }
  void ready(const std::vector<std::pair<std::string, std::string>> &items) {
    with_session([&](px_session s) {
      // Invoices show up padded with X to 8 characters in the queue listings, as GOOD1XXX.
      for (const auto &[inv, card] : items) queue_put(s->ready, card_xaction(inv, card));
    });
  }
  std::vector<std::string> in(const char *queue) { return queue_invoices(cfg.name(), queue); }
  // The status report lives in a file named by the data directory's path with ".ustat" appended.
  std::string report() const { return read_file(cfg.datadir() + ".ustat"); }
  tola_test::ProgramResult run(std::vector<std::string> args) {
    // Puts the program name first, as argv[0].
    args.insert(args.begin(), "pxupload");
    return tola_test::run_program(args);
  }
  std::string bin() const { return tola_test::program("pxupload"); }
  ConfigDir cfg;
};

// The item whose card is refused goes to bad with its result text and a done time. The other two
// go to done, and the run ends with "Batch succeeded." on stderr and exit 0.
TEST_F(PxUpload, SettlesTheReadyQueue) {
  ready({{"GOOD1", "4111111111111111"}, {"BADCARD", "4111111111111112"}, {"GOOD2", "5500000000000004"}});
  auto r = run({cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\nBatch succeeded.\n");
  EXPECT_EQ(in("done"), (std::vector<std::string>{"GOOD1XXX", "GOOD2XXX"}));
  EXPECT_EQ(in("bad"), std::vector<std::string>{"BADCARDX"});
  EXPECT_TRUE(in("ready").empty());
  with_session([](px_session s) {
    auto b = queue_get(s->bad, "BADCARD");
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->result.text, "Invalid Card Number");
    EXPECT_NE(b->time.done, 0);
  });
  // Once the program has ended, the report starts with the terminating task and no current item.
  EXPECT_EQ(report().rfind("task {terminating} current {none} time {", 0), 0u) << report();
}

TEST_F(PxUpload, EmptyReadyQueue) {
  // With nothing to settle there is no "Batch" message at all, yet the report is still written.
  auto r = run({cfg.name()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(report().rfind("task {terminating} current {none}", 0), 0u) << report();
}

// Usage errors exit 1. -V prints the release line and exits 0. An unknown option is warned about
// and ignored, and the run goes on to exit 0. The nobaud, clears and cut configurations are
// written below.
TEST_F(PxUpload, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", "Usage: " + bin() + " [-V] configname\n"},
      {{cfg.name(), "extra"}, 1, "", "Usage: " + bin() + " [-V] configname\n"},
      {{"-V", cfg.name()}, 0, std::string(kRelease) + "\n", ""},
      {{"-x", cfg.name()}, 0, "", bin() + ": unknown option 'x', ignoring...\n"},
      {{"nobaud"}, 1, "", bin() + ": Unable to process configuration 'nobaud'.\nCouldn't determine baud rate.\n"},
      // A protocol's name shows escaped, cut at a whole character.
      {{"clears"}, 1, "",
       bin() + ": Unable to process configuration 'clears'.\nClearing house protocol '\\x1b[2J\\x1b[H' cannot be "
               "used for processing.\n"},
      {{"cut"}, 1, "",
       bin() + ": Unable to process configuration 'cut'.\nClearing house protocol '" + std::string(63, 'p') +
           "' cannot be used for processing.\n"},
  };
  auto settings = cfg.settings;
  // nobaud is the demo settings without BaudRate.
  std::erase_if(settings, [](const auto &kv) { return kv.first == "BaudRate"; });
  tola_test::write_config(cfg.path() + "/nobaud.conf", settings);
  const struct {
    const char *name;
    std::string protocol;
  } protocols[] = {{"clears", "\x1b[2J\x1b[H"}, {"cut", std::string(63, 'p') + "\xc3\xa9"}};
  for (const auto &p : protocols) {
    auto with = cfg.settings;
    for (auto &kv : with)
      if (kv.first == "ClearingProtocol") kv.second = p.protocol;
    tola_test::write_config(cfg.path() + "/" + p.name + ".conf", with);
  }
  for (const Case &c : cases) {
    auto r = run(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST_F(PxUpload, UnrepairableQueueAbortsTheRun) {
  ready({{"KEEP", "4111111111111111"}});
  // "junk" has no key and size line, so the item cannot be repaired. The run exits 1 before
  // settling, and KEEP stays in ready.
  tola_test::write_file(cfg.queue("bad") + "/5", "junk");
  auto r = run({cfg.name()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unfixable problem in the \"bad\" queue; upload aborted.\nitem '" + cfg.queue("bad") +
                       "/5' of the \"bad\" queue (no key file names it) is damaged (no key and size line); it "
                       "stays\nPlease contact Orvane technical support.\n");
  EXPECT_EQ(r.out, "queue_sanitize: unreadable transaction! (bad, #5)\n");
  EXPECT_EQ(in("ready"), std::vector<std::string>{"KEEPXXXX"});
}

// The repair never brings back an item that no key file names beside the
// state that still holds its transaction (what an older program's cut move
// leaves in its target); an item whose key lost its key file, and that no
// other state holds, is named again.
TEST_F(PxUpload, RepairKeepsOneStatePerTransaction) {
  with_session([](px_session s) {
    queue_put(s->new_, card_xaction("SOURCE", "4111111111111111", 700, PX_CODE_AUTH));
    queue_put(s->unauth, card_xaction("LOST", "4111111111111111", 800, PX_CODE_AUTH));
  });
  // SOURCE's copy in unauth as a put cut before its key file; LOST's key
  // file gone.
  tola_test::write_file(cfg.queue("unauth") + "/9", "SOURCEXX\n4\ncopy");
  ASSERT_EQ(unlink((cfg.queue("unauth") + "/i_LOSTXXXX").c_str()), 0);
  tola_test::write_file(cfg.queue("unauth") + "/.index", "9\n");
  // The repair must leave SOURCE only in new and remove the copy "9". LOST, whose key file was
  // removed and which no other state holds, is named again, and its new key file holds the same as
  // .index.
  auto r = run({cfg.name()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(in("new"), std::vector<std::string>{"SOURCEXX"});
  EXPECT_EQ(in("unauth"), std::vector<std::string>{"LOSTXXXX"});
  std::set<std::string> left;
  for (const auto &n : tola_test::names_in(cfg.queue("unauth"))) left.insert(n);
  EXPECT_FALSE(left.count("9"));
  EXPECT_EQ(read_file(cfg.queue("unauth") + "/i_LOSTXXXX"), read_file(cfg.queue("unauth") + "/.index"));
}

TEST_F(PxUpload, GivesUpAfterTwentyOneFailedPasses) {
  // An item that is not a transaction makes every pass fail. After 21 "Batch failed." lines the
  // program exits 1 and the item stays in ready.
  with_session([](px_session s) { tola_test::queue_put_raw(s->ready, "JUNKXXXX", "not a transaction"); });
  auto r = run({cfg.name()});
  EXPECT_EQ(r.status, 1);
  std::string want;
  for (int i = 0; i < 21; ++i) want += "\nBatch failed.\n";
  want += "Error processing configuration " + cfg.name() + ".\n";
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(in("ready"), std::vector<std::string>{"JUNKXXXX"});
}

TEST_F(PxUpload, SecondRunWaitsForTheFirst) {
  // Long enough that the first run is still settling when the second starts,
  // even on a loaded machine.
  cfg.set("DemoDelayTransaction", "150");
  cfg.write();
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 20; ++i) items.emplace_back("LOCK" + std::to_string(i), "4111111111111111");
  ready(items);
  Background first({"pxupload", cfg.name()});
  while (first.running() && in("done").empty()) usleep(10 * 1000);
  ASSERT_TRUE(first.running());
  // The second run gets the lock only when the first has settled
  // everything: it finds nothing to do and prints nothing.
  Background second({"pxupload", cfg.name()});
  // The second run waits on the lock, then finds the ready queue empty, so it exits 0 and prints
  // nothing.
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.err(), "");
  // When the second got the lock, the first had filed everything (it may
  // still be exiting: the lock goes with its descriptor, before its end).
  EXPECT_EQ(in("ready").size(), 0u);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.err(), "\nBatch succeeded.\n");
  EXPECT_EQ(in("done").size(), 20u);
}

// Holds "ready.lock" as a running pxupload would.
struct HeldLock {
  wbz::Fd fd;
  // The lock is exclusive and waits until granted. It is held until `fd` closes at the end of its
  // scope.
  explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_TRUE(fd.ok());
    EXPECT_EQ(wbz_fdlib_lockfd(fd.get(), WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT), 0);
  }
};

TEST_F(PxUpload, ReleaseTextTakesNoLock) {
  ready({{"WAIT1", "4111111111111111"}});
  HeldLock lock(cfg.datadir() + "/ready.lock");
  // -V completes while this test holds the lock, and the ready item is left as it was.
  auto v = run({"-V", cfg.name()});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string(kRelease) + "\n");
  EXPECT_EQ(in("ready"), std::vector<std::string>{"WAIT1XXX"});
}

// The parameter is the signal number sent to the running program.
class PxUploadStop : public PxUpload, public testing::WithParamInterface<int> {};

TEST_P(PxUploadStop, FinishesTheItemInHandAndStops) {
  cfg.set("DemoDelayTransaction", "100");
  cfg.write();
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 30; ++i) items.emplace_back("SIG" + std::to_string(i), "4111111111111111");
  ready(items);
  Background up({"pxupload", cfg.name()});
  // Wait until settlement is under way.
  while (up.running() && in("done").empty()) usleep(10 * 1000);
  // Sent once the first item is filed. The program finishes the item in hand, reports the batch,
  // then reports the error and exits 1. Every item ends up in exactly one of done or ready, so
  // both the set of invoices and the sum of the two counts are 30.
  up.signal(GetParam());
  EXPECT_EQ(up.wait(), 1);
  EXPECT_EQ(up.err(), "Aborting...\n\nBatch succeeded.\nError processing configuration " + cfg.name() + ".\n");
  auto done = in("done"), left = in("ready");
  EXPECT_FALSE(done.empty());
  EXPECT_FALSE(left.empty());
  std::set<std::string> all(done.begin(), done.end());
  all.insert(left.begin(), left.end());
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(done.size() + left.size(), 30u);
  EXPECT_EQ(report().rfind("task {terminating at request} current {none}", 0), 0u) << report();
}

INSTANTIATE_TEST_SUITE_P(Signals, PxUploadStop, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int> &i) {
                           // Names each instance after its signal.
                           return std::string(i.param == SIGINT ? "SIGINT" : i.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

TEST_F(PxUpload, StatusReportShowsEachStep) {
  // 700 for dialing and for the transaction keep each step in the report long enough for the 5 ms
  // polling to see it.
  cfg.set("DemoDelayDial", "700");
  cfg.set("DemoDelayTransaction", "700");
  cfg.write();
  ready({{"STEP1", "4111111111111111"}});
  Background up({"pxupload", cfg.name()});
  std::vector<std::string> seen;
  while (up.running()) {
    std::string line = report();
    size_t t = line.find(" time {");
    // Cut before " time {" so that consecutive reports differ only by step and item.
    if (t != std::string::npos) line = line.substr(0, t);
    if (!line.empty() && (seen.empty() || seen.back() != line)) seen.push_back(line);
    usleep(5 * 1000);
  }
  EXPECT_EQ(up.wait(), 0);
  std::string last = report();
  // Read once more after the exit, since the loop may miss the last write.
  seen.push_back(last.substr(0, last.find(" time {")));
  auto pos = [&](const std::string &s) {
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i] == s) return static_cast<int>(i);
    return -1;
  };
  std::string dump;
  for (const auto &l : seen) dump += l + "\n";
  // The dialing step must appear with the item before the connected step, and the last report must
  // be the terminating one.
  int dial = pos("task {Uninitialized.} current {STEP1XXX}");
  int talk = pos("task {Connected.} current {STEP1XXX}");
  EXPECT_GE(dial, 0) << dump;
  EXPECT_GT(talk, dial) << dump;
  EXPECT_EQ(seen.back(), "task {terminating} current {none}") << dump;
}

}  // namespace
