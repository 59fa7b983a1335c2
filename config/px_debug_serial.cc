// px_debug_serial: the serial-port test of the configuration dialogue.
#include "px_debug_serial.h"

#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "wbz_env.h"
#include "wbz_modem.h"
#include "wbz_serial.h"

namespace {

// Closes the port and releases its lock; returns `result`.
int finish(int fd, const char *port, int result) {
  // Only an open port is closed, but the lock is always released, because every caller reaches
  // here after taking the lock.
  if (fd >= 0) wbz_serial_close(fd);
  wbz_modem_unlock(port);
  return result;
}

}  // namespace

int px_debug_serial_await(const px_kit_line &line, const char *reply, long long bound_ms,
                          const std::function<long long()> &now_ms) {
  // A null reply counts as empty, so the wait succeeds at once without reading.
  const std::string_view want(reply ? reply : "");
  if (want.empty()) return 0;
  const long long deadline = now_ms() + bound_ms;
  std::string window;
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) return 1;
    // Each read waits only as long as the whole wait has left (at least a
    // tenth of a second, the unit of the line's time-outs).
    const int tenths = static_cast<int>((left + 99) / 100);
    char c;
    const int r = line.read(line.fd, &c, 1, tenths);
    // A read that times out with no byte ends the whole wait as out of time, even if the deadline
    // was not yet reached.
    if (r == 0) return 1;
    if (r < 0) return r;
    window.push_back(c);
    // Keeps only the last want.size() bytes; for "OK", the bytes 'x', 'O', 'K' give the windows
    // "x", "xO" and "OK", which matches.
    if (window.size() > want.size()) window.erase(0, 1);
    if (window == want) return 0;
  }
}

int px_debug_serial_bounded(int *error, const char *port, const char *command, long long bound_ms) {
  int scratch = 0;
  if (!error) error = &scratch;
  const int lock = wbz_modem_lock(port);
  if (lock < 0) {
    *error = lock;
    return PX_DEBUG_SERIAL_NOLOCK;
  }
  // Returns without finish, so the other process's lock stays in place.
  if (lock > 0) {
    *error = 0;
    return PX_DEBUG_SERIAL_BUSY;
  }
  const int fd = wbz_serial_open(port, "7E1", 1200);
  if (fd < 0) {
    *error = fd;
    return finish(-1, port, PX_DEBUG_SERIAL_NOOPEN);
  }
  std::string text;
  try {
    text = std::string(command ? command : "") + "\r";
  } catch (const std::bad_alloc &) {
    return finish(fd, port, PX_DEBUG_SERIAL_NOMEM);
  }
  const int n = static_cast<int>(text.size());
  const int w = wbz_modem_twrite(fd, text.data(), n);
  // A short write with no error code is reported as -1.
  if (w < n) {
    *error = w < 0 ? w : -1;
    return finish(fd, port, PX_DEBUG_SERIAL_NOWRITE);
  }
  const px_kit_line line{fd, wbz_serial_read, wbz_serial_write, wbz_serial_flush};
  const int r = px_debug_serial_await(line, "OK", bound_ms, wbz::now_ms);
  if (r < 0) {
    *error = r;
    return finish(fd, port, PX_DEBUG_SERIAL_NOREAD);
  }
  if (r > 0) {
    *error = -1;
    return finish(fd, port, PX_DEBUG_SERIAL_NOANSWER);
  }
  *error = 0;
  return finish(fd, port, PX_DEBUG_SERIAL_OK);
}

// Any exception, such as one thrown by the clock callback, becomes the NOMEM code, so none crosses
// the C interface.
extern "C" int px_debug_serial(int *error, const char *port, const char *command) {
  try {
    return px_debug_serial_bounded(error, port, command, PX_DEBUG_SERIAL_BOUND_MS);
  } catch (...) {
    return PX_DEBUG_SERIAL_NOMEM;
  }
}
