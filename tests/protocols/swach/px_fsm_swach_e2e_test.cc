// SWACH end to end: debits filed through the library's API by a merchant
// session, settled by the real pxupload program (and by the engine's
// settlement pass in this process where a fault must time out quickly),
// over the Hayes modem simulator on a pseudo-terminal and over TCP (7-bit
// even parity), against the SWACH host script.  The host's log is the
// witness: every request byte for byte, each sequence number once per
// debit, the same bytes when a debit is sent again.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_bathan.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_transport.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace sw = sim::swach;
using tola_test::Background;
using tola_test::ConfigDir;
using tola_test::eventually;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_get_raw;
using tola_test::queue_invoices;
using tola_test::Via;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kMerchant[] = "123456789012";
const char kRouting[] = "011000015";
const char kNsf[] = "99999";  // the host refuses this account

struct Debit {
  const char *invoice, *account, *amount, *type, *name;
};

// The request the host must receive for a debit numbered `seq`.
std::string golden(const Debit &d, const char *seq) {
  const std::string type = d.type;
  return sw::request(type == "savings" ? "37" : "27", kRouting, d.account, d.amount, kMerchant, seq, d.name,
                     "987654321");
}

class EndToEnd : public tola_test::LineTest {
 protected:
  EndToEnd() : LineTest("SWACH") {}

  void start(sw::Decide decide) {
    use_line(sw::host(std::move(decide), log));
    cfg.set("TransactionCode", "27/37");
    cfg.set("TaxpayerID", "987654321");
    cfg.write();
  }

  // The merchant's application: each debit made, filled and sold through
  // the API, so that it waits in ready.
  void file(const std::vector<Debit> &debits) {
    with_session([&](px_session s) {
      for (const Debit &d : debits) {
        ASSERT_EQ(px_new(s, d.invoice), 0) << px_textvalue(s);
        const std::pair<int, const char *> fields[] = {{PX_ARG_AMOUNT, d.amount},
                                                       {PX_ARG_TROUTNUM, kRouting},
                                                       {PX_ARG_BANKACCNUM, d.account},
                                                       {PX_ARG_ACCOUNTNAME, d.name},
                                                       {PX_ARG_ACCOUNTTYPE, d.type}};
        for (const auto &[arg, value] : fields) ASSERT_EQ(px_add(s, d.invoice, arg, value), 0) << px_textvalue(s);
        ASSERT_EQ(px_sale(s, d.invoice), 0) << px_textvalue(s);
      }
    });
  }

  // Settlement passes in this process, as pxupload runs them.
  void offline_pass() {
    px_session s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    s->prophase = PX_PHASE_UPLOAD;
    px_upload(s, PX_UPLOAD_OFFLINE);
    s->fsm.hangup(s, nullptr, nullptr);
    px_done(s);
  }

  std::string seq_record() {
    std::string v = "<none>";
    with_session([&](px_session s) {
      if (auto raw = queue_get_raw(s->globals, PX_BATHAN_SEQ_KEY)) v = *raw;
    });
    return v;
  }

  // The result text of a transaction, as the merchant reads it.
  std::string status(const char *invoice) {
    std::string text;
    with_session([&](px_session s) {
      px_status(s, invoice);
      text = px_textvalue(s);
    });
    return text;
  }

  // No account or routing number in any text a program or the engine wrote.
  static void expect_no_accounts(const std::string &text, const std::vector<Debit> &debits) {
    for (const Debit &d : debits) EXPECT_EQ(text.find(d.account), std::string::npos) << d.account << " in: " << text;
    EXPECT_EQ(text.find(kRouting), std::string::npos) << text;
  }

  std::shared_ptr<sw::Log> log = std::make_shared<sw::Log>();
};

TEST_P(EndToEnd, PxuploadSettlesDebitsOnOneCall) {
  const std::vector<Debit> debits = {{"ACH1", "11111111", "12.34", "dda", "JOHN Q PUBLIC"},
                                     {"ACH2", "22222222", "0.01", "savings", "DOE JANE"},
                                     {"ACH3", kNsf, "250.00", "dda", "ROE RICHARD"},
                                     {"ACH4", "44444444", "1234.56", "savings", "POE EDGAR A"}};
  start([](const sw::Request &q, int) {
    sw::Answer a;
    if (q.account == kNsf) a = {sim::Fault::none, "3", "INSUFFICIENT FUNDS"};
    if (q.account == "22222222") a.fault = sim::Fault::bad_lrc;  // the engine NAKs and gets it again
    if (q.account == "44444444") a.fault = sim::Fault::nak;      // the host asks for the request again
    return a;
  });
  file(debits);
  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"ACH1XXXX", "ACH2XXXX", "ACH4XXXX"}));
  EXPECT_EQ(in("bad"), std::vector<std::string>{"ACH3XXXX"});
  EXPECT_EQ(log->frames(),
            (std::vector<std::string>{golden(debits[0], "000000"), golden(debits[1], "000001"),
                                      golden(debits[2], "000002"), golden(debits[3], "000003"),
                                      golden(debits[3], "000003")}));
  EXPECT_EQ(seq_record(), std::string("4\0", 2));
  with_session([](px_session s) {
    auto b = queue_get(s->bad, "ACH3");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->result.rcode, 3);
    EXPECT_STREQ(b->result.text, "INSUFFICIENT FUNDS");
    auto d = queue_get(s->done, "ACH1");
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->result.text, "ACCEPTED");
    EXPECT_NE(d->time.done, 0);
  });
  EXPECT_NE(status("ACH3").find("INSUFFICIENT FUNDS"), std::string::npos) << status("ACH3");
  expect_no_accounts(r.out + r.err, debits);
}

TEST_P(EndToEnd, PxuploadEotGivesASecondCallWithTheSameRequest) {
  const Debit d = {"EOT1", "55555555", "9.99", "dda", "EOT EDNA"};
  start([](const sw::Request &, int call) {
    sw::Answer a;
    if (call == 0) a.fault = sim::Fault::eot;
    return a;
  });
  file({d});
  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(2);
  EXPECT_EQ(in("done"), std::vector<std::string>{"EOT1XXXX"});
  EXPECT_EQ(log->frames(), (std::vector<std::string>{golden(d, "000000"), golden(d, "000000")}));
  auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].call, 0);
  EXPECT_EQ(e[1].call, 1);
}

// Over TCP only: a dropped carrier in the middle of a reply is found by the
// 20 s time-out of the real program; over the modem the in-process passes
// below cover it with a short wait.
class TcpEndToEnd : public EndToEnd {};

TEST_P(TcpEndToEnd, PxuploadResendsADebitWhoseReplyWasLostUnderTheSameNumber) {
  const std::vector<Debit> debits = {{"LOST1", "11111111", "10.00", "dda", "FIRST"},
                                     {"LOST2", "22222222", "20.00", "dda", "SECOND"}};
  start([](const sw::Request &, int call) {
    sw::Answer a;
    if (call == 0) a.fault = sim::Fault::drop;  // the host took the debit; its reply is lost
    return a;
  });
  file(debits);
  auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(2);
  EXPECT_EQ(in("done"), (std::vector<std::string>{"LOST1XXX", "LOST2XXX"}));
  // The first pass reserved 0 and 1 and sent LOST1 as 0; the second sends
  // LOST1 again as 0 and LOST2 from a new block.
  EXPECT_EQ(log->frames(),
            (std::vector<std::string>{golden(debits[0], "000000"), golden(debits[0], "000000"),
                                      golden(debits[1], "000002")}));
  EXPECT_NE(r.err.find("Batch failed."), std::string::npos) << r.err;
  expect_no_accounts(r.out + r.err, debits);
}

TEST_P(EndToEnd, OfflinePassesKeepTheNumberOverSilenceAndADroppedLine) {
  const std::vector<Debit> debits = {{"KEEP1", "11111111", "10.00", "dda", "FIRST"},
                                     {"KEEP2", "22222222", "20.00", "savings", "SECOND"}};
  start([](const sw::Request &, int call) {
    sw::Answer a;
    if (call == 0) a.fault = sim::Fault::silent;
    if (call == 1) a.fault = sim::Fault::drop;
    return a;
  });
  file(debits);
  LogCapture captured;
  offline_pass();  // silence: nothing filed
  EXPECT_EQ(in("ready"), (std::vector<std::string>{"KEEP1XXX", "KEEP2XXX"}));
  offline_pass();  // a dropped line: nothing filed
  EXPECT_EQ(in("ready"), (std::vector<std::string>{"KEEP1XXX", "KEEP2XXX"}));
  EXPECT_TRUE(in("done").empty());
  EXPECT_TRUE(in("bad").empty());
  offline_pass();
  finish(3);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (std::vector<std::string>{"KEEP1XXX", "KEEP2XXX"}));
  const std::string first = golden(debits[0], "000000");
  EXPECT_EQ(log->frames(), (std::vector<std::string>{first, first, first, golden(debits[1], "000002")}));
  EXPECT_TRUE(captured.contains("Problem uploading auth 'KEEP1XXX'.")) << captured.dump();
  expect_no_accounts(captured.dump(), debits);
}

TEST_P(EndToEnd, PxuploaderRunsBesidePxuploadAndPlacesNoCall) {
  // ACH debits are never authorized: the daemon has nothing to send, and
  // settlement runs while it waits.
  const Debit d = {"BESIDE", "33333333", "1.00", "dda", "DAEMON DAN"};
  start(nullptr);
  file({d});
  Background daemon({"pxuploader", cfg.name()});
  ASSERT_TRUE(eventually([&] {
    return tola_test::read_file(cfg.datadir() + ".dstat").rfind("task {idle}", 0) == 0;
  }, kHang)) << daemon.err();
  EXPECT_EQ(line->calls(), 0);
  // Bounded, so that a hang of either says where each stood.
  Background upload({"pxupload", cfg.name()});
  EXPECT_EQ(upload.wait_for(kHang), 0) << upload.err() << "\ndaemon: " << daemon.err()
                                       << tola_test::read_file(cfg.datadir() + ".dstat");
  EXPECT_TRUE(daemon.running());
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for(kHang), 0) << daemon.err() << tola_test::read_file(cfg.datadir() + ".dstat");
  finish(1);
  EXPECT_EQ(in("done"), std::vector<std::string>{"BESIDEXX"});
  EXPECT_EQ(log->frames(), std::vector<std::string>{golden(d, "000000")});
  expect_no_accounts(daemon.out() + daemon.err(), {d});
}

INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::tcp),
                         tola_test::via_param_name);
INSTANTIATE_TEST_SUITE_P(Lines, TcpEndToEnd, testing::Values(Via::tcp),
                         tola_test::via_param_name);

}  // namespace
