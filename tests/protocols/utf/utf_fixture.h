// UTF test fixtures.
//   UtfSession  a session opened by px_init and set up as the engine sets
//               UTF up, without a line (messages, batch records, counters)
//   UtfCalls    a session set up by px_sinit (over TCP, so the UTF connect
//               override wraps the start of the line), whose connection is
//               replaced by in-memory lines with a virtual clock
//               (sim::MemCalls, beneath the overrides): each call the
//               engine places takes the next line, on which its own host
//               script runs; the hang-up ends that line.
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
#include "utf/utf_link.h"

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

class UtfCalls : public testing::Test {
 protected:
  void SetUp() override {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", "127.0.0.1:9");
    set_terminal(cfg);
    cfg.write();
    s = px_sinit(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    calls.install_slots(s);
  }
  void TearDown() override {
    calls.finish();
    px_done(s);
  }
  // The next call the engine places runs `script` (call number: its place).
  sim::MemLine &call(sim::Script script) { return calls.add(std::move(script)); }
  // Calls answered by the UTF host script.
  void host_calls(int n, sim::utf::Decide decide = nullptr) {
    for (int i = 0; i < n; ++i) call(sim::utf::host(kTerminal, decide, log));
  }
  // Ends every call; the host scripts' failures, "" when none.
  std::string finish() { return calls.finish(); }
  std::string stored(const char *key) { return utf_test::stored(s, key); }

  tola_test::ConfigDir cfg{"UTF"};
  px_session s = nullptr;
  sim::MemCalls calls;
  std::shared_ptr<sim::utf::Log> log = std::make_shared<sim::utf::Log>();
};

}  // namespace utf_test

#endif
