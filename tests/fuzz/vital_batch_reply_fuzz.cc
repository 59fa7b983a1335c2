// VITAL's batch reply decoder.
#include "reply_fuzz.h"
#include "vital/vital_codec.h"

TOLA_REPLY_FUZZ(px_vitaloff_decode_frame, px_vitaloff_decode, PX_VITAL_REPLY_SIZE)
