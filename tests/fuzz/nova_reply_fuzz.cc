// NOVA's authorization reply decoder.
#include "nova_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return tola_fuzz::nova_reply(data, size, px_nova_reply::auth, px_nova_decode);
}
