// sim_tcp: a processor host listening on 127.0.0.1, carrying a 7-bit
// even-parity line or raw bytes, running the host script once per
// connection (Link::call() counts them from 0).  Without a script a
// connection is accepted and left silent until the engine closes it.
//
//   sim::TcpHost host([](sim::Link &l) {
//     l.expect(sim::frame("..."));
//     l.send_frame("...");
//   }, sim::Parity::even7);
//   int fd = wbz_tcp_open(host.endpoint().c_str(), nullptr, 0);
//   ...
//   host.stop();
//   EXPECT_EQ(host.failures(), "");
#ifndef SIM_TCP_H
#define SIM_TCP_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_link.h"

namespace sim {

enum class Parity { even7, raw };

class TcpHost {
 public:
  explicit TcpHost(Script host = nullptr, Parity parity = Parity::even7);
  ~TcpHost();
  TcpHost(const TcpHost &) = delete;
  TcpHost &operator=(const TcpHost &) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the host's thread, closing any connection (idempotent).
  void stop();

  int calls() const;
  // What arrived on each connection, as on the wire (parity bits and all).
  std::vector<std::string> raw() const;
  std::string failures() const;

 private:
  void run();

  Script host_;
  Parity parity_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_ = -1;  // wakes a connection's idle read on stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  int calls_ = 0;
  std::vector<std::string> raw_;
  std::vector<std::string> failures_;
};

// A 127.0.0.1 port that nothing listens on (bound, then released).
int unused_port();

}  // namespace sim

#endif
