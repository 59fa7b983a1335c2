/* px_track: the usage-meter hooks.  px_track_upload sends the usage
 * counted since the last call; in this build there is no meter, and it
 * does nothing and returns 0. */
#ifndef PX_TRACK_H
#define PX_TRACK_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

int px_track_upload(px_session sess);

#ifdef __cplusplus
}
#endif

#endif
