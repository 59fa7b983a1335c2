// SWACH's reply decoder.
#include "reply_fuzz.h"
#include "swach/swach_link.h"

TOLA_REPLY_FUZZ(px_swach_decode_frame, px_swach_decode, PX_SWACH_REPLY_SIZE)
