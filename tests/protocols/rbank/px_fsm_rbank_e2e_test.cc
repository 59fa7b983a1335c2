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

#include <chrono>
#include <functional>
#include <memory>
#include <string>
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

}  // namespace
