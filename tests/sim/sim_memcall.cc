// sim_memcall: the in-memory line as a session's connection.
#include "sim_memcall.h"

namespace sim {

namespace {
// The static handlers have no instance pointer, so they reach the latest MemCall through this.
MemCall *current = nullptr;
}

MemCall::MemCall(px_session_rec *sess, MemLine &line) : line_(&line) {
  current = this;
  sess->fsm.f[PX_FSM_UNINITIALIZED] = connect;
  sess->fsm.hangup = hangup;
}

MemCall::~MemCall() {
  // Destroying an older MemCall leaves a newer one still reachable.
  if (current == this) current = nullptr;
}

int MemCall::connect(px_session_rec *s, px_xaction, px_result) {
  ++current->connects_;
  current->line_->install(s);
  s->state = PX_FSM_CONNECTED;
  return s->state;
}

int MemCall::hangup(px_session_rec *s, px_xaction, px_result) {
  ++current->hangups_;
  s->fd = -1;
  s->state = PX_FSM_UNINITIALIZED;
  return s->state;
}

}  // namespace sim
