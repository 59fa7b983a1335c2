// utf_codec: UTF online request encoder, reply decoder and merchant id.
#include "utf_codec.h"

#include <cstdio>
#include <cstring>

#include "px_ascii.h"
#include "px_dll.h"
#include "px_kit.h"
#include "wbz_out.h"

namespace {

// Record types 3 and 4 both count as recurring: such a transaction ends the default industry block
// with '2' instead of '1' and never sends the address block.
bool recurring(const px_xaction_rec *x) { return x->rtype == 3 || x->rtype == 4; }

// The presence digit of a CVV2 status: value given, illegible, not printed.
char presence(int status) {
  // Only status 2 also makes the encoder add the "VF" value; status 0 never gets here because the
  // CVV2 block is skipped, and any other unlisted status gives '0'.
  switch (status) {
    case 2: return '1';
    case 3: return '2';
    case 4: return '9';
    default: return '0';
  }
}

// Every field of the request that comes from the merchant or the card.
bool sendable_fields(const px_session_rec *s, const px_xaction_rec *x) {
  // One unsendable field refuses the whole request, and the check runs before the writer is made,
  // so a refused transaction leaves the buffer untouched.
  for (std::string_view f :
       {wbz::view(s->opid), wbz::view(s->mercid), wbz::view(s->devid), wbz::view(x->track1),
        wbz::view(x->track2), wbz::view(x->acc.card.num), wbz::view(x->acc.card.edate),
        wbz::view(x->data.retail.invoice), wbz::view(x->data.retail.addr), wbz::view(x->data.retail.zip),
        wbz::view(x->authcode), wbz::view(x->cvv2.val)})
    if (!px_utf_sendable(f)) return false;
  return true;
}

// The first '/' splits MerchantNo. For "1234/5678", segment 'D' gives "5678" and any other segment
// gives "1234". A number without a slash is used whole, and the result is cut to
// PX_UTF_MERCHANT_ID_MAX characters.
std::string merchant_id(const px_session_rec *s) {
  std::string_view id = wbz::view(s->mercid);
  const size_t slash = id.find('/');
  if (slash != std::string_view::npos) id = px_utf_segment(s) == 'D' ? id.substr(slash + 1) : id.substr(0, slash);
  return std::string(id.substr(0, PX_UTF_MERCHANT_ID_MAX));
}

}  // namespace

// An empty industry gives '5', which matches neither 'R' nor 'E' in the industry block and so
// takes its default form.
char px_utf_segment(const px_session_rec *sess) { return sess->industry[0] ? sess->industry[0] : '5'; }

// The three forms differ in length. 'R' is "004" and 26 zeros (29 bytes). 'E' is "013", the
// invoice fixed to 16, and "07" or "08" (21 bytes). The default is "007", the invoice fixed to 9,
// and one digit (13 bytes).
std::string px_utf_industry_block(const px_session_rec *sess, const px_xaction_rec *x) {
  const std::string_view invoice = wbz::view(x->data.retail.invoice);
  switch (px_utf_segment(sess)) {
    case 'R': return "004" + std::string(6, '0') + std::string(20, '0');
    case 'E': return "013" + px_kit_fixed(invoice, 16) + (x->set_merchant[0] || x->encryption ? "07" : "08");
    default: return "007" + px_kit_fixed(invoice, 9) + (recurring(x) ? '2' : '1');
  }
}

// Track 1 is tested first, so it wins when both tracks are filled. The encoder sends that same
// track, so the entry code and the account always agree.
const char *px_utf_entry(const px_xaction_rec *x) {
  if (x->track1[0]) return "04";
  if (x->track2[0]) return "03";
  return "02";
}

bool px_utf_sendable(std::string_view field) {
  for (char c : field)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return px_kit_plain(field);
}

// substr shortens a field that runs past the end of the body, so callers check size() to spot a
// cut-off field. With a 5-byte body, px_utf_at(body, 3, 6) gives 2 bytes.
std::string_view px_utf_at(std::string_view body, size_t pos, size_t n) {
  if (pos >= body.size()) return {};
  return body.substr(pos, n);
}

// When the text is all blanks, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
// whole text is erased.
std::string px_utf_reply_text(std::string_view body) {
  std::string text = px_kit_shown(px_utf_at(body, 29, 32));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string_view px_utf_reply_in(const char *buffer) {
  return std::string_view(buffer, px_kit_frame_len(buffer, PX_UTF_REPLY_SIZE));
}

// An empty frame is logged as byte 0x00, which keeps the px_ascii lookup inside the table.
bool px_utf_starts_with_stx(std::string_view frame) {
  if (!frame.empty() && static_cast<unsigned char>(frame[0]) == PX_STX) return true;
  const unsigned char c = frame.empty() ? 0 : static_cast<unsigned char>(frame[0]);
  wbz::log(4, "utf_decode got 0x%02X [%s] when expecting STX", static_cast<unsigned>(c), px_ascii[c]);
  return false;
}

void px_utf_log_no_etx(std::string_view frame) {
  const unsigned char c = frame.empty() ? 0 : static_cast<unsigned char>(frame.back());
  wbz::log(4, "utf_decode got 0x%02X [%s] when expecting ETX", static_cast<unsigned>(c), px_ascii[c]);
}

// The body keeps the STX at position 0, so every reply position counts from the STX. The ETX and
// whatever follows it are dropped.
std::string_view px_utf_body(std::string_view frame, bool *has_etx) {
  const size_t etx = frame.find(static_cast<char>(PX_ETX));
  *has_etx = etx != std::string_view::npos;
  return *has_etx ? frame.substr(0, etx) : frame;
}

// Any failure returns 0 and a built frame returns its length. The counter goes out zero-padded to
// three digits (7 becomes "007"). Overflow is not checked per write but once, through w.ok() at
// the end.
int px_utf_encode_counter(char *buffer, size_t cap, px_xaction x, px_session s, int counter) {
  if (!buffer || !x || !s) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "utf_encode: This is not a credit-card transaction");
    return 0;
  }
  if (!sendable_fields(s, x)) {
    wbz::log(4, "utf_encode: transaction '%s' holds a control byte in a field; not sent",
             wbz::view(x->data.retail.invoice));
    return 0;
  }
  // A reversal sends the keyed card number and expiry with "0.00", then the approval code after
  // the industry block. It sends neither the address block nor the CVV2 block.
  const bool reversal = x->subtype.code == PX_CODE_REVERSE;
  px_kit_writer w(buffer, cap);
  w.stx().text("K.").text("A02000").field(s->opid).text(merchant_id(s)).field(s->devid);
  w.byte(x->multi ? '2' : '1').text("000").zeros(static_cast<uint64_t>(counter), 3).byte('F');
  w.text(reversal ? "09" : "02").byte('2');
  if (reversal) {
    w.text("02").field(x->acc.card.num).fs().field(x->acc.card.edate).fs();
    w.text("0.00");
  } else {
    w.text(px_utf_entry(x));
    if (x->track1[0])
      w.field(x->track1).fs();
    else if (x->track2[0])
      w.field(x->track2).fs();
    else
      w.field(x->acc.card.num).fs().field(x->acc.card.edate).fs();
    w.money(x->amount);
  }
  w.fs().text("00000000").fs().fs().fs();
  w.text(px_utf_industry_block(s, x));
  if (reversal) {
    w.fs().field(x->authcode).fs();
  } else {
    w.fs().fs().fs();
    // The address block goes only when the AVS flag is set and the transaction is not recurring.
    // The address is cut to 20 characters and the zip is fixed to 9.
    if (x->data.retail.avsflag && !recurring(x))
      w.text(wbz::view(x->data.retail.addr).substr(0, 20)).fs().fixed(wbz::view(x->data.retail.zip), 9).fs();
    else
      w.fs().fs();
  }
  w.fs();
  // The value is cut to 4, so the length digit runs from '0' to '4'. A status of 2 with the value
  // "123" gives "CVPI1VF3123".
  if (!reversal && x->cvv2.status != 0) {
    w.text("CV").text("PI").byte(static_cast<unsigned char>(presence(x->cvv2.status)));
    if (x->cvv2.status == 2) {
      const std::string_view val = wbz::view(x->cvv2.val).substr(0, 4);
      w.text("VF").byte(static_cast<unsigned char>('0' + val.size())).text(val);
    }
    w.fs();
  }
  w.end(PX_ETX);
  if (!w.ok()) {
    wbz::log(4, "utf_encode: the request does not fit its buffer");
    return 0;
  }
  return static_cast<int>(w.size());
}

extern "C" {

// The target must hold PX_UTF_MERCHANT_ID_MAX + 1 bytes. A null session leaves it an empty string.
void px_utf_merchant_id(char *target, px_xaction, px_session sess) {
  if (!target) return;
  target[0] = '\0';
  if (!sess) return;
  const std::string id = merchant_id(sess);
  memcpy(target, id.data(), id.size());
  target[id.size()] = '\0';
}

int px_utf_encode(char *buffer, px_xaction x, px_session sess) {
  if (!buffer || !x || !sess) return 0;
  // This check runs before the counter is taken, so a non-card transaction never uses up a
  // TRANSNUM value.
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "utf_encode: This is not a credit-card transaction");
    return 0;
  }
  auto &c = sess->dll.counters;
  // The counter comes from TRANSNUM in the range 1 to PX_UTF_COUNTER_MAX, and a negative result
  // means none could be taken.
  const int counter = px_dll_counter_next(sess, "TRANSNUM", &c.transvalid, &c.transnum, 1, PX_UTF_COUNTER_MAX);
  if (counter < 0) {
    wbz::log(4, "utf_encode: no transaction counter could be taken; nothing sent");
    return 0;
  }
  return px_utf_encode_counter(buffer, PX_UTF_REQUEST_SIZE, x, sess, counter);
}

int px_utf_decode(const char *buffer, px_result r) { return px_utf_decode_frame(px_utf_reply_in(buffer), r); }

}  // extern "C"

// The return value is always 1, so the outcome lies only in r->rcode. Fields are copied even from
// a declined or short reply.
int px_utf_decode_frame(std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  r->rcode = 1;  // until the reply shows a readable approval
  if (!px_utf_starts_with_stx(frame)) return 1;
  bool has_etx = false;
  const std::string_view body = px_utf_body(frame, &has_etx);

  // The fixed part: positions 1 to 62.
  constexpr size_t kFixed = 63;
  const std::string_view approval = px_utf_at(body, 3, 6);
  px_kit_keep(r->data.retail.avs_code, px_utf_at(body, 2, 1));
  // The approval code is stored only when all six bytes are present and showable. A cut-off code
  // leaves authcode empty.
  if (approval.size() == 6 && px_kit_showable(approval)) px_kit_copy(r->authcode, approval);
  px_kit_copy(r->retref, px_kit_shown(px_utf_at(body, 15, 8)));
  px_kit_copy(r->text, px_utf_reply_text(body));
  const std::string_view cardtype = px_utf_at(body, 61, 2);
  if (cardtype.size() == 2) px_kit_keep(r->data.retail.cardtype, cardtype);
  // A body of kFixed (63) bytes holds positions 0 to 62, which ends with the card type. A 62-byte
  // body is therefore declined even when position 1 is 'A'.
  if (body.size() < kFixed) {
    wbz::log(4, "utf_decode: reply of %zu bytes ends before its card type; taken as a decline", body.size());
  } else if (approval.size() != 6 || !px_kit_showable(approval)) {
    wbz::log(4, "utf_decode: the approval code cannot be read; taken as a decline");
  } else {
    // body[1] is in range here, since the body holds at least 63 bytes.
    r->rcode = body[1] == 'A' ? 0 : 1;
  }

  // The variable part, as far as it goes.
  px_kit_cursor cur(body);
  // Each step fails once the body runs out, so a short variable part simply leaves the remaining
  // fields zeroed.
  if (cur.seek(64) && cur.skip_past(PX_FS)) {
    std::string_view net, src;
    if (cur.take(2, &net)) px_kit_keep(r->data.retail.authnetid, net);
    if (cur.take(1, &src)) px_kit_keep(r->data.retail.authsrcchar, src);
    cur.skip(2);
    if (cur.skip_past(PX_FS) && cur.skip(5)) {
      while (!cur.done()) {
        std::string_view tag;
        if (!cur.take(2, &tag)) break;
        // Each value runs to the next FS. Only a "CV" tag whose value starts with "VR" is kept,
        // and its third character becomes the CVV2 result: "CV" "VRM" stores "M".
        const std::string_view value = cur.field("\x1c");
        if (tag == "CV" && value.substr(0, 2) == "VR") px_kit_keep(r->cvv2.code, value.substr(2, 1));
      }
    }
  }
  // A missing ETX is only logged; the fields decoded above still stand.
  if (!has_etx) px_utf_log_no_etx(frame);
  return 1;
}
