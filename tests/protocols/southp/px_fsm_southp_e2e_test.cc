// South Platform end to end: the engine's online pass in this process, the
// real authorization daemon pxuploader and the real settlement program
// pxupload, each over the Hayes modem simulator on a pseudo-terminal and
// over TCP (7-bit even parity), against the South Platform host script.
// After every fault each transaction stands in exactly one queue, no batch
// the host took holds an item twice, and no line the programs logged holds
// card data.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_transport.h"
#include "wbz_util.h"

namespace {

namespace sp = sim::southp;
using tola_test::Background;
using tola_test::card_xaction;
using tola_test::eventually;
using tola_test::LogCapture;
using tola_test::ProgramLog;
using tola_test::queue_get;
using tola_test::Via;
using Invoices = std::vector<std::string>;
using Kind = sp::Message::Kind;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kApprove[] = "4111111111111111";
const char kDecline[] = "4012888888881881";
const char kTrack2[] = "4111111111111111=3012101";
const char kCvv2[] = "987";
const char *const kQueues[] = {"new", "unauth", "auth", "denied", "review", "ready", "done", "bad"};
const sp::Merchant kMerchant{"123456", "7890"};

// The host declines kDecline and approves anything else, with the CVV2
// matched and the address verified.
sp::Answer by_card(const sp::Message &m) {
  sp::Answer a{sp::Fault::none, sp::default_reply(m)};
  const std::string card = m.get("08").empty() ? m.get("10").substr(0, 16) : m.get("08");
  if (card == kDecline) {
    a.reply.code = "N05";
    a.reply.authcode = "";
    a.reply.text = "DECLINED";
  } else if (m.kind == Kind::auth) {
    a.reply.avs = "Y";
    a.reply.cvv2 = "M";
  }
  return a;
}

class EndToEnd : public tola_test::LineTest {
 protected:
  EndToEnd() : LineTest("SouthP") {
    cfg.set("MerchantNo", kMerchant.mercid);
    cfg.set("DeviceID", kMerchant.devid);
    cfg.set("EntryCapabilities", "S");
  }

  void start(sp::Host h = {}) {
    log = std::make_shared<sp::Log>();
    start_line(sp::host(kMerchant, std::move(h), log));
  }

  // Every invoice stands in exactly one queue.
  void expect_one_queue_each(const Invoices &invoices) {
    std::map<std::string, int> seen;
    for (const char *q : kQueues)
      for (const std::string &inv : in(q)) ++seen[inv];
    for (const std::string &inv : invoices) EXPECT_EQ(seen[inv], 1) << inv;
  }

  // No batch the host took, nor two of them together, holds an item (by its
  // amount, unique in each test) twice.
  void expect_taken_once() {
    std::map<std::string, int> seen;
    for (const auto &b : log->batches())
      for (const auto &item : b.items)
        EXPECT_EQ(++seen[sp::value(item, "14")], 1) << "twice: " << sp::value(item, "14");
  }

  // No card number beyond its first six and last four digits, no track and
  // no CVV2 value in what the programs logged or printed.
  static void expect_clean(const std::vector<std::string> &lines) {
    std::vector<std::string> messages;
    for (const std::string &l : lines) {
      const size_t p = l.find("] ");  // after "<ident>[<pid>]"
      messages.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    EXPECT_EQ(tola_test::card_data_in(messages, {kApprove, kDecline, kTrack2, kCvv2}), std::vector<std::string>{});
  }
  static void expect_clean(const ProgramLog &plog) {
    EXPECT_FALSE(plog.lines().empty());
    expect_clean(plog.lines());
  }
  static void expect_clean(const LogCapture &captured) {
    std::vector<std::string> lines;
    for (const auto &l : captured.lines()) lines.push_back(l.line);
    expect_clean(lines);
  }

  static px_xaction_rec auth(const char *invoice, const char *card, int amount) {
    return card_xaction(invoice, card, amount, PX_CODE_AUTH);
  }
  // A sale as the online pass leaves it after an approval.
  static px_xaction_rec sale(const char *invoice, int amount, int code = PX_CODE_SALE) {
    px_xaction_rec x = card_xaction(invoice, kApprove, amount, code);
    if (code == PX_CODE_SALE) {
      x.time.auth = x.time.creat + 10;
      x.hasresult = 1;
      wbz::copy(x.result.rcodec, "0AA");
      wbz::copy(x.authcode, "123456");
    }
    return x;
  }

  std::shared_ptr<sp::Log> log;
};

/* ---- online ------------------------------------------------------------ */

TEST_P(EndToEnd, OnlineApprovalAndDeclineOnOneCall) {
  sp::Host h;
  h.answer = [](const sp::Message &m, int) { return by_card(m); };
  start(h);
  px_xaction_rec a = auth("APPROVE", kApprove, 1000);
  a.cvv2.status = 2;
  wbz::copy(a.cvv2.val, kCvv2);
  px_xaction_settrack2(&a, kTrack2);
  px_xaction_retail_setzip(&a, "94105");
  px_xaction_retail_setaddr(&a, "123 Main St");
  LogCapture captured;
  online({a, auth("DECLINE", kDecline, 2000)});
  finish(1);
  expect_clean(captured);
  EXPECT_EQ(moved, 2);
  EXPECT_TRUE(in("unauth").empty());
  EXPECT_EQ(in("denied"), Invoices{"DECLINEX"});
  EXPECT_EQ(in("auth"), Invoices{"APPROVEX"});
  with_session([](px_session s) {
    auto x = queue_get(s->auth, "APPROVE");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->result.rcode, 0);
    EXPECT_EQ(x->cvv2.code, 'M');
    EXPECT_STREQ(x->authcode, "123456");
    EXPECT_STREQ(x->cvv2.val, "");  // not kept once sent
    EXPECT_EQ(x->subtype.code, PX_CODE_SALE);
    auto d = queue_get(s->denied, "DECLINE");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->result.rcode, 1);
    EXPECT_STREQ(d->result.rcodec, "N05");
  });
  const auto e = log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].msg.get("10"), kTrack2);  // a swipe terminal sends the track
  EXPECT_EQ(e[0].msg.get("16"), "2002");
  EXPECT_EQ(e[0].msg.get("B3"), "1 987");
  EXPECT_EQ(e[0].msg.get("34"), "94105");
  EXPECT_FALSE(e[0].acked);  // the next request answered it
  EXPECT_EQ(e[1].msg.get("08"), kDecline);
  EXPECT_TRUE(e[1].acked);
}

TEST_P(EndToEnd, OnlineNakAndBadLrc) {
  sp::Host h;
  h.answer = [](const sp::Message &m, int) {
    sp::Answer a = by_card(m);
    a.fault = m.get("14") == "500" ? sp::Fault::nak : sp::Fault::bad_lrc;
    a.reply.authcode = m.get("14") == "500" ? "111111" : "222222";
    return a;
  };
  start(h);
  online({auth("NAKED", kApprove, 500), auth("LRC", kApprove, 600)});
  finish(1);
  EXPECT_EQ(in("auth"), (Invoices{"NAKEDXXX", "LRCXXXXX"}));
  with_session([](px_session s) {
    EXPECT_STREQ(queue_get(s->auth, "NAKED")->authcode, "111111");
    EXPECT_STREQ(queue_get(s->auth, "LRC")->authcode, "222222");
  });
}

TEST_P(EndToEnd, OnlineEotSilenceOrADroppedLineLeaveTheTransactionQueued) {
  for (sp::Fault fault : {sp::Fault::eot, sp::Fault::silent, sp::Fault::drop}) {
    SCOPED_TRACE(static_cast<int>(fault));
    sp::Host h;
    h.answer = [fault](const sp::Message &m, int) { return sp::Answer{fault, sp::default_reply(m)}; };
    start(h);
    online({auth("STAYS", kApprove, 100)});
    finish(1);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(in("unauth"), Invoices{"STAYSXXX"});
    expect_one_queue_each({"STAYSXXX"});
    with_session([](px_session s) {
      px_queue_item item = px_queue_find_item(s->unauth, "STAYS");
      ASSERT_NE(item, nullptr);
      px_queue_item_delete(s->unauth, item);
    });
  }
}

TEST_P(EndToEnd, PxuploaderFilesApprovalAndDeclineThenHangsUp) {
  sp::Host h;
  h.answer = [](const sp::Message &m, int) {
    sp::Answer a = by_card(m);
    // Stray bytes before the decline: the engine logs them, in the middle
    // of an exchange that carries a card number.
    if (a.reply.code == "N05") a.fault = sp::Fault::acks;
    return a;
  };
  start(h);
  with_session([](px_session s) {
    px_xaction_rec a = auth("APPROVE", kApprove, 1000);
    px_xaction_settrack2(&a, kTrack2);
    a.cvv2.status = 2;
    wbz::copy(a.cvv2.val, kCvv2);
    tola_test::queue_put(s->unauth, a);
    tola_test::queue_put(s->unauth, auth("DECLINE", kDecline, 2000));
  });
  ProgramLog plog;
  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually([&] { return in("unauth").empty(); }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return line->hangups() == 1; }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  finish(1);
  expect_clean(plog);
  expect_clean({daemon.err(), daemon.out()});
  EXPECT_EQ(in("auth"), Invoices{"APPROVEX"});
  EXPECT_EQ(in("denied"), Invoices{"DECLINEX"});
  ASSERT_EQ(log->entries().size(), 2u);
}

/* ---- settlement -------------------------------------------------------- */

TEST_P(EndToEnd, PxuploadUploadsTheItemsAndCloses) {
  start();
  ProgramLog plog;
  auto r = settle({sale("SALE1", 1234), sale("SALE2", 2222), sale("RETURN1", 500, PX_CODE_RETURN)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  expect_clean(plog);
  expect_clean({r.err, r.out});
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"SALE1XXX", "SALE2XXX", "RETURN1X"}));
  EXPECT_EQ(log->story(), "0O0U0C");
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto &items = batches[0].items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(sp::value(items[0], "41"), "123456");
  EXPECT_EQ(sp::value(items[0], "15"), "1");
  EXPECT_EQ(sp::value(items[2], "02"), "20");
  EXPECT_EQ(sp::value(items[2], "15"), "3");
  with_session([](px_session s) {
    auto x = queue_get(s->done, "SALE2");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->inum, 2);
    EXPECT_NE(x->time.done, 0);
    EXPECT_EQ(tola_test::queue_get_raw(s->globals, "TRANSNUM"), std::string("3") + '\0');
  });
}

TEST_P(EndToEnd, PxuploadOpenTakenOnItsTotals) {
  sp::Host h;
  h.answer = [](const sp::Message &m, int) {
    sp::Answer a{sp::Fault::none, sp::default_reply(m)};
    if (m.kind == Kind::open) a.reply.code = "0ZC";
    return a;
  };
  start(h);
  auto r = settle({sale("SALE1", 1234), sale("SALE2", 2222)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_EQ(log->story(), "0O");
  EXPECT_EQ(in("done"), (Invoices{"SALE1XXX", "SALE2XXX"}));
  ASSERT_EQ(log->batches().size(), 1u);
  EXPECT_EQ(log->batches()[0].totals.substr(0, 28),
            "0002"
            "0000003456"
            "0000"
            "0000000000");
}

TEST_P(EndToEnd, PxuploadCallLostDuringTheItemUpload) {
  // The call is lost at the second upload message: the host ends it
  // (modem), or the connection drops (TCP).
  const sp::Fault fault = GetParam() == Via::modem ? sp::Fault::eot : sp::Fault::drop;
  sp::Host h;
  auto uploads = std::make_shared<int>(0);
  h.answer = [fault, uploads](const sp::Message &m, int call) {
    sp::Answer a{sp::Fault::none, sp::default_reply(m)};
    if (call == 0 && m.kind == Kind::upload && ++*uploads == 2) a.fault = fault;
    return a;
  };
  start(h);
  std::vector<px_xaction_rec> items;
  Invoices names;
  for (int i = 1; i <= 20; ++i) {
    names.push_back("ITEM" + std::to_string(i) + std::string(i < 10 ? 3 : 2, 'X'));
    items.push_back(sale(("ITEM" + std::to_string(i)).c_str(), 1000 + i));
  }
  ProgramLog plog;
  auto r = settle(items);
  EXPECT_EQ(r.status, 0) << r.err;
  finish(2);
  expect_clean(plog);
  EXPECT_EQ(log->story(), "0O0U0U1O1U1U1C");  // the second call starts again from the open
  EXPECT_EQ(in("done"), names);
  expect_one_queue_each(names);
  expect_taken_once();
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].call, 1);
  EXPECT_EQ(batches[0].items.size(), 20u);
  // The same item numbers on both calls.
  std::vector<std::string> first, second;
  for (const auto &e : log->entries())
    for (const auto &item : e.msg.items) (e.call == 0 ? first : second).push_back(sp::value(item, "15"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + static_cast<long>(first.size())), first);
}

TEST_P(EndToEnd, PxuploadResendsANakedUploadAndAsksAgainForABadReply) {
  sp::Host h;
  h.answer = [](const sp::Message &m, int) {
    sp::Answer a{sp::Fault::none, sp::default_reply(m)};
    if (m.kind == Kind::upload) a.fault = sp::Fault::nak;
    if (m.kind == Kind::close) a.fault = sp::Fault::bad_lrc;
    return a;
  };
  start(h);
  auto r = settle({sale("A", 1111), sale("B", 2222)});
  EXPECT_EQ(r.status, 0) << r.err;
  finish(1);
  EXPECT_EQ(in("done"), (Invoices{"AXXXXXXX", "BXXXXXXX"}));
  expect_taken_once();
}

INSTANTIATE_TEST_SUITE_P(Lines, EndToEnd, testing::Values(Via::modem, Via::tcp), tola_test::via_param_name);

}  // namespace
