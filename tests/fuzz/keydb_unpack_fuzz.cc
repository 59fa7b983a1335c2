// The keyed-record stream reader: any bytes are refused or read into a
// record, and a record read back from its own packed stream is the same.
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "px_keydb.h"

namespace {

using Pairs = std::map<std::string, std::string>;

Pairs pairs_of(px_keydbel db) {
  Pairs out;
  for (px_keydb_pair *head : db->data)
    for (px_keydb_pair *p = head; p; p = p->next) {
      tola_fuzz::require(p->key && p->val, "a pair without its texts");
      tola_fuzz::require(out.emplace(p->key, p->val).second, "a key held twice");
      tola_fuzz::require(px_keydb_get(db, p->key) == p->val, "a key not found where it is held");
    }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  // An exact copy, so that a read past the given length is caught.
  std::vector<char> in(data, data + size);
  px_keydbel db = px_keydb_unpack(in.data(), static_cast<int>(in.size()));
  if (!db) return 0;
  const Pairs pairs = pairs_of(db);

  // Packing never takes more room than the stream it was read from needs
  // plus the fixed head and end mark.
  std::vector<char> out(size + 16);
  const int n = px_keydb_pack(db, out.data(), static_cast<int>(out.size()));
  tola_fuzz::require(n > 0, "a record read from a stream cannot be packed");
  px_keydbel again = px_keydb_unpack(out.data(), n);
  tola_fuzz::require(again != nullptr, "a packed record cannot be read back");
  tola_fuzz::require(strcmp(db->invoice, again->invoice) == 0, "the name changes in a round trip");
  tola_fuzz::require(pairs_of(again) == pairs, "the pairs change in a round trip");
  px_keydb_destroy(again);
  px_keydb_destroy(db);
  return 0;
}
