/* reply_fuzz: the fuzz target of a processor's reply decoder, in one line:
 *
 *   TOLA_REPLY_FUZZ(px_<proc>_decode_frame, px_<proc>_decode, PX_<PROC>_REPLY_SIZE)
 *
 * in a file <proc>_reply_fuzz.cc, with its seeds (hand-written reply
 * frames) in corpus/<proc>_reply/.  The first decoder reads exactly the
 * bytes of a frame; the second, the C form, reads a NUL-terminated copy
 * (nullptr when the processor has none) and at most the given size.
 * Any bytes must leave a result whose texts end inside their fields and hold no control bytes or braces (they
 * are shown in result texts and some go back to the host), and both forms
 * must agree on a frame that starts with its STX and holds no NUL byte.
 * A decoder that reads a reply by the request it answers is run once per
 * kind of request (tola_fuzz::request) from LLVMFuzzerTestOneInput. */
#ifndef TOLA_REPLY_FUZZ_H
#define TOLA_REPLY_FUZZ_H

#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "px_kit.h"
#include "px_session.h"

namespace tola_fuzz {

inline void check_result(const px_result_rec &r) {
  require(plain_field(r.text), "the result text is not plain text");
  require(plain_field(r.rcodec) && plain_field(r.rcodeiso) && plain_field(r.authcode) && plain_field(r.valcode) &&
              plain_field(r.retref) && plain_field(r.datestamp) && plain_field(r.cookie1) && plain_field(r.cookie2) &&
              plain_field(r.cookie3),
          "a decoded code is not plain text");
  require(plain_field(r.data.retail.authnetid) && plain_field(r.data.retail.cardtype) &&
              plain_field(r.data.retail.transid) && plain_field(r.data.close.batchidnum),
          "a decoded identifier is not plain text");
  require(terminated(r.buf), "the result buffer is not ended");
}

// The card transaction a reply answers, pending `code` (one at a time:
// each call clears it), for decoders that read a reply by its request.
inline px_xaction_rec &request(int code) {
  static px_xaction_rec x;
  x = {};
  x.dbtype = PX_DBTYPE_CARD;
  x.subtype.code = code;
  return x;
}

// `frame` and `text` are the decoders (their results are not looked at);
// `text` is nullptr where there is no C form.
template <typename Frame, typename Text>
int reply(const uint8_t *data, size_t size, Frame frame, Text text, size_t cap) {
  if (size > 1 << 16) return 0;
  std::vector<char> in(data, data + size);  // exact: a read past it is caught
  static px_result_rec a, b;
  memset(&a, 0x5A, sizeof a);  // what the driver left there
  frame(std::string_view(in.data(), in.size()), &a);
  check_result(a);
  if constexpr (!std::is_null_pointer_v<Text>) {
    in.push_back('\0');
    memset(&b, 0x5A, sizeof b);
    text(in.data(), &b, nullptr);
    check_result(b);
    // The C form takes its first byte as the STX: it agrees on such frames.
    if (size < cap && size > 0 && data[0] == PX_STX && memchr(data, '\0', size) == nullptr)
      require(memcmp(&a, &b, sizeof a) == 0, "the two forms of the decoder disagree");
  }
  return 0;
}

}  // namespace tola_fuzz

#define TOLA_REPLY_FUZZ(decode_frame, decode_text, cap)                      \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {  \
    return tola_fuzz::reply(data, size, decode_frame, decode_text, cap);     \
  }

#endif
