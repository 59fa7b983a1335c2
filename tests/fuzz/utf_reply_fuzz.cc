// UTF's online reply decoder.
#include "reply_fuzz.h"
#include "utf/utf_codec.h"

namespace {

int decode_text(const char *buffer, px_result r, px_session) { return px_utf_decode(buffer, r); }

}  // namespace

TOLA_REPLY_FUZZ(px_utf_decode_frame, decode_text, PX_UTF_REPLY_SIZE)
