// ETC+'s reply decoder (its C form reads the result's own buffer).
#include "etc/etc_codec.h"
#include "reply_fuzz.h"

TOLA_REPLY_FUZZ(px_etc_decode_frame, nullptr, PX_ETC_BUFSIZE)
