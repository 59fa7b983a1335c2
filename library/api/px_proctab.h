/* px_proctab: the one table of processors — name, the library's
 * validation set-up and the engine's set-up.  Adding a processor means
 * adding its row; neither px_init nor px_sinit changes. */
#ifndef PX_PROCTAB_H
#define PX_PROCTAB_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*px_setup_fn)(px_session sess);

typedef struct px_processor {
  const char *name;          /* ClearingProtocol value, compared ignoring case */
  px_setup_fn val_setup;     /* validators and command handlers; may be null */
  px_setup_fn engine_setup;  /* state handlers; null where the engine is not linked */
} px_processor;

/* The first row whose name matches, or null. */
const px_processor *px_processor_find(const char *name);

#ifdef __cplusplus
}
#endif

#endif
