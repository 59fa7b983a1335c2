/* px_fsm_conn: the connections chosen by ConfigConnection.
 *
 *   px_fsm_serial.cc  the modem pool, claiming and opening a pool port
 *                     (state 0), the modem hang-up (state 9 and `hangup`)
 *   px_fsm_dial.cc    dialling the configured number, or a downloaded one
 *                     (state 1)
 *   px_fsm_sprint.cc  dialling into SprintNet and the PAD dialogue (state 1)
 *   px_fsm_tcp.cc     TCP/IP, 7-bit even parity or raw (states 0, 9,
 *                     `hangup`)
 *
 * Every set-up fills the lower states of the session's state machine and
 * the line operations in `comm` (state 10 is the common px_fsm_error).  A
 * setting that cannot be used as it stands (a port name, modem string or
 * address too long for its field, a number that is not dialable, no
 * SprintNet address) is refused at set-up: nothing stays installed and the
 * reason is left in px_initerror, which px_sinit reports unless the
 * protocol needs no line.  Nothing is ever cut to fit.
 *
 * Modem strings (ModemInit, ModemDialString, ModemHangUp) are escaped:
 * backslash-n LF, backslash-r CR, a backslash before any other character
 * that character, '~' a pause of 300 ms (the byte 0xFE, which
 * wbz_modem_twrite does not send).  A missing string is empty: no
 * initialisation command is sent, the number is dialled without a prefix,
 * and the hang-up only closes the port (which drops DTR).
 *
 * Waits: "OK" 30 s and "CONNECT" 90 s per byte, each SprintNet prompt 30 s
 * per byte.  While every pool port is busy the start handler keeps the
 * state at 0 (the driver calls it again and reads the stop flag), sleeping
 * one second per pass over the pool, and gives up after
 * PX_FSM_SERIAL_BUSY_PASSES passes. */
#ifndef PX_FSM_CONN_H
#define PX_FSM_CONN_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Set-ups, run by px_sinit. */
void px_fsm_serial_setup(px_session sess);  /* modem pool, start, hang-up, serial line */
/* Once the modem has connected, the dialling handlers watch the session's
 * line (wbz_modem_online): a modem that loses the carrier ends the call as
 * a dropped line. */
void px_fsm_dial_setup(px_session sess);    /* dial the configured number */
void px_fsm_dialdyn_setup(px_session sess); /* dial the downloaded number, else the configured one */
void px_fsm_sprint_setup(px_session sess);  /* dial into SprintNet, then the PAD dialogue */
void px_fsm_tcp_setup(px_session sess);     /* TCP, 7-bit even parity */
void px_fsm_rtcp_setup(px_session sess);    /* TCP, bytes unchanged */

/* Handlers: (session, transaction or null, result or null); each stores
 * the next state and returns it. */
int px_fsm_serial_init(px_session sess, px_xaction x, px_result r);
int px_fsm_serial_hangup(px_session sess, px_xaction x, px_result r);
int px_fsm_dial_connect(px_session sess, px_xaction x, px_result r);
int px_fsm_dialdyn_connect(px_session sess, px_xaction x, px_result r);
int px_fsm_sprint_connect(px_session sess, px_xaction x, px_result r);
int px_fsm_tcp_init(px_session sess, px_xaction x, px_result r);
int px_fsm_tcp_hangup(px_session sess, px_xaction x, px_result r);

#define PX_FSM_MODEM_FIELD 64     /* `_modem` text fields, with their NUL */
#define PX_FSM_DIAL_COMMAND 255   /* one modem command with its CR */
#define PX_FSM_NUMBER_MAX 32      /* a dialable number */
#define PX_FSM_SPRINT_ADDRESS_MAX 32
#define PX_FSM_SERIAL_BUSY_PASSES 60

#ifdef __cplusplus
}

#include <string>
#include <string_view>

#include "wbz_out.h"

/* ---- shared by the connection modules (C++ only) ----------------------- */

/* The escaped form of a configured modem string. */
std::string px_fsm_modem_escape(std::string_view configured);

/* True when a number may be dialled: 1 to 32 characters, each a digit or
 * one of blank - , ( ) * # W P T (either case). */
bool px_fsm_dialable(std::string_view number);

/* A configuration value by code; "" when absent. */
std::string px_fsm_setting(px_session sess, int code);

/* Refuses the connection at set-up: removes every handler and line
 * operation a connection set-up installs, frees the pool, and leaves the
 * reason in px_initerror. */
void px_fsm_conn_refuse(px_session sess, const wbz::Text &reason);
inline void px_fsm_conn_refuse(px_session sess, wbz::Literal reason) { px_fsm_conn_refuse(sess, wbz::Text(reason)); }

/* Gives the session `pool` (`n` entries, from calloc; null and 0 for none)
 * in place of the pool it had, starting at its first entry. */
void px_fsm_conn_set_pool(px_session sess, _modem *pool, int n);

/* Installs a connection: `start` for state 0, `hangup` for state 9 and as
 * the hang-up, px_fsm_error for state 10, and the line operations. */
void px_fsm_conn_install(px_session sess, px_fsm_handler start, px_fsm_handler hangup, const _comm &comm);

/* Closes the line's descriptor with `close`.  False when that failed:
 * fsm.error holds the code and "failed to close `what` -- <its text>" is
 * logged at level 4.  The descriptor is forgotten either way: a failed
 * close has released it all the same, and keeping the number would reach
 * whatever reuses it at the next hang-up.  The bytes the line's state
 * holds, read and not taken, are forgotten with it. */
bool px_fsm_conn_close(px_session sess, px_comm_close close, const char *what);

/* Checks the settings that dialling sends (ModemInit, ModemDialString and
 * the configured numbers); false after px_fsm_conn_refuse. */
bool px_fsm_dial_check_settings(px_session sess);

/* Initialises the modem and dials `number` (the dialling of
 * px_fsm_dial_connect from its step 5 on, the number already chosen):
 * stores and returns 2 (connected) or 10. */
int px_fsm_modem_dial(px_session sess, const std::string &number);

/* Sends `bytes` to the modem with wbz_modem_twrite.  True when all went
 * out; otherwise fsm.error holds the code (-1 for a short write), a
 * negative code is logged at level 4 as "`what` -- <its text>", and then
 * `msg`. */
bool px_fsm_modem_send(px_session sess, const std::string &bytes, wbz::Literal what, wbz::Literal msg);

/* Waits for `reply` with `seconds` per byte.  True
 * when it came; otherwise, for a read error, fsm.error holds the code and
 * "`what` -- <its text>" is logged at level 4; then `msg`. */
bool px_fsm_modem_expect(px_session sess, std::string_view reply, int seconds, wbz::Literal what,
                         wbz::Literal msg);

#endif

#endif
