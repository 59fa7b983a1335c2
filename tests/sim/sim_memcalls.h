// sim_memcalls: calls over in-memory lines.  Installed in a session, it
// stands in for the connection: each call the engine places (state 0)
// plugs in a fresh sim::MemLine running that call's host script (Link::
// call() counts from 0), and hanging up ends that line's script.  So a
// lost call, a redial and a new pass each meet a host of their own, on the
// virtual clock.  With no script left, the dial fails (state 10).
//
//   sim::MemCalls calls({host.script(), host.script()});
//   calls.install(sess);
//   ... px_session_transact / px_upload ...
//   EXPECT_EQ(calls.finish(), "");
//   EXPECT_EQ(calls.placed(), 2u);
#ifndef SIM_MEMCALLS_H
#define SIM_MEMCALLS_H

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "px_session.h"
#include "sim_link.h"
#include "sim_memline.h"

namespace sim {

class MemCalls {
 public:
  explicit MemCalls(std::vector<Script> scripts = {}) : scripts_(std::move(scripts)) {}
  ~MemCalls();
  MemCalls(const MemCalls &) = delete;
  MemCalls &operator=(const MemCalls &) = delete;

  // Takes over the session's state-0 handler and hang-up slot (one
  // installed MemCalls at a time).
  void install(px_session_rec *sess);
  // The same beneath a processor's own connect and hang-up, which call
  // the session's connect and hang-up slots.
  void install_slots(px_session_rec *sess);
  void set_scripts(std::vector<Script> scripts) { scripts_ = std::move(scripts); }
  // The line of the next call not placed yet, its script started now (so
  // that a test can set its faults or read it later); such lines are taken
  // before the scripts.
  MemLine &add(Script script);
  // Ends every line and forgets the calls placed.
  void clear();
  // Prepares each new line before its script starts (write faults, ...).
  std::function<void(MemLine &)> on_line;

  size_t placed() const { return placed_; }
  MemLine &line(size_t i) { return *lines_.at(i); }  // in the order placed
  int hangups() const { return hangups_; }
  // Every byte the engine wrote, all calls in order.
  std::string written() const;
  // Ends every script; their failure texts and the lines' own ("" when none).
  std::string finish();

 private:
  static int connect(px_session_rec *s, px_xaction x, px_result r);
  static int hangup(px_session_rec *s, px_xaction x, px_result r);

  std::vector<Script> scripts_;
  std::deque<std::unique_ptr<MemLine>> lines_;  // placed, then added ahead
  size_t placed_ = 0;
  int hangups_ = 0;
};

}  // namespace sim

#endif
