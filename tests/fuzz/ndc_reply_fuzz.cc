// NDC's reply decoder.
#include "ndc/ndc_codec.h"
#include "reply_fuzz.h"

TOLA_REPLY_FUZZ(px_ndc_decode_frame, px_ndc_decode, PX_NDC_FRAME_SIZE)
