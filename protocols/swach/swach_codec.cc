// swach_codec: the SWACH request encoder (with its CRC-16 check field) and
// the reply decoder.
//
// The encoder never sends a field it cannot carry intact: every text must
// be printable ASCII (an FS, ETX or control byte would end a field or the
// frame early, and a byte above 0x7E loses its top bit on a 7-bit line),
// the routing and account numbers and the name must be present, the ACH
// transaction code two digits, the amount positive and the sequence number
// below 1 000 000.  Otherwise it refuses, naming the field.
//
// The decoder reads the response code as one digit: only '0' accepts.  An
// empty code, a letter or more than one byte is a refusal, never 0.  After
// an empty code or a letter the fields that follow are still read, so a
// refusal keeps the host's text; a code longer than one byte ends the parse.
#include "swach_link.h"

#include <cstdio>
#include <cstring>

#include "px_ascii.h"
#include "px_kit.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

template <size_t N>
std::string_view stored(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

bool two_digits(std::string_view v) {
  return v.size() == 2 && v[0] >= '0' && v[0] <= '9' && v[1] >= '0' && v[1] <= '9';
}

// The ACH transaction code for the account type: of "cc/ss" the savings
// part for a savings account, the checking part for any other.
std::string_view ach_code(std::string_view transtype, int acctype) {
  const size_t slash = transtype.find('/');
  if (slash == std::string_view::npos) return transtype;
  return acctype == 2 ? transtype.substr(slash + 1) : transtype.substr(0, slash);
}

int refuse(std::string *why, const char *reason) {
  if (why) *why = reason;
  return -1;
}

struct FieldRule {
  char letter;
  size_t max;
};
constexpr FieldRule kFields[] = {{'@', 1}, {'A', PX_SWACH_TEXT_MAX}};

}  // namespace

int px_swach_encode_why(char *buffer, px_xaction x, px_session sess, std::string *why) {
  if (!buffer || !x || !sess) return refuse(why, "no transaction");
  const std::string_view code = ach_code(stored(sess->transtype), x->acc.check.acctype);
  const std::string_view rout = stored(x->acc.check.troutnum);
  const std::string_view account = stored(x->acc.check.bankaccnum);
  const std::string_view name = stored(x->acc.check.accname);
  const std::string_view merchant = stored(sess->mercid);
  const std::string_view taxid = stored(sess->taxid);
  if (!two_digits(code)) return refuse(why, "the ACH transaction code (TransactionCode) is not two digits");
  if (rout.empty() || !px_kit_printable(rout)) return refuse(why, "the routing number cannot be sent");
  if (account.empty() || !px_kit_printable(account)) return refuse(why, "the account number cannot be sent");
  if (name.empty() || !px_kit_printable(name)) return refuse(why, "the account name cannot be sent");
  if (!px_kit_printable(merchant)) return refuse(why, "the MerchantNo cannot be sent");
  if (!px_kit_printable(taxid)) return refuse(why, "the TaxpayerID cannot be sent");
  if (x->amount < 1) return refuse(why, "the amount is not above zero");
  if (x->inum < 0 || x->inum >= PX_SWACH_SEQ_MODULUS) return refuse(why, "the sequence number is out of range");

  px_kit_writer w(buffer, PX_SWACH_REQUEST_SIZE);
  w.stx().byte('@').text(code);
  w.fs().byte('A').text(rout);
  w.fs().byte('B').text(account);
  w.fs().byte('C').money(x->amount);
  w.fs().byte('D').text(merchant).zeros(static_cast<uint64_t>(x->inum), 6);
  w.fs().byte('E').text(name.substr(0, PX_SWACH_NAME_MAX));
  w.fs().byte('F').text(merchant);
  w.fs().byte('G').text(taxid);
  w.fs();
  // The check field covers the bytes after STX through the FS just written.
  const std::string_view body = w.body();
  const unsigned short crc =
      wbz_util_crc(0, reinterpret_cast<const unsigned char *>(body.data()), static_cast<unsigned>(body.size()));
  char check[16];
  snprintf(check, sizeof check, "X%08lX", static_cast<unsigned long>(crc));
  w.text(check).end(PX_ETX);
  if (!w.ok()) return refuse(why, "the request does not fit its buffer");
  return static_cast<int>(w.size());
}

int px_swach_decode_frame(std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  r->acode = 0;
  r->rcode = 1;  // refused until a code accepts
  px_kit_cursor cur(frame);
  unsigned char c = 0;
  if (!cur.byte(&c) || c != PX_STX) {
    wbz::log(4, "swach_decode got a reply without STX.");
    return 1;
  }
  for (;;) {
    unsigned char letter;
    if (!cur.byte(&letter)) {
      wbz::log(4, "swach_decode couldn't decode a field.");
      return 1;
    }
    const FieldRule *rule = nullptr;
    for (const FieldRule &f : kFields)
      if (static_cast<unsigned char>(f.letter) == letter) rule = &f;
    if (!rule) {
      wbz::log(4, "swach_decode got an unknown field (%s).", px_ascii[letter]);
      return 1;
    }
    int ended = -1;
    const std::string_view text = cur.field("\x1c\x03", &ended);
    if (ended < 0 || text.size() > rule->max) {
      if (rule->letter == '@' && r->rcode == 0) r->rcode = 1;  // an unreadable code never accepts
      wbz::log(4, "swach_decode couldn't decode a field.");
      return 1;
    }
    if (rule->letter == '@') {
      if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
        r->rcode = text[0] - '0';
      } else {
        // Refused, and read on: the host's reason may follow.
        if (r->rcode == 0) r->rcode = 1;
        wbz::log(4, "swach_decode got a response code that is not a digit.");
      }
    } else {
      // The text is shown in result texts as "{...}".
      px_kit_copy(r->text, px_kit_shown(text));
    }
    if (ended == PX_ETX) return 0;
  }
}

extern "C" {

int px_swach_encode(char *buffer, px_xaction x, px_session sess) {
  return px_swach_encode_why(buffer, x, sess, nullptr);
}

int px_swach_decode(const char *buffer, px_result r, px_session) {
  return px_swach_decode_frame(std::string_view(buffer, px_kit_frame_len(buffer, PX_SWACH_REPLY_SIZE)), r);
}

const char *px_swach_decode_field(char *target, const char *pos, int max) {
  return px_kit_field_copy(target, pos, max);
}

}  // extern "C"
