// wbz_log: level texts, the lazily opened syslog, portable error codes.
#include "wbz_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <syslog.h>

extern "C" {
const char *wbz_log_ident = nullptr;
}

namespace {

// The longest line sent, level and newline included.  A longer message
// goes on in further lines, each "<level>: (continued) ...": nothing is
// cut, and no line reads as whole when it is not.
constexpr size_t kLineMax = 4000;
constexpr std::string_view kContinued = "(continued) ";

bool log_open = false;
wbz_log_sink sink_fn = nullptr;
void *sink_arg = nullptr;

struct Level {
  const char *text;
  int priority;
};

Level level_of(int type) {
  switch (type) {
    case 1: return {"Debug", LOG_DEBUG};
    case 2: return {"Information", LOG_INFO};
    case 3: return {"Warning", LOG_WARNING};
    case 4: return {"NonFatal error", LOG_ERR};
    case 5: return {"Fatal error", LOG_CRIT};
    default: return {"Unknown type", LOG_ERR};
  }
}

const char *ident() { return wbz_log_ident ? wbz_log_ident : "wbz-no-name"; }

void emit(int priority, const char *line) {
  if (sink_fn) {
    sink_fn(sink_arg, priority, ident(), line);
    return;
  }
  if (!log_open) {
    openlog(ident(), LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
    log_open = true;
  }
  syslog(priority, "%s", line);
}

// How much of `text` goes on one line of at most `room` bytes: the whole
// when it fits, else up to a blank near the end, else not within a UTF-8
// character.
size_t piece(std::string_view text, size_t room) {
  if (text.size() <= room) return text.size();
  const size_t blank = text.rfind(' ', room - 1);
  if (blank != std::string_view::npos && blank >= room * 3 / 4) return blank + 1;
  size_t n = room;
  for (int back = 0; back < 3 && n > 1 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
  return n;
}

// Sends a line whole, its level first; a long one over as many lines as
// it takes, each after the first "<level>: (continued) ...".
void send(int type, std::string_view text) {
  const Level level = level_of(type);
  char line[kLineMax + 1];
  bool first = true;
  do {
    char *at = line;
    if (!first) {
      at += snprintf(line, sizeof line, "%s: %.*s", level.text, static_cast<int>(kContinued.size()), kContinued.data());
    }
    const size_t n = piece(text, kLineMax - 1 - static_cast<size_t>(at - line));
    memcpy(at, text.data(), n);
    at += n;
    *at++ = '\n';
    *at = '\0';
    emit(level.priority, line);
    text.remove_prefix(n);
    first = false;
  } while (!text.empty());
}

// Logs whatever happens, also without memory for the line.
template <typename F>
void guarded(int type, F &&f) {
  try {
    f();
  } catch (...) {
    char line[64];
    snprintf(line, sizeof line, "%s: out of memory while logging\n", level_of(type).text);
    emit(level_of(type).priority, line);
  }
}

const char *nz(const char *s) { return s ? s : "(null)"; }

struct Code {
  int err;
  int code;
};

constexpr Code kCodes[] = {
    {EACCES, -2},       {EAGAIN, -3},        {EBADF, -4},      {EBADMSG, -5},    {EBUSY, -6},
    {ECANCELED, -7},    {ECHILD, -8},        {EDEADLK, -9},    {EDOM, -10},      {EEXIST, -11},
    {EFAULT, -12},      {EFBIG, -13},        {EINPROGRESS, -14}, {EINTR, -15},   {EINVAL, -16},
    {EIO, -17},         {EISDIR, -18},       {EMFILE, -19},    {EMLINK, -20},    {EMSGSIZE, -21},
    {ENAMETOOLONG, -22}, {ENFILE, -23},      {ENODEV, -24},    {ENOENT, -25},    {ENOEXEC, -26},
    {ENOLCK, -27},      {ENOMEM, -28},       {ENOSPC, -29},    {ENOSYS, -30},    {ENOTDIR, -31},
    {ENOTEMPTY, -32},   {ENOTSUP, -33},      {ENOTTY, -34},    {ENXIO, -35},     {EPERM, -36},
    {EPIPE, -37},       {ERANGE, -38},       {EROFS, -39},     {ESPIPE, -40},    {ESRCH, -41},
    {ETIMEDOUT, -42},   {E2BIG, -43},        {EXDEV, -44},
};

}  // namespace

extern "C" {

void wbz_log(int type, const char *msg) {
  guarded(type, [&] { send(type, std::string(level_of(type).text) + ": " + nz(msg)); });
}

void wbz_log_err(int type, const char *function) {
  int saved = errno;
  guarded(type, [&] { send(type, std::string(level_of(type).text) + "(" + nz(function) + "): " + strerror(saved)); });
  errno = saved;
}

int px_debug_error(void) {
  int e = errno;
  if (e == 0) return 0;
  for (const Code &c : kCodes)
    if (c.err == e) return c.code;
  return -1;
}

const char *px_debug_strerror(int error) {
  if (error == 0) return "no error";
  if (error == -1) return "unknown error";
  for (const Code &c : kCodes)
    if (c.code == error) return strerror(c.err);
  return "problem with error reporting";
}

void wbz_log_set_sink(wbz_log_sink sink, void *arg) {
  sink_fn = sink;
  sink_arg = arg;
}

}  // extern "C"

namespace {
std::mutex once_mu;
std::map<std::string, std::string> once_lines;
}  // namespace

namespace wbz {

bool log_once(const std::string &key, int type, const Text &line) { return log_once(key, type, line, line.str()); }

bool log_once(const std::string &key, int type, const Text &line, const std::string &cause) {
  {
    std::lock_guard<std::mutex> g(once_mu);
    std::string &last = once_lines[key];
    if (last == cause) return false;
    last = cause;
  }
  log(type, line);
  return true;
}

bool log_once_end(const std::string &key) {
  std::lock_guard<std::mutex> g(once_mu);
  return once_lines.erase(key) > 0;
}

}  // namespace wbz
