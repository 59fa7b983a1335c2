/* px_engtab: the engine's table of processors — the ClearingProtocol name
 * and the engine set-up that installs its state handlers and settlement
 * hooks — made from the one list of processors (px_processors.h), as the
 * library's table is.  A name that has no row is refused by px_sinit
 * ("cannot be used for processing"). */
#ifndef PX_ENGTAB_H
#define PX_ENGTAB_H

#include "px_proctab.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct px_engine_processor {
  const char *name;  /* as in the library's table, compared ignoring case */
  px_setup_fn setup; /* the engine set-up */
} px_engine_processor;

/* The row whose name matches, or null. */
const px_engine_processor *px_engine_find(const char *name);

/* Row i of the table (0 ..), or null past its end. */
const px_engine_processor *px_engine_at(int i);

#ifdef __cplusplus
}
#endif

#endif
