/* px_api_ncreate: px_create (declared in tola.h) and its form for callers
 * that know their fields only at run time.  In libtola.a only. */
#ifndef PX_API_NCREATE_H
#define PX_API_NCREATE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct px_create_pair {
  int argtype;        /* a px_add argument type; 0 ends the list early */
  const char *argval; /* its value as px_add takes it */
} px_create_pair;

/* px_new, then px_add for each pair in order until the first that fails or
 * an argtype of 0; the first non-zero result, else 0.  Nothing is undone: a
 * failed px_add leaves the transaction in new with the fields before it. */
int px_create_pairs(void *vsess, const char *invoice, const px_create_pair *pairs, size_t npairs);

#ifdef __cplusplus
}
#endif

#endif
