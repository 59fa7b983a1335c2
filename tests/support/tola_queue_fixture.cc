/*
 * Test helpers that build card, check and ACH transaction records, store them in a px_queue keyed
 * by invoice, and read them back either as raw bytes or unpacked. A record is serialized with
 * px_xaction_pack before px_queue_put, and queue_get reverses this with px_xaction_unpack.
 * with_session opens a configuration with px_init and calls px_done when the callback returns or
 * throws. The config-based queue_invoices uses with_session to find a queue by name and list its
 * keys.
 */
#include "tola_queue_fixture.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "px_session.h"
#include "tola.h"

namespace tola_test {

namespace {

// Capacity passed to both px_xaction_pack and px_queue_retrieve.
constexpr int kBufSize = 10240;

// Backdates the record so it looks queued: created 60 s ago and, for any code other than
// PX_CODE_AUTH, ready 30 s ago with the subtype fields set as well.
void as_pending(px_xaction_rec &x, int code) {
  if (code != PX_CODE_AUTH) {
    x.subtype.ptype = 3;
    x.subtype.type = 2;
  }
  x.subtype.code = code;
  x.time.creat = time(nullptr) - 60;
  if (code != PX_CODE_AUTH) x.time.ready = time(nullptr) - 30;
}

}  // namespace

px_xaction_rec card_xaction(const std::string &invoice, const std::string &cardnum, int amount, int code) {
  px_xaction_rec x{};
  px_xaction_retail_init(&x);
  px_xaction_retail_setinvoice(&x, invoice.c_str());
  px_xaction_setcardnum(&x, cardnum.c_str());
  // Expiry date is always "1230".
  px_xaction_setedate(&x, "1230");
  x.amount = amount;
  as_pending(x, code);
  return x;
}

px_xaction_rec approved_sale(const std::string &invoice, const std::string &cardnum, int amount) {
  px_xaction_rec x = card_xaction(invoice, cardnum, amount, PX_CODE_SALE);
  // Authorized 10 s after creation, which is about 50 s before now.
  x.time.auth = x.time.creat + 10;
  x.hasresult = 1;
  snprintf(x.result.rcodec, sizeof x.result.rcodec, "00");
  snprintf(x.result.datestamp, sizeof x.result.datestamp, "070412153000");
  snprintf(x.authcode, sizeof x.authcode, "123456");
  snprintf(x.data.retail.trans_id, sizeof x.data.retail.trans_id, "012345678901234");
  x.data.retail.authchar = 'A';
  x.data.retail.authsrcchar = '5';
  return x;
}

px_xaction_rec check_xaction(const std::string &invoice, const std::string &checknum, int code) {
  px_xaction_rec x{};
  px_xaction_check_init(&x);
  px_xaction_retail_setinvoice(&x, invoice.c_str());
  px_xaction_settroutnum(&x, "011000015");
  px_xaction_setbankaccnum(&x, "12345678");
  px_xaction_setchecknum(&x, checknum.c_str());
  // Every check record has a fixed amount of 2500.
  x.amount = 2500;
  as_pending(x, code);
  return x;
}

px_xaction_rec ach_xaction(const std::string &invoice, const std::string &account, int amount, int acctype,
                           const std::string &name) {
  px_xaction_rec x{};
  px_xaction_ach_init(&x);
  px_xaction_retail_setinvoice(&x, invoice.c_str());
  px_xaction_settroutnum(&x, "011000015");
  px_xaction_setbankaccnum(&x, account.c_str());
  px_xaction_setaccname(&x, name.c_str());
  px_xaction_setacctype(&x, acctype);
  x.amount = amount;
  // as_pending is not called here, so the subtype keeps whatever px_xaction_ach_init set; only the
  // times are backdated.
  x.time.creat = time(nullptr) - 60;
  x.time.ready = time(nullptr) - 30;
  return x;
}

void queue_put(px_queue q, const px_xaction_rec &x) {
  std::string buf(kBufSize, '\0');
  // Packed from a copy because px_xaction_pack takes a non-const pointer, while the caller's
  // record stays const.
  px_xaction_rec copy = x;
  int n = px_xaction_pack(buf.data(), &copy, kBufSize);
  if (n <= 0) throw std::runtime_error("cannot pack transaction");
  // The invoice is the queue key, and a result below 1 counts as failure.
  if (px_queue_put(q, buf.data(), n, x.data.retail.invoice) < 1) throw std::runtime_error("cannot store transaction");
}

void queue_put_raw(px_queue q, const std::string &key, const std::string &bytes) {
  if (px_queue_put(q, bytes.data(), static_cast<int>(bytes.size()), key.c_str()) < 1)
    throw std::runtime_error("cannot store record");
}

std::optional<std::string> queue_get_raw(px_queue q, const std::string &key) {
  px_queue_item item = px_queue_find_item(q, key.c_str());
  if (!item) return std::nullopt;
  std::string buf(kBufSize, '\0');
  int n = px_queue_retrieve(q, item, buf.data(), kBufSize);
  // The item is closed before n is checked, so it is released even when retrieval fails.
  px_queue_item_close(q, item);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<px_xaction_rec> queue_get(px_queue q, const std::string &invoice) {
  auto raw = queue_get_raw(q, invoice);
  // An empty stored record is treated the same as a missing one.
  if (!raw || raw->empty()) return std::nullopt;
  px_xaction_rec x{};
  if (px_xaction_unpack(raw->data(), &x, static_cast<int>(raw->size())) != 1) return std::nullopt;
  return x;
}

std::vector<std::string> queue_invoices(px_queue q) {
  std::vector<std::string> out;
  int n = px_queue_count(q);
  // Queue positions run from 1 to the count. The loop stops at the first missing item, and a null
  // key is listed as an empty string.
  for (int i = 1; i <= n; ++i) {
    px_queue_item item = px_queue_nth_item(q, i);
    if (!item) break;
    out.emplace_back(item->primary_key ? item->primary_key : "");
    px_queue_item_close(q, item);
  }
  return out;
}

void with_session(const std::string &config, const std::function<void(px_session)> &f) {
  auto s = static_cast<px_session>(px_init(config.c_str()));
  if (!s) throw std::runtime_error("cannot open configuration " + config + ": " + px_initerror);
  struct Done {
    px_session s;
    ~Done() { px_done(s); }
  } done{s};
  f(s);
}

std::vector<std::string> queue_invoices(const std::string &config, const std::string &queue) {
  std::vector<std::string> out;
  with_session(config, [&](px_session s) {
    // Checks the eight session queues with bits 1, 2, 4, … 128. If several share the name, the
    // last match wins.
    for (int bit = 1; bit <= 128; bit <<= 1) {
      px_queue q = px_session_queue(s, bit);
      if (queue == q->qname) out = queue_invoices(q);
    }
  });
  return out;
}

}  // namespace tola_test
