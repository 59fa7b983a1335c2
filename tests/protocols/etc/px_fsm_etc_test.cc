// ETC+ state handlers driven by px_session_transact over in-memory lines
// with a virtual clock: each call the engine places plugs in a fresh line
// with the host script of that call, so time-outs, lost calls and new
// calls run without real waiting.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "etc/etc_link.h"
#include "etc_fixture.h"
#include "px_batch.h"
#include "px_bathan.h"
#include "px_session_server.h"

namespace {

using namespace etc_test;
using tola_test::ConfigDir;
using tola_test::LogCapture;

/* ---- set-up ------------------------------------------------------------ */

TEST(EtcSetup, InstallsItsHandlersAndBatchesOverTheConnection) {
  ConfigDir cfg("etc+");  // the name in any case
  cfg.set("PhoneNumber", "5551212");
  cfg.write();
  // px_sinit reads the configuration written just above by its name; on failure the assertion
  // prints px_initerror as its message.
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  // The handler table shows the shape of an ETC+ call: both the connected and the offline-done
  // states lead to prepare, online and offline sends share one xmit handler, and errors go to the
  // generic px_fsm_error.
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->protocol, 1);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_etc_prepare);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_etc_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDOFFLINE], &px_fsm_etc_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_etc_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_etc_postresult);
  EXPECT_EQ(s->fsm.f[PX_FSM_OFFLINEDONE], &px_fsm_etc_prepare);
  EXPECT_EQ(s->fsm.f[PX_FSM_ERROR], &px_fsm_error);
  // Batches go through the old-style batch handler with at most 500 records per batch, all on one
  // call, and without an opening request before the records.
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
  ASSERT_NE(s->upload.style, nullptr);
  EXPECT_EQ(s->upload.style->limit, 500);
  EXPECT_NE(s->upload.style->one_call, 0);
  EXPECT_EQ(s->upload.style->open_first, 0);
  px_done(s);
}

/* ---- one authorization ------------------------------------------------- */

struct Flow {
  const char *name;
  std::vector<sim::Script> calls;
  std::string written;  // every byte the engine wrote, all calls
  // Whether transact must return a result; when false, the result must be null and the session
  // hung up.
  bool answered;
  // The rcode the result must carry when answered; ignored otherwise.
  int rcode;
  long long ms;  // the first line's clock at the end (-1: not checked)
};
// Lets googletest name a failing parameter by its flow name instead of dumping the struct's bytes.
void PrintTo(const Flow &f, std::ostream *os) { *os << f.name; }

// Adds a Flow parameter to the Etc fixture, so each flow starts from the fixture's session and
// call list.
class Flows : public Etc, public testing::WithParamInterface<Flow> {};

// Runs one authorization through transact against the flow's host scripts, one script per call the
// engine places.
TEST_P(Flows, Authorization) {
  const Flow &f = GetParam();
  calls.set_scripts(f.calls);
  px_xaction_rec x = authorization();
  LogCapture log;
  px_result r = transact(x);
  EXPECT_EQ(calls.finish(), "");
  // Both sides go through sim::hex so that control bytes such as ENQ, EOT and the LRC show
  // readably in a failure message.
  EXPECT_EQ(sim::hex(calls.written()), sim::hex(f.written));
  // Placed calls must equal the scripts given: every scripted call was used, and the engine placed
  // no extra one.
  EXPECT_EQ(calls.placed(), f.calls.size());
  // Only flows built around a time-out set ms; for example, "no ACK within 4 s" must end with the
  // first line's clock at exactly 4000.
  if (f.ms >= 0) {
    EXPECT_EQ(calls.line(0).now_ms(), f.ms);
  }
  // An answered flow must leave the session in the online-done state with acode 0; an unanswered
  // one must return null with the session back in the uninitialized state.
  if (f.answered) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rcode, f.rcode);
    EXPECT_EQ(r->acode, 0);
    EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  } else {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);  // hung up
  }
  // The captured log of the whole exchange, success or failure, must hold no card number.
  expect_no_card_numbers(log);
  px_result_destroy(r);
}

// The host's side of an authorization up to its reply.
void to_reply(sim::Link &l, const std::string &request = kAuth) {
  l.send_byte(sim::ENQ);
  l.expect(request);
  l.send_byte(sim::ACK);
  l.expect_byte(sim::EOT);
}

// Each flow's written string is every engine write across all its calls in order; for "approval"
// that is the request, the EOT after its ACK, and the ACK of the reply.
INSTANTIATE_TEST_SUITE_P(
    Etc, Flows,
    testing::Values(
        Flow{"approval",
             {[](sim::Link &l) {
               to_reply(l);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             }},
             kAuth + kEot + kAck, true, 0, -1},
        Flow{"decline as text and EOT",
             {[](sim::Link &l) {
               to_reply(l);
               // A body other than kApproval, ended by \x04, must come back as an answered result
               // with rcode 1.
               l.send_frame("0100000" + kFs + "DECLINED\x04");
               l.expect_byte(sim::ACK);
             }},
             kAuth + kEot + kAck, true, 1, -1},
        Flow{"text cut before its EOT is no approval",
             {[](sim::Link &l) {
               to_reply(l);
               // The text stops before its \x04: the frame is still ACKed and answered, but its
               // rcode is 1 and not 0.
               l.send_frame("0000000" + kFs + "APPROV");
               l.expect_byte(sim::ACK);
             }},
             kAuth + kEot + kAck, true, 1, -1},
        Flow{"NAK: the very same bytes again",
             {[](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               l.send_byte(sim::NAK);
               l.expect(kAuth);
               l.send_byte(sim::ACK);
               l.expect_byte(sim::EOT);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             }},
             kAuth + kAuth + kEot + kAck, true, 0, -1},
        Flow{"a byte neither ACK nor NAK: sent again",
             {[](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // A '?' is treated like a NAK, so the request goes a second time.
               l.send("?");
               l.expect(kAuth);
               l.send_byte(sim::ACK);
               l.expect_byte(sim::EOT);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             }},
             kAuth + kAuth + kEot + kAck, true, 0, -1},
        Flow{"NAKed six times: hang up",
             {[](sim::Link &l) {
               // The engine sends the request six times in all and hangs up after the sixth NAK,
               // without a seventh send and without a result.
               l.send_byte(sim::ENQ);
               for (int i = 0; i < 6; ++i) {
                 l.expect(kAuth);
                 l.send_byte(sim::NAK);
               }
               l.expect_hangup();
             }},
             kAuth + kAuth + kAuth + kAuth + kAuth + kAuth, false, 0, -1},
        Flow{"bad LRC: NAK, then the good reply",
             {[](sim::Link &l) {
               to_reply(l);
               // The frame's LRC does not match, so the engine writes NAK instead of ACK and reads
               // the reply again; the good reply that follows is ACKed.
               l.send(sim::bad_frame("0000000" + kFs + "6"));
               l.expect_byte(sim::NAK);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             }},
             kAuth + kEot + kNak + kAck, true, 0, -1},
        Flow{"host messages before ENQ are acknowledged",
             {[](sim::Link &l) {
               l.send_frame("HELLO");
               l.expect_byte(sim::ACK);
               // The bare "noise" bytes between the framed messages draw no write: only framed
               // messages are ACKed.
               l.send("noise");
               l.send_frame("AGAIN");
               l.expect_byte(sim::ACK);
               to_reply(l);
               l.send(kApproval);
               l.expect_byte(sim::ACK);
             }},
             kAck + kAck + kAuth + kEot + kAck, true, 0, -1},
        Flow{"a third host message before ENQ hangs up",
             {[](sim::Link &l) {
               for (int i = 0; i < 2; ++i) {
                 l.send_frame("MSG");
                 l.expect_byte(sim::ACK);
               }
               // The third framed message gets no ACK and ends the call, so the engine wrote only
               // two ACKs.
               l.send_frame("MSG");
               l.expect_hangup();
             }},
             kAck + kAck, false, 0, -1},
        Flow{"no ENQ within 15 s: one ACK, the exchange ends",
             {[](sim::Link &l) {
               // With no ENQ the engine waits 15 s, writes one ACK and hangs up at once, so the
               // clock ends at 15000.
               l.expect_byte(sim::ACK, 16000);
               l.expect_hangup();
             }},
             kAck, false, 0, 15000},
        Flow{"a host message, then 15 s of silence: hang up",
             {[](sim::Link &l) {
               // After the message's ACK, 15 s of silence leads straight to a hang-up without a
               // second ACK: only one ACK is written.
               l.send_frame("MSG");
               l.expect_byte(sim::ACK);
               l.expect_hangup(20000);
             }},
             kAck, false, 0, 15000},
        Flow{"EOT instead of ENQ: the next call",
             {[](sim::Link &l) {
                // The first call wrote nothing before the EOT ended it, so the whole written
                // string comes from the second call.
                l.send_byte(sim::EOT);
                l.expect_hangup();
              },
              [](sim::Link &l) {
                to_reply(l);
                l.send(kApproval);
                l.expect_byte(sim::ACK);
              }},
             kAuth + kEot + kAck, true, 0, -1},
        Flow{"no ACK within 4 s: hang up",
             {[](sim::Link &l) {
               l.send_byte(sim::ENQ);
               l.expect(kAuth);
               // The engine gives up 4 s after writing the request, well inside the host's 5 s
               // window.
               l.expect_hangup(5000);
             }},
             kAuth, false, 0, 4000},
        Flow{"no reply within 30 s: hang up",
             {[](sim::Link &l) {
               to_reply(l);
               l.expect_hangup(31000);
             }},
             kAuth + kEot, false, 0, 30000},
        Flow{"30 s of silence inside the reply: hang up",
             {[](sim::Link &l) {
               // The clock ends at 88000 = 29000 + 29000 + 30000: each received chunk restarts the
               // 30 s wait, so only the last 30 s of silence ends the call.
               to_reply(l);
               l.pause(29000);
               l.send(kApproval.substr(0, 10));
               l.pause(29000);
               l.send(kApproval.substr(10, 10));
               l.expect_hangup(31000);
             }},
             kAuth + kEot, false, 0, 88000},
        Flow{"the LRC never comes",
             {[](sim::Link &l) {
               to_reply(l);
               // Everything but the LRC arrives; the engine waits the full 30 s and then hangs up
               // without ACK or NAK.
               l.send(kApproval.substr(0, kApproval.size() - 1));
               l.expect_hangup(31000);
             }},
             kAuth + kEot, false, 0, 30000},
        Flow{"a reply longer than its buffer: hang up",
             {[](sim::Link &l) {
               to_reply(l);
               // The body is 7 + 1 + 300 = 308 bytes, past the reply buffer: the engine hangs up
               // without answering the frame.
               l.send_frame("0000000" + kFs + std::string(300, 'x'));
               l.expect_hangup();
             }},
             kAuth + kEot, false, 0, -1},
        Flow{"a reply that fills its buffer exactly",
             {[](sim::Link &l) {
               to_reply(l);
               // The body starts at 11 bytes, seven digits, FS, and "NO\x04", and is padded with
               // 241 'z' to 252, the size at which the frame is still read whole.
               std::string body = "0100000" + kFs + "NO\x04";
               body += std::string(252 - body.size(), 'z');  // 252 bytes and the ETX after the STX
               l.send_frame(body);
               l.expect_byte(sim::ACK);
             }},
             kAuth + kEot + kAck, true, 1, -1},
        Flow{"a read error while waiting for the reply",
             {[](sim::Link &l) {
               to_reply(l);
               // A read error of -17 while the reply is awaited ends the exchange with no result.
               l.inject_read_error(-17);
               l.expect_hangup();
             }},
             kAuth + kEot, false, 0, -1},
        Flow{"the line drops inside the reply",
             {[](sim::Link &l) {
               to_reply(l);
               // Only the first 12 bytes of the reply arrive before the line drops, so no result
               // comes back.
               l.send(kApproval.substr(0, 12));
               l.drop();
             }},
             kAuth + kEot, false, 0, -1},
        Flow{"a host that chatters without ENQ",
             {[](sim::Link &l) {
               // 5000 bytes with no ENQ get no ACK; the engine writes nothing and hangs up.
               l.send(std::string(5000, 'z'));
               l.expect_hangup();
             }},
             "", false, 0, -1},
        Flow{"EOT on every call: three calls, then the exchange fails",
             {[](sim::Link &l) { l.send_byte(sim::EOT); }, [](sim::Link &l) { l.send_byte(sim::EOT); },
              [](sim::Link &l) { l.send_byte(sim::EOT); }},
             "", false, 0, -1}),
    [](const testing::TestParamInfo<Flow> &i) {
      std::string n;
      // Test names must be identifiers, so each non-alphanumeric character becomes '_'; for
      // example "NAK: the very same bytes again" becomes NAK__the_very_same_bytes_again. The cast
      // keeps isalnum away from negative char values.
      for (const char *p = i.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

/* ---- the line's faults around the request and the ENQ ----------------- */

// The host's side of an exchange, given the line so that it can make the
// engine's writes fail at the moment it chooses.
using FaultScript = std::function<void(sim::Link &, sim::MemLine &)>;

struct LineFault {
  const char *name;
  bool next;  // the exchange is the call's second, after an approval
  // Runs after the optional first exchange, on the same call and line.
  FaultScript host;
  std::string written;  // what the engine wrote in this exchange
  // Whether transact must return a result for this exchange.
  bool answered;
  const char *logged;  // a log line that must show ("": none checked)
  int error;           // fsm.error afterwards (0: not checked)
};
void PrintTo(const LineFault &f, std::ostream *os) { *os << f.name; }

// Adds a LineFault parameter to the Etc fixture.
class LineFaults : public Etc, public testing::WithParamInterface<LineFault> {};

// One authorization, optionally after an approved one on the same call, with the host script able
// to make the engine's writes fail on its line.
TEST_P(LineFaults, Authorization) {
  const LineFault &f = GetParam();
  // Set by on_line when the call's line is made; the script dereferences it, so on_line must run
  // for that line before the script does.
  sim::MemLine *mem = nullptr;
  calls.on_line = [&mem](sim::MemLine &l) { mem = &l; };
  calls.set_scripts({[&f, &mem](sim::Link &l) {
    if (f.next) {
      to_reply(l, kAuthMore);
      l.send(kApproval);
      l.expect_byte(sim::ACK);
    }
    f.host(l, *mem);
  }});
  // The first exchange's bytes prefix the expected string, since calls.written() holds every write
  // on the call.
  const std::string before = f.next ? kAuthMore + kEot + kAck : "";
  px_xaction_rec first = authorization("A1"), x = authorization();
  // With multi set, the call stays open for a next transaction and the host expects kAuthMore
  // rather than kAuth.
  first.multi = 1;
  if (f.next) {
    px_result r = transact(first);
    ASSERT_NE(r, nullptr);
    px_result_destroy(r);
  }
  // Clears any error left by the first exchange, so the later check sees only the faulted
  // exchange's code.
  s->fsm.error = 0;
  LogCapture log;
  px_result r = transact(x);
  EXPECT_EQ(calls.finish(), "");
  // A faulted exchange ends without a second call.
  EXPECT_EQ(calls.placed(), 1u);
  EXPECT_EQ(sim::hex(calls.written()), sim::hex(before + f.written));
  EXPECT_EQ(r != nullptr, f.answered);
  if (r) {
    EXPECT_EQ(r->rcode, 0);
  }
  if (*f.logged) {
    EXPECT_TRUE(log.contains(f.logged)) << log.dump();
  }
  if (f.error) {
    EXPECT_EQ(s->fsm.error, f.error);
  }
  px_result_destroy(r);
}

// The LRC of the frame STX 'M' ETX: the XOR of 'M' and ETX (0x03), with the STX left out.
const std::string kMessageLrc(1, static_cast<char>('M' ^ 0x03));

INSTANTIATE_TEST_SUITE_P(
    Etc, LineFaults,
    testing::Values(
        LineFault{"the ACK of a host message cannot be written",
                  false,
                  [](sim::Link &l, sim::MemLine &m) {
                    // From here the engine's writes fail with -5, so the ACK of the message cannot
                    // go out; the -5 must end up in fsm.error and the prepare handler must log it.
                    m.fail_writes(-5, 100);
                    l.send_frame("MSG");
                    l.expect_hangup();
                  },
                  "", false, "fsm_etc:prepare write error", -5},
        LineFault{"a read error while the ACK of the request is awaited",
                  false,
                  [](sim::Link &l, sim::MemLine &) {
                    l.send_byte(sim::ENQ);
                    l.expect(kAuth);
                    // The read fails while xmit waits for the request's ACK, and its -17 becomes
                    // fsm.error.
                    l.inject_read_error(-17);
                    l.expect_hangup();
                  },
                  kAuth, false, "fsm_etc:xmit:read error", -17},
        LineFault{"the EOT after the request cannot be written",
                  false,
                  [](sim::Link &l, sim::MemLine &m) {
                    l.send_byte(sim::ENQ);
                    l.expect(kAuth);
                    // The request was already written whole; only the EOT that follows the host's
                    // ACK fails.
                    m.fail_writes(-5, 100);
                    l.send_byte(sim::ACK);
                    l.expect_hangup();
                  },
                  kAuth, false, "px_fsm:xmit[EOT] write error", -5},
        LineFault{"every host message before the next ENQ is acknowledged",
                  true,
                  [](sim::Link &l, sim::MemLine &) {
                    // After an approval, all three framed messages get an ACK before the ENQ; the
                    // limit of two messages seen in the first exchange does not apply here.
                    for (const char *m : {"M1", "M2", "M3"}) {
                      l.send_frame(m);
                      l.expect_byte(sim::ACK);
                    }
                    to_reply(l);
                    l.send(kApproval);
                    l.expect_byte(sim::ACK);
                  },
                  kAck + kAck + kAck + kAuth + kEot + kAck, true, "", 0},
        LineFault{"a message's LRC after a silence is still acknowledged",
                  true,
                  [](sim::Link &l, sim::MemLine &) {
                    // The frame comes without its LRC; after 4 s the engine ACKs the silence, and
                    // when the LRC arrives it ACKs the message too, two ACKs in all.
                    l.send("\x02M\x03");
                    l.expect_byte(sim::ACK, 5000);  // the silence's
                    l.send(kMessageLrc);
                    l.expect_byte(sim::ACK);  // the message's
                    to_reply(l);
                    l.send(kApproval);
                    l.expect_byte(sim::ACK);
                  },
                  kAck + kAck + kAuth + kEot + kAck, true, "", 0},
        LineFault{"a read error before the next ENQ",
                  true,
                  [](sim::Link &l, sim::MemLine &) {
                    // The read error comes in the postresult state, while the engine waits for the
                    // next ENQ.
                    l.inject_read_error(-17);
                    l.expect_hangup();
                  },
                  "", false, "fsm_etc:postresult read error", -17},
        LineFault{"a host that chatters before the next ENQ",
                  true,
                  [](sim::Link &l, sim::MemLine &) {
                    // The postresult handler gives up after 4096 bytes without ENQ or EOT and logs
                    // that; no error code is checked.
                    l.send(std::string(5000, 'z'));
                    l.expect_hangup();
                  },
                  "", false, "fsm_etc:postresult: no ENQ or EOT from the host within 4096 bytes", 0},
        LineFault{"the ACK of a silence before the next ENQ cannot be written",
                  true,
                  [](sim::Link &l, sim::MemLine &m) {
                    // The silence before the next ENQ calls for an ACK, whose write fails with -5
                    // and ends the call.
                    m.fail_writes(-5, 100);
                    l.expect_hangup(5000);
                  },
                  "", false, "fsm_etc:postresult write error", -5}),
    [](const testing::TestParamInfo<LineFault> &i) {
      std::string n;
      for (const char *p = i.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST_F(Etc, AShortWriteOfTheRequestIsALineFailure) {
  // The request's write is cut short at 20 bytes.
  calls.on_line = [](sim::MemLine &l) { l.fail_writes(20); };  // the request's write takes 20 bytes
  calls.set_scripts({[](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth.substr(0, 20));
    l.expect_hangup();
  }});
  px_xaction_rec x = authorization();
  LogCapture log;
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(calls.finish(), "");
  // A short write counts as a line failure: no EOT follows and the request is not sent again.
  EXPECT_EQ(calls.written(), kAuth.substr(0, 20));  // no EOT, nothing sent again
  EXPECT_TRUE(log.contains("fsm_etc:xmit write error")) << log.dump();
}

// `naks` counts refused replies across transactions: three in one and one
// in the next make four, and the fourth NAK hangs up.
TEST_F(Etc, TheFourthRefusedReplyHangsUpEvenInALaterTransaction) {
  calls.set_scripts({[](sim::Link &l) {
    l.send_byte(sim::ENQ);
    // The host parses the frame instead of matching bytes, since these requests carry the invoices
    // A1 and A2 rather than kAuth's.
    sim::etc::parse(l.read_frame());
    l.send_byte(sim::ACK);
    l.expect_byte(sim::EOT);
    for (int i = 0; i < 3; ++i) {
      l.send(sim::bad_frame("0000000" + kFs + "6"));
      l.expect_byte(sim::NAK);
    }
    l.send(kApproval);
    l.expect_byte(sim::ACK);
    l.send_byte(sim::ENQ);
    sim::etc::parse(l.read_frame());
    l.send_byte(sim::ACK);
    l.expect_byte(sim::EOT);
    l.send(sim::bad_frame("0000000" + kFs + "6"));
    l.expect_byte(sim::NAK);
    l.expect_hangup();
  }});
  px_xaction_rec first = authorization("A1"), second = authorization("A2");
  first.multi = 1;
  px_result r = transact(first);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(s->naks, 3);
  px_result_destroy(r);
  EXPECT_EQ(transact(second), nullptr);
  EXPECT_EQ(s->naks, 0);
  EXPECT_EQ(calls.finish(), "");
  // The whole sequence, both transactions, stays on one call.
  EXPECT_EQ(calls.placed(), 1u);
}

// The next transaction of a call waits 4 s for the host's ENQ, ACKs once,
// and after 4 s more hangs up: the transaction goes on a new call.
TEST_F(Etc, SilenceBeforeTheNextTransactionGetsOneAckThenANewCall) {
  calls.set_scripts({[](sim::Link &l) {
                     to_reply(l, kAuthMore);
                     l.send(kApproval);
                     l.expect_byte(sim::ACK);
                     // The engine waits 4 s for an ENQ, writes one ACK, waits 4 s more and hangs
                     // up.
                     l.expect_byte(sim::ACK, 5000);
                     l.expect_hangup(5000);
                   },
                   [](sim::Link &l) {
                     to_reply(l);
                     l.send(kApproval);
                     l.expect_byte(sim::ACK);
                   }});
  px_xaction_rec first = authorization(), second = authorization();
  first.multi = 1;
  px_result r = transact(first);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  const long long before = calls.line(0).now_ms();
  r = transact(second);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  // 8000 = 4000 before the ACK + 4000 after it, all on the first line's clock.
  EXPECT_EQ(calls.line(0).now_ms() - before, 8000);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_EQ(calls.placed(), 2u);
  // The first line holds the first exchange's bytes and the single ACK of the silence, and nothing
  // of the second transaction.
  EXPECT_EQ(calls.line(0).written(), kAuthMore + kEot + kAck + kAck);
}

// A call carries online requests or offline records, never both.
TEST_F(Etc, AnOfflineRecordAfterAnAuthorizationGoesOnANewCall) {
  calls.set_scripts({[](sim::Link &l) {
                     to_reply(l, kAuthMore);
                     l.send(kApproval);
                     l.expect_byte(sim::ACK);
                     // The first call ends once the offline record is due.
                     l.expect_hangup();
                   },
                   [](sim::Link &l) {
                     l.send_byte(sim::ENQ);
                     sim::etc::Request q = sim::etc::parse(l.read_frame());
                     if (q.kind != sim::etc::Kind::record) throw sim::Failure("expected an offline record");
                     // An offline record is finished by the host's ACK, without a reply frame.
                     l.send_byte(sim::ACK);
                   }});
  px_xaction_rec a = authorization();
  a.multi = 1;
  px_result r = transact(a);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  px_xaction_rec sale = tola_test::card_xaction("SALE1");
  sale.multi = 1;
  r = transact(sale);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  // The sale goes as an offline record, so the session ends in the offline-done state.
  EXPECT_EQ(s->state, PX_FSM_OFFLINEDONE);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_EQ(calls.placed(), 2u);
}

// The host ends the call after a reply: the next transaction goes on a new call.
TEST_F(Etc, EotBeforeTheNextTransactionMakesANewCall) {
  calls.set_scripts({[](sim::Link &l) {
                       to_reply(l, kAuthMore);
                       l.send(kApproval);
                       l.expect_byte(sim::ACK);
                       // The host's EOT right after the reply ends the call, so the second
                       // authorization needs a new one.
                       l.send_byte(sim::EOT);
                       l.expect_hangup();
                     },
                     [](sim::Link &l) {
                       to_reply(l);
                       l.send(kApproval);
                       l.expect_byte(sim::ACK);
                     }});
  px_xaction_rec first = authorization(), second = authorization();
  first.multi = 1;
  px_result r = transact(first);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  r = transact(second);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_EQ(calls.placed(), 2u);
}

// A stop request ends the resends of a NAKed request.
TEST_F(Etc, AStopRequestEndsTheResends) {
  calls.set_scripts({[](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(kAuth);
    // The stop flag is set while the request is out; the NAK that follows leads to a hang-up and
    // not a resend, so the request is written once.
    px_engine_stop = 1;  // the operator asks for a stop
    l.send_byte(sim::NAK);
    l.expect_hangup();
  }});
  px_xaction_rec x = authorization();
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_EQ(calls.written(), kAuth);
}

// A poll whose item number cannot be read is no poll: the close's answer
// is a decline, acknowledged, and nothing is sent for it.
TEST_F(Etc, APollWithoutAReadableItemIsADecline) {
  // Batch 4 holds one sent record, item 1, so that the close below is built for a batch with
  // content.
  px_batch b = px_batch_create(4);
  px_xaction_rec sent = tola_test::card_xaction("SENT1");
  sent.bnum = 4;
  sent.inum = 1;
  px_batch_sent(b, &sent);
  px_xaction_rec close{};
  px_xaction_close_init(&close);
  px_xaction_close_setbatch(s, &close, b);
  calls.set_scripts({[](sim::Link &l) {
    l.send_byte(sim::ENQ);
    sim::etc::Request q = sim::etc::parse(l.read_frame());
    if (q.kind != sim::etc::Kind::close) throw sim::Failure("expected the close");
    // The reply's leading field holds an 'x' among its digits, so no item can be read from it.
    l.send_frame("10400x0" + kFs + "6");
    l.expect_byte(sim::ACK);
  }});
  LogCapture log;
  px_result r = transact(close);
  ASSERT_NE(r, nullptr);
  // The close's answer counts as an answered decline, acode 0 and rcode 1, and is ACKed with
  // nothing sent for a poll.
  EXPECT_EQ(r->acode, 0);
  EXPECT_EQ(r->rcode, 1);
  px_result_destroy(r);
  EXPECT_EQ(calls.finish(), "");
  EXPECT_TRUE(log.contains("a poll without a readable batch and item")) << log.dump();
  px_batch_destroy(b);
}

TEST_F(Etc, ReadErrorsAndEmptyArgumentsEndTheExchange) {
  LogCapture log;
  calls.set_scripts({[](sim::Link &l) {
    // The read fails in the first state, prepare, and its -17 becomes fsm.error.
    l.inject_read_error(-17);
    l.expect_hangup();
  }});
  px_xaction_rec x = authorization();
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_TRUE(log.contains("fsm_etc:prepare read error")) << log.dump();
  EXPECT_EQ(s->fsm.error, -17);
  // The handlers are then called directly: each empty or invalid argument yields PX_FSM_ERROR and
  // a log line.
  EXPECT_EQ(px_fsm_etc_xmit(s, nullptr, nullptr), PX_FSM_ERROR);
  EXPECT_TRUE(log.contains("Tried to send null transaction!"));
  EXPECT_EQ(px_fsm_etc_recv(s, &x, nullptr), PX_FSM_ERROR);
  EXPECT_TRUE(log.contains("Tried to get response with invalid xact="));
  // In the offline-done state prepare expects a pending offline transaction; with none it fails.
  s->state = PX_FSM_OFFLINEDONE;
  EXPECT_EQ(px_fsm_etc_prepare(s, nullptr, nullptr), PX_FSM_ERROR);
  EXPECT_TRUE(log.contains("Was prepared to send offline xaction, but none pending."));
  px_xaction_rec check{};
  // A check transaction has no ETC+ encoding, so xmit fails on it.
  px_xaction_check_init(&check);
  s->state = PX_FSM_SENDONLINE;
  EXPECT_EQ(px_fsm_etc_xmit(s, &check, nullptr), PX_FSM_ERROR);
  EXPECT_TRUE(log.contains("Unable to encode ETC transaction."));
}

}  // namespace
