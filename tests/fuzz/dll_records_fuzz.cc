// The globals-record loaders: every record's parse step reads the same
// bytes, never past them, and leaves its fields within their bounds.
#include <vector>

#include "fuzz_support.h"
#include "px_dll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<char> in(data, data + size);  // exact: a read past it is caught
  const std::string_view rec(in.data(), in.size());
  for (const px_dll::Record &r : px_dll::records()) {
    static _dll dll;
    memset(&dll, 0, sizeof dll);
    r.parse(dll, rec);
    using tola_fuzz::require;
    using tola_fuzz::terminated;
    require(dll.flags.needs_init >= 0 && dll.flags.needs_init <= 9, "an initialization phase out of range");
    require(dll.ranges.numranges >= 0 && dll.ranges.numranges <= PX_DLL_MAXRANGES, "a card-range count out of range");
    for (const _px_dll_range &e : dll.ranges.s)
      require(terminated(e.servicetype) && terminated(e.prefixlow) && terminated(e.prefixhigh),
              "a card range read past its field");
    require(terminated(dll.merchant.id) && terminated(dll.merchant.name), "merchant data read past its field");
    require(terminated(dll.phonenum.primary) && terminated(dll.phonenum.secondary),
            "a dial number read past its field");
  }
  return 0;
}
