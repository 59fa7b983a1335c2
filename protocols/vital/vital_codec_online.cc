// vital_codec_online: the VITAL online request and reply (vital_codec.h).
#include <cstring>
#include <string>

#include "px_kit.h"
#include "vital_codec_fields.h"
#include "vital_codec.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

using namespace px_vital;
using wbz::view;

// The fixed fields of a reply end with the retrieval reference at 55-66.
constexpr size_t kFixedEnd = 67;
// The transaction identifier and validation code are cut to these lengths before keep checks them.
constexpr size_t kTransIdMax = 15;
constexpr size_t kValCodeMax = 4;

// The address-verification field: as much of the address as fits 29
// characters with the ZIP code, a blank between them when the address kept
// ends in a digit (the address losing one more character where needed).
std::string avs_field(std::string_view addr, std::string_view zip) {
  // Example: address "12 Main St 5" with ZIP "12345" leaves room 24; the address fits and ends in
  // a digit, giving "12 Main St 5 12345". A 30-character address whose 24th character is a digit
  // is cut to 23 so the blank fits. A ZIP longer than 29 makes room negative, n clamps to 0, and
  // only the ZIP is sent.
  const long room = 29 - static_cast<long>(zip.size());
  long n = static_cast<long>(addr.size()) < room ? static_cast<long>(addr.size()) : room;
  if (n < 0) n = 0;
  bool blank = false;
  if (n != 0 && addr[static_cast<size_t>(n - 1)] >= '0' && addr[static_cast<size_t>(n - 1)] <= '9') {
    blank = true;
    if (n + 1 > room) --n;
  }
  std::string out(addr.substr(0, static_cast<size_t>(n)));
  if (blank) out += ' ';
  out += zip;
  return out;
}

// Maps the stored CVV2 status to the presence indicator; any status other than 2, 3 or 4 sends
// '0'.
char cvv2_presence(int status) {
  switch (status) {
    case 2: return '1';  // value given
    case 3: return '2';  // illegible
    case 4: return '9';  // not printed
    default: return '0';
  }
}

// At least three digits: 5 cents is "005".
std::string cents3(int amount) {
  // The caller refuses negative amounts, so only digits appear; 1234 stays "1234".
  std::string s = std::to_string(amount);
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  return s;
}

// Group 007 of an 'E' record carries the CVV2 result; the rest is skipped.
void decode_groups(px_kit_cursor &cur, px_result r) {
  // Each pass consumes at least the three-byte group number, so the loop ends. A tail shorter than
  // three bytes is dropped.
  while (!cur.done()) {
    std::string_view number;
    if (!cur.take(3, &number)) {
      cur.skip(cur.left());
      return;
    }
    unsigned char c;
    // An empty group 007 (GS right after its number) or an unreadable byte leaves the CVV2 result
    // unset.
    if (number == "007" && cur.peek(&c) && c != PX_GS) {
      const char code = static_cast<char>(c);
      if (readable(std::string_view(&code, 1))) r->cvv2.code = code;
    }
    // A group without a following GS is taken as the last one.
    if (!cur.skip_past(PX_GS)) cur.skip(cur.left());
  }
}

}  // namespace

int px_vital_decode_frame(std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  r->acode = 0;
  r->rcode = 1;  // a decline until the response code approves
  if (frame.empty()) {
    wbz::log(4, "vital_decode got an empty reply when expecting STX");
    return 1;
  }
  if (static_cast<unsigned char>(frame[0]) != PX_STX) log_byte("vital_decode got 0x%02X [%s] when expecting STX", frame[0]);
  // Any kind other than 'L' or 'E' is only logged and still decoded, but its GS groups are not
  // read.
  const char kind = frame.size() > 1 ? frame[1] : '\0';
  if (kind != 'L' && kind != 'E') log_byte("vital_decode got 0x%02X [%s] when expecting L or E", kind);

  // Nothing at or after the ETX is read.
  const std::string_view msg = up_to_etx(frame, "vital_decode got 0x%02X [%s] when expecting ETX");
  // A reply shorter than its fixed fields still fills what it has, but it can never approve.
  const bool complete = msg.size() >= kFixedEnd;
  const char *const who = "vital_decode";

  r->data.retail.authchar = code_at(msg, 4);
  r->data.retail.authsrcchar = code_at(msg, 13);
  const std::string_view rcodec = slice(msg, 18, 2);
  const std::string_view approval = slice(msg, 20, 6);
  keep(r->rcodec, rcodec, who, "response code");
  keep(r->authcode, approval, who, "approval code");
  keep(r->datestamp, slice(msg, 26, 12), who, "date stamp");
  // The text is cut at 16 bytes and shown with control bytes and braces blanked rather than
  // dropped.
  wbz::copy(r->text, px_kit_shown(slice(msg, 38, 16)));
  r->data.retail.avs_code = code_at(msg, 54);
  keep(r->retref, slice(msg, 55, 12), who, "retrieval reference");

  // The transaction identifier and validation code start at position 68, each taken up to its FS.
  if (msg.size() > 68) {
    px_kit_cursor cur(msg.substr(68));
    keep(r->data.retail.transid, cur.field("\x1c").substr(0, kTransIdMax), who, "transaction identifier");
    keep(r->valcode, cur.field("\x1c").substr(0, kValCodeMax), who, "validation code");
    if (kind == 'E') decode_groups(cur, r);
  }

  // Approval needs three things: response "00" or "85", all fixed fields present, and a six-byte
  // readable approval code in the raw slice. An approving code that fails either of the other two
  // checks is logged, and rcode stays 1.
  const bool approves = rcodec == "00" || rcodec == "85";
  if (approves && !complete) {
    wbz::log(4, "vital_decode: a reply of %zu bytes is too short for its fields; taken as a decline", msg.size());
  } else if (approves && (approval.size() != 6 || !readable(approval))) {
    wbz::log(4, "vital_decode: the approval code cannot be read; taken as a decline");
  } else if (approves) {
    r->rcode = 0;
  }
  return 1;
}

extern "C" {

// Null arguments return 0 silently; the other refusals are logged. A negative amount is refused
// because the amount is written as plain digits.
int px_vital_encode(char *buffer, px_xaction x, px_session s) {
  if (!buffer || !x || !s) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "vital_encode: This is not a credit-card transaction");
    return 0;
  }
  const int code = x->subtype.code;
  if (code != PX_CODE_AUTH && code != PX_CODE_REVERSE) {
    wbz::log(4, "vital_encode: not an online transaction (code %d)", code);
    return 0;
  }
  if (x->amount < 0) {
    wbz::log(4, "vital_encode: a negative amount");
    return 0;
  }
  const bool reversal = code == PX_CODE_REVERSE;
  // A reversal never carries the CVV2 or MOTO group, so both flags are forced off for it.
  const bool cvv2 = !reversal && x->cvv2.status != 0;
  const bool moto = !reversal && moto_wanted(*x);
  const std::string_view track1 = view(x->track1), track2 = view(x->track2);
  const bool track = !track1.empty() || !track2.empty();
  const auto &retail = x->data.retail;

  px_kit_writer w(buffer, PX_VITAL_REQUEST_SIZE);
  // 'D' announces the optional groups written at the end. '2' tells the host another request
  // follows on the same call.
  w.stx().byte(cvv2 || moto ? 'D' : 'K').byte(x->multi ? '2' : '0').byte('.');
  w.plain(s->bankid).plain(s->mercid).plain(s->opid).plain(s->devid);
  w.text("CD").plain(s->currency).plain(s->country).plain(s->citycode).text("00");
  w.plain(s->timezone).plain(s->industry).byte('Y');
  // inum mod 9999 is brought into 0..9998 even when negative, then 1 is added. So inum 0 gives 1,
  // 9998 gives 9999, 9999 wraps to 1, and -1 gives 9999.
  const long seq = ((x->inum % 9999) + 9999) % 9999 + 1;
  w.zeros(static_cast<uint64_t>(seq), 4);
  w.text(reversal ? "59" : track ? "54" : "56");
  w.byte(track ? '@' : 'N');
  w.byte(!track1.empty() ? 'H' : !track2.empty() ? 'D' : '@');
  // Track 1 wins over track 2. A keyed card sends its number and its expiry, each followed by FS.
  if (!track1.empty())
    w.plain(track1);
  else if (!track2.empty())
    w.plain(track2);
  else
    w.plain(x->acc.card.num).fs().plain(x->acc.card.edate).fs();
  w.fs();
  // The address field stays empty between its FSs unless address verification was asked for.
  if (retail.avsflag) w.plain(avs_field(view(retail.addr), view(retail.zip)));
  w.fs().fs();
  w.text(cents3(x->amount));
  w.fs();
  // The reversal-only fields stay empty on an authorization, but their FSs are always written, so
  // later fields keep their positions.
  if (reversal) w.text("000");
  w.fs().fs().fs();
  if (reversal) w.plain(retail.trans_id);
  w.fs();
  // The reversal echoes the original approval: the approval code, the stored date stamp split into
  // its first and second six characters, and the retrieval reference.
  if (reversal) {
    const std::string_view stamp = view(x->datestamp);
    w.plain(x->authcode).plain(slice(stamp, 0, 6)).plain(slice(stamp, 6, 6)).plain(x->retref);
  }
  w.fs();
  if (cvv2) {
    w.text("007").byte(static_cast<unsigned char>(cvv2_presence(x->cvv2.status))).byte('1');
    // The CVV2 value is fitted to four characters, padded with blanks.
    w.plain(px_kit_fixed(view(x->cvv2.val), 4, ' ', true));
  }
  if (moto) {
    // GS separates the two groups only when both are present.
    if (cvv2) w.byte(PX_GS);
    w.text("014").byte('7');
  }
  w.end(PX_ETX);
  // Any failure the writer recorded, such as a value holding a control byte, refuses the whole
  // request.
  if (!w.ok()) {
    wbz::log(4, "vital_encode: transaction '%s' cannot be put into a request", retail.invoice);
    return 0;
  }
  return static_cast<int>(w.size());
}

int px_vital_decode(const char *buffer, px_result r, px_session) {
  return px_vital_decode_frame(px_vital::frame_of(buffer, PX_VITAL_REPLY_SIZE), r);
}

}  // extern "C"
