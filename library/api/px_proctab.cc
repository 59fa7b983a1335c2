// px_proctab: processor names and their validation set-ups.
#include "px_proctab.h"

#include <iterator>

#include "px_val.h"
#include "wbz_util.h"

namespace {

const px_processor kProcessors[] = {
    {"ETC+", px_val_etc_setup},
    {"MAPP", px_val_mapp_setup},
    {"NDC", px_val_ndc_setup},
    {"VITAL", px_val_vital_setup},
    {"RBank", px_val_rbank_setup},
    {"UTF", px_val_utf_setup},
    {"NOVA", px_val_nova_setup},
    {"NOVA-TCP", px_val_nova_setup},
    {"SouthP", px_val_southp_setup},
    {"Nashville", px_val_nash_setup},
    {"SCAN", px_val_scan_setup},
    {"TeleCheck", px_val_telecheck_setup},
    {"SWACH", px_val_swach_setup},
    {"dialdemo", px_val_dialdemo_setup},
    {"demo", px_val_demo_setup},
    {"demc", px_val_demc_setup},
    {"foo", px_val_demo_setup},
};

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
