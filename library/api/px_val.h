/* px_val: validators — the rules a transaction must meet before it moves. */
#ifndef PX_VAL_H
#define PX_VAL_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Refuses every request: "text {invalid operation for this protocol}". */
int px_val_never(px_session sess, px_xaction x);

#ifdef __cplusplus
}
#endif

#endif
