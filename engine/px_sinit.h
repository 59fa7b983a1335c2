/* px_sinit: opens a configuration for the programs that talk to a
 * processor: px_init, then the connection chosen by ConfigConnection, the
 * protocol chosen by ClearingProtocol (through the processor table), the
 * settlement defaults and the baud rate.
 *
 * A configuration whose state machine could not run is refused here, not
 * when a call is due: no engine set-up for the protocol, or no start,
 * connected, error or hang-up handler after both set-ups (a connection that
 * installed nothing where the protocol needs a line; when it refused a
 * setting, its own reason).  The reason is in px_initerror and in the log. */
#ifndef PX_SINIT_H
#define PX_SINIT_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

px_session px_sinit(const char *name);

/* The usage-meter set-up hook; does nothing. */
void px_fsm_track_setup(px_session sess);

#ifdef __cplusplus
}
#endif

#endif
