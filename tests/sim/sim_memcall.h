// sim_memcall: a session's connection replaced by an in-memory line, for
// handler tests of a protocol over sim::MemLine.  Its start handler (state
// 0) "dials" by plugging the line in and goes to "Connected."; its hang-up
// unplugs it and stores 0.  The line itself stays for the next call, and
// both are counted.  One MemCall at a time.
//
//   sim::MemLine line;
//   sim::MemCall call(sess, line);
//   line.start(host_script);
//   px_result r = px_session_transact(sess, &x);
//   EXPECT_EQ(call.connects(), 1);
#ifndef SIM_MEMCALL_H
#define SIM_MEMCALL_H

#include "px_session.h"
#include "sim_memline.h"

namespace sim {

class MemCall {
 public:
  MemCall(px_session_rec *sess, MemLine &line);
  ~MemCall();
  MemCall(const MemCall &) = delete;
  MemCall &operator=(const MemCall &) = delete;

  // Later calls plug in `line` instead.
  void use(MemLine &line) { line_ = &line; }
  int connects() const { return connects_; }
  int hangups() const { return hangups_; }

 private:
  static int connect(px_session_rec *s, px_xaction, px_result);
  static int hangup(px_session_rec *s, px_xaction, px_result);

  MemLine *line_;
  int connects_ = 0;
  int hangups_ = 0;
};

}  // namespace sim

#endif
