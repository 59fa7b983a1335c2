// wbz_tcp: IPv4 stream sockets as processor lines, 7-bit parity or raw.
#include "wbz_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <poll.h>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_serial.h"

namespace {

constexpr size_t kHostMax = 63;

int code_of_errno() {
  int c = px_debug_error();
  return c ? c : -1;
}

// Even parity over the low 7 bits, carried in bit 7.
unsigned char with_parity(unsigned char c) {
  c &= 0x7F;
  return __builtin_parity(c) ? static_cast<unsigned char>(c | 0x80) : c;
}

// Parses "a.b.c.d:port"; false when the port part is not a decimal number
// in 1..65535 (the host part is checked by wbz_inet_aton).
bool split_endpoint(const char *endpoint, std::string *host, unsigned short *port) {
  const char *colon = strchr(endpoint, ':');
  size_t hlen = colon ? static_cast<size_t>(colon - endpoint) : strlen(endpoint);
  if (hlen > kHostMax) hlen = kHostMax;
  host->assign(endpoint, hlen);
  if (!colon) return false;
  const char *p = colon + 1;
  if (*p < '0' || *p > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(p, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > 65535) return false;
  *port = static_cast<unsigned short>(v);
  return true;
}

// A host that never answers the connect is given up after this long
// instead of the system's own minutes.
constexpr int kConnectMs = 30000;

// Connects with a time-out; the socket is left blocking.  False with errno
// set (ETIMEDOUT when the time ran out).
bool connect_bounded(int s, const struct sockaddr_in &sa) {
  int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int r = connect(s, reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa);
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) return false;
  if (r != 0) {
    const long long deadline = wbz::now_ms() + kConnectMs;
    for (;;) {
      const long long left = deadline - wbz::now_ms();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
      const int pr = wbz::wait_fd(s, POLLOUT, left);
      if (pr > 0) break;
      if (pr < 0 && errno != EINTR) return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    if (err != 0) {
      errno = err;
      return false;
    }
  }
  return fcntl(s, F_SETFL, flags) == 0;
}

int open_impl(const char *endpoint) {
  std::string host;
  unsigned short port = 0;
  bool port_ok = split_endpoint(endpoint ? endpoint : "", &host, &port);

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    const int err = errno;
    int code = code_of_errno();
    wbz::log(5, "%s: opening the network socket", strerror(err));
    errno = err;
    return code;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!port_ok || !wbz_inet_aton(host.c_str(), &sa.sin_addr)) {
    wbz::log(5, "invalid address");
    close(s);
    return -1;
  }
  if (!connect_bounded(s, sa)) {
    const int err = errno;
    int code = code_of_errno();
    wbz::log(5, "%s: connect()ing to the host", strerror(err));
    errno = err;
    close(s);
    return code;
  }
  return s;
}

// Waits for the socket to become readable: 1 readable, 0 time-out, -1 error.
// poll rather than select: a descriptor above FD_SETSIZE must not overrun
// an fd_set.  A signal does not end the wait early.
int wait_readable(int fd, int tenths) {
  const long long deadline = wbz::now_ms() + (tenths / 10) * 1000LL + (tenths % 10) * 100LL;
  for (;;) {
    long long left = deadline - wbz::now_ms();
    if (left < 0) left = 0;
    const int r = wbz::wait_fd(fd, POLLIN, left);
    if (r > 0) return 1;  // data, end of stream or error: the read tells which
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int read_impl(int fd, char *buf, int count, int tenths) {
  if (!buf || count <= 0) return 0;
  if (tenths > 0) {
    int w = wait_readable(fd, tenths);
    if (w <= 0) return w;
  }
  ssize_t n;
  do n = read(fd, buf, static_cast<size_t>(count));
  while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) errno = EPIPE;  // the peer closed: a line failure, not a time-out
  return code_of_errno();
}

}  // namespace

extern "C" {

int wbz_inet_aton(const char *text, struct in_addr *out) {
  if (!text || !out) return 0;
  return inet_pton(AF_INET, text, out) == 1;
}

int wbz_tcp_open(const char *endpoint, const char *, int) {
  try {
    return open_impl(endpoint);
  } catch (...) {
    return -28;  // ENOMEM
  }
}

int wbz_tcp_close(int fd) { return close(fd); }

int wbz_tcp_read(int fd, char *buf, int count, int tenths) {
  int n = read_impl(fd, buf, count, tenths);
  for (int i = 0; i < n; ++i) buf[i] = static_cast<char>(buf[i] & 0x7F);
  return n;
}

int wbz_rtcp_read(int fd, char *buf, int count, int tenths) {
  return read_impl(fd, buf, count, tenths);
}

int wbz_tcp_write(int fd, const char *buf, int count) {
  char chunk[512];
  int done = 0;
  while (done < count) {
    int n = count - done < static_cast<int>(sizeof chunk) ? count - done : static_cast<int>(sizeof chunk);
    for (int i = 0; i < n; ++i)
      chunk[i] = static_cast<char>(with_parity(static_cast<unsigned char>(buf[done + i])));
    int r = wbz_rtcp_write(fd, chunk, n);
    if (r < 0) return r;
    done += n;
  }
  return count;
}

int wbz_rtcp_write(int fd, const char *buf, int count) {
  int done = 0;
  while (done < count) {
    // MSG_NOSIGNAL: a peer that closed must not kill the process with SIGPIPE.
    ssize_t n = send(fd, buf + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<int>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = EPIPE;
      return code_of_errno();
    }
  }
  return count;
}

int wbz_tcp_flush(int, int) { return -1; }

int wbz_tcp_discard(int fd) { return wbz_serial_discard(fd); }

}  // extern "C"
