// SCAN's reply decoder.
#include "reply_fuzz.h"
#include "scan/scan_link.h"
#include "scan/scan_codec.h"

// Both forms are compared only on frames shorter than PX_SCAN_REPLY_SIZE bytes.
TOLA_REPLY_FUZZ(px_scan_decode_frame, px_scan_decode, PX_SCAN_REPLY_SIZE)
