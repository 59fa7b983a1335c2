// px_val: the refusing validator installed in every slot before a processor's own.
#include "px_val.h"

#include "px_api_text.h"

extern "C" int px_val_never(px_session sess, px_xaction) {
  px_apitext_set(sess, "text", "invalid operation for this protocol");
  return 0;
}
