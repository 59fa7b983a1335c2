// A carrier lost in the middle of a call, end to end over the Hayes modem
// simulator on a pseudo-terminal: the modem writes "NO CARRIER", is back in
// command mode with echo on, and hands the engine back whatever it sends.
// For Royal Bank, VITAL, Envoy and MAPP (one exchange per item), the real
// pxupload meets the loss just before each frame of a batch of two sales,
// and the real pxuploader just before the second of two authorizations on
// one call.  Nothing is filed without the host's answer: the next call
// settles or authorizes each item once (the host's log as witness), every
// call is hung up, no port lock is left, and no log line of the programs
// shows a card number.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "px_api_upload.h"
#include "px_sinit.h"
#include "sim.h"
#include "sim_nash.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_modem_processors.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace tola_test::modem;
using tola_test::ConfigDir;


struct Case {
  const char *name;
  std::function<std::unique_ptr<Processor>()> make;
  int frame;  // the carrier is lost just before the engine's frame of this number
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " frame " << c.frame; }

const struct {
  const char *name;
  std::function<std::unique_ptr<Processor>()> make;
} kProcessors[] = {{"rbank", maker<RoyalBank>()}, {"vital", maker<Vital>()}, {"envoy", maker<Envoy>()},
                   {"mapp", maker<Mapp>()}};

// Every frame of a settlement call, for every processor.
std::vector<Case> batch_cases() {
  std::vector<Case> out;
  for (const auto &p : kProcessors)
    for (int k = 1; k <= p.make()->batch_frames(); ++k) out.push_back({p.name, p.make, k});
  return out;
}

// The second authorization of a call, for every processor.
std::vector<Case> online_cases() {
  std::vector<Case> out;
  for (const auto &p : kProcessors) out.push_back({p.name, p.make, 2});
  return out;
}

std::string case_name(const testing::TestParamInfo<Case> &i) {
  return std::string(i.param.name) + "_frame" + std::to_string(i.param.frame);
}

class CarrierLost : public ModemProcessorTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    sim::ModemOptions o;
    o.drop_before_frame = GetParam().frame;
    o.drop_calls = 1;
    if (!start(GetParam().make(), o)) GTEST_SKIP() << "needs root for /dev links";
  }

  // Hang-ups seen: online, the escape and its command; after the lost
  // carrier, the hang-up string at the end of a command line, behind what
  // the engine sent into the dead line.
  int hangups() const {
    const std::string text = "+++ATH0";
    int seen = 0;
    for (const sim::Hangup &h : modem->hangups()) seen += h.bytes == text + "\r";
    for (const std::string &c : modem->commands())
      seen += c.size() >= text.size() && c.compare(c.size() - text.size(), text.size(), text) == 0;
    return seen;
  }

  // The lost call and the one after it, each hung up, no lock left, and
  // the engine heard the modem's "NO CARRIER".
  void finish() {
    modem->stop();
    EXPECT_EQ(modem->failures(), "");
    EXPECT_EQ(modem->calls(), 2);
    EXPECT_EQ(hangups(), 2);
    struct stat st;
    EXPECT_NE(lstat(("/var/lock/LCK.." + modem->port()).c_str(), &st), 0) << "port lock left behind";
    EXPECT_TRUE(programs.contains("NO CARRIER")) << programs.dump();
  }
};

class BatchCarrierLost : public CarrierLost {};

TEST_P(BatchCarrierLost, NothingIsFiledWithoutTheHostsAnswer) {
  proc->sales(*cfg);
  auto r = tola_test::run_program({"pxupload", cfg->name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Batch succeeded."), std::string::npos) << r.err;
  finish();
  EXPECT_TRUE(in("ready").empty());
  EXPECT_TRUE(in("bad").empty());
  EXPECT_EQ(in("done"), (Invoices{key("S1"), key("S2")}));
  proc->expect_settled_once();
}

INSTANTIATE_TEST_SUITE_P(Processors, BatchCarrierLost, testing::ValuesIn(batch_cases()), case_name);

class OnlineCarrierLost : public CarrierLost {};

TEST_P(OnlineCarrierLost, EachAuthorizationIsFiledByItsOwnAnswer) {
  proc->auths(*cfg);
  tola_test::Background daemon({"pxuploader", cfg->name()});
  constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
  EXPECT_TRUE(tola_test::eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(tola_test::eventually([&] { return hangups() >= 2; }, kHang)) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish();
  EXPECT_EQ(in("auth"), Invoices{key("A1")});
  EXPECT_EQ(in("denied"), Invoices{key("A2")});
  EXPECT_TRUE(in("review").empty());
  proc->expect_answered_once();
}

INSTANTIATE_TEST_SUITE_P(Processors, OnlineCarrierLost, testing::ValuesIn(online_cases()), case_name);

// A modem with its result codes off says nothing of the lost carrier: only
// the echo of the batch's inquiry comes back.  It is not the close's answer:
// the settlement pass (in this process, with a frame wait of one second)
// ends that call and closes the batch on the next.
TEST(QuietCarrierLost, TheEchoedInquiryIsNotTheClosesAnswer) {
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
  RoyalBank proc;
  ConfigDir cfg(proc.protocol());
  sim::ModemOptions o;
  o.drop_before_frame = 3;  // the inquiry, after both details
  o.quiet_drop = true;
  sim::Modem modem(proc.host(), o);
  tola_test::set_modem(cfg, modem.port());
  proc.configure(cfg);
  cfg.write();
  proc.prepare(cfg);
  proc.sales(cfg);
  tola_test::LogCapture log;
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  s->prophase = PX_PHASE_UPLOAD;
  EXPECT_EQ(px_upload(s, PX_UPLOAD_OFFLINE), 0);
  if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
  px_done(s);
  modem.stop();
  EXPECT_EQ(modem.failures(), "");
  EXPECT_EQ(modem.calls(), 2);
  EXPECT_TRUE(log.contains("the line echoed the frame just sent")) << log.dump();
  EXPECT_FALSE(log.contains("NO CARRIER")) << log.dump();
  EXPECT_EQ(tola_test::queue_invoices(cfg.name(), "done"), (Invoices{key("S1"), key("S2")}));
  EXPECT_TRUE(tola_test::queue_invoices(cfg.name(), "bad").empty());
  proc.expect_settled_once();
}

}  // namespace
