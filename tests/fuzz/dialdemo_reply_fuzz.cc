// dialdemo's reply decoder.
#include "dialdemo/dialdemo_link.h"
#include "reply_fuzz.h"

// Both forms are compared only on frames shorter than PX_DIALDEMO_REPLY_SIZE bytes.
TOLA_REPLY_FUZZ(px_dialdemo_decode_frame, px_dialdemo_decode, PX_DIALDEMO_REPLY_SIZE)
