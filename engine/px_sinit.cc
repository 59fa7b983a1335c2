// px_sinit: px_init plus the engine's slot tables.
#include "px_sinit.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "px_api_text.h"
#include "px_bathan.h"
#include "px_fsm_conn.h"
#include "px_engtab.h"
#include "px_session_server.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

struct Connection {
  const char *name;
  void (*first)(px_session);
  void (*second)(px_session);
  int connmethod;
};

const Connection kConnections[] = {
    {"DirectDial", px_fsm_serial_setup, px_fsm_dial_setup, 1},
    {"DirectDialDyn", px_fsm_serial_setup, px_fsm_dialdyn_setup, 4},
    {"SprintNet", px_fsm_serial_setup, px_fsm_sprint_setup, 2},
    {"TCP", px_fsm_tcp_setup, nullptr, 3},
    {"RTCP", px_fsm_rtcp_setup, nullptr, 3},
};

// A configuration value, owned.
struct Value {
  char *p;
  Value(px_session s, int code) : p(px_config_get_by_code(s->config_context, code)) {}
  ~Value() { free(p); }
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;
};

// The value of the leading digits of a text (none: 0), held below INT_MAX.
int leading_number(const char *t) {
  long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*t)); ++t)
    if ((v = v * 10 + (*t - '0')) > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

// Refuses the session: the reason goes to the log and px_initerror.
px_session refuse(px_session s, const wbz::Text &text) {
  wbz::log(4, text);
  snprintf(px_initerror, sizeof px_initerror, "%s", text.c_str());
  px_done(s);
  return nullptr;
}

px_session sinit(const char *name) {
  auto s = static_cast<px_session>(px_init(name));
  if (!s) return nullptr;

  s->upload.batchhandler = px_bathan_oldstyle;
  s->upload.performxact = px_bathan_simple_performxact;
  s->upload.initbatch = px_bathan_batch_initbatch;
  s->upload.batchselect = px_bathan_batch_batchselect;
  s->upload.preparebatch = px_bathan_batch_preparebatch;
  s->upload.performbatch = px_bathan_batch_performbatch;

  Value conn(s, PX_CONFIG_CONFIGCONNECTION);
  if (!conn.p) return refuse(s, wbz::Literal("Couldn't determine communications method."));
  Value proto(s, PX_CONFIG_CLEARINGPROTOCOL);
  if (!proto.p) return refuse(s, wbz::Literal("Couldn't determine clearing house protocol."));
  Value baud(s, PX_CONFIG_BAUDRATE);
  if (!baud.p) return refuse(s, wbz::Literal("Couldn't determine baud rate."));

  // A connection set-up that refuses a setting leaves its reason here.
  px_initerror[0] = '\0';
  for (const Connection &c : kConnections) {
    if (wbz_util_strcasecmp(c.name, conn.p) != 0) continue;
    c.first(s);
    if (c.second) c.second(s);
    s->connmethod = c.connmethod;
    break;
  }

  const px_engine_processor *p = px_engine_find(proto.p);
  if (!p) return refuse(s, wbz::text("Clearing house protocol '%.64s' cannot be used for processing.", proto.p));
  p->setup(s);

  // Every connection installs the common error handler; a protocol that
  // needs no connection gets it here.
  if (!s->fsm.f[PX_FSM_ERROR]) s->fsm.f[PX_FSM_ERROR] = px_fsm_error;
  if (!s->fsm.f[PX_FSM_UNINITIALIZED] || !s->fsm.hangup) {
    // A connection's refusal is its own text (px_fsm_conn_refuse).
    if (px_initerror[0]) return refuse(s, px_text::init_error());
    return refuse(s, wbz::text("Communications method '%.64s' provides no connection for protocol '%.64s'.", conn.p,
                               proto.p));
  }
  if (!s->fsm.f[PX_FSM_CONNECTED] || !s->upload.batchhandler)
    return refuse(s, wbz::text("Clearing house protocol '%.64s' installed no state handlers.", proto.p));

  s->baudrate = leading_number(baud.p);
  px_fsm_track_setup(s);
  return s;
}

}  // namespace

extern "C" {

px_session px_sinit(const char *name) {
  try {
    return sinit(name);
  } catch (...) {
    snprintf(px_initerror, sizeof px_initerror, "%s", "px_sinit: out of memory");
    return nullptr;
  }
}

void px_fsm_track_setup(px_session) {}

}  // extern "C"
