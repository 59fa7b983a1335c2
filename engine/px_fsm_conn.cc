// px_fsm_conn: PLACEHOLDER connection set-ups.  They install nothing, so
// only processors that need no line (demo, demc) pass px_sinit's check.
// The connection state machines replace this whole file.
#include "px_fsm_conn.h"

extern "C" {

void px_fsm_serial_setup(px_session) {}
void px_fsm_dial_setup(px_session) {}
void px_fsm_dialdyn_setup(px_session) {}
void px_fsm_sprint_setup(px_session) {}
void px_fsm_tcp_setup(px_session) {}
void px_fsm_rtcp_setup(px_session) {}

}  // extern "C"
