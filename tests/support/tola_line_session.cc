/*
 * Runs a processor session over an in-memory line. SetUp writes the configuration, opens the
 * session with px_sinit and plugs the fixture's line in. plug swaps lines and, when given, puts
 * the processor's hang-up back in front each time. run plays one table exchange and checks line
 * and result. expect_read_errors plays each read-error host on its own fresh line, then plugs the
 * fixture's line back.
 */
#include "tola_line_session.h"

#include <cctype>
#include <cstdio>

#include "px_sinit.h"
#include "tola.h"

namespace tola_test {

void LineSession::SetUp() {
  // A TCP configuration needs no port; its start handler is replaced.
  cfg.set("ConfigConnection", connection_);
  cfg.set("ModemPort", "127.0.0.1:9");
  cfg.write();
  s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  plug(line);
}

void LineSession::plug(sim::MemLine &l) {
  plugged_ = &l;
  l.plug(s);
  if (!hangup_override_) return;
  // Must follow l.plug: the hang-up the line left in fsm.hangup is kept in the slot behind the
  // override, and the state is reset so the next exchange starts over.
  s->dll.hangupslot = s->fsm.hangup;
  s->fsm.hangup = hangup_override_;
  s->state = PX_FSM_UNINITIALIZED;
}

void LineSession::TearDown() {
  if (s) px_done(s);
}

void LineSession::run(const Flow &f, px_xaction_rec x) {
  line.start(f.host);
  px_result r = transact(x);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.line_failures(), "");
  EXPECT_EQ(sim::hex(line.written()), sim::hex(f.written));
  EXPECT_EQ(line.connects(), f.connects);
  // A negative f.ms skips the clock check.
  if (f.ms >= 0) {
    EXPECT_EQ(line.now_ms(), f.ms);
  }
  if (f.answered) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rcode, f.rcode);
    EXPECT_EQ(s->state, PX_FSM_ONLINEDONE);
    EXPECT_EQ(line.hangups(), f.connects - 1);  // only the calls the host ended
  } else {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(s->state, PX_FSM_UNINITIALIZED);  // hung up
    EXPECT_GE(line.hangups(), f.connects);
  }
  px_result_destroy(r);
}

void LineSession::expect_read_errors(const px_xaction_rec &x, const std::string &request, const std::string &reply,
                                     const ReadErrorLines &lines) {
  struct Case {
    const char *what;
    sim::Script host;
    const char *line;
  };
  auto until_request = [request](sim::Link &l) {
    l.send_byte(sim::ENQ);
    l.expect(request);
  };
  const Case cases[] = {
      {"the ENQ", [](sim::Link &l) { l.inject_read_error(-17); }, lines.enq},
      {"the answer",
       [until_request](sim::Link &l) {
         until_request(l);
         l.inject_read_error(-17);
       },
       lines.answer},
      {"the reply's body",
       [until_request, reply](sim::Link &l) {
         until_request(l);
         l.send(reply.substr(0, 4));
         l.inject_read_error(-17);
       },
       lines.body},
      {"the reply's LRC",
       [until_request, reply](sim::Link &l) {
         until_request(l);
         l.send(reply.substr(0, reply.size() - 1));
         l.inject_read_error(-17);
       },
       lines.lrc},
  };
  // A fresh MemLine per case keeps the fixture line's counts and written bytes untouched;
  // plug(line) after the loop restores it for later calls.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MemLine ml;
    plug(ml);
    ml.start(c.host);
    LogCapture log;
    EXPECT_EQ(transact(x), nullptr);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
  }
  plug(line);
}

std::unique_ptr<px_session_rec> bare_session(const char *mercid, const char *bankid, bool force) {
  auto s = std::make_unique<px_session_rec>();
  snprintf(s->mercid, sizeof s->mercid, "%s", mercid);
  snprintf(s->bankid, sizeof s->bankid, "%s", bankid);
  s->force = force ? 1 : 0;
  return s;
}

}  // namespace tola_test
