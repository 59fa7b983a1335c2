/*
 * Builds the simulated lines behind Transport (a modem simulator on a pseudo-terminal, or a TCP
 * host) and the LineTest fixture that runs a processor's passes over them. make_transport picks
 * the line by Via; use_line or start_line points cfg at it. online runs one daemon-style upload
 * pass in this process, while settle and run_daemon run the programs themselves. finish stops the
 * host, then checks script failures, the call count and the hang-ups. run_daemon, finish and
 * expect_nothing_to_settle dereference `line`, so use_line or start_line must come first.
 */
#include "tola_transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <chrono>

#include "px_api_upload.h"
#include "px_sinit.h"
#include "sim_modem.h"
#include "sim_pty.h"
#include "sim_tcp.h"
#include "tola.h"
#include "tola_queue_fixture.h"

namespace tola_test {

namespace {

class ModemTransport : public Transport {
 public:
  explicit ModemTransport(sim::Script host) : modem_(std::move(host)) {}
  void configure(ConfigDir &cfg) override {
    cfg.set("ConfigConnection", "DirectDial");
    cfg.set("ModemPort", modem_.port());
    cfg.set("ModemInit", "ATZ");
    cfg.set("ModemDialString", "ATDT");
    cfg.set("ModemHangUp", "~+++~ATH0\\r");
    cfg.set("PhoneNumber", "5551212");
    cfg.set("BaudRate", "2400");
  }
  void stop() override { modem_.stop(); }
  int calls() const override { return modem_.calls(); }
  std::string failures() const override { return modem_.failures(); }
  // Two lists are counted: a hang-up whose bytes are exactly "+++ATH0\r", and a command line
  // ending in "+++ATH0", such as one with DLE EOT before it.
  int hangups() const override {
    // Online, the hang-up string is an escape and a command; after a lost
    // carrier the modem is in command mode and takes it as a command line,
    // behind whatever the engine sent last on the dead line (DLE EOT).
    static const std::string kHangup = "+++ATH0";
    int seen = 0;
    for (const sim::Hangup &h : modem_.hangups())
      if (h.bytes == kHangup + "\r") ++seen;
    for (const std::string &c : modem_.commands())
      if (c.size() >= kHangup.size() && c.compare(c.size() - kHangup.size(), kHangup.size(), kHangup) == 0) ++seen;
    return seen;
  }
  // The dial check expects "T5551212", the dial string's T followed by the configured PhoneNumber.
  // A successful lstat on LCK..<port> means a port lock was left behind.
  void expect_hung_up() const override {
    for (const sim::Hangup &h : modem_.hangups()) EXPECT_EQ(h.bytes, "+++ATH0\r");
    EXPECT_EQ(hangups(), modem_.calls());
    for (const auto &d : modem_.dials()) EXPECT_EQ(d, "T5551212");
    struct stat st;
    EXPECT_NE(lstat(("/var/lock/LCK.." + modem_.port()).c_str(), &st), 0) << "port lock left behind";
  }

 private:
  sim::Modem modem_;
};

class TcpTransport : public Transport {
 public:
  // Only rtcp gets raw parity, which configure turns into "RTCP"; every other parity is configured
  // as "TCP".
  TcpTransport(sim::Script host, sim::Parity parity) : host_(std::move(host), parity), parity_(parity) {}
  void configure(ConfigDir &cfg) override {
    cfg.set("ConfigConnection", parity_ == sim::Parity::raw ? "RTCP" : "TCP");
    cfg.set("ModemPort", host_.endpoint());
  }
  void stop() override { host_.stop(); }
  int calls() const override { return host_.calls(); }
  std::string failures() const override { return host_.failures(); }
  void expect_hung_up() const override {}  // the host has seen every connection closed once stop() returned
  // Each call counts as a hang-up, so run_daemon's wait for `hangups` here waits for that many
  // connections.
  int hangups() const override { return host_.calls(); }

 private:
  sim::TcpHost host_;
  sim::Parity parity_;
};

}  // namespace

// stop() comes first so the host's failures and counts no longer change while they are read.
void Transport::finish(int calls) {
  stop();
  EXPECT_EQ(failures(), "");
  EXPECT_EQ(this->calls(), calls);
  expect_hung_up();
}

// Anything but the modem gets the TCP host: rtcp with raw bytes, tcp with 7-bit even parity.
std::unique_ptr<Transport> make_transport(Via via, sim::Script host) {
  if (via == Via::modem) return std::make_unique<ModemTransport>(std::move(host));
  return std::make_unique<TcpTransport>(std::move(host), via == Via::rtcp ? sim::Parity::raw : sim::Parity::even7);
}

const char *via_name(Via via) {
  switch (via) {
    case Via::modem: return "modem";
    case Via::tcp: return "tcp";
    case Via::rtcp: return "rtcp";
  }
  // Reached only for a value outside the enum's three.
  return "?";
}

std::string via_param_name(const testing::TestParamInfo<Via> &info) { return via_name(info.param); }

bool via_available(Via via) { return via != Via::modem || sim::Pty::available(); }

// Both waits are expectations, not assertions: when one times out the test fails, but the daemon
// is still sent SIGTERM and reaped.
ProgramResult run_daemon(const ConfigDir &cfg, const Transport &line, int hangups) {
  constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return queue_invoices(cfg.name(), "unauth").empty(); }, kHang)) << daemon.err();
  // The daemon hangs up once the queue is empty; then it is stopped.
  EXPECT_TRUE(eventually([&] { return line.hangups() >= hangups; }, kHang)) << daemon.err();
  daemon.signal(SIGTERM);
  const int status = daemon.wait();
  return {status, daemon.out(), daemon.err()};
}

void LineTest::SetUp() {
  if (!via_available(GetParam())) GTEST_SKIP() << "needs root for /dev links";
}

void LineTest::TearDown() { expect_no_card_data(programs, secrets); }

// Empty fields are skipped, so TearDown looks only for values the items actually carried.
void LineTest::keep_secrets(const std::vector<px_xaction_rec> &items) {
  for (const px_xaction_rec &x : items) {
    if (x.acc.card.num[0]) secrets.cards.push_back(x.acc.card.num);
    for (const char *t : {x.track1, x.track2})
      if (t[0]) secrets.tracks.push_back(t);
    if (x.cvv2.val[0]) secrets.cvv2.push_back(x.cvv2.val);
  }
}

void LineTest::use_line(sim::Script host) {
  line = make_transport(GetParam(), std::move(host));
  line->configure(cfg);
}

void LineTest::start_line(sim::Script host) {
  use_line(std::move(host));
  cfg.write();
}

void LineTest::with_session(const std::function<void(px_session)> &f) {
  auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
  ASSERT_NE(s, nullptr) << px_initerror;
  f(s);
  px_done(s);
}

// moved is reset before the session opens, so a failed px_sinit returns and leaves -1.
int LineTest::online(const std::vector<px_xaction_rec> &items) {
  moved = -1;
  px_session s = px_sinit(cfg.name().c_str());
  EXPECT_NE(s, nullptr) << px_initerror;
  if (!s) return moved;
  // The daemon phase makes the pass run as pxuploader would.
  s->prophase = PX_PHASE_DAEMON;
  keep_secrets(items);
  for (const auto &x : items) queue_put(s->unauth, x);
  EXPECT_EQ(px_upload(s, PX_UPLOAD_ONLINE), 0);
  moved = px_upload_moved();
  // The hang-up follows the pass, so the line sees the call end before the session is closed.
  s->fsm.hangup(s, nullptr, nullptr);
  px_done(s);
  return moved;
}

// with_session closes its session with px_done before pxupload starts.
ProgramResult LineTest::settle(const std::vector<px_xaction_rec> &items) {
  keep_secrets(items);
  with_session([&](px_session s) {
    for (const auto &x : items) queue_put(s->ready, x);
  });
  return run_program({"pxupload", cfg.name()});
}

std::vector<std::string> LineTest::in(const char *queue) const { return queue_invoices(cfg.name(), queue); }

// With the failing first call, the first pass returns 0 and `key` stays only in unauth; the second
// returns 1 and `key` is only in auth.
void LineTest::expect_kept_then_authorized(const std::string &key) {
  EXPECT_EQ(online(), 0);
  EXPECT_EQ(in("unauth"), std::vector<std::string>{key});
  for (const char *q : {"auth", "denied", "review"}) EXPECT_TRUE(in(q).empty()) << q;
  EXPECT_EQ(online(), 1);
  EXPECT_TRUE(in("unauth").empty());
  EXPECT_EQ(in("auth"), std::vector<std::string>{key});
}

void LineTest::expect_nothing_to_settle(const char *invoice) {
  with_session([&](px_session s) {
    EXPECT_NE(px_sale(s, invoice), 0);
    EXPECT_NE(std::string(px_textvalue(s)).find("invalid operation for this protocol"), std::string::npos)
        << px_textvalue(s);
  });
  // The call count is taken before pxupload and compared after, so any call it placed fails the
  // test.
  const int calls = line->calls();
  const ProgramResult r = run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(line->calls(), calls);
  for (const char *q : {"ready", "done", "bad"}) EXPECT_TRUE(in(q).empty()) << q;
}

ProgramResult LineTest::run_daemon(int hangups) {
  ProgramResult r = tola_test::run_daemon(cfg, *line, hangups);
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

void LineTest::finish(int calls) { line->finish(calls); }

// Counts each invoice over all eight queues: one found nowhere counts 0 and one found in two
// queues counts 2, and either fails.
void LineTest::expect_one_queue_each(const std::vector<std::string> &invoices) {
  static const char *const kQueues[] = {"new", "unauth", "auth", "denied", "review", "ready", "done", "bad"};
  std::map<std::string, int> seen;
  for (const char *q : kQueues)
    for (const std::string &inv : in(q)) ++seen[inv];
  for (const std::string &inv : invoices) EXPECT_EQ(seen[inv], 1) << inv;
}

}  // namespace tola_test
