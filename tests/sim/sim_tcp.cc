// sim_tcp: the listening host, one connection at a time.
#include "sim_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_fdlink.h"
#include "tola_forkgate.h"

namespace sim {

namespace {

int bound_socket(int *port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    close(s);
    throw std::runtime_error(std::string("bind: ") + strerror(errno));
  }
  *port = ntohs(sa.sin_port);
  return s;
}

}  // namespace

// Binds to learn a free port, then closes the socket at once, so nothing is listening on the
// returned port afterwards.
int unused_port() {
  int port = 0;
  int s = bound_socket(&port);
  close(s);
  return port;
}

// The listening socket and the wake descriptor both exist before the thread starts, because run()
// polls the one and hands the other to every connection.
TcpHost::TcpHost(Script host, Parity parity) : host_(std::move(host)), parity_(parity) {
  listen_fd_ = bound_socket(&port_);
  if (listen(listen_fd_, 4) != 0) {
    close(listen_fd_);
    throw std::runtime_error(std::string("listen: ") + strerror(errno));
  }
  wake_ = make_wake_fd();
  thread_ = std::thread([this] { run(); });
}

TcpHost::~TcpHost() {
  stop();
  if (wake_ >= 0) close(wake_);
}

// stop_ is set before the wake so a woken read or poll sees it. The join comes before the close so
// run() never polls a closed descriptor. A second call finds the thread unjoinable and listen_fd_
// at -1, so it does nothing.
void TcpHost::stop() {
  stop_ = true;
  if (wake_ >= 0) wake(wake_);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

// Serves one connection at a time. Each gets the next call number and a slot in raw_, so raw()[n]
// belongs to call n even while that call is still running.
void TcpHost::run() {
  tola_test::ForkGateHold running;
  while (!stop_) {
    struct pollfd p = {listen_fd_, POLLIN, 0};
    int ready;
    {
      tola_test::ForkGateOpen waiting;
      // The 50 ms timeout bounds how long a stop waits when no engine connects, since stop_ is
      // rechecked after every timeout.
      ready = poll(&p, 1, 50);
    }
    // A timeout or a poll error just loops back to the stop_ check.
    if (ready <= 0) continue;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    int call;
    {
      std::lock_guard<std::mutex> g(mu_);
      call = calls_++;
      raw_.emplace_back();
    }
    FdLink link(conn, parity_ == Parity::even7);
    link.wake_fd = wake_;
    link.set_call(call);
    // A non-empty result is kept as "call N: <text>", so failures() lists every failed call, one
    // per line.
    std::string failure = run_script(host_, link);
    if (!failure.empty()) {
      std::lock_guard<std::mutex> g(mu_);
      failures_.push_back("call " + std::to_string(call) + ": " + failure);
    }
    // Stay on the line, silent, until the engine closes it.
    // On stop, what has arrived is still taken in before the line is closed.
    while (!link.closed()) {
      try {
        unsigned char c;
        // Until stop the read blocks with no timeout; after stop it waits 100 ms per byte, and the
        // first read that returns nothing ends the wait, so late bytes are still taken into raw().
        if (!link.read(&c, stop_ ? 100 : -1) && stop_) break;
      } catch (const LineGone &) {
        break;
      }
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Fills the slot reserved when the call was accepted.
      raw_[static_cast<size_t>(call)] = link.raw();
    }
    close(conn);
  }
}

int TcpHost::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::vector<std::string> TcpHost::raw() const {
  std::lock_guard<std::mutex> g(mu_);
  return raw_;
}

std::string TcpHost::failures() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const auto &f : failures_) out += f + "\n";
  return out;
}

}  // namespace sim
