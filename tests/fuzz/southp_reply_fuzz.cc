// South Platform's reply decoder, answering each kind of request (Discover
// answers address verification in letters of its own).
#include "reply_fuzz.h"
#include "southp/southp_codec.h"

namespace {

struct Request {
  int code;
  const char *card;
};
// The authorization runs twice, once with a 6011 card, so that Discover's address-verification
// letters are decoded too. Batch requests carry no card, and code -1 decodes with no transaction
// at all.
constexpr Request kRequests[] = {{PX_CODE_AUTH, "4111111111111111"}, {PX_CODE_AUTH, "6011111111111117"},
                                 {PX_CODE_REVERSE, "4111111111111111"}, {PX_CODE_OPEN, ""},
                                 {PX_CODE_PARAM, ""}, {PX_CODE_CLOSE, ""}, {-1, ""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (const Request &q : kRequests) {
    px_xaction_rec &x = tola_fuzz::request(q.code);
    // An empty card text leaves the number empty, and snprintf cuts a longer one to the field.
    snprintf(x.acc.card.num, sizeof x.acc.card.num, "%s", q.card);
    // A negative code gives both decoders a null transaction instead of the pending request.
    px_xaction px = q.code < 0 ? nullptr : &x;
    tola_fuzz::reply(
        data, size, [px](std::string_view f, px_result r) { return px_southp_decode_frame(f, px, r); },
        [px](const char *b, px_result r, px_session s) { return px_southp_decode(b, px, r, s); },
        PX_SOUTHP_FRAME_SIZE);
  }
  return 0;
}
