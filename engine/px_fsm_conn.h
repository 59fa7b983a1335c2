/* px_fsm_conn: the connection set-ups chosen by ConfigConnection.
 *
 * Each fills the lower states of the session's state machine (0 start,
 * 1 connect, 9 and `hangup` hang up, 10 `px_fsm_error`) and the line
 * operations in `comm`, or installs nothing when the connection cannot be
 * made (no port named, no memory): px_sinit then refuses the configuration
 * unless the protocol needs no line. */
#ifndef PX_FSM_CONN_H
#define PX_FSM_CONN_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

void px_fsm_serial_setup(px_session sess);  /* modem pool, start, hang-up, serial line */
void px_fsm_dial_setup(px_session sess);    /* dial the configured number */
void px_fsm_dialdyn_setup(px_session sess); /* dial the downloaded number, else the configured one */
void px_fsm_sprint_setup(px_session sess);  /* dial into SprintNet, then the PAD dialogue */
void px_fsm_tcp_setup(px_session sess);     /* TCP, 7-bit even parity */
void px_fsm_rtcp_setup(px_session sess);    /* TCP, bytes unchanged */

#ifdef __cplusplus
}
#endif

#endif
