// The moves px_auth, px_sale, px_return, px_void, px_reverse and px_delete:
// every state against every call, the record changes of each move, the
// validator's say, and failures after the state search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "wbz_env.h"
#include "px_api_fixture.h"
#include "px_val.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using px_api_test::ApiTest;
using px_api_test::card;
using px_api_test::kAllStates;
using px_api_test::queue_name;
using tola_test::LogCapture;

enum Call { AUTH, SALE, RETURN, VOID, REVERSE, DELETE };
const char *const kCallNames[] = {"px_auth", "px_sale", "px_return", "px_void", "px_reverse", "px_delete"};

int call(Call c, void *s, const char *inv) {
  switch (c) {
    case AUTH: return px_auth(s, inv);
    case SALE: return px_sale(s, inv);
    case RETURN: return px_return(s, inv);
    case VOID: return px_void(s, inv);
    case REVERSE: return px_reverse(s, inv);
    case DELETE: return px_delete(s, inv);
  }
  return 999;
}

constexpr int kGone = -1;  // removed from every queue

struct Cell {
  Call call;
  int state;         // where the transaction is first (0: nowhere)
  int code;          // expected result
  const char *text;  // expected result text
  int ends_in;       // the state that holds it afterwards, or kGone
};

// The complete state table: a refusal leaves the transaction where it was,
// an accepted move files it in the target.
const Cell kTable[] = {
    // px_auth: new -> unauth
    {AUTH, 0, -4, "text {no such transaction}", 0},
    {AUTH, 1, 0, "", 16},
    {AUTH, 2, -3, "text {not valid for this transaction}", 2},
    {AUTH, 4, -3, "text {not valid for this transaction}", 4},
    {AUTH, 8, -3, "text {not valid for this transaction}", 8},
    {AUTH, 16, -3, "text {not valid for this transaction}", 16},
    {AUTH, 32, -3, "text {not valid for this transaction}", 32},
    {AUTH, 64, -3, "text {not valid for this transaction}", 64},
    {AUTH, 128, -3, "text {not valid for this transaction}", 128},
    // px_sale: new, auth, review -> ready
    {SALE, 0, -4, "text {no such transaction}", 0},
    {SALE, 1, 0, "", 4},
    {SALE, 2, 0, "", 4},
    {SALE, 4, -3, "text {invoice already pending upload}", 4},
    {SALE, 8, -4, "text {already processed}", 8},
    {SALE, 16, -4, "text {awaiting authorization}", 16},
    {SALE, 32, -4, "text {authorization denied}", 32},
    {SALE, 64, 0, "", 4},
    {SALE, 128, -4, "text {status of invoice not recognized}", 128},
    // px_return: new -> ready
    {RETURN, 0, -4, "text {no such transaction}", 0},
    {RETURN, 1, 0, "", 4},
    {RETURN, 2, -4, "text {invalid operation for that transaction}", 2},
    {RETURN, 4, -4, "text {invalid operation for that transaction}", 4},
    {RETURN, 8, -4, "text {invalid operation for that transaction}", 8},
    {RETURN, 16, -4, "text {invalid operation for that transaction}", 16},
    {RETURN, 32, -4, "text {invalid operation for that transaction}", 32},
    {RETURN, 64, -4, "text {invalid operation for that transaction}", 64},
    {RETURN, 128, -4, "text {invalid operation for that transaction}", 128},
    // px_void: done -> ready
    {VOID, 0, -4, "text {no such transaction}", 0},
    {VOID, 1, -128, "text {not in voidable state}", 1},
    {VOID, 2, -128, "text {not in voidable state}", 2},
    {VOID, 4, -3, "text {invoice already pending upload}", 4},
    {VOID, 8, 0, "", 4},
    {VOID, 16, -128, "text {not in voidable state}", 16},
    {VOID, 32, -128, "text {not in voidable state}", 32},
    {VOID, 64, -128, "text {not in voidable state}", 64},
    {VOID, 128, -128, "text {not in voidable state}", 128},
    // px_reverse: auth, review -> unauth
    {REVERSE, 0, -4, "text {no such transaction}", 0},
    {REVERSE, 1, -4, "text {not yet authorized}", 1},
    {REVERSE, 2, 0, "", 16},
    {REVERSE, 4, -4, "text {already marked for sale}", 4},
    {REVERSE, 8, -4, "text {already processed}", 8},
    {REVERSE, 16, -4, "text {awaiting authorization}", 16},
    {REVERSE, 32, -4, "text {authorization denied}", 32},
    {REVERSE, 64, 0, "", 16},
    {REVERSE, 128, -4, "text {status of invoice not recognized}", 128},
    // px_delete: any state but ready and unauth
    {DELETE, 0, -4, "text {invoice doesn't exist}", 0},
    {DELETE, 1, 0, "", kGone},
    {DELETE, 2, 0, "", kGone},
    {DELETE, 4, -4, "text {illegal operation on that invoice}", 4},
    {DELETE, 8, 0, "", kGone},
    {DELETE, 16, -4, "text {illegal operation on that invoice}", 16},
    {DELETE, 32, 0, "", kGone},
    {DELETE, 64, 0, "", kGone},
    {DELETE, 128, 0, "", kGone},
};

// What an accepted move makes of the stored record.
struct Change {
  int ptype, type, code;  // -1: unchanged
  bool creat_now, ready_now;
};
const Change kChanges[] = {
    /* AUTH    */ {-1, -1, -1, true, false},
    /* SALE    */ {3, 2, 3, false, true},
    /* RETURN  */ {3, 2, 2, false, true},
    /* VOID    */ {-1, -1, 5, false, true},
    /* REVERSE */ {-1, -1, 6, false, true},
};

class MoveTest : public ApiTest {};

TEST_F(MoveTest, StateTable) {
  accept_all();
  int n = 0;
  for (const Cell &c : kTable) {
    std::string inv = "T" + std::to_string(++n);
    SCOPED_TRACE(std::string(kCallNames[c.call]) + " from " + (c.state ? queue_name(c.state) : "none"));
    px_xaction_rec before = card(inv.c_str());
    before.sent = 1;
    before.time.creat = 1000;
    before.time.auth = 1500;
    before.time.ready = 2000;
    before.subtype.ptype = 1;
    before.subtype.type = 0;
    before.subtype.code = PX_CODE_AUTH;
    std::string bytes;
    if (c.state) {
      file(c.state, before);
      bytes = stored(c.state, inv.c_str());
    }
    time_t t0 = wbz::wall();
    EXPECT_EQ(call(c.call, vsess, inv.c_str()), c.code);
    time_t t1 = wbz::wall();
    EXPECT_EQ(text(), c.text);

    for (int bit : kAllStates)
      EXPECT_EQ(holds(bit, inv.c_str()), bit == c.ends_in) << "in " << queue_name(bit);
    if (c.code != 0 || c.ends_in == kGone) {
      // Refused: byte for byte as it was.
      if (c.state && c.ends_in == c.state) {
        EXPECT_EQ(stored(c.state, inv.c_str()), bytes);
      }
      continue;
    }
    bool ok = false;
    px_xaction_rec after = record(c.ends_in, inv.c_str(), &ok);
    ASSERT_TRUE(ok);
    const Change &ch = kChanges[c.call];
    EXPECT_EQ(after.subtype.ptype, ch.ptype < 0 ? 1 : ch.ptype);
    EXPECT_EQ(after.subtype.type, ch.type < 0 ? 0 : ch.type);
    EXPECT_EQ(after.subtype.code, ch.code < 0 ? PX_CODE_AUTH : ch.code);
    EXPECT_EQ(after.subtype.format, PX_FORMAT_CARD);
    EXPECT_EQ(after.sent, 0);
    if (ch.creat_now) {
      EXPECT_GE(after.time.creat, t0);
      EXPECT_LE(after.time.creat, t1);
    } else {
      EXPECT_EQ(after.time.creat, 1000);
    }
    if (ch.ready_now) {
      EXPECT_GE(after.time.ready, t0);
      EXPECT_LE(after.time.ready, t1);
    } else {
      EXPECT_EQ(after.time.ready, 2000);
    }
    EXPECT_EQ(after.time.auth, 1500);
    EXPECT_EQ(after.amount, 1250);
    EXPECT_STREQ(after.data.retail.invoice, before.data.retail.invoice);
  }
}

// Each call's own validator slot decides; a refusal stores nothing.
TEST_F(MoveTest, ValidatorRefusalKeepsTheRecord) {
  struct Case {
    Call call;
    int state;
    px_validator _val::*slot;
  };
  const Case cases[] = {
      {AUTH, 1, &_val::px_auth},    {SALE, 2, &_val::px_sale},       {RETURN, 1, &_val::px_return},
      {VOID, 8, &_val::px_void},    {REVERSE, 64, &_val::px_reverse},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(kCallNames[c.call]);
    std::string inv = "V" + std::to_string(++n);
    accept_all();
    sess->val.*c.slot = px_val_never;
    file(c.state, card(inv.c_str()));
    auto before = snapshot(c.state);
    EXPECT_EQ(call(c.call, vsess, inv.c_str()), 5);
    EXPECT_EQ(text(), "text {invalid operation for this protocol}");
    EXPECT_EQ(snapshot(c.state), before);
    for (int bit : kAllStates) EXPECT_EQ(holds(bit, inv.c_str()), bit == c.state);
  }
}

// The validator sees the fetched record and an empty text.
TEST_F(MoveTest, ValidatorGetsTheStoredRecord) {
  static int seen_amount;
  static std::string seen_text;
  sess->val.px_sale = [](px_session s, px_xaction x) {
    seen_amount = x->amount;
    seen_text = s->apitext;
    px_apitext_set(s, "text", "amount too small");
    return 0;
  };
  file(2, card("seen", 4321));
  EXPECT_EQ(px_sale(vsess, "seen"), 5);
  EXPECT_EQ(seen_amount, 4321);
  EXPECT_EQ(seen_text, "");
  EXPECT_EQ(text(), "text {amount too small}");
}

// px_init's default: every move refused for a processor without validators.
TEST_F(MoveTest, DefaultValidatorsRefuse) {
  file(8, card("dv"));
  EXPECT_EQ(px_void(vsess, "dv"), 5);
  EXPECT_EQ(text(), "text {invalid operation for this protocol}");
  EXPECT_TRUE(holds(8, "dv"));
}

// Failures after the state search: the transaction stays byte for byte in
// its source queue, no lock stays held, and the call says so.
class MoveFailure : public ApiTest {
 protected:
  // Another process can take the source queue's lock only when it is free.
  bool lock_free(int bit) {
    struct Arg {
      px_queue q;
    } arg{queue(bit)};
    return tola_test::run_child(
               [](void *a) {
                 px_queue q = static_cast<Arg *>(a)->q;
                 struct flock fl = {};
                 fl.l_type = F_WRLCK;
                 fl.l_whence = SEEK_SET;
                 fl.l_len = 1;
                 _exit(fcntl(q->lockfd, F_SETLK, &fl) == 0 ? 0 : 1);
               },
               &arg) == 0;
  }
};

// Something named like the queue's next temporary file that the put cannot
// remove: the item cannot be created.
void plant_obstacle(const std::string &queue_dir) {
  std::string path = queue_dir + "/.tmp." + std::to_string(getpid());
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((path + "/x").c_str(), 0700), 0);
}

TEST_F(MoveFailure, TargetPutFails) {
  accept_all();
  struct Case {
    Call call;
    int from, to;
  };
  const Case cases[] = {{AUTH, 1, 16}, {SALE, 2, 4}, {RETURN, 1, 4}, {VOID, 8, 4}, {REVERSE, 64, 16}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(kCallNames[c.call]);
    std::string inv = "F" + std::to_string(++n);
    file(c.from, card(inv.c_str()));
    std::string dir = cfg.queue(queue_name(c.to));
    plant_obstacle(dir);
    auto before = snapshot(c.from);
    LogCapture cap;
    EXPECT_EQ(call(c.call, vsess, inv.c_str()), -5);
    // The directory in the way of the target's file.
    const std::string why = strerror(EEXIST);
    EXPECT_EQ(text(), "text {unable to insert transaction into database: " + why + "}");
    EXPECT_TRUE(cap.contains("Unable to insert transaction " + inv + " into database: " + why)) << cap.dump();
    EXPECT_EQ(snapshot(c.from), before);
    EXPECT_FALSE(holds(c.to, inv.c_str()));
    EXPECT_TRUE(lock_free(c.from));
    EXPECT_TRUE(lock_free(c.to));
    std::string tmp = dir + "/.tmp." + std::to_string(getpid());
    rmdir((tmp + "/x").c_str());
    rmdir(tmp.c_str());
    // With the obstacle gone the same move goes through.
    EXPECT_EQ(call(c.call, vsess, inv.c_str()), 0);
    EXPECT_TRUE(holds(c.to, inv.c_str()));
    EXPECT_FALSE(holds(c.from, inv.c_str()));
  }
}

TEST_F(MoveFailure, SourceRecordUnusable) {
  accept_all();
  struct Case {
    const char *inv;
    std::string bytes;
    int code;
    const char *text;
    const char *log;
  };
  const Case cases[] = {
      {"garbled", "TOLADB\0001\0GARBLEDX\0no end"s, 128, "text {unable to unpack transaction}",
       "Problem unpacking transaction garbled"},
      {"huge", std::string(11000, 'x'), -5, "text {unable to fetch transaction}",
       "Unable to fetch transaction huge"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.inv);
    file_raw(2, c.inv, c.bytes);
    auto before = snapshot(2);
    LogCapture cap;
    EXPECT_EQ(px_sale(vsess, c.inv), c.code);
    EXPECT_EQ(text(), c.text);
    EXPECT_TRUE(cap.contains(c.log)) << cap.dump();
    EXPECT_EQ(snapshot(2), before);
    EXPECT_FALSE(holds(4, c.inv));
    EXPECT_TRUE(lock_free(2));
  }
}

TEST_F(MoveFailure, TargetQueueCannotBeLocked) {
  accept_all();
  file(1, card("nolock"));
  auto before = snapshot(1);
  px_queue ready = sess->ready;
  sess->ready = nullptr;  // as when the queue could not be opened
  LogCapture cap;
  EXPECT_EQ(px_sale(vsess, "nolock"), -5);
  sess->ready = ready;
  EXPECT_EQ(text(), "text {unable to lock database}");
  EXPECT_TRUE(cap.contains("Unable to lock database to store transaction nolock")) << cap.dump();
  EXPECT_EQ(snapshot(1), before);
  EXPECT_TRUE(lock_free(1));
}

// Moved by another process between the state search and the lock: not
// found under the lock, and left where the other process put it.
TEST_F(MoveFailure, MovedAwayMeanwhile) {
  accept_all();
  file(2, card("moved"));
  LogCapture cap;
  int r = race_after_search(
      2, [this] { return px_sale(vsess, "moved"); },
      [this](px_queue auth) {
        px_queue_item qi = px_queue_find_item(auth, "moved");
        if (!qi) _exit(2);
        if (px_queue_put(queue(64), qi->buf, qi->size, qi->primary_key) < 1) _exit(3);
        px_queue_item_delete(auth, qi);
      });
  EXPECT_EQ(r, -5);
  EXPECT_EQ(text(), "text {unable to find transaction}");
  EXPECT_TRUE(cap.contains("NonFatal error: Unable to find transaction moved\n")) << cap.dump();
  for (int bit : kAllStates) EXPECT_EQ(holds(bit, "moved"), bit == 64) << queue_name(bit);
  EXPECT_TRUE(lock_free(2));
}

TEST_F(MoveFailure, DeleteOfAnUnreadableItemStillWorks) {
  file_raw(128, "junk", "not a record");
  EXPECT_EQ(px_delete(vsess, "junk"), 0);
  EXPECT_EQ(text(), "");
  EXPECT_FALSE(holds(128, "junk"));
}

// A transaction in two queues (a move cut between put and delete) is seen
// where the search finds it first, and moves on from there.
TEST_F(MoveTest, LeftoverInTwoQueues) {
  accept_all();
  file(1, card("twice"));
  file(16, card("twice"));
  EXPECT_EQ(px_add(vsess, "twice", PX_ARG_AMOUNT, "1.00"), -4);
  EXPECT_EQ(text(), "text {not valid for this transaction}");
  EXPECT_EQ(px_auth(vsess, "twice"), -3);
}

TEST_F(MoveTest, NullSession) {
  for (Call c : {AUTH, SALE, RETURN, VOID, REVERSE, DELETE}) EXPECT_EQ(call(c, nullptr, "x"), -7) << kCallNames[c];
}

}  // namespace
