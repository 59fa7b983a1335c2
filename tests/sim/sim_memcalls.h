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
  void set_scripts(std::vector<Script> scripts) { scripts_ = std::move(scripts); }
  // Prepares each new line before its script starts (write faults, ...).
  std::function<void(MemLine &)> on_line;

  size_t placed() const { return lines_.size(); }
  MemLine &line(size_t i) { return *lines_.at(i); }
  int hangups() const { return hangups_; }
  // Every byte the engine wrote, all calls in order.
  std::string written() const;
  // Ends every script; their failure texts and the lines' own ("" when none).
  std::string finish();

 private:
  static int connect(px_session_rec *s, px_xaction x, px_result r);
  static int hangup(px_session_rec *s, px_xaction x, px_result r);

  std::vector<Script> scripts_;
  std::deque<std::unique_ptr<MemLine>> lines_;
  int hangups_ = 0;
};

}  // namespace sim

#endif
