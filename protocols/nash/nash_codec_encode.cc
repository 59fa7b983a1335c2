// nash_codec_encode: the Envoy requests (nash_codec.h).
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "px_batch.h"
#include "px_kit.h"
#include "nash_codec.h"
#include "wbz_env.h"
#include "wbz_out.h"

namespace {

// Transaction types (`rtype`).
constexpr int kRecurring = 3, kInstallment = 4, kRetail = 6, kTest = 7;

// This is the largest value that 7 digits hold.
constexpr long kAmountMax = 9999999;  // "%07d"

// Bounded by N, so a char array that fills its whole size without a NUL still yields a bounded
// view.
template <size_t N>
std::string_view view(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

bool swipes(const px_session_rec &s) { return s.entrycap[0] == 'S'; }

// An id zero-filled on the left to 11; a longer one goes whole.
void id(px_kit_writer &w, std::string_view v) {
  // Ids of 11 or more characters go out whole. A shorter one must be plain and is zero-filled on
  // the left, so "123" becomes "00000000123".
  if (v.size() >= 11)
    w.plain(v);
  else if (px_kit_plain(v))
    w.fixed(v, 11, '0', true);
  else
    w.fail();
}

void header(px_kit_writer &w, const px_session_rec &s, const char *kind) {
  w.stx().text("VV0");
  id(w, view(s.mercid));
  id(w, view(s.devid));
  w.text(kind);
}

// Negative values and values past 9999999 fail the request; 1234 becomes "0001234".
void amount7(px_kit_writer &w, long v) {
  if (v < 0 || v > kAmountMax) {
    w.fail();
    return;
  }
  w.zeros(static_cast<uint64_t>(v), 7);
}

// Entry mode, transaction type, '4', terminal capability.
void entry(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s) {
  // Entry mode is '2' only on a swiping terminal with a track given. The type byte is '2' for
  // rtype 3 or 4, '0' for rtype 6 and '1' for any other. The capability byte is '0' when the
  // terminal swipes and '3' when it does not.
  const bool track = x.track1[0] != '\0' || x.track2[0] != '\0';
  w.byte(swipes(s) && track ? '2' : '1');
  w.byte(x.rtype == kRecurring || x.rtype == kInstallment ? '2' : x.rtype == kRetail ? '0' : '1');
  w.byte('4');
  w.byte(swipes(s) ? '0' : '3');
}

// A transaction counts as a purchase card when it has a non-zero tax or a purchase order.
bool purchase_card(const px_xaction_rec &x) { return x.tax != 0 || x.purchaseorder[0] != '\0'; }

// A non-card transaction returns 0 before the writer is set up, so nothing is placed in the
// buffer.
int auth(char *buf, const px_xaction_rec &x, const px_session_rec &s) {
  if (x.dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "nash_encode: This is not a credit-card transaction");
    return 0;
  }
  px_kit_writer w(buf, PX_NASH_FRAME_SIZE);
  if (x.rtype == kTest) {
    header(w, s, "566");
    return static_cast<int>(w.end().size());
  }
  header(w, s, "954");
  w.fs();
  // Track data is sent only from a swiping terminal, and track 1 wins over track 2; otherwise the
  // card number and expiry are sent, split by FS.
  if (swipes(s) && x.track1[0] != '\0') {
    w.plain(x.track1);
  } else if (swipes(s) && x.track2[0] != '\0') {
    w.plain(x.track2);
  } else {
    w.plain(x.acc.card.num).fs().plain(x.acc.card.edate);
  }
  w.fs();
  amount7(w, x.amount);
  w.text("000000");
  entry(w, x, s);
  if (x.data.retail.avsflag) {
    w.fs().text("036").text("0012").text("01").text("N");
    // The ZIP and address must be plain or the request fails; they are written at widths 9 and 20.
    if (!px_kit_plain(view(x.data.retail.zip)) || !px_kit_plain(view(x.data.retail.addr))) w.fail();
    w.fixed(view(x.data.retail.zip), 9).fixed(view(x.data.retail.addr), 20);
  }
  if (purchase_card(x)) w.byte(PX_ESC).text("001").byte('1').byte(PX_ESC);
  return static_cast<int>(w.end().size());
}

int open(char *buf, const px_session_rec &s) {
  px_kit_writer w(buf, PX_NASH_FRAME_SIZE);
  header(w, s, "960");
  // The serial number, read in base 36, is written as 11 zero-filled digits.
  w.fs().zeros(static_cast<uint64_t>(px_nash_serial(s.serialnum)), 11);
  w.text("03.03   ").fs().text("9999");
  return static_cast<int>(w.end().size());
}

// MMDD of the authorization (now when it has no time), "0101" when the
// local time cannot be had.
std::string month_day(time_t t) {
  std::string out;
  if (!px_kit_date(t ? t : wbz::wall(), "%m%d", &out) || out.size() != 4) return "0101";
  return out;
}

int detail(char *buf, const px_xaction_rec &x, const px_session_rec &s) {
  const bool ret = x.subtype.code == PX_CODE_RETURN;
  px_kit_writer w(buf, PX_NASH_FRAME_SIZE);
  header(w, s, "966");
  // A negative batch number fails the request; 0 is written in its place so the unsigned
  // conversion never sees a negative value.
  if (x.bnum < 0) w.fail();
  w.zeros(static_cast<uint64_t>(x.bnum < 0 ? 0 : x.bnum), 5);
  std::string digits;
  // Keeps the first 10 decimal digits of the comment, so "Inv 12-34" yields "1234" before it is
  // filled to 10.
  for (char c : view(x.data.retail.comment))
    if (c >= '0' && c <= '9' && digits.size() < 10) digits += c;
  w.fixed(digits, 10, '0');
  w.text(ret ? "06" : "05");
  w.plain(x.acc.card.num).fs();
  w.text(month_day(x.time.auth));
  amount7(w, x.amount);
  // The record number cycles from 1 to 9999: inum 1 gives 1, 9999 gives 9999, 10000 gives 1 again,
  // and an inum of 0 or less gives 1.
  const long record = (x.inum > 0 ? (x.inum - 1) % 9999 : 0) + 1;
  w.zeros(static_cast<uint64_t>(record), 5);
  if (ret) {
    w.text("      ");
  } else {
    const std::string_view approval = view(x.authcode);
    if (!px_kit_plain(approval)) w.fail();
    // The approval is filled with blanks to 6 characters; a longer one goes out whole.
    w.fixed(approval, approval.size() > 6 ? approval.size() : 6, ' ', true);
  }
  w.text("0000000").fs().text("000000");
  entry(w, x, s);
  w.fs();
  const std::string_view cardtype = view(x.data.retail.cardtype);
  // The purchase-card block needs a card type other than "00", as well as a tax or a purchase
  // order.
  if (!cardtype.empty() && cardtype != "00" && purchase_card(x)) {
    w.text("065").text("0020").text("02").text("N");
    amount7(w, x.tax);
    if (!px_kit_plain(view(x.purchaseorder)) || !px_kit_plain(view(x.ship_zip))) w.fail();
    w.fixed(view(x.purchaseorder), 25).fixed(view(x.ship_zip), 9).plain(cardtype);
    // taxexempt 'Y' gives '1', 'N' gives '0', and anything else gives a blank.
    w.byte(s.taxexempt[0] == 'Y' ? '1' : s.taxexempt[0] == 'N' ? '0' : ' ');
    w.text("0000000").text("0000000");
  }
  w.fs();
  // The reference block, which is the reference followed by the amount twice, is sent only when
  // the authorization returned a reference.
  if (x.cookie1[0] != '\0') {
    w.plain(x.cookie1);
    amount7(w, x.amount);
    amount7(w, x.amount);
  }
  w.fs();
  if (x.data.retail.avsflag) w.plain(x.valcode);
  return static_cast<int>(w.end().size());
}

int close(char *buf, const px_xaction_rec &x, const px_session_rec &s) {
  const closebat &c = x.data.close;
  const auto *b = static_cast<const px_batch_rec *>(c.vbatch);
  px_kit_writer w(buf, PX_NASH_FRAME_SIZE);
  header(w, s, "968");
  // Without a batch record or a batch number, the close returns 0 even though the header was
  // already written.
  if (!b || b->bnum < 0) return 0;
  w.zeros(static_cast<uint64_t>(b->bnum), 5);
  std::string when;
  // If the local time cannot be formatted to exactly 10 characters, zeros are sent in its place.
  if (!px_kit_date(wbz::wall(), "%y%m%d%H%M", &when) || when.size() != 10) when = "0000000000";
  w.text(when);
  // A count or total past its field fails the close: never cut or wrapped.
  for (const int v : {c.inumsale, c.amountsale, c.inumreturn, c.amountreturn})
    if (v < 0) w.fail();
  w.zeros(static_cast<uint64_t>(c.inumsale < 0 ? 0 : c.inumsale), 3);
  w.zeros(static_cast<uint64_t>(c.amountsale < 0 ? 0 : c.amountsale), 8);
  w.zeros(static_cast<uint64_t>(c.inumreturn < 0 ? 0 : c.inumreturn), 3);
  w.zeros(static_cast<uint64_t>(c.amountreturn < 0 ? 0 : c.amountreturn), 8);
  return static_cast<int>(w.end().size());
}

}  // namespace

extern "C" {

// Characters other than digits and letters add nothing, yet the mask still applies after each one,
// which keeps the value within 31 bits. For example, "1Z" gives 1*36+35 = 71.
long px_nash_serial(const char *serial) {
  unsigned long v = 0;
  if (!serial) return 0;
  for (const char *p = serial; *p; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9')
      v = v * 36 + static_cast<unsigned long>(c - '0');
    else if (c >= 'a' && c <= 'z')
      v = v * 36 + static_cast<unsigned long>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z')
      v = v * 36 + static_cast<unsigned long>(c - 'A' + 10);
    v &= 0x7fffffffUL;
  }
  return static_cast<long>(v);
}

// Null arguments return 0. Any exception from building the request is logged and also returns 0,
// so nothing is sent.
int px_nash_encode(char *buffer, px_xaction x, px_session sess) {
  if (!buffer || !x || !sess) return 0;
  try {
    switch (x->subtype.code) {
      case PX_CODE_CLOSE: return close(buffer, *x, *sess);
      case PX_CODE_RETURN:
      case PX_CODE_SALE: return detail(buffer, *x, *sess);
      case PX_CODE_AUTH: return auth(buffer, *x, *sess);
      case PX_CODE_OPEN:
      case PX_CODE_PARAM: return open(buffer, *sess);
      default: wbz::log(4, "nash_encode: Unknown code type (%d)", x->subtype.code); return 0;
    }
  } catch (...) {
    wbz::log(4, "nash_encode: out of memory");
    return 0;
  }
}

}  // extern "C"
