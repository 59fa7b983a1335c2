// scan_link: SCAN's engine set-up and state handlers: the ENQ exchange
// of px_channel with SCAN's messages.  A byte other than STX, NAK or EOT
// while the answer is awaited is logged by name; no ACK follows a reply
// when another check of the call is sent at once.
#include "scan_link.h"

#include <string>

#include "px_channel.h"
#include "px_proctab.h"
#include "scan_codec.h"

namespace {

int encode(char *buf, px_xaction x, px_session sess, std::string *) { return px_scan_encode(buf, x, sess); }

const px_channel kScan{
    .name = "scan",
    .encode = encode,
    .request_size = PX_SCAN_REQUEST_SIZE,
    .decode = px_channel_decode<px_scan_decode_frame>,
    .reply_size = PX_SCAN_REPLY_SIZE,
    .enq_tenths = PX_SCAN_TENTHS,
    .reply_tenths = PX_SCAN_TENTHS,
    .byte_tenths = PX_SCAN_BYTE_TENTHS,
    .unexpected = "scan_awaitrepl: expected STX or NAK, got 0x%02X [%s]",
    .acks = px_channel_acks_last,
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

int px_fsm_scan_awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(kScan, s, x, r); }
int px_fsm_scan_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kScan, s, x, r); }
int px_fsm_scan_awaitrepl(px_session s, px_xaction x, px_result r) { return px_channel_awaitrepl(kScan, s, x, r); }
int px_fsm_scan_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kScan, s, x, r); }

}  // extern "C"
