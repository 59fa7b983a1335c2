// MAPP's reply decoder.
#include "mapp/px_mapp_msg.h"
#include "reply_fuzz.h"

TOLA_REPLY_FUZZ(px_mapp_decode_frame, px_mapp_decode, PX_MAPP_FRAME_SIZE)
