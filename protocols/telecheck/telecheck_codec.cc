// telecheck_codec: TeleCheck's request encoder and reply decoder.
#include "telecheck_codec.h"

#include <string>

#include "telecheck_link.h"
#include "px_kit.h"
#include "px_channel.h"
#include "px_xaction.h"

namespace {

// The check carries a driver's licence.
bool licensed(px_xaction x) { return x->subtype.format == PX_FORMAT_CHECK && x->data.check.dvsflag; }

bool code_byte(unsigned char c) { return px_kit_alnum(c) || c == '+'; }

// Tried in this order: "PREFERRED" before "PREF", which it holds.
constexpr std::string_view kWords[] = {"APPROVED", "APRVD", "APVD", "PREFERRED", "PREF"};
const px_kit_text_reply kReply{"telecheck", kWords, code_byte, 6};

}  // namespace

int px_telecheck_decode_frame(std::string_view frame, px_result r) { return px_kit_text_decode(kReply, frame, r); }

extern "C" {

int px_telecheck_encode(char *buffer, px_xaction x, px_session sess) {
  if (!buffer || !x || !sess) return -1;
  const std::string_view routing = px_kit_stored(x->acc.check.troutnum);
  const std::string_view account = px_kit_stored(x->acc.check.bankaccnum);
  // MICR fields go only when both the routing and the account number are present; with either one
  // missing, neither is sent and the licence fields take tags '1' and '2'.
  const bool micr = !routing.empty() && !account.empty();
  px_kit_writer w(buffer, PX_TELECHECK_REQUEST_SIZE);
  w.stx().byte('B').byte('-').plain(px_kit_stored(sess->mercid)).fs();
  // 'B' tells the host another check follows on this call; '@' marks the last.
  w.byte('R').byte(x->multi ? 'B' : '@').fs();
  w.byte('7').plain(px_kit_stored(x->acc.check.checknum)).fs();
  if (micr) {
    w.byte('1').plain(routing).plain(account).fs();
    w.byte('2').text("18").fs();
  }
  if (licensed(x)) {
    // The '*' to 'Z' swap is done on a copy, so the transaction's stored licence number is left
    // unchanged.
    std::string licence(px_kit_stored(x->data.check.licensenum));
    for (char &c : licence)
      if (c == '*') c = 'Z';
    w.byte(micr ? '3' : '1').plain(licence).fs();
    w.byte(micr ? '4' : '2').plain(px_kit_stored(x->data.check.licensestate)).fs();
  }
  // The amount is the last field, closed by ETX instead of FS.
  w.byte('0').money(x->amount).end(PX_ETX);
  // A writer that overflowed or refused a byte yields -1, so nothing is sent.
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

int px_telecheck_decode(const char *reply, px_result r, px_session) {
  // The frame ends at its ETX, a NUL or PX_TELECHECK_REPLY_SIZE bytes, whichever comes first.
  return px_telecheck_decode_frame(std::string_view(reply, px_kit_frame_len(reply, PX_TELECHECK_REPLY_SIZE)), r);
}

}  // extern "C"
