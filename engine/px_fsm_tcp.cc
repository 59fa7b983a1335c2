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
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_tcp.h"
#include "wbz_util.h"

namespace {

constexpr int kPoolSize = 64;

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
    px_fsm_conn_set_pool(sess, pool, kPoolSize);
  } catch (...) {
    return px_fsm_conn_refuse(sess, "No memory for the connection pool.");
  }
  px_fsm_conn_install(sess, px_fsm_tcp_init, px_fsm_tcp_hangup,
                      {wbz_tcp_open, wbz_tcp_read, wbz_tcp_write, wbz_tcp_close, wbz_tcp_flush, nullptr,
                       wbz_tcp_discard});
}

void px_fsm_rtcp_setup(px_session sess) {
  px_fsm_tcp_setup(sess);
  if (!sess || sess->fsm.f[PX_FSM_UNINITIALIZED] != px_fsm_tcp_init) return;
  sess->comm.read = wbz_rtcp_read;
  sess->comm.write = wbz_rtcp_write;
}

int px_fsm_tcp_init(px_session s, px_xaction, px_result) {
  if (!s) {
    wbz::log(4, "FSM TCP init called without a session object.");
    return PX_FSM_ERROR;
  }
  if (s->modems <= 0 || !s->modem) {
    wbz::log(4, "no TCP/IP endpoint to connect to");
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
  wbz::log(4, "unable to open TCP socket to %s", endpoint);
  s->state = PX_FSM_ERROR;
  return PX_FSM_ERROR;
}

int px_fsm_tcp_hangup(px_session s, px_xaction, px_result) {
  if (!s) {
    wbz::log(4, "FSM TCP init called without a session object.");
    return PX_FSM_ERROR;
  }
  int result = PX_FSM_UNINITIALIZED;
  if (s->fd >= 0) wbz::fault("line:hangup");
  if (s->fd >= 0 && !px_fsm_conn_close(s, wbz_tcp_close, "TCP socket")) result = PX_FSM_ERROR;
  s->state = result;
  return result;
}

}  // extern "C"
