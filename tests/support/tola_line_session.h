// A processor's state handlers over an in-memory line with a virtual clock:
// a session of the processor whose connection is a sim::MemLine.  "Dialling"
// plugs the line in (state 2), hanging up unplugs it, and the line stays
// for the next call.  What the handler tests of the dial-up processors
// share, with the table form for single exchanges (Flow, tola_flow.h).
//
//   class Handlers : public tola_test::LineSession {
//    protected:
//     Handlers() : LineSession("MAPP") {}
//   };
//   TEST_F(Handlers, Approval) {
//     line.start([](sim::Link &l) { ... });
//     px_result r = transact(x);
//     EXPECT_EQ(line.finish(), "");
//   }
#ifndef TOLA_LINE_SESSION_H
#define TOLA_LINE_SESSION_H

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "px_session.h"
#include "px_session_server.h"
#include "sim_memline.h"
#include "tola_flow.h"
#include "tola_test.h"

namespace tola_test {

class LineSession : public testing::Test {
 protected:
  // `connection`: the configuration's ConfigConnection (a TCP kind; its
  // start handler is replaced).  `hangup_override`: the processor's own
  // hang-up, which stays in front of the line's (in the hang-up slot).
  explicit LineSession(std::string protocol, std::string connection = "TCP",
                       px_fsm_handler hangup_override = nullptr)
      : cfg(std::move(protocol)), connection_(std::move(connection)), hangup_override_(hangup_override) {}
  void SetUp() override;
  void TearDown() override;

  // The line that the next calls plug in (the fixture's own at first).
  void plug(sim::MemLine &l);
  px_result transact(px_xaction_rec x) { return px_session_transact(s, &x); }
  // Runs the flow's host on the fixture's line, one exchange of `x`, and
  // checks what the flow says.
  void run(const Flow &f, px_xaction_rec x);
  // A read error where each of four bytes is awaited (the ENQ, the answer
  // to `request`, the body of `reply`, its LRC) ends the exchange of `x`
  // without an answer, logged with the line given for it.
  struct ReadErrorLines {
    const char *enq, *answer, *body, *lrc;
  };
  void expect_read_errors(const px_xaction_rec &x, const std::string &request, const std::string &reply,
                          const ReadErrorLines &lines);
  // Calls placed and hung up on the line plugged in.
  int connects() const { return plugged_->connects(); }
  int hangups() const { return plugged_->hangups(); }

  ConfigDir cfg;
  px_session s = nullptr;
  sim::MemLine line;

 private:
  std::string connection_;
  px_fsm_handler hangup_override_;
  sim::MemLine *plugged_ = &line;
};

// A session record holding merchant data only, for encoders.
std::unique_ptr<px_session_rec> bare_session(const char *mercid, const char *bankid = "", bool force = false);

}  // namespace tola_test

#endif
