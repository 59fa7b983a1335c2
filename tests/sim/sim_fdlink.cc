// sim_fdlink: blocking-with-time-out reads and whole writes on a descriptor.
#include "sim_fdlink.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wbz_env.h"
#include "tola_forkgate.h"

namespace sim {

long long mono_ms() { return wbz::now_ms(); }

// Non-blocking, so drain cannot block when the counter is zero; close-on-exec.
int make_wake_fd() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("sim: no eventfd");
  return fd;
}

// Adds 1 to the eventfd counter, so a pending read's poll sees it readable.
void wake(int fd) {
  const uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

// One read of an eventfd returns and resets the whole counter, so several wakes are cleared at
// once.
void drain(int fd) {
  uint64_t v;
  ssize_t n = ::read(fd, &v, sizeof v);
  (void)n;
}

// With parity_, each byte's top bit is set when its low seven bits have an odd number of ones,
// which gives even parity: 'A' (0x41) stays 0x41, while 'C' (0x43) becomes 0xC3.
void FdLink::write(std::string_view bytes) {
  std::string out(bytes);
  if (parity_)
    for (char &ch : out) {
      unsigned char c = static_cast<unsigned char>(ch) & 0x7F;
      ch = static_cast<char>(__builtin_parity(c) ? c | 0x80 : c);
    }
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a gone peer into an error rather than SIGPIPE; a descriptor that is not a
    // socket falls back to write. Any zero or other failure marks the line closed.
    ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      closed_ = true;
      throw LineGone("host: write failed, the engine's end is gone");
    }
  }
}

// A negative ms waits with no time-out. The deadline is fixed once, so EINTR and wakes do not
// lengthen the total wait. A wake with no data returns false on an untimed read and keeps waiting
// on a timed one.
bool FdLink::read(unsigned char *c, int ms) {
  const long long deadline = mono_ms() + ms;
  for (;;) {
    if (closed_) throw LineGone("host: the line is closed");
    long long left = ms < 0 ? -1 : deadline - mono_ms();
    if (ms >= 0 && left < 0) left = 0;
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r;
    {
      tola_test::ForkGateOpen waiting;
      r = wbz::poll(p, wake_fd >= 0 ? 2 : 1, left);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    if (wake_fd >= 0 && p[1].revents) {
      drain(wake_fd);
      if (on_wake) on_wake();
      if (!p[0].revents) {
        if (ms < 0) return false;
        continue;
      }
    }
    unsigned char b;
    ssize_t n = ::read(fd_, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      closed_ = true;
      throw LineGone("host: the engine closed the line");
    }
    // raw_ keeps the byte as it arrived, while received_ and *c have the parity bit stripped.
    raw_ += static_cast<char>(b);
    if (on_byte) on_byte(b);
    *c = parity_ ? static_cast<unsigned char>(b & 0x7F) : b;
    received_ += static_cast<char>(*c);
    return true;
  }
}

void FdLink::pause(int ms) {
  tola_test::ForkGateOpen waiting;
  wbz::sleep_whole_ms(ms);
}

// Shuts down both directions once; later reads and writes on the link throw LineGone.
void FdLink::drop() {
  if (!closed_) {
    ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
  }
}

}  // namespace sim
