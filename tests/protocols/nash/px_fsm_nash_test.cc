// Envoy: the set-up, the state handlers driven by px_session_transact over
// an in-memory line with a virtual clock (time-outs without real waiting),
// the overrides that keep the host's dial numbers, and batch settlement
// against the host script.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nash/nash_settle.h"
#include "nash/nash_link.h"
#include "px_bathan.h"
#include "px_dll.h"
#include "px_engine.h"
#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim_link.h"
#include "sim_memline.h"
#include "sim_nash.h"
#include "tola.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_out.h"

namespace {

namespace sn = sim::nash;
using tola_test::ConfigDir;
using tola_test::Flow;
using tola_test::LogCapture;
using tola_test::queue_get;
using tola_test::queue_put;
using Invoices = std::vector<std::string>;

// Fields within a request are split by the ASCII FS byte; the frames below are built by joining
// fields with it.
const std::string FS = "\x1c";
// Single control bytes as the session writes them: ACK accepts a reply, NAK asks for it again.
const std::string kAck = "\x06", kNak = "\x15";
// The two 11-digit fields match the zero-padded MerchantNo and DeviceID that configure() sets to
// 1, just as the end-to-end test expects "00000012345" for MerchantNo 12345.
const std::string kHead = "VV0" "00000000001" "00000000001";
// The amount 1234 of auth() is written as seven digits, "0001234".
const std::string kAuth = sim::frame(kHead + "954" + FS + "4111111111111111" + FS + "1230" + FS + "0001234" +
                                     "000000" + "1143");
// The framed approval the host scripts send; a flow that sends it expects an ACK back.
const std::string kApproval = sim::frame(sn::approval("123456"));

// Only the card, amount and code of INV1 are fixed here; passing multi 1 is what lets
// FurtherTransactionsOfACallGoWithoutAnotherEnq send a second request on the same call.
px_xaction_rec auth(int multi = 0) {
  px_xaction_rec x = tola_test::card_xaction("INV1", "4111111111111111", 1234, PX_CODE_AUTH);
  x.multi = multi;
  return x;
}

// MerchantNo and DeviceID of 1 produce the two "00000000001" fields of kHead.
void configure(ConfigDir &cfg) {
  cfg.set("MerchantNo", "1");
  cfg.set("DeviceID", "1");
  cfg.set("EntryCapabilities", "M");
}

// px_sinit must put the Nash handlers in the state table and wrap the connect and hang-up slots
// rather than replace them: the overrides sit in fsm while the generic dial-dynamic connect and
// serial hang-up stay in the dll slots underneath.
TEST(NashSetup, InstallsItsHandlersAndWrapsTheDialling) {
  ConfigDir cfg("Nashville");
  configure(cfg);
  cfg.set("ConfigConnection", "DirectDialDyn");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->protocol, 17);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_nash_connectoverride);
  EXPECT_EQ(s->dll.connectslot, &px_fsm_dialdyn_connect);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_nash_hangupoverride);
  EXPECT_EQ(s->dll.hangupslot, &px_fsm_serial_hangup);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_nash_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_nash_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_nash_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_nash_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_nash_awaitrepl);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_batch);
  EXPECT_EQ(s->upload.initbatch, &px_bathan_nash_initbatch);
  EXPECT_EQ(s->upload.performbatch, &px_bathan_nash_performbatch);
  // At start-up the dial numbers are only marked to be loaded, not yet read.
  EXPECT_EQ(s->dll.phonenum.valid, PX_DLL_LOAD);
  int limit = 0;
  // initbatch accepts a null batch and reports the per-batch item limit through the pointer.
  EXPECT_EQ(s->upload.initbatch(s, nullptr, &limit), 0);
  EXPECT_EQ(limit, 999);
  px_done(s);
}

// SetUp and TearDown only forward to LineSession; the fixture's one addition is the configuration
// in the constructor.
class Handlers : public tola_test::LineSession {
 protected:
  Handlers() : LineSession("Nashville") { configure(cfg); }
  void SetUp() override {
    LineSession::SetUp();
  }
  void TearDown() override {
    LineSession::TearDown();
  }
};

class HandlerFlows : public Handlers, public testing::WithParamInterface<Flow> {};

// Each flow runs one auth() transaction against its own host script.
TEST_P(HandlerFlows, Exchange) { run(GetParam(), auth()); }

// Each Flow lists its name, the host script, the exact bytes the session must write, then expected
// outcome values; in the 89-second case the last value equals the sum of the script's pauses,
// 59000 + 3 × 89000 = 326000 ms on the virtual clock.
INSTANTIATE_TEST_SUITE_P(
    Nash, HandlerFlows,
    testing::ValuesIn(tola_test::with(
        tola_test::unanswered_flows(kAuth, kApproval, "\x02" "VV000AA1", {30000, 60000, 90000}),
        {
        Flow{"approval",
             [](sim::Link &l) {
               // The session sends nothing until the host's ENQ arrives.
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"a decline answered 00 is acknowledged",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Code "00" counts as accepted and gets an ACK, yet the flow expects a result code
               // of 1, not 0.
               l.send(sim::frame(sn::code("00", "NODECLINE")));
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 1, 0},
        Flow{"code 05 is not acknowledged",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // No ACK follows a 05, so the expected bytes end with the request alone.
               l.send(sim::frame(sn::code("05")));
             },
             kAuth, 1, true, 1, 0},
        Flow{"bytes before the ENQ and the host's ACK before its reply are passed over",
             [](sim::Link &l) {
               // Modem text and an EOT ahead of the ENQ must be skipped, not treated as a reply.
               l.send("\r\nCONNECT\x04");
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Stray ACKs and other bytes between the request and the STX are discarded.
               l.send("\x06?\x06");
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 0},
        Flow{"NAK and ENQ send the very same request again",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // A NAK makes the session resend the identical frame.
               l.send_byte(sim::NAK);
               l.expect(kAuth);
               // A repeated ENQ also makes it resend the same frame.
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kAuth + kAuth + kAck, 1, true, 0, 0},
        Flow{"a bad LRC is answered with NAK and the repeated reply taken",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // The reply's LRC does not match, so the session must answer NAK and wait for the
               // reply again.
               l.send(sim::bad_frame(sn::approval("123456")));
               l.expect_byte(sim::NAK);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             },
             kAuth + kNak + kAck, 1, true, 0, 0},
        Flow{"89 seconds between the bytes of a reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Each gap stays under the inter-byte time-out, so the reply is still accepted.
               l.pause(59000);
               l.send_byte(sim::STX);
               for (char c : kApproval.substr(1, 3)) {
                 l.pause(89000);
                 l.send(std::string(1, c));
               }
               l.send(kApproval.substr(4));
               l.expect_byte(sim::ACK);
             },
             kAuth + kAck, 1, true, 0, 59000 + 89000LL * 3},
        Flow{"bad LRCs count towards the same bound",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // Three NAKs, then two bad frames each NAKed; the third bad frame ends the exchange
               // with no further NAK and the flow expects failure, so resend requests and bad LRCs
               // share one retry count.
               for (int i = 0; i < 3; ++i) {
                 l.send_byte(sim::NAK);
                 l.expect(kAuth);
               }
               for (int i = 0; i < 2; ++i) {
                 l.send(sim::bad_frame(sn::approval("1")));
                 l.expect_byte(sim::NAK);
               }
               l.send(sim::bad_frame(sn::approval("1")));
             },
             kAuth + kAuth + kAuth + kAuth + kNak + kNak, 1, false, 0, 0}})),
    tola_test::flow_name);

TEST_F(Handlers, ReadErrorsEndTheExchange) {
  // Each of the four read sites is made to fail in turn, and each must log its own message and end
  // the exchange.
  expect_read_errors(auth(), kAuth, kApproval,
                     {"nash_awaitenq read error", "nash_awaitrepl read error", "nash_recv read error",
                      "nash_recv read(lrc) error"});
}

// -5 makes the write fail outright and 10 makes it take only ten bytes of a longer frame; both
// must end the call with no result and the session hung up.
TEST_F(Handlers, AFailedOrShortWriteIsNeverCountedAsSent) {
  for (int code : {-5, 10}) {
    SCOPED_TRACE(code);
    sim::MemLine ml;
    plug(ml);
    ml.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
    ml.fail_writes(code);
    EXPECT_EQ(transact(auth()), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
  }
  // The fixture's own line is plugged back so TearDown finishes it.
  plug(line);
}

TEST_F(Handlers, ARequestThatCannotBeBuiltSendsNothing) {
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  px_xaction_rec x = auth();
  // 10000000 has eight digits, one more than the seven-digit amount field holds.
  x.amount = 10000000;  // past "%07d"
  LogCapture log;
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), "");
  // The virtual clock still reading 0 shows no reply was awaited.
  EXPECT_EQ(line.now_ms(), 0);  // no reply awaited
}

TEST_F(Handlers, FurtherTransactionsOfACallGoWithoutAnotherEnq) {
  // Same layout as kAuth; 500 becomes "0000500".
  const std::string auth2 = sim::frame(kHead + "954" + FS + "5500000000000004" + FS + "1230" + FS + "0000500" +
                                       "000000" + "1143");
  line.start([auth2](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    l.send(sim::frame(sn::code("05")));
    l.expect(auth2);
    l.send(kApproval);
    l.expect_byte(sim::ACK);
  });
  // auth(1) keeps the line up after the decline so x2 can follow on the same call.
  px_result r1 = transact(auth(1));
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->rcode, 1);
  EXPECT_STREQ(r1->text, "ERR 05 - CALL VENDOR SUPPORT");
  px_result_destroy(r1);
  px_xaction_rec x2 = tola_test::card_xaction("INV2", "5500000000000004", 500, PX_CODE_AUTH);
  px_result r2 = transact(x2);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->rcode, 0);
  px_result_destroy(r2);
  EXPECT_EQ(line.finish(), "");
  // Both transactions shared one connection.
  EXPECT_EQ(connects(), 1);
}

/* ---- dial numbers ------------------------------------------------------ */

class DialNumbers : public testing::Test {
 protected:
  // Connect and hang-up are replaced by stubs, so the Nash connect override runs without any line
  // and the test sees only which number it would dial.
  void SetUp() override {
    configure(cfg);
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", "127.0.0.1:9");
    cfg.write();
    s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    s->dll.connectslot = dialled;
    s->dll.hangupslot = hung_up;
    // dialled_number is static and shared by all cases, so it is cleared before each test.
    dialled_number.clear();
  }
  void TearDown() override {
    if (s) px_done(s);
  }
  // Stands in for the dialling step: records the number it would dial.
  static int dialled(px_session sess, px_xaction, px_result) {
    // Only the primary number is recorded.
    dialled_number = sess->dll.phonenum.primary;
    sess->state = PX_FSM_CONNECTED;
    return sess->state;
  }
  static int hung_up(px_session sess, px_xaction, px_result) {
    sess->state = PX_FSM_UNINITIALIZED;
    return sess->state;
  }
  void store(const std::string &primary, const std::string &secondary) {
    // The record holds primary and secondary, each NUL-terminated; "5550100" and "5550111" give 16
    // bytes.
    const std::string rec = primary + '\0' + secondary + '\0';
    ASSERT_EQ(px_dll_store(s, "PHONENUM", rec.data(), static_cast<int>(rec.size())), 0);
  }

  ConfigDir cfg{"Nashville"};
  px_session s = nullptr;
  static std::string dialled_number;
};
std::string DialNumbers::dialled_number;

// No PhoneNumber is configured here, so an empty dialled_number means the configured number was
// used instead of the stored one.
TEST_F(DialNumbers, TheStoredNumberIsDialledWhenDialable) {
  struct Case {
    const char *what;
    std::string stored;
    const char *dialled;
    std::string logged;  // empty: nothing to look for
  };
  // Digits, spaces, parentheses, hyphens and commas are dialable; letters and control bytes are
  // refused, and control bytes are logged in their masked form.
  const Case cases[] = {
      {"none stored", "", "", ""},
      {"a dialable number", "1 (615) 555-0100,,9", "1 (615) 555-0100,,9", ""},
      {"letters", "555CALL", "", "refusing to dial '555CALL'"},
      {"control bytes, masked", "555\r\nATH", "", "refusing to dial '" + wbz::shown("555\r\nATH") + "'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    store(c.stored, "5550111");
    LogCapture log;
    // A refused number still ends in CONNECTED, since the override falls back to the configured
    // number.
    EXPECT_EQ(px_fsm_nash_connectoverride(s, nullptr, nullptr), PX_FSM_CONNECTED);
    EXPECT_EQ(dialled_number, c.dialled);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.dump();
    }
  }
}

// The batch-open reply only fills the session; the hang-up override is what writes the numbers
// out, and the following connect dials them.
TEST_F(DialNumbers, NumbersFromABatchOpenAreStoredAtHangUpAndDialledNextCall) {
  EXPECT_EQ(px_fsm_nash_connectoverride(s, nullptr, nullptr), PX_FSM_CONNECTED);
  EXPECT_EQ(dialled_number, "");
  // What the batch-open reply leaves in the session.
  snprintf(s->dll.phonenum.primary, sizeof s->dll.phonenum.primary, "5550100");
  snprintf(s->dll.phonenum.secondary, sizeof s->dll.phonenum.secondary, "5550111");
  s->dll.phonenum.valid = PX_DLL_STORE;
  EXPECT_EQ(px_fsm_nash_hangupoverride(s, nullptr, nullptr), PX_FSM_UNINITIALIZED);
  // After the store the numbers are marked as in use for this session.
  EXPECT_EQ(s->dll.phonenum.valid, PX_DLL_INSTEP);

  // Another process (the "phonenum" command) sees them.
  void *other = px_init(cfg.name().c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(px_command(other, PX_CMD_PHONENUM, nullptr), 0) << px_textvalue(other);
  EXPECT_NE(std::string(px_textvalue(other)).find("5550100"), std::string::npos) << px_textvalue(other);

  EXPECT_EQ(px_fsm_nash_connectoverride(s, nullptr, nullptr), PX_FSM_CONNECTED);
  EXPECT_EQ(dialled_number, "5550100");

  // Reset there: the next connect reloads and dials the configured number.
  EXPECT_EQ(px_command(other, PX_CMD_PHONENUM, "reset"), 0) << px_textvalue(other);
  px_done(other);
  // After the reset in the other session, this connect reloads the record and finds the configured
  // number again.
  EXPECT_EQ(px_fsm_nash_connectoverride(s, nullptr, nullptr), PX_FSM_CONNECTED);
  EXPECT_EQ(dialled_number, "");
}

/* ---- settlement -------------------------------------------------------- */

class Settlement : public Handlers {
 protected:
  // A fresh log per test, so kinds() holds only this test's requests.
  void SetUp() override {
    Handlers::SetUp();
    log = std::make_shared<sn::Log>();
  }
  static px_xaction_rec sale(const char *inv, int amount, int code = PX_CODE_SALE) {
    px_xaction_rec x = tola_test::card_xaction(inv, "4111111111111111", amount, code);
    // A settled sale needs an approval code, which each detail carries.
    snprintf(x.authcode, sizeof x.authcode, "654321");
    x.time.auth = 1700000000;
    return x;
  }
  void ready(const std::vector<px_xaction_rec> &items) {
    for (const auto &x : items) queue_put(s->ready, x);
  }
  // One settlement pass against the host deciding by `decide`.
  int settle(sn::Decide decide) { return settle_with(sn::host(std::move(decide), log)); }
  // Each pass gets its own MemLine so the host script starts fresh; the fixture's line is plugged
  // back afterwards.
  int settle_with(sim::Script host) {
    last = std::make_unique<sim::MemLine>();
    plug(*last);
    last->start(std::move(host));
    // The batch handler runs the whole pass: open, details, close and the message after the close.
    const int rc = s->upload.batchhandler(s);
    EXPECT_EQ(last->finish(), "");
    plug(line);
    return rc;
  }
  std::vector<std::string> in(const char *queue) { return tola_test::queue_invoices(cfg.name(), queue); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto &e : log->entries()) out.push_back(e.request.kind);
    return out;
  }

  std::shared_ptr<sn::Log> log;
  std::unique_ptr<sim::MemLine> last;
};

TEST_F(Settlement, OneBatchOpenDetailsCloseAndParameterMessage) {
  ready({sale("S1", 1234), sale("S2", 2000), sale("R1", 500, PX_CODE_RETURN)});
  EXPECT_EQ(settle(nullptr), 0);
  // The trailing 960 after the close is the parameter message.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"960", "966", "966", "966", "968", "960"}));
  const auto e = log->entries();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(e[i].request.batch, "00042");
    EXPECT_EQ(e[i].request.record, "0000" + std::to_string(i));
    EXPECT_TRUE(e[i].acked);
  }
  EXPECT_EQ(e[1].request.amount, "0001234");
  EXPECT_EQ(e[1].request.approval, "654321");
  EXPECT_EQ(e[3].request.sale_or_return, "06");
  EXPECT_EQ(e[4].request.batch, "00042");
  EXPECT_EQ(e[4].request.sales, "002");
  // Sales 1234 + 2000 = 3234 are written as eight digits; the return's 500 goes into its own count
  // and total.
  EXPECT_EQ(e[4].request.saletotal, "00003234");
  EXPECT_EQ(e[4].request.returns, "001");
  EXPECT_EQ(e[4].request.returntotal, "00000500");
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX", "R1XXXXXX"}));
  EXPECT_STREQ(s->lastresult.data.close.batchidnum, "00042");
  EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);  // hung up
}

// After each case the items are deleted from ready so the next case starts from the same three
// sales.
TEST_F(Settlement, RefusalsEndTheBatchAndFileNothing) {
  struct Case {
    const char *what;
    std::function<sn::Answer(const sn::Request &)> decide;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"open refused",
       [](const sn::Request &q) {
         return q.kind == "960" ? sn::Answer{sn::Fault::none, sn::code("05")} : sn::answer(q);
       },
       {"960"}},
      {"open without a batch number",
       [](const sn::Request &q) {
         return q.kind == "960" ? sn::Answer{sn::Fault::none, sn::code("00", "1A")} : sn::answer(q);
       },
       {"960"}},
      {"the second detail answered 05",
       [](const sn::Request &q) {
         return q.kind == "966" && q.record == "00002" ? sn::Answer{sn::Fault::none, sn::code("05")} : sn::answer(q);
       },
       {"960", "966", "966"}},
      {"close refused: no parameter message",
       [](const sn::Request &q) {
         return q.kind == "968" ? sn::Answer{sn::Fault::none, sn::closed('R')} : sn::answer(q);
       },
       {"960", "966", "966", "966", "968"}},
      {"close answered 98",
       [](const sn::Request &q) {
         return q.kind == "968" ? sn::Answer{sn::Fault::none, sn::code("98", "OUT OF BALANCE")} : sn::answer(q);
       },
       {"960", "966", "966", "966", "968"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_shared<sn::Log>();
    ready({sale("S1", 100), sale("S2", 200), sale("S3", 300)});
    auto d = c.decide;
    // Every refusal returns 1 and leaves all three items in ready, none in done or bad.
    EXPECT_EQ(settle([d](const sn::Request &q, int) { return d(q); }), 1);
    EXPECT_EQ(kinds(), c.kinds);
    EXPECT_EQ(in("ready"), (Invoices{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
    EXPECT_TRUE(in("done").empty());
    EXPECT_TRUE(in("bad").empty());
    EXPECT_EQ(s->lastresult.rcode, 1);
    for (const char *inv : {"S1", "S2", "S3"}) {
      px_queue_item item = px_queue_find_item(s->ready, inv);
      ASSERT_NE(item, nullptr);
      px_queue_item_delete(s->ready, item);
    }
  }
}

// Only the second 960, the parameter message, is refused; the pass still returns 0 and files the
// items.
TEST_F(Settlement, OnceTheCloseIsAcceptedTheItemsAreSettled) {
  // The host holds the batch: a refused parameter message does not send it
  // again in a new one.
  ready({sale("S1", 100), sale("S2", 200)});
  LogCapture captured;
  auto opens = std::make_shared<int>(0);
  EXPECT_EQ(settle([opens](const sn::Request &q, int) {
              sn::Answer a = sn::answer(q);
              if (q.kind == "960" && ++*opens == 2) a.reply = sn::code("05");
              return a;
            }),
            0);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"960", "966", "966", "968", "960"}));
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX"}));
  EXPECT_STREQ(s->lastresult.data.close.batchidnum, "");
}

TEST_F(Settlement, TotalsPastTheCloseSendNothing) {
  std::vector<px_xaction_rec> items;
  // 11 × 9999999 = 109999989 needs nine digits, past the eight-digit totals of the close; ten
  // items, 99999990, would still fit.
  for (int i = 0; i < 11; ++i) items.push_back(sale(("BIG" + std::to_string(i)).c_str(), 9999999));
  ready(items);
  LogCapture captured;
  EXPECT_EQ(settle_with([](sim::Link &) {}), -1);
  // The check happens before dialling: no connection and no bytes.
  EXPECT_EQ(connects(), 0);
  EXPECT_EQ(last->written(), "");
  EXPECT_EQ(in("ready").size(), 11u);
  EXPECT_TRUE(in("done").empty());
  EXPECT_TRUE(captured.contains("do not fit the close")) << captured.dump();
}

TEST_F(Settlement, ACallLostInTheMiddleOfABatchFilesNothing) {
  ready({sale("S1", 100), sale("S2", 200), sale("S3", 300)});
  // The same three items stay queued across faults, each fault getting a fresh log.
  for (sn::Fault fault : {sn::Fault::drop, sn::Fault::silent, sn::Fault::eot}) {
    SCOPED_TRACE(static_cast<int>(fault));
    log = std::make_shared<sn::Log>();
    EXPECT_EQ(settle([fault](const sn::Request &q, int) {
                sn::Answer a = sn::answer(q);
                if (q.kind == "966" && q.record == "00002") a.fault = fault;
                return a;
              }),
              -1);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"960", "966", "966"}));
    EXPECT_EQ(in("ready"), (Invoices{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
    EXPECT_TRUE(in("done").empty());
  }
  // The next pass starts again from the open.
  log = std::make_shared<sn::Log>();
  // A clean pass after the faults starts again from the open and settles all three.
  EXPECT_EQ(settle(nullptr), 0);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"960", "966", "966", "966", "968", "960"}));
  EXPECT_EQ(in("done"), (Invoices{"S1XXXXXX", "S2XXXXXX", "S3XXXXXX"}));
}

TEST_F(Settlement, AStopAskedForBetweenRecordsEndsTheBatchWithNothingFiled) {
  ready({sale("S1", 100), sale("S2", 200)});
  EXPECT_EQ(settle([](const sn::Request &q, int) {
              // px_engine_stop is checked between records, so the batch ends after the first
              // detail.
              if (q.kind == "966") px_engine_stop = 1;  // a signal while the first detail is answered
              return sn::answer(q);
            }),
            -1);
  // The flag is global and is cleared so later tests are not stopped.
  px_engine_stop = 0;
  EXPECT_EQ(kinds(), (std::vector<std::string>{"960", "966"}));
  EXPECT_EQ(in("ready"), (Invoices{"S1XXXXXX", "S2XXXXXX"}));
  EXPECT_TRUE(in("done").empty());
}

}  // namespace
