// wbz_serial: opening, timed reads, writes and flushes of a serial port.
#include "wbz_serial.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"

namespace {

struct Mode {
  int bits;
  char parity;
  int stop;
};

// Checks the three-character mode text; logs and returns false when bad.
bool parse_mode(const char *text, Mode *m) {
  if (!text || strlen(text) != 3 || !isdigit(static_cast<unsigned char>(text[0])) ||
      !isdigit(static_cast<unsigned char>(text[2]))) {
    wbz::log(4, "serial mode must be of a form like '7e1' or '8n1'");
    return false;
  }
  m->bits = text[0] - '0';
  m->parity = static_cast<char>(toupper(static_cast<unsigned char>(text[1])));
  m->stop = text[2] - '0';
  if (m->bits != 7 && m->bits != 8) {
    wbz::log(4, "invalid word length");
    return false;
  }
  if (m->parity != 'E' && m->parity != 'N' && m->parity != 'O') {
    wbz::log(4, "invalid parity");
    return false;
  }
  if (m->stop != 1 && m->stop != 2) {
    wbz::log(4, "invlaid number of stop bits");
    return false;
  }
  return true;
}

bool speed_of(int baud, speed_t *out) {
  switch (baud) {
    case 110: *out = B110; return true;
    case 300: *out = B300; return true;
    case 1200: *out = B1200; return true;
    case 2400: *out = B2400; return true;
    case 9600: *out = B9600; return true;
    case 19200: *out = B19200; return true;
    default: return false;
  }
}

// A port name is one entry of /dev: a slash or a dot-dot would reach
// elsewhere (and name a lock file outside the lock directory).
bool port_name_ok(const char *port) {
  return port && *port && !strchr(port, '/') && strcmp(port, ".") != 0 && strcmp(port, "..") != 0;
}

// Closes `fd` after a failed terminal call and returns that call's code.
int fail_close(int fd) {
  int code = px_debug_error();
  int saved = errno;
  close(fd);
  errno = saved;
  return code ? code : -1;
}

constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_NOCTTY;

int open_port(const std::string &path) {
  int fd = open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    const int err = errno;
    int code = px_debug_error();
    wbz::log(5, "%s: opening the serial port", strerror(err));
    errno = err;
    return code ? code : -1;
  }
  return fd;
}

int open_impl(const char *port, const char *mode, int baud) {
  Mode m;
  if (!parse_mode(mode, &m)) return -1;
  speed_t speed;
  if (!speed_of(baud, &speed)) {
    wbz::log(4, "invalid baud rate");
    return -1;
  }
  if (!port_name_ok(port)) {
    wbz::log(4, "invalid serial port name");
    return -1;
  }
  std::string path;
  try {
    path = std::string("/dev/") + port;
  } catch (const std::bad_alloc &) {
    wbz::log(5, "can't alloacte memory to open serial port");
    return -1;
  }

  int fd = open_port(path);
  if (fd < 0) return fd;

  // Drop DTR for a moment so that the modem starts from its idle state.
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return fail_close(fd);
  cfsetospeed(&t, B0);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail_close(fd);
  close(fd);

  fd = open_port(path);
  if (fd < 0) return fd;
  wbz_usleep(1000000);

  if (tcgetattr(fd, &t) != 0) return fail_close(fd);
  t.c_cflag |= CLOCAL;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail_close(fd);
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail_close(fd);

  if (tcgetattr(fd, &t) != 0) return fail_close(fd);
  t.c_cflag |= CREAD | HUPCL | CLOCAL;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= m.bits == 7 ? CS7 : CS8;
  if (m.parity != 'N') t.c_cflag |= PARENB;
  if (m.parity == 'O') t.c_cflag |= PARODD;
  if (m.stop == 2) t.c_cflag |= CSTOPB;
  t.c_iflag |= IGNBRK | IGNPAR;
  if (m.bits == 7)
    t.c_iflag |= ISTRIP;
  else
    t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IUCLC);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | NOFLSH | TOSTOP | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return fail_close(fd);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return fail_close(fd);

  wbz_usleep(1000000);
  if (tcflush(fd, TCIOFLUSH) != 0) return fail_close(fd);
  return fd;
}

// Waits for the first byte until the time runs out, then returns what one
// read brings, at most `count`: what has arrived.  The port stays in
// blocking mode with VMIN 1: a read after poll found bytes returns those at
// once.  A signal does not end the wait early.
int timed_read(int fd, char *buf, int count, int tenths) {
  const long long deadline = wbz::now_ms() + (tenths / 10) * 1000LL + (tenths % 10) * 100LL;
  for (;;) {
    const long long left = deadline - wbz::now_ms();
    if (left <= 0) return 0;
    const int ready = wbz::wait_fd(fd, POLLIN, left);
    if (ready == 0) return 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      int code = px_debug_error();
      return code ? code : -1;
    }
    ssize_t n = read(fd, buf, static_cast<size_t>(count));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file where poll found something: the other end has gone (a
    // hung-up line).
    if (n == 0) errno = EIO;
    int code = px_debug_error();
    return code ? code : -1;
  }
}

}  // namespace

extern "C" {

int wbz_serial_open(const char *port, const char *mode, int baud) {
  try {
    return open_impl(port, mode, baud);
  } catch (...) {
    return -1;
  }
}

int wbz_serial_close(int fd) { return close(fd); }

int wbz_serial_read(int fd, char *buf, int count, int tenths) {
  if (!buf || count <= 0) return 0;
  if (tenths > 0) return timed_read(fd, buf, count, tenths);
  ssize_t n = read(fd, buf, static_cast<size_t>(count));
  if (n > 0) return static_cast<int>(n);
  // VMIN 1 never returns 0 bytes on a live line: end of file is a hang-up.
  if (n == 0) errno = EIO;
  int code = px_debug_error();
  return code ? code : -1;
}

int wbz_serial_write(int fd, const char *buf, int count) {
  int done = 0;
  while (done < count) {
    ssize_t n = write(fd, buf + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = EIO;  // no progress: never spin on a dead line
      int code = px_debug_error();
      return code ? code : -1;
    }
  }
  return count;
}

int wbz_serial_flush(int fd, int which) {
  int q;
  switch (which) {
    case 1: q = TCIFLUSH; break;
    case 2: q = TCOFLUSH; break;
    case 3: q = TCIOFLUSH; break;
    default: return -1;
  }
  return tcflush(fd, q) == 0 ? 0 : -1;
}

int wbz_serial_drain(int fd, int max, int (*seen)(void *ctx, const char *buf, int n), void *ctx) {
  char buf[256];
  int dropped = 0;
  while (dropped < max) {
    const int ready = wbz::wait_fd(fd, POLLIN, 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int code = px_debug_error();
      return code ? code : -1;
    }
    if (ready == 0 || !(ready & POLLIN)) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      dropped += static_cast<int>(n);
      if (seen && seen(ctx, buf, static_cast<int>(n))) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of file or an error: the next read reports it
    }
  }
  return dropped;
}

int wbz_serial_discard(int fd) {
  // Bounded: a line that never falls silent cannot hold the caller.
  return wbz_serial_drain(fd, 65536, nullptr, nullptr);
}

int wbz_usleep(long usec) {
  if (usec < 0) usec = 0;
  return wbz::sleep_ms((usec + 999) / 1000);
}

}  // extern "C"
