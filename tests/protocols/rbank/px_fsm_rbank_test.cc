// Royal Bank state handlers driven by px_session_transact over an in-memory
// line with a virtual clock: replies, bad LRCs, NAKs, completions, retries,
// `multi`, time-outs, and the bounds on resending.
#include <cstring>
#include <functional>
#include <string>

#include "px_dll.h"
#include "px_fsm_rbank_fixture.h"

namespace {

using namespace rbank_test;
using tola_test::LogCapture;

struct Flow {
  const char *name;
  sim::Script host;
  std::string written;  // every byte the terminal wrote
  bool answered;
  int rcode;
  const char *rcodec;
  int sent = 1;  // the host took the request with a reply
};
// gtest finds this by argument-dependent lookup in the same namespace and prints the case name in
// failure messages instead of dumping the struct, which holds a std::function.
void PrintTo(const Flow &f, std::ostream *os) { *os << f.name; }

class Flows : public Rbank, public testing::WithParamInterface<Flow> {};

// The fixture's `line` serves the call: g.next is empty, so stub_open installs g.line, which SetUp
// pointed at `line`.
TEST_P(Flows, Exchange) {
  const Flow &f = GetParam();
  initialised();
  line.start(f.host);
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.line_failures(), "");
  // Compared as hex so that control bytes such as ACK, NAK and EOT are readable in a failing diff.
  EXPECT_EQ(sim::hex(line.written()), sim::hex(f.written));
  // Every case dials once: resends, NAKs and completions all stay on the same call.
  EXPECT_EQ(g.dials, 1);
  if (f.answered) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rcode, f.rcode);
    EXPECT_STREQ(r->rcodec, f.rcodec);
    EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
    EXPECT_EQ(x.sent, f.sent);
    EXPECT_EQ(x.subtype.type, 2);  // a completion is over with its exchange
  } else {
    // An unanswered exchange hangs up through stub_hangup, which leaves the session uninitialised
    // and the transaction unsent.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);
    EXPECT_GE(g.hangups, 1);
    EXPECT_EQ(x.sent, 0);
  }
  px_result_destroy(r);
}

const std::string kApproved = sale_reply("000", all_fields());
// kApproved without its X field; the flows below answer it with kCompletion.
const std::string kNoX = sale_reply("000", F + "F123456" + F + "gAPPROVED" + F + "h0010010010" + F + "s0D0");
// The completion: the kept reply with 'C' at position 40, a new LRC.
const std::string kCompletion = sim::frame(kLead + kNoOp + kStamp + "FC021" "00" "000" + F + "F123456" + F +
                                           "gAPPROVED" + F + "h0010010010" + F + "s0D0");

// The host's end of an answered exchange without `multi`.
void acked(sim::Link &l) {
  // Without `multi`, the terminal acknowledges the reply and the host closes with EOT.
  l.expect_byte(sim::ACK);
  l.send_byte(sim::EOT);
}

// The request comes again and is approved.
void approved_again(sim::Link &l) {
  // Used after a NAK, an 899 or a retry flag: the terminal must resend byte for byte the request
  // it sent first, sale() with transaction 1 and dial digit '1'.
  l.expect(sale());
  l.send(kApproved);
  acked(l);
}

// The host: ENQ, the sale's request, then `rest`.
sim::Script on_request(std::function<void(sim::Link &)> rest) {
  // The host speaks first: the terminal writes nothing until it has read the ENQ.
  return [rest](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(sale());
    rest(l);
  };
}

// Each case is checked by the Exchange test above; the last argument turns each case name into a
// test name.
INSTANTIATE_TEST_SUITE_P(
    Rbank, Flows,
    testing::Values(
        Flow{"approval",
             on_request([](sim::Link &l) {
               // Code 000 comes back as rcode 0.
               l.send(kApproved);
               acked(l);
             }),
             sale() + kAck, true, 0, "000"},
        Flow{"decline",
             on_request([](sim::Link &l) {
               // Code 051 comes back as rcode 1 with rcodec "051".
               l.send(sale_reply("051", all_fields()));
               acked(l);
             }),
             sale() + kAck, true, 1, "051"},
        Flow{"noise before ENQ",
             [](sim::Link &l) {
               // Bytes before the ENQ are skipped; the terminal still waits for the ENQ before it
               // writes.
               l.send("\r\nxx");
               l.send_byte(sim::ENQ);
               approved_again(l);
             },
             sale() + kAck, true, 0, "000"},
        Flow{"a bad LRC twice, then the good reply",
             on_request([](sim::Link &l) {
               // kApproved less its first byte and its last two goes out framed with a bad LRC;
               // the terminal NAKs each one and takes the third, good frame.
               for (int i = 0; i < 2; ++i) {
                 l.send_bad_frame(kApproved.substr(1, kApproved.size() - 3));
                 l.expect_byte(sim::NAK);
               }
               l.send(kApproved);
               acked(l);
             }),
             sale() + kNak + kNak + kAck, true, 0, "000"},
        Flow{"a bad LRC three times: EOT and the call ends",
             on_request([](sim::Link &l) {
               // The third bad frame gets EOT instead of a NAK, so the written bytes are sale,
               // NAK, NAK, EOT, and there is no answer.
               for (int i = 0; i < 2; ++i) {
                 l.send_bad_frame(kApproved.substr(1, kApproved.size() - 3));
                 l.expect_byte(sim::NAK);
               }
               l.send_bad_frame(kApproved.substr(1, kApproved.size() - 3));
               l.expect_byte(sim::EOT);
             }),
             sale() + kNak + kNak + kEot, false, 0, ""},
        Flow{"a host NAK: the same request again",
             on_request([](sim::Link &l) {
               // A NAK from the host makes the terminal write the same request again, so sale()
               // appears twice in `written`.
               l.send_byte(sim::NAK);
               approved_again(l);
             }),
             sale() + sale() + kAck, true, 0, "000"},
        Flow{"899: the same request with the same numbers",
             on_request([](sim::Link &l) {
               // The 899 reply carries another h field ("h0010020070"), yet the resent request
               // keeps transaction 1 and dial digit '1', because approved_again expects plain
               // sale().
               l.send(sale_reply("899", F + "h0010020070"));
               approved_again(l);
             }),
             sale() + sale() + kAck, true, 0, "000"},
        Flow{"the retry flag: the same request again",
             on_request([](sim::Link &l) {
               // Status "1D0" instead of all_fields' default "0D0" carries the retry flag: the 000
               // code is not taken, and the request goes again.
               l.send(sale_reply("000", all_fields(1, "1D0")));
               approved_again(l);
             }),
             sale() + sale() + kAck, true, 0, "000"},
        Flow{"a reply without X is completed",
             on_request([](sim::Link &l) {
               // The reply lacks X, so the terminal sends kCompletion in place of an ACK and takes
               // the host's next reply as the answer.
               l.send(kNoX);
               l.expect(kCompletion);
               l.send(kApproved);
               acked(l);
             }),
             sale() + kCompletion + kAck, true, 0, "000"},
        Flow{"a completion answered with ACK is a decline",
             on_request([](sim::Link &l) {
               // The host ACKs the completion and sends EOT without a reply: the test expects
               // rcode 1 and rcodec "80Q", with x.sent 0.
               l.send(kNoX);
               l.expect(kCompletion);
               l.send_byte(sim::ACK);
               l.send_byte(sim::EOT);
             }),
             sale() + kCompletion, true, 1, "80Q", 0},
        Flow{"silence after the request", on_request([](sim::Link &) {}),
             sale(), false, 0, ""},
        Flow{"no ENQ", [](sim::Link &) {}, "", false, 0, ""},
        Flow{"EOT instead of a reply",
             on_request([](sim::Link &l) {
               // EOT where a reply should come ends the call with no answer.
               l.send_byte(sim::EOT);
             }),
             sale(), false, 0, ""},
        Flow{"the line drops in the middle of the reply",
             on_request([](sim::Link &l) {
               // The first 30 bytes of the reply, then the line drops: a partial frame is never
               // taken as an answer.
               l.send(kApproved.substr(0, 30));
               l.drop();
             }),
             sale(), false, 0, ""},
        Flow{"a read error while the reply is awaited",
             on_request([](sim::Link &l) {
               // The read fails with -17 while the reply is awaited; the call ends unanswered.
               l.inject_read_error(-17);
             }),
             sale(), false, 0, ""},
        Flow{"a reply that does not end within the buffer",
             on_request([](sim::Link &l) {
               // STX followed by 1100 bytes with no end: the terminal gives up on the reply and
               // the call ends unanswered.
               l.send("\x02" + std::string(1100, 'x'));
             }),
             sale(), false, 0, ""},
        Flow{"the request goes again at most five times",
             [](sim::Link &l) {
               // Six copies are read, the first send and five resends, each NAKed; after the sixth
               // the terminal stops resending and the call ends unanswered.
               l.send_byte(sim::ENQ);
               for (int i = 0; i < 6; ++i) {
                 l.expect(sale());
                 l.send_byte(sim::NAK);
               }
             },
             sale() + sale() + sale() + sale() + sale() + sale(), false, 0, ""},
        Flow{"899 forever is bounded too",
             [](sim::Link &l) {
               // Repeated 899 replies share the same bound of six sends as NAKs.
               l.send_byte(sim::ENQ);
               for (int i = 0; i < 6; ++i) {
                 l.expect(sale());
                 l.send(sale_reply("899", ""));
               }
             },
             sale() + sale() + sale() + sale() + sale() + sale(), false, 0, ""}),
    [](const testing::TestParamInfo<Flow> &i) {
      // gtest accepts only letters, digits and '_' in parameter names, so "noise before ENQ"
      // becomes "noise_before_ENQ". The cast to unsigned char keeps isalnum defined for bytes
      // above 127.
      std::string n;
      for (const char *p = i.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST_F(Rbank, AnAnswerAdvancesTheTransactionNumberAndIsStoredAtOnce) {
  initialised();
  // TRANSNUM is a NUL-ended decimal; 999 makes the request carry transaction 999.
  tola_test::queue_put_raw(s->globals, "TRANSNUM", std::string("999\0", 4));
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(sale(999));
    l.send(sale_reply("000", all_fields(999)));
    acked(l);
  });
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(x.bnum, 1);
  EXPECT_EQ(x.inum, 999);
  // Stored once the answer is in, before the hang-up: a crash after it
  // never sends another transaction under 999.
  EXPECT_EQ(stored("TRANSNUM"), std::string("1\0", 2));  // 999, then 1
  // A hang-up does not store a different number: TRANSNUM is still 1.
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(stored("TRANSNUM"), std::string("1\0", 2));
  EXPECT_EQ(s->dll.counters.transvalid, PX_DLL_LOAD);
}

// The host ACKs nothing back: after its own ACK the terminal waits out the EOT on the virtual
// clock, then finishes the exchange as done.
TEST_F(Rbank, WithoutMultiTheHostsEotIsAwaitedBriefly) {
  initialised();
  line.start(on_request([](sim::Link &l) {
    l.send(kApproved);
    l.expect_byte(sim::ACK);  // and no EOT
  }));
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.now_ms(), 400);  // 0.4 s by default
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
}

TEST_F(Rbank, TheHostsNumbersAreTaken) {
  initialised();
  line.start(on_request([](sim::Link &l) {
    // all_fields(345) holds "h0010013450"; replacing "h001001" gives "h0010123450", so the host
    // names batch 12 and transaction 345, and the next transaction is 346.
    l.send(sale_reply("000", all_fields(345).replace(all_fields(345).find("h001001"), 7, "h001012")));
    acked(l);
  }));
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(s->dll.counters.batchnum, 12);
  EXPECT_EQ(s->dll.counters.transnum, 346);
}

// The host of two sales on one call: ENQ, the first sale answered, then
// `rest` once the second sale's request is in.
sim::Script two_sales(std::function<void(sim::Link &)> rest) {
  // The first sale is dialled with digit '1'; after the reply the terminal sends the second sale
  // with digit '0' and writes no ACK in between.
  return [rest](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(sale(1));
    l.send(sale_reply("000", all_fields(1)));
    l.expect(sale(2, '0'));  // no ACK before it
    rest(l);
  };
}

TEST_F(Rbank, MultiLeavesTheReplyUnacknowledgedAndTheNextRequestFollows) {
  initialised();
  // After an answered exchange the driver counts no dial attempts: '0'.
  const std::string second = sale(2, '0');
  line.start(two_sales([](sim::Link &l) {
    l.send(sale_reply("000", all_fields(2)));
    acked(l);
  }));
  // x1's `multi` keeps the call open after its reply; x2 without `multi` ends the call with ACK.
  px_xaction_rec x1 = sale_record(1), x2 = sale_record(0);
  px_result r1 = transact(x1);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
  px_result r2 = transact(x2);
  EXPECT_EQ(line.finish(), "");
  ASSERT_NE(r2, nullptr);
  px_result_destroy(r1);
  px_result_destroy(r2);
  // No ACK between the first reply and the second request; the only ACK is the one after the
  // second reply.
  EXPECT_EQ(sim::hex(line.written()), sim::hex(sale(1) + second + kAck));
  // Both sales use one dial, because the session stays connected after the first.
  EXPECT_EQ(g.dials, 1);
}

// The first transaction's reply again (`copies` times), after the second
// request went out: it names another request and is read past; the
// second's own answer is taken.  A host that sends nothing else ends the
// call after the bound.
class StaleReplies : public Rbank, public testing::WithParamInterface<int> {};

TEST_P(StaleReplies, AReplyToAnotherRequestIsReadPast) {
  const int copies = GetParam();
  // With 1 copy the stale replies fit within the resend bound and the 051 answer is reached; with
  // PX_KIT_MAX_RESENDS + 1 the terminal hangs up before it.
  const bool answered = copies <= PX_KIT_MAX_RESENDS;
  initialised();
  const std::string second = sale(2, '0');
  line.start(two_sales([copies, answered](sim::Link &l) {
    std::string stale;
    // Each copy is the reply to transaction 1, which is the first request, not the one now
    // outstanding.
    for (int i = 0; i < copies; ++i) stale += sale_reply("000", all_fields(1));
    if (!answered) {
      l.send(stale);
      l.expect_hangup();
      return;
    }
    l.send(stale + sale_reply("051", all_fields(2)));
    acked(l);
  }));
  px_xaction_rec x1 = sale_record(1), x2 = sale_record(0);
  px_result r1 = transact(x1);
  ASSERT_NE(r1, nullptr);
  px_result_destroy(r1);
  // The log capture starts after the first sale, so only the second sale's messages are checked.
  LogCapture log;
  px_result r2 = transact(x2);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("rbank_recv: a reply to another request read past")) << log.dump();
  if (answered) {
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->rcode, 1);
    EXPECT_STREQ(r2->rcodec, "051");
    EXPECT_EQ(x2.sent, 1);
    EXPECT_EQ(sim::hex(line.written()), sim::hex(sale(1) + second + kAck));
  } else {
    EXPECT_EQ(r2, nullptr);
    EXPECT_EQ(x2.sent, 0);
    EXPECT_TRUE(log.contains("replies to other requests; giving up on this call")) << log.dump();
  }
  px_result_destroy(r2);
}

// The two values sit on either side of the bound: 1 is within it and PX_KIT_MAX_RESENDS + 1 goes
// past it.
INSTANTIATE_TEST_SUITE_P(Copies, StaleReplies, testing::Values(1, PX_KIT_MAX_RESENDS + 1));

TEST_F(Rbank, TimeOutsRunOnTheVirtualClock) {
  // The host sends ENQ, reads the request and then says nothing.
  const sim::Script no_reply = on_request([](sim::Link &) {});
  struct Case {
    const char *what;
    std::string timeouts;  // a TIMEOUTS record, "" for none
    sim::Script host;
    long long ms;
  } cases[] = {
      {"no ENQ: 3 s", "", [](sim::Link &) {}, 3000},
      {"no reply: 9 s", "", no_reply, 9000},
      {"downloaded reply wait of 2 s", std::string("30\0" "20\0" "4\0", 9), no_reply, 2000},
      {"a downloaded wait of 0 takes the default", std::string("0\0" "0\0" "0\0", 6), no_reply, 9000},
      {"a frame stopped after STX: 60 s",
       "",
       on_request([](sim::Link &l) {
         // After STX the per-byte wait of 60 s applies, not the 9 s reply wait.
         l.send("\x02" "9.00");
       }),
       60000},
      {"no LRC: 60 s",
       "",
       on_request([](sim::Link &l) {
         // The whole reply except its last byte; the missing byte is waited for 60 s.
         l.send(kApproved.substr(0, kApproved.size() - 1));
       }),
       60000},
  };
  // Each case gets a fresh line, so now_ms starts at 0, and g.line points at it so stub_open
  // installs it. dialattempts is reset so that the request still carries dial digit '1', as sale()
  // does.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemLine ml;
    g.line = &ml;
    s->dialattempts = 0;
    initialised();
    // The records are NUL-ended fields and their lengths count the NULs: 9 bytes for three fields
    // of 3, 3 and 2 bytes. The all-zero record falls back to the 9 s default instead of waiting 0.
    if (!c.timeouts.empty()) tola_test::queue_put_raw(s->globals, "TIMEOUTS", c.timeouts);
    ml.start(c.host);
    px_xaction_rec x = sale_record();
    EXPECT_EQ(transact(x), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(ml.now_ms(), c.ms);
  }
}

TEST_F(Rbank, EachReplyByteHasItsOwnWait) {
  initialised();
  line.start(on_request([](sim::Link &l) {
    // The reply wait covers only the first byte. After it, each byte waits 59 s, far more than 60
    // s in all, so the test passes only if the wait starts again at every byte.
    l.pause(8000);  // within the 9 s reply wait
    l.send(kApproved.substr(0, 1));
    for (char c : kApproved.substr(1)) {
      l.pause(59000);  // within the 60 s of each reply byte
      l.send(std::string(1, c));
    }
    acked(l);
  }));
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
}

TEST_F(Rbank, AFailedWriteEndsTheCallAndNothingCounts) {
  initialised();
  // Every write on `line` fails with -17, so the request never leaves, x.sent stays 0 and transnum
  // stays 1.
  sim::MemLine &ml = line;
  ml.fail_writes(-17);
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  px_xaction_rec x = sale_record();
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(x.sent, 0);
  EXPECT_EQ(s->dll.counters.transnum, 1);
  EXPECT_TRUE(log.contains("NonFatal error: rbank:xmit write error")) << log.dump();
  // A short write is no better.
  sim::MemLine short_line;
  g.line = &short_line;
  // Writes get a count of 10, which is short of a whole request, and the log line differs from the
  // one for -17.
  short_line.fail_writes(10);
  short_line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
  });
  EXPECT_EQ(transact(x), nullptr);
  short_line.finish();
  EXPECT_TRUE(log.contains("NonFatal error: rbank:xmit very strange write error")) << log.dump();
}

TEST_F(Rbank, UnexpectedBytesAreLoggedByName) {
  initialised();
  line.start(on_request([](sim::Link &l) {
    // Both unexpected bytes are logged, the ACK by its control name, and the reply after them is
    // still taken.
    l.send("A\x06");  // an ACK is no answer to a request
    l.send(kApproved);
    acked(l);
  }));
  LogCapture log;
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("Warning: rbank_awaitrepl: expected STX or NAK, got 0x41 [A]")) << log.dump();
  EXPECT_TRUE(log.contains("Warning: rbank_awaitrepl: expected STX or NAK, got 0x06 [<ACK>]")) << log.dump();
}

TEST_F(Rbank, NotACardTransactionIsNeverSent) {
  initialised();
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  px_xaction_rec x = sale_record();
  // The encoder refuses the transaction before anything is written, even though the host sent ENQ.
  x.dbtype = PX_DBTYPE_CHECK;
  LogCapture log;
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.written(), "");
  EXPECT_TRUE(log.contains("rbank_encode: This is not a credit-card transaction")) << log.dump();
}

TEST_F(Rbank, ACompletionDoesNotOutliveItsCall) {
  // The host asks for a completion, then the line drops: the retry on a new
  // call sends the request itself again, never a stale completion.
  initialised();
  line.start(on_request([](sim::Link &l) {
    l.send(kNoX);
    l.expect(kCompletion);
    l.drop();
  }));
  px_xaction_rec x = sale_record();
  EXPECT_EQ(transact(x), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(x.subtype.type, 2);
  sim::MemLine again;
  // The retry is a second call on a fresh line: stub_open installs g.line, and stub_dial raises
  // dialattempts to 2, which shows up as dial digit '2' in the resent sale.
  g.line = &again;
  again.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(sale(1, '2'));  // the transaction number was not used: no answer came
    l.send(kApproved);
    acked(l);
  });
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(again.finish(), "");
}

TEST_F(Rbank, ResponseTimingIsSentWhileTheHostAsksForIt) {
  initialised();
  // NETTIMEF: timing active, the last response took 12 seconds.
  tola_test::queue_put_raw(s->globals, "NETTIMEF", std::string("10\0" "12\0", 6));
  line.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    // The "12" of NETTIMEF goes out as the 0012 in the request's delay field.
    l.expect(sale(1, '1', "0012"));
    l.send(sale_reply("000", all_fields(1, "0D0")));  // timing off
    acked(l);
  });
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  EXPECT_EQ(line.finish(), "");
  s->fsm.hangup(s, nullptr, nullptr);
  // After the reply's "0D0" and the hang-up, NETTIMEF reads "00" then "0".
  EXPECT_EQ(stored("NETTIMEF"), std::string("00\0" "0\0", 5));
}

TEST_F(Rbank, NoTransactionIsAnError) {
  initialised();
  line.start([](sim::Link &l) { l.send_byte(sim::ENQ); });
  LogCapture log;
  // A null transaction is refused and logged; the host script still finishes cleanly.
  EXPECT_EQ(px_session_transact(s, nullptr), nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(log.contains("NonFatal error: Tried to send null transaction!")) << log.dump();
}

// Two terminals' calls, each on its own line, their exchanges interleaved:
// a reply is matched against the request of its own session, not against
// the one another session sent last.
TEST_F(Rbank, EachSessionMatchesRepliesToItsOwnRequest) {
  initialised();
  tola_test::ConfigDir other_cfg{"RBank"};
  other_cfg.set("DeviceID", "87654321");
  other_cfg.set("OperatorID", "OP1");
  other_cfg.set("MerchantNo", "4500012345");
  other_cfg.write();
  px_session other = px_sinit(other_cfg.name().c_str());
  ASSERT_NE(other, nullptr) << px_initerror;
  // The second session is marked initialised in its own globals queue.
  tola_test::queue_put_raw(other->globals, "INITREQF", std::string("4\0" "0\0", 4));
  other->dll.connectslot = stub_dial;
  other->dll.hangupslot = stub_hangup;
  sim::MemLine theirs;
  // The handlers are called directly and stub_open never runs, so each line is installed on its
  // session by hand.
  line.install(s);
  theirs.install(other);
  line.start(on_request([](sim::Link &l) {
    l.send(kApproved);
    acked(l);
  }));
  // The other host reads one request and never replies.
  theirs.start([](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.read_frame();
  });
  ASSERT_EQ(px_fsm_rbank_connectoverride(s, nullptr, nullptr), PX_FSM_CONNECTED);
  ASSERT_EQ(px_fsm_rbank_connectoverride(other, nullptr, nullptr), PX_FSM_CONNECTED);
  px_xaction_rec x = sale_record(), y = sale_record();
  px_result_rec r{}, q{};
  // s sends first and other sends second, so the last request written by any session is not the
  // one s's reply answers.
  EXPECT_EQ(px_fsm_rbank_awaitenq(s, &x, &r), PX_FSM_SENDONLINE);
  EXPECT_EQ(px_fsm_rbank_xmit(s, &x, &r), PX_FSM_AWAITACKONLINE);
  EXPECT_EQ(px_fsm_rbank_awaitenq(other, &y, &q), PX_FSM_SENDONLINE);
  EXPECT_EQ(px_fsm_rbank_xmit(other, &y, &q), PX_FSM_AWAITACKONLINE);
  // s still matches kApproved against its own request and takes it as approved.
  EXPECT_EQ(px_fsm_rbank_awaitrepl(s, &x, &r), PX_FSM_RECVONLINE);
  EXPECT_EQ(px_fsm_rbank_recv(s, &x, &r), PX_FSM_ONLINEDONE);
  EXPECT_STREQ(r.rcodec, "000");
  EXPECT_EQ(x.sent, 1);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(theirs.finish(), "");
  // Only the second session is hung up and freed here; s is left for TearDown.
  other->fsm.hangup(other, nullptr, nullptr);
  px_done(other);
}

}  // namespace
