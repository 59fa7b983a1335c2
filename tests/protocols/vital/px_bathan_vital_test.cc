// VITAL settlement: px_upload's offline pass over a real ready queue, its
// batch sent over an in-memory line with a virtual clock to the VITAL host
// script (or a script of the test's own): acknowledgements, batch numbers,
// acceptance, refusals and lost calls, and where every item ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_bathan.h"
#include "px_move.h"
#include "tola_flow.h"
#include "tola_queue_fixture.h"
#include "vital_session.h"

namespace {

using namespace std::string_literals;
using namespace vital_test;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_get_raw;
using tola_test::queue_invoices;
using tola_test::queue_put;
using tola_test::queue_put_raw;
namespace sv = sim::vital;
using Invoices = std::vector<std::string>;

// The fixture puts card items into the session's ready queue and runs px_upload passes against the
// VITAL host script. Every record the host takes is kept in `log`, so tests can check what was
// sent.
class Settle : public Session {
 protected:
  // `amount` restarts at 1000 on every call and grows by 111 before each put. The first item is
  // therefore 1111, the second 1222, and so on. A second call such as `ready({"R1"}, ...)` starts
  // again at 1111.
  void ready(const Invoices &invoices, int code = PX_CODE_SALE) {
    int amount = 1000;
    for (const std::string &inv : invoices) queue_put(s->ready, tola_test::card_xaction(inv, kCard, amount += 111, code));
  }
  // One settlement pass against the host script, over `ml` (plugged in).
  int pass_on(sim::MemLine &ml, sv::Host h = {}) {
    // The line is plugged into the session and the host script is started before px_upload places
    // its call. The pass counts as broken if the script or the line reports any failure, whatever
    // px_upload returns.
    ml.plug(s);
    ml.start(sv::host(sv::Merchant{}, std::move(h), log));
    const int rc = px_upload(s, PX_UPLOAD_OFFLINE);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(ml.line_failures(), "");
    return rc;
  }
  // This uses the fixture's own line. pass_on takes a fresh line when a test needs one.
  int pass(sv::Host h = {}) { return pass_on(line, std::move(h)); }
  Invoices in(px_queue q) { return queue_invoices(q); }
  // The record is stored with a trailing NUL, and c_str stops there. A stored "1\0" reads as "1".
  std::string sequence() {
    auto raw = queue_get_raw(s->globals, PX_BATHAN_SEQ_KEY);
    return raw ? std::string(raw->c_str()) : "<none>";
  }
  // The detail records the host took in call `call`, by card amount.
  std::vector<std::string> details(int call) {
    // Only detail records ('D') of the given call are kept, in the order the host logged them,
    // each as its amount field.
    std::vector<std::string> out;
    for (const auto &e : log->entries())
      if (e.call == call && e.kind == 'D') out.push_back(e.record.amount);
    return out;
  }
  static constexpr const char *kCard = "4111111111111111";
  std::shared_ptr<sv::Log> log = std::make_shared<sv::Log>();
};

// Answers the trailer with `text` as a refusal.
sv::Host refuse_trailer(const std::string &text) {
  // Only the trailer is answered, with code "RB" and `text` as its reason. Every other record gets
  // the default answer.
  sv::Host h;
  h.record = [text](const sv::Record &r, int) {
    sv::RecordAnswer a;
    if (r.kind == 'T') {
      a.code = "RB";
      a.text = text;
    }
    return a;
  };
  return h;
}

// The script plays the host by hand. It expects a header, a parameter record and two details,
// answering ACK, BEL, ACK, BEL in turn. Detail sequence numbers start at "0003", after the header
// (0001) and the parameter record (0002). The trailer counts all five records.
TEST_F(Settle, TwoDetailsAreAcknowledgedAckBelAckBelAndCountFive) {
  ready({"A", "B"});
  line.start([](sim::Link &l) {
    const sv::Merchant m;
    l.send_byte(sim::ENQ);
    const std::string kinds = "HPDD";
    const std::string acks = kAck + kBel + kAck + kBel;
    for (size_t i = 0; i < kinds.size(); ++i) {
      sv::Record r = sv::parse_record(l.read_frame(), m);
      if (r.kind != kinds[i]) throw sim::Failure("record " + std::to_string(i) + " is a " + r.kind);
      if (r.kind == 'H' && r.batch != "001") throw sim::Failure("batch " + r.batch);
      // For i = 2, to_string(3) with three zeros inserted gives "0003". For i = 3 it gives "0004".
      if (r.kind == 'D' && r.seq != std::to_string(i + 1).insert(0, 3, '0')) throw sim::Failure("sequence " + r.seq);
      l.send(acks.substr(i, 1));
    }
    sv::Record t = sv::parse_record(l.read_frame(), m);
    if (t.kind != 'T' || t.count != "000000005" || t.batch != "001") throw sim::Failure("trailer " + sim::hex(t.frame));
    // After the batch reply, the engine must answer ACK. The host then ends with EOT, and the
    // engine closes with DLE EOT.
    l.send_frame(sv::batch_reply_body("GB", "001", "BATCH ACCEPTED"));
    l.expect_byte(sim::ACK);
    l.send_byte(sim::EOT);
    l.expect(kDleEot);
  });
  LogCapture captured;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  EXPECT_EQ(line.finish(), "");
  // Invoices are listed as the queue keeps them, padded with X to eight places.
  EXPECT_EQ(in(s->done), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  EXPECT_TRUE(in(s->ready).empty());
  EXPECT_TRUE(in(s->bad).empty());
  EXPECT_STREQ(px_textvalue(s), "text {BATCH ACCEPTED} batidnum {001}");
  EXPECT_EQ(sequence(), "1");
  EXPECT_EQ(line.connects(), 1);
  EXPECT_EQ(line.hangups(), 1);
  auto a = queue_get(s->done, "A");
  ASSERT_TRUE(a);
  // Item A carries batch number 1 and item number 1, matching its place as the first detail.
  EXPECT_EQ(a->bnum, 1);
  EXPECT_EQ(a->inum, 1);
  EXPECT_NE(a->time.done, 0);
  expect_no_card_numbers(captured);
}

// Per the table: with no record, or a stored "0", the batch goes as "001". Otherwise the stored
// number plus one is used, and 999 wraps back to "001". The record then holds the number just
// sent, without leading zeros.
TEST_F(Settle, BatchNumbersRunFromOneToNineHundredNinetyNine) {
  const struct {
    const char *stored;  // nullptr: no sequence record yet
    const char *sent, *after;
  } cases[] = {{nullptr, "001", "1"}, {"1", "002", "2"}, {"998", "999", "999"}, {"999", "001", "1"}, {"0", "001", "1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "none");
    if (c.stored) queue_put_raw(s->globals, PX_BATHAN_SEQ_KEY, std::string(c.stored) + '\0');
    ready({"A"});
    // A fresh log means batches()[0] is this case's batch.
    log = std::make_shared<sv::Log>();
    EXPECT_EQ(pass(), 0);
    ASSERT_EQ(log->batches().size(), 1u);
    EXPECT_EQ(log->batches()[0].number, c.sent);
    EXPECT_EQ(sequence(), c.after);
    // A is removed from done before the next case puts a new A into ready.
    px_queue_item item = px_queue_find_item(s->done, "A");
    ASSERT_NE(item, nullptr);
    px_queue_item_delete(s->done, item);
  }
}

// Hash is the sum of the amounts: 1111 + 1222 + 1111 = 3444. Net subtracts the return: 1111 + 1222
// − 1111 = 1222.
TEST_F(Settle, SalesAndReturnsCloseWithTheirTotals) {
  ready({"S1", "S2"});               // 11.11 and 12.22
  ready({"R1"}, PX_CODE_RETURN);     // 11.11 back
  EXPECT_EQ(pass(), 0);              // the host checks count, hash and net
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto &d = batches[0].details;
  ASSERT_EQ(d.size(), 3u);
  // The return is the third detail and goes with code "CR".
  EXPECT_EQ(d[2].code, "CR");
  EXPECT_EQ(in(s->done).size(), 3u);
  const auto entries = log->entries();
  ASSERT_EQ(entries.back().kind, 'T');
  EXPECT_EQ(entries.back().record.hash, "0000000000003444");
  EXPECT_EQ(entries.back().record.net, "0000000000001222");
}

// Record 0004 is the second detail, B (header 0001, parameter 0002, A 0003, B 0004). Only B is
// filed in bad, with rcode 1, the refusal text, cookie1 "D" and item number 2. A and C stay in
// ready.
TEST_F(Settle, ARefusalNamingADetailFilesThatItemAloneIntoBad) {
  ready({"A", "B", "C"});
  LogCapture captured;
  EXPECT_EQ(pass(refuse_trailer("2" "0004" "D" "07" "INVALID AMOUNT")), 1);
  EXPECT_EQ(in(s->bad), Invoices{"BXXXXXXX"});
  EXPECT_EQ(in(s->ready), (Invoices{"AXXXXXXX", "CXXXXXXX"}));
  EXPECT_TRUE(in(s->done).empty());
  EXPECT_STREQ(px_textvalue(s), "text {ERROR 2: record 0004-D, field 07: INVALID AMOUNT} batidnum {001}");
  auto b = queue_get(s->bad, "B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->result.rcode, 1);
  EXPECT_STREQ(b->result.text, "ERROR 2: record 0004-D, field 07: INVALID AMOUNT");
  EXPECT_STREQ(b->cookie1, "D");
  EXPECT_EQ(b->inum, 2);
  expect_no_card_numbers(captured);

  // The next pass settles the others in a batch of their own.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(in(s->done), (Invoices{"AXXXXXXX", "CXXXXXXX"}));
  EXPECT_EQ(in(s->bad), Invoices{"BXXXXXXX"});
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].number, "002");
  EXPECT_EQ(log->batches()[0].details.size(), 2u);
}

// One refusal scenario: which record the host refuses, with what text, and where the three items
// must end.
struct Refusal {
  const char *what;
  char record;  // the record answered with the refusal
  int detail;   // when a detail: which
  std::string text;
  Invoices bad, ready;
};
// PrintTo makes gtest show the scenario's description in failure messages.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.what; }

class Refusals : public Settle, public testing::WithParamInterface<Refusal> {};

// A refusal whose text names no detail that was sent, or names a record other than a detail,
// leaves no single item to blame. Every detail already sent goes to bad, and the unsent ones stay
// in ready.
TEST_P(Refusals, NameNoDetail) {
  const Refusal &c = GetParam();
  ready({"A", "B", "C"});
  sv::Host h;
  h.record = [&c](const sv::Record &r, int) {
    sv::RecordAnswer a;
    // For non-detail kinds, any record of that kind matches. For a detail, only sequence "000" +
    // (detail + 2) matches: detail 2 gives "0004", the record of B.
    if (r.kind == c.record && (r.kind != 'D' || r.seq == "000" + std::to_string(c.detail + 2))) {
      a.reply = true;
      a.code = "RB";
      a.text = c.text;
    }
    return a;
  };
  EXPECT_EQ(pass(h), 1);
  EXPECT_EQ(in(s->bad), c.bad);
  EXPECT_EQ(in(s->ready), c.ready);
  EXPECT_TRUE(in(s->done).empty());
  for (const std::string &inv : c.bad) {
    auto x = queue_get(s->bad, inv);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->result.rcode, 1);
    EXPECT_EQ(std::string(x->result.text).substr(0, 6), "ERROR ");
  }
}

// A refused trailer files all three items. A refusal at detail 2 files A and B, which were sent,
// and leaves C. A refused header or parameter record comes before any detail, so all three wait.
INSTANTIATE_TEST_SUITE_P(
    Vital, Refusals,
    testing::Values(
        Refusal{"the trailer's reply names the parameter record", 'T', 0, "1" "0002" "P" "03" "BAD PARAMETER",
                {"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}, {}},
        Refusal{"the trailer's reply names the trailer", 'T', 0, "3" "0006" "T" "02" "OUT OF BALANCE",
                {"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}, {}},
        Refusal{"detail 2 answered with a refusal of the parameter record", 'D', 2, "1" "0002" "P" "03" "BAD PARAMETER",
                {"AXXXXXXX", "BXXXXXXX"}, {"CXXXXXXX"}},
        Refusal{"a detail named that was never sent", 'D', 2, "2" "0005" "D" "07" "WHAT", {"AXXXXXXX", "BXXXXXXX"},
                {"CXXXXXXX"}},
        Refusal{"the header refused: no detail was sent", 'H', 0, "1" "0001" "H" "04" "BAD MERCHANT", {},
                {"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}},
        Refusal{"the parameter record refused", 'P', 0, "1" "0002" "P" "04" "BAD CITY", {},
                {"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}}),
    [](const testing::TestParamInfo<Refusal> &i) { return tola_test::param_name(i.param.what); });

// Here the refusal names the refused detail itself, so only B is filed. C was never sent, so it
// waits with A.
TEST_F(Settle, ARefusedDetailOfItsOwnGoesToBadAndTheRestWait) {
  ready({"A", "B", "C"});
  sv::Host h;
  h.record = [](const sv::Record &r, int) {
    sv::RecordAnswer a;
    if (r.kind == 'D' && r.seq == "0004") {
      a.reply = true;
      a.code = "RB";
      a.text = "2" "0004" "D" "05" "EXPIRED CARD";
    }
    return a;
  };
  EXPECT_EQ(pass(h), 1);
  EXPECT_EQ(in(s->bad), Invoices{"BXXXXXXX"});
  EXPECT_EQ(in(s->ready), (Invoices{"AXXXXXXX", "CXXXXXXX"}));
  EXPECT_EQ(details(0).size(), 2u);  // C was never sent
}

// A refusal that the bad queue cannot take ends the pass as any filing
// that failed: -5 with its reason, the refused items left in ready with
// their answer kept in the journal, whose next holder files them.
TEST_F(Settle, ARefusalThatCannotBeFiledEndsThePassAsAFailedFiling) {
  ready({"A", "B"});
  // The bad queue's work file for this process cannot be made.
  const std::string blocker = cfg.queue("bad") + "/.tmp." + std::to_string(getpid());
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  LogCapture captured;
  EXPECT_EQ(pass(refuse_trailer("1" "0002" "P" "03" "BAD PARAMETER")), -5);
  // The blocker goes right after the pass, so the later move can file the items.
  rmdir(blocker.c_str());
  EXPECT_EQ(std::string(px_textvalue(s)).rfind("text {'AXXXXXXX' cannot be filed in 'bad': ", 0), 0u)
      << px_textvalue(s);
  EXPECT_EQ(in(s->ready), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  EXPECT_TRUE(in(s->bad).empty());
  EXPECT_TRUE(captured.contains("couldn't store 'AXXXXXXX' in the 'bad' queue")) << captured.dump();

  // The next holder of the ready queue's lock files them as refused.
  ASSERT_EQ(px_move_lock(s, s->ready), 0);
  px_queue_unlockqueue(s->ready);
  EXPECT_TRUE(in(s->ready).empty());
  EXPECT_EQ(in(s->bad), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  for (const char *inv : {"A", "B"}) {
    auto x = queue_get(s->bad, inv);
    ASSERT_TRUE(x) << inv;
    EXPECT_STREQ(x->result.text, "ERROR 1: record 0002-P, field 03: BAD PARAMETER") << inv;
  }
  // Both details reached the host in the one call, so the refusal covered both.
  EXPECT_EQ(details(0).size(), 2u);
}

// The host acknowledges the trailer and then says nothing. The pass ends with -1 and "protocol
// error", leaves both items in ready, and the host logs no batch.
TEST_F(Settle, ATrailerAnsweredByAckThenSilenceFilesNothing) {
  ready({"A", "B"});
  sv::Host h;
  h.record = [](const sv::Record &r, int) {
    sv::RecordAnswer a;
    if (r.kind == 'T') {
      a.fault = sv::Fault::silent;
      a.ack_first = true;
    }
    return a;
  };
  LogCapture captured;
  EXPECT_EQ(pass(h), -1);
  EXPECT_EQ(in(s->ready), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  EXPECT_TRUE(in(s->done).empty());
  EXPECT_TRUE(in(s->bad).empty());
  EXPECT_STREQ(px_textvalue(s), "text {protocol error}");
  EXPECT_EQ(line.now_ms(), 20000);  // 16 s, our ENQ, 4 s more
  EXPECT_TRUE(log->batches().empty());
  EXPECT_TRUE(captured.contains("NonFatal error: vital_awaitrepl: no acknowledgement from the host")) << captured.dump();
}

// Each fault is applied to the second detail. Whatever the fault, the whole batch is kept for the
// next pass.
class LostCalls : public Settle, public testing::WithParamInterface<sv::Fault> {};

TEST_P(LostCalls, FileNothingAndTheBatchGoesAgainWhole) {
  const sv::Fault fault = GetParam();
  ready({"A", "B", "C"});
  sv::Host h;
  h.record = [fault](const sv::Record &r, int) {
    sv::RecordAnswer a;
    if (r.kind == 'D' && r.seq == "0004") a.fault = fault;
    return a;
  };
  EXPECT_EQ(pass(h), -1);
  EXPECT_EQ(in(s->ready), (Invoices{"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}));
  EXPECT_TRUE(in(s->done).empty());
  EXPECT_TRUE(in(s->bad).empty());
  EXPECT_EQ(line.connects(), 1);  // no second call for the rest of the batch
  // A and B reached the host, yet neither is filed, because the batch was never accepted.
  EXPECT_EQ(details(0), (std::vector<std::string>{"000000001111", "000000001222"}));

  sim::MemLine again;  // a dropped line stays dropped: the next call is on a new one
  EXPECT_EQ(pass_on(again), 0);
  EXPECT_EQ(in(s->done), (Invoices{"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}));
  ASSERT_EQ(log->batches().size(), 1u);  // each item accepted once
  // The lost batch used "001", so the resent one carries "002".
  EXPECT_EQ(log->batches()[0].number, "002");
  EXPECT_EQ(log->batches()[0].details.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Vital, LostCalls,
                         testing::Values(sv::Fault::eot, sv::Fault::drop, sv::Fault::silent, sv::Fault::wrong_ack),
                         [](const testing::TestParamInfo<sv::Fault> &i) {
                           // These names label each fault in the test names; `default` covers
                           // wrong_ack.
                           switch (i.param) {
                             case sv::Fault::eot: return "host_eot";
                             case sv::Fault::drop: return "dropped_line";
                             case sv::Fault::silent: return "silence";
                             default: return "wrong_acknowledgement";
                           }
                         });

// A stop asked for while the host handles the first detail ends the pass before the next record.
// Only one detail reaches the host, and both items stay in ready.
TEST_F(Settle, AStopBetweenRecordsEndsTheBatchUnfiled) {
  ready({"A", "B"});
  sv::Host h;
  h.record = [](const sv::Record &r, int) {
    if (r.kind == 'D') px_engine_request_stop();
    return sv::RecordAnswer{};
  };
  EXPECT_EQ(pass(h), -1);
  EXPECT_EQ(details(0).size(), 1u);
  EXPECT_EQ(in(s->ready), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  EXPECT_TRUE(in(s->done).empty());
}

// A NAK for detail 0003 (A) and a bad LRC on the trailer's reply each make the engine send again.
// The host still logs one batch of two details, with no duplicates.
TEST_F(Settle, AReplyNakedForItsLrcAndARecordNakedAreSentAgain) {
  ready({"A", "B"});
  sv::Host h;
  h.record = [](const sv::Record &r, int) {
    sv::RecordAnswer a;
    if (r.kind == 'D' && r.seq == "0003") a.fault = sv::Fault::nak;
    if (r.kind == 'T') a.fault = sv::Fault::bad_lrc;
    return a;
  };
  EXPECT_EQ(pass(h), 0);
  EXPECT_EQ(in(s->done), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].details.size(), 2u);
}

}  // namespace
