// px_fsm_tcp: processors reached over TCP/IP, 7-bit even parity (TCP) or
// raw bytes (RTCP).  The endpoint is ModemPort ("a.b.c.d:port"); there is
// no dialling state: state 0 connects and goes straight to 2.
//
// A peer that closes the connection reads as a line failure (wbz_tcp), so
// a protocol handler hangs up instead of waiting on a dead socket.
#include <cstdlib>
#include <cstring>

#include "px_fsm_conn.h"
#include "px_session_server.h"
#include "wbz_log.h"
#include "wbz_tcp.h"

namespace {

constexpr int kPoolSize = 64;

int close_error() {
  int c = px_debug_error();
  return c ? c : -1;
}

}  // namespace

extern "C" {

void px_fsm_tcp_setup(px_session sess) {
  if (!sess) return;
  try {
    const std::string endpoint = px_fsm_setting(sess, PX_CONFIG_MODEMPORT);
    if (endpoint.empty()) return px_fsm_conn_refuse(sess, "ModemPort names no TCP/IP endpoint.");
    if (endpoint.size() >= PX_FSM_MODEM_FIELD)
      return px_fsm_conn_refuse(sess, "ModemPort is longer than 63 characters: not a TCP/IP endpoint (address:port).");
    auto *pool = static_cast<_modem *>(calloc(kPoolSize, sizeof(_modem)));
    if (!pool) return px_fsm_conn_refuse(sess, "No memory for the connection pool.");
    for (int i = 0; i < kPoolSize; ++i) memcpy(pool[i].port, endpoint.data(), endpoint.size());
    free(sess->modem);
    sess->modem = pool;
    sess->modems = kPoolSize;
    sess->cmodem = 0;
  } catch (...) {
    return px_fsm_conn_refuse(sess, "No memory for the connection pool.");
  }
  sess->fsm.f[PX_FSM_UNINITIALIZED] = px_fsm_tcp_init;
  sess->fsm.f[PX_FSM_CLEAREDBATCH] = px_fsm_tcp_hangup;
  sess->fsm.f[PX_FSM_ERROR] = px_fsm_error;
  sess->fsm.hangup = px_fsm_tcp_hangup;
  sess->comm.open = wbz_tcp_open;
  sess->comm.read = wbz_tcp_read;
  sess->comm.write = wbz_tcp_write;
  sess->comm.close = wbz_tcp_close;
  sess->comm.flush = wbz_tcp_flush;
}

void px_fsm_rtcp_setup(px_session sess) {
  px_fsm_tcp_setup(sess);
  if (!sess || sess->fsm.f[PX_FSM_UNINITIALIZED] != px_fsm_tcp_init) return;
  sess->comm.read = wbz_rtcp_read;
  sess->comm.write = wbz_rtcp_write;
}

int px_fsm_tcp_init(px_session s, px_xaction, px_result) {
  if (!s) {
    wbz_log(4, "FSM TCP init called without a session object.");
    return PX_FSM_ERROR;
  }
  if (s->modems <= 0 || !s->modem) {
    wbz_log(4, "no TCP/IP endpoint to connect to");
    s->state = PX_FSM_ERROR;
    return PX_FSM_ERROR;
  }
  if (s->cmodem < 0 || s->cmodem >= s->modems) s->cmodem = 0;
  const char *endpoint = s->modem[s->cmodem].port;
  const int fd = wbz_tcp_open(endpoint, nullptr, 0);
  if (fd >= 0) {
    s->fd = fd;
    s->state = PX_FSM_CONNECTED;
    return PX_FSM_CONNECTED;
  }
  s->fsm.error = fd;
  wbz_logf(4, "unable to open TCP socket to %s", endpoint);
  s->state = PX_FSM_ERROR;
  return PX_FSM_ERROR;
}

int px_fsm_tcp_hangup(px_session s, px_xaction, px_result) {
  if (!s) {
    wbz_log(4, "FSM TCP init called without a session object.");
    return PX_FSM_ERROR;
  }
  int result = PX_FSM_UNINITIALIZED;
  if (s->fd >= 0) {
    if (wbz_tcp_close(s->fd) != 0) {
      s->fsm.error = close_error();
      wbz_logf(4, "failed to close TCP socket -- %s", px_debug_strerror(s->fsm.error));
      result = PX_FSM_ERROR;
    }
    // The descriptor is released even when close reports an error; keeping
    // it would close whatever reuses the number at the next hang-up.
    s->fd = -1;
  }
  s->state = result;
  return result;
}

}  // extern "C"
