// UTF test fixtures.
//   UtfSession  a session opened by px_init and set up as the engine sets
//               UTF up, without a line (messages, batch records, counters)
//   UtfCalls    a session set up by px_sinit (over TCP, so the UTF connect
//               override wraps the start of the line), whose connection is
//               replaced by in-memory lines with a virtual clock: each call
//               the engine places takes the next line, on which its own
//               host script runs; the hang-up closes that line.
#ifndef UTF_FIXTURE_H
#define UTF_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "px_session_server.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "utf/px_fsm_utf.h"

namespace utf_test {

inline const std::string kFs = "\x1c";
inline std::string fs(int n) { return std::string(static_cast<size_t>(n), '\x1c'); }
// The industry block of a retail merchant.
inline const std::string kRetail = "004" + std::string(26, '0');

// Operator 0001, merchant 1234/567890 (retail: 1234), device 77.
inline const sim::utf::Terminal kTerminal{"0001", "1234", "77", 'R'};
inline void set_terminal(tola_test::ConfigDir &cfg) {
  cfg.set("OperatorID", "0001");
  cfg.set("MerchantNo", "1234/567890");
  cfg.set("DeviceID", "77");
  cfg.set("MerchantIndustry", "R");
}

// The bytes of a globals record, "<none>" when there is none.
inline std::string stored(px_session s, const char *key) {
  auto raw = tola_test::queue_get_raw(s->globals, key);
  return raw ? *raw : "<none>";
}

class UtfSession : public testing::Test {
 protected:
  void SetUp() override {
    set_terminal(cfg);
    cfg.write();
    s = static_cast<px_session>(px_init(cfg.name().c_str()));
    ASSERT_NE(s, nullptr) << px_initerror;
    px_fsm_utf_setup(s);
  }
  void TearDown() override { px_done(s); }
  std::string stored(const char *key) { return utf_test::stored(s, key); }

  tola_test::ConfigDir cfg{"UTF"};
  px_session s = nullptr;
};

struct Calls {
  std::vector<std::unique_ptr<sim::MemLine>> lines;
  int connects = 0, hangups = 0;
};
inline Calls *g_calls = nullptr;

inline int stub_connect(px_session s, px_xaction, px_result) {
  if (g_calls->connects >= static_cast<int>(g_calls->lines.size())) {
    s->state = PX_FSM_ERROR;  // no host answers this call
    return s->state;
  }
  g_calls->lines[g_calls->connects++]->install(s);
  s->state = PX_FSM_CONNECTED;
  return s->state;
}

inline int stub_hangup(px_session s, px_xaction, px_result) {
  ++g_calls->hangups;
  if (s->fd >= 0 && s->comm.close) s->comm.close(s->fd);
  s->fd = -1;
  s->state = PX_FSM_UNINITIALIZED;
  return s->state;
}

class UtfCalls : public testing::Test {
 protected:
  void SetUp() override {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", "127.0.0.1:9");
    set_terminal(cfg);
    cfg.write();
    s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    s->dll.connectslot = stub_connect;
    s->dll.hangupslot = stub_hangup;
    g_calls = &calls;
  }
  void TearDown() override {
    for (auto &l : calls.lines) l->finish();
    g_calls = nullptr;
    px_done(s);
  }
  // The next call the engine places runs `script` (call number: its place).
  sim::MemLine &call(sim::Script script) {
    const int n = static_cast<int>(calls.lines.size());
    calls.lines.push_back(std::make_unique<sim::MemLine>());
    calls.lines.back()->start([n, script](sim::Link &l) {
      l.set_call(n);
      script(l);
    });
    return *calls.lines.back();
  }
  // Calls answered by the UTF host script.
  void host_calls(int n, sim::utf::Decide decide = nullptr) {
    for (int i = 0; i < n; ++i) call(sim::utf::host(kTerminal, decide, log));
  }
  // Ends every call; the host scripts' failures, "" when none.
  std::string finish() {
    std::string out;
    for (auto &l : calls.lines) {
      std::string f = l->finish();
      if (!f.empty()) out += f + "\n";
      out += l->line_failures();
    }
    return out;
  }
  std::string stored(const char *key) { return utf_test::stored(s, key); }

  tola_test::ConfigDir cfg{"UTF"};
  px_session s = nullptr;
  Calls calls;
  std::shared_ptr<sim::utf::Log> log = std::make_shared<sim::utf::Log>();
};

}  // namespace utf_test

#endif
