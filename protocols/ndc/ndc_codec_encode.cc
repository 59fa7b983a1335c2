// ndc_codec_encode: the NDC request encoder — header, point-of-sale condition
// block, issuer block and one builder per operation.
#include <cstring>
#include <string>

#include "px_ctype.h"
#include "px_kit.h"
#include "ndc_codec.h"
#include "px_proctab.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// Transaction types (`rtype`).
constexpr int kMail = 1, kPhone = 2, kRecurring = 3, kInstallment = 4, kRetail = 6, kEcommerce = 8;

// The text of a fixed array up to its first NUL, or all N bytes when it holds none, so an
// unterminated field is never read past its end.
template <size_t N>
std::string_view stored(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

// A one-byte view of a single stored character, for fields that hold one code letter rather than a
// string.
std::string_view one(const char &c) { return std::string_view(&c, 1); }

// True when px_util_issuer classes the text as a VISA card; the authorization asks this of the
// card number and of both tracks.
bool visa(const char *text) { return px_util_issuer(text) == PX_CTYPE_VISA; }

// Track data goes out unless the transaction recurs; else the card number
// and its expiry, turned from MMYY into YYMM.
void account(px_kit_writer &w, const px_xaction_rec &x) {
  // A recurring transaction never sends track data, even when some is on file: it goes out keyed,
  // which matches the '6' that the condition block writes for it.
  const bool tracks = x.rtype != kRecurring;
  if (tracks && x.track1[0]) {
    w.plain(x.track1);
    return;
  }
  if (tracks && x.track2[0]) {
    w.plain(x.track2);
    return;
  }
  const std::string_view e = stored(x.acc.card.edate);
  // An expiry that is not exactly 4 characters fails the writer, so the request builder returns 0
  // and nothing is sent.
  if (e.size() != 4) {
    w.fail();
    return;
  }
  // The two character pairs swap places: a stored "1234" goes out as "3412".
  const char yymm[] = {e[2], e[3], e[0], e[1]};
  w.plain(x.acc.card.num).fs().plain(std::string_view(yymm, 4));
}

// The header and what every request carries after it.
void opening(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s, const char *code) {
  px_ndc_encode_header(w, x, s);
  // After the header come the operation code, "30", the session's force flag, the transaction's
  // more-follows flag, then FS before the 12-byte condition block.
  w.text(code).text("30").byte(s.force ? '5' : '0').byte(x.multi ? '1' : '0').fs();
  px_ndc_encode_poscond(w, x);
  w.fs();
  account(w, x);
  // Amount and tax go out as decimal cents with nothing after the tax, so each builder begins its
  // tail with its own FS.
  w.fs().dec(x.amount).fs().dec(x.tax);
}

int length(const px_kit_writer &w) { return static_cast<int>(w.size()); }

// Any status other than 2, 3 or 4, including none, sends '0'.
char cvv2_indicator(int status) {
  switch (status) {
    case 2: return '1';  // value given
    case 3: return '2';  // illegible
    case 4: return '9';  // not printed
    default: return '0';
  }
}

}  // namespace

// The bank id and the merchant id are written back to back, with no separator between them.
void px_ndc_encode_header(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s) {
  w.stx().byte('*').text("02").plain(x.data.retail.invoice).fs();
  w.plain(s.bankid).plain(s.mercid).fs().text("WB2");
}

// Always 12 bytes: "000", c4, c5, '0', c7, c8, "0000". Example: a retail swipe (rtype 6,
// entrysource 1, track 2 present) gives c4 '1', c5 '0', c7 '2', c8 '0', so the block is
// "000100200000".
void px_ndc_encode_poscond(px_kit_writer &w, const px_xaction_rec &x) {
  const int t = x.rtype;
  char c4 = '0';
  if (t == kRetail) c4 = x.entrysource == 1 ? '1' : '2';
  if (t == kEcommerce) c4 = '5';
  char c5 = '1';
  switch (t) {
    case kMail: c5 = '2'; break;
    case kPhone: c5 = '3'; break;
    case kRecurring:
    case kInstallment: c5 = '4'; break;
    case kRetail: c5 = '0'; break;
    case kEcommerce: c5 = '5'; break;
    default: break;
  }
  // '2' only when a track is on file and account() will send it (the transaction does not recur);
  // '6' otherwise.
  const char c7 = (x.track1[0] || x.track2[0]) && t != kRecurring ? '2' : '6';
  char c8 = '0';
  if (t == kMail || t == kPhone) c8 = '1';
  if (t == kRecurring) c8 = '2';
  // With set_merchant non-empty, a non-empty set_cardholder gives '5' and an empty one '6';
  // without it, the encryption flag gives '7' when set and '8' when not.
  if (t == kEcommerce) {
    if (x.set_merchant[0])
      c8 = x.set_cardholder[0] ? '5' : '6';
    else
      c8 = x.encryption ? '7' : '8';
  }
  w.text("000").byte(static_cast<unsigned char>(c4)).byte(static_cast<unsigned char>(c5)).byte('0');
  w.byte(static_cast<unsigned char>(c7)).byte(static_cast<unsigned char>(c8)).text("0000");
}

// Retail writes a block only for AMEX; other types write one for VISA (with the amount) or for
// AMEX; any other issuer leaves the field empty.
void px_ndc_encode_issuer(px_kit_writer &w, const px_xaction_rec &x) {
  const int type = px_util_issuer(x.acc.card.num);
  if (x.rtype == kRetail) {
    if (type == PX_CTYPE_AMEX) w.text("aR").byte('d').plain(x.data.retail.invoice);
    return;
  }
  if (type == PX_CTYPE_VISA)
    w.text("aD").byte('c').plain(x.data.retail.invoice).byte('k').dec(x.amount);
  else if (type == PX_CTYPE_AMEX)
    w.text("aD").byte('d').plain(x.data.retail.invoice);
}

int px_ndc_encode_auth(char *buffer, const px_xaction_rec &x, const px_session_rec &s) {
  px_kit_writer w(buffer, PX_NDC_FRAME_SIZE);
  // A zero amount uses operation "38" instead of "14".
  opening(w, x, s, x.amount == 0 ? "38" : "14");
  w.fs();
  if (visa(x.acc.card.num) || visa(x.track1) || visa(x.track2)) w.text("aY");
  w.fs();
  // The ZIP is padded to 9 characters with the address right after it, only when the AVS flag is
  // set; otherwise the field stays empty.
  if (x.data.retail.avsflag) w.plain(px_kit_fixed(stored(x.data.retail.zip), 9)).plain(x.data.retail.addr);
  w.fs().fs().fs().fs().fs();
  // The indicator byte, a constant '1', then the CVV2 value in a 4-character blank-padded field.
  w.byte(static_cast<unsigned char>(cvv2_indicator(x.cvv2.status))).byte('1');
  w.plain(px_kit_fixed(stored(x.cvv2.val), 4, ' ', true));
  w.end(PX_ETX);
  return length(w);
}

int px_ndc_encode_sale(char *buffer, const px_xaction_rec &x, const px_session_rec &s) {
  px_kit_writer w(buffer, PX_NDC_FRAME_SIZE);
  opening(w, x, s, "18");
  // The sale echoes values from the earlier authorization reply: the approval code, batch, item,
  // date stamp and cookie.
  w.fs().dec(x.amount).fs().plain(x.authcode).fs().dec(x.bnum).fs().dec(x.inum);
  w.fs().plain(x.datestamp).fs().plain(x.cookie1).fs();
  px_ndc_encode_issuer(w, x);
  w.fs().fs().fs().fs();
  // A zero AVS or CVV2 code byte leaves its field empty instead of sending a NUL.
  if (x.data.retail.avs_code) w.plain(one(x.data.retail.avs_code));
  w.fs();
  if (x.cvv2.code) w.plain(one(x.cvv2.code));
  w.end(PX_ETX);
  return length(w);
}

int px_ndc_encode_return(char *buffer, const px_xaction_rec &x, const px_session_rec &s) {
  px_kit_writer w(buffer, PX_NDC_FRAME_SIZE);
  opening(w, x, s, "20");
  w.fs().fs().fs().fs().fs().fs();
  px_ndc_encode_issuer(w, x);
  w.fs().fs().fs();
  w.end(PX_ETX);
  return length(w);
}

extern "C" int px_ndc_encode(char *buffer, px_xaction x, px_session sess) {
  // A null buffer, transaction or session encodes nothing.
  if (!buffer || !x || !sess) return 0;
  int n = 0;
  switch (x->subtype.code) {
    case PX_CODE_AUTH: n = px_ndc_encode_auth(buffer, *x, *sess); break;
    case PX_CODE_SALE: n = px_ndc_encode_sale(buffer, *x, *sess); break;
    case PX_CODE_RETURN: n = px_ndc_encode_return(buffer, *x, *sess); break;
    // A reversal has no NDC request; returning here skips the failure log below.
    case PX_CODE_REVERSE: return 0;
    default: wbz::log(4, "ndc_encode: Unknown code type (%d)", x->subtype.code); return 0;
  }
  // Here 0 comes from a builder whose writer failed, for example because of a control byte in a
  // field or a bad expiry; the invoice identifies the transaction.
  if (n == 0) {
    wbz::log(4, "ndc_encode: transaction '%s' holds a field that cannot be sent",
             stored(x->data.retail.invoice));
  }
  return n;
}
