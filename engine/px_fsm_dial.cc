// px_fsm_dial: dialling through a Hayes-style modem — the configured
// number (DirectDial) or the number downloaded from the processor
// (DirectDialDyn) — and the modem dialogue shared with SprintNet.
//
// Only a dialable number ever reaches the modem: a configured one is
// checked at set-up, a downloaded one before each call.
//
// The line being a modem's, its reads and discards pass through the
// modem's watch kept with the session's line: once connected, the modem's
// "NO CARRIER" ends the call as a dropped line.
#include <cstring>

#include "px_fsm_conn.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_modem.h"

namespace {

void set_state(px_session s, int st) { s->state = st; }

int fail(px_session s) {
  set_state(s, PX_FSM_ERROR);
  return PX_FSM_ERROR;
}

// The number of this call, or "" (logged) when there is none to dial.
std::string choose_number(px_session s, bool downloaded) {
  std::string number;
  if (downloaded) number.assign(s->dll.phonenum.primary, strnlen(s->dll.phonenum.primary, sizeof s->dll.phonenum.primary));
  if (number.empty() && s->prophase == PX_PHASE_UPLOAD) number = px_fsm_setting(s, PX_CONFIG_PHONENUMBERSETTLE);
  if (number.empty()) number = px_fsm_setting(s, PX_CONFIG_PHONENUMBER);
  if (number.empty()) {
    wbz::log(4, "Unable to find a phone number.");
    return "";
  }
  if (!px_fsm_dialable(number)) {
    // At most 40 bytes of it.
    wbz::log(4, "refusing to dial '%.40s%s': not a dialable number", number,
             number.size() > 40 ? wbz::Text(wbz::Literal("...")) : wbz::Text());
    return "";
  }
  return number;
}

int connect(px_session s, bool downloaded) {
  if (!s) {
    wbz::log(4, "FSM dial connect called without a session object.");
    return PX_FSM_ERROR;
  }
  try {
    const std::string number = choose_number(s, downloaded);
    if (number.empty()) return fail(s);
    return px_fsm_modem_dial(s, number);
  } catch (...) {
    wbz::log(4, "dialing: out of memory");
    return fail(s);
  }
}

}  // namespace

bool px_fsm_modem_send(px_session s, const std::string &bytes, wbz::Literal what, wbz::Literal msg) {
  const int n = static_cast<int>(bytes.size());
  const int w = wbz_modem_twrite(s->fd, bytes.data(), n);
  if (w == n) return true;
  s->fsm.error = w < 0 ? w : -1;
  if (w < 0) wbz::log(4, "%s -- %s", what, px_debug_strerror(w));
  wbz::log(4, "%s", msg);
  return false;
}

bool px_fsm_modem_expect(px_session s, std::string_view reply, int seconds, wbz::Literal what, wbz::Literal msg) {
  const int r = wbz_modem_expect(s->fd, reply.data(), static_cast<int>(reply.size()), seconds);
  if (r == 0) return true;
  if (r < 0) {
    s->fsm.error = r;
    wbz::log(4, "%s -- %s", what, px_debug_strerror(r));
  }
  wbz::log(4, "%s", msg);
  return false;
}

int px_fsm_modem_dial(px_session s, const std::string &number) {
  const std::string init = px_fsm_modem_escape(px_fsm_setting(s, PX_CONFIG_MODEMINIT));
  const std::string dial = px_fsm_modem_escape(px_fsm_setting(s, PX_CONFIG_MODEMDIALSTRING)) + number + "\r";
  // Checked at set-up; the settings do not change while a session lives.
  if (init.size() + 1 > PX_FSM_DIAL_COMMAND || dial.size() > PX_FSM_DIAL_COMMAND) {
    wbz::log(4, "modem command too long");
    return fail(s);
  }
  // Without an initialisation string there is nothing to send or await.
  if (!init.empty()) {
    const std::string cmd = init + "\r";
    const int n = static_cast<int>(cmd.size());
    const int w = wbz_modem_twrite(s->fd, cmd.data(), n);
    if (w != n) {
      s->fsm.error = w < 0 ? w : -1;
      wbz::log(4, "Unable to send init string to modem -- %s", px_debug_strerror(s->fsm.error));
      return fail(s);
    }
    if (!px_fsm_modem_expect(s, "OK", 30, "reading response from modem", "Unable to initialize modem.")) return fail(s);
  }
  if (!px_fsm_modem_send(s, dial, "dialing", "Unable to send dial string to modem.")) return fail(s);
  if (!px_fsm_modem_expect(s, "CONNECT", 90, "reading response from modem", "Unable to connect to host.")) return fail(s);
  ++s->dialattempts;
  wbz_modem_online(s->line);
  set_state(s, PX_FSM_CONNECTED);
  return PX_FSM_CONNECTED;
}

bool px_fsm_dial_check_settings(px_session s) {
  const std::string init = px_fsm_modem_escape(px_fsm_setting(s, PX_CONFIG_MODEMINIT));
  if (init.size() + 1 > PX_FSM_DIAL_COMMAND) {
    px_fsm_conn_refuse(s, "ModemInit is longer than 254 bytes once escaped.");
    return false;
  }
  const std::string dial = px_fsm_modem_escape(px_fsm_setting(s, PX_CONFIG_MODEMDIALSTRING));
  if (dial.size() + PX_FSM_NUMBER_MAX + 1 > PX_FSM_DIAL_COMMAND) {
    px_fsm_conn_refuse(s, "ModemDialString is longer than 222 bytes once escaped.");
    return false;
  }
  const struct {
    int code;
    const char *name;
  } numbers[] = {{PX_CONFIG_PHONENUMBER, "PhoneNumber"}, {PX_CONFIG_PHONENUMBERSETTLE, "PhoneNumberSettle"}};
  for (const auto &n : numbers) {
    const std::string v = px_fsm_setting(s, n.code);
    if (!v.empty() && !px_fsm_dialable(v)) {
      px_fsm_conn_refuse(
          s, wbz::text("%s is not a dialable number (at most 32 digits, blanks and - , ( ) * # W P T).", n.name));
      return false;
    }
  }
  return true;
}

extern "C" {

void px_fsm_dial_setup(px_session sess) {
  if (!sess) return;
  sess->dialattempts = 0;
  if (!sess->fsm.f[PX_FSM_UNINITIALIZED]) return;  // the serial line was refused
  try {
    if (!px_fsm_dial_check_settings(sess)) return;
  } catch (...) {
    return px_fsm_conn_refuse(sess, "No memory for the modem settings.");
  }
  sess->fsm.f[PX_FSM_INITIALIZED] = px_fsm_dial_connect;
}

void px_fsm_dialdyn_setup(px_session sess) {
  px_fsm_dial_setup(sess);
  if (sess && sess->fsm.f[PX_FSM_INITIALIZED]) sess->fsm.f[PX_FSM_INITIALIZED] = px_fsm_dialdyn_connect;
}

int px_fsm_dial_connect(px_session sess, px_xaction, px_result) { return connect(sess, false); }

int px_fsm_dialdyn_connect(px_session sess, px_xaction, px_result) { return connect(sess, true); }

}  // extern "C"
