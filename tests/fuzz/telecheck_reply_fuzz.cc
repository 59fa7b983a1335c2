// TeleCheck's reply decoder.
#include "reply_fuzz.h"
#include "telecheck/telecheck_link.h"
#include "telecheck/telecheck_codec.h"

// Both forms are compared only on frames shorter than PX_TELECHECK_REPLY_SIZE bytes.
TOLA_REPLY_FUZZ(px_telecheck_decode_frame, px_telecheck_decode, PX_TELECHECK_REPLY_SIZE)
