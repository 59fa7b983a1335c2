// A damaged item keeps its invoice in every program: K1's item file in
// ready or unauth cut short, emptied or a FIFO, beside a sound K2.  The
// real pxupload (which stops, naming the queue, the file and the key on
// standard error and in the log), pxuploader and pxlist each leave the
// item and its key file in place, and px_new of K1 answers -3 before and
// after.  Then the operator does what the README says: takes the item
// file out of the queue, and settlement goes on, the invoice free again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "px_session.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using tola_test::Background;
using tola_test::card_xaction;
using tola_test::eventually;
using Invoices = std::vector<std::string>;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it

struct Damage {
  const char *kind;  // a row of tola_test::kItemDamages
  const char *said;  // how the repair names it
};
const Damage kDamages[] = {{"truncated", "cut short"}, {"empty", "empty"}, {"fifo", "not a regular file"}};
void PrintTo(const Damage &d, std::ostream *os) { *os << d.kind; }

void damage(const Damage &d, const std::string &item, const std::string &keyfile) {
  for (const auto &row : tola_test::kItemDamages)
    if (std::string(row.kind) == d.kind) return row.apply(item, keyfile);
  FAIL() << "no damage " << d.kind;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class DamagedItem : public testing::Test {
 protected:
  void SetUp() override { cfg.write(); }

  // K1 and K2 in `queue`, U1 waiting in unauth, K1 damaged.
  void file(const std::string &queue, const Damage &d) {
    queue_ = queue;
    const int code = queue == "ready" ? PX_CODE_SALE : PX_CODE_AUTH;
    tola_test::with_session(cfg.name(), [&](px_session s) {
      px_queue q = px_session_queue(s, px_str2stat(queue.c_str()));
      tola_test::queue_put(q, card_xaction("K1", "4111111111111111", 101, code));
      tola_test::queue_put(q, card_xaction("K2", "4111111111111111", 102, code));
      if (queue != "unauth") tola_test::queue_put(s->unauth, card_xaction("U1", "4111111111111111", 103, PX_CODE_AUTH));
      px_queue_item qi = px_queue_find_item(q, "K1");
      ASSERT_NE(qi, nullptr);
      item = qi->fname;
      px_queue_item_close(q, qi);
    });
    keyfile = cfg.queue(queue) + "/i_K1XXXXXX";
    keyed = tola_test::read_file(keyfile);
    ASSERT_NO_FATAL_FAILURE(damage(d, item, keyfile));
  }
  // The item and its key file stand as they were, and the invoice is in use.
  void expect_kept(const char *after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(exists(item));
    EXPECT_EQ(tola_test::read_file(keyfile), keyed);
    void *s = px_init(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    EXPECT_EQ(px_new(s, "K1"), -3);
    EXPECT_STREQ(px_textvalue(s), "text {invoice already in use}");
    px_done(s);
  }
  Invoices in(const char *queue) const { return tola_test::queue_invoices(cfg.name(), queue); }
  // What the repair says of K1's item.
  std::string said(const Damage &d) const {
    return "item '" + item + "' of the \"" + queue_ + "\" queue (invoice K1XXXXXX) is damaged (" + d.said +
           "); it stays, with its key file, and the invoice stays in use";
  }

  tola_test::ConfigDir cfg;
  std::string queue_, item, keyfile, keyed;
};

class DamagedItemIn : public DamagedItem,
                      public testing::WithParamInterface<std::tuple<const char *, Damage, const char *>> {};

TEST_P(DamagedItemIn, KeepsItsInvoice) {
  const auto &[queue, d, program] = GetParam();
  ASSERT_NO_FATAL_FAILURE(file(queue, d));
  expect_kept("before");
  tola_test::ProgramLog log;
  const std::string run = program;
  if (run == "pxupload") {
    const auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unfixable problem in the \"" + std::string(queue) + "\" queue; upload aborted.\n" + said(d) +
                         "\nPlease contact Orvane technical support.\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(log.contains("NonFatal error: queue_sanitize: " + said(d))) << log.dump();
  } else if (run == "pxuploader") {
    // Authorizes what it can (U1, or K2 beside the damaged K1) and steps over K1.
    Background daemon({"pxuploader", cfg.name()});
    const std::string sound = std::string(queue) == "unauth" ? "K2XXXXXX" : "U1XXXXXX";
    EXPECT_TRUE(eventually([&] { return in("auth") == Invoices{sound}; }, kHang)) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for(kHang), 0) << daemon.err();
  } else {
    const auto r = tola_test::run_program({"pxlist", "-c", cfg.name(), queue});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "K2XXXXXX\n");
  }
  expect_kept("after");
}

INSTANTIATE_TEST_SUITE_P(Programs, DamagedItemIn,
                         testing::Combine(testing::Values("ready", "unauth"), testing::ValuesIn(kDamages),
                                          testing::Values("pxupload", "pxuploader", "pxlist")),
                         [](const auto &i) {
                           return std::string(std::get<0>(i.param)) + "_" + std::get<1>(i.param).kind + "_" +
                                  std::get<2>(i.param);
                         });

class OperatorTakesItOut : public DamagedItem, public testing::WithParamInterface<const char *> {};

// Once the operator has reconciled it and taken the item file out of the
// queue's directory, pxupload repairs the queue (the key file that named it
// goes), settles what waits, and the invoice is free.
TEST_P(OperatorTakesItOut, SettlementGoesOn) {
  ASSERT_NO_FATAL_FAILURE(file(GetParam(), kDamages[0]));
  ASSERT_EQ(tola_test::run_program({"pxupload", cfg.name()}).status, 1);
  const std::string aside = cfg.path() + "/K1.damaged";
  ASSERT_EQ(rename(item.c_str(), aside.c_str()), 0);
  const auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(in("ready").empty());
  EXPECT_FALSE(exists(keyfile));
  void *s = px_init(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(px_new(s, "K1"), 0) << px_textvalue(s);
  px_done(s);
}

INSTANTIATE_TEST_SUITE_P(Queues, OperatorTakesItOut, testing::Values("ready", "unauth"));

}  // namespace
