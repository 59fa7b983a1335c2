// utf_settle: UTF batch records, batch reply decoder and batch number.
#include "utf_settle.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "px_batch.h"
#include "px_bathan.h"
#include "px_ctype.h"
#include "px_dll.h"
#include "px_kit.h"
#include "utf_codec.h"
#include "wbz_env.h"
#include "wbz_out.h"

namespace {

// px_utf_batch_setup installs this style with px_bathan_oldstyle, and px_utf_batchnumber supplies
// the batch number.
const px_bathan_style kUtfStyle = {.batchnumber = px_utf_batchnumber, .limit = 0, .open_first = 1, .one_batch = 1, .last_single = 0, .item_modulus = 0};

// Any issuer not listed gets two blanks, so the card type field always takes two bytes.
const char *card_type(const char *num) {
  switch (px_util_issuer(num)) {
    case PX_CTYPE_VISA: return "VI";
    case PX_CTYPE_MC: return "MC";
    case PX_CTYPE_AMEX: return "AX";
    case PX_CTYPE_DC: return "DC";
    case PX_CTYPE_DISCOVER: return "DS";
    case PX_CTYPE_JCB: return "JC";
    case PX_CTYPE_CB: return "CB";
    default: return "  ";
  }
}

// Open (code 7) and parameter record (code 8).
void header(px_kit_writer &w, px_session s, px_xaction x) {
  const bool open = x->subtype.code == PX_CODE_OPEN;
  const auto *b = static_cast<const px_batch_rec *>(open ? x->data.open.vbatch : x->data.oparam.vbatch);
  // A record without its batch, or with a negative count, fails the writer, so px_utfoff_encode
  // logs it and returns 0.
  if (!b || b->inum < 0 || x->bnum < 0) {
    wbz::log(4, "utfoff_encode: a batch record without its batch");
    w.fail();
    return;
  }
  const int64_t amount = open ? x->data.open.amount : x->data.oparam.amount;
  char mid[PX_UTF_MERCHANT_ID_MAX + 1];
  px_utf_merchant_id(mid, x, s);
  w.stx().text("K.").text("A02000").field(s->opid).text(mid).field(s->devid);
  // Where an online request carries its transaction counter, a batch record sends "000". "51"
  // marks the open record and "54" the parameter record.
  w.byte('1').text("000").text("000").byte('F').text(open ? "51" : "54");
  // The batch number and item count are zero-padded to six digits: batch 12 becomes "000012".
  w.zeros(static_cast<uint64_t>(x->bnum), 6).text("000").text("0").zeros(static_cast<uint64_t>(b->inum), 6);
  // A negative amount goes as '-' followed by its magnitude, so money() only ever sees a value of
  // zero or more.
  if (amount < 0) w.byte('-');
  w.money(amount < 0 ? -amount : amount).fs();
  w.text("TOLA-QX").text("092600").text("Versn3.3.2").fs().text("00000000");
}

// Detail: a sale (3) or a return (2).
void detail(px_kit_writer &w, px_session s, px_xaction x) {
  const bool ret = x->subtype.code == PX_CODE_RETURN;
  if (x->inum < 0) {
    w.fail();
    return;
  }
  std::string when;
  // The detail uses the authorization time, or the current time when none is stored. If the date
  // cannot be formatted, the empty text is filled out to 12 characters of '0'.
  const time_t t = x->time.auth ? x->time.auth : wbz::wall();
  if (!px_kit_date(t, "%m%d%y%H%M%S", &when)) when.clear();
  const std::string_view approval = wbz::view(x->authcode);
  const std::string_view net = wbz::view(x->data.retail.authnetid);
  w.stx().text("000");
  std::string item = std::to_string(x->inum);
  // The item number is padded with '0' to at least three characters, and a longer number keeps its
  // full width.
  w.text(px_kit_fixed(item, item.size() < 3 ? 3 : item.size(), '0', true)).byte('F');
  w.text("00000000").text(ret ? "06" : "03").byte('A').text(px_utf_entry(x));
  w.field(x->acc.card.num).fs().field(x->acc.card.edate).money(x->amount);
  w.fs().fs().fs().fs();
  w.fixed(when, 12, '0').fixed(approval.empty() ? "      " : approval, 6).text(card_type(x->acc.card.num));
  // A return sends "00" and '0' in place of the network and source. A sale sends the stored
  // values, with the same defaults when they are empty.
  if (ret) {
    w.text("00").byte('0');
  } else {
    w.fixed(net.empty() ? "00" : net, 2)
        .byte(static_cast<unsigned char>(x->data.retail.authsrcchar ? x->data.retail.authsrcchar : '0'));
  }
  w.fs().fs().text(px_utf_industry_block(s, x)).fs().byte(PX_RS);
}

// The source is a single character, checked apart from the other fields; NUL means no source and
// is allowed.
bool sendable(const px_session_rec *s, const px_xaction_rec *x) {
  for (std::string_view f :
       {wbz::view(s->opid), wbz::view(s->mercid), wbz::view(s->devid), wbz::view(x->acc.card.num),
        wbz::view(x->acc.card.edate), wbz::view(x->authcode), wbz::view(x->data.retail.authnetid),
        wbz::view(x->data.retail.invoice)})
    if (!px_utf_sendable(f)) return false;
  const char src = x->data.retail.authsrcchar;
  return src == '\0' || px_utf_sendable(std::string_view(&src, 1));
}

// BATCHNUM's next value once batch `arg` is used: n + 1 when it still holds n.
int advance(int value, int, void *arg) {
  const int used = *static_cast<const int *>(arg);
  if (value != used) return value;
  return used >= PX_UTF_BATCH_MAX ? 1 : used + 1;
}

}  // namespace

extern "C" {

int px_utfoff_encode(char *buffer, px_xaction x, px_session s) {
  if (!buffer || !x || !s) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "utfoff_encode: This is not a credit-card transaction");
    return 0;
  }
  const int code = x->subtype.code;
  // Only these five codes are built. Any other code is logged and sends nothing, and the switch's
  // default branch builds the close record ("55").
  if (code != PX_CODE_CLOSE && code != PX_CODE_RETURN && code != PX_CODE_SALE && code != PX_CODE_OPEN &&
      code != PX_CODE_PARAM) {
    wbz::log(4, "utfoff_encode: Unknown transaction code (%d)", code);
    return 0;
  }
  if (!sendable(s, x)) {
    wbz::log(4, "utfoff_encode: transaction '%s' holds a control byte in a field; not sent",
             wbz::view(x->data.retail.invoice));
    return 0;
  }
  px_kit_writer w(buffer, PX_UTF_REQUEST_SIZE);
  switch (code) {
    case PX_CODE_OPEN:
    case PX_CODE_PARAM: header(w, s, x); break;
    case PX_CODE_SALE:
    case PX_CODE_RETURN: detail(w, s, x); break;
    default: w.stx().text("000").text("000").byte('F').text("00000000").text("55"); break;
  }
  w.end(PX_ETX);
  if (!w.ok()) {
    wbz::log(4, "utfoff_encode: record of code %d cannot be built", code);
    return 0;
  }
  return static_cast<int>(w.size());
}

int px_utfoff_decode(const char *buffer, px_xaction x, px_result r, px_session) {
  return px_utfoff_decode_frame(px_utf_reply_in(buffer), x, r);
}

// Only open and close records get the batch number, written as decimal text.
void px_utf_batch_answered(px_session s, px_xaction x, px_result r) {
  if (!s || !x || !r) return;
  const int code = x->subtype.code;
  if (code != PX_CODE_CLOSE && code != PX_CODE_OPEN) return;
  snprintf(r->data.close.batchidnum, sizeof r->data.close.batchidnum, "%d", x->bnum);
}

void px_utf_batch_used(px_session s, px_xaction x, px_result r) {
  if (!s || !x || !r) return;
  const int code = x->subtype.code;
  if (code != PX_CODE_CLOSE && code != PX_CODE_OPEN) return;
  // A refused open files the batch as bad under its number: used up too.
  if (code == PX_CODE_OPEN && r->acode == 0) return;
  auto &c = s->dll.counters;
  int used = x->bnum;
  // A zero return means BATCHNUM was advanced in the globals queue itself.
  if (px_dll_counter_update(s, "BATCHNUM", &c.batchvalid, &c.batchnum, advance, &used) == 0) return;
  // The record could not be had now: the hang-up stores it.
  if (c.batchnum == used) {
    c.batchnum = advance(c.batchnum, 1, &used);
    c.batchvalid = PX_DLL_STORE;
  }
}

// The counter is marked for loading so the batch number is always read afresh. A failed read
// returns -1. An out-of-range value is replaced by 1 only in the session and is not stored here.
int px_utf_batchnumber(px_session s) {
  if (!s) return -1;
  s->dll.counters.batchvalid = PX_DLL_LOAD;
  if (px_utf_dllsync_batchnum(s) != 0) return -1;
  int &n = s->dll.counters.batchnum;
  if (n < 1 || n > PX_UTF_BATCH_MAX) {
    wbz::log(3, "BATCHNUM holds %d, outside 1 to %d; batch 1 is used", n, PX_UTF_BATCH_MAX);
    n = 1;
  }
  return n;
}

void px_utf_batch_setup(px_session s) {
  if (!s) return;
  s->upload.batchhandler = px_bathan_oldstyle;
  s->upload.style = &kUtfStyle;
}

}  // extern "C"

int px_utfoff_decode_frame(std::string_view frame, const px_xaction_rec *x, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  const int code = x ? x->subtype.code : -1;
  // A refused close is marked through acode and any other record through rcode. The memset leaves
  // both at 0 for an accepted record.
  auto refuse = [&] {
    if (code == PX_CODE_CLOSE)
      r->acode = 1;
    else
      r->rcode = 1;
  };
  if (!px_utf_starts_with_stx(frame)) {
    refuse();
    return 1;
  }
  bool has_etx = false;
  const std::string_view body = px_utf_body(frame, &has_etx);
  // The date stamp takes positions 74 to 83, so an accepted reply needs at least 84 bytes of body.
  constexpr size_t kRead = 84;  // through the date stamp
  const std::string_view approval = px_utf_at(body, 3, 6);
  if (approval.size() == 6 && px_kit_showable(approval)) px_kit_copy(r->authcode, approval);
  px_kit_copy(r->text, px_utf_reply_text(body));
  px_kit_copy(r->datestamp, px_kit_shown(px_utf_at(body, 74, 10)));
  // The size test keeps body[1] in range for a body that holds only the STX.
  bool accepted = body.size() > 1 && body[1] == 'A';
  if (accepted && body.size() < kRead) {
    wbz::log(4, "utfoff_decode: reply of %zu bytes ends before its date stamp; not taken as accepted", body.size());
    accepted = false;
  } else if (accepted && (approval.size() != 6 || !px_kit_showable(approval))) {
    wbz::log(4, "utfoff_decode: the approval code cannot be read; not taken as accepted");
    accepted = false;
  }
  if (!accepted)
    refuse();
  else if (code == PX_CODE_OPEN && approval.substr(0, 3) == "000")
    r->acode = 1;
  if (!has_etx) px_utf_log_no_etx(frame);
  return 1;
}
