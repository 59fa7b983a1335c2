// px_fsm_scan: SCAN's engine set-up and state handlers: the ENQ exchange
// of px_kit_enq with SCAN's messages.  A byte other than STX, NAK or EOT
// while the answer is awaited is logged by name; no ACK follows a reply
// when another check of the call is sent at once.
#include "px_fsm_scan.h"

#include "px_kit_enq.h"
#include "px_proctab.h"
#include "px_scan_msg.h"

namespace {

const px_kit_enq kScan{
    "scan",
    px_scan_encode,
    PX_SCAN_REQUEST_SIZE,
    px_scan_decode_frame,
    "scan_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    false,
    PX_SCAN_TENTHS,
    PX_SCAN_BYTE_TENTHS,
    PX_SCAN_REPLY_SIZE,
};

}  // namespace

extern "C" {

void px_fsm_scan_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CHECK;
  sess->protocol = PX_PROTO_SCAN;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_scan_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_scan_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_scan_recv;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_scan_xmit;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_scan_awaitrepl;
}

int px_fsm_scan_awaitenq(px_session s, px_xaction x, px_result r) { return px_kit_enq_awaitenq(kScan, s, x, r); }
int px_fsm_scan_xmit(px_session s, px_xaction x, px_result r) { return px_kit_enq_xmit(kScan, s, x, r); }
int px_fsm_scan_awaitrepl(px_session s, px_xaction x, px_result r) { return px_kit_enq_awaitrepl(kScan, s, x, r); }
int px_fsm_scan_recv(px_session s, px_xaction x, px_result r) { return px_kit_enq_recv(kScan, s, x, r); }

}  // extern "C"
