#include "tola_hostline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "tola_queue_fixture.h"

namespace tola_test {

namespace {

class ModemLine : public HostLine {
 public:
  explicit ModemLine(sim::Script host) : modem_(std::move(host)) {}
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
  int hangups() const override {
    // Online, the hang-up string is an escape and a command; after a lost
    // carrier the modem is in command mode and takes it as a command line.
    int seen = 0;
    for (const sim::Hangup &h : modem_.hangups())
      if (h.bytes == "+++ATH0\r") ++seen;
    for (const std::string &c : modem_.commands())
      if (c == "+++ATH0") ++seen;
    return seen;
  }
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

class TcpLine : public HostLine {
 public:
  explicit TcpLine(sim::Script host) : host_(std::move(host), sim::Parity::even7) {}
  void configure(ConfigDir &cfg) override {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", host_.endpoint());
  }
  void stop() override { host_.stop(); }
  int calls() const override { return host_.calls(); }
  std::string failures() const override { return host_.failures(); }
  void expect_hung_up() const override {}  // the host has seen every connection closed once stop() returned
  int hangups() const override { return host_.calls(); }

 private:
  sim::TcpHost host_;
};

}  // namespace

const char *via_name(Via via) { return via == Via::modem ? "modem" : "tcp"; }

std::unique_ptr<HostLine> HostLine::make(Via via, sim::Script host) {
  if (via == Via::modem) return std::make_unique<ModemLine>(std::move(host));
  return std::make_unique<TcpLine>(std::move(host));
}

std::string run_daemon(const std::string &config, const HostLine &line, int hangups) {
  constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
  Background daemon({"pxuploader", config});
  EXPECT_TRUE(eventually([&] { return queue_invoices(config, "unauth").empty(); }, kHang)) << daemon.err();
  // The daemon hangs up once the queue is empty; then it is stopped.
  EXPECT_TRUE(eventually([&] { return line.hangups() == hangups; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  return daemon.out() + daemon.err();
}

}  // namespace tola_test
