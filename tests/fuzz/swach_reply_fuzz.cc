// SWACH's reply decoder.
#include "reply_fuzz.h"
#include "swach/px_fsm_swach.h"

TOLA_REPLY_FUZZ(px_swach_decode_frame, px_swach_decode, PX_SWACH_REPLY_SIZE)
