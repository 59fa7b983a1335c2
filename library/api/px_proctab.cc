// px_proctab: processor names and their set-ups.
//
// The engine's set-ups are weak references: programs that link the engine
// (whole, see CMakeLists.txt) get them; the shared library and merchant
// programs that link only libtola.a see null and never run the engine.
#include "px_proctab.h"

#include "wbz_util.h"

#define PX_ENGINE_SETUP(fn) extern "C" void fn(px_session) __attribute__((weak));
PX_ENGINE_SETUP(px_fsm_etc_setup)
PX_ENGINE_SETUP(px_fsm_mapp_setup)
PX_ENGINE_SETUP(px_fsm_ndc_setup)
PX_ENGINE_SETUP(px_fsm_vital_setup)
PX_ENGINE_SETUP(px_fsm_rbank_setup)
PX_ENGINE_SETUP(px_fsm_utf_setup)
PX_ENGINE_SETUP(px_fsm_nova_setup)
PX_ENGINE_SETUP(px_fsm_novatcp_setup)
PX_ENGINE_SETUP(px_fsm_southp_setup)
PX_ENGINE_SETUP(px_fsm_nash_setup)
PX_ENGINE_SETUP(px_fsm_scan_setup)
PX_ENGINE_SETUP(px_fsm_telecheck_setup)
PX_ENGINE_SETUP(px_fsm_swach_setup)
PX_ENGINE_SETUP(px_fsm_dialdemo_setup)
PX_ENGINE_SETUP(px_fsm_dummy_setup)
PX_ENGINE_SETUP(px_fsm_demc_setup)
PX_ENGINE_SETUP(px_fsm_foo_setup)
#undef PX_ENGINE_SETUP

namespace {

// Validation set-ups arrive with the validation rules; until then none runs.
const px_processor kProcessors[] = {
    {"ETC+", nullptr, px_fsm_etc_setup},
    {"MAPP", nullptr, px_fsm_mapp_setup},
    {"NDC", nullptr, px_fsm_ndc_setup},
    {"VITAL", nullptr, px_fsm_vital_setup},
    {"RBank", nullptr, px_fsm_rbank_setup},
    {"UTF", nullptr, px_fsm_utf_setup},
    {"NOVA", nullptr, px_fsm_nova_setup},
    {"NOVA-TCP", nullptr, px_fsm_novatcp_setup},
    {"SouthP", nullptr, px_fsm_southp_setup},
    {"Nashville", nullptr, px_fsm_nash_setup},
    {"SCAN", nullptr, px_fsm_scan_setup},
    {"TeleCheck", nullptr, px_fsm_telecheck_setup},
    {"SWACH", nullptr, px_fsm_swach_setup},
    {"dialdemo", nullptr, px_fsm_dialdemo_setup},
    {"demo", nullptr, px_fsm_dummy_setup},
    {"demc", nullptr, px_fsm_demc_setup},
    {"foo", nullptr, px_fsm_foo_setup},
};

}  // namespace

extern "C" const px_processor *px_processor_find(const char *name) {
  if (!name) return nullptr;
  for (const auto &p : kProcessors)
    if (wbz_util_strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}
