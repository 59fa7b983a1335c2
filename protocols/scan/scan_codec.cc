// scan_codec: SCAN's request encoder and reply decoder.
#include "scan_codec.h"

#include "scan_link.h"
#include "px_kit.h"
#include "px_channel.h"
#include "px_xaction.h"

namespace {

constexpr size_t kMerchantMax = 8;

// The check carries a driver's licence.
bool licensed(px_xaction x) { return x->subtype.format == PX_FORMAT_CHECK && x->data.check.dvsflag; }

// MerchantNo "first/second": the second half for a check with a licence,
// the first otherwise; the whole value when it holds no '/'.
std::string_view merchant_of(std::string_view mercid, bool licence) {
  const size_t slash = mercid.find('/');
  if (slash != std::string_view::npos) mercid = licence ? mercid.substr(slash + 1) : mercid.substr(0, slash);
  return mercid.substr(0, kMerchantMax);
}

bool code_byte(unsigned char c) { return px_kit_alnum(c); }

constexpr std::string_view kWords[] = {"APPROVED"};
const px_kit_text_reply kReply{"scan", kWords, code_byte, 8};

}  // namespace

int px_scan_decode_frame(std::string_view frame, px_result r) { return px_kit_text_decode(kReply, frame, r); }

extern "C" {

int px_scan_encode(char *buffer, px_xaction x, px_session sess) {
  if (!buffer || !x || !sess) return -1;
  const bool licence = licensed(x);
  px_kit_writer w(buffer, PX_SCAN_REQUEST_SIZE);
  w.stx().plain(merchant_of(px_kit_stored(sess->mercid), licence)).fs();
  w.byte('[').plain(px_kit_stored(x->acc.check.troutnum));
  w.byte('T').plain(px_kit_stored(x->acc.check.bankaccnum));
  w.byte('A').plain(px_kit_stored(x->acc.check.checknum)).fs();
  if (licence) {
    w.plain(px_kit_stored(x->data.check.licensenum)).fs();
    w.plain(px_kit_stored(x->data.check.licensestate)).fs();
  }
  w.money(x->amount).end(PX_ETX);
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

int px_scan_decode(const char *reply, px_result r, px_session) {
  return px_scan_decode_frame(std::string_view(reply, px_kit_frame_len(reply, PX_SCAN_REPLY_SIZE)), r);
}

}  // extern "C"
