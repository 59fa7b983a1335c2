/* px_processors: the one list of processors.  A row gives the
 * ClearingProtocol name (compared ignoring case), the validation set-up
 * (the library's, in protocols/<p>/<p>_rules.cc) and the engine set-up
 * (protocols/<p>/px_fsm_<p>.cc).  Both tables are made from it: the
 * library's (px_proctab.cc) takes the first two columns, the engine's
 * (px_engtab.cc) the first and the third, so the library never names an
 * engine symbol and a program that links only the library never reaches
 * the engine.  Adding a processor is one row here.
 *
 * Use: #define a macro X(name, val_setup, engine_setup), then
 * PX_PROCESSORS(X). */
#ifndef PX_PROCESSORS_H
#define PX_PROCESSORS_H

#define PX_PROCESSORS(X)                                           \
  X("ETC+", px_val_etc_setup, px_fsm_etc_setup)                    \
  X("MAPP", px_val_mapp_setup, px_fsm_mapp_setup)                  \
  X("NDC", px_val_ndc_setup, px_fsm_ndc_setup)                     \
  X("VITAL", px_val_vital_setup, px_fsm_vital_setup)               \
  X("RBank", px_val_rbank_setup, px_fsm_rbank_setup)               \
  X("UTF", px_val_utf_setup, px_fsm_utf_setup)                     \
  X("NOVA", px_val_nova_setup, px_fsm_nova_setup)                  \
  X("NOVA-TCP", px_val_nova_setup, px_fsm_novatcp_setup)           \
  X("SouthP", px_val_southp_setup, px_fsm_southp_setup)            \
  X("Nashville", px_val_nash_setup, px_fsm_nash_setup)             \
  X("SCAN", px_val_scan_setup, px_fsm_scan_setup)                  \
  X("TeleCheck", px_val_telecheck_setup, px_fsm_telecheck_setup)   \
  X("SWACH", px_val_swach_setup, px_fsm_swach_setup)               \
  X("dialdemo", px_val_dialdemo_setup, px_fsm_dialdemo_setup)      \
  X("demo", px_val_demo_setup, px_fsm_dummy_setup)                 \
  X("demc", px_val_demc_setup, px_fsm_demc_setup)                  \
  X("foo", px_val_demo_setup, px_fsm_foo_setup)

#endif
