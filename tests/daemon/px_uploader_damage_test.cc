// One damaged item among five transactions waiting in unauth -- its file
// cut short, emptied, a directory in its place, or its key file spoiled:
// pxlist lists each of the other four once, and the real pxuploader,
// against a dialdemo host over TCP, authorizes each of them once, leaves
// the damaged one in place, and logs it once however often it passes it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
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

struct Damage {
  const char *kind;
  // Spoils the item file `item` of the key file `keyfile`.
  void (*apply)(const std::string &item, const std::string &keyfile);
};

void cut_short(const std::string &item, const std::string &) {
  struct stat st;
  ASSERT_EQ(stat(item.c_str(), &st), 0);
  ASSERT_EQ(truncate(item.c_str(), st.st_size / 2), 0);
}
void emptied(const std::string &item, const std::string &) { ASSERT_EQ(truncate(item.c_str(), 0), 0); }
// Unreadable even to root: a directory stands in the item's place.
void directory(const std::string &item, const std::string &) {
  ASSERT_EQ(unlink(item.c_str()), 0);
  ASSERT_EQ(mkdir(item.c_str(), 0700), 0);
}
void spoiled_key(const std::string &, const std::string &keyfile) { tola_test::write_file(keyfile, "zz"); }

const Damage kDamages[] = {
    {"truncated", cut_short},
    {"empty", emptied},
    {"directory", directory},
    {"keyfile", spoiled_key},
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.kind; }

class DamagedUnauthItem : public testing::TestWithParam<Damage> {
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
    return r.out;
  }

  std::shared_ptr<dd::Log> log = std::make_shared<dd::Log>();
  sim::TcpHost host{dd::host(nullptr, log), sim::Parity::even7};
  tola_test::ConfigDir cfg{"dialdemo"};
};

TEST_P(DamagedUnauthItem, OthersAreListedAndAuthorizedOnceEach) {
  std::string item;
  unsigned long number = 0;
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

  const std::string healthy = "D1XXXXXX\nD3XXXXXX\nD4XXXXXX\nD5XXXXXX\n";
  EXPECT_EQ(listing("unauth"), healthy);

  tola_test::ProgramLog programs;
  {
    Background d({"pxuploader", cfg.name()});
    ASSERT_TRUE(eventually([&] { return listing("auth") == healthy; }, kHang)) << d.err();
    // Passes go on over the damaged item: each dials again.
    const int calls = host.calls();
    ASSERT_TRUE(eventually([&] { return host.calls() >= calls + 2; }, kHang));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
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

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedUnauthItem, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage> &i) { return std::string(i.param.kind); });

}  // namespace
