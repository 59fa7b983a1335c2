// px_engtab: processor names and their engine set-ups, the engine's column
// of the list of processors.
#include "px_engtab.h"

#include <iterator>

#include "px_processors.h"
#include "wbz_util.h"

// Each processor's engine set-up, as the list names it.
#define PX_ENGINE_DECL(name, val_setup, engine_setup) void engine_setup(px_session sess);
extern "C" {
PX_PROCESSORS(PX_ENGINE_DECL)
}
#undef PX_ENGINE_DECL

namespace {

#define PX_ENGINE_ROW(name, val_setup, engine_setup) {name, engine_setup},
const px_engine_processor kEngines[] = {PX_PROCESSORS(PX_ENGINE_ROW)};
#undef PX_ENGINE_ROW

}  // namespace

extern "C" const px_engine_processor *px_engine_find(const char *name) {
  if (!name) return nullptr;
  for (const auto &p : kEngines)
    if (wbz_util_strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}

extern "C" const px_engine_processor *px_engine_at(int i) {
  if (i < 0 || i >= static_cast<int>(std::size(kEngines))) return nullptr;
  return &kEngines[i];
}
