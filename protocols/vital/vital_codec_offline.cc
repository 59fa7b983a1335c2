// vital_codec_offline: the VITAL batch records and the batch reply
// (vital_codec.h).
#include <cstdlib>
#include <cstring>
#include <string>

#include "px_kit.h"
#include "vital_codec_fields.h"
#include "vital_codec.h"
#include "wbz_env.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

using namespace px_vital;
using wbz::view;

// Today's (or the authorization's) date as MMDD; "0731" when the local
// date cannot be worked out.
std::string mmdd(time_t t) {
  // px_kit_date fills `out` only when it succeeds; otherwise the fixed fallback is used, so
  // header, detail and trailer always get four characters here.
  std::string out;
  return px_kit_date(t, "%m%d", &out) ? out : "0731";
}

// "%04d": at least four digits.
std::string at_least4(long v) {
  // Wider values are kept whole, so the field grows rather than wraps: 3 gives "0003" and 12345
  // stays "12345".
  std::string s = std::to_string(v);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return s;
}

// The header ends with the batch number in three digits and a '0'. A negative number means there
// is no batch, so the writer is failed and the record is refused rather than sent with a bad
// number.
void header(px_kit_writer &w, px_xaction x, px_session s, time_t now) {
  w.stx().text("K1.ZH").text("@@@@");
  w.plain(s->bankid).plain(s->agentbank).plain(s->agentchain);
  w.plain(s->mercid).plain(s->opid).plain(s->devid);
  w.text("CD").plain(s->currency).text("00").plain(s->timezone);
  w.text(mmdd(now));
  if (x->bnum < 0) {
    w.fail();
    return;
  }
  w.zeros(static_cast<uint64_t>(x->bnum), 3).byte('0');
  w.end(PX_ETB);
}

// Each text field is cut or padded to a fixed width (city code 9, name 25, city 13, state 2), so
// the constant fields after them land at their positions.
void param(px_kit_writer &w, px_session s) {
  w.stx().text("K1.ZP").text("@@@@");
  w.plain(s->country).plain(px_kit_fixed(view(s->citycode), 9)).plain(s->industry);
  w.plain(px_kit_fixed(view(s->mercname), 25));
  w.plain(px_kit_fixed(view(s->cityname), 13));
  w.plain(px_kit_fixed(view(s->statename), 2));
  w.text("00001").text("00000001");
  w.end(PX_ETB);
}

// Only called when moto_wanted holds. Encryption or a merchant certificate outranks the
// transaction type and gives '7'.
char moto_indicator(const px_xaction_rec &x) {
  if (x.rtype == 8 || x.encryption != 0 || x.set_merchant[0] != '\0') return '7';
  switch (x.rtype) {
    case 1:
    case 2: return '1';
    case 3: return '2';
    case 4: return '3';
    case 6: return ' ';
    default: return '4';
  }
}

// The flag bytes after "K1.ZD" announce the optional groups appended at the record's end: MOTO
// after the comment, then purchasing. The flags and the tail must therefore change together.
void detail(px_kit_writer &w, px_xaction x, time_t now) {
  const bool ret = x->subtype.code == PX_CODE_RETURN;
  const bool purchasing = x->tax != 0 || x->purchaseorder[0] != '\0';
  const bool moto = moto_wanted(*x);
  const std::string_view track1 = view(x->track1), track2 = view(x->track2);
  const bool track = !track1.empty() || !track2.empty();
  const auto &retail = x->data.retail;
  // A negative amount, tax or item number cannot go into the unsigned zero-padded fields, so the
  // writer is failed and the record is refused.
  if (x->amount < 0 || x->tax < 0 || x->inum < 0) {
    w.fail();
    return;
  }

  w.stx().text("K1.Z").byte('D');
  w.byte(purchasing ? 'H' : '@').byte('@').byte(moto ? '`' : '@').byte('D');
  // A return is "CR" whatever its entry. A sale is "54" when any track was read and "56" when
  // keyed.
  w.text(ret ? "CR" : track ? "54" : "56");
  w.byte(track ? '@' : 'N');
  w.byte(!track1.empty() ? 'H' : !track2.empty() ? 'D' : '@');
  w.plain(px_kit_fixed(view(x->acc.card.num), 22));
  w.byte('Y');
  // The authorization characteristic and source come from the online reply stored on the
  // transaction. A return sends a blank and "9"; a sale with no stored value sends a blank or "E".
  w.plain(std::string_view(ret || !retail.authchar ? " " : std::string_view(&retail.authchar, 1)));
  w.plain(std::string_view(ret ? "9" : !retail.authsrcchar ? "E" : std::string_view(&retail.authsrcchar, 1)));
  // Detail k is record k + 2: the header and the parameter record come first.
  w.text(at_least4(static_cast<long>(x->inum) + 2));
  w.plain(px_kit_fixed(view(x->result.rcodec), 2));
  w.plain(px_kit_fixed(view(x->authcode), 6));
  w.text(mmdd(x->time.auth ? x->time.auth : now));
  // The time is taken from characters 6-11 of the stored date stamp when the stamp has more than
  // six characters; otherwise it comes from the local clock at `now`.
  const std::string_view stamp = view(x->result.datestamp);
  std::string hhmmss;
  if (stamp.size() > 6)
    hhmmss = std::string(stamp.substr(6, 6));
  else
    px_kit_date(now, "%H%M%S", &hhmmss);
  w.plain(px_kit_fixed(hhmmss, 6));
  w.plain(std::string_view(ret || !retail.avs_code ? "0" : std::string_view(&retail.avs_code, 1)));
  const std::string_view transid = view(retail.trans_id);
  // A missing transaction identifier or validation code is sent as filler (15 zeros, 4 blanks), so
  // the record keeps its layout.
  w.plain(transid.empty() ? std::string_view("000000000000000") : transid);
  const std::string_view valcode = view(x->valcode);
  w.plain(valcode.empty() ? std::string_view("    ") : valcode);
  w.text(" 000");
  w.zeros(static_cast<uint64_t>(x->amount), 12);
  // The authorized amount is zero for a return, or for a sale never authorized (auth time 0).
  // Otherwise it is the sale's amount, written twice: 1999 cents gives "000000001999" twice.
  const uint64_t authorized = ret || x->time.auth == 0 ? 0 : static_cast<uint64_t>(x->amount);
  w.zeros(authorized, 12).zeros(authorized, 12);
  w.byte('1');
  w.plain(px_kit_fixed(view(retail.comment), 25));
  if (moto) w.text("0101").byte(static_cast<unsigned char>(moto_indicator(*x)));
  if (purchasing) {
    w.byte('1').zeros(static_cast<uint64_t>(x->tax), 12);
    w.plain(px_kit_fixed(view(x->purchaseorder), 17));
  }
  w.end(PX_ETB);
}

// The hash is sales plus returns, and the net is the absolute batch amount. For example, sales
// 12000 and returns 500 with amount -300 give hash 12500 and net 300, each in 16 digits.
void trailer(px_kit_writer &w, px_xaction x, time_t now) {
  const closebat &c = x->data.close;
  const long long hash = static_cast<long long>(c.amountsale) + c.amountreturn;
  const long long net = x->amount < 0 ? -static_cast<long long>(x->amount) : x->amount;
  if (c.bnum < 0 || c.inum < 0 || hash < 0) {
    w.fail();
    return;
  }
  w.stx().text("K1.ZT").text("@@@@");
  w.text(mmdd(now));
  w.zeros(static_cast<uint64_t>(c.bnum), 3);
  // The details, the header, the parameter record and the trailer itself.
  w.zeros(static_cast<uint64_t>(c.inum) + 3, 9);
  w.zeros(static_cast<uint64_t>(hash), 16);
  w.zeros(0, 16);
  w.zeros(static_cast<uint64_t>(net), 16);
  w.end(PX_ETX);
}

// "ERROR e: record rrrr-L, field ff: rest", from position 42 of a refusal.
std::string refusal_text(std::string_view msg) {
  // Every piece is sliced, so a short refusal yields empty pieces instead of reading past its end.
  // For example, "10005D07bad" from position 42 gives "ERROR 1: record 0005-D, field 07: bad".
  std::string t = "ERROR ";
  t += slice(msg, 42, 1);
  t += ": record ";
  t += slice(msg, 43, 4);
  t += '-';
  t += slice(msg, 47, 1);
  t += ", field ";
  t += slice(msg, 48, 2);
  t += ": ";
  t += slice(msg, 50, std::string_view::npos);
  return t;
}

}  // namespace

// Null arguments return 0 without a log; every other refusal is logged. Any failure, whether from
// a builder's w.fail() or inside the writer, leaves w.ok() false and yields length 0, never a
// partial frame.
int px_vitaloff_encode_at(char *buffer, px_xaction x, px_session s, time_t now) {
  if (!buffer || !x || !s) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "vitaloff_encode: This is not a credit-card transaction");
    return 0;
  }
  px_kit_writer w(buffer, PX_VITAL_REQUEST_SIZE);
  switch (x->subtype.code) {
    case PX_CODE_OPEN: header(w, x, s, now); break;
    case PX_CODE_PARAM: param(w, s); break;
    case PX_CODE_SALE:
    case PX_CODE_RETURN: detail(w, x, now); break;
    case PX_CODE_CLOSE: trailer(w, x, now); break;
    default:
      wbz::log(4, "vitaloff_encode: Unknown transaction code (%d)", x->subtype.code);
      return 0;
  }
  if (!w.ok()) {
    wbz::log(4, "vitaloff_encode: transaction '%s' (code %d) cannot be put into a batch record",
             x->data.retail.invoice, x->subtype.code);
    return 0;
  }
  return static_cast<int>(w.size());
}

// `r` is cleared and marked refused first, so every early return leaves a refusal with empty
// fields. A wrong STX or a missing 'K' is only logged, and decoding goes on.
int px_vitaloff_decode_frame(std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  r->rcode = 1;  // refused until the reply code accepts
  if (frame.empty()) {
    wbz::log(4, "vitaloff_decode got an empty reply when expecting STX");
    return 1;
  }
  if (static_cast<unsigned char>(frame[0]) != PX_STX) log_byte("vitaloff_decode got 0x%02X [%s] when expecting STX", frame[0]);
  if (frame.size() < 2 || frame[1] != 'K')
    log_byte("vitaloff_decode got 0x%02X [%s] when expecting K", frame.size() > 1 ? frame[1] : '\0');
  // All positions below are counted within the frame up to its ETX. A field the host cut short
  // therefore comes out short or empty, never filled from the LRC.
  const std::string_view msg = up_to_etx(frame, "vitaloff_decode got 0x%02X [%s] when expecting ETX");
  const char *const who = "vitaloff_decode";

  const std::string_view code = slice(msg, 35, 2);
  keep(r->rcodec, code, who, "reply code");
  const std::string_view number = slice(msg, 39, 3);
  keep(r->data.close.batchidnum, number, who, "batch number");
  long long n = 0;
  // The batch number counts only when all three bytes parse: "042" gives 42. Two bytes, or a value
  // px_kit_number rejects, leaves batchnum at 0 from the clearing.
  if (number.size() == 3 && px_kit_number(number, &n)) r->batchnum = static_cast<int>(n);

  // Only "GB" accepts. Its text is everything after position 41, passed through px_kit_shown and
  // cut to the result's text.
  if (code == "GB") {
    r->rcode = 0;
    wbz::copy(r->text, px_kit_shown(slice(msg, 42, std::string_view::npos)));
    return 1;
  }
  // A refusal ending at or before position 42 has no error to format, so it keeps rcode 1 and an
  // empty text.
  if (msg.size() <= 42) {
    wbz::log(4, "vitaloff_decode: a refusal of %zu bytes names no record", msg.size());
    return 1;
  }
  // Cut to the result's text, whatever the host sent.
  wbz::copy(r->text, px_kit_shown(refusal_text(msg)));
  // The refused record's number and letter identify which record failed: "0005" gives icookie1 5.
  // An unreadable letter leaves cookie1 starting with a NUL.
  const std::string_view record = slice(msg, 43, 4);
  if (record.size() == 4 && px_kit_number(record, &n)) r->icookie1 = static_cast<int>(n);
  r->cookie1[0] = code_at(msg, 47);
  return 1;
}

extern "C" {

// The clock is read only here, so px_vitaloff_encode_at can build the same records for a fixed
// time.
int px_vitaloff_encode(char *buffer, px_xaction x, px_session sess) {
  return px_vitaloff_encode_at(buffer, x, sess, wbz::wall());
}

// The session is not used. frame_of stops at the ETX, at a NUL, or after PX_VITAL_REPLY_SIZE
// bytes.
int px_vitaloff_decode(const char *buffer, px_result r, px_session) {
  return px_vitaloff_decode_frame(px_vital::frame_of(buffer, PX_VITAL_REPLY_SIZE), r);
}

}  // extern "C"
