// NOVA's batch reply decoders: the reply to a trailer, and a message the
// host sends where an acknowledgement was due.
#include "nova_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tola_fuzz::nova_reply(data, size, px_nova_reply::close, px_nova_decode_close);
  return tola_fuzz::nova_reply(data, size, px_nova_reply::interrupt, px_nova_decode_interrupt);
}
