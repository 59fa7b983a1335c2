// px_track_upload: no usage meter; nothing to send.
#include "px_track.h"

extern "C" int px_track_upload(px_session) { return 0; }
