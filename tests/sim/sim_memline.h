// sim_memline: an in-memory line with a virtual clock, for the engine's
// time-out paths without real waiting.
//
// The engine side is a descriptor and read/write/flush/discard functions
// with the signatures of the session's `comm` table (line() gives them as
// a px_kit_line; install() puts them into a session).  The host side is a
// sim::Link on which a host script runs in its own thread.
//
// Time is virtual (milliseconds from 0).  It only moves when both sides
// wait: then it jumps to the earlier deadline.  So an engine read of 200
// tenths on a silent line returns 0 at once, with now_ms() 20000 later, and
// a host pause(5000) before a reply makes an engine read with a shorter
// time-out time out, deterministically.  The engine's own pauses (the
// `comm` pause) take virtual time too.
//
//   sim::MemLine line;
//   line.start([](sim::Link &l) { l.pause(1000); l.send_byte(sim::ENQ); });
//   auto w = px_kit_wait(line.line(), {{PX_ENQ, 1}}, {200});
//   EXPECT_EQ(w.kind, px_kit_waited::match);
//   EXPECT_EQ(line.finish(), "");   // the script's failures, "" when none
#ifndef SIM_MEMLINE_H
#define SIM_MEMLINE_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "px_kit.h"
#include "px_session.h"
#include "sim_link.h"

namespace sim {

class MemLine {
 public:
  MemLine();
  ~MemLine();
  MemLine(const MemLine &) = delete;
  MemLine &operator=(const MemLine &) = delete;

  // Engine side.
  int fd() const { return fd_; }
  px_kit_line line() const;  // with a state of its own, as a session's line has
  void install(px_session_rec *sess) const;  // fd and the comm read/write/flush/close/pause/discard
  // The engine's next `n` writes fail with `code` (or write `code` >= 0 bytes).
  void fail_writes(int code, int n = 1);
  // Stands in for the session's connection: its state-0 handler "dials" by
  // plugging this line in (state 2), its hang-up unplugs it (state 0); the
  // line itself stays for the next call.  Counted in connects() and hangups().
  void plug(px_session_rec *sess);
  int connects() const;
  int hangups() const;

  // Host side: runs `script` in a thread; finish() marks the engine done
  // (the host's reads then see the line gone), joins, and returns the
  // script's failure text ("" when it passed).
  void start(Script script);
  std::string finish();

  // Records.
  long long now_ms() const;
  std::string written() const;  // every byte the engine wrote
  int reads() const;             // the engine's reads (calls of its read function)
  // Failures of the line itself (a read without limit on a line that will
  // never deliver, both sides waiting forever); "" when none.
  std::string line_failures() const;

  // The comm functions (looked up by descriptor).
  static int read_fn(int fd, char *buf, int count, int tenths);
  static int write_fn(int fd, const char *buf, int count);
  static int flush_fn(int fd, int which);
  // Drops the bytes the host has written and the engine not yet read (an
  // injected error or drop stays): their count.
  static int discard_fn(int fd);
  static int close_fn(int fd);
  // The engine waits `ms` on the virtual clock without reading.
  static int pause_fn(int fd, int ms);
  static int connect_fn(px_session_rec *sess, px_xaction x, px_result r);
  static int hangup_fn(px_session_rec *sess, px_xaction x, px_result r);

 private:
  class HostLink;
  struct Item {
    enum Kind { kByte, kError, kDrop } kind;
    unsigned char byte;
    int code;
  };
  struct Side {
    bool waiting = false;
    bool wants_data = false;
    long long deadline = 0;
  };
  static constexpr long long kForever = 0x7fffffffffffffffLL;

  int engine_read(char *buf, int count, int tenths);
  int engine_write(const char *buf, int count);
  int engine_flush();
  int engine_discard();
  void engine_pause(int ms);
  bool engine_blocked() const;
  bool host_blocked() const;
  // Where the clock jumps while both sides wait: `deadline`, or the other
  // side's when that comes first (a side that is done has none).
  static long long earlier(long long deadline, const Side &other, bool other_done);
  // Host waits; returns true when a byte was taken into *c.
  bool host_wait(unsigned char *c, int ms, bool wants_data);
  void host_write(std::string_view bytes);
  void host_push(Item it);

  int fd_;
  std::unique_ptr<px_line_state> state_ = std::make_unique<px_line_state>();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  long long now_ = 0;
  std::deque<Item> to_engine_;
  std::deque<unsigned char> to_host_;
  std::string written_;
  Side eng_, host_;
  bool host_done_ = true;
  bool engine_done_ = false;
  bool dropped_ = false;
  int write_fail_code_ = 0, write_fails_ = 0;
  int connects_ = 0, hangups_ = 0;
  int reads_ = 0;
  std::vector<std::string> line_failures_;
  std::string script_failure_;
  std::thread thread_;
};

}  // namespace sim

#endif
