// px_xaction_item: find or take an item, fetch and unpack its record.
#include "px_xaction_item.h"

#include <cstring>
#include <vector>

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
    return px_xaction_unpack(buf.data(), x, len) == 1 ? PX_XREAD_OK : PX_XREAD_UNPACK;
  } catch (...) {
    return PX_XREAD_FETCH;
  }
}

px_queue_item px_xaction_find(px_queue q, const char *invoice, px_xaction x, int *how) {
  return read_found(q, q ? px_queue_find_item(q, invoice ? invoice : "") : nullptr, x, how);
}

px_queue_item px_xaction_nth(px_queue q, int n, px_xaction x, int *how) {
  return read_found(q, q ? px_queue_nth_item(q, n) : nullptr, x, how);
}

}  // extern "C"
