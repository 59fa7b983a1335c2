// SWACH handlers driven by px_session_transact, and per-item settlement
// through px_bathan_oldstyle, over an in-memory line with a virtual clock
// (time-outs without real waiting), against hand-written frames and the
// SWACH host script.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "swach/swach_link.h"
#include "tola.h"
#include "tola_dialogue.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::ach_xaction;
using tola_test::ConfigDir;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_get_raw;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::queue_put_raw;

// kFs is the field separator that every frame here is joined with; the hand-written goldens spell
// it inline as \x1c.
const std::string kFs = "\x1c";
// kAck and kEot show up in the expected line output of the flow added below: the driver writes the
// request, acknowledges the reply, then ends the call.
const std::string kAck = "\x06", kEot = "\x04";

// A checking debit of 12.34 numbered 42, under MerchantNo 123456789012 and
// TaxpayerID 987654321: CRC-16/ARC 0x1CEA, LRC 0x5A.
const std::string kDebit = "\x02@27\x1c" "A011000015\x1c" "B12345678\x1c" "C12.34\x1c" "D123456789012000042\x1c"
                           "EJOHN Q PUBLIC\x1c" "F123456789012\x1c" "G987654321\x1c" "X00001CEA\x03\x5a"s;
// The host's accepting reply: code 0 in the '@' field and its text in the 'A' field, framed by
// sim::frame.
const std::string kAccepted = sim::frame("@0" + kFs + "AACCEPTED");

// Builds the transaction that encodes to kDebit: amount 1234 cents (shown as C12.34), account type
// 1 (checking, so the 27 of "27/37" is chosen), and inum, which goes after the merchant number in
// field D as 000042.
px_xaction_rec debit(int inum = 42, const std::string &account = "12345678") {
  px_xaction_rec x = ach_xaction("INV1", account, 1234, 1);
  x.inum = inum;
  return x;
}

/* ---- the set-up -------------------------------------------------------- */

TEST(SwachSetup, InstallsItsHandlersOverTheConnection) {
  // px_sinit reads the configuration from cfg.name(), so cfg.write() must come before the session
  // is built.
  ConfigDir cfg("SWACH");
  cfg.set("PhoneNumber", "5551212");
  cfg.set("TransactionCode", "27/37");
  cfg.write();
  // On failure px_sinit returns null and leaves its reason in px_initerror, which the assertion
  // prints.
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_ACH);
  EXPECT_EQ(s->protocol, 7);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_swach_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_swach_xmit);
  // Both SENDONLINE and ONLINEDONE use px_fsm_swach_xmit, so sending and finishing a call go
  // through one handler.
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_swach_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_swach_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_swach_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
  ASSERT_NE(s->upload.style, nullptr);
  EXPECT_EQ(s->upload.style->batchnumber, nullptr);  // one request per item
  // A modulus of 1000000 keeps sequence numbers to six digits, which is why the Settlement test
  // sees 999999 followed by 000000.
  EXPECT_EQ(s->upload.style->item_modulus, 1000000);
  EXPECT_STREQ(s->transtype, "27/37");
  px_done(s);
}

/* ---- the handlers over an in-memory line ------------------------------- */

class Handlers : public tola_test::DialogueTest {
 protected:
  Handlers() : DialogueTest("SWACH") {
    cfg.set("TransactionCode", "27/37");
    // TaxpayerID fills field G of kDebit; "27/37" gives 27 for checking and 37 for savings.
    cfg.set("TaxpayerID", "987654321");
  }
  // One exchange of the debit (multi 0 unless said).
  px_result transact(int multi = 0, px_xaction_rec x = debit()) { return DialogueTest::transact(x, multi); }
};

class HandlerFlows : public Handlers, public testing::WithParamInterface<tola_test::DialogueFlow> {};

TEST_P(HandlerFlows, Exchange) {
  tola_test::run_flow(GetParam(), line, s, [this] { return transact(); });
}

// In order: the flow family's name, the request the driver must write, an accepting reply, a
// refusing reply, and the rcode and text expected from that refusal.
const tola_test::DialogueFrames kFrames = {
    "swach", kDebit, "@0" + kFs + "AACCEPTED", "@3" + kFs + "AINSUFFICIENT FUNDS", 3, "INSUFFICIENT FUNDS"};

std::vector<tola_test::DialogueFlow> flows() {
  auto v = tola_test::dialogue_flows(kFrames);
  // Besides the shared dialogue flows, one SWACH case: a reply whose code is a letter.
  v.push_back({"a letter for a code is a refusal",
               [](sim::Link &l) {
                 l.send_byte(sim::ENQ);
                 l.expect(kDebit);
                 // The code here is the letter O, not the digit zero, so it is refused with rcode
                 // 1. The driver still ACKs the reply and then sends EOT, which gives kDebit +
                 // kAck + kEot on the line.
                 l.send_frame("@O" + kFs + "AACCEPTED");
                 l.expect_byte(sim::ACK);
               },
               kDebit + kAck + kEot, 1, true, 1});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Swach, HandlerFlows, testing::ValuesIn(flows()), tola_test::flow_name);

// transact(1) keeps the call open after the first debit, so the second debit must be sent on the
// same call without a new ENQ.
TEST_F(Handlers, MultiKeepsTheCallForTheNextDebit) {
  // The second: a savings debit of 0.01 numbered 43; CRC 0xE1A0, LRC 0x1C.
  px_xaction_rec second = ach_xaction("INV2", "55555", 1, 2, "DOE JANE");
  // 43 appears as 000043 in field D of kSecond, and account type 2 selects the savings code 37.
  second.inum = 43;
  const std::string kSecond = "\x02@37\x1c" "A011000015\x1c" "B55555\x1c" "C0.01\x1c" "D123456789012000043\x1c"
                              "EDOE JANE\x1c" "F123456789012\x1c" "G987654321\x1c" "X0000E1A0\x03\x1c"s;
  tola_test::check_two_on_one_call(kFrames, kSecond, line, s, [this] { return transact(1); },
                                   [&] { return transact(0, second); });
}

TEST_F(Handlers, ADebitThatCannotBeSentIntactIsRefusedWithoutSending) {
  // An account name with a byte the 7-bit line cannot carry: nothing goes
  // out, and the next debit of the call is sent at once.
  px_xaction_rec broken = ach_xaction("INV0", "12345678", 1234, 1, "D\xc3\x9cRER");
  // multi 1 keeps the call open, so the valid debit that follows goes out on the same connection.
  broken.multi = 1;
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kDebit);
    l.send(kAccepted);
    l.expect_byte(sim::ACK);
    l.expect_byte(sim::EOT);
  });
  LogCapture log;
  // px_session_transact is called directly because transact() always sends the default debit.
  px_result r0 = px_session_transact(s, &broken);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(r0->rcode, 1);
  EXPECT_STREQ(r0->text, "not sent: the account name cannot be sent");
  // Encoding is refused before any byte is written, so the host script sees kDebit first.
  EXPECT_EQ(line.written(), "");
  // The default multi 0 ends the call, which is why the script expects EOT after the ACK.
  px_result r1 = transact();
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 0);
  px_result_destroy(r0);
  px_result_destroy(r1);
  EXPECT_EQ(line.finish(), "");
  // Both items went through a single dial.
  EXPECT_EQ(connects(), 1);
  // The log shows the invoice padded with X to eight characters, as the queues show it.
  EXPECT_TRUE(log.contains("NonFatal error: swach_xmit: 'INV0XXXX' not sent: the account name cannot be sent"))
      << log.dump();
}

TEST_F(Handlers, NoTransactionIsAnError) { tola_test::check_no_transaction(line, s); }

/* ---- settlement: the sequence numbers at the host ---------------------- */

class Settlement : public Handlers {
 protected:
  // Puts an item in s->ready for px_bathan_oldstyle to settle; account type 1 is checking.
  void ready(const std::string &invoice, const std::string &account, int amount = 1234) {
    queue_put(s->ready, ach_xaction(invoice, account, amount, 1));
  }
  std::string seq() const {
    auto raw = queue_get_raw(s->globals, PX_BATHAN_SEQ_KEY);
    return raw ? *raw : "<none>";
  }
  // The sequence numbers of the requests the host received, in order.
  std::vector<std::string> seqs() const {
    std::vector<std::string> out;
    for (const auto &e : log->entries()) out.push_back(e.request.seq);
    return out;
  }
  // Shared with the host scripts so the entries of every line.start pass stay together in one log.
  std::shared_ptr<sim::swach::Log> log = std::make_shared<sim::swach::Log>();
};

TEST_F(Settlement, TheSequenceWrapsAfter999999) {
  // The 7 bytes hold "999998" and its NUL. The three items take 999998, 999999, then 1000000 mod
  // 1000000 = 000000, and the stored next value becomes "1".
  queue_put_raw(s->globals, PX_BATHAN_SEQ_KEY, std::string("999998\0", 7));
  for (const char *inv : {"S1", "S2", "S3"}) ready(inv, "111");
  // With no answer function every request is accepted here, as the done queue below shows.
  line.start(sim::swach::host(nullptr, log));
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(seqs(), (std::vector<std::string>{"999998", "999999", "000000"}));
  EXPECT_EQ(seq(), std::string("1\0", 2));
  EXPECT_EQ(queue_invoices(s->done), (std::vector<std::string>{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
  // All three items settled on one call.
  EXPECT_EQ(connects(), 1);
}

TEST_F(Settlement, AResendAfterALostReplyCarriesTheSameNumberAndBytes) {
  ready("L1", "111");
  ready("L2", "222");
  // The host takes L1's request, then stays silent: the reply is lost.
  line.start([this](sim::Link &l) {
    l.send_byte(sim::ENQ);
    log->add(l.call(), sim::swach::parse(l.read_frame()));
  });
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(queue_invoices(s->ready), (std::vector<std::string>{"L1XXXXXX", "L2XXXXXX"}));
  auto kept = queue_get(s->ready, "L1");
  ASSERT_TRUE(kept);
  // L1 keeps the number it was sent with (000000, the first from a fresh counter), and sent 1
  // marks that it has already gone out once.
  EXPECT_EQ(kept->inum, 0);
  EXPECT_EQ(kept->sent, 1);

  // The next pass: L1 again with its number, L2 with a new one.
  line.start(sim::swach::host(nullptr, log));
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(line.finish(), "");
  auto e = log->entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].request.account, "111");
  EXPECT_EQ(e[1].request.account, "111");
  // Comparing in hex makes a differing byte readable on failure; equal frames mean the same
  // sequence, CRC and LRC.
  EXPECT_EQ(sim::hex(e[1].request.frame), sim::hex(e[0].request.frame));
  EXPECT_EQ(e[2].request.account, "222");
  // L2 was never sent before, so it draws a new number.
  EXPECT_NE(e[2].request.seq, e[0].request.seq);
  EXPECT_TRUE(queue_invoices(s->ready).empty());
  EXPECT_EQ(queue_invoices(s->done), (std::vector<std::string>{"L1XXXXXX", "L2XXXXXX"}));
}

TEST_F(Settlement, RefusedDebitsAreFiledAsBadWithTheHostsText) {
  ready("OK1", "111");
  ready("NSF", "99999");
  ready("BAD", "333");
  line.start(sim::swach::host(
      [](const sim::swach::Request &q, int) {
        sim::swach::Answer a;
        if (q.account == "99999") a = {sim::Fault::none, "3", "INSUFFICIENT FUNDS"};
        if (q.account == "333") a = {sim::Fault::none, "X", "ACCEPTED?"};  // a letter never accepts
        return a;
      },
      log));
  EXPECT_EQ(px_bathan_oldstyle(s), 0);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(queue_invoices(s->done), std::vector<std::string>{"OK1XXXXX"});
  EXPECT_EQ(queue_invoices(s->bad), (std::vector<std::string>{"NSFXXXXX", "BADXXXXX"}));
  auto nsf = queue_get(s->bad, "NSF");
  ASSERT_TRUE(nsf);
  EXPECT_EQ(nsf->result.rcode, 3);
  EXPECT_STREQ(nsf->result.text, "INSUFFICIENT FUNDS");
  // Refused debits still use up sequence numbers, in queue order.
  EXPECT_EQ(seqs(), (std::vector<std::string>{"000000", "000001", "000002"}));
}

}  // namespace
