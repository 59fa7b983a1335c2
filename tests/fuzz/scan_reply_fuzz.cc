// SCAN's reply decoder.
#include "reply_fuzz.h"
#include "scan/px_fsm_scan.h"
#include "scan/px_scan_msg.h"

TOLA_REPLY_FUZZ(px_scan_decode_frame, px_scan_decode, PX_SCAN_REPLY_SIZE)
