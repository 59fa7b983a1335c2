// TeleCheck's reply decoder.
#include "reply_fuzz.h"
#include "telecheck/px_fsm_telecheck.h"
#include "telecheck/px_telecheck_msg.h"

TOLA_REPLY_FUZZ(px_telecheck_decode_frame, px_telecheck_decode, PX_TELECHECK_REPLY_SIZE)
