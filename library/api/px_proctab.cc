// px_proctab: processor names and their set-ups.
//
// The engine's set-ups are weak references: programs that link the engine
// (whole, see CMakeLists.txt) get them; the shared library and merchant
// programs that link only libtola.a see null and never run the engine.
#include "px_proctab.h"

#include "px_val.h"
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

const px_processor kProcessors[] = {
    {"ETC+", px_val_etc_setup, px_fsm_etc_setup},
    {"MAPP", px_val_mapp_setup, px_fsm_mapp_setup},
    {"NDC", px_val_ndc_setup, px_fsm_ndc_setup},
    {"VITAL", px_val_vital_setup, px_fsm_vital_setup},
    {"RBank", px_val_rbank_setup, px_fsm_rbank_setup},
    {"UTF", px_val_utf_setup, px_fsm_utf_setup},
    {"NOVA", px_val_nova_setup, px_fsm_nova_setup},
    {"NOVA-TCP", px_val_nova_setup, px_fsm_novatcp_setup},
    {"SouthP", px_val_southp_setup, px_fsm_southp_setup},
    {"Nashville", px_val_nash_setup, px_fsm_nash_setup},
    {"SCAN", px_val_scan_setup, px_fsm_scan_setup},
    {"TeleCheck", px_val_telecheck_setup, px_fsm_telecheck_setup},
    {"SWACH", px_val_swach_setup, px_fsm_swach_setup},
    {"dialdemo", px_val_dialdemo_setup, px_fsm_dialdemo_setup},
    {"demo", px_val_demo_setup, px_fsm_dummy_setup},
    {"demc", px_val_demc_setup, px_fsm_demc_setup},
    {"foo", px_val_demo_setup, px_fsm_foo_setup},
};

}  // namespace

extern "C" const px_processor *px_processor_find(const char *name) {
  if (!name) return nullptr;
  for (const auto &p : kProcessors)
    if (wbz_util_strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}
