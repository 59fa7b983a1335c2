// px_fsm_sprint: a modem call into the SprintNet X.25 network, then the
// network PAD's dialogue: initializer, terminal type, call command.
//
// The processor host's X.25 address is the setting NetLogin.  It goes into
// a PAD command line, so it must be short and visible text: a CR inside it
// would end the command early and start another.
//
// In the PAD texts '~' is the character 0x7E itself; only the byte 0xFE of
// an escaped configured string pauses.
#include "px_fsm_conn.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_modem.h"

namespace {

int fail(px_session s) {
  s->state = PX_FSM_ERROR;
  return PX_FSM_ERROR;
}

bool usable_address(const std::string &a) {
  if (a.empty() || a.size() > PX_FSM_SPRINT_ADDRESS_MAX) return false;
  for (char c : a)
    if (c < 0x21 || c > 0x7E || c == '~') return false;
  return true;
}

int pad_dialogue(px_session s) {
  const std::string address = px_fsm_setting(s, PX_CONFIG_NETLOGIN);
  const std::string init = s->baudrate <= 1200 ? "~~~\r;\r~" : "~~~@;\r~";
  if (!px_fsm_modem_send(s, init, "writing to modem", "Can't send SprintNet initializer.")) return fail(s);
  if (!px_fsm_modem_expect(s, "=", 30, "reading from modem", "Can't get SprintNet \"Terminal=\" prompt."))
    return fail(s);
  if (!px_fsm_modem_send(s, "~~~D1\r~", "writing to modem", "Can't send SprintNet terminal type.")) return fail(s);
  if (!px_fsm_modem_expect(s, "@", 30, "reading from modem", "Can't get SprintNet \"@\" prompt.")) return fail(s);
  if (!px_fsm_modem_send(s, "~~~C " + address + "\r~", "writing to modem", "Can't send SprintNet user address."))
    return fail(s);
  if (!px_fsm_modem_expect(s, "CONNECTED", 30, "reading from modem", "Can't connect to SprintNet node."))
    return fail(s);
  s->state = PX_FSM_CONNECTED;
  return PX_FSM_CONNECTED;
}

}  // namespace

extern "C" {

void px_fsm_sprint_setup(px_session sess) {
  if (!sess || !sess->fsm.f[PX_FSM_UNINITIALIZED]) return;  // the serial line was refused
  try {
    if (!px_fsm_dial_check_settings(sess)) return;
    const std::string address = px_fsm_setting(sess, PX_CONFIG_NETLOGIN);
    if (address.empty())
      return px_fsm_conn_refuse(sess, "SprintNet needs the host's network address in NetLogin.");
    if (!usable_address(address))
      return px_fsm_conn_refuse(sess,
                                "NetLogin is not a usable SprintNet address (at most 32 visible characters, no '~').");
  } catch (...) {
    return px_fsm_conn_refuse(sess, "No memory for the modem settings.");
  }
  sess->fsm.f[PX_FSM_INITIALIZED] = px_fsm_sprint_connect;
}

int px_fsm_sprint_connect(px_session s, px_xaction x, px_result r) {
  if (!s) {
    wbz::log(4, "FSM dial connect called without a session object.");
    return PX_FSM_ERROR;
  }
  s->fsm.error = 0;
  try {
    if (px_fsm_dial_connect(s, x, r) == PX_FSM_ERROR || s->state == PX_FSM_ERROR) return fail(s);
    return pad_dialogue(s);
  } catch (...) {
    wbz::log(4, "SprintNet: out of memory");
    return fail(s);
  }
}

}  // extern "C"
