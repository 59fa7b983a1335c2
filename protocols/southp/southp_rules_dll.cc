// southp_rules_dll: South Platform's item counter in the globals queue
// (TRANSNUM; layout in px_dll.h).
#include "px_dll.h"

extern "C" int px_southp_dllsync_transnum(px_session sess) {
  if (!sess) return -1;
  return px_dll_counter_sync(sess, "TRANSNUM", &sess->dll.counters.transvalid, &sess->dll.counters.transnum);
}
