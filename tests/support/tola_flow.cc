#include "tola_flow.h"

#include <cctype>
#include <optional>

#include "px_session_server.h"
#include "sim_link.h"
#include "tola_test.h"

namespace tola_test {

void PrintTo(const Flow &f, std::ostream *os) { *os << f.name; }

void run_flow(const Flow &f, sim::MemLine &line, px_session sess, const std::function<px_result()> &exchange) {
  line.start(f.host);
  if (f.fail_write) line.fail_writes(f.write_code, 1);
  std::optional<LogCapture> log;
  if (!f.log.empty()) log.emplace();
  px_result r = exchange();
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(line.line_failures(), "");
  EXPECT_EQ(sim::hex(line.written()), sim::hex(f.written));
  EXPECT_EQ(line.connects(), f.connects);
  if (f.ms >= 0) {
    EXPECT_EQ(line.now_ms(), f.ms);
  }
  if (f.answered) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rcode, f.rcode);
    EXPECT_EQ(r->acode, 0);
    EXPECT_EQ(sess->state, PX_FSM_ONLINEDONE);
    EXPECT_EQ(line.hangups(), f.connects - 1);
  } else {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(sess->state, PX_FSM_UNINITIALIZED);  // hung up
    EXPECT_GE(line.hangups(), f.connects);
  }
  for (const std::string &l : f.log) EXPECT_TRUE(log->contains(l)) << l << "\n" << log->dump();
  px_result_destroy(r);
}

std::string param_name(std::string_view text) {
  std::string n;
  for (char c : text) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

std::string flow_name(const testing::TestParamInfo<Flow> &info) { return param_name(info.param.name); }

}  // namespace tola_test
