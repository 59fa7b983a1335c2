// sim_memcalls: a fresh in-memory line for every call the engine places.
#include "sim_memcalls.h"

namespace sim {

namespace {

// connect and hangup are static handlers, so they reach the last MemCalls that called install or
// install_slots through this.
MemCalls *installed = nullptr;

}  // namespace

MemCalls::~MemCalls() {
  finish();
  if (installed == this) installed = nullptr;
}

void MemCalls::install(px_session_rec *sess) {
  installed = this;
  sess->fd = -1;
  sess->fsm.f[PX_FSM_UNINITIALIZED] = connect;
  sess->fsm.hangup = hangup;
}

void MemCalls::install_slots(px_session_rec *sess) {
  installed = this;
  sess->fd = -1;
  sess->dll.connectslot = connect;
  sess->dll.hangupslot = hangup;
}

// `n` is the index this line will have among the calls, so Link::call() matches the placing order.
MemLine &MemCalls::add(Script script) {
  const int n = static_cast<int>(lines_.size());
  lines_.push_back(std::make_unique<MemLine>());
  MemLine &line = *lines_.back();
  // on_line runs before start, so faults it sets are in place before the script thread begins.
  if (on_line) on_line(line);
  line.start([script = std::move(script), n](Link &l) {
    l.set_call(n);
    if (script) script(l);
  });
  return line;
}

void MemCalls::clear() {
  finish();
  lines_.clear();
  placed_ = 0;
  hangups_ = 0;
}

std::string MemCalls::written() const {
  std::string all;
  for (const auto &l : lines_) all += l->written();
  return all;
}

std::string MemCalls::finish() {
  std::string out;
  // Each line contributes its script's failure text and then its own line failures.
  for (auto &l : lines_) out += l->finish() + l->line_failures();
  return out;
}

int MemCalls::connect(px_session_rec *s, px_xaction, px_result) {
  MemCalls &c = *installed;
  const size_t n = c.placed_;
  // A line already added by add() is used as is. Otherwise the script is chosen by call index, not
  // as the next unused one: with one added line and two scripts, the second call runs scripts_[1]
  // and scripts_[0] never runs.
  if (n == c.lines_.size()) {
    if (n >= c.scripts_.size()) {
      s->state = PX_FSM_ERROR;
      return s->state;
    }
    c.add(c.scripts_[n]);
  }
  ++c.placed_;
  c.lines_[n]->install(s);
  s->state = PX_FSM_CONNECTED;
  return s->state;
}

int MemCalls::hangup(px_session_rec *s, px_xaction, px_result) {
  MemCalls &c = *installed;
  // Only a connected call (fd set) counts, so a second hang-up in a row neither counts again nor
  // finishes another line.
  if (s->fd != -1 && c.placed_ > 0) {
    ++c.hangups_;
    c.lines_[c.placed_ - 1]->finish();  // the script ends; its failures stay with the line
  }
  s->fd = -1;
  s->state = PX_FSM_UNINITIALIZED;
  return s->state;
}

}  // namespace sim
