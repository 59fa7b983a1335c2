// NOVA settlement through the generic batch handler, on the session's own
// queues, against the NOVA host script over an in-memory line: batches of
// at most 950, the host's "GB" files the batch, any other reply files
// nothing, and a call lost in a batch files nothing and is sent again
// whole from the header.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nova/nova_link.h"
#include "px_bathan.h"
#include "sim_nova.h"
#include "tola_line_session.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace sn = sim::nova;
using tola_test::queue_invoices;
using tola_test::queue_put;
using Invoices = std::vector<std::string>;

// These tests are about batches, not the disk: the queues of a thousand
// items live on a memory file system where there is one (set before the
// configuration's directory is made).
struct InMemory {
  InMemory() {
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) setenv("TMPDIR", "/dev/shm", 1);
  }
};

px_xaction_rec sale(const std::string &invoice, int amount) {
  px_xaction_rec x = tola_test::card_xaction(invoice, "4111111111111111", amount, PX_CODE_SALE);
  snprintf(x.authcode, sizeof x.authcode, "%s", "123456");
  snprintf(x.datestamp, sizeof x.datestamp, "%s", "230412153045");
  return x;
}

class Settle : private InMemory, public tola_test::LineSession {
 protected:
  Settle() : LineSession("NOVA") {}

  // The host script for `calls` calls on the one in-memory line.
  void host(sn::Host h, int calls) {
    log = std::make_shared<sn::Log>();
    line.start([h, calls, l = log](sim::Link &link) {
      for (int c = 0; c < calls; ++c) {
        link.set_call(c);
        sn::host(h, l)(link);
      }
    });
  }
  int pass() { return s->upload.batchhandler(s); }
  Invoices in(px_queue q) { return queue_invoices(q); }

  std::shared_ptr<sn::Log> log;
};

TEST_F(Settle, NineHundredFiftyOneItemsGoAsBatchesOf950And1) {
  for (int i = 0; i < 951; ++i) queue_put(s->ready, sale("I" + std::to_string(i), 100 + i));
  host({}, 2);
  EXPECT_EQ(pass(), 4);  // items remain
  EXPECT_EQ(in(s->ready), Invoices{"I950XXXX"});
  EXPECT_EQ(in(s->done).size(), 950u);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(line.finish(), "");
  EXPECT_TRUE(in(s->ready).empty());
  EXPECT_EQ(in(s->done).size(), 951u);
  const auto batches = log->batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].details.size(), 950u);
  EXPECT_EQ(batches[0].details.back().record, "0951");
  EXPECT_EQ(batches[1].details.size(), 1u);
  EXPECT_EQ(batches[1].details[0].amount, "1050");
  // Each item was accepted once.
  std::map<std::string, int> seen;
  for (const auto &b : batches)
    for (const auto &d : b.details) EXPECT_EQ(++seen[d.amount], 1) << d.amount;
}

TEST_F(Settle, AnyReplyButGbFilesNothing) {
  for (const char *code : {"RB", "GX"}) {
    SCOPED_TRACE(code);
    sim::MemLine ml;
    plug(ml);
    const std::string c = code;
    sn::Host h;
    h.record = [c](const sn::Message &, int) {
      sn::RecordAnswer a;
      a.code = c;
      a.text = "OUT OF BALANCE";
      return a;
    };
    ml.start(sn::host(h));
    queue_put(s->ready, sale(std::string("A") + code, 1000));
    queue_put(s->ready, sale(std::string("B") + code, 2000));
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(in(s->ready).size(), 2u);
    EXPECT_TRUE(in(s->done).empty());
    EXPECT_TRUE(in(s->bad).empty());
    EXPECT_STREQ(s->lastresult.rcodec, code);
    for (const std::string &inv : in(s->ready)) {
      px_queue_item item = px_queue_find_item(s->ready, inv.c_str());
      ASSERT_NE(item, nullptr);
      px_queue_item_delete(s->ready, item);
    }
  }
  plug(line);
}

TEST_F(Settle, ACallLostInABatchFilesNothingAndTheNextStartsFromTheHeader) {
  // (A dropped line and a silent host end the call the same way; they are
  // played over real lines end to end.)
  for (sn::Fault fault : {sn::Fault::eot}) {
    SCOPED_TRACE(static_cast<int>(fault));
    sim::MemLine ml;
    plug(ml);
    sn::Host h;
    h.record = [fault](const sn::Message &m, int call) {
      sn::RecordAnswer a;
      if (call == 0 && m.kind == "94" && m.record == "0003") a.fault = fault;
      return a;
    };
    auto l = std::make_shared<sn::Log>();
    ml.start([h, l](sim::Link &link) {
      sn::host(h, l)(link);
      link.set_call(1);
      sn::host(h, l)(link);
    });
    queue_put(s->ready, sale("A", 1111));
    queue_put(s->ready, sale("B", 2222));
    queue_put(s->ready, sale("C", 3333));
    EXPECT_EQ(pass(), -1);
    EXPECT_EQ(in(s->ready), (Invoices{"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}));
    EXPECT_TRUE(in(s->done).empty());
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(ml.finish(), "");
    EXPECT_EQ(in(s->done), (Invoices{"AXXXXXXX", "BXXXXXXX", "CXXXXXXX"}));
    EXPECT_EQ(l->kinds(), "0H0D0D1H1D1D1D1T");
    ASSERT_EQ(l->batches().size(), 1u);
    for (const std::string &inv : in(s->done)) {
      px_queue_item item = px_queue_find_item(s->done, inv.c_str());
      ASSERT_NE(item, nullptr);
      px_queue_item_delete(s->done, item);
    }
  }
  plug(line);
}

TEST_F(Settle, ADetailAnsweredWithAMessageGoesToBadWhenTheBatchIsAccepted) {
  sn::Host h;
  h.record = [](const sn::Message &m, int) {
    sn::RecordAnswer a;
    if (m.kind == "94" && m.amount == "2222") a.message = "DUPLICATE";
    return a;
  };
  host(h, 1);
  queue_put(s->ready, sale("A", 1111));
  queue_put(s->ready, sale("B", 2222));
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(in(s->done), Invoices{"AXXXXXXX"});
  EXPECT_EQ(in(s->bad), Invoices{"BXXXXXXX"});
  auto b = tola_test::queue_get(s->bad, "B");
  ASSERT_TRUE(b);
  EXPECT_STREQ(b->result.text, "DUPLICATE");
}

}  // namespace
