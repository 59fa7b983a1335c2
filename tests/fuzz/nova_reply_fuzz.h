/* nova_reply_fuzz: the fuzz target of one NOVA reply decoder over both
 * framings.  Dial-up replies go through tola_fuzz::reply.  Over TCP/IP the
 * C form reads a whole reply buffer (PX_NOVA_REPLY_SIZE bytes) as far as
 * the frame's length field says, so it is given one; both forms agree when
 * the bytes the length field names all came. */
#ifndef TOLA_NOVA_REPLY_FUZZ_H
#define TOLA_NOVA_REPLY_FUZZ_H

#include <algorithm>

#include "nova/nova_codec.h"
#include "reply_fuzz.h"

namespace tola_fuzz {

using nova_text = int (*)(const char *, px_result, px_session, int);

inline void nova_tcpip(const uint8_t *data, size_t size, px_nova_reply kind, nova_text text) {
  std::vector<char> in(data, data + size);
  static px_result_rec a, b;
  static char buf[PX_NOVA_REPLY_SIZE];
  memset(&a, 0x5A, sizeof a);
  px_nova_decode_frame(std::string_view(in.data(), in.size()), &a, PX_NOVA_TCPIP, kind);
  check_result(a);
  memset(buf, 0, sizeof buf);
  memcpy(buf, data, std::min(size, sizeof buf));
  memset(&b, 0x5A, sizeof b);
  text(buf, &b, nullptr, PX_NOVA_TCPIP);
  check_result(b);
  if (size < 4) return;
  const size_t want = static_cast<size_t>(data[2] | data[3] << 8) + 2;
  if (want > size || want > sizeof buf) return;
  px_nova_decode_frame(std::string_view(in.data(), want), &a, PX_NOVA_TCPIP, kind);
  require(memcmp(&a, &b, sizeof a) == 0, "the two forms of the decoder disagree");
}

inline int nova_reply(const uint8_t *data, size_t size, px_nova_reply kind, nova_text text) {
  if (size > 1 << 16) return 0;
  reply(
      data, size, [kind](std::string_view f, px_result r) { return px_nova_decode_frame(f, r, PX_NOVA_DIALUP, kind); },
      [text](const char *b, px_result r, px_session s) { return text(b, r, s, PX_NOVA_DIALUP); }, PX_NOVA_REPLY_SIZE);
  nova_tcpip(data, size, kind, text);
  return 0;
}

}  // namespace tola_fuzz

#endif
