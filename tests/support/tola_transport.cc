// tola_transport: the modem and TCP lines of end-to-end tests.
#include "tola_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sim_modem.h"
#include "sim_tcp.h"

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
  int hangups() const override {
    // Online, the hang-up string is an escape and a command; after a lost
    // carrier the modem is in command mode and takes it as the end of a
    // command line (after what the engine wrote before it noticed).
    const std::string command = "+++ATH0";
    int seen = 0;
    for (const sim::Hangup &h : modem_.hangups())
      if (h.bytes == command + "\r") ++seen;
    for (const std::string &c : modem_.commands())
      if (c.size() >= command.size() && c.compare(c.size() - command.size(), command.size(), command) == 0) ++seen;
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

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(sim::Script host) : host_(std::move(host), sim::Parity::even7) {}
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

void Transport::finish(int calls) {
  stop();
  EXPECT_EQ(failures(), "");
  EXPECT_EQ(this->calls(), calls);
  expect_hung_up();
}

std::unique_ptr<Transport> make_transport(Via via, sim::Script host) {
  if (via == Via::modem) return std::make_unique<ModemTransport>(std::move(host));
  return std::make_unique<TcpTransport>(std::move(host));
}

std::string via_name(Via via) { return via == Via::modem ? "modem" : "tcp"; }

}  // namespace tola_test
