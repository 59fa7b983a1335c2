// Every state that a power loss may leave of a queue operation: the
// operation's file-system calls are recorded from a traced child, and each
// state that they may leave on disk (tola_fsmodel.h) is written into a
// directory and opened as the next process would: each key finds its older
// or its newer whole item, never a torn or foreign one, never nothing where
// both had one; once the operation returned, its newer item only, counted
// and walked once without any repair; and after the repairs (the rebuild, and for a move the next search of the
// invoice) every key stands in one queue, counted and walked once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "px_api_text.h"
#include "px_move.h"
#include "px_queue.h"
#include "px_session.h"
#include "tola.h"
#include "tola_fsmodel.h"
#include "tola_test.h"
#include "tola_trace.h"

namespace {

namespace fsm = tola_test::fsmodel;

// Where each key stands: queue name -> its item's data.
using Placement = std::map<std::string, std::string>;
using Placements = std::map<std::string, Placement>;

std::string shown(const std::string &bytes) {
  std::string s;
  for (unsigned char c : bytes.substr(0, 48)) {
    if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    }
  }
  return std::to_string(bytes.size()) + " bytes \"" + s + (bytes.size() > 48 ? "...\"" : "\"");
}

// Where a key stands, queue by queue ("q (46 bytes)"), for messages.
std::string where(const Placement &p) {
  if (p.empty()) return "nowhere";
  std::string s;
  for (const auto &[q, data] : p) s += (s.empty() ? "" : ", ") + q + " (" + std::to_string(data.size()) + " bytes)";
  return s;
}

// The queues of one scene, opened on a data directory as the next process
// would open them.
class Scene {
 public:
  virtual ~Scene() = default;
  virtual bool open(const std::string &datadir) = 0;
  virtual void close() = 0;
  virtual std::vector<std::pair<std::string, px_queue>> queues() = 0;
  // What the next process repairs before it trusts the queues.
  virtual void repair(const std::vector<std::string> &keys) = 0;
  virtual const char *repairs() const = 0;
};

// One queue "q" in the data directory.
class QueueScene : public Scene {
 public:
  bool open(const std::string &datadir) override {
    q_ = px_queue_open("q", 0, datadir.c_str());
    return q_ != nullptr;
  }
  void close() override {
    px_queue_close(q_, 0);
    q_ = nullptr;
  }
  std::vector<std::pair<std::string, px_queue>> queues() override { return {{"q", q_}}; }
  void repair(const std::vector<std::string> &) override { px_queue_sanitize(q_); }
  const char *repairs() const override { return "the rebuild"; }
  px_queue q() const { return q_; }

 private:
  px_queue q_ = nullptr;
};

int accept(px_session sess, px_xaction) {
  px_apitext_clear(sess);
  return 1;
}

constexpr int kStates[] = {PX_STATE_NEW,    PX_STATE_AUTH,   PX_STATE_READY,  PX_STATE_DONE,
                           PX_STATE_UNAUTH, PX_STATE_DENIED, PX_STATE_REVIEW, PX_STATE_BAD};

// A session on a configuration whose data directory holds the state queues.
class SessionScene : public Scene {
 public:
  explicit SessionScene(const tola_test::ConfigDir &cfg) : cfg_(cfg) {}
  bool open(const std::string &) override {
    sess_ = static_cast<px_session>(px_init(cfg_.name().c_str()));
    if (!sess_) return false;
    sess_->dbtype = PX_DBTYPE_CARD;
    sess_->val.px_auth = accept;
    return true;
  }
  void close() override {
    px_done(sess_);
    sess_ = nullptr;
  }
  std::vector<std::pair<std::string, px_queue>> queues() override {
    std::vector<std::pair<std::string, px_queue>> qs;
    for (int bit : kStates)
      if (px_queue q = px_session_queue(sess_, bit)) qs.emplace_back(q->qname, q);
    return qs;
  }
  // The next search of each invoice completes a move cut short; then the
  // settlement program's rebuild of every queue.
  void repair(const std::vector<std::string> &keys) override {
    for (const auto &k : keys) px_status(sess_, k.c_str());
    for (auto &[name, q] : queues()) {
      px_move_elsewhere_arg arg{sess_, q};
      px_queue_sanitize_with(q, px_move_elsewhere, &arg);
    }
  }
  const char *repairs() const override { return "a search of each invoice and the rebuild of each queue"; }
  px_session session() const { return sess_; }

 private:
  const tola_test::ConfigDir &cfg_;
  px_session sess_ = nullptr;
};

// Where each key is found now.
Placements look(Scene &s, const std::vector<std::string> &keys) {
  Placements p;
  for (const auto &k : keys) p[k];
  for (auto &[name, q] : s.queues()) {
    for (const auto &k : keys) {
      if (px_queue_item qi = px_queue_find_item(q, k.c_str())) {
        p[k][name] = std::string(qi->buf, static_cast<size_t>(qi->size));
        px_queue_item_close(q, qi);
      }
    }
  }
  return p;
}

struct Expect {
  Placements before, after;  // where the keys stood before the operation and after it
};

// What is wrong with the keys found in a crash state, "" when nothing.
// Unrepaired, each copy is the older or the newer one of its queue and a
// key that stood both before and after is found; repaired, each key
// stands as before or as after.  Once the operation returned: as after.
std::string judge(const Placements &found, const Expect &ex, bool last, bool repaired) {
  std::string bad;
  for (const auto &[key, at] : found) {
    const Placement &was = ex.before.at(key), &now = ex.after.at(key);
    bool ok;
    if (last) {
      ok = at == now;
    } else if (repaired) {
      ok = at == was || at == now;
    } else {
      ok = !at.empty() || was.empty() || now.empty();
      for (const auto &[q, data] : at) {
        auto w = was.find(q), n = now.find(q);
        if (!((w != was.end() && w->second == data) || (n != now.end() && n->second == data))) ok = false;
      }
    }
    if (ok) continue;
    std::string copies;
    for (const auto &[q, data] : at) {
      auto w = was.find(q), n = now.find(q);
      copies += (copies.empty() ? "" : ", ") + q + ": ";
      if (n != now.end() && n->second == data) {
        copies += "its item from after";
      } else if (w != was.end() && w->second == data) {
        copies += "its item from before";
      } else {
        copies += "a torn or foreign item of " + shown(data);
      }
    }
    bad += "  key " + key + ": found " + (at.empty() ? "nothing" : copies) + "; it stood before in " + where(was) +
           ", after in " + where(now) + "\n";
  }
  return bad;
}

// Counting and walking each queue: each key once, in the queue and with
// the data that finding it gave.
std::string walk(Scene &s, const Placements &found) {
  std::string bad;
  std::map<std::string, int> times;
  for (auto &[name, q] : s.queues()) {
    const int count = px_queue_count(q);
    int walked = 0;
    for (int i = 1; i <= count + 1; ++i) {
      px_queue_item qi = px_queue_nth_item(q, i);
      if (!qi) break;
      ++walked;
      const std::string key = qi->primary_key, data(qi->buf, static_cast<size_t>(qi->size));
      px_queue_item_close(q, qi);
      auto f = found.find(key);
      if (f == found.end()) {
        bad += "  " + name + " item " + std::to_string(i) + ": a foreign key " + key + "\n";
        continue;
      }
      ++times[key];
      auto at = f->second.find(name);
      if (at == f->second.end() || at->second != data)
        bad += "  " + name + " item " + std::to_string(i) + ": key " + key + " with " + shown(data) +
               ", which finding the key does not give\n";
    }
    if (walked != count)
      bad += "  " + name + ": counted " + std::to_string(count) + ", walked " + std::to_string(walked) + "\n";
  }
  for (const auto &[key, at] : found)
    if (times[key] != static_cast<int>(at.size()))
      bad += "  key " + key + ": walked " + std::to_string(times[key]) + " times, found in " +
             std::to_string(at.size()) + " queue(s)\n";
  return bad;
}

std::vector<std::string> keys_of(const Expect &ex) {
  std::vector<std::string> keys;
  for (const auto &[k, p] : ex.before) keys.push_back(k);
  return keys;
}

// Checks every crash state of the recorded operation; failures name the
// operation, the crash point, the calls dropped and what was found.
void check_states(const char *op, const fsm::Recorder &rec, const Expect &ex, Scene &scene,
                  const std::string &datadir) {
  const auto keys = keys_of(ex);
  int failures = 0;
  size_t states = fsm::each_state(rec.before(), rec.calls(), [&](const fsm::CrashState &st) {
    tola_test::LogCapture quiet;
    std::string bad;
    if (!fsm::write_tree(st.tree, datadir)) {
      bad = "  the state cannot be written\n";
    } else if (!scene.open(datadir)) {
      bad = "  the queues cannot be opened\n";
    } else {
      Placements found = look(scene, keys);
      // Once the operation returned, counting and walking need no repair.
      std::string b = judge(found, ex, st.last, false) + (st.last ? walk(scene, found) : "");
      if (!b.empty()) bad += " as found:\n" + b;
      scene.repair(keys);
      found = look(scene, keys);
      if (std::string b = judge(found, ex, st.last, true) + walk(scene, found); !b.empty())
        bad += std::string(" after ") + scene.repairs() + ":\n" + b;
      scene.close();
    }
    if (bad.empty()) return true;
    ADD_FAILURE() << op << ": " << fsm::describe(st, rec.calls()) << "\n" << bad;
    return ++failures < 3;
  });
  // TOLA_CRASHSTATE_SHOW=1 lists the calls recorded, for reading a failure.
  if (getenv("TOLA_CRASHSTATE_SHOW")) {
    printf("%s: %zu states of %zu calls\n", op, states, rec.calls().size());
    for (size_t i = 0; i < rec.calls().size(); ++i) printf("  #%zu %s\n", i + 1, rec.calls()[i].what.c_str());
  }
}

// Runs `work` traced in a child that first runs `prepare`; records its
// calls below `datadir`.  The recorder's view of the disk after the work
// must be the disk's own, or the record misses something.
void record(fsm::Recorder &rec, const std::string &datadir, const std::function<bool()> &prepare,
            const std::function<bool()> &work) {
  bool ok = tola_test::trace_child(
      prepare, work, [&](pid_t) { rec.start(); }, [&](const tola_test::SyscallStop &s) { rec.on_stop(s); });
  ASSERT_TRUE(ok) << "the traced operation failed";
  ASSERT_EQ(rec.error(), "");
  std::string err;
  ASSERT_EQ(fsm::canonical(rec.after()), fsm::canonical(fsm::read_tree(datadir, &err))) << err;
  ASSERT_FALSE(rec.calls().empty());
}

// ------------------------------------------------------------ the queue

std::string item(const std::string &key, int version) {
  // Lengths differ by version, so that a torn item cannot pass for another.
  return key + " version " + std::to_string(version) + " " + std::string(static_cast<size_t>(20 + 7 * version), 'x');
}

struct QueueCase {
  const char *name;
  // Fills the queue before the operation.
  void (*setup)(px_queue q, const std::string &dir);
  // The operation, in the traced child.
  bool (*run)(px_queue q);
  // The data of kKey afterwards ("" for none).
  std::string want;
  // The queue does not exist yet: the traced child opens it (making it).
  bool opens = false;
};
void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.name; }

const char *const kOthers[] = {"AAAA0001", "BBBB0002", "CCCC0003"};
constexpr const char kKey[] = "KKKK0009";

void put(px_queue q, const std::string &key, int version) {
  const std::string d = item(key, version);
  ASSERT_GE(px_queue_put(q, d.data(), static_cast<int>(d.size()), key.c_str()), 1) << key;
}

void others(px_queue q) {
  for (const char *k : kOthers) put(q, k, 1);
}

// The key's first item between two others.
void between(px_queue q) {
  put(q, kOthers[0], 1);
  put(q, kKey, 1);
  put(q, kOthers[1], 1);
}

bool run_put(px_queue q) {
  const std::string d = item(kKey, 2);
  return px_queue_put(q, d.data(), static_cast<int>(d.size()), kKey) >= 1;
}

const QueueCase kQueueCases[] = {
    {"put_of_a_new_key", [](px_queue q, const std::string &) { others(q); }, run_put, item(kKey, 2)},
    {"replacing_put",
     [](px_queue q, const std::string &) {
       put(q, kOthers[0], 1);
       put(q, kKey, 1);
       put(q, kOthers[1], 1);
       put(q, kOthers[2], 1);
     },
     run_put, item(kKey, 2)},
    {"change",
     [](px_queue q, const std::string &) { between(q); },
     [](px_queue q) {
       const std::string d = item(kKey, 3);
       return px_queue_change(q, d.data(), static_cast<int>(d.size()), kKey) >= 1;
     },
     item(kKey, 3)},
    {"delete",
     [](px_queue q, const std::string &) { between(q); },
     [](px_queue q) {
       px_queue_item qi = px_queue_find_item(q, kKey);
       return qi && px_queue_item_delete(q, qi) == 0;
     },
     ""},
    // The rebuild of a queue that crashes left untidy: an older item of
    // the key that a replacement left, a key whose key file is lost, a
    // key file of no item, and a temporary file.
    {"sanitize",
     [](px_queue q, const std::string &dir) {
       put(q, kOthers[0], 1);
       put(q, kKey, 1);
       const std::string older = tola_test::read_file(dir + "/q/3");
       put(q, kKey, 2);
       put(q, kOthers[1], 1);
       put(q, kOthers[2], 1);
       tola_test::write_file(dir + "/q/3", older);
       ASSERT_EQ(unlink((dir + "/q/i_" + kOthers[2]).c_str()), 0);
       tola_test::write_file(dir + "/q/i_ZZZZ0000", "99\n");
       tola_test::write_file(dir + "/q/.tmp.77", "KKKK0009\n40\nhalf");
     },
     [](px_queue q) { return px_queue_sanitize(q) == 0; }, item(kKey, 2)},
    // The first put into a queue that its opening makes.
    {"open_and_first_put",
     [](px_queue, const std::string &dir) { std::filesystem::remove_all(dir + "/q"); }, run_put, item(kKey, 2),
     true},
};

class QueueCrashState : public testing::TestWithParam<QueueCase> {};

TEST_P(QueueCrashState, EveryStateHoldsTheOlderOrTheNewerItem) {
  const QueueCase &c = GetParam();
  tola_test::TempDir dir;
  const std::string data = dir / "data", states = dir / "states";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(states.c_str(), 0700), 0);
  std::vector<std::string> keys(std::begin(kOthers), std::end(kOthers));
  keys.push_back(kKey);
  QueueScene scene;
  Expect ex;
  {
    tola_test::LogCapture quiet;
    ASSERT_TRUE(scene.open(data));
    c.setup(scene.q(), data);
    if (testing::Test::HasFatalFailure()) return;
    if (c.opens) {
      for (const auto &k : keys) ex.before[k];
    } else {
      ex.before = look(scene, keys);
    }
    scene.close();
  }
  fsm::Recorder rec(data);
  px_queue q = nullptr;
  auto open = [&] { return (q = px_queue_open("q", 0, data.c_str())) != nullptr; };
  record(
      rec, data, [&] { return c.opens || open(); }, [&] { return (!c.opens || open()) && c.run(q); });
  if (testing::Test::HasFatalFailure()) return;
  {
    tola_test::LogCapture quiet;
    ASSERT_TRUE(scene.open(data));
    ex.after = look(scene, keys);
    scene.close();
  }
  // The operation did what it was asked.
  const std::string got = ex.after[kKey].count("q") ? ex.after[kKey]["q"] : "";
  ASSERT_EQ(got, c.want);
  check_states(c.name, rec, ex, scene, states);
}

INSTANTIATE_TEST_SUITE_P(Ops, QueueCrashState, testing::ValuesIn(kQueueCases),
                         [](const testing::TestParamInfo<QueueCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------- a move

struct MoveCase {
  const char *name;
  bool earlier;  // another move out of new went before: its journal file exists
};
void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

class MoveCrashState : public testing::TestWithParam<MoveCase> {};

// px_auth of a new transaction, new -> unauth, beside transactions in new
// (and in unauth).
// Makes each transaction in new with three fields.
void make_all(void *s, const std::vector<std::string> &keys) {
  for (const auto &k : keys) {
    const char *i = k.c_str();
    ASSERT_EQ(px_new(s, i), 0) << k;
    ASSERT_EQ(px_add(s, i, PX_ARG_AMOUNT, "12.34"), 0) << px_textvalue(s);
    ASSERT_EQ(px_add(s, i, PX_ARG_CARDNUM, "4111111111111111"), 0) << px_textvalue(s);
    ASSERT_EQ(px_add(s, i, PX_ARG_EXPDATE, "1230"), 0) << px_textvalue(s);
  }
}

TEST_P(MoveCrashState, AuthLeavesTheInvoiceInOneState) {
  const MoveCase &m = GetParam();
  tola_test::ConfigDir cfg;
  cfg.write();
  const std::vector<std::string> keys = {"MOVE0001", "STAY0002", "STAY0003", "DONE0004"};
  SessionScene scene(cfg);
  Expect ex;
  {
    tola_test::LogCapture quiet;
    ASSERT_TRUE(scene.open(cfg.datadir())) << px_initerror;
    void *s = scene.session();
    make_all(s, keys);
    if (testing::Test::HasFatalFailure()) return;
    if (m.earlier) {
      ASSERT_EQ(px_auth(s, "DONE0004"), 0) << px_textvalue(s);
    }
    ex.before = look(scene, keys);
    scene.close();
  }
  fsm::Recorder rec(cfg.datadir());
  record(
      rec, cfg.datadir(), [&] { return scene.open(cfg.datadir()); },
      [&] { return px_auth(scene.session(), "MOVE0001") == 0; });
  if (testing::Test::HasFatalFailure()) return;
  {
    tola_test::LogCapture quiet;
    ASSERT_TRUE(scene.open(cfg.datadir()));
    ex.after = look(scene, keys);
    scene.close();
  }
  ASSERT_EQ(ex.before["MOVE0001"].count("new"), 1u);
  ASSERT_EQ(ex.after["MOVE0001"].size(), 1u);
  ASSERT_EQ(ex.after["MOVE0001"].count("unauth"), 1u);
  check_states((std::string("px_auth from new to unauth, ") + m.name).c_str(), rec, ex, scene, cfg.datadir());
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveCrashState,
                         testing::Values(MoveCase{"first_move_out_of_new", false},
                                         MoveCase{"after_an_earlier_move", true}),
                         [](const testing::TestParamInfo<MoveCase> &i) { return std::string(i.param.name); });

// px_add of a field to a transaction in new, between others: its put
// stores the record under the next number and removes the older item.
TEST(AddCrashState, AddLeavesTheOlderOrTheNewerRecord) {
  tola_test::ConfigDir cfg;
  cfg.write();
  const std::vector<std::string> keys = {"STAY0001", "ADDS0002", "STAY0003"};
  SessionScene scene(cfg);
  Expect ex;
  {
    tola_test::LogCapture quiet;
    ASSERT_TRUE(scene.open(cfg.datadir())) << px_initerror;
    make_all(scene.session(), keys);
    if (testing::Test::HasFatalFailure()) return;
    ex.before = look(scene, keys);
    scene.close();
  }
  fsm::Recorder rec(cfg.datadir());
  record(
      rec, cfg.datadir(), [&] { return scene.open(cfg.datadir()); },
      [&] { return px_add(scene.session(), "ADDS0002", PX_ARG_ZIPCODE, "12345") == 0; });
  if (testing::Test::HasFatalFailure()) return;
  {
    tola_test::LogCapture quiet;
    ASSERT_TRUE(scene.open(cfg.datadir()));
    ex.after = look(scene, keys);
    // Stored again at the end of the order.
    ASSERT_EQ(px_lookup(scene.session(), PX_STATE_NEW, 3), 0);
    EXPECT_STREQ(px_textvalue(scene.session()), "ADDS0002");
    scene.close();
  }
  ASSERT_EQ(ex.after["ADDS0002"].size(), 1u);
  ASSERT_EQ(ex.after["ADDS0002"].count("new"), 1u);
  ASSERT_NE(ex.after["ADDS0002"]["new"], ex.before["ADDS0002"]["new"]);
  check_states("px_add of a field in new", rec, ex, scene, cfg.datadir());
}

}  // namespace
