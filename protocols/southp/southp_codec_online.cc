// southp_codec_online: the South Platform request by pending code, and the
// authorization and reversal message "0100" (southp_codec.h).
#include <string>

#include "southp_codec_fields.h"
#include "southp_codec.h"
#include "wbz_env.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

using namespace px_southp;
using wbz::view;

// 'B3': how the CVV2 value stands: given, illegible, not printed, none.
char cvv2_indicator(int status) {
  switch (status) {
    case 2:
      return '1';
    case 3:
      return '2';
    case 4:
      return '9';
    default:
      return '0';
  }
}

// Address verification goes with every card type but Diners Club, JCB and
// Carte Blanche.
bool avs_card(int type) { return type != PX_CTYPE_DC && type != PX_CTYPE_JCB && type != PX_CTYPE_CB; }

}  // namespace

// Builds the "0100" frame in `buffer`, at most PX_SOUTHP_FRAME_SIZE bytes, and returns its length,
// or 0 when any step failed (the writer keeps the first failure and `ok()` reports it at the end).
int px_southp_encode_auth(char *buffer, px_xaction x, px_session s, time_t now) {
  if (!buffer || !x || !s) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "southp_encode: This is not a credit-card transaction");
    return 0;
  }
  // A reversal sends "03" in field "02" and the original approval code in "41", and leaves out the
  // AVS and CVV2 fields.
  const bool reversal = x->subtype.code == PX_CODE_REVERSE;
  const int type = card_type(*x);
  const auto &retail = x->data.retail;
  std::string amount, exp;
  const bool amount_ok = cents(x->amount, &amount);

  px_kit_writer w(buffer, PX_SOUTHP_FRAME_SIZE);
  begin(w, *s, kOnlineHeader, "0100");
  field(w, "02", reversal ? "03" : "00");
  // Track data goes only from a swiping terminal, track 1 before track 2; otherwise the keyed
  // number with its expiry as YYMM, e.g. "0927" goes as "2709".
  if (swipes(*s) && x->track1[0])
    field(w, "11", view(x->track1));
  else if (swipes(*s) && x->track2[0])
    field(w, "10", view(x->track2));
  else if (expiry(*x, &exp)) {
    field(w, "08", view(x->acc.card.num));
    field(w, "09", exp);
  } else {
    w.fail();  // keyed without an expiry that can be sent
  }
  // A negative amount fails the whole request; field "14" is still written, but `ok()` is then
  // false.
  if (!amount_ok) w.fail();
  field(w, "14", amount);
  field(w, "16", entry_mode(*s, *x));
  // A request carries `now` as date and time; a reversal carries only the date of the original
  // authorization, and nothing when that time is 0.
  if (!reversal)
    date_time(w, now);
  else if (x->time.auth != 0)
    date_time(w, x->time.auth, false);
  // The bounds check keeps the `issuer` index inside the table.
  if (type > 0 && type < PX_CARDTYPES && s->issuer[type].magic[0]) field(w, "27", view(s->issuer[type].magic));
  if (reversal && x->authcode[0]) field(w, "41", view(x->authcode));
  if (!reversal && avs_card(type) && retail.avsflag && retail.zip[0]) {
    field(w, "34", view(retail.zip));
    field(w, "35", px_kit_fixed(view(retail.addr), 35));
  }
  if (!reversal && type == PX_CTYPE_VISA && x->cvv2.status != 0) {
    // "B3" is written by hand: the indicator byte joins the number, then the value fills four
    // characters, padded with spaces.
    w.fs().text("B3").byte(static_cast<unsigned char>(cvv2_indicator(x->cvv2.status)));
    w.plain(px_kit_fixed(view(x->cvv2.val), 4, ' ', true));
  }
  w.end(PX_ETX);
  if (!w.ok()) {
    wbz::log(4, "southp_encode: transaction '%s' cannot be put into a request",
             retail.invoice);
    return 0;
  }
  return static_cast<int>(w.size());
}

int px_southp_encode_at(char *buffer, px_xaction x, px_session s, time_t now) {
  if (!buffer || !x || !s) return 0;
  switch (x->subtype.code) {
    case PX_CODE_AUTH:
    case PX_CODE_REVERSE:
      return px_southp_encode_auth(buffer, x, s, now);
    case PX_CODE_OPEN:
      return px_southp_encode_open(buffer, x, s, now);
    case PX_CODE_PARAM:
      return px_southp_encode_upload(buffer, x, s, now);
    case PX_CODE_CLOSE:
      return px_southp_encode_close(buffer, x, s, now);
    default:
      wbz::log(4, "southp_encode: Unknown code type (%d)", x->subtype.code);
      return 0;
  }
}

// Any exception thrown while building, such as a failed string allocation, ends as 0, a request
// that cannot be made.
extern "C" int px_southp_encode(char *buffer, px_xaction x, px_session s) {
  try {
    return px_southp_encode_at(buffer, x, s, wbz::wall());
  } catch (...) {
    wbz::log(5, "southp_encode: out of memory");
    return 0;
  }
}
