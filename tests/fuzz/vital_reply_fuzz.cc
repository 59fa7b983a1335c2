// VITAL's online reply decoder.
#include "reply_fuzz.h"
#include "vital/vital_codec.h"

TOLA_REPLY_FUZZ(px_vital_decode_frame, px_vital_decode, PX_VITAL_REPLY_SIZE)
