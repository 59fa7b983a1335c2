// sim_fdlink: a sim::Link over a real descriptor (pseudo-terminal master or
// socket), on the clock of the system's wbz_env (the tests' virtual clock),
// optionally carrying 7-bit even parity.
#ifndef SIM_FDLINK_H
#define SIM_FDLINK_H

#include <chrono>
#include <functional>
#include <string>

#include "sim_link.h"

namespace sim {

class FdLink : public Link {
 public:
  // `parity`: bytes written get the even-parity bit 7, bytes read lose it.
  FdLink(int fd, bool parity = false) : fd_(fd), parity_(parity) {}
  void write(std::string_view bytes) override;
  // `ms` < 0: no time-out; such a read also ends (false) when the wake
  // descriptor is readable and on_wake returns.
  bool read(unsigned char *c, int ms) override;
  void pause(int ms) override;
  void drop() override;

  // Called with every byte as it arrived (before parity stripping); may
  // throw LineGone (the modem's escape to command mode).
  std::function<void(unsigned char)> on_byte;
  // A descriptor that another thread makes readable to wake a read (an
  // eventfd); on_wake is called then, and may throw LineGone.
  int wake_fd = -1;
  std::function<void()> on_wake;
  // Bytes as they arrived on the wire.
  const std::string &raw() const { return raw_; }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool parity_;
  bool closed_ = false;
  std::string raw_;
};

// Milliseconds on the clock of the system's wbz_env.
long long mono_ms();

// An eventfd to wake a FdLink's reads; wake() makes it readable, drain()
// empties it.
int make_wake_fd();
void wake(int fd);
void drain(int fd);

}  // namespace sim

#endif
