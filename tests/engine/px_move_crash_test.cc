// Moves cut by kill -9 at every step of their puts and deletes -- the
// merchant's moves, px_cancel, and the engine's filings -- followed by what
// a merchant then does (status, the move again), by the real daemon
// pxuploader and the real settlement program pxupload, against a dialdemo
// host over TCP that logs every request: each transaction ends in exactly
// one state, is counted and listed once, and reaches the host once.  And
// merchant processes killed at random while the daemon runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "px_api_text.h"
#include "px_api_upload.h"
#include "px_filing.h"
#include "px_move.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "px_sinit.h"
#include "px_xaction_item.h"
#include "sim.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace dd = sim::dialdemo;
using tola_test::Background;
using tola_test::card_xaction;
using tola_test::ConfigDir;
using tola_test::eventually;
using tola_test::queue_invoices;
using tola_test::queue_put;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kCard[] = "4111111111111111";
constexpr int kStates[] = {PX_STATE_NEW,    PX_STATE_AUTH,   PX_STATE_READY,  PX_STATE_DONE,
                           PX_STATE_UNAUTH, PX_STATE_DENIED, PX_STATE_REVIEW, PX_STATE_BAD};

// Every step of a move's put and delete, and its journal.
const char *const kMovePoints[] = {"journal:written",  "put:index-written", "put:temp-written",
                                   "put:linked",       "put:temp-removed",  "put:dir-synced",
                                   "put:key-written",  "put:done",          "delete:head-written",
                                   "delete:item-removed", "delete:key-removed", "delete:done"};

std::string dollars(int cents) {
  char b[32];
  snprintf(b, sizeof b, "%d.%02d", cents / 100, cents % 100);
  return b;
}

// A dialdemo host on 127.0.0.1 approving everything, and a configuration
// that reaches it.
struct Scene {
  Scene() {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", host.endpoint());
    cfg.write();
  }
  ~Scene() { host.stop(); }
  px_session open() const {
    auto s = static_cast<px_session>(px_init(cfg.name().c_str()));
    EXPECT_NE(s, nullptr) << px_initerror;
    return s;
  }
  // The requests of one amount, by kind ("1" authorization, "3" sale, ...).
  std::string requests(int cents) const {
    std::string kinds;
    for (const auto &e : log->entries())
      if (e.request.amount == dollars(cents)) kinds += e.request.kind;
    return kinds;
  }
  // Whether the daemon has its stop handlers in place: it has reported
  // past its start.
  bool daemon_up() const {
    std::string r = tola_test::read_file(cfg.datadir() + ".dstat");
    return !r.empty() && r.find("task {initializing}") == std::string::npos;
  }
  // The daemon until unauth is empty, stopped then.
  void daemon() const {
    unlink((cfg.datadir() + ".dstat").c_str());  // an engine run in this test may have left one
    Background d({"pxuploader", cfg.name()});
    EXPECT_TRUE(eventually([&] { return daemon_up(); }, kHang)) << d.err();
    EXPECT_TRUE(eventually([&] { return queue_invoices(cfg.name(), "unauth").empty(); }, kHang)) << d.err();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
  }
  void settle() const {
    auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  std::shared_ptr<dd::Log> log = std::make_shared<dd::Log>();
  sim::TcpHost host{dd::host(nullptr, log), sim::Parity::even7};
  ConfigDir cfg{"dialdemo"};
};

// How many state queues hold the invoice.
int copies(px_session s, const std::string &inv) {
  int n = 0;
  for (int bit : kStates) {
    if (px_queue_item qi = px_queue_find_item(px_session_queue(s, bit), inv.c_str())) {
      px_queue_item_close(px_session_queue(s, bit), qi);
      ++n;
    }
  }
  return n;
}

// Every invoice as px_lookup lists it, with how often it is listed.
std::map<std::string, int> listed(px_session s) {
  std::map<std::string, int> seen;
  for (int bit : kStates) {
    for (int i = 1;; ++i) {
      if (px_lookup(s, bit, i) != 0) break;
      std::string inv = px_textvalue(s);
      if (inv == "NONE") break;
      ++seen[inv];
    }
  }
  return seen;
}

// A child of this process lets go of every descriptor it inherited: the
// host's sockets among them, which would otherwise keep a connection that
// the host closed open for the engine at the other end.
void own_descriptors_only() {
  for (int fd = 3; fd < 1024; ++fd) close(fd);
}

// ------------------------------------------------------- the kill switch

// The point a child dies at, once armed: a merchant's move arms when its
// validator accepts, an engine's filing when it writes its journal, so
// that no earlier step of the same process (completing what an earlier
// child left) can be taken for it.
const char *g_point = nullptr;
bool g_armed = false;
// Armed once the exchange is over and its answer is to be filed.
bool g_arm_at_filing = false;

void kill_at(const char *point) {
  if (g_arm_at_filing && (strcmp(point, "online:answered") == 0 || strcmp(point, "settle:answered") == 0))
    g_armed = true;
  if (g_armed && g_point && strcmp(point, g_point) == 0) raise(SIGKILL);
}

void install_kill(const char *point) {
  g_point = point;
  tola_test::on_fault(kill_at);
}

px_validator g_inner = nullptr;
int arming(px_session s, px_xaction x) {
  int r = g_inner ? g_inner(s, x) : 0;
  if (r == 1) g_armed = true;
  return r;
}

int accept(px_session s, px_xaction) {
  px_apitext_clear(s);
  return 1;
}

// ------------------------------------------------------- merchant moves

enum class Kind { Auth, SaleNew, Return, SaleAuth, Void, Reverse };

struct MoveCase {
  const char *name;
  Kind kind;
  int from, to;  // the move's states
  int final;     // after the daemon and the settlement
  char sent;     // the one request the host gets: its kind
  int turn;      // which of the merchant's next steps follows which cut
};
void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

const MoveCase kMoveCases[] = {
    {"auth", Kind::Auth, PX_STATE_NEW, PX_STATE_UNAUTH, PX_STATE_AUTH, '1', 0},
    {"sale_from_new", Kind::SaleNew, PX_STATE_NEW, PX_STATE_READY, PX_STATE_DONE, '3', 1},
    {"return", Kind::Return, PX_STATE_NEW, PX_STATE_READY, PX_STATE_DONE, '4', 2},
    {"sale_from_auth", Kind::SaleAuth, PX_STATE_AUTH, PX_STATE_READY, PX_STATE_DONE, '3', 0},
    {"void", Kind::Void, PX_STATE_DONE, PX_STATE_READY, PX_STATE_DONE, '1', 1},
    {"reverse", Kind::Reverse, PX_STATE_AUTH, PX_STATE_UNAUTH, PX_STATE_AUTH, '2', 2},
};

px_validator _val::*slot_of(Kind k) {
  switch (k) {
    case Kind::Auth: return &_val::px_auth;
    case Kind::SaleNew:
    case Kind::SaleAuth: return &_val::px_sale;
    case Kind::Return: return &_val::px_return;
    case Kind::Void: return &_val::px_void;
    case Kind::Reverse: return &_val::px_reverse;
  }
  return &_val::px_auth;
}

int call(Kind k, px_session s, const char *inv) {
  switch (k) {
    case Kind::Auth: return px_auth(s, inv);
    case Kind::SaleNew:
    case Kind::SaleAuth: return px_sale(s, inv);
    case Kind::Return: return px_return(s, inv);
    case Kind::Void: return px_void(s, inv);
    case Kind::Reverse: return px_reverse(s, inv);
  }
  return 999;
}

// A session as the merchant's: voids are this processor's to refuse, so
// the test accepts them to reach the move.
px_session merchant(const Scene &sc) {
  px_session s = sc.open();
  if (s) s->val.px_void = accept;
  return s;
}

// The transaction where the move starts.
void prepare(px_session s, const MoveCase &m, const std::string &inv, int cents) {
  if (m.from == PX_STATE_NEW) {
    ASSERT_EQ(px_new(s, inv.c_str()), 0);
    ASSERT_EQ(px_add(s, inv.c_str(), PX_ARG_AMOUNT, dollars(cents).c_str()), 0);
    ASSERT_EQ(px_add(s, inv.c_str(), PX_ARG_CARDNUM, kCard), 0);
    ASSERT_EQ(px_add(s, inv.c_str(), PX_ARG_EXPDATE, "1230"), 0);
    if (m.kind == Kind::SaleNew) {
      ASSERT_EQ(px_add(s, inv.c_str(), PX_ARG_ACODE, "123456"), 0);
    }
    return;
  }
  // As the daemon files an approval, or settlement a sale.
  auto x = card_xaction(inv, kCard, cents, PX_CODE_SALE);
  strcpy(x.authcode, "654321");
  x.time.auth = x.time.creat + 1;
  x.hasresult = 1;
  if (m.from == PX_STATE_DONE) x.time.done = x.time.ready + 1;
  queue_put(px_session_queue(s, m.from), x);
}

struct KillArg {
  const Scene *scene;
  const MoveCase *m;
  std::string inv;
  const char *point;
};

void kill_move(void *p) {
  auto *a = static_cast<KillArg *>(p);
  own_descriptors_only();
  px_session s = merchant(*a->scene);
  if (!s) _exit(3);
  px_validator _val::*slot = slot_of(a->m->kind);
  g_inner = s->val.*slot;
  s->val.*slot = arming;
  install_kill(a->point);
  int r = call(a->m->kind, s, a->inv.c_str());
  _exit(r == 0 ? 10 : 11);  // the point was not reached
}

class MerchantMoveCrash : public testing::TestWithParam<MoveCase> {};

TEST_P(MerchantMoveCrash, OneStateCountedOnceSentOnce) {
  const MoveCase &m = GetParam();
  Scene sc;
  std::vector<std::string> invs;
  std::map<std::string, int> cents;
  {
    px_session s = merchant(sc);
    ASSERT_NE(s, nullptr);
    for (size_t n = 0; n < std::size(kMovePoints); ++n) {
      std::string inv = "V" + std::to_string(n);
      invs.push_back(inv);
      cents[inv] = 1001 + static_cast<int>(n);
      prepare(s, m, inv, cents[inv]);
    }
    px_done(s);
  }
  px_session s = merchant(sc);
  ASSERT_NE(s, nullptr);
  for (size_t i = 0; i < invs.size(); ++i) {
    SCOPED_TRACE(std::string("killed at ") + kMovePoints[i]);
    const char *inv = invs[i].c_str();
    KillArg arg{&sc, &m, invs[i], kMovePoints[i]};
    ASSERT_EQ(tola_test::run_child(kill_move, &arg), 128 + SIGKILL);
    // What the merchant does next, one of three ways in turn (each cut
    // meets each way in two of the moves).
    switch ((i + static_cast<size_t>(m.turn)) % 3) {
      case 0:
        // The move again: it completes the cut move, 0, and no second copy.
        EXPECT_EQ(call(m.kind, s, inv), 0) << px_textvalue(s);
        break;
      case 1:
        // A status: the cut move is completed; the state is its target.
        EXPECT_EQ(px_status(s, inv), m.to) << px_textvalue(s);
        break;
      case 2: {
        // A count and a listing: every transaction once.
        EXPECT_EQ(px_count(s, PX_STATE_ALL), static_cast<int>(invs.size())) << px_textvalue(s);
        auto seen = listed(s);
        EXPECT_EQ(seen.size(), invs.size());
        for (const auto &[listed_inv, times] : seen) EXPECT_EQ(times, 1) << listed_inv;
        break;
      }
    }
    EXPECT_EQ(px_status(s, inv), m.to) << px_textvalue(s);
    EXPECT_EQ(copies(s, inv), 1);
  }
  for (size_t i = 0; i < invs.size(); ++i) {
    SCOPED_TRACE(std::string("killed at ") + kMovePoints[i]);
    const char *inv = invs[i].c_str();
    // The move asked again now is refused as from its target: nothing moves.
    EXPECT_NE(call(m.kind, s, inv), 0);
    EXPECT_EQ(px_status(s, inv), m.to) << px_textvalue(s);
    EXPECT_EQ(copies(s, inv), 1);
  }
  EXPECT_EQ(px_count(s, PX_STATE_ALL), static_cast<int>(invs.size()));
  px_done(s);

  sc.daemon();
  sc.settle();
  sc.host.stop();
  EXPECT_EQ(sc.host.failures(), "");
  s = merchant(sc);
  ASSERT_NE(s, nullptr);
  for (size_t i = 0; i < invs.size(); ++i) {
    SCOPED_TRACE(std::string("killed at ") + kMovePoints[i]);
    EXPECT_EQ(px_status(s, invs[i].c_str()), m.final) << px_textvalue(s);
    EXPECT_EQ(copies(s, invs[i]), 1);
    EXPECT_EQ(sc.requests(cents[invs[i]]), std::string(1, m.sent));
  }
  EXPECT_EQ(px_count(s, PX_STATE_ALL), static_cast<int>(invs.size()));
  for (const auto &[inv, times] : listed(s)) EXPECT_EQ(times, 1) << inv;
  px_done(s);
}

INSTANTIATE_TEST_SUITE_P(Moves, MerchantMoveCrash, testing::ValuesIn(kMoveCases),
                         [](const testing::TestParamInfo<MoveCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ px_cancel

struct CancelArg {
  const Scene *scene;
  std::string inv;
  const char *point;
};

void kill_cancel(void *p) {
  auto *a = static_cast<CancelArg *>(p);
  own_descriptors_only();
  px_session s = a->scene->open();
  if (!s) _exit(3);
  g_armed = true;
  install_kill(a->point);
  px_cancel(s, a->inv.c_str());
  _exit(10);
}

// A cancel cut at any step of its delete: the transaction is then waiting
// or gone, and once cancelled again gone for good; the daemon never sends it.
TEST(CancelCrash, GoneOrWaitingNeverSent) {
  Scene sc;
  const char *const points[] = {"delete:head-written", "delete:item-removed", "delete:key-removed", "delete:done"};
  for (int from : {PX_STATE_UNAUTH, PX_STATE_READY}) {
    px_session s = sc.open();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(points[i]) + (from == PX_STATE_UNAUTH ? " in unauth" : " in ready"));
      const std::string inv = "C" + std::to_string(from) + "-" + std::to_string(i);
      const int cents = 2000 + from * 10 + i;
      auto x = card_xaction(inv, kCard, cents, from == PX_STATE_UNAUTH ? PX_CODE_AUTH : PX_CODE_SALE);
      strcpy(x.authcode, "654321");
      queue_put(px_session_queue(s, from), x);
      CancelArg arg{&sc, inv, points[i]};
      ASSERT_EQ(tola_test::run_child(kill_cancel, &arg), 128 + SIGKILL);
      int st = px_status(s, inv.c_str());
      EXPECT_TRUE(st == from || st == PX_STATE_NONE) << st;
      EXPECT_EQ(copies(s, inv), st == from ? 1 : 0);
      EXPECT_EQ(px_cancel(s, inv.c_str()), st == from ? 0 : -4) << px_textvalue(s);
      EXPECT_EQ(px_status(s, inv.c_str()), PX_STATE_NONE);
      EXPECT_EQ(copies(s, inv), 0);
    }
    EXPECT_EQ(px_count(s, PX_STATE_ALL), 0) << px_textvalue(s);
    px_done(s);
  }
  // Something to send, so that the daemon and the settlement really run.
  {
    px_session s = sc.open();
    ASSERT_NE(s, nullptr);
    queue_put(s->unauth, card_xaction("LIVE1", kCard, 3001, PX_CODE_AUTH));
    queue_put(s->ready, card_xaction("LIVE2", kCard, 3002, PX_CODE_SALE));
    px_done(s);
  }
  sc.daemon();
  sc.settle();
  sc.host.stop();
  EXPECT_EQ(sc.host.failures(), "");
  for (const auto &e : sc.log->entries())
    EXPECT_TRUE(e.request.amount == "30.01" || e.request.amount == "30.02") << e.request.amount;
  EXPECT_EQ(sc.log->entries().size(), 2u);
}

// ------------------------------------------------------- engine filings

struct FilingArg {
  const Scene *scene;
  int flags;
  const char *point;
};

void kill_filing(void *p) {
  auto *a = static_cast<FilingArg *>(p);
  own_descriptors_only();
  px_session s = px_sinit(a->scene->cfg.name().c_str());
  if (!s) _exit(3);
  s->prophase = a->flags == PX_UPLOAD_ONLINE ? PX_PHASE_DAEMON : PX_PHASE_UPLOAD;
  g_arm_at_filing = true;
  install_kill(a->point);
  px_upload(s, a->flags);
  _exit(10);
}

struct FilingCase {
  const char *name;
  int flags, from, to;
  int code;
  char sent;
  const char *stored;  // the engine's own stop point between put and delete
};
void PrintTo(const FilingCase &c, std::ostream *os) { *os << c.name; }

class FilingCrashE2E : public testing::TestWithParam<FilingCase> {};

// The engine killed at each step of filing an answered transaction: the
// answer is filed from the journal, the transaction is never sent again.
TEST_P(FilingCrashE2E, AnswerFiledOnceNeverSentAgain) {
  const FilingCase &c = GetParam();
  Scene sc;
  std::vector<const char *> points(std::begin(kMovePoints), std::end(kMovePoints));
  points.push_back(c.stored);
  std::vector<std::string> invs;
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(std::string("killed at ") + points[i]);
    const std::string inv = "E" + std::to_string(i);
    invs.push_back(inv);
    {
      px_session s = sc.open();
      ASSERT_NE(s, nullptr);
      auto x = card_xaction(inv, kCard, 4001 + static_cast<int>(i), c.code);
      strcpy(x.authcode, "654321");
      queue_put(px_session_queue(s, c.from), x);
      px_done(s);
    }
    // Each child first completes what the one before left, sends nothing
    // again, then sends this one and is killed filing it.
    FilingArg arg{&sc, c.flags, points[i]};
    ASSERT_EQ(tola_test::run_child(kill_filing, &arg), 128 + SIGKILL);
  }
  {
    px_session s = sc.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(px_count(s, PX_STATE_ALL), static_cast<int>(invs.size())) << px_textvalue(s);
    for (const auto &[inv, times] : listed(s)) EXPECT_EQ(times, 1) << inv;
    px_done(s);
  }
  sc.daemon();
  sc.settle();
  sc.host.stop();
  EXPECT_EQ(sc.host.failures(), "");
  px_session s = sc.open();
  ASSERT_NE(s, nullptr);
  for (size_t i = 0; i < invs.size(); ++i) {
    SCOPED_TRACE(std::string("killed at ") + points[i]);
    EXPECT_EQ(px_status(s, invs[i].c_str()), c.to) << px_textvalue(s);
    EXPECT_EQ(copies(s, invs[i]), 1);
    EXPECT_EQ(sc.requests(4001 + static_cast<int>(i)), std::string(1, c.sent));
  }
  EXPECT_EQ(px_count(s, PX_STATE_ALL), static_cast<int>(invs.size()));
  px_done(s);
}

INSTANTIATE_TEST_SUITE_P(
    Filings, FilingCrashE2E,
    testing::Values(FilingCase{"online", PX_UPLOAD_ONLINE, PX_STATE_UNAUTH, PX_STATE_AUTH, PX_CODE_AUTH, '1',
                               "online:stored"},
                    FilingCase{"settlement", PX_UPLOAD_OFFLINE, PX_STATE_READY, PX_STATE_DONE, PX_CODE_SALE, '3',
                               "settle:stored"}),
    [](const testing::TestParamInfo<FilingCase> &i) { return std::string(i.param.name); });

// ------------------------- the mover and the recovery complete alike

// Every file under the data directory, with its bytes.
std::map<std::string, std::string> files_of(const ConfigDir &cfg) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto &f : fs::recursive_directory_iterator(cfg.datadir()))
    if (f.is_regular_file())
      out[fs::relative(f.path(), cfg.datadir()).string()] = tola_test::read_file(f.path().string());
  return out;
}

struct AlikeCase {
  const char *name;
  int from, to;  // `to` == `from`: stored back in place of its item
  int code;
  bool engine;   // an engine's filing in its reservation, else a merchant's move
};
void PrintTo(const AlikeCase &c, std::ostream *os) { *os << c.name; }

struct AlikeArg {
  const Scene *scene;
  const AlikeCase *c;
  bool die;  // killed once the move is written down, before its put
};

// Moves the one record of c->from, marked as the host approved it, into
// c->to, as its mover does.
void move_one(void *p) {
  auto *a = static_cast<AlikeArg *>(p);
  own_descriptors_only();
  if (a->die) {
    g_armed = true;
    install_kill("journal:written");
  }
  px_session s = px_sinit(a->scene->cfg.name().c_str());
  if (!s) _exit(3);
  px_queue from = px_session_queue(s, a->c->from), to = px_session_queue(s, a->c->to);
  if (px_move_lock(s, from) != 0) _exit(4);
  px_queue_item it = px_queue_find_item(from, "A1");
  px_xaction_rec x;
  if (!it || px_xaction_read_item(from, it, &x) != PX_XREAD_OK) _exit(5);
  px_queue_item_close(from, it);
  strcpy(x.authcode, "654321");
  x.sent = 1;
  bool moved = false;
  if (a->c->engine) {
    px_xaction xp = &x;
    moved = px_filing_reserve(s, from, &xp, nullptr, 1, 1) == px_outcome::ok &&
            px_filing_move(s, xp, to, from, nullptr, nullptr) == px_outcome::ok &&
            px_filing_release(s, from) == px_outcome::ok;
  } else {
    std::string buf(static_cast<size_t>(px_xaction_packed_max()), '\0');
    const int n = px_xaction_pack(buf.data(), &x, static_cast<int>(buf.size()));
    px_move_item m{to, x.data.retail.invoice, buf.data(), n, nullptr};
    moved = n > 0 && px_move_run(s, from, &m, 1, to == from ? PX_MOVE_KEEP : PX_MOVE_LOCK_TARGETS, nullptr, nullptr,
                                 nullptr) == 0;
  }
  px_queue_unlockqueue(from);
  _exit(moved ? 10 : 11);
}

// The files a move leaves, completed by its mover at once, or by the next
// holder of the lock after the mover died with the move written down.
std::map<std::string, std::string> moved_once(const AlikeCase &c, bool die) {
  Scene sc;
  {
    px_session s = sc.open();
    if (!s) return {};
    // The same record in both runs, whatever the clock says.
    px_xaction_rec x = card_xaction("A1", kCard, 2501, c.code);
    x.time.creat = 1700000000;
    x.time.ready = 1700000030;
    queue_put(px_session_queue(s, c.from), x);
    px_done(s);
  }
  AlikeArg arg{&sc, &c, die};
  EXPECT_EQ(tola_test::run_child(move_one, &arg), die ? 128 + SIGKILL : 10);
  px_session s = sc.open();
  if (!s) return {};
  if (die) {
    // Cut before its put: the recovery makes it whole.
    EXPECT_TRUE(px_queue_journal_pending(px_session_queue(s, c.from)));
    if (c.to != c.from) {
      EXPECT_FALSE(px_queue_has_key(px_session_queue(s, c.to), "A1"));
    }
    EXPECT_EQ(px_move_lock(s, px_session_queue(s, c.from)), 0);
    px_queue_unlockqueue(px_session_queue(s, c.from));
  }
  EXPECT_EQ(px_status(s, "A1"), c.to) << px_textvalue(s);
  EXPECT_EQ(copies(s, "A1"), 1);
  px_done(s);
  return files_of(sc.cfg);
}

class MoverAndRecovery : public testing::TestWithParam<AlikeCase> {};

// A move completed by the one who wrote it down leaves byte for byte the
// files that its completion after a crash leaves.
TEST_P(MoverAndRecovery, LeaveTheSameFiles) {
  const AlikeCase &c = GetParam();
  const auto mover = moved_once(c, false);
  const auto recovered = moved_once(c, true);
  ASSERT_FALSE(mover.empty());
  for (const auto &[name, bytes] : mover) {
    const auto r = recovered.find(name);
    if (r == recovered.end()) {
      ADD_FAILURE() << name << " left by the mover only";
      continue;
    }
    EXPECT_EQ(r->second, bytes) << name;
  }
  for (const auto &[name, bytes] : recovered)
    if (!mover.count(name)) ADD_FAILURE() << name << " left by the recovery only";
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MoverAndRecovery,
    testing::Values(AlikeCase{"merchant", PX_STATE_AUTH, PX_STATE_READY, PX_CODE_SALE, false},
                    AlikeCase{"stored_back", PX_STATE_READY, PX_STATE_READY, PX_CODE_SALE, false},
                    AlikeCase{"online", PX_STATE_UNAUTH, PX_STATE_AUTH, PX_CODE_AUTH, true},
                    AlikeCase{"settlement", PX_STATE_READY, PX_STATE_DONE, PX_CODE_SALE, true}),
    [](const testing::TestParamInfo<AlikeCase> &i) { return std::string(i.param.name); });

// ------------------------------------- a cut move whose journal is lost

// An item of an invoice: its number, its file, what the file holds.
struct Held {
  long n = 0;
  std::string path, bytes;
};
Held held(px_session s, int bit, const std::string &inv) {
  Held h;
  px_queue q = px_session_queue(s, bit);
  if (px_queue_item qi = px_queue_find_item(q, inv.c_str())) {
    h.n = static_cast<long>(qi->indexno);
    px_queue_item_close(q, qi);
    h.path = std::string(q->qdpath) + "/" + std::to_string(h.n);
    h.bytes = tola_test::read_file(h.path);
  }
  return h;
}

std::string key_of(const std::string &inv) {
  char key[PX_INVOICE_KEY_LEN + 1];
  px_queue_invoicekey(inv.c_str(), key);
  return key;
}

// What was set aside since `before` (the names in the directory then):
// the one new path, "" when none or more came.
std::string set_aside(const std::string &dir, const std::vector<std::string> &before) {
  std::vector<std::string> now = tola_test::names_in(dir), added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  return added.size() == 1 ? dir + "/" + added[0] : "";
}

// Whether this process or a program it ran logged `text`.
bool said(const tola_test::LogCapture &log, const tola_test::ProgramLog &programs, const std::string &text) {
  return log.contains(text) || programs.contains(text);
}

// px_auth killed between its put into unauth and its delete from new; the
// transaction then stands in both, and new.move tells which counts.
void cut_auth(const Scene &sc, px_session s, const std::string &inv, int cents) {
  prepare(s, kMoveCases[0], inv, cents);
  KillArg arg{&sc, &kMoveCases[0], inv, "put:done"};
  ASSERT_EQ(tola_test::run_child(kill_move, &arg), 128 + SIGKILL);
  ASSERT_EQ(copies(s, inv), 2);
}

// One bit of the journal changed: its k-th of `count` bits spread from its
// first to its last.
void flip(const std::string &path, int k, int count) {
  std::string text = tola_test::read_file(path);
  ASSERT_FALSE(text.empty());
  const size_t bit = static_cast<size_t>(k) * (text.size() * 8 - 1) / static_cast<size_t>(count - 1);
  text[bit / 8] = static_cast<char>(text[bit / 8] ^ (1 << (bit % 8)));
  tola_test::write_file(path, text);
}

enum class Meeter { px_status, pxupload, pxuploader };
const char *const kMeeterNames[] = {"px_status", "pxupload", "pxuploader"};
constexpr int kFlips = 12;

class LostJournal : public testing::TestWithParam<Meeter> {};

// The cut move's journal with one bit changed: whichever program meets it
// first -- a merchant's px_status, the settlement program, the daemon --
// says it and empties it, and settles the two copies from the queue files:
// the one in unauth stands, the one in new is set aside whole in
// "<data>/damaged", a log line naming both.  Nothing stands in two queues,
// and each transaction is authorized once.
TEST_P(LostJournal, TheLaterCopyStandsTheOtherIsSetAside) {
  const Meeter who = GetParam();
  Scene sc;
  tola_test::ProgramLog programs;
  tola_test::LogCapture log;
  px_session s = merchant(sc);
  ASSERT_NE(s, nullptr);
  const std::string journal = sc.cfg.datadir() + "/new.move", damaged = sc.cfg.datadir() + "/damaged";
  std::vector<std::string> invs;
  for (int k = 0; k < kFlips; ++k) {
    const std::string inv = "U" + std::to_string(k);
    SCOPED_TRACE(inv + ", bit " + std::to_string(k) + " of " + std::to_string(kFlips));
    invs.push_back(inv);
    ASSERT_NO_FATAL_FAILURE(cut_auth(sc, s, inv, 6001 + k));
    const Held early_copy = held(s, PX_STATE_NEW, inv), late = held(s, PX_STATE_UNAUTH, inv);
    ASSERT_NO_FATAL_FAILURE(flip(journal, k, kFlips));
    const std::vector<std::string> before = tola_test::names_in(damaged);
    int state = PX_STATE_UNAUTH;
    switch (who) {
      case Meeter::px_status:
        EXPECT_EQ(px_status(s, inv.c_str()), PX_STATE_UNAUTH) << px_textvalue(s);
        break;
      case Meeter::pxupload: {
        const auto r = tola_test::run_program({"pxupload", sc.cfg.name()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        break;
      }
      case Meeter::pxuploader:
        sc.daemon();
        state = PX_STATE_AUTH;
        break;
    }
    EXPECT_EQ(tola_test::read_file(journal), "");
    EXPECT_EQ(copies(s, inv), 1);
    EXPECT_EQ(px_status(s, inv.c_str()), state) << px_textvalue(s);
    // Numbered "new.<n>", or "new.<n>.<k>" after an earlier item of its number.
    const std::string aside = set_aside(damaged, before);
    EXPECT_EQ(aside.rfind(damaged + "/new." + std::to_string(early_copy.n), 0), 0u) << aside;
    EXPECT_EQ(tola_test::read_file(aside), early_copy.bytes) << "not set aside whole";
    EXPECT_TRUE(said(log, programs,
                     "'" + key_of(inv) + "' stood in 'new' (item '" + early_copy.path + "') and in 'unauth' (item '" +
                         late.path + "'): the one in 'unauth', the later state, stands, and the one in 'new' is set "
                         "aside as '" + aside + "'"))
        << programs.dump();
  }
  EXPECT_EQ(px_count(s, PX_STATE_ALL), kFlips) << px_textvalue(s);
  px_done(s);
  sc.daemon();
  sc.host.stop();
  EXPECT_EQ(sc.host.failures(), "");
  s = merchant(sc);
  ASSERT_NE(s, nullptr);
  for (int k = 0; k < kFlips; ++k) {
    SCOPED_TRACE(invs[static_cast<size_t>(k)]);
    EXPECT_EQ(px_status(s, invs[static_cast<size_t>(k)].c_str()), PX_STATE_AUTH);
    EXPECT_EQ(copies(s, invs[static_cast<size_t>(k)]), 1);
    EXPECT_EQ(sc.requests(6001 + k), "1");
  }
  for (const auto &[inv, times] : listed(s)) EXPECT_EQ(times, 1) << inv;
  px_done(s);
}

INSTANTIATE_TEST_SUITE_P(Meeters, LostJournal,
                         testing::Values(Meeter::px_status, Meeter::pxupload, Meeter::pxuploader),
                         [](const testing::TestParamInfo<Meeter> &i) {
                           return std::string(kMeeterNames[static_cast<int>(i.param)]);
                         });

// The copy in unauth no whole record of the transaction (its file damaged,
// its data no record, another invoice's record, another amount): with the
// journal lost, the copy in new stands and the one in unauth is set aside.
struct LateDamage {
  const char *name;
  void (*apply)(px_session s, const std::string &inv, const std::string &item);
  const char *why;
};

// Writes `x` as the item file `item` of the invoice's key.
void rewrite(const std::string &inv, const std::string &item, px_xaction_rec x) {
  std::string data(static_cast<size_t>(px_xaction_packed_max()), '\0');
  data.resize(static_cast<size_t>(px_xaction_pack(data.data(), &x, static_cast<int>(data.size()))));
  tola_test::write_file(item, key_of(inv) + "\n" + std::to_string(data.size()) + "\n" + data);
}

const LateDamage kLateDamages[] = {
    {"amount",
     [](px_session s, const std::string &inv, const std::string &item) {
       auto x = tola_test::queue_get(s->unauth, inv);
       ASSERT_TRUE(x);
       x->amount += 1;
       rewrite(inv, item, *x);
     },
     "its amount is not the other's"},
    {"not_a_record",
     [](px_session, const std::string &inv, const std::string &item) {
       tola_test::write_file(item, key_of(inv) + "\n5\nhello");
     },
     "its data is no record"},
    {"another_invoice",
     [](px_session s, const std::string &inv, const std::string &item) {
       auto x = tola_test::queue_get(s->unauth, inv);
       ASSERT_TRUE(x);
       snprintf(x->data.retail.invoice, sizeof x->data.retail.invoice, "%s", "OTHERXXX");
       rewrite(inv, item, *x);
     },
     "its record is another invoice's"},
};

TEST(LostJournalLaterDamaged, TheEarlierCopyStandsTheLaterIsSetAside) {
  Scene sc;
  tola_test::LogCapture log;
  tola_test::ProgramLog programs;
  px_session s = merchant(sc);
  ASSERT_NE(s, nullptr);
  // Those of the item file, where the key file is whole, then the record's.
  std::vector<LateDamage> damages;
  for (const auto &d : tola_test::kItemDamages)
    if (strstr(d.kind, "keyfile") == nullptr)
      damages.push_back({d.kind, nullptr, "its file is damaged"});
  damages.insert(damages.end(), std::begin(kLateDamages), std::end(kLateDamages));
  std::vector<std::string> invs;
  for (size_t k = 0; k < damages.size(); ++k) {
    const LateDamage &d = damages[k];
    SCOPED_TRACE(d.name);
    const std::string inv = "D" + std::to_string(k);
    invs.push_back(inv);
    ASSERT_NO_FATAL_FAILURE(cut_auth(sc, s, inv, 7001 + static_cast<int>(k)));
    const Held early = held(s, PX_STATE_NEW, inv), late = held(s, PX_STATE_UNAUTH, inv);
    if (d.apply) {
      ASSERT_NO_FATAL_FAILURE(d.apply(s, inv, late.path));
    } else {
      for (const auto &row : tola_test::kItemDamages)
        if (strcmp(row.kind, d.name) == 0) row.apply(late.path, sc.cfg.queue("unauth") + "/i_" + key_of(inv));
    }
    ASSERT_NO_FATAL_FAILURE(flip(sc.cfg.datadir() + "/new.move", static_cast<int>(k), static_cast<int>(damages.size())));
    const std::string damaged = sc.cfg.datadir() + "/damaged";
    const std::vector<std::string> before = tola_test::names_in(damaged);
    EXPECT_EQ(px_status(s, inv.c_str()), PX_STATE_NEW) << px_textvalue(s);
    EXPECT_EQ(copies(s, inv), 1);
    struct stat st;
    const std::string aside = set_aside(damaged, before);
    EXPECT_EQ(aside.rfind(damaged + "/unauth." + std::to_string(late.n), 0), 0u) << aside;
    EXPECT_NE(lstat(late.path.c_str(), &st), 0) << "still in unauth";
    EXPECT_EQ(tola_test::read_file(early.path), early.bytes);
    EXPECT_TRUE(said(log, programs,
                     "'" + key_of(inv) + "' stood in 'new' (item '" + early.path + "') and in 'unauth' (item '" +
                         late.path + "'): the one in 'unauth', the later state, is no whole record of it (" + d.why +
                         "), so the one in 'new' stands, and the one in 'unauth' is set aside as '" + aside + "'"))
        << log.dump();
    // Authorized again, it is sent once.
    EXPECT_EQ(px_auth(s, inv.c_str()), 0) << px_textvalue(s);
  }
  px_done(s);
  sc.daemon();
  const auto r = tola_test::run_program({"pxupload", sc.cfg.name()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  sc.host.stop();
  EXPECT_EQ(sc.host.failures(), "");
  s = merchant(sc);
  ASSERT_NE(s, nullptr);
  for (size_t k = 0; k < invs.size(); ++k) {
    SCOPED_TRACE(damages[k].name);
    EXPECT_EQ(px_status(s, invs[k].c_str()), PX_STATE_AUTH);
    EXPECT_EQ(copies(s, invs[k]), 1);
    EXPECT_EQ(sc.requests(7001 + static_cast<int>(k)), "1");
  }
  px_done(s);
}

// Two copies left by a program that kept no journal: the settlement
// program keeps the one of the later state -- by their stamps, else by the
// order of the states -- and sets the other aside.
struct Twin {
  const char *name;
  int early, late;
  int code;
  // The two records, from one as the earlier state holds it.
  void (*make)(px_xaction_rec &early, px_xaction_rec &late);
};

const Twin kTwins[] = {
    {"authorization_cut", PX_STATE_NEW, PX_STATE_UNAUTH, PX_CODE_AUTH, [](px_xaction_rec &, px_xaction_rec &) {}},
    {"authorized", PX_STATE_UNAUTH, PX_STATE_AUTH, PX_CODE_AUTH,
     [](px_xaction_rec &, px_xaction_rec &l) { l.time.auth = l.time.creat + 2; }},
    {"reversed", PX_STATE_AUTH, PX_STATE_UNAUTH, PX_CODE_AUTH,
     [](px_xaction_rec &e, px_xaction_rec &l) {
       e.time.auth = l.time.auth = e.time.creat + 2;
       l.subtype.code = PX_CODE_REVERSE;
       l.time.ready = e.time.ready + 5;
     }},
    {"settled", PX_STATE_READY, PX_STATE_DONE, PX_CODE_SALE,
     [](px_xaction_rec &, px_xaction_rec &l) { l.time.done = l.time.ready + 3; }},
    {"voided", PX_STATE_DONE, PX_STATE_READY, PX_CODE_SALE,
     [](px_xaction_rec &e, px_xaction_rec &l) {
       e.time.done = l.time.done = e.time.ready + 3;
       l.subtype.code = PX_CODE_VOID;
       l.time.ready = e.time.done + 4;
     }},
    {"resent", PX_STATE_BAD, PX_STATE_READY, PX_CODE_SALE,
     [](px_xaction_rec &e, px_xaction_rec &l) { e.time.done = l.time.done = e.time.ready + 3; }},
};

TEST(TwoCopies, TheSettlementKeepsTheLaterState) {
  Scene sc;
  tola_test::ProgramLog programs;
  px_session s = merchant(sc);
  ASSERT_NE(s, nullptr);
  std::vector<std::pair<Held, Held>> items;
  for (size_t k = 0; k < std::size(kTwins); ++k) {
    const Twin &t = kTwins[k];
    const std::string inv = "W" + std::to_string(k);
    auto e = card_xaction(inv, kCard, 8001 + static_cast<int>(k), t.code), l = e;
    t.make(e, l);
    queue_put(px_session_queue(s, t.early), e);
    queue_put(px_session_queue(s, t.late), l);
    items.emplace_back(held(s, t.early, inv), held(s, t.late, inv));
  }
  px_done(s);
  const auto r = tola_test::run_program({"pxupload", sc.cfg.name()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  s = merchant(sc);
  ASSERT_NE(s, nullptr);
  for (size_t k = 0; k < std::size(kTwins); ++k) {
    const Twin &t = kTwins[k];
    SCOPED_TRACE(t.name);
    const std::string inv = "W" + std::to_string(k);
    const auto &[early, late] = items[k];
    const std::string e = px_stat2str(t.early), l = px_stat2str(t.late);
    const std::string aside = sc.cfg.datadir() + "/damaged/" + e + "." + std::to_string(early.n);
    EXPECT_EQ(tola_test::read_file(aside), early.bytes);
    EXPECT_TRUE(programs.contains("'" + key_of(inv) + "' stood in '" + e + "' (item '" + early.path +
                                  "') and in '" + l + "' (item '" + late.path + "'): the one in '" + l +
                                  "', the later state, stands, and the one in '" + e + "' is set aside as '" + aside +
                                  "'"))
        << programs.dump();
    EXPECT_EQ(copies(s, inv), 1);
  }
  px_done(s);
}

// ------------------------------------------------------- random kills

constexpr int kWorkers = 3;
constexpr int kPerWorker = 10;

std::string worker_invoice(int w, int i) { return "R" + std::to_string(w) + "X" + std::to_string(i); }
int worker_cents(int w, int i) { return 5000 + w * 100 + i; }

// A merchant process: brings each of its invoices on by its state --
// create and fill, authorize, and sell every even one once authorized --
// until each is where it ends; then exits 0.  Killed, it is started again
// and goes on from what px_status says.
void merchant_worker(const Scene *sc, int w) {
  px_session s = sc->open();
  if (!s) _exit(3);
  std::vector<bool> ended(kPerWorker, false);
  for (int round = 0; round < 100000; ++round) {
    bool finished = true, waiting = false;
    for (int i = 0; i < kPerWorker; ++i) {
      if (ended[static_cast<size_t>(i)]) continue;
      const std::string inv = worker_invoice(w, i);
      const char *v = inv.c_str();
      switch (px_status(s, v)) {
        case PX_STATE_NONE:
          px_new(s, v);
          [[fallthrough]];
        case PX_STATE_NEW:
          px_add(s, v, PX_ARG_AMOUNT, dollars(worker_cents(w, i)).c_str());
          px_add(s, v, PX_ARG_CARDNUM, kCard);
          px_add(s, v, PX_ARG_EXPDATE, "1230");
          px_auth(s, v);
          finished = false;
          break;
        case PX_STATE_UNAUTH:
          finished = false;
          waiting = true;
          break;
        case PX_STATE_AUTH:
          if (i % 2 == 0) {
            px_sale(s, v);
            finished = false;
          } else {
            ended[static_cast<size_t>(i)] = true;
          }
          break;
        default:
          ended[static_cast<size_t>(i)] = true;
          break;
      }
    }
    if (finished) _exit(0);
    if (waiting) tola_test::let_time_pass(100);  // the daemon's turn
  }
  _exit(4);
}

pid_t start_worker(const Scene &sc, int w) {
  pid_t pid = fork();
  if (pid == 0) {
    own_descriptors_only();
    merchant_worker(&sc, w);
  }
  return pid;
}

// Several merchant processes filing and moving while the daemon runs, each
// killed at random now and then and started again: no transaction is
// authorized or settled twice, each ends in one state, counted once.
TEST(RandomKills, MerchantsKilledWhileTheDaemonRuns) {
  Scene sc;
  Background daemon({"pxuploader", sc.cfg.name()});
  std::vector<pid_t> workers(kWorkers);
  for (int w = 0; w < kWorkers; ++w) workers[w] = start_worker(sc, w);
  std::mt19937 rng(20261214);
  int kills = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < until) {
    usleep(std::uniform_int_distribution<int>(2000, 40000)(rng));
    const int w = std::uniform_int_distribution<int>(0, kWorkers - 1)(rng);
    int st = 0;
    if (waitpid(workers[w], &st, WNOHANG) == workers[w]) {
      // Finished: started again, it has nothing left to do.
      workers[w] = start_worker(sc, w);
      continue;
    }
    kill(workers[w], SIGKILL);
    waitpid(workers[w], &st, 0);
    ++kills;
    workers[w] = start_worker(sc, w);
  }
  // Left alone, each finishes.
  for (int w = 0; w < kWorkers; ++w)
    EXPECT_EQ(tola_test::wait_child(workers[w], std::chrono::milliseconds(120000)), 0) << "worker " << w;
  EXPECT_GT(kills, 5);
  EXPECT_TRUE(eventually([&] { return queue_invoices(sc.cfg.name(), "unauth").empty(); }, kHang));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  sc.settle();
  sc.host.stop();
  EXPECT_EQ(sc.host.failures(), "");

  px_session s = sc.open();
  ASSERT_NE(s, nullptr);
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kPerWorker; ++i) {
      SCOPED_TRACE(worker_invoice(w, i));
      const std::string sent = sc.requests(worker_cents(w, i));
      EXPECT_EQ(sent, i % 2 == 0 ? "13" : "1") << "authorized or settled twice";
      EXPECT_EQ(px_status(s, worker_invoice(w, i).c_str()), i % 2 == 0 ? PX_STATE_DONE : PX_STATE_AUTH);
      EXPECT_EQ(copies(s, worker_invoice(w, i)), 1);
    }
  }
  EXPECT_EQ(px_count(s, PX_STATE_ALL), kWorkers * kPerWorker) << px_textvalue(s);
  auto seen = listed(s);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWorkers * kPerWorker));
  for (const auto &[inv, times] : seen) EXPECT_EQ(times, 1) << inv;
  px_done(s);
}

}  // namespace
