// px_xaction_item: find or take an item, fetch and unpack its record.
#include "px_xaction_item.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "px_keydb.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

px_queue_item read_found(px_queue q, px_queue_item item, px_xaction x, int *how) {
  int r = item ? px_xaction_read_item(q, item, x) : px_queue_system_error() ? PX_XREAD_SYSTEM : PX_XREAD_NONE;
  if (!item && x) memset(x, 0, sizeof *x);
  if (how) *how = r;
  return item;
}

}  // namespace

extern "C" {

int px_xaction_read_item(px_queue q, px_queue_item item, px_xaction x) {
  if (!x) return PX_XREAD_UNPACK;
  memset(x, 0, sizeof *x);
  if (!item) return PX_XREAD_NONE;
  if (item->size < 0) return PX_XREAD_UNUSABLE;
  try {
    std::vector<char> buf(static_cast<size_t>(px_xaction_packed_max()));
    int len = px_queue_retrieve(q, item, buf.data(), static_cast<int>(buf.size()));
    if (len < 1) return PX_XREAD_FETCH;
    if (px_xaction_unpack(buf.data(), x, len) != 1) {
      // Every reader meets it again: said once, naming the file.
      const std::string file =
          item->fname ? item->fname : std::string(q->qdpath) + "/" + std::to_string(item->indexno);
      const char *why = px_keydb_error();
      wbz::log_once("unpack " + file, 4,
                    wbz::text("px_keydb_unpack: '%s': %s.", file, *why ? why : "not a TOLA DB stream"));
      return PX_XREAD_UNPACK;
    }
    // Filed, looked up and removed by its invoice key: an item under any
    // other key would be sent and never found again to be filed.
    const char *key = item->primary_key ? item->primary_key : "";
    if (!px_queue_is_invoicekey(key) || strncmp(key, x->data.retail.invoice, sizeof x->data.retail.invoice) != 0) {
      memset(x, 0, sizeof *x);
      return PX_XREAD_UNUSABLE;
    }
    return PX_XREAD_OK;
  } catch (...) {
    return PX_XREAD_FETCH;
  }
}

int px_xaction_invoice_of(const char *data, int size, char out[PX_INVOICE_KEY_LEN + 1]) {
  out[0] = '\0';
  if (!data || size < 1) return 0;
  try {
    auto x = std::make_unique<px_xaction_rec>();
    if (px_xaction_unpack(data, x.get(), size) != 1) return 0;
    snprintf(out, PX_INVOICE_KEY_LEN + 1, "%.*s", PX_INVOICE_KEY_LEN, x->data.retail.invoice);
    return 1;
  } catch (...) {
    return 0;
  }
}

px_queue_item px_xaction_find(px_queue q, const char *invoice, px_xaction x, int *how) {
  return read_found(q, q ? px_queue_find_item(q, invoice ? invoice : "") : nullptr, x, how);
}

px_queue_item px_xaction_nth(px_queue q, int n, px_xaction x, int *how) {
  return read_found(q, q ? px_queue_nth_item(q, n) : nullptr, x, how);
}

}  // extern "C"
