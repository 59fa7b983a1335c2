// A full disk under the real programs: the authorization daemon pxuploader
// and the settlement program pxupload, against the dialdemo host (one
// exchange per transaction) and the VITAL host (one batch), over loopback
// TCP, with the data directory failing as a full, over-quota, inode-less
// or read-only file system does (tola_diskshim.c) -- from before the
// programs start, or from the moment the host has seen a request.  Every
// case ends with one request per transaction at the host, and each
// transaction in the state its one answer gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "px_session.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace dd = sim::dialdemo;
namespace sv = sim::vital;
using tola_test::Background;
using tola_test::card_xaction;
using tola_test::eventually;
using tola_test::queue_put;
using tola_test::Via;
using Invoices = std::vector<std::string>;

const char kCard[] = "4111111111111111";
constexpr auto kBound = std::chrono::seconds(60);  // only a hang gets near it

// Whether some process holds the write lock of a file.
bool locked(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  const bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}


// The system error a fault gives.
std::string reason(const std::string &fault) {
  return strerror(fault == "quota" ? EDQUOT : fault == "readonly" ? EROFS : ENOSPC);
}

class FullDisk : public testing::Test {
 protected:
  explicit FullDisk(const char *protocol) : cfg(protocol), disk(cfg.datadir()) {}

  void start(sim::Script host) {
    line = tola_test::make_transport(Via::tcp, std::move(host));
    line->configure(cfg);
    cfg.write();
  }
  void file(const char *queue, const std::vector<px_xaction_rec> &items) {
    auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr) << px_initerror;
    for (const auto &x : items) queue_put(px_session_queue(s, px_str2stat(queue)), x);
    px_done(s);
  }
  Invoices in(const char *queue) const { return tola_test::queue_invoices(cfg.name(), queue); }
  // The programs' log lines that hold `text`.
  int logged(const std::string &text) const {
    int n = 0;
    for (const auto &l : programs.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string refusal(const char *queue) const {
    return "answers out of '" + cfg.queue(queue) + "' cannot be recorded";
  }

  tola_test::ConfigDir cfg;
  tola_test::ProgramLog programs;
  tola_test::DiskFault disk;
  std::unique_ptr<tola_test::Transport> line;
};

// One authorization or sale per invoice, told apart at the host by amount.
px_xaction_rec auth(const char *invoice, int cents) { return card_xaction(invoice, kCard, cents, PX_CODE_AUTH); }

std::string dollars(int cents) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d.%02d", cents / 100, cents % 100);
  return buf;
}

// A sale as the online pass leaves it after an approval.
px_xaction_rec dialdemo_sale(const char *invoice, int cents) {
  px_xaction_rec x = card_xaction(invoice, kCard, cents, PX_CODE_SALE);
  snprintf(x.authcode, sizeof x.authcode, "%s", "123456");
  return x;
}

/* ---- the daemon ---------------------------------------------------------- */

class Dialdemo : public FullDisk {
 protected:
  Dialdemo() : FullDisk("dialdemo") {}

  // Approves everything; the first request may fill the disk as it comes.
  void host(const std::string &fill_on_first = "") {
    log = std::make_shared<dd::Log>();
    start(dd::host(
        [this, fill_on_first](const dd::Request &, int) {
          if (!fill_on_first.empty() && log->entries().size() == 1) disk.set(fill_on_first);
          return dd::Answer{};
        },
        log));
  }
  // How many requests of each amount reached the host.
  std::map<std::string, int> requests() const {
    std::map<std::string, int> n;
    for (const auto &e : log->entries()) ++n[e.request.amount];
    return n;
  }
  void expect_each_once(const std::vector<int> &cents) {
    std::map<std::string, int> want;
    for (int c : cents) want[dollars(c)] = 1;
    EXPECT_EQ(requests(), want);
  }
  // Files `n` authorizations (unauth) or sales (ready), invoices `prefix`
  // 100, 101, ...; their amounts in cents from `cents`.
  std::vector<int> file_many(const char *queue, const char *prefix, int cents, int n) {
    std::vector<px_xaction_rec> items;
    std::vector<int> amounts;
    for (int i = 0; i < n; ++i) {
      const std::string inv = prefix + std::to_string(100 + i);
      items.push_back(std::string(queue) == "unauth" ? auth(inv.c_str(), cents + i)
                                                     : dialdemo_sale(inv.c_str(), cents + i));
      amounts.push_back(cents + i);
    }
    file(queue, items);
    return amounts;
  }
  void expect_nothing_damaged() {
    for (const char *damage : {"cannot be loaded", "left in place", "Damaged"})
      EXPECT_EQ(logged(damage), 0) << damage << "\n" << programs.dump();
  }
  Background *daemon_started() {
    daemon = std::make_unique<Background>(std::vector<std::string>{"pxuploader", cfg.name()});
    EXPECT_TRUE(eventually([&] { return locked(cfg.datadir() + "/unauth.lock"); }, kBound)) << daemon->err();
    return daemon.get();
  }
  void daemon_stopped() {
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_for(kBound), 0) << daemon->err();
    daemon.reset();
  }

  std::shared_ptr<dd::Log> log;
  std::unique_ptr<Background> daemon;
};

class DaemonOnAFullDisk : public Dialdemo, public testing::WithParamInterface<const char *> {};

// Whatever the disk lacks, nothing is sent, the reason is logged once, and
// the daemon goes on by itself once there is room.
TEST_P(DaemonOnAFullDisk, SendsNothingThenEachOnceWhenThereIsRoom) {
  host();
  daemon_started();
  // Filled while it waits (a read-only file system too: it was writable
  // when the daemon opened its queues).
  disk.set(GetParam());
  file("unauth", {auth("A1", 101), auth("A2", 102), auth("A3", 103)});
  ASSERT_TRUE(eventually([&] { return logged(refusal("unauth")) > 0; }, kBound)) << programs.dump();
  tola_test::let_time_pass(3500);  // passes go on meanwhile
  EXPECT_EQ(log->entries().size(), 0u);
  EXPECT_EQ(line->calls(), 0) << "a call placed with nothing to send";
  EXPECT_EQ(logged(refusal("unauth")), 1) << programs.dump();
  EXPECT_EQ(in("unauth"), (Invoices{"A1XXXXXX", "A2XXXXXX", "A3XXXXXX"}));

  disk.set("");
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kBound)) << programs.dump();
  daemon_stopped();
  expect_each_once({101, 102, 103});
  EXPECT_EQ(in("auth"), (Invoices{"A1XXXXXX", "A2XXXXXX", "A3XXXXXX"}));
  EXPECT_EQ(logged("can be recorded again"), 1) << programs.dump();
}

INSTANTIATE_TEST_SUITE_P(Faults, DaemonOnAFullDisk, testing::Values("full", "quota", "inodes", "readonly"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

struct AfterAnswer {
  const char *name;
  const char *fault;
  bool restart;  // the daemon is stopped while the disk is full, started after
};
void PrintTo(const AfterAnswer &c, std::ostream *os) { *os << c.name; }

class DaemonFullAfterAnAnswer : public Dialdemo, public testing::WithParamInterface<AfterAnswer> {};

// The disk fills as the host answers the first request: the answer is
// recorded in the room reserved for it, and filed once there is room --
// by the same daemon, or by the next one -- never asked for again; the
// others wait behind it.
TEST_P(DaemonFullAfterAnAnswer, IsFiledOnceThereIsRoomNeverSentAgain) {
  const AfterAnswer &c = GetParam();
  host(c.fault);
  file("unauth", {auth("B1", 201), auth("B2", 202), auth("B3", 203)});
  daemon_started();
  ASSERT_TRUE(eventually([&] { return log->entries().size() == 1; }, kBound));
  ASSERT_TRUE(eventually([&] { return logged(refusal("unauth")) > 0; }, kBound)) << programs.dump();
  tola_test::let_time_pass(3500);
  EXPECT_EQ(log->entries().size(), 1u) << "sent again while its answer waits";
  EXPECT_EQ(in("unauth"), (Invoices{"B1XXXXXX", "B2XXXXXX", "B3XXXXXX"}));
  if (c.restart) {
    daemon_stopped();
    disk.set("");
    daemon_started();
  } else {
    disk.set("");
  }
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kBound)) << programs.dump();
  daemon_stopped();
  expect_each_once({201, 202, 203});
  EXPECT_EQ(in("auth"), (Invoices{"B1XXXXXX", "B2XXXXXX", "B3XXXXXX"}));
  EXPECT_EQ(logged("with no answer recorded"), 0) << programs.dump();
}

INSTANTIATE_TEST_SUITE_P(Faults, DaemonFullAfterAnAnswer,
                         testing::Values(AfterAnswer{"full", "full", false}, AfterAnswer{"quota", "quota", false},
                                         AfterAnswer{"inodes", "inodes", false},
                                         AfterAnswer{"readonly", "readonly", false},
                                         AfterAnswer{"full_restarted", "full", true},
                                         AfterAnswer{"inodes_restarted", "inodes", true}),
                         [](const testing::TestParamInfo<AfterAnswer> &i) { return std::string(i.param.name); });

class DaemonShortOfDescriptors : public Dialdemo, public testing::WithParamInterface<int> {};

// With fewer descriptors than it needs, the daemon may send a request and
// not file its answer: that answer is never asked for again, and what
// cannot be read for want of a descriptor is never called damaged.
TEST_P(DaemonShortOfDescriptors, SendsNothingTwiceAndCallsNothingDamaged) {
  host();
  const std::vector<int> cents = file_many("unauth", "D", 500, 20);
  {
    const std::string limit = "--nofile=" + std::to_string(GetParam());
    Background short_of({"/usr/bin/prlimit", limit, tola_test::program("pxuploader"), cfg.name()});
    tola_test::let_time_pass(4000);
    short_of.signal(SIGTERM);
    EXPECT_GE(short_of.wait_for(kBound), 0);
  }
  daemon_started();
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kBound)) << programs.dump();
  daemon_stopped();
  expect_each_once(cents);
  EXPECT_EQ(in("auth").size(), 20u);
  expect_nothing_damaged();
}

// From too few to open the queues, through too few to file an answer, to enough.
INSTANTIATE_TEST_SUITE_P(Limits, DaemonShortOfDescriptors, testing::Range(40, 53, 2));

/* ---- settlement, one exchange per transaction ---------------------------- */

struct SettleCase {
  const char *name;
  const char *fault;
  bool before;  // full before the run, else from the first request on
};
void PrintTo(const SettleCase &c, std::ostream *os) { *os << c.name; }

class SettleOnAFullDisk : public Dialdemo, public testing::WithParamInterface<SettleCase> {};

TEST_P(SettleOnAFullDisk, EndsWithTheReasonThenSettlesEachOnce) {
  const SettleCase &c = GetParam();
  host(c.before ? "" : c.fault);
  file("ready", {dialdemo_sale("S1", 301), dialdemo_sale("S2", 302)});
  if (c.before) disk.set(c.fault);
  const auto first = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_NE(first.status, 0) << first.err;
  EXPECT_NE(first.err.find(reason(c.fault)), std::string::npos) << first.err;
  // The README's text, never the result text's pair.
  EXPECT_EQ(first.err.find("text {cannot record"), std::string::npos) << first.err;
  EXPECT_EQ(log->entries().size(), c.before ? 0u : 1u);
  EXPECT_EQ(in("ready"), (Invoices{"S1XXXXXX", "S2XXXXXX"}));

  disk.set("");
  const auto second = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(second.status, 0) << second.err;
  expect_each_once({301, 302});
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, SettleOnAFullDisk,
                         testing::Values(SettleCase{"full_before", "full", true},
                                         SettleCase{"readonly_before", "readonly", true},
                                         SettleCase{"full_on_the_line", "full", false},
                                         SettleCase{"quota_on_the_line", "quota", false}),
                         [](const testing::TestParamInfo<SettleCase> &i) { return std::string(i.param.name); });

// Full once pxupload holds its lock: nothing is sent, and it prints the
// refusal as the README quotes it, "cannot record answers out of 'ready':
// <reason>", on a line of its own.
TEST_F(Dialdemo, RefusalIsPrintedInTheReadmeWords) {
  host();
  const auto empty = tola_test::run_program({"pxupload", cfg.name()});  // makes its lock file
  ASSERT_EQ(empty.status, 0) << empty.err;
  file("ready", {dialdemo_sale("S1", 301)});
  disk.set("full");
  const auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string line = "cannot record answers out of 'ready': ";
  const size_t at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
  const std::string rest = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_TRUE(rest.ends_with(strerror(ENOSPC))) << rest;
  EXPECT_EQ(log->entries().size(), 0u);
  disk.set("");
  EXPECT_EQ(tola_test::run_program({"pxupload", cfg.name()}).status, 0);
  expect_each_once({301});
}

class SettleShortOfDescriptors : public Dialdemo, public testing::WithParamInterface<int> {};

TEST_P(SettleShortOfDescriptors, SettlesNothingTwiceAndCallsNothingDamaged) {
  host();
  const std::vector<int> cents = file_many("ready", "E", 700, 12);
  const std::string limit = "--nofile=" + std::to_string(GetParam());
  tola_test::run_program({"/usr/bin/prlimit", limit, tola_test::program("pxupload"), cfg.name()});
  const auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_each_once(cents);
  EXPECT_EQ(in("done").size(), 12u);
  expect_nothing_damaged();
}

INSTANTIATE_TEST_SUITE_P(Limits, SettleShortOfDescriptors, testing::Range(40, 53, 2));

// The file system turns read-only as the host answers: the answer cannot
// be written even over its room.  What pxupload says of it on standard
// error its log says too: kept in memory while the program runs, then, as
// it ends, lost, the transaction to be sent again -- as the next run does.
TEST_F(Dialdemo, AnAnswerLostIsSaidAlikeOnStandardErrorAndInTheLog) {
  host("readonly");
  file("ready", {dialdemo_sale("K5", 951)});
  const auto first = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_NE(first.status, 0);
  const std::string journal = cfg.queue("ready") + ".move";
  const std::string kept = "the answer for 'K5XXXXXX' cannot be written down: " + journal + ": " + strerror(EROFS) +
                           "; it is kept in memory until it can be, and nothing more is sent from 'ready' meanwhile; "
                           "should the program end first, it is lost, and the transaction will be sent again";
  const std::string lost = "the answer for 'K5XXXXXX' could not be written down in " + journal +
                           "; it is lost, and the transaction will be sent again";
  for (const std::string &said : {kept, lost}) {
    EXPECT_NE(first.err.find(said), std::string::npos) << first.err;
    EXPECT_EQ(logged(said), 1) << programs.dump();
  }
  EXPECT_EQ(logged("it is kept,"), 0) << programs.dump();

  disk.set("");
  const auto second = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(requests(), (std::map<std::string, int>{{"9.51", 2}}));
  EXPECT_EQ(in("done"), Invoices{"K5XXXXXX"});
}

/* ---- what the operator and the merchant are told ----------------------- */

// A log line with its process and every number taken out: the same cause
// said again with another item number reads the same.
std::string cause_of(const std::string &line) {
  std::string s = line.substr(line.find(' ') + 1);
  std::string out;
  for (char c : s)
    if (c < '0' || c > '9') out += c;
  return out;
}

// The lines that some process said more than once.
std::vector<std::string> repeated(const std::vector<std::string> &lines) {
  std::map<std::string, int> seen;
  std::vector<std::string> twice;
  for (const auto &l : lines) {
    if (l.empty()) continue;
    const std::string who = l.substr(0, l.find(' '));
    if (++seen[who + " " + cause_of(l)] == 2) twice.push_back(l);
  }
  return twice;
}

// The disk fills as the host answers A1: over the daemon's passes, and
// pxlist and pxstatus run meanwhile, each cause is logged once by each
// process, none as "Fatal error", and the end of it once.
TEST_F(Dialdemo, AFullDiskOverSeveralPassesIsSaidOncePerCause) {
  host("full");
  file("unauth", {auth("A1", 701), auth("A2", 702)});
  daemon_started();
  ASSERT_TRUE(eventually([&] { return logged(refusal("unauth")) > 0; }, kBound)) << programs.dump();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tola_test::run_program({"pxlist", "-c", cfg.name(), "unauth"}).status, 0);
    EXPECT_EQ(tola_test::run_program({"pxstatus", "-c", cfg.name(), "A1"}).status, 0);
  }
  tola_test::let_time_pass(3500);  // passes go on meanwhile: 1 s, 2 s
  disk.set("");
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kBound)) << programs.dump();
  daemon_stopped();
  expect_each_once({701, 702});
  EXPECT_EQ(repeated(programs.lines()), std::vector<std::string>{}) << programs.dump();
  EXPECT_EQ(logged(" Fatal error:"), 0) << programs.dump();
  EXPECT_EQ(logged("can be recorded again"), 1) << programs.dump();
  EXPECT_EQ(logged("spool files can be built in '" + cfg.queue("auth") + "' again"), 1) << programs.dump();
}

// Every run of pxupload that the full disk stops says why, naming the file
// and the system error: the one that met it on the line, and each after.
TEST_F(Dialdemo, EverySettlementRunNamesTheFileAndTheSystemError) {
  host("full");
  file("ready", {dialdemo_sale("S1", 801), dialdemo_sale("S2", 802)});
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(strerror(ENOSPC)), std::string::npos) << r.err;
    if (run > 0) {
      EXPECT_NE(r.err.find(cfg.datadir() + "/ready.move"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(log->entries().size(), 1u);
  disk.set("");
  EXPECT_EQ(tola_test::run_program({"pxupload", cfg.name()}).status, 0);
  expect_each_once({801, 802});
}

// A merchant call that a full disk fails says the system error in its
// result text (pxcli prints it after the result).
TEST_F(Dialdemo, AMerchantCallOnAFullDiskSaysWhy) {
  host();
  file("new", {});
  tola_test::with_session(cfg.name(), [](px_session s) {
    ASSERT_EQ(px_create(s, "M2", PX_ARG_AMOUNT, "1.00", PX_ARG_CARDNUM, kCard, PX_ARG_EXPDATE, "1230", 0), 0);
    ASSERT_EQ(px_new(s, "M3"), 0);
  });
  disk.set("full");
  for (const char *line : {"new M1", "add M3 amount 1.00", "auth M2"}) {
    SCOPED_TRACE(line);
    const auto r = tola_test::run_program({"pxcli", "-c", cfg.name()}, std::string(line) + "\n");
    EXPECT_NE(r.out.find(std::string(strerror(ENOSPC)) + "}"), std::string::npos) << r.out;
  }
  int said = 0;
  for (const auto &l : programs.lines())
    said += l.find("Unable to insert transaction M") != std::string::npos && l.find(strerror(ENOSPC)) != std::string::npos;
  EXPECT_EQ(said, 3) << programs.dump();
}

// The file system turns read-only as the host answers B1: the daemon
// keeps the answer in memory and sends nothing more, and no other program
// can open the configuration.  Stopped so, the daemon logs the answer it
// held as lost, naming the invoice; the operator cancels B1 before the next
// daemon starts (as the README says), and it is not sent again.
TEST_F(Dialdemo, AReadOnlyDiskUnderTheDaemonAsTheReadmeSays) {
  host("readonly");
  file("unauth", {auth("B1", 201), auth("B2", 202)});
  daemon_started();
  ASSERT_TRUE(eventually([&] { return logged(refusal("unauth")) > 0; }, kBound)) << programs.dump();
  EXPECT_EQ(logged("the answer for 'B1XXXXXX' cannot be written down"), 1) << programs.dump();
  for (const std::vector<std::string> &argv : {std::vector<std::string>{"pxlist", "-c", cfg.name(), "unauth"},
                                              {"pxstatus", "-c", cfg.name(), "B1"},
                                              {"pxupload", cfg.name()}}) {
    const auto r = tola_test::run_program(argv);
    EXPECT_EQ(r.status, 1) << argv[0];
    EXPECT_NE(r.err.find(reason("readonly")), std::string::npos) << argv[0] << ": " << r.err;
  }
  daemon_stopped();
  EXPECT_EQ(logged("the answer for 'B1XXXXXX' could not be written down in " + cfg.datadir() +
                   "/unauth.move; it is lost"),
            1)
      << programs.dump();
  disk.set("");
  const auto cancel = tola_test::run_program({"pxcancel", "-C", cfg.name(), "B1"});
  EXPECT_EQ(cancel.status, 0) << cancel.out;
  daemon_started();
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kBound)) << programs.dump();
  daemon_stopped();
  expect_each_once({201, 202});
  EXPECT_EQ(in("auth"), Invoices{"B2XXXXXX"});
}

// Before going back to an earlier release, every journal must be empty;
// the README's way there: room made, the daemon stopped, one pxupload run
// (which completes every journal before it settles).  An answer that the
// stopped daemon left in its journal is filed then, not sent again.
TEST_F(Dialdemo, EveryJournalIsEmptiedAsTheReadmeSays) {
  host("full");
  file("unauth", {auth("J1", 211), auth("J2", 212)});
  file("ready", {dialdemo_sale("J3", 213)});
  daemon_started();
  ASSERT_TRUE(eventually([&] { return logged(refusal("unauth")) > 0; }, kBound)) << programs.dump();
  daemon_stopped();
  auto standing = [&] {
    std::vector<std::string> full;
    for (const auto &name : tola_test::names_in(cfg.datadir()))
      if (name.ends_with(".move") && !tola_test::read_file(cfg.datadir() + "/" + name).empty()) full.push_back(name);
    return full;
  };
  EXPECT_EQ(standing(), std::vector<std::string>{"unauth.move"});
  disk.set("");
  const auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(standing(), std::vector<std::string>{});
  EXPECT_EQ(in("auth"), Invoices{"J1XXXXXX"});
  EXPECT_EQ(in("unauth"), Invoices{"J2XXXXXX"});
  EXPECT_EQ(in("done"), Invoices{"J3XXXXXX"});
  expect_each_once({211, 213});
}

/* ---- settlement, one batch ---------------------------------------------- */

class Vital : public FullDisk, public testing::WithParamInterface<SettleCase> {
 protected:
  Vital() : FullDisk("VITAL") {}
  std::shared_ptr<sv::Log> log;
};

// The batch is on the line when the disk fills (from its first detail on),
// or the disk is full before the run: the host closes one batch in all,
// and each sale is filed once from what was recorded before the call.
TEST_P(Vital, ABatchIsClosedOnceAndFiledFromItsRecord) {
  const SettleCase &c = GetParam();
  log = std::make_shared<sv::Log>();
  sv::Host h;
  const std::string fault = c.fault;
  h.record = [this, fault, before = c.before](const sv::Record &r, int) {
    if (!before && r.kind == 'D') disk.set(fault);
    return sv::RecordAnswer{};
  };
  start(sv::host(sv::Merchant{}, h, log));
  file("ready", {tola_test::approved_sale("V1", kCard, 401), tola_test::approved_sale("V2", kCard, 402),
                 tola_test::approved_sale("V3", kCard, 403)});
  if (c.before) disk.set(c.fault);
  const auto first = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_NE(first.status, 0) << first.err;
  EXPECT_NE(first.err.find(reason(c.fault)), std::string::npos) << first.err;
  EXPECT_EQ(log->batches().size(), c.before ? 0u : 1u);
  if (c.before) {
    EXPECT_TRUE(log->entries().empty());
  }

  disk.set("");
  const auto second = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].details.size(), 3u);
  int headers = 0;
  for (const auto &e : log->entries()) headers += e.kind == 'H';
  EXPECT_EQ(headers, 1) << "the batch went out again";
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"V1XXXXXX", "V2XXXXXX", "V3XXXXXX"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, Vital,
                         testing::Values(SettleCase{"full_before", "full", true},
                                         SettleCase{"quota_before", "quota", true},
                                         SettleCase{"full_on_the_line", "full", false},
                                         SettleCase{"inodes_on_the_line", "inodes", false}),
                         [](const testing::TestParamInfo<SettleCase> &i) { return std::string(i.param.name); });

/* ---- a real full file system ------------------------------------------- */

// A small tmpfs over the data directory, in a mount namespace of this test
// process (and the programs it starts) alone; filled with one file until
// the file system says ENOSPC.
class Tmpfs {
 public:
  // False (and nothing mounted) without root or mount namespaces.
  bool mount_on(const std::string &dir) {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    mkdir(dir.c_str(), 0700);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) return false;
    filler_ = dir + "/filler";
    return true;
  }
  void fill() {
    const int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
  }
  void empty() { unlink(filler_.c_str()); }

 private:
  std::string filler_;
};

struct RealCase {
  const char *name;
  const char *program;  // "pxuploader" or "pxupload"
  bool restart;         // the daemon is stopped while the disk is full
};
void PrintTo(const RealCase &c, std::ostream *os) { *os << c.name; }

class RealFullDisk : public Dialdemo, public testing::WithParamInterface<RealCase> {
 protected:
  void SetUp() override {
    if (!tmpfs.mount_on(cfg.datadir())) GTEST_SKIP() << "needs root and a mount namespace";
  }
  Tmpfs tmpfs;
};

// The disk fills for real as the host answers the first request: the answer
// is recorded in the room reserved for it, and filed once there is room,
// never asked for again.
TEST_P(RealFullDisk, AnAnswerCameIsFiledOnceThereIsRoom) {
  const RealCase &c = GetParam();
  log = std::make_shared<dd::Log>();
  start(dd::host(
      [this](const dd::Request &, int) {
        if (log->entries().size() == 1) tmpfs.fill();
        return dd::Answer{};
      },
      log));
  const bool daemon_run = std::string(c.program) == "pxuploader";
  const char *source = daemon_run ? "unauth" : "ready";
  if (daemon_run)
    file("unauth", {auth("R1", 601), auth("R2", 602)});
  else
    file("ready", {dialdemo_sale("R1", 601), dialdemo_sale("R2", 602)});
  if (daemon_run) {
    daemon_started();
    ASSERT_TRUE(eventually([&] { return logged(refusal(source)) > 0; }, kBound)) << programs.dump();
    tola_test::let_time_pass(3500);
    EXPECT_EQ(log->entries().size(), 1u) << "sent again while its answer waits";
    if (c.restart) daemon_stopped();
    tmpfs.empty();
    if (c.restart) daemon_started();
    EXPECT_TRUE(eventually([&] { return in(source).empty(); }, kBound)) << programs.dump();
    daemon_stopped();
  } else {
    const auto first = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_NE(first.status, 0) << first.err;
    EXPECT_NE(first.err.find(strerror(ENOSPC)), std::string::npos) << first.err;
    tmpfs.empty();
    const auto second = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(second.status, 0) << second.err;
  }
  expect_each_once({601, 602});
  EXPECT_EQ(in(daemon_run ? "auth" : "done"), (Invoices{"R1XXXXXX", "R2XXXXXX"}));
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, RealFullDisk,
                         testing::Values(RealCase{"daemon", "pxuploader", false},
                                         RealCase{"daemon_restarted", "pxuploader", true},
                                         RealCase{"settlement", "pxupload", false}),
                         [](const testing::TestParamInfo<RealCase> &i) { return std::string(i.param.name); });

/* ---- a cancel while an answer waits -------------------------------------- */

struct CancelCase {
  const char *name;
  const char *queue;  // where it waits: "unauth" (the daemon) or "ready" (pxupload)
  bool room;          // room is back before the cancel
  bool api;           // px_cancel in this process, else the program pxcancel
};
void PrintTo(const CancelCase &c, std::ostream *os) { *os << c.name; }

class CancelWhileAnAnswerWaits : public Dialdemo, public testing::WithParamInterface<CancelCase> {
 protected:
  void SetUp() override {
    // A real full disk, for this process too: the stand-in is preloaded
    // into the programs only, and fails the making of a directory that
    // stands, which a full disk does not (px_init makes the data
    // directory when missing).
    real = !GetParam().room;
    if (real && !tmpfs.mount_on(cfg.datadir())) GTEST_SKIP() << "needs root and a mount namespace";
  }
  void fill() { real ? tmpfs.fill() : disk.set("full"); }
  void room() { real ? tmpfs.empty() : disk.set(""); }

  bool real = false;
  Tmpfs tmpfs;
};

// The host has answered; the answer stands in the queue's journal, not
// filed for want of room.  A cancel refuses the transaction while that
// lasts, saying why, and removes nothing; with room back, the answer is
// filed first and the cancel answers as for its new state.  Either way
// the transaction ends in the state its one answer gives, sent once.
TEST_P(CancelWhileAnAnswerWaits, RefusesWhileItWaitsAndFilesItOnce) {
  const CancelCase &c = GetParam();
  const bool online = std::string(c.queue) == "unauth";
  const std::string target = online ? "auth" : "done";
  log = std::make_shared<dd::Log>();
  start(dd::host(
      [this](const dd::Request &, int) {
        if (log->entries().size() == 1) fill();
        return dd::Answer{};
      },
      log));
  if (online) {
    file("unauth", {auth("C1", 801)});
    daemon_started();
    ASSERT_TRUE(eventually([&] { return logged(refusal("unauth")) > 0; }, kBound)) << programs.dump();
    daemon_stopped();
  } else {
    file("ready", {dialdemo_sale("C1", 801)});
    EXPECT_EQ(tola_test::run_program({"pxupload", cfg.name()}).status, 1);
  }
  ASSERT_EQ(log->entries().size(), 1u);
  ASSERT_NE(tola_test::read_file(cfg.queue(c.queue) + ".move"), "") << "no answer waits";
  if (c.room) room();

  const std::string text = c.room ? "text {illegal operation on that invoice}"
                                  : "text {an answer from the host for transaction C1 waits to be filed: 'C1XXXXXX' "
                                    "cannot be filed in '" + target + "': " + strerror(ENOSPC) + "}";
  if (c.api) {
    tola_test::LogCapture own;
    void *s = px_init(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    EXPECT_EQ(px_cancel(s, "C1"), -4);
    EXPECT_EQ(std::string(px_textvalue(s)), text);
    px_done(s);
    EXPECT_EQ(own.contains("Error canceling transaction C1: an answer from the host for it waits to be filed"),
              !c.room)
        << own.dump();
  } else {
    const auto r = tola_test::run_program({"pxcancel", "-C", cfg.name(), "C1"});
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.out, tola_test::program("pxcancel") + ": Invalid operation on transaction 'C1'.\n" + text + "\n");
    EXPECT_EQ(logged("Error canceling transaction C1: an answer from the host for it waits to be filed"),
              c.room ? 0 : 1)
        << programs.dump();
  }
  EXPECT_EQ(in(c.room ? target.c_str() : c.queue), Invoices{"C1XXXXXX"});

  // Filed once there is room, never sent again.
  room();
  if (online) {
    daemon_started();
    EXPECT_TRUE(eventually(
        [&] {
          return in("unauth").empty() &&
                 tola_test::read_file(cfg.datadir() + ".dstat").starts_with("task {idle}");
        },
        kBound))
        << programs.dump();
    daemon_stopped();
  } else {
    const auto second = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(second.status, 0) << second.err;
  }
  expect_each_once({801});
  EXPECT_EQ(in(target.c_str()), Invoices{"C1XXXXXX"});
  EXPECT_TRUE(in(c.queue).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelWhileAnAnswerWaits,
    testing::Values(CancelCase{"unauth_full_api", "unauth", false, true},
                    CancelCase{"unauth_full_pxcancel", "unauth", false, false},
                    CancelCase{"unauth_room_api", "unauth", true, true},
                    CancelCase{"unauth_room_pxcancel", "unauth", true, false},
                    CancelCase{"ready_full_api", "ready", false, true},
                    CancelCase{"ready_full_pxcancel", "ready", false, false},
                    CancelCase{"ready_room_api", "ready", true, true},
                    CancelCase{"ready_room_pxcancel", "ready", true, false}),
    [](const testing::TestParamInfo<CancelCase> &i) { return std::string(i.param.name); });

// A data directory on a file system mounted read-only: no program can open
// the configuration, and each says why on standard error, as the README
// says.
TEST_F(Dialdemo, RealReadOnlyDataDirectoryStopsEveryProgram) {
  Tmpfs tmpfs;
  if (!tmpfs.mount_on(cfg.datadir())) GTEST_SKIP() << "needs root and a mount namespace";
  host();
  file("unauth", {auth("R1", 901)});
  file("ready", {dialdemo_sale("R2", 902)});
  ASSERT_EQ(mount("tmpfs", cfg.datadir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  const std::vector<std::string> runs[] = {{"pxlist", "-c", cfg.name(), "unauth"},
                                           {"pxstatus", "-c", cfg.name(), "R1"},
                                           {"pxupload", cfg.name()},
                                           {"pxuploader", cfg.name()},
                                           {"pxcancel", "-C", cfg.name(), "R1"},
                                           {"pxcli", "-c", cfg.name()}};
  for (const auto &argv : runs) {
    const auto r = tola_test::run_program(argv);
    EXPECT_EQ(r.status, 1) << argv[0];
    EXPECT_NE(r.err.find(strerror(EROFS)), std::string::npos) << argv[0] << ": " << r.err;
  }
  EXPECT_EQ(log->entries().size(), 0u);
}

}  // namespace
