// px_engine: the stop flag shared by the engine and the programs, and the
// pause that a stop ends.
#include "px_engine.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "wbz_env.h"

namespace {

// Written by a stop request: a pause waits on it, so that a signal that
// comes just before the pause begins still ends it.
int stop_pipe[2] = {-1, -1};

}  // namespace

extern "C" {

volatile sig_atomic_t px_engine_stop = 0;

void px_engine_request_stop(void) {
  px_engine_stop = 1;
  if (stop_pipe[1] >= 0) {
    const int saved = errno;
    ssize_t n = write(stop_pipe[1], "x", 1);  // a full pipe already wakes
    (void)n;
    errno = saved;
  }
}

int px_engine_watch_stop(void) {
  if (stop_pipe[0] >= 0) return 0;
  return pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK);
}

int px_engine_pause(int ms) {
  const long long deadline = wbz::now_ms() + ms;
  while (!px_engine_stop) {
    const long long left = deadline - wbz::now_ms();
    if (left <= 0) return 0;
    if (stop_pipe[0] < 0) {
      wbz::sleep_ms(left);  // a signal cuts it short; the loop reads the flag
    } else if (wbz::wait_fd(stop_pipe[0], POLLIN, left) > 0 && !px_engine_stop) {
      char buf[64];  // a stop since taken back (tests clear the flag)
      while (read(stop_pipe[0], buf, sizeof buf) > 0) {
      }
    }
  }
  return 1;
}

}  // extern "C"
