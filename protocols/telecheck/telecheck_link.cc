// telecheck_link: TeleCheck's engine set-up and state handlers: the ENQ
// exchange of px_channel with TeleCheck's messages.  Bytes other than STX,
// NAK or EOT while the answer is awaited are ignored without a word; every
// reply is acknowledged, also when another check of the call follows.
#include "telecheck_link.h"

#include <string>

#include "px_channel.h"
#include "px_proctab.h"
#include "telecheck_codec.h"

namespace {

int encode(char *buf, px_xaction x, px_session sess, std::string *) { return px_telecheck_encode(buf, x, sess); }

const px_channel kTelecheck{
    .name = "telecheck",
    .encode = encode,
    .request_size = PX_TELECHECK_REQUEST_SIZE,
    .decode = px_channel_decode<px_telecheck_decode_frame>,
    .reply_size = PX_TELECHECK_REPLY_SIZE,
    .enq_tenths = PX_TELECHECK_TENTHS,
    .reply_tenths = PX_TELECHECK_TENTHS,
    .byte_tenths = PX_TELECHECK_BYTE_TENTHS,
};

}  // namespace

extern "C" {

void px_fsm_telecheck_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CHECK;
  sess->protocol = PX_PROTO_TELECHECK;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_telecheck_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_telecheck_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_telecheck_recv;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_telecheck_xmit;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_telecheck_awaitrepl;
}

int px_fsm_telecheck_awaitenq(px_session s, px_xaction x, px_result r) {
  return px_channel_awaitenq(kTelecheck, s, x, r);
}
int px_fsm_telecheck_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kTelecheck, s, x, r); }
int px_fsm_telecheck_awaitrepl(px_session s, px_xaction x, px_result r) {
  return px_channel_awaitrepl(kTelecheck, s, x, r);
}
int px_fsm_telecheck_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kTelecheck, s, x, r); }

}  // extern "C"
