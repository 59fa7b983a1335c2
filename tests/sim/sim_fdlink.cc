// sim_fdlink: blocking-with-time-out reads and whole writes on a descriptor.
#include "sim_fdlink.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace sim {

long long mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FdLink::write(std::string_view bytes) {
  std::string out(bytes);
  if (parity_)
    for (char &ch : out) {
      unsigned char c = static_cast<unsigned char>(ch) & 0x7F;
      ch = static_cast<char>(__builtin_parity(c) ? c | 0x80 : c);
    }
  size_t done = 0;
  while (done < out.size()) {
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

bool FdLink::read(unsigned char *c, int ms) {
  const long long deadline = mono_ms() + ms;
  for (;;) {
    if (closed_) throw LineGone("host: the line is closed");
    long long left = deadline - mono_ms();
    if (left < 0) left = 0;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    unsigned char b;
    ssize_t n = ::read(fd_, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      closed_ = true;
      throw LineGone("host: the engine closed the line");
    }
    raw_ += static_cast<char>(b);
    if (on_byte) on_byte(b);
    *c = parity_ ? static_cast<unsigned char>(b & 0x7F) : b;
    received_ += static_cast<char>(*c);
    return true;
  }
}

void FdLink::pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void FdLink::drop() {
  if (!closed_) {
    ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
  }
}

}  // namespace sim
