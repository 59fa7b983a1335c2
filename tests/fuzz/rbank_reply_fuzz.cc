// Royal Bank's reply decoders: transaction, batch-close and initialisation
// replies.  Besides the result, these write into the session (counters,
// time-outs, merchant data, card ranges) and the close record, which must
// stay within their bounds whatever the host sends.
#include <vector>

#include "px_dll.h"
#include "rbank/rbank_codec_reply.h"
#include "reply_fuzz.h"

namespace {

using tola_fuzz::require;
using tola_fuzz::terminated;

void check_session(const px_session_rec &s) {
  const _dll &d = s.dll;
  require(d.counters.batchnum >= 0 && d.counters.batchnum <= 999 && d.counters.transnum >= 0 &&
              d.counters.transnum <= 999,
          "a batch or transaction number out of range");
  require(d.timeouts.enq >= 0 && d.timeouts.enq <= 999 && d.timeouts.rsp >= 0 && d.timeouts.rsp <= 999 &&
              d.timeouts.eot >= 0 && d.timeouts.eot <= 999,
          "a time-out out of range");
  require(d.ranges.numranges >= 0 && d.ranges.numranges <= PX_DLL_MAXRANGES, "a card-range count out of range");
  for (int i = 0; i < d.ranges.numranges; ++i) {
    const _px_dll_range &e = d.ranges.s[i];
    require(terminated(e.servicetype) && terminated(e.prefixlow) && terminated(e.prefixhigh),
            "a card range read past its field");
  }
  require(tola_fuzz::plain_field(d.merchant.id) && tola_fuzz::plain_field(d.merchant.name),
          "merchant data that is not plain text");
}

void check_close(const px_xaction_rec &x) {
  const closebat &c = x.data.close;
  require(c.inputtotalcount >= 0, "a negative count of host totals");
  const int held = c.inputtotalcount < PX_MAX_SERVICES ? c.inputtotalcount : PX_MAX_SERVICES;
  for (int i = 0; i < held; ++i)
    require(tola_fuzz::plain_field(c.inputtotals[i].servicetype), "a service type that is not plain text");
}

// One decoder over the exact bytes, then its C form over a NUL-ended copy
// (`decode` is told which).
template <typename Decode>
void run(std::vector<char> &in, int phase, Decode decode) {
  static px_session_rec s;
  static px_result_rec r;
  static px_xaction_rec close;
  for (int form = 0; form < 2; ++form) {
    memset(&s, 0, sizeof s);
    s.dll.flags.needs_init = phase;
    s.dll.counters = {1, 1, 1, 1};
    memset(&close, 0, sizeof close);
    memset(&r, 0x5A, sizeof r);  // every decoder clears the result first
    const size_t size = in.size();
    if (form == 1) in.push_back('\0');
    decode(form == 1, std::string_view(in.data(), size), &close, &r, &s);
    if (form == 1) in.pop_back();
    tola_fuzz::check_result(r);
    check_session(s);
    check_close(close);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<char> in(data, data + size);  // exact: a read past it is caught
  run(in, 4, [](bool c, std::string_view f, px_xaction, px_result r, px_session s) {
    c ? px_rbank_decode(f.data(), r, s) : px_rbank_decode_frame(f, r, s);
  });
  // With a re-initialisation due, the notice is added to the text.
  run(in, 5, [](bool c, std::string_view f, px_xaction, px_result r, px_session s) {
    c ? px_rbank_decode(f.data(), r, s) : px_rbank_decode_frame(f, r, s);
  });
  run(in, 4, [](bool c, std::string_view f, px_xaction x, px_result r, px_session s) {
    c ? px_rbank_decode_close(f.data(), x, r, s) : px_rbank_decode_close_frame(f, x, r, s);
  });
  run(in, 0, [](bool c, std::string_view f, px_xaction, px_result r, px_session s) {
    c ? px_rbank_decode_init(f.data(), r, s) : px_rbank_decode_init_frame(f, r, s);
  });
  return 0;
}
