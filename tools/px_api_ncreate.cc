// px_api_ncreate: px_create makes a transaction and adds its fields in one
// call, as px_new followed by one px_add per field would.
#include "px_api_ncreate.h"

#include <cstdarg>
#include <vector>

#include "px_api_text.h"
#include "px_session.h"
#include "tola.h"

extern "C" {

int px_create_pairs(void *vsess, const char *invoice, const px_create_pair *pairs, size_t npairs) {
  int r = px_new(vsess, invoice);
  if (r != 0) return r;
  for (size_t i = 0; pairs && i < npairs && pairs[i].argtype != PX_ARG_END; ++i) {
    r = px_add(vsess, invoice, pairs[i].argtype, pairs[i].argval);
    if (r != 0) return r;
  }
  return 0;
}

int px_create(void *vsess, const char *invoice, ...) {
  std::vector<px_create_pair> pairs;
  va_list ap;
  va_start(ap, invoice);
  bool ok = true;
  try {
    for (int type = va_arg(ap, int); type != PX_ARG_END; type = va_arg(ap, int)) {
      const char *val = va_arg(ap, const char *);
      pairs.push_back({type, val});
    }
  } catch (...) {
    ok = false;
  }
  va_end(ap);
  if (!ok) {
    px_text::set(static_cast<px_session>(vsess), "text", "out of memory");
    return vsess ? -8 : -7;
  }
  return px_create_pairs(vsess, invoice, pairs.data(), pairs.size());
}

}  // extern "C"
