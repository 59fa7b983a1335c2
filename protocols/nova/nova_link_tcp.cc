// nova_link_tcp: the NOVA-TCP set-up and state handlers (nova_link.h).
//
// `naks` counts the keepalives sent since the last send or the last
// packet from the host.
#include <cstdio>

#include "px_bathan.h"
#include "nova_settle.h"
#include "nova_link.h"
#include "px_kit.h"
#include "nova_codec.h"
#include "px_proctab.h"
#include "tola.h"
#include "wbz_out.h"
#include "wbz_serial.h"
#include "wbz_tcp.h"

namespace {

constexpr int kMaxBytes = 4096;
constexpr size_t kMinFrame = PX_NOVA_TCP_HEADER + 1;  // header and ETX

int fail(px_session s, px_xaction x, px_result r) { return px_kit_hangup(s, x, r); }

// Reads one byte: 1, 0 on time-out, or the line's negative code.
int read_byte(const px_kit_line &line, int tenths, char *c) {
  if (!line.read) return -1;
  return line.read(line.fd, c, 1, tenths);
}

}  // namespace

extern "C" {

void px_fsm_novatcp_setup(px_session s) {
  if (!s) return;
  // The header starts with 0xAA: a connection that strips the eighth bit
  // would garble every frame.  Without a start handler the session is
  // refused with this reason (px_sinit).
  if (s->comm.read != wbz_rtcp_read || s->comm.write != wbz_rtcp_write) {
    snprintf(px_initerror, sizeof px_initerror, "%s",
             "NOVA-TCP needs an 8-bit connection: set ConfigConnection to 'RTCP' ('TCP' and the modem "
             "connections strip the eighth bit).");
    s->fsm.f[PX_FSM_UNINITIALIZED] = nullptr;
    return;
  }
  s->dbtype = PX_DBTYPE_CARD;
  s->protocol = PX_PROTO_NOVATCP;
  s->fsm.f[PX_FSM_CONNECTED] = px_fsm_novatcp_xmit;
  s->fsm.f[PX_FSM_SENDOFFLINE] = px_fsm_novatcp_xmitkeepalive;
  s->fsm.f[PX_FSM_RECVONLINE] = px_fsm_novatcp_recv;
  s->fsm.f[PX_FSM_ONLINEDONE] = px_fsm_novatcp_delay;
  s->fsm.f[PX_FSM_AWAITACKONLINE] = px_fsm_novatcp_awaitrepl;
  s->fsm.f[PX_FSM_DELAYING] = px_fsm_novatcp_xmit;
  s->upload.batchhandler = px_bathan_batch;
  s->upload.initbatch = px_bathan_nova_initbatch;
  s->upload.performbatch = px_bathan_nova_performbatch;
}

int px_fsm_novatcp_xmit(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  char buf[PX_NOVA_REQUEST_SIZE];
  const int n = px_nova_encode(buf, x, s, PX_NOVA_TCPIP);
  if (px_kit_xmit(s, x, r, buf, n, "novatcp_xmit") != PX_FSM_AWAITACKONLINE) return s->state;
  s->naks = 0;
  // Batch header and details are not answered: done once sent.
  return px_kit_next(s, px_fsm_nova_online(x) ? PX_FSM_AWAITACKONLINE : PX_FSM_ONLINEDONE);
}

int px_fsm_novatcp_awaitrepl(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  px_kit_wait_opts o;
  o.tenths = PX_NOVA_REPLY_TENTHS;
  o.unexpected = "novatcp_awaitrepl: expected 0xAA, got 0x%02X [%s]";
  o.max_bytes = kMaxBytes;
  const px_kit_wait_result w = px_kit_wait(px_kit_line_of(s), {{0xAA, 1}}, o);
  switch (w.kind) {
    case px_kit_waited::match: return px_kit_next(s, PX_FSM_RECVONLINE);
    case px_kit_waited::timeout:
      if (s->naks <= 1) {
        ++s->naks;
        return px_kit_next(s, PX_FSM_SENDOFFLINE);
      }
      wbz::log(4, "novatcp_awaitrepl timed out.");
      break;
    case px_kit_waited::line_error: return px_fsm_nova_line_error(s, x, r, "novatcp_awaitrepl read error %s", w.error);
    case px_kit_waited::too_many: wbz::log(4, "novatcp_awaitrepl: the host sent no frame among its bytes"); break;
  }
  return fail(s, x, r);
}

int px_fsm_novatcp_xmitkeepalive(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  if (!x) {
    wbz::log(4, "Tried to send null transaction!");
    return px_kit_next(s, PX_FSM_ERROR);
  }
  char buf[kMinFrame];
  const int n = px_nova_encode_keepalive(buf, s);
  // The reply may be on its way: nothing on the line is dropped.
  if (px_kit_xmit_within(s, x, r, buf, n, "novatcp_xmitkeepalive") != PX_FSM_AWAITACKONLINE) return s->state;
  return s->state;  // 11: wait for the reply again
}

int px_fsm_novatcp_recv(px_session s, px_xaction x, px_result r) {
  if (!s) return PX_FSM_ERROR;
  const px_kit_line line = px_kit_line_of(s);
  char buf[PX_NOVA_REPLY_SIZE];
  buf[0] = static_cast<char>(0xAA);
  size_t held = 1, want = kMinFrame;
  const int tenths = PX_NOVATCP_BYTE_TENTHS;
  while (held < kMinFrame || held < want) {
    const int rc = read_byte(line, tenths, &buf[held]);
    if (rc < 0) return px_fsm_nova_line_error(s, x, r, "novatcp_recv read error %s", rc);
    if (rc == 0) {
      wbz::log(4, "novatcp_recv read timeout after AA");
      s->fsm.error = -1;
      return fail(s, x, r);
    }
    if (++held == 4) {
      want = static_cast<size_t>(px_kit_le16(buf + 2)) + 2;
      if (want > sizeof buf) {
        wbz::log(4, "novatcp_recv: a frame of %zu bytes does not fit the receive buffer of %zu", want, sizeof buf);
        s->fsm.error = -1;
        return fail(s, x, r);
      }
    }
  }
  if (static_cast<unsigned char>(buf[held - 1]) != PX_ETX) {
    s->fsm.error = -1;
    wbz::log(4, "novatcp_recv found packet not ending with ETX");
    return fail(s, x, r);
  }
  // Only a reply is decoded.  The engine sends requests and keepalives, so
  // a packet of ours handed back is never taken as the answer; a keepalive
  // that is byte for byte ours is the host's own (px_kit_echoed is not for
  // this line).
  const unsigned type = px_kit_le16(buf + 4);
  if (type == PX_NOVA_TYPE_REPLY) {
    px_result_rec scratch;
    px_nova_decode_frame(std::string_view(buf, held), r ? r : &scratch, PX_NOVA_TCPIP, px_fsm_nova_reply_kind(x));
    return px_kit_next(s, PX_FSM_ONLINEDONE);
  }
  if (type != PX_NOVA_TYPE_KEEPALIVE) wbz::log(3, "novatcp_recv found packet with unknown type 0x%4X", type);
  s->naks = 0;
  return px_kit_next(s, PX_FSM_AWAITACKONLINE);
}

int px_fsm_novatcp_delay(px_session s, px_xaction x, px_result) {
  if (!s) return PX_FSM_ERROR;
  const int code = x ? x->subtype.code : PX_CODE_AUTH;
  if (code == PX_CODE_CLOSE)
    wbz_usleep(PX_NOVATCP_TRAILER_PAUSE);
  else if (code != PX_CODE_AUTH && code != PX_CODE_REVERSE && code != PX_CODE_OPEN)
    wbz_usleep(PX_NOVATCP_DETAIL_PAUSE);
  return px_kit_next(s, PX_FSM_DELAYING);
}

}  // extern "C"
