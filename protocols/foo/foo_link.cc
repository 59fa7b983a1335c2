// foo_link: the foo line test.
#include "foo_link.h"
#include "px_proctab.h"

#include "px_engine.h"
#include "wbz_out.h"
#include "wbz_tcp.h"

namespace {

int store(px_session s, int state) {
  s->state = state;
  return state;
}

}  // namespace

extern "C" {

void px_fsm_foo_setup(px_session sess) {
  if (!sess) return;
  sess->dbtype = PX_DBTYPE_CARD;
  sess->protocol = PX_PROTO_FOO;
  sess->fsm.f[PX_FSM_CONNECTED] = px_fsm_foo_xmit;
  sess->fsm.f[PX_FSM_SENDONLINE] = px_fsm_foo_xmit;
  sess->fsm.f[PX_FSM_RECVONLINE] = px_fsm_foo_recv;
}

int px_fsm_foo_xmit(px_session sess, px_xaction, px_result) {
  if (!sess) return PX_FSM_ERROR;
  if (px_engine_stop) {
    wbz::log(2, "foo: stopped at request");
    return store(sess, PX_FSM_ERROR);
  }
  int n = wbz_tcp_write(sess->fd, "<foo>", 5);
  if (n != 5) {
    wbz::log(4, "foo: the line failed while sending (%d)", n);
    return store(sess, PX_FSM_ERROR);
  }
  return store(sess, PX_FSM_RECVONLINE);
}

int px_fsm_foo_recv(px_session sess, px_xaction, px_result) {
  if (!sess) return PX_FSM_ERROR;
  char buf[64];
  // Waits a second at a time, so that a stop request is seen while the
  // host is silent; what arrives is discarded.
  int n = wbz_tcp_read(sess->fd, buf, sizeof buf, 10);
  if (n < 0) {
    wbz::log(4, "foo: the line closed or failed (%d)", n);
    return store(sess, PX_FSM_ERROR);
  }
  if (n == 0) {
    if (!px_engine_stop) return store(sess, PX_FSM_RECVONLINE);
    wbz::log(2, "foo: stopped at request");
    return store(sess, PX_FSM_ERROR);
  }
  return store(sess, PX_FSM_SENDONLINE);
}

}  // extern "C"
