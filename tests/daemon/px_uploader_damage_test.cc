// One damaged item among five transactions waiting in unauth -- its file
// cut short, emptied, a directory, a FIFO, a link to /dev/zero or a 2 GiB
// file in its place, or its key file spoiled or a FIFO: pxlist lists each
// of the other four once, px_status and px_lookup answer at once, the
// real pxuploader, against a dialdemo host over TCP, authorizes each of
// them once, leaves the damaged one in place, logs it once however often
// it passes it and ends on SIGHUP, and pxupload stops with its message;
// no program holds memory in the damaged file's measure.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "px_session.h"
#include "sim.h"
#include "tola.h"
#include "tola_test.h"

namespace {

namespace dd = sim::dialdemo;
using tola_test::Background;
using tola_test::eventually;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char *const kInvoices[] = {"D1", "D2", "D3", "D4", "D5"};
const char *const kAmounts[] = {"1.01", "1.02", "1.03", "1.04", "1.05"};
constexpr int kDamaged = 1;  // the second

// Far below what reading a 2 GiB item would take, far above what a
// program holds otherwise (sanitizers included).
constexpr long kMemoryBoundKb = 512 * 1024;

// The most memory a running process has held, in kB (0 when unknown).
long peak_kb(pid_t pid) {
  const std::string status = tola_test::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// What px_status and px_lookup answer for the damaged one, in a child
// that a hang cannot keep: 0, or what was wrong.
void answers_child(void *arg) {
  alarm(30);
  void *s = px_init(static_cast<const tola_test::ConfigDir *>(arg)->name().c_str());
  if (!s) _exit(3);
  const int status = px_status(s, kInvoices[kDamaged]);
  const int lookup = px_lookup(s, PX_STATE_UNAUTH, kDamaged + 1);
  const std::string text = px_textvalue(s);
  px_done(s);
  // As for any item that cannot be loaded: no state found, and its
  // position says it cannot be read.
  if (status != PX_STATE_NONE) _exit(4);
  if (lookup != PX_DATA_PROBLEM || text != "text {unable to read transaction}") _exit(5);
  _exit(0);
}

class DamagedUnauthItem : public testing::TestWithParam<tola_test::ItemDamage> {
 protected:
  void SetUp() override {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", host.endpoint());
    cfg.write();
  }
  void TearDown() override { host.stop(); }

  template <typename F>
  void with_session(F f) {
    void *s = px_init(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    f(static_cast<px_session>(s));
    px_done(s);
  }
  // Five transactions waiting in unauth, the second damaged: its item file
  // and number.
  void damaged_among_five(std::string &item, unsigned long &number) {
    with_session([&](px_session s) {
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(px_create(s, kInvoices[i], PX_ARG_AMOUNT, kAmounts[i], PX_ARG_CARDNUM, "4111111111111111",
                            PX_ARG_EXPDATE, "1230", 0),
                  0)
            << px_textvalue(s);
        ASSERT_EQ(px_auth(s, kInvoices[i]), 0) << px_textvalue(s);
      }
      px_queue_item qi = px_queue_find_item(s->unauth, kInvoices[kDamaged]);
      ASSERT_NE(qi, nullptr);
      item = qi->fname;
      number = qi->indexno;
      px_queue_item_close(s->unauth, qi);
    });
    ASSERT_FALSE(item.empty());
    GetParam().apply(item, cfg.queue("unauth") + "/i_D2XXXXXX");
  }
  // Authorization requests of one amount that reached the host.
  int requests(const std::string &amount) const {
    int n = 0;
    for (const auto &e : log->entries()) n += e.request.kind == '1' && e.request.amount == amount;
    return n;
  }
  std::string listing(const char *state) const {
    auto r = tola_test::run_program({"pxlist", "-c", cfg.name(), state});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.max_rss_kb, kMemoryBoundKb);
    return r.out;
  }

  std::shared_ptr<dd::Log> log = std::make_shared<dd::Log>();
  sim::TcpHost host{dd::host(nullptr, log), sim::Parity::even7};
  tola_test::ConfigDir cfg{"dialdemo"};
};

TEST_P(DamagedUnauthItem, OthersAreListedAndAuthorizedOnceEach) {
  std::string item;
  unsigned long number = 0;
  ASSERT_NO_FATAL_FAILURE(damaged_among_five(item, number));

  const std::string healthy = "D1XXXXXX\nD3XXXXXX\nD4XXXXXX\nD5XXXXXX\n";
  EXPECT_EQ(listing("unauth"), healthy);
  EXPECT_EQ(tola_test::run_child(answers_child, &cfg), 0) << "3: no session, 4: status, 5: lookup, 142: hung";
  const auto status = tola_test::run_program({"pxstatus", "-c", cfg.name(), kInvoices[kDamaged]});
  EXPECT_LT(status.max_rss_kb, kMemoryBoundKb);

  tola_test::ProgramLog programs;
  {
    Background d({"pxuploader", cfg.name()});
    ASSERT_TRUE(eventually([&] { return listing("auth") == healthy; }, kHang)) << d.err();
    // Passes go on over the damaged item: each dials again.
    const int calls = host.calls();
    ASSERT_TRUE(eventually([&] { return host.calls() >= calls + 2; }, kHang));
    EXPECT_LT(peak_kb(d.pid()), kMemoryBoundKb);
    d.signal(SIGHUP);
    EXPECT_EQ(d.wait_for(kHang), 0) << d.err();
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(requests(kAmounts[i]), i == kDamaged ? 0 : 1) << kInvoices[i];
  EXPECT_EQ(listing("unauth"), "");
  EXPECT_EQ(listing("auth"), healthy);
  struct stat st;
  EXPECT_EQ(lstat(item.c_str(), &st), 0) << "the damaged item stays in place";

  const std::string line = "px_upload: unauth item " + std::to_string(number) + " cannot be loaded; left in place";
  int times = 0;
  for (const auto &l : programs.lines()) times += l.find(line) != std::string::npos;
  EXPECT_EQ(times, 1) << programs.dump();
  EXPECT_FALSE(programs.contains("Damaged spool file")) << programs.dump();
}

// Settlement stops on a queue it cannot make whole, saying so, and
// goes on when it can (a key file that names no item is named again).
TEST_P(DamagedUnauthItem, SettlementStopsWithItsMessage) {
  std::string item;
  unsigned long number = 0;
  ASSERT_NO_FATAL_FAILURE(damaged_among_five(item, number));
  Background u({"pxupload", cfg.name()});
  const int status = u.wait_for(kHang);
  if (std::string(GetParam().kind) == "keyfile") {
    EXPECT_EQ(status, 0) << u.err();
  } else {
    EXPECT_EQ(status, 1) << u.err();
    EXPECT_NE(u.err().find("Unfixable problem in the \"unauth\" queue; upload aborted."), std::string::npos)
        << u.err();
  }
  EXPECT_EQ(host.calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedUnauthItem, testing::ValuesIn(tola_test::kItemDamages),
                         [](const testing::TestParamInfo<tola_test::ItemDamage> &i) { return std::string(i.param.kind); });

}  // namespace
