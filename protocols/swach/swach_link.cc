// swach_link: the SWACH set-up and state handlers: the ENQ exchange of
// px_channel with SWACH's codecs, and per-item settlement
// numbered from the sequence record.
//
// An EOT instead of the answer hangs up and leaves state 0, so the driver
// calls again and sends the same request, with the same sequence number.
// Every other failure hangs up and ends in state 10: the transaction stays
// in ready with its number.  A transaction that cannot be put into a
// request is answered here as refused and never sent.
#include "swach_link.h"

#include "px_bathan.h"
#include "px_channel.h"
#include "px_proctab.h"

namespace {

// Items numbered from the sequence record, each number kept with its item.
const px_bathan_style kStyle = {.batchnumber = nullptr, .limit = 0, .open_first = 0, .one_batch = 0, .last_single = 0, .item_modulus = PX_SWACH_SEQ_MODULUS};

// ENQ and NAK ask for the request again; EOT follows the last reply; a
// lost NAK waits on for the host.
const px_channel kDialogue{
    .name = "swach",
    .encode = px_swach_encode_why,
    .request_size = PX_SWACH_REQUEST_SIZE,
    .decode = px_channel_decode<px_swach_decode_frame>,
    .reply_size = PX_SWACH_REPLY_SIZE,
    .enq_tenths = PX_SWACH_TENTHS,
    .reply_tenths = PX_SWACH_TENTHS,
    .byte_tenths = PX_SWACH_TENTHS,
    .unexpected = "swach_awaitrepl: expected ACK or NAK, got 0x%02X [%s]",
    .resends = "\x05\x15",
    .passes = "\x06",
    .eot_after_last = true,
    .wait_after_lost_nak = true,
    .answer_unsendable = true,
};

}  // namespace

extern "C" {

void px_fsm_swach_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_ACH;
  sess->protocol = PX_PROTO_SWACH;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_swach_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_swach_xmit;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_swach_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_swach_recv;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_swach_awaitrepl;
  sess->upload.style = &kStyle;
}

int px_fsm_swach_awaitenq(px_session s, px_xaction x, px_result r) { return px_channel_awaitenq(kDialogue, s, x, r); }
int px_fsm_swach_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kDialogue, s, x, r); }
int px_fsm_swach_awaitrepl(px_session s, px_xaction x, px_result r) {
  return px_channel_awaitrepl(kDialogue, s, x, r);
}
int px_fsm_swach_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kDialogue, s, x, r); }

}  // extern "C"
