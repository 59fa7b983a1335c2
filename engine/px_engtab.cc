// px_engtab: processor names and their engine set-ups.
#include "px_engtab.h"

#include <iterator>

#include "demo/px_fsm_dummy.h"
#include "dialdemo/px_fsm_dialdemo.h"
#include "etc/px_fsm_etc.h"
#include "foo/px_fsm_foo.h"
#include "utf/px_fsm_utf.h"
#include "southp/px_fsm_southp.h"
#include "vital/px_fsm_vital.h"
#include "rbank/px_fsm_rbank.h"
#include "mapp/px_fsm_mapp.h"
#include "ndc/px_fsm_ndc.h"
#include "nash/px_fsm_nash.h"
#include "nova/px_fsm_nova.h"
#include "scan/px_fsm_scan.h"
#include "telecheck/px_fsm_telecheck.h"
#include "swach/px_fsm_swach.h"
#include "wbz_util.h"

namespace {

const px_engine_processor kEngines[] = {
    {"MAPP", px_fsm_mapp_setup},
    {"NDC", px_fsm_ndc_setup},
    {"ETC+", px_fsm_etc_setup},
    {"dialdemo", px_fsm_dialdemo_setup},
    {"demo", px_fsm_dummy_setup},
    {"demc", px_fsm_demc_setup},
    {"foo", px_fsm_foo_setup},
    {"UTF", px_fsm_utf_setup},
    {"VITAL", px_fsm_vital_setup},
    {"RBank", px_fsm_rbank_setup},
    {"Nashville", px_fsm_nash_setup},
    {"NOVA", px_fsm_nova_setup},
    {"NOVA-TCP", px_fsm_novatcp_setup},
    {"SCAN", px_fsm_scan_setup},
    {"TeleCheck", px_fsm_telecheck_setup},
    {"SWACH", px_fsm_swach_setup},
    {"SouthP", px_fsm_southp_setup},
};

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
