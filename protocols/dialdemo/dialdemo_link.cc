// dialdemo_link: the dial-up demonstration processor's handlers, request
// encoder and reply decoder.
//
// The handlers are the ENQ exchange of px_channel with these
// codecs: 2 wait for ENQ, 3 and 7 send the request, 11 wait for the
// answer, 5 read the reply.  An EOT instead of the answer hangs up and
// leaves state 0, so the driver calls again and sends the same request
// (its call bound ends a host that keeps doing so).  Every other failure
// hangs up and ends in state 10: the transaction stays in its queue.
#include "dialdemo_link.h"
#include "px_proctab.h"

#include <cstring>
#include <string>

#include "px_ascii.h"
#include "px_bathan.h"
#include "px_kit.h"
#include "px_channel.h"
#include "wbz_out.h"

namespace {

char kind_of(int code) {
  switch (code) {
    case PX_CODE_RETURN: return '4';
    case PX_CODE_SALE: return '3';
    case PX_CODE_REVERSE: return '2';
    default: return '1';
  }
}

struct FieldRule {
  char letter;
  size_t max;
};
constexpr FieldRule kFields[] = {{'@', 1}, {'A', 64}, {'B', 6}};

int decode_fields(std::string_view frame, px_result r) {
  px_kit_cursor cur(frame);
  unsigned char c = 0;
  if (!cur.byte(&c) || c != PX_STX) {
    if (frame.empty())
      wbz::log(4, "dialdemo_decode got an empty frame when expecting STX");
    else
      wbz::log(4, "dialdemo_decode got 0x%02X [%s] when expecting STX", static_cast<unsigned>(c), px_ascii[c]);
    return 1;
  }
  for (;;) {
    unsigned char letter;
    if (!cur.byte(&letter)) {
      wbz::log(4, "dialdemo_decode couldn't decode a field.");
      return 1;
    }
    const FieldRule *rule = nullptr;
    for (const FieldRule &f : kFields)
      if (static_cast<unsigned char>(f.letter) == letter) rule = &f;
    if (!rule) {
      wbz::log(4, "dialdemo_decode got an unknown field (%s).", px_ascii[letter]);
      return 1;
    }
    int ended = -1;
    std::string_view text = cur.field("\x1c\x03", &ended);
    if (ended < 0 || text.size() > rule->max) {
      wbz::log(4, "dialdemo_decode couldn't decode a field.");
      return 1;
    }
    switch (rule->letter) {
      case '@':
        // Only a digit is a response code: anything else must never read
        // as 0, an approval.
        if (text.size() != 1 || text[0] < '0' || text[0] > '9') {
          wbz::log(4, "dialdemo_decode got a response code that is not a digit.");
          return 1;
        }
        r->rcode = text[0] - '0';
        break;
      case 'A': {
        // The message is shown in result texts as "{...}": braces and
        // control bytes from the host become blanks.
        px_kit_copy(r->text, px_kit_shown(text));
        break;
      }
      case 'B':
        // The approval code goes back to the host in later requests.
        if (!px_kit_showable(text)) {
          wbz::log(4, "dialdemo_decode couldn't decode a field.");
          return 1;
        }
        px_kit_copy(r->authcode, text);
        break;
    }
    if (ended == PX_ETX) return 0;
  }
}

int encode_request(char *buf, px_xaction x, px_session, std::string *) { return px_dialdemo_encode(buf, x); }

// ENQ and NAK ask for the request again; EOT follows the last reply; a
// lost NAK waits on for the host.  A request that cannot be built ends the
// call: the transaction stays queued.
const px_channel kDialogue{
    .name = "dialdemo",
    .encode = encode_request,
    .request_size = PX_DIALDEMO_REQUEST_SIZE,
    .decode = px_channel_decode<px_dialdemo_decode_frame>,
    .reply_size = PX_DIALDEMO_REPLY_SIZE,
    .enq_tenths = PX_DIALDEMO_TENTHS,
    .reply_tenths = PX_DIALDEMO_TENTHS,
    .byte_tenths = PX_DIALDEMO_TENTHS,
    .unexpected = "dialdemo_awaitrepl: expected ACK or NAK, got 0x%02X [%s]",
    .resends = "\x05\x15",
    .passes = "\x06",
    .eot_after_last = true,
    .wait_after_lost_nak = true,
};

}  // namespace

int px_dialdemo_decode_frame(std::string_view frame, px_result r) {
  if (!r) return 1;
  memset(r, 0, sizeof *r);
  r->rcode = 1;
  // A reply that cannot be decoded whole is a decline, whatever code it
  // carried before the fault.
  const int rc = decode_fields(frame, r);
  if (rc != 0 && r->rcode == 0) r->rcode = 1;
  return rc;
}

extern "C" {

void px_fsm_dialdemo_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_ACH;
  sess->protocol = PX_PROTO_DIALDEMO;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_dialdemo_awaitenq;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_dialdemo_xmit;
  sess->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_dialdemo_xmit;
  sess->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_dialdemo_awaitrepl;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_dialdemo_recv;
  sess->upload.batchhandler = px_bathan_simple;
}

int px_dialdemo_encode(char *buffer, px_xaction x) {
  if (!buffer || !x) return -1;
  const std::string_view card = px_kit_stored(x->acc.card.num);
  const std::string_view expiry = px_kit_stored(x->acc.card.edate);
  const std::string_view approval = px_kit_stored(x->authcode);
  if (!px_kit_plain(card) || !px_kit_plain(expiry) || !px_kit_plain(approval)) return -1;
  px_kit_writer w(buffer, PX_DIALDEMO_REQUEST_SIZE);
  w.stx().byte('@').byte(static_cast<unsigned char>(kind_of(x->subtype.code)));
  w.fs().byte('A').money(x->amount);
  w.fs().byte('B').text(card);
  w.fs().byte('C').text(expiry);
  if (!approval.empty()) w.fs().byte('D').text(approval);
  w.end(PX_ETX);
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

int px_dialdemo_decode(const char *frame, px_result r, px_session) {
  return px_dialdemo_decode_frame(std::string_view(frame, px_kit_frame_len(frame, PX_DIALDEMO_REPLY_SIZE)), r);
}

const char *px_dialdemo_decode_field(char *dst, const char *src, int max) { return px_kit_field_copy(dst, src, max); }

int px_fsm_dialdemo_awaitenq(px_session s, px_xaction x, px_result r) {
  return px_channel_awaitenq(kDialogue, s, x, r);
}
int px_fsm_dialdemo_xmit(px_session s, px_xaction x, px_result r) { return px_channel_xmit(kDialogue, s, x, r); }
int px_fsm_dialdemo_awaitrepl(px_session s, px_xaction x, px_result r) {
  return px_channel_awaitrepl(kDialogue, s, x, r);
}
int px_fsm_dialdemo_recv(px_session s, px_xaction x, px_result r) { return px_channel_recv(kDialogue, s, x, r); }

}  // extern "C"
