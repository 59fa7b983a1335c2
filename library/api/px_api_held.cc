// px_api_held: whether a transaction is one its host holds in an open
// batch, which no merchant call may remove (px_cancel, px_delete).
#include "px_api.h"
#include "px_xaction_item.h"

extern "C" {

const char px_api_held_why[] =
    "its host holds it in an open batch (answered, kept in ready for the batch's close); the next settlement "
    "closes the batch and settles it";

int px_api_held_by_host(px_session sess, px_queue q, const px_xaction_rec *x) {
  return sess && x && q && q == sess->ready && sess->keeps_answered && x->sent ? 1 : 0;
}

int px_api_ready_held(px_session sess, const char *invoice) {
  if (!sess || !sess->ready) return 0;
  px_xaction_rec x;
  int how = PX_XREAD_NONE;
  px_api::Item item(sess->ready, px_xaction_find(sess->ready, invoice ? invoice : "", &x, &how));
  return item && how == PX_XREAD_OK && px_api_held_by_host(sess, sess->ready, &x);
}

}  // extern "C"
