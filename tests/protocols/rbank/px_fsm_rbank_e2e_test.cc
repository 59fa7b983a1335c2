// Royal Bank end to end over the Hayes modem simulator on a pseudo-terminal
// (the processor is reached by dial-up only): the real pxuploader
// initialises a fresh terminal and authorizes, the real pxupload settles a
// batch and the "receipt" command prints what it filed, the engine's online
// pass meets the faults a host can inject, "initialize" waits for a call,
// and a settlement whose call is lost in the middle sends nothing twice.
// No card number beyond its first 6 and last 4 digits reaches the programs'
// standard error or, in this process, a log line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "px_api_upload.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using tola_test::bytes;

namespace rb = sim::rbank;
using tola_test::Background;
using tola_test::card_xaction;
using tola_test::ConfigDir;
using tola_test::eventually;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_get_raw;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::queue_put_raw;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";
const char kMc[] = "5500000000000004";

// The host declines kDecline with "051" and approves anything else.
rb::Answer by_card(const rb::Request &q) {
  rb::Answer a;
  if (q.card() == kDecline) {
    a.code = "051";
    a.text = "DECLINED";
  }
  return a;
}

// True when `text` holds one of the cards in full.
bool shows_a_card(const std::string &text) {
  for (const char *c : {kApprove, kDecline, kMc})
    if (text.find(c) != std::string::npos) return true;
  return false;
}

class RbankEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  }
  void TearDown() override {
    tola_test::expect_no_card_data(programs, {{kApprove, kDecline, kMc}, {}, {}});
  }

  void start(rb::Decide decide = nullptr, rb::Options o = {}) {
    host = std::make_shared<rb::Host>(o, std::move(decide));
    modem = std::make_unique<sim::Modem>(rb::script(host));
    tola_test::set_modem(cfg, modem->port());
    cfg.set("DeviceID", "12345678");
    cfg.set("OperatorID", "OP1");
    cfg.set("MerchantNo", "4500012345");
    cfg.set("MerchantName", "MAPLE HARDWARE");
    cfg.set("MerchantStreet", "1 KING ST W");
    cfg.set("MerchantCity", "TORONTO");
    cfg.set("MerchantState", "ON");
    cfg.set("MerchantZIP", "M5H1A1");
    cfg.write();
  }

  void with_session(const std::function<void(px_session)> &f) { tola_test::with_session(cfg.name(), f); }

  // An initialised terminal (as a first call leaves it), with a reply wait
  // of one second unless said.
  void initialised(const std::string &timeouts = bytes("30\0" "10\0" "4\0")) {
    with_session([&](px_session s) {
      queue_put_raw(s->globals, "INITREQF", bytes("4\0" "0\0"));
      queue_put_raw(s->globals, "INITSTAT", "25");
      queue_put_raw(s->globals, "TIMEOUTS", timeouts);
      queue_put_raw(s->globals, "SERVICES", bytes("2\0" "V \0" "4\0" "5\0" "M \0" "51\0" "56\0"));
    });
  }

  std::string record(const std::string &key) {
    std::string out = "<none>";
    with_session([&](px_session s) {
      auto raw = queue_get_raw(s->globals, key);
      if (raw) out = *raw;
    });
    return out;
  }

  std::vector<std::string> in(const char *queue) { return queue_invoices(cfg.name(), queue); }

  std::vector<rb::Kind> kinds() const {
    std::vector<rb::Kind> out;
    for (const auto &e : host->requests()) out.push_back(e.request.kind);
    return out;
  }

  int hangups() const { return modem->hangups_seen(); }

  // Stops the modem and checks what every test expects of it.
  void finish(int calls) {
    modem->stop();
    EXPECT_EQ(modem->failures(), "");
    EXPECT_EQ(modem->calls(), calls);
    EXPECT_EQ(hangups(), calls);
    for (const auto &d : modem->dials()) EXPECT_EQ(d, "T5551212");
    struct stat st;
    EXPECT_NE(lstat(("/var/lock/LCK.." + modem->port()).c_str(), &st), 0) << "port lock left behind";
  }

  // One online pass over `items` as the daemon runs it, in this process,
  // then its hang-up; every log line is kept.
  void online(const std::vector<px_xaction_rec> &items) {
    px_session s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    s->prophase = PX_PHASE_DAEMON;
    for (const auto &x : items) queue_put(s->unauth, x);
    px_fsm_connect(s);
    px_upload(s, PX_UPLOAD_ONLINE);
    moved = px_upload_moved();
    s->fsm.hangup(s, nullptr, nullptr);
    px_done(s);
  }

  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  static px_xaction_rec sale(const char *invoice, const char *card, int amount) {
    px_xaction_rec x = card_xaction(invoice, card, amount, PX_CODE_SALE);
    snprintf(x.authcode, sizeof x.authcode, "123456");
    snprintf(x.acc.check.accname, sizeof x.acc.check.accname, "JANE DOE");
    snprintf(x.acc.check.product, sizeof x.acc.check.product, "HAMMER");
    return x;
  }

  ConfigDir cfg{"RBank"};
  std::shared_ptr<rb::Host> host;
  std::unique_ptr<sim::Modem> modem;
  LogCapture log;
  tola_test::ProgramLog programs;  // what pxuploader and pxupload log
  int moved = -1;
};

TEST_F(RbankEndToEnd, PxuploaderInitialisesAFreshTerminalThenAuthorizes) {
  start([](const rb::Request &q, int) { return by_card(q); });
  with_session([](px_session s) {
    queue_put(s->unauth, auth("APPROVE", kApprove, 1000));
    queue_put(s->unauth, auth("DECLINE", kDecline, 2000));
  });
  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return hangups() == 2; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish(2);
  EXPECT_EQ(in("auth"), std::vector<std::string>{"APPROVEX"});
  EXPECT_EQ(in("denied"), std::vector<std::string>{"DECLINEX"});
  EXPECT_EQ(kinds(), (std::vector<rb::Kind>{rb::Kind::init90, rb::Kind::init90, rb::Kind::init95,
                                             rb::Kind::init50, rb::Kind::transaction, rb::Kind::transaction}));
  const auto got = host->requests();
  EXPECT_EQ(got[3].call, 0);
  EXPECT_EQ(got[4].call, 1);
  EXPECT_EQ(got[4].request.flag, '1');  // another follows on the call
  EXPECT_EQ(got[5].request.flag, '0');
  EXPECT_EQ(got[4].request.value('h'), "0010010010");
  EXPECT_EQ(got[5].request.value('h'), "0010010020");
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->result.rcode, 0);
    EXPECT_STREQ(a->authcode, "123456");
    EXPECT_EQ(a->sent, 1);
    EXPECT_EQ(a->inum, 1);
    auto d = queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.rcodec, "051");
  });
  EXPECT_EQ(record("INITREQF"), bytes("4\0" "0\0"));
  EXPECT_EQ(record("INITSTAT"), "25");
  EXPECT_EQ(record("TRANSNUM"), bytes("3\0"));
  EXPECT_EQ(record("SERVICES"), bytes("2\0" "V \0" "4\0" "5\0" "M \0" "51\0" "56\0"));
  EXPECT_FALSE(shows_a_card(daemon.err())) << daemon.err();
}

TEST_F(RbankEndToEnd, PxuploadSettlesABatchAndTheReceiptPrintsIt) {
  start();
  initialised();
  with_session([](px_session s) {
    queue_put(s->ready, sale("SALE1", kApprove, 1234));
    queue_put(s->ready, sale("SALE2", kMc, 500));
  });
  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"SALE1XXX", "SALE2XXX"}));
  EXPECT_EQ(kinds(), (std::vector<rb::Kind>{rb::Kind::transaction, rb::Kind::transaction, rb::Kind::inquiry,
                                             rb::Kind::inquiry, rb::Kind::totals}));
  EXPECT_EQ(host->requests()[4].request.value('l'),
            "001001" "0002+000000000000001734" "0000+000000000000000000" "0000+000000000000000000");
  EXPECT_EQ(record("BATCHNUM"), bytes("2\0"));
  EXPECT_EQ(record("TRANSNUM"), bytes("1\0"));
  EXPECT_FALSE(shows_a_card(r.err)) << r.err;
  EXPECT_FALSE(shows_a_card(r.out)) << r.out;

  with_session([](px_session s) {
    ASSERT_EQ(px_command(s, PX_CMD_RECEIPT, "SALE1"), 0) << px_textvalue(s);
    const std::string receipt = px_textvalue(s);
    const std::string want =
        "MAPLE HARDWARE\n1 KING ST W\nTORONTO, ON M5H1A1   \n\n"
        "Purchaser: JANE DOE\nDescription: HAMMER\n\n"
        "Type: Pre-Auth Advice\n\n"
        "Amount: $ 12.34 CDN\n"
        "Acct: VISA\n"
        "Card Number: ************1111\n"
        "Expiry Date: 12/30\n"
        "Date/Time: 27 Mar '00, 14:22:05\n"
        "Reference #: 12345678  0010010010 M\n"
        "Author #: 123456\n\n"
        "00  Approved - Thank You  000\n";
    EXPECT_NE(receipt.find(want), std::string::npos) << receipt;
    EXPECT_FALSE(shows_a_card(receipt));
  });
}

struct Fault {
  const char *name;
  rb::Answer answer;
  bool authorized;
};
void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class RbankOnlineFaults : public RbankEndToEnd, public testing::WithParamInterface<Fault> {};

TEST_P(RbankOnlineFaults, EachTransactionEndsInOneQueue) {
  const Fault f = GetParam();
  start([f](const rb::Request &, int) { return f.answer; });
  initialised();
  online({auth("FAULT", kApprove, 700)});
  finish(1);
  if (f.authorized) {
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(in("auth"), std::vector<std::string>{"FAULTXXX"});
    EXPECT_TRUE(in("unauth").empty());
  } else {
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(in("unauth"), std::vector<std::string>{"FAULTXXX"});
    EXPECT_TRUE(in("auth").empty());
    EXPECT_EQ(record("TRANSNUM"), "<none>");  // no number was used up
  }
  EXPECT_TRUE(in("denied").empty());
  for (const auto &l : log.lines()) EXPECT_FALSE(shows_a_card(l.line)) << l.line;
}

rb::Answer fault(rb::Fault kind, int bad_lrcs = 0) {
  rb::Answer a;
  a.fault = kind;
  a.bad_lrcs = bad_lrcs;
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Rbank, RbankOnlineFaults,
    testing::Values(Fault{"bad_lrc_twice_then_good", fault(rb::Fault::bad_lrc, 2), true},
                    Fault{"bad_lrc_three_times", fault(rb::Fault::bad_lrc, 3), false},
                    Fault{"nak", fault(rb::Fault::nak), true},
                    Fault{"completion", fault(rb::Fault::no_x), true},
                    Fault{"eot", fault(rb::Fault::eot), false},
                    Fault{"silence", fault(rb::Fault::silent), false},
                    Fault{"dropped_line", fault(rb::Fault::drop), false}),
    [](const testing::TestParamInfo<Fault> &i) { return std::string(i.param.name); });

TEST_F(RbankEndToEnd, InitializeWaitsForTheCallInProgress) {
  start([](const rb::Request &, int) {
    rb::Answer a;
    a.delay_ms = 3000;  // the call stays up a while
    return a;
  });
  initialised(bytes("30\0" "90\0" "4\0"));
  with_session([](px_session s) { queue_put(s->unauth, auth("LONG", kApprove, 100)); });
  Background daemon({"pxuploader", cfg.name()});
  ASSERT_TRUE(eventually([&] { return !host->requests().empty(); }, kHang)) << daemon.err();
  Background cli({"pxcli", "-q", "-c", cfg.name()});
  cli.send("command initialize\n");
  cli.close_input();
  EXPECT_TRUE(eventually([&] { return tola_test::lock_waiter(cli.pid()) || !cli.running(); }, kHang));
  EXPECT_TRUE(cli.running()) << "initialize did not wait for the call";
  EXPECT_EQ(cli.wait(), 0) << cli.err();
  EXPECT_TRUE(in("unauth").empty());  // the call ended before the command went on
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish(1);
  EXPECT_EQ(record("INITREQF"), bytes("0\0" "0\0"));
  EXPECT_EQ(in("auth"), std::vector<std::string>{"LONGXXXX"});
}

TEST_F(RbankEndToEnd, PxuploadAfterACallLostInTheMiddleSendsNothingTwice) {
  // The host takes the second detail and the line drops before its reply,
  // three calls in a row; pxupload's next pass closes the batch.
  start([](const rb::Request &q, int call) {
    rb::Answer a;
    if (q.trans() == 2 && call < 3) a.fault = rb::Fault::lost;
    return a;
  });
  initialised();
  with_session([](px_session s) {
    queue_put(s->ready, sale("LOST1", kApprove, 1000));
    queue_put(s->ready, sale("LOST2", kApprove, 2000));
    queue_put(s->ready, sale("LOST3", kMc, 300));
  });
  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(4);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done").size(), 3u);
  EXPECT_EQ(host->requests_numbered(1), 1);  // taken on the first call, never again
  EXPECT_EQ(host->requests_numbered(2), 4);  // not answered until the fourth call, same numbers each time
  EXPECT_EQ(host->requests_numbered(3), 1);
  EXPECT_EQ(host->details_taken(), 3);
  EXPECT_NE(r.err.find("Batch failed."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Batch succeeded."), std::string::npos) << r.err;
  EXPECT_FALSE(shows_a_card(r.err)) << r.err;
}

// The real tclsh that loads tola.so.
std::string tclsh() {
  for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/tclsh";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "tclsh";
}

// The host holds each detail it answered until the batch's close.  A run
// killed after the host answered K1 leaves K1 in ready for the close: no
// merchant path removes it, and the next pxupload settles it with the
// rest, the host's totals and the merchant's the same.
TEST_F(RbankEndToEnd, ADetailTheHostHoldsIsSettledByTheCloseNeverRemoved) {
  std::atomic<pid_t> upload{-1};
  std::atomic<bool> killed{false};
  start([&](const rb::Request &q, int) {
    rb::Answer a;
    if (q.kind == rb::Kind::transaction && q.trans() == 2 && !killed.exchange(true)) {
      // K2 arrives once K1's answer is stored: the run dies here, and K2
      // never reaches the host's batch.
      while (upload.load() < 0) std::this_thread::yield();
      kill(upload.load(), SIGKILL);
      a.fault = rb::Fault::silent;
    }
    return a;
  });
  initialised();
  with_session([](px_session s) {
    queue_put(s->ready, sale("K1", kApprove, 1234));
    queue_put(s->ready, sale("K2", kApprove, 2000));
    px_xaction_rec k3 = sale("K3", kApprove, 300);
    k3.subtype.code = PX_CODE_RETURN;
    queue_put(s->ready, k3);
    queue_put(s->ready, sale("K4", kApprove, 750));
  });
  {
    Background run({"pxupload", cfg.name()});
    upload = run.pid();
    EXPECT_EQ(run.wait(), 128 + SIGKILL) << run.err();
  }
  modem->port_let_go();
  ASSERT_TRUE(killed);
  EXPECT_EQ(host->details_taken(), 1);
  EXPECT_EQ(in("ready"), (std::vector<std::string>{"K1XXXXXX", "K2XXXXXX", "K3XXXXXX", "K4XXXXXX"}));
  with_session([](px_session s) {
    auto k1 = queue_get(s->ready, "K1");
    ASSERT_TRUE(k1);
    EXPECT_EQ(k1->sent, 1);
    EXPECT_STREQ(k1->result.text, "APPROVED");
  });

  // Every way a merchant removes a transaction refuses K1.
  tola_test::TempDir tmp;
  const std::string script = tmp / "delete.tcl";
  tola_test::write_file(script, "load " + tola_test::setting("TOLA_SO") + "\npx_init " + cfg.name() +
                                    "\nputs [px_delete K1]\npx_done\n");
  struct Path {
    const char *name;
    std::vector<std::string> argv;
    std::string input;
    int status;
    std::string out;  // what it prints, in part
    const char *log;  // the line it logs, in part
  };
  const Path paths[] = {
      {"pxcancel", {"pxcancel", "-C", cfg.name(), "K1"}, "", 252,
       "pxcancel: Invalid operation on transaction 'K1'.\ntext {illegal operation on that invoice}\n",
       "Error canceling transaction K1: its host holds it in an open batch"},
      {"pxdelete", {"pxdelete", "-C", cfg.name(), "K1"}, "", 252,
       "pxdelete: Invalid operation on transaction 'K1'.\n",
       "Error deleting transaction K1: its host holds it in an open batch"},
      {"pxcli", {"pxcli", "-c", cfg.name()}, "delete K1\n", 252,
       "result: bad invoice\ntext {illegal operation on that invoice}\n",
       "Error deleting transaction K1: its host holds it in an open batch"},
      {"tclsh", {tclsh(), script}, "", 0, "status {error} invoice {K1} text {illegal operation on that invoice}",
       "Error deleting transaction K1: its host holds it in an open batch"},
  };
  for (const Path &p : paths) {
    SCOPED_TRACE(p.name);
    const size_t logged = programs.lines().size();
    auto r = tola_test::run_program(p.argv, p.input);
    EXPECT_EQ(r.status, p.status) << r.out << r.err;
    EXPECT_NE(r.out.find(p.out), std::string::npos) << r.out << r.err;
    const auto lines = programs.lines();
    bool said = false;
    for (size_t i = logged; i < lines.size(); ++i) said |= lines[i].find(p.log) != std::string::npos;
    EXPECT_TRUE(said) << programs.dump();
    EXPECT_EQ(in("ready").size(), 4u);
  }
  with_session([](px_session s) {
    EXPECT_EQ(px_cancel(s, "K1"), -4);
    EXPECT_STREQ(px_textvalue(s), "text {illegal operation on that invoice}");
    EXPECT_EQ(px_delete(s, "K1"), -4);
    EXPECT_STREQ(px_textvalue(s), "text {illegal operation on that invoice}");
    EXPECT_EQ(px_status(s, "K1"), PX_STATE_READY);
  });

  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Batch succeeded."), std::string::npos) << r.err;
  EXPECT_TRUE(in("ready").empty());
  EXPECT_TRUE(in("bad").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"K1XXXXXX", "K2XXXXXX", "K3XXXXXX", "K4XXXXXX"}));
  EXPECT_EQ(host->requests_numbered(1), 1);  // K1 is never sent again
  EXPECT_EQ(host->details_taken(), 4);
  EXPECT_EQ(host->batch(), 2);  // one close
  const auto got = host->requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().request.kind, rb::Kind::totals);
  EXPECT_EQ(got.back().request.value('l'),
            "001001" "0003+000000000000003984" "0001+000000000000000300" "0000+000000000000000000");
  EXPECT_FALSE(programs.contains("totals differ")) << programs.dump();
  modem->stop();
  EXPECT_EQ(modem->failures(), "");
}

}  // namespace
