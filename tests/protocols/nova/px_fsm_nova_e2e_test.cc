// NOVA end to end: the engine's online pass in this process, the real
// authorization daemon pxuploader and the real settlement program
// pxupload, over the Hayes modem simulator on a pseudo-terminal ("NOVA")
// and over an 8-bit TCP connection to 127.0.0.1 ("NOVA-TCP"), against the
// NOVA host script.  After every fault each transaction stands in exactly
// one queue, nothing the host took is sent again, and no log line shows
// card data.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_sinit.h"
#include "sim.h"
#include "sim_nova.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

namespace sn = sim::nova;
using tola_test::Background;
using tola_test::card_xaction;
using tola_test::eventually;
using tola_test::queue_get;
using tola_test::queue_put;
using tola_test::Via;
using Invoices = std::vector<std::string>;

// Used as the limit of every eventually() wait in this file, so a daemon that never reaches the
// awaited state fails the expectation instead of blocking the suite.
constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
// Any account that does not begin with kDecline gets by_card's default answer, which is an
// approval.
const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";
// The track begins with kApprove, so by_card's prefix test approves a tracked authorization as
// well.
const char kTrack[] = "4111111111111111=30121010000";
// card_data_in returns those of these strings it finds in the given text, so comparing with an
// empty vector asserts that no card number or track leaked.
const std::vector<std::string> kSecrets = {kApprove, kDecline, kTrack};

sn::Answer by_card(const sn::Message &q) {
  sn::Answer a;
  // rfind(kDecline, 0) == 0 is a prefix test, so a track that starts with the declined number is
  // declined too; every other account falls through to the default answer.
  if (q.account.rfind(kDecline, 0) == 0) {
    a.reply.code = "ND";
    a.reply.approval = "";
    a.reply.text = "DECLINED";
  }
  return a;
}

class EndToEnd : public tola_test::LineTest {
 protected:
  EndToEnd() : LineTest("NOVA") {}

  bool tcp() const { return GetParam() == Via::rtcp; }

  // Each call makes a fresh log, so entries() and batches() only hold what this host run saw; the
  // loop over online faults calls it once per fault. The protocol is set before the line starts,
  // so the modem or the TCP variant of the host script is chosen to match.
  void start(sn::Host h) {
    log = std::make_shared<sn::Log>();
    cfg.set("ClearingProtocol", tcp() ? "NOVA-TCP" : "NOVA");
    start_line(sn::host(std::move(h), log, tcp()));
  }

  // No item is in two accepted batches, nor twice in one (amounts are
  // unique in each test).
  void expect_accepted_once() {
    // ++seen yields 1 the first time an amount is counted and 2 on a repeat, and the repeat is
    // what fails.
    std::map<std::string, int> seen;
    for (const auto &b : log->batches())
      for (const auto &d : b.details) EXPECT_EQ(++seen[d.amount], 1) << "accepted twice: " << d.amount;
  }

  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  // A sale as the online pass leaves it after an approval.
  static px_xaction_rec sale(const char *invoice, int amount, int code = PX_CODE_SALE) {
    px_xaction_rec x = card_xaction(invoice, kApprove, amount, code);
    snprintf(x.authcode, sizeof x.authcode, "%s", "654321");
    snprintf(x.datestamp, sizeof x.datestamp, "%s", "230412153045");
    snprintf(x.cookie1, sizeof x.cookie1, "%s", "REF0001");
    return x;
  }

  std::shared_ptr<sn::Log> log;
};

/* ---- authorizations ---------------------------------------------------- */

TEST_P(EndToEnd, PxuploaderFilesApprovalAndDeclineThenHangsUp) {
  sn::Host h;
  h.online = [](const sn::Message &q, int) { return by_card(q); };
  start(h);
  with_session([](px_session s) {
    px_xaction_rec a = auth("APPROVE", kApprove, 1000);
    // Only the approved authorization carries track data; the declined one is keyed, so the host
    // sees one request of each form.
    px_xaction_settrack2(&a, kTrack);
    queue_put(s->unauth, a);
    queue_put(s->unauth, auth("DECLINE", kDecline, 2000));
  });
  tola_test::ProgramLog plog;
  // The daemon runs on its own until it is signalled; both queues are filled before it starts.
  Background daemon({"pxuploader", cfg.name()});
  // The test waits first for the unauth queue to drain and then for a hang-up, so SIGTERM arrives
  // only after both results are filed and the call is over.
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return line->hangups() >= 1; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  // On the dial-up line both authorizations share one call; over TCP the test takes the number of
  // calls the line itself counted.
  finish(tcp() ? line->calls() : 1);
  EXPECT_EQ(tola_test::card_data_in(plog.lines(), kSecrets), std::vector<std::string>{}) << plog.dump();
  EXPECT_EQ(tola_test::card_data_in({daemon.err(), daemon.out()}, kSecrets), std::vector<std::string>{});
  // Queue names are invoices padded with X to eight characters: "APPROVE" becomes "APPROVEX".
  EXPECT_EQ(in("auth"), Invoices{"APPROVEX"});
  EXPECT_EQ(in("denied"), Invoices{"DECLINEX"});
  with_session([](px_session s) {
    auto a = queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(a);
    EXPECT_STREQ(a->authcode, "654321");
    EXPECT_STREQ(a->cookie1, "REF0001");
    // An approved authorization is filed in auth as a sale carrying the host's approval code and
    // reference.
    EXPECT_EQ(a->subtype.code, PX_CODE_SALE);
  });
  const auto e = log->entries();
  // Exactly two requests: the tracked one carries the whole track as its account, and the keyed
  // one is sent with another message kind.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].request.kind, "02");
  EXPECT_EQ(e[0].request.account, kTrack);
  EXPECT_EQ(e[1].request.kind, "03");
}

// A fault the host plays instead of answering an authorization at once,
// and where the transaction ends.
struct OnlineFault {
  const char *name;
  sn::Fault fault;
  bool modem, tcp;     // lines it applies to
  const char *queue;   // where the transaction ends
  size_t received;     // requests the host received
};

// NAK and bad LRC are played on the modem line only, and keepalive on TCP only. After a NAK the
// request is sent again, so the host receives it twice. A NAK, a bad LRC or a keepalive still ends
// with the transaction in auth, while EOT, silence or a dropped line leave it in unauth.
const OnlineFault kOnlineFaults[] = {
    {"nak", sn::Fault::nak, true, false, "auth", 2},
    {"bad LRC", sn::Fault::bad_lrc, true, false, "auth", 1},
    {"EOT", sn::Fault::eot, true, false, "unauth", 1},
    {"keepalive", sn::Fault::keepalive, false, true, "auth", 1},
    {"silence", sn::Fault::silent, true, true, "unauth", 1},
    {"dropped line", sn::Fault::drop, true, true, "unauth", 1},
};

TEST_P(EndToEnd, OnlineFaultsLeaveEachTransactionInOneQueue) {
  for (const OnlineFault &f : kOnlineFaults) {
    // A fault that does not apply to this line is skipped.
    if (tcp() ? !f.tcp : !f.modem) continue;
    SCOPED_TRACE(f.name);
    sn::Host h;
    const sn::Fault fault = f.fault;
    h.online = [fault](const sn::Message &, int call) {
      sn::Answer a;
      // Only the first call gets the fault; any later call is answered normally.
      if (call == 0) a.fault = fault;
      return a;
    };
    start(h);
    tola_test::LogCapture captured;
    online({auth("FAULT", kApprove, 4321)});
    finish(1);
    // Each captured line is checked on its own, so the failure message names the line that leaked
    // card data.
    for (const auto &l : captured.lines())
      EXPECT_EQ(tola_test::card_data_in({l.line}, kSecrets), std::vector<std::string>{});
    EXPECT_EQ(in(f.queue), Invoices{"FAULTXXX"});
    expect_one_queue_each({"FAULTXXX"});
    EXPECT_EQ(log->entries().size(), f.received);
    // Deleting the item leaves the queues empty for the next fault in the table.
    with_session([&f](px_session s) {
      px_queue q = std::string(f.queue) == "auth" ? s->auth : s->unauth;
      px_queue_item item = px_queue_find_item(q, "FAULT");
      ASSERT_NE(item, nullptr);
      px_queue_item_delete(q, item);
    });
  }
}

/* ---- settlement -------------------------------------------------------- */

TEST_P(EndToEnd, PxuploadSettlesSalesAndAReturnInOneBatch) {
  start({});
  tola_test::ProgramLog plog;
  auto r = settle({sale("SALE1", 1234), sale("SALE2", 2222), sale("RETURN1", 500, PX_CODE_RETURN)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_EQ(tola_test::card_data_in(plog.lines(), kSecrets), std::vector<std::string>{}) << plog.dump();
  EXPECT_EQ(tola_test::card_data_in({r.err, r.out}, kSecrets), std::vector<std::string>{});
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"SALE1XXX", "SALE2XXX", "RETURN1X"}));
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto &d = batches[0].details;
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].approval, "654321");
  EXPECT_EQ(d[0].when, "04121530");
  EXPECT_EQ(d[0].reference, "REF0001");
  // The return is detail type '6' with six blanks for its approval. Its record number is 0004
  // because the header is record 0001 and the three details are 0002 to 0004.
  EXPECT_EQ(d[2].type, '6');
  EXPECT_EQ(d[2].approval, "      ");
  EXPECT_EQ(d[2].record, "0004");
  // Each record the host received is logged as the call index followed by H, D or T: here one call
  // carried the header, three details and the trailer.
  EXPECT_EQ(log->kinds(), "0H0D0D0D0T");
}

// One settlement pass in this process (pxupload would back off and try a
// refused batch again until its bound).
TEST_P(EndToEnd, ARefusedBatchFilesNothing) {
  sn::Host h;
  // Every record is answered RB, so the host accepts no batch.
  h.record = [](const sn::Message &, int) {
    sn::RecordAnswer a;
    a.code = "RB";
    a.text = "OUT OF BALANCE";
    return a;
  };
  start(h);
  with_session([](px_session s) {
    queue_put(s->ready, sale("A", 1111));
    queue_put(s->ready, sale("B", 2222));
  });
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  // The pass runs in this process, so only the single refusal is observed, without pxupload's
  // retries.
  s->prophase = PX_PHASE_UPLOAD;
  EXPECT_NE(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_STREQ(s->lastresult.rcodec, "RB");
  px_done(s);
  finish(1);
  EXPECT_EQ(in("ready"), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  EXPECT_TRUE(in("done").empty());
  EXPECT_TRUE(in("bad").empty());
  EXPECT_TRUE(log->batches().empty());
  // The trailer was still sent, and its refusal left ready untouched.
  EXPECT_EQ(log->kinds(), "0H0D0D0T");
}

TEST_P(EndToEnd, PxuploadCallLostInTheMiddleOfABatch) {
  // The dial-up line loses the call with EOT; the TCP line drops the connection.
  const sn::Fault fault = tcp() ? sn::Fault::drop : sn::Fault::eot;
  sn::Host h;
  h.record = [fault](const sn::Message &m, int call) {
    sn::RecordAnswer a;
    // The fault hits the second detail (record 0003) on the first call only, so the second call
    // runs cleanly.
    if (call == 0 && m.kind == "94" && m.record == "0003") a.fault = fault;
    return a;
  };
  start(h);
  tola_test::ProgramLog plog;
  auto r = settle({sale("A", 1111), sale("B", 2222), sale("C", 3333)});
  // pxupload exits 0 because the batch was accepted whole on the second call.
  EXPECT_EQ(r.status, 0) << r.err;
  finish(2);
  EXPECT_EQ(tola_test::card_data_in(plog.lines(), kSecrets), std::vector<std::string>{}) << plog.dump();
  EXPECT_EQ(in("done"), (Invoices{"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}));
  expect_one_queue_each({"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"});
  expect_accepted_once();
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].details.size(), 3u);
  // The second call started again from the header.
  EXPECT_EQ(log->kinds(), "0H0D0D1H1D1D1D1T");
}

// What only the dial-up line has: NAK, LRC, and answered batch records.
class DialUp : public EndToEnd {};

TEST_P(DialUp, PxuploadResendsANakedRecordAndAsksAgainForABadReply) {
  sn::Host h;
  h.record = [](const sn::Message &m, int) {
    sn::RecordAnswer a;
    if (m.kind == "94" && m.record == "0003") a.fault = sn::Fault::nak;
    // Kind "96" names the trailer, so the host's answer to the trailer arrives with a bad LRC.
    if (m.kind == "96") a.fault = sn::Fault::bad_lrc;
    return a;
  };
  start(h);
  auto r = settle({sale("A", 1111), sale("B", 2222)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_EQ(in("done"), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  expect_accepted_once();
  // Two sales give two details, but three D entries appear because the NAKed detail was received
  // twice on the same call.
  EXPECT_EQ(log->kinds(), "0H0D0D0D0T");
}

TEST_P(DialUp, PxuploadFilesADetailTheHostAnsweredWithAMessageAsBad) {
  sn::Host h;
  h.record = [](const sn::Message &m, int) {
    sn::RecordAnswer a;
    if (m.kind == "94" && m.amount == "2222") a.message = "DUPLICATE";
    return a;
  };
  start(h);
  auto r = settle({sale("A", 1111), sale("B", 2222), sale("C", 3333)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_EQ(in("done"), (Invoices{"AXXXXXXX", "CXXXXXXX"}));
  EXPECT_EQ(in("bad"), Invoices{"BXXXXXXX"});
  expect_one_queue_each({"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"});
}

INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::rtcp), tola_test::via_param_name);
// DialUp runs only over the modem, since the faults it plays are NAK and bad LRC.
INSTANTIATE_TEST_SUITE_P(Lines, DialUp, testing::Values(Via::modem), tola_test::via_param_name);

}  // namespace
