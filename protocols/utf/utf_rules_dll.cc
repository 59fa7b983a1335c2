// utf_rules_dll: UTF's batch and transaction counters in the globals queue
// (BATCHNUM, TRANSNUM; layouts in px_dll.h).
#include "px_dll.h"

extern "C" {

int px_utf_dllsync_batchnum(px_session sess) {
  if (!sess) return -1;
  return px_dll_counter_sync(sess, "BATCHNUM", &sess->dll.counters.batchvalid, &sess->dll.counters.batchnum);
}

int px_utf_dllsync_transnum(px_session sess) {
  if (!sess) return -1;
  return px_dll_counter_sync(sess, "TRANSNUM", &sess->dll.counters.transvalid, &sess->dll.counters.transnum);
}

}  // extern "C"
