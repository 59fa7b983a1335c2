// px_proctab: processor names and their validation set-ups, the library's
// column of the list of processors.
#include "px_proctab.h"

#include <iterator>

#include "px_processors.h"
#include "px_val.h"
#include "wbz_util.h"

// Each processor's validation set-up, as the list names it (px_val.h
// declares them too, and the two must agree).
#define PX_LIBRARY_DECL(name, val_setup, engine_setup) void val_setup(px_session sess);
extern "C" {
PX_PROCESSORS(PX_LIBRARY_DECL)
}
#undef PX_LIBRARY_DECL

namespace {

// The engine's column is dropped here, unread.
#define PX_LIBRARY_ROW(name, val_setup, engine_setup) {name, val_setup},
const px_processor kProcessors[] = {PX_PROCESSORS(PX_LIBRARY_ROW)};
#undef PX_LIBRARY_ROW

}  // namespace

extern "C" const px_processor *px_processor_find(const char *name) {
  if (!name) return nullptr;
  for (const auto &p : kProcessors)
    if (wbz_util_strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}

extern "C" const px_processor *px_processor_at(int i) {
  if (i < 0 || i >= static_cast<int>(std::size(kProcessors))) return nullptr;
  return &kProcessors[i];
}
