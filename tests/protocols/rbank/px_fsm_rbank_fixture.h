// The Royal Bank handler tests' fixture: a session on a real configuration
// and data directory (real use locks, real globals records) whose line is
// an in-memory one with a virtual clock.  "Opening" the line plugs it in,
// "dialling" counts the call and its dial attempt, hanging up unplugs it;
// the Royal Bank connect and hang-up overrides run in between as they do
// over a modem.  Golden frames are written by hand from the layouts.
#ifndef PX_FSM_RBANK_FIXTURE_H
#define PX_FSM_RBANK_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "px_session_server.h"
#include "px_sinit.h"
#include "rbank/rbank_link.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace rbank_test {

inline const std::string F = "\x1c";
inline const std::string kAck = "\x06", kNak = "\x15", kEot = "\x04";
// Positions 1-20 of every request of terminal 12345678; then the operator
// field, then twelve zeros.
inline const std::string kLead = "9.0012345678        ";
inline const std::string kNoOp = "      ";
inline const std::string kZeros = "000000000000";
inline const std::string kStamp = "000327142205";

// A request frame: the header after its first 38 positions, then fields.
inline std::string request(const std::string &op, const std::string &from39, const std::string &fields) {
  return sim::frame(kLead + op + kZeros + from39 + fields);
}

// A reply to a request whose positions 21-26 are `op` and 39-45 `seven`.
inline std::string reply(const std::string &op, const std::string &seven, const std::string &code,
                         const std::string &fields) {
  return sim::frame(kLead + op + kStamp + seven + code + fields);
}

// The offline sale of 12.34 on card 4111111111111111 with approval code
// 123456, batch 1, transaction `trans`, dial digit `dial`.
inline std::string sale(int trans = 1, char dial = '1', const std::string &delay = "0000") {
  char h[16];
  snprintf(h, sizeof h, "h001001%03d0", trans);
  return request(kNoOp, "FF021" "00" "000",
                 F + "B1234" + F + "D4" + F + "F123456" + F + "U3" + F + "aB" + dial + delay + F + h + F +
                     "qM4111111111111111=3012?");
}
inline std::string sale_reply(const std::string &code, const std::string &fields) {
  return reply(kNoOp, "FF021" "00", code, fields);
}
inline std::string all_fields(int trans = 1, const std::string &status = "0D0") {
  char h[16];
  snprintf(h, sizeof h, "h001001%03d0", trans);
  return F + "F123456" + F + "X00" + F + "gAPPROVED" + F + h + F + "s" + status;
}

struct Line {
  sim::MemLine *line = nullptr;
  std::vector<sim::MemLine *> next;  // the lines of the calls to come, in order
  int opens = 0, dials = 0, hangups = 0;
};
inline Line g;

inline int stub_open(px_session s, px_xaction, px_result) {
  ++g.opens;
  if (!g.next.empty()) {
    g.line = g.next.front();
    g.next.erase(g.next.begin());
  }
  g.line->install(s);
  s->state = PX_FSM_INITIALIZED;
  return s->state;
}
inline int stub_dial(px_session s, px_xaction, px_result) {
  ++g.dials;
  ++s->dialattempts;
  s->state = PX_FSM_CONNECTED;
  return s->state;
}
inline int stub_hangup(px_session s, px_xaction, px_result) {
  ++g.hangups;
  s->fd = -1;
  s->state = PX_FSM_UNINITIALIZED;
  return s->state;
}

class Rbank : public testing::Test {
 protected:
  void SetUp() override {
    cfg.set("DeviceID", "12345678");
    cfg.set("OperatorID", "OP1");
    cfg.set("MerchantNo", "4500012345");
    cfg.write();
    s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    s->fsm.f[PX_FSM_UNINITIALIZED] = stub_open;
    s->dll.connectslot = stub_dial;
    s->dll.hangupslot = stub_hangup;
    g = Line{};
    g.line = &line;
  }
  void TearDown() override {
    if (s) {
      if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
      px_done(s);
    }
    g = Line{};
  }
  // The terminal is initialised (phase 4) in the globals queue.
  void initialised() { tola_test::queue_put_raw(s->globals, "INITREQF", std::string("4\0" "0\0", 4)); }
  std::string stored(const std::string &key) {
    auto raw = tola_test::queue_get_raw(s->globals, key);
    return raw ? *raw : "<none>";
  }
  // One exchange of `x`.
  px_result transact(px_xaction_rec &x) { return px_session_transact(s, &x); }
  static px_xaction_rec sale_record(int multi = 0) {
    px_xaction_rec x = tola_test::card_xaction("SALE1", "4111111111111111", 1234, PX_CODE_SALE);
    snprintf(x.authcode, sizeof x.authcode, "123456");
    x.multi = multi;
    return x;
  }

  // One line a call for `n` calls of `host` (each its own Link::call()).
  void calls(std::shared_ptr<sim::rbank::Host> host, int n) {
    for (int i = 0; i < n; ++i) {
      lines.push_back(std::make_unique<sim::MemLine>());
      lines.back()->start([host, i](sim::Link &l) {
        l.set_call(i);
        host->run(l);
      });
      g.next.push_back(lines.back().get());
    }
  }
  // The script failures of the lines of calls(), "" when none.
  std::string finish_calls() {
    std::string out;
    for (auto &l : lines) out += l->finish();
    return out;
  }

  tola_test::ConfigDir cfg{"RBank"};
  px_session s = nullptr;
  sim::MemLine line;
  std::vector<std::unique_ptr<sim::MemLine>> lines;
};

}  // namespace rbank_test

#endif
