// UTF's batch reply decoder, answering each kind of batch record (and no
// record at all).
#include "reply_fuzz.h"
#include "utf/utf_settle.h"
#include "utf/utf_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (int code : {PX_CODE_OPEN, PX_CODE_PARAM, PX_CODE_SALE, PX_CODE_RETURN, PX_CODE_CLOSE, -1}) {
    px_xaction_rec *px = code < 0 ? nullptr : &tola_fuzz::request(code);
    tola_fuzz::reply(
        data, size, [px](std::string_view f, px_result r) { return px_utfoff_decode_frame(f, px, r); },
        [px](const char *b, px_result r, px_session s) { return px_utfoff_decode(b, px, r, s); }, PX_UTF_REPLY_SIZE);
  }
  return 0;
}
