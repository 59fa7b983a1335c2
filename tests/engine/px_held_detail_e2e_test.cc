// A settlement killed in the middle of its batch, once the host has
// answered the first detail, over the Hayes modem simulator on a
// pseudo-terminal; then the merchant cancels that detail with the real
// pxcancel and deletes the next with pxdelete, and the real pxupload
// settles what is left.  Where the host holds each detail it answered
// until the close (Royal Bank), both refuse, saying why, and the close
// settles both; where a lost call ends the host's batch (VITAL, Envoy),
// the cancel removes the detail and the next batch goes without it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_modem_processors.h"
#include "tola_test.h"

namespace {

using namespace tola_test::modem;

struct Case {
  const char *proc;
  std::function<std::unique_ptr<Processor>()> make;
  const char *point;  // the engine dies at this fault point's
  int nth;            // nth stop, S1 answered by then
  bool held;          // its host holds S1 and S2 then
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.proc; }

// Royal Bank writes each detail's answer down (S1's, then S2's, kept in
// ready by the cancel that completes it); VITAL and Envoy write each
// detail down as part of the batch once it is answered, and only the
// close's answer.
const Case kCases[] = {
    {"rbank", maker<RoyalBank>(), "answer:written", 2, true},
    {"vital", maker<Vital>(), "journal:held", 1, false},
    {"envoy", maker<Envoy>(), "journal:held", 1, false},
};

const Case *g_case = nullptr;
int g_seen = 0;
void kill_at_point(const char *point) {
  if (strcmp(point, g_case->point) == 0 && ++g_seen == g_case->nth) raise(SIGKILL);
}

void engine_child(void *p) {
  const auto *cfg = static_cast<const tola_test::ConfigDir *>(p);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  px_session s = px_sinit(cfg->name().c_str());
  if (!s) _exit(3);
  s->prophase = PX_PHASE_UPLOAD;
  tola_test::on_fault(kill_at_point);
  px_upload(s, PX_UPLOAD_OFFLINE);
  _exit(10);  // the point never came
}

class HeldDetail : public ModemProcessorTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (!start(GetParam().make())) GTEST_SKIP() << "needs root for /dev links";
  }
  // A line of the programs' log holds `text`.
  bool logged(const std::string &text) const { return programs.contains(text); }
};

TEST_P(HeldDetail, NoMerchantRemovesWhatTheHostHolds) {
  const Case &c = GetParam();
  proc->sales(*cfg);
  g_case = &c;
  g_seen = 0;
  ASSERT_EQ(tola_test::run_child(engine_child, cfg.get()), 128 + SIGKILL);
  modem->port_let_go();
  ASSERT_EQ(in("ready"), (Invoices{key("S1"), key("S2")}));

  auto cancel = tola_test::run_program({"pxcancel", "-C", cfg->name(), "S1"});
  auto remove = tola_test::run_program({"pxdelete", "-C", cfg->name(), "S2"});
  EXPECT_EQ(remove.status, 252) << remove.out << remove.err;
  EXPECT_EQ(remove.out, tola_test::program("pxdelete") + ": Invalid operation on transaction 'S2'.\n");
  if (c.held) {
    EXPECT_EQ(cancel.status, 252) << cancel.out << cancel.err;
    EXPECT_EQ(cancel.out, tola_test::program("pxcancel") +
                              ": Invalid operation on transaction 'S1'.\ntext {illegal operation on that invoice}\n");
    EXPECT_TRUE(logged("Error canceling transaction S1: its host holds it in an open batch")) << programs.dump();
    EXPECT_TRUE(logged("Error deleting transaction S2: its host holds it in an open batch")) << programs.dump();
    EXPECT_EQ(in("ready"), (Invoices{key("S1"), key("S2")}));
  } else {
    EXPECT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    EXPECT_EQ(cancel.out, tola_test::program("pxcancel") + ": Transaction 'S1' canceled.\n");
    EXPECT_FALSE(logged("its host holds it")) << programs.dump();
    EXPECT_EQ(in("ready"), Invoices{key("S2")});
  }

  auto r = tola_test::run_program({"pxupload", cfg->name()});
  EXPECT_EQ(r.status, 0) << r.err;
  modem->stop();
  EXPECT_EQ(modem->failures(), "");
  EXPECT_TRUE(in("ready").empty());
  EXPECT_TRUE(in("bad").empty());
  if (c.held) {
    EXPECT_EQ(in("done"), (Invoices{key("S1"), key("S2")}));
    proc->expect_settled_once();
  } else {
    EXPECT_EQ(in("done"), Invoices{key("S2")});
    EXPECT_EQ(proc->settled(), std::vector<long long>{kSales[1].cents});
  }
}

INSTANTIATE_TEST_SUITE_P(Processors, HeldDetail, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.proc); });

}  // namespace
