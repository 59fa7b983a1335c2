// MAPP's reply decoder.
#include "mapp/mapp_codec.h"
#include "reply_fuzz.h"

TOLA_REPLY_FUZZ(px_mapp_decode_frame, px_mapp_decode, PX_MAPP_FRAME_SIZE)
