// southp_codec_batch: the South Platform batch messages, open and close
// ("0500") and the item upload ("0320") with its item records
// (southp_codec.h).
#include <string>

#include "px_batch.h"
#include "southp_codec_fields.h"
#include "southp_codec.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

using namespace px_southp;
using wbz::view;

// A count "%04d" and a total "%010d"; the writer fails when either does not
// fit, rather than sending a field of another width.
px_kit_writer &count_total(px_kit_writer &w, long long count, long long total) {
  // A negative count or total fails the writer before any digit is written, so a frame holding it
  // is refused by finish; for example, 12 sales totalling 150000 cents become "0012" then
  // "0000150000".
  if (count < 0 || total < 0) return w.fail();
  return w.zeros(static_cast<uint64_t>(count), 4).zeros(static_cast<uint64_t>(total), 10);
}

// The qualification code of field "90", filled with '0' to 8 characters
// (a longer one is written whole).
std::string qualification(const px_session_rec &s) {
  std::string q(view(s.mercomment));
  // A shorter code is padded on the right, so "AB12" becomes "AB120000".
  if (q.size() < 8) q.append(8 - q.size(), '0');
  return q;
}

// 'B0': electronic commerce or a certificate: the kind of order and how it
// was secured.
std::string ecommerce(const px_xaction_rec &x) {
  std::string v = "0800";
  if (x.rtype == 3 || x.rtype == 4)
    v[0] = '4';  // recurring, installment
  else if (x.rtype == 8)
    v[0] = '5';  // electronic commerce
  // Position 1 becomes '5' with both certificates, '6' with the merchant's alone, and '7' with
  // neither but encryption; it stays '8' otherwise. For example, rtype 8 with only a merchant
  // certificate gives "5600".
  const bool merchant = x.set_merchant[0] != '\0', cardholder = x.set_cardholder[0] != '\0';
  if (merchant && cardholder)
    v[1] = '5';
  else if (merchant)
    v[1] = '6';
  else if (!cardholder && x.encryption)
    v[1] = '7';
  return v;
}

int finish(px_kit_writer &w, const char *what) {
  // ETX is appended even after an earlier failure; then the whole message is refused with length
  // 0, so the caller sends nothing.
  w.end(PX_ETX);
  if (!w.ok()) {
    wbz::log(4, "southp_encode: the batch %s cannot be put into a message", what);
    return 0;
  }
  return static_cast<int>(w.size());
}

}  // namespace

bool px_southp_encode_item(px_kit_writer &w, px_xaction x, px_session s, time_t now) {
  if (!x || !s) return false;
  const bool ret = x->subtype.code == PX_CODE_RETURN;
  std::string exp, amount;
  // Both values are checked before anything reaches `w`, so a refused item leaves the writer
  // untouched.
  if (!expiry(*x, &exp) || !cents(x->amount, &amount)) return false;
  w.text("02").text(ret ? "20" : "00");
  field(w, "08", view(x->acc.card.num));
  field(w, "09", exp);
  field(w, "14", amount);
  field(w, "15", std::to_string(x->inum));
  field(w, "16", entry_mode(*s, *x));
  date_time(w, x->time.auth != 0 ? x->time.auth : now);
  // A return record ends after its date and time, with no approval code, tax or "B0" field.
  if (ret) return w.ok();
  if (x->authcode[0]) field(w, "41", view(x->authcode));
  const int type = card_type(*x);
  if (type == PX_CTYPE_VISA || type == PX_CTYPE_MC) {
    const int category = px_util_issuercategory(x->acc.card.num);
    if (category == PX_CTYPE_CAT_PURCHASE && x->purchaseorder[0]) field(w, "A5", view(x->purchaseorder));
    // Purchasing and business cards always qualify; otherwise a Visa card with no `cookie2` flag
    // qualifies, as does a Visa or MasterCard whose flag is '1'. A zero tax is never sent.
    const bool tax_wanted = category == PX_CTYPE_CAT_PURCHASE || category == PX_CTYPE_CAT_BUSINESS ||
                            (type == PX_CTYPE_VISA && x->cookie2[0] == '\0') || x->cookie2[0] == '1';
    if (x->tax != 0 && tax_wanted) {
      std::string tax;
      if (!cents(x->tax, &tax)) return false;
      field(w, "A6", tax);
    }
  }
  if (x->rtype == 8 || x->encryption || x->set_merchant[0]) field(w, "B0", ecommerce(*x));
  return w.ok();
}

int px_southp_encode_open(char *buffer, px_xaction x, px_session s, time_t now) {
  if (!buffer || !x || !s) return 0;
  auto *b = static_cast<px_batch>(x->data.open.vbatch);
  px_kit_writer w(buffer, PX_SOUTHP_FRAME_SIZE);
  begin(w, *s, kBatchHeader, "0500");
  field(w, "02", "70");
  date_time(w, now);
  int sales = 0, returns = 0;
  long long sold = 0, returned = 0;
  // Without a batch, the writer fails but the message is still assembled, so finish logs the
  // refusal.
  if (b)
    px_batch_analyze_pending(b, &sales, &sold, &returns, &returned, nullptr, nullptr);
  else
    w.fail();
  w.fs().text("90");
  count_total(w, sales, sold);
  count_total(w, returns, returned);
  w.plain(qualification(*s));
  field(w, "95", "TOLA   090199");
  return finish(w, "open");
}

int px_southp_encode_upload(char *buffer, px_xaction x, px_session s, time_t now) {
  if (!buffer || !x || !s) return 0;
  auto *b = static_cast<px_batch>(x->data.oparam.vbatch);
  if (!b) {
    wbz::log(4, "southp_encode: an upload without its batch");
    return 0;
  }
  px_kit_writer w(buffer, PX_SOUTHP_FRAME_SIZE);
  begin(w, *s, kBatchHeader, "0320");
  w.fs();
  // A negative start is read as slot 0.
  int i = s->upload.batchstart > 0 ? s->upload.batchstart : 0;
  bool first = true;
  for (; i < b->pnum; ++i) {
    // The frame 1100 bytes long gives 1100 + 134 = 1234 > 1199, so no further item is taken.
    if (w.size() + PX_SOUTHP_ITEM_RESERVE > PX_SOUTHP_UPLOAD_MAX) break;
    px_xaction item = b->items[i];
    // An empty slot is passed over yet still counted, so `batchend` moves past it.
    if (!item) continue;
    char rec[PX_SOUTHP_FRAME_SIZE];
    // The record is built apart so that one which does not fit can be dropped without touching the
    // message.
    px_kit_writer r(rec, sizeof rec);
    if (!first) r.fs().byte(PX_US);
    if (!px_southp_encode_item(r, item, s, now)) {
      wbz::log(4, "southp_encode: transaction '%s' cannot be put into an upload",
               item->data.retail.invoice);
      return 0;
    }
    // The record, the ETX and the LRC must still fit the message.
    if (w.size() + r.size() + 2 > PX_SOUTHP_UPLOAD_MAX) break;
    w.text(std::string_view(rec, r.size()));
    first = false;
  }
  // `batchend` equals `pnum` when every remaining slot was taken.
  s->upload.batchend = i;
  return finish(w, "upload");
}

int px_southp_encode_close(char *buffer, px_xaction x, px_session s, time_t now) {
  if (!buffer || !x || !s) return 0;
  // Unlike open, close takes its counts and totals from the transaction rather than from analyzing
  // the batch.
  const closebat &c = x->data.close;
  px_kit_writer w(buffer, PX_SOUTHP_FRAME_SIZE);
  begin(w, *s, kBatchHeader, "0500");
  field(w, "02", "72");
  date_time(w, now);
  w.fs().text("90");
  count_total(w, c.inumsale, c.amountsale);
  count_total(w, c.inumreturn, c.amountreturn);
  return finish(w, "close");
}
