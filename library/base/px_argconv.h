/* px_argconv: the API's words and their numbers — return codes, transaction
 * states, px_add argument types, report kinds and command words.  Words
 * compare without regard to case; returned words are static text.  The
 * converters themselves are declared in tola.h. */
#ifndef PX_ARGCONV_H
#define PX_ARGCONV_H

#include "tola.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PX_RETVALS 6     /* retvals: codes 0..5 */
#define PX_NEGRETVALS 9  /* negretvals: codes 0, -1..-8 */
#define PX_STATI 10      /* stati: "none", eight states, "unknown" */
#define PX_ARGTYPES 28   /* argtypes: codes 0..27; 28 is an unknown word */
#define PX_REPTYPES 3    /* reptypes: 0 "bogus", 1 "server", 2 "upload"; 3 unknown */
#define PX_CMDTYPES 6    /* cmdtypes: 0..5; 6 unknown */

/* State bit of an unknown word: one above "bad", accepted by no caller. */
#define PX_STATE_UNKNOWNWORD 256

#ifdef __cplusplus
}
#endif

#endif
