// px_fsm_serial: the modem pool, the start handler that claims and opens a
// pool port, the modem hang-up, and what every connection module shares
// (escaping, dialability, refusing a setting at set-up, the pool, the
// handlers and line operations installed, closing the line).
//
// A port is claimed with its lock file before it is opened and released
// whenever opening fails and at every hang-up of an open line, so a port is
// never left locked by a live process that no longer uses it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "px_fsm_conn.h"
#include "px_line.h"
#include "px_session_server.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_modem.h"
#include "wbz_serial.h"
#include "wbz_util.h"

namespace {

// The serial framing passed to every port open and named in the log when an open fails.
constexpr const char *kMode = "7E1";


// The debug layer's last error code for a failed close, or -1 when it reports none, so a failed
// close never leaves fsm.error at 0.
int close_error() {
  int c = px_debug_error();
  return c ? c : -1;
}

void set_state(px_session s, int st) { s->state = st; }

}  // namespace

// Turns a configured modem string into the bytes sent: a backslash before 'n' or 'r' gives LF or
// CR, a backslash before any other character gives that character, and '~' gives the modem pause
// byte. For example `AT\r~X` becomes 'A', 'T', CR, pause, 'X'. The result is never longer than the
// input.
std::string px_fsm_modem_escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\\' && i + 1 < in.size()) {
      char e = in[++i];
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else if (c == '~') {
      out += static_cast<char>(WBZ_MODEM_PAUSE);
    } else {
      out += c;  // a lone backslash at the end stands for itself
    }
  }
  return out;
}

// A dialable number is 1 to PX_FSM_NUMBER_MAX bytes of digits, blanks and - , ( ) * # W P T in
// either case. The NUL test is needed because strchr also finds the set's terminating NUL, which
// would let an embedded NUL pass.
bool px_fsm_dialable(std::string_view number) {
  if (number.empty() || number.size() > PX_FSM_NUMBER_MAX) return false;
  for (char c : number) {
    if (c >= '0' && c <= '9') continue;
    if (c == '\0' || !strchr(" -,()*#WPTwpt", c)) return false;
  }
  return true;
}

// Copies the setting and frees the buffer px_config_get_by_code returned; a missing session,
// context or setting all read as "", so callers cannot tell absent from empty.
std::string px_fsm_setting(px_session sess, int code) {
  if (!sess || !sess->config_context) return "";
  char *v = px_config_get_by_code(sess->config_context, code);
  if (!v) return "";
  std::string s(v);
  free(v);
  return s;
}

// Stores the reason in px_initerror even without a session, then clears the start, connect, batch
// and error handlers, the hang-up and the line operations, and frees the pool. The dial and
// SprintNet setups test fsm.f[PX_FSM_UNINITIALIZED] to see that an earlier setup refused.
void px_fsm_conn_refuse(px_session sess, const wbz::Text &reason) {
  snprintf(px_initerror, sizeof px_initerror, "%s", reason.c_str());
  if (!sess) return;
  for (int st : {PX_FSM_UNINITIALIZED, PX_FSM_INITIALIZED, PX_FSM_CLEAREDBATCH, PX_FSM_ERROR}) sess->fsm.f[st] = nullptr;
  sess->fsm.hangup = nullptr;
  sess->comm = _comm{};
  px_fsm_conn_set_pool(sess, nullptr, 0);
}

// Takes ownership of `pool`, which must come from the malloc family because the previous pool is
// released with free; cmodem restarts at the first entry.
void px_fsm_conn_set_pool(px_session sess, _modem *pool, int n) {
  free(sess->modem);
  sess->modem = pool;
  sess->modems = n;
  sess->cmodem = 0;
}

// The connect handler of PX_FSM_INITIALIZED is not set here; the dial and SprintNet setups add it
// after this install.
void px_fsm_conn_install(px_session sess, px_fsm_handler start, px_fsm_handler hangup, const _comm &comm) {
  sess->fsm.f[PX_FSM_UNINITIALIZED] = start;
  sess->fsm.f[PX_FSM_CLEAREDBATCH] = hangup;
  sess->fsm.f[PX_FSM_ERROR] = px_fsm_error;
  sess->fsm.hangup = hangup;
  sess->comm = comm;
}

// fd becomes -1 and the read-ahead is dropped even when close fails, so a later hang-up, which
// only acts on fd >= 0, does not close the descriptor a second time.
bool px_fsm_conn_close(px_session s, px_comm_close close, const char *what) {
  const bool ok = close(s->fd) == 0;
  if (!ok) {
    s->fsm.error = close_error();
    wbz::log(4, "failed to close %s -- %s", what, px_debug_strerror(s->fsm.error));
  }
  px_line_forget_read(s->line);  // what was read and not taken went with the call
  s->fd = -1;
  return ok;
}

extern "C" {

void px_fsm_serial_setup(px_session sess) {
  if (!sess) return;
  try {
    const std::string ports = px_fsm_setting(sess, PX_CONFIG_MODEMPORT);
    if (ports.empty()) return px_fsm_conn_refuse(sess, "ModemPort names no serial port.");
    std::vector<std::string> names;
    // Splits ModemPort at each comma: "ttyS0,ttyS1" gives two names, while "ttyS0," or "a,,b"
    // yields an empty name that the next loop refuses.
    for (size_t start = 0;;) {
      size_t comma = ports.find(',', start);
      names.push_back(ports.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    for (const std::string &n : names) {
      if (n.empty()) return px_fsm_conn_refuse(sess, "ModemPort holds an empty serial port name.");
      if (n.size() >= PX_FSM_MODEM_FIELD)
        return px_fsm_conn_refuse(sess, "ModemPort names a serial port longer than 63 characters.");
      if (n.find('/') != std::string::npos)
        return px_fsm_conn_refuse(sess, "ModemPort names a serial port with a '/' (name it without \"/dev/\").");
    }
    const std::string hup = px_fsm_modem_escape(px_fsm_setting(sess, PX_CONFIG_MODEMHANGUP));
    if (hup.size() >= PX_FSM_MODEM_FIELD)
      return px_fsm_conn_refuse(sess, "ModemHangUp is longer than 63 bytes once escaped.");

    // calloc zeroes each entry, so a name or hang-up string shorter than PX_FSM_MODEM_FIELD, as
    // checked above, stays NUL-terminated after memcpy.
    auto *pool = static_cast<_modem *>(calloc(names.size(), sizeof(_modem)));
    if (!pool) return px_fsm_conn_refuse(sess, "No memory for the modem pool.");
    for (size_t i = 0; i < names.size(); ++i) {
      memcpy(pool[i].port, names[i].data(), names[i].size());
      memcpy(pool[i].hupstr, hup.data(), hup.size());
    }
    px_fsm_conn_set_pool(sess, pool, static_cast<int>(names.size()));
    px_fsm_conn_install(
        sess, px_fsm_serial_init, px_fsm_serial_hangup,
        {wbz_serial_open, wbz_serial_read, wbz_serial_write, wbz_serial_close, wbz_serial_flush, nullptr,
         wbz_serial_discard});
  } catch (...) {
    px_fsm_conn_refuse(sess, "No memory for the modem pool.");
  }
}

// Start handler: tries to lock the pool port at cmodem. A busy port (1) moves to the next one and
// returns PX_FSM_UNINITIALIZED so this handler runs again; a lock (0) opens the port; any other
// result is an error after a one-second sleep.
int px_fsm_serial_init(px_session s, px_xaction, px_result) {
  if (!s) {
    wbz::log(4, "FSM init func called without a session object.");
    return PX_FSM_ERROR;
  }
  if (s->modems <= 0 || !s->modem) {
    wbz::log(4, "no serial port to open: the modem pool is empty");
    set_state(s, PX_FSM_ERROR);
    return PX_FSM_ERROR;
  }
  if (s->cmodem < 0 || s->cmodem >= s->modems) s->cmodem = 0;
  const char *port = s->modem[s->cmodem].port;
  const int locked = wbz_modem_lock(port);

  if (locked == 1) {
    // Busy: the next call of this handler tries the next port.
    s->cmodem = (s->cmodem + 1) % s->modems;
    if (s->cmodem == 0) {
      wbz_usleep(1000000);
      int scratch = 0;  // a session record made by hand keeps no count
      int &passes = s->line ? s->line->busy_passes : scratch;
      // Without a line record there is no counter, so the first full busy round already ends in
      // error.
      if (++passes >= PX_FSM_SERIAL_BUSY_PASSES || !s->line) {
        passes = 0;
        wbz::log(4, "every serial port of the pool stayed busy for %d passes", PX_FSM_SERIAL_BUSY_PASSES);
        set_state(s, PX_FSM_ERROR);
        return PX_FSM_ERROR;
      }
    }
    set_state(s, PX_FSM_UNINITIALIZED);
    return PX_FSM_UNINITIALIZED;
  }
  // Any port that is not busy ends the run of busy rounds.
  if (s->line) s->line->busy_passes = 0;

  if (locked == 0) {
    const int fd = wbz_serial_open(port, kMode, s->baudrate);
    if (fd >= 0) {
      s->fd = fd;
      set_state(s, PX_FSM_INITIALIZED);
      return PX_FSM_INITIALIZED;
    }
    s->fsm.error = fd;
    wbz::log(4, "unable to open serial port %s with mode %s and baud %d -- %s", port, kMode,
             s->baudrate,
             px_debug_strerror(fd));
    // The lock is released when opening fails, so the port is not left claimed.
    const int u = wbz_modem_unlock(port);
    if (u != 0) {
      s->fsm.error = u;
      wbz::log(4, "failed to release lock on %s -- %s", port, px_debug_strerror(u));
    }
    set_state(s, PX_FSM_ERROR);
    return PX_FSM_ERROR;
  }

  s->fsm.error = locked;
  wbz::log(5, "can't lock port %s -- %s", port, px_debug_strerror(locked));
  wbz_usleep(1000000);
  set_state(s, PX_FSM_ERROR);
  return PX_FSM_ERROR;
}

// Sends the entry's hang-up string, closes the line and unlocks the port; a failing step does not
// skip the later ones but makes the result PX_FSM_ERROR. On success the state returns to
// PX_FSM_UNINITIALIZED so the start handler can claim a port again.
int px_fsm_serial_hangup(px_session s, px_xaction, px_result) {
  if (!s) return PX_FSM_ERROR;
  if (s->state == PX_FSM_UNINITIALIZED) return PX_FSM_UNINITIALIZED;
  int result = PX_FSM_UNINITIALIZED;
  if (s->fd >= 0) {
    wbz::fault("line:hangup");
    // With cmodem outside the pool there is no entry: no hang-up string is written and no lock is
    // released.
    const _modem *m = (s->modem && s->cmodem >= 0 && s->cmodem < s->modems) ? &s->modem[s->cmodem] : nullptr;
    if (m) {
      const int len = static_cast<int>(strnlen(m->hupstr, sizeof m->hupstr));
      if (len > 0) {
        const int w = wbz_modem_twrite(s->fd, m->hupstr, len);
        // A short write counts as failure, but only a negative result is an error code worth
        // keeping in fsm.error.
        if (w < len) {
          result = PX_FSM_ERROR;
          if (w < 0) {
            s->fsm.error = w;
            wbz::log(4, "failed to write hangup string -- %s", px_debug_strerror(w));
          }
        }
      }
    }
    if (!px_fsm_conn_close(s, wbz_serial_close, "the serial port")) result = PX_FSM_ERROR;
    if (m) {
      const int u = wbz_modem_unlock(m->port);
      if (u != 0) {
        s->fsm.error = u;
        wbz::log(4, "failed to release lock on %s -- %s", m->port, px_debug_strerror(u));
        result = PX_FSM_ERROR;
      }
    }
  }
  set_state(s, result);
  return result;
}

}  // extern "C"
