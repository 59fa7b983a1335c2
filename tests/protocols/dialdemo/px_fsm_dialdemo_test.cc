// dialdemo: request frames against hand-written goldens, reply decoding,
// and the state handlers driven by px_session_transact over an in-memory
// line with a virtual clock (time-outs without real waiting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "dialdemo/dialdemo_link.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_dialogue.h"
#include "tola_flow.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::Flow;
using tola_test::LogCapture;

// kFs separates the fields of a frame. The other control bytes are what the expected line output
// is built from.
const std::string kFs = "\x1c";
const std::string kAck = "\x06", kNak = "\x15", kEot = "\x04", kEnq = "\x05";

// Builds the transaction on invoice INV1. snprintf copies the approval into authcode, cutting an
// overlong one to fit; the default empty approval leaves authcode empty.
px_xaction_rec xaction(int code, int amount, const char *card, const char *edate, const char *approval = "") {
  px_xaction_rec x = tola_test::card_xaction("INV1", card, amount, code);
  px_xaction_setedate(&x, edate);
  snprintf(x.authcode, sizeof x.authcode, "%s", approval);
  return x;
}

// A negative return from the encoder becomes the text <refused>, so refused and written frames can
// both be checked with one string comparison.
std::string encode(px_xaction_rec x) {
  char buf[PX_DIALDEMO_REQUEST_SIZE];
  int n = px_dialdemo_encode(buf, &x);
  return n < 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

/* ---- request frames ---------------------------------------------------- */

TEST(DialdemoEncode, GoldenFrames) {
  // Amounts are cents printed with two decimals: 1234 becomes 12.34, 5 becomes 0.05, and
  // 2147483647 becomes 21474836.47. The @ field holds 3 for a sale, 1 for an authorization or a
  // void, 2 for a reversal and 4 for a return. A D field follows only when an approval code is
  // set.
  struct Case {
    const char *what;
    px_xaction_rec x;
    std::string golden;
  } cases[] = {
      {"sale, LRC written out", xaction(PX_CODE_SALE, 1234, "4111111111111111", "1201"),
       "\x02@3\x1c" "A12.34\x1c" "B4111111111111111\x1c" "C1201\x03\x01"s},
      {"authorization of 5 cents", xaction(PX_CODE_AUTH, 5, "5500000000000004", "0199"),
       "\x02@1\x1c" "A0.05\x1c" "B5500000000000004\x1c" "C0199\x03\x30"s},
      {"return with an approval code", xaction(PX_CODE_RETURN, 10000, "4111111111111111", "1230", "654321"),
       "\x02@4\x1c" "A100.00\x1c" "B4111111111111111\x1c" "C1230\x1c" "D654321\x03\x6e"s},
      {"reversal", xaction(PX_CODE_REVERSE, 99, "4111111111111111", "1230", "A1"),
       sim::dialdemo::request('2', "0.99", "4111111111111111", "1230", "A1")},
      {"void", xaction(PX_CODE_VOID, 100, "4111111111111111", "1230", "X"),
       sim::dialdemo::request('1', "1.00", "4111111111111111", "1230", "X")},
      {"large amount", xaction(PX_CODE_SALE, 2147483647, "4111111111111111", "1230"),
       sim::dialdemo::request('3', "21474836.47", "4111111111111111", "1230")},
  };
  // Comparing hex dumps makes a wrong control byte or LRC readable in the failure message.
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x)), sim::hex(c.golden)) << c.what;
}

TEST(DialdemoEncode, ControlBytesNeverReachTheFrame) {
  // An ETX or FS inside a field would end the frame or a field early.
  auto x = xaction(PX_CODE_SALE, 100, "4111111111111111", "1230");
  // An ETX inside the card number makes the encoder refuse the whole frame; the byte is not
  // dropped and the frame not shortened.
  x.acc.card.num[3] = '\x03';
  EXPECT_EQ(encode(x), "<refused>");
  x = xaction(PX_CODE_SALE, 100, "4111111111111111", "1230", "12\x1c" "4");
  EXPECT_EQ(encode(x), "<refused>");
}

/* ---- reply decoding ---------------------------------------------------- */

TEST(DialdemoDecode, Replies) {
  // 64 characters is the longest message decoding accepts, so the case with 65 fails.
  const std::string k64(64, 'm');
  // Fields may come in any order. The code must be a single digit, the approval code at most six
  // characters and the message at most 64. On failure the return is 1 and rcode is 1, except that
  // a non-digit code after a good one leaves the earlier code, as 5 in the @5 then @Y case. Fields
  // decoded before the failing one stay, as OK stays in text. Braces, DEL and CR become blanks in
  // the message but fail the approval code.
  struct Case {
    const char *what;
    std::string frame;
    int ret;
    int rcode;
    const char *text;
    const char *authcode;
  } cases[] = {
      {"approval", sim::frame("@0" + kFs + "AAPPROVED" + kFs + "B123456"), 0, 0, "APPROVED", "123456"},
      {"decline code 5", sim::frame("@5" + kFs + "ADECLINED"), 0, 5, "DECLINED", ""},
      {"fields in another order", sim::frame("AOK" + kFs + "B000001" + kFs + "@0"), 0, 0, "OK", "000001"},
      {"code only", sim::frame("@0"), 0, 0, "", ""},
      {"message of 64", sim::frame("@0" + kFs + "A" + k64), 0, 0, k64.c_str(), ""},
      {"message of 65", sim::frame("@0" + kFs + "A" + std::string(65, 'm')), 1, 1, "", ""},
      {"approval code of 7 after the code", sim::frame("@0" + kFs + "AOK" + kFs + "B1234567"), 1, 1, "OK", ""},
      {"approval code of 7 first", sim::frame("B1234567" + kFs + "@0"), 1, 1, "", ""},
      {"a letter for a code", sim::frame("@X" + kFs + "AAPPROVED" + kFs + "B123456"), 1, 1, "", ""},
      {"a blank for a code", sim::frame("@ " + kFs + "AAPPROVED"), 1, 1, "", ""},
      {"an empty code", sim::frame("@" + kFs + "AAPPROVED"), 1, 1, "", ""},
      {"two digits for a code", sim::frame("@00" + kFs + "AAPPROVED"), 1, 1, "", ""},
      {"a late non-digit keeps the earlier code", sim::frame("@5" + kFs + "@Y"), 1, 5, "", ""},
      {"unknown field", sim::frame("@0" + kFs + "ZZZ"), 1, 1, "", ""},
      {"no fields", sim::frame(""), 1, 1, "", ""},
      {"no ETX", "\x02@0\x1c" "AOK"s, 1, 1, "", ""},
      {"braces and control bytes in the message", sim::frame("@0" + kFs + "AOK} x {\x7f\r" + kFs + "B12"), 0, 0,
       "OK  x    ", "12"},
      {"a brace in the approval code", sim::frame("@0" + kFs + "AOK" + kFs + "B12}"), 1, 1, "OK", ""},
      {"a control byte in the approval code", sim::frame("@0" + kFs + "AOK" + kFs + "B1\x01"), 1, 1, "OK", ""},
      {"no STX", "@0\x03"s, 1, 1, "", ""},
  };
  for (const Case &c : cases) {
    px_result_rec r;
    // The 0x5A fill would show in any field that decode leaves alone, acode included, which must
    // come back as 0.
    memset(&r, 0x5A, sizeof r);  // decode clears what the driver left
    EXPECT_EQ(px_dialdemo_decode_frame(c.frame, &r), c.ret) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.acode, 0) << c.what;
    EXPECT_STREQ(r.text, c.text) << c.what;
    EXPECT_STREQ(r.authcode, c.authcode) << c.what;
  }
}

// Each failure logs its cause: a wrong first byte shown in hex and as a character, the letter of
// an unknown field, a field that does not end within its limit, or a code that is not a digit.
TEST(DialdemoDecode, FailuresAreLogged) {
  struct Case {
    std::string frame;
    const char *line;
  } cases[] = {
      {"A\x03"s, "NonFatal error: dialdemo_decode got 0x41 [A] when expecting STX"},
      {sim::frame("@0" + kFs + "Zx"), "NonFatal error: dialdemo_decode got an unknown field (Z)."},
      {sim::frame("B1234567"), "NonFatal error: dialdemo_decode couldn't decode a field."},
      {sim::frame("@A"), "NonFatal error: dialdemo_decode got a response code that is not a digit."},
  };
  for (const Case &c : cases) {
    LogCapture log;
    px_result_rec r;
    EXPECT_EQ(px_dialdemo_decode_frame(c.frame, &r), 1);
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

TEST(DialdemoDecode, TheCInterfaceStopsAtEtxOrNul) {
  px_result_rec r;
  // What follows the ETX (the LRC, anything) is not read.
  std::string f = "\x02@0\x1c" "AOK\x03" "\x7f" "garbage"s;
  EXPECT_EQ(px_dialdemo_decode(f.c_str(), &r, nullptr), 0);
  EXPECT_STREQ(r.text, "OK");
  // A NUL before the ETX ends the frame: a field without its end.
  f = "\x02@0\x1c" "AO"s;
  EXPECT_EQ(px_dialdemo_decode(f.c_str(), &r, nullptr), 1);
  // A null frame pointer returns 1, the same as a malformed frame.
  EXPECT_EQ(px_dialdemo_decode(nullptr, &r, nullptr), 1);
}

TEST(DialdemoDecode, FieldCopies) {
  // The copy takes characters up to FS or ETX, at most max of them, and returns a pointer to that
  // terminator. It returns null when max characters go by with no terminator, or when the string's
  // NUL comes first. In the seven-digit case with max 6, it returns null but still leaves 123456
  // in dst. An empty field gives offset 0.
  struct Case {
    std::string src;
    int max;
    const char *dst;
    long end;  // offset of the FS/ETX returned, -1 for null
  } cases[] = {
      {"123456\x1c" "rest", 6, "123456", 6},
      {"OK\x03", 64, "OK", 2},
      {"\x1c", 6, "", 0},
      {"1234567\x1c", 6, "123456", -1},
      {"12", 6, "12", -1},  // a NUL before any FS or ETX
  };
  for (const Case &c : cases) {
    // dst has room for 64 characters and their terminator, the largest max these cases use.
    char dst[65];
    const char *end = px_dialdemo_decode_field(dst, c.src.c_str(), c.max);
    EXPECT_EQ(end ? end - c.src.c_str() : -1, c.end) << c.src;
    EXPECT_STREQ(dst, c.dst) << c.src;
  }
}

/* ---- the set-up -------------------------------------------------------- */

TEST(DialdemoSetup, InstallsItsHandlersOverTheConnection) {
  ConfigDir cfg("dialdemo");
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  // The setup sets the database type, protocol number and connection method shown here. The serial
  // and dial handlers cover initialization, connect and hang-up, and dialdemo's own handlers cover
  // the ENQ wait, sending, the reply wait and receiving. Both SENDONLINE and ONLINEDONE lead to
  // the send handler.
  EXPECT_EQ(s->dbtype, PX_DBTYPE_ACH);
  EXPECT_EQ(s->protocol, 18);
  EXPECT_EQ(s->connmethod, 1);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_dialdemo_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_dialdemo_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_dialdemo_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_dialdemo_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_dialdemo_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_CLEAREDBATCH], &px_fsm_serial_hangup);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_serial_hangup);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_simple);
  px_done(s);
}

/* ---- the handlers over an in-memory line ------------------------------- */

const std::string kSale = "\x02@3\x1c" "A12.34\x1c" "B4111111111111111\x1c" "C1201\x03\x01"s;
// sim::frame wraps the fields with a good LRC; sim::bad_frame, used below, gives the same frame
// with a bad one.
const std::string kApproved = sim::frame("@0" + kFs + "AAPPROVED" + kFs + "B123456");

// Handlers drives the dialdemo session s over DialogueTest's in-memory line, whose clock is
// virtual, so time-outs pass without real waiting.
class Handlers : public tola_test::DialogueTest {
 protected:
  Handlers() : DialogueTest("dialdemo") {}
  // One exchange of a sale of 12.34 (multi 0 unless said).
  px_result transact(int multi = 0, px_xaction_rec x = xaction(PX_CODE_SALE, 1234, "4111111111111111", "1201")) {
    // The default transaction encodes to exactly kSale, so host scripts can expect that frame byte
    // for byte.
    return DialogueTest::transact(x, multi);
  }
};

class HandlerFlows : public Handlers, public testing::WithParamInterface<Flow> {};

// Each Flow runs its host script against one transact, then checks the bytes the driver wrote and
// the values listed after them.
TEST_P(HandlerFlows, Exchange) { tola_test::run_flow(GetParam(), line, s, [&] { return transact(); }); }

const std::string kDeclined = sim::frame("@5" + kFs + "ADECLINED");

// The exchanges of the ENQ dialogue, with dialdemo's frames.
const tola_test::DialogueFrames kFrames = {
    "dialdemo", kSale, "@0" + kFs + "AAPPROVED" + kFs + "B123456", "@5" + kFs + "ADECLINED", 5, "DECLINED"};

// Takes the shared ENQ dialogue flows for kFrames and adds a reply whose code is not a digit: the
// driver still ACKs it, but it counts as a decline with rcode 1.
std::vector<Flow> dialogue_flows() {
  auto v = tola_test::dialogue_flows(kFrames);
  v.push_back({"a code that is not a digit is a decline",
               [](sim::Link &l) {
                 l.send_byte(sim::ENQ);
                 l.expect(kSale);
                 l.send_frame("@?" + kFs + "AAPPROVED" + kFs + "B123456");
                 l.expect_byte(sim::ACK);
               },
               kSale + kAck + kEot, 1, true, 1});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Dialogue, HandlerFlows, testing::ValuesIn(dialogue_flows()), tola_test::flow_name);

INSTANTIATE_TEST_SUITE_P(
    Dialdemo, HandlerFlows,
    testing::Values(
        Flow{"approval",
             [](sim::Link &l) {
               // As the cases show, the values after the written bytes are the number of calls,
               // whether a result came back, and its rcode: 5 for the decline, and no result for a
               // silent or broken host.
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               l.send(kApproved);
               l.expect_byte(sim::ACK);
               l.expect_byte(sim::EOT);
             },
             kSale + kAck + kEot, 1, true, 0},
        Flow{"decline",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               l.send(kDeclined);
               l.expect_byte(sim::ACK);
             },
             kSale + kAck + kEot, 1, true, 5},
        Flow{"noise before ENQ and ACKs before the reply",
             [](sim::Link &l) {
               l.send("\r\nxyz");
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               // Stray ACKs and other bytes while the driver waits for the reply are passed over,
               // and the reply that follows is still taken.
               l.send(kAck + kAck + "?");
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kSale + kAck + kEot, 1, true, 0},
        Flow{"bad LRC answered with NAK, the resent reply taken",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               // The driver answers the bad LRC with NAK and accepts the good frame sent again, so
               // a NAK comes between kSale and the final ACK.
               l.send(sim::bad_frame("@0" + kFs + "AAPPROVED" + kFs + "B123456"));
               l.expect_byte(sim::NAK);
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kSale + kNak + kAck + kEot, 1, true, 0},
        Flow{"NAK and ENQ from the host resend the request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               // A NAK and a later ENQ from the host each make the driver send kSale again, three
               // copies in all.
               l.send_byte(sim::NAK);
               l.expect(kSale);
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kSale + kSale + kSale + kAck + kEot, 1, true, 0},
        Flow{"EOT instead of a reply: a second call with the same request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               // An EOT where the reply should be ends the call, and a second call sends the same
               // kSale.
               l.send_byte(sim::EOT);
               l.send_byte(sim::ENQ);  // the second call
               l.expect(kSale);
               l.send(kApproved);
               l.expect_byte(sim::ACK);
             },
             kSale + kSale + kAck + kEot, 2, true, 0},
        Flow{"a code that is not a digit is a decline",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               l.send_frame("@?" + kFs + "AAPPROVED" + kFs + "B123456");
               l.expect_byte(sim::ACK);
             },
             kSale + kAck + kEot, 1, true, 1},
        Flow{"silent host: no ENQ", [](sim::Link &) {}, "", 1, false, 0},
        Flow{"silent host: no answer to the request",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
             },
             kSale, 1, false, 0},
        Flow{"host stops in the middle of the reply",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               // A reply that stops after six bytes ends in a time-out: only kSale was written,
               // with no ACK or NAK.
               l.send(kApproved.substr(0, 6));
             },
             kSale, 1, false, 0},
        Flow{"the LRC never comes",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               l.send(kApproved.substr(0, kApproved.size() - 1));
             },
             kSale, 1, false, 0},
        Flow{"a reply without ETX within the buffer",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               // More than 1100 bytes with no ETX fail the exchange instead of being read without
               // end.
               l.send("\x02@0\x1c" "A" + std::string(1100, 'x'));
             },
             kSale, 1, false, 0},
        Flow{"the line drops mid-frame",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               l.send(kApproved.substr(0, 8));
               l.drop();
             },
             kSale, 1, false, 0},
        Flow{"a read error while waiting for the answer",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               l.inject_read_error(-17);
             },
             kSale, 1, false, 0},
        Flow{"the request is resent at most five times",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               // The first send and five resends make six copies of kSale, and the sixth NAK ends
               // the exchange with no result.
               for (int i = 0; i < 6; ++i) {
                 l.expect(kSale);
                 l.send_byte(sim::NAK);
               }
             },
             kSale + kSale + kSale + kSale + kSale + kSale, 1, false, 0},
        Flow{"a reply refused for its LRC at most five times",
             [](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kSale);
               // The first five bad frames are each answered with NAK; the sixth ends the exchange
               // with no NAK.
               for (int i = 0; i < 6; ++i) l.send(sim::bad_frame("@0"));
             },
             kSale + kNak + kNak + kNak + kNak + kNak, 1, false, 0},
        Flow{"EOT on every call ends after three calls",
             [](sim::Link &l) {
               for (int i = 0; i < 3; ++i) {
                 // After the third EOT the driver gives up: each of the three calls sent kSale and
                 // none got a reply.
                 l.send_byte(sim::ENQ);
                 l.expect(kSale);
                 l.send_byte(sim::EOT);
               }
             },
             kSale + kSale + kSale, 3, false, 0},
        Flow{"a host that chatters without ENQ",
             [](sim::Link &l) { l.send(std::string(5000, 'z')); }, "", 1, false, 0}),
    tola_test::flow_name);

TEST_F(Handlers, SilentHostTimesOutAfterTwentySeconds) {
  // After twenty seconds of virtual time with no answer, the driver logs the missing answer as
  // non-fatal and then the protocol error as fatal, and transact returns null.
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kSale);
  });
  LogCapture log;
  px_result r = transact();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.now_ms(), 20000);  // virtual: one wait of 200 tenths
  EXPECT_TRUE(log.contains("NonFatal error: dialdemo_awaitrepl: no answer from the host")) << log.dump();
  EXPECT_TRUE(log.contains("Fatal error: protocol error")) << log.dump();
}

TEST_F(Handlers, EachByteOfTheReplyHasItsOwnTimeOut) {
  // 19 seconds between bytes keeps the exchange going.
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kSale);
    for (char c : kApproved) {
      // Each 19000 ms pause stays under the 20-second limit, which the test name says starts again
      // for every byte, so the slow reply is still approved.
      l.pause(19000);
      l.send(std::string(1, c));
    }
    l.expect_byte(sim::ACK);
  });
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

TEST_F(Handlers, UnexpectedBytesAreLoggedByName) {
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kSale);
    // The A and the CR are each logged as a warning with the byte in hex and by name, and the
    // exchange goes on to the real reply.
    l.send("A\r");
    l.send(kApproved);
    l.expect_byte(sim::ACK);
  });
  LogCapture log;
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("Warning: dialdemo_awaitrepl: expected ACK or NAK, got 0x41 [A]")) << log.dump();
  EXPECT_TRUE(log.contains("Warning: dialdemo_awaitrepl: expected ACK or NAK, got 0x0D [<CR>]")) << log.dump();
}

// A failing read is logged with what was being awaited.
TEST_F(Handlers, ReadErrorsNameWhatWasAwaited) {
  struct Case {
    const char *what;
    sim::Script host;
    const char *line;
  };
  const Case cases[] = {
      {"the ENQ", [](sim::Link &l) { l.inject_read_error(-17); }, "NonFatal error: dialdemo_awaitenq:read: "},
      {"the answer",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kSale);
         l.inject_read_error(-17);
       },
       "NonFatal error: dialdemo_awaitrepl:read: "},
      {"the reply's body",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kSale);
         l.send(kApproved.substr(0, 4));
         l.inject_read_error(-17);
       },
       "NonFatal error: dialdemo_recv:read: "},
      {"the reply's LRC",
       [](sim::Link &l) {
         l.send_byte(sim::ENQ);
         l.expect(kSale);
         l.send(kApproved.substr(0, kApproved.size() - 1));
         l.inject_read_error(-17);
       },
       "NonFatal error: dialdemo_recv:read(lrc): "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new MemLine plugged into s, with the state reset to UNINITIALIZED, so every
    // script starts from the first state with nothing left over from the previous case.
    sim::MemLine ml;
    ml.plug(s);
    s->state = PX_FSM_UNINITIALIZED;
    ml.start(c.host);
    LogCapture log;
    EXPECT_EQ(transact(), nullptr);
    EXPECT_EQ(ml.finish(), "");
    // The expected text names the handler whose read failed, and for the reply tells the body read
    // apart from the LRC read.
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
}

TEST_F(Handlers, MultiKeepsTheCallForTheNextTransaction) {
  const auto second = xaction(PX_CODE_AUTH, 5, "5500000000000004", "0199");
  const std::string kAuth = "\x02@1\x1c" "A0.05\x1c" "B5500000000000004\x1c" "C0199\x03\x30"s;
  // transact(1) keeps the call open after the sale, so the 5-cent authorization goes out as kAuth
  // on that same call.
  tola_test::check_two_on_one_call(kFrames, kAuth, line, s, [this] { return transact(1); },
                                   [&] { return transact(0, second); });
}

TEST_F(Handlers, FailedWritesOfControlBytesAreRetried) {
  sim::MemLine &ml = line;
  line.start([&ml](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kSale);
    // Even with two failed writes, the host still receives exactly one ACK and then EOT, and the
    // sale comes back approved.
    ml.fail_writes(-17, 2);  // the first two writes of the ACK fail
    l.send(kApproved);
    l.expect_byte(sim::ACK);
    l.expect_byte(sim::EOT);
  });
  px_result r = transact();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

TEST_F(Handlers, NoTransactionIsAnError) { tola_test::check_no_transaction(line, s); }

}  // namespace
