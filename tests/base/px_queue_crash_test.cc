// px_queue under kill -9 and under several processes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "px_queue.h"
#include "tola_env.h"
#include "tola_test.h"

namespace {

using tola_test::names_in;
using tola_test::read_file;
using tola_test::TempDir;
using tola_test::write_file;

// The step name at which the child kills itself; it stays null in the parent, so kill_at does
// nothing there.
const char *g_kill_point = nullptr;

// Registered as the fault hook, this runs at each named step of a queue operation. At the matching
// step it sends SIGKILL to its own process, so no exit handler, destructor or buffered write runs,
// as with kill -9.
void kill_at(const char *point) {
  if (g_kill_point && strcmp(point, g_kill_point) == 0) kill(getpid(), SIGKILL);
}

// Item files have decimal names. This returns the value for 1 to 9 digits without a leading zero,
// else -1. For example, "12" gives 12, while "04", "12.lock" and ".index" give -1.
long number_of(const std::string &name) {
  if (name.empty() || name.size() > 9 || (name.size() > 1 && name[0] == '0')) return -1;
  for (char c : name)
    if (c < '0' || c > '9') return -1;
  return std::stol(name);
}

// Escaping of key file names, written out here independently.
std::string key_file(const std::string &key) {
  // A key file is named "i_" plus the key. Letters, digits, '.', '-' and '+' are kept, and every
  // other byte becomes '%' and two upper-case hex digits; key "a b" gives "i_a%20b". hex holds
  // '%', two digits and the NUL.
  std::string s = "i_";
  for (unsigned char c : key) {
    if (isalnum(c) || c == '.' || c == '-' || c == '+') {
      s += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      s += hex;
    }
  }
  return s;
}

// The data found for an invoice, or "<none>".
std::string found(px_queue q, const std::string &invoice) {
  // The data is taken by the item's size rather than up to a NUL, and the item is closed before
  // returning, so no call leaves a handle open.
  px_queue_item qi = px_queue_find_item(q, invoice.c_str());
  if (!qi) return "<none>";
  std::string s(qi->buf, static_cast<size_t>(qi->size));
  px_queue_item_close(q, qi);
  return s;
}

// What a sound queue looks like on disk; "" when it does, else the faults.
std::string consistency_faults(const std::string &qd) {
  // The first pass sorts names into items, key files, per-item lock files and the fixed files
  // .index, .head, .lock and .dblock. Anything else, such as a temp file, is reported as leftover.
  std::string faults;
  std::set<long> items;
  std::set<std::string> keyfiles, keys;
  for (const auto &name : names_in(qd)) {
    if (number_of(name) >= 0) {
      items.insert(number_of(name));
    } else if (name.rfind("i_", 0) == 0) {
      keyfiles.insert(name);
    } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 && name != ".lock") {
      if (number_of(name.substr(0, name.size() - 5)) < 0) faults += "odd lock file " + name + "; ";
    } else if (name != ".index" && name != ".head" && name != ".lock" && name != ".dblock") {
      faults += "leftover " + name + "; ";
    }
  }
  // A lock file "N.lock" has to belong to an existing item N.
  for (const auto &name : names_in(qd)) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0 && name != ".lock" &&
        !items.count(number_of(name.substr(0, name.size() - 5))))
      faults += "lock file without item " + name + "; ";
  }
  // Each item file is "key\nsize\ndata" with exactly size bytes after the second newline;
  // "AAAAAAAA\n5\nA-old" has 5. A key may own one item, and its key file must hold that item's
  // number followed by a newline.
  for (long n : items) {
    std::string content = read_file(qd + "/" + std::to_string(n));
    size_t nl = content.find('\n');
    size_t nl2 = nl == std::string::npos ? nl : content.find('\n', nl + 1);
    if (nl2 == std::string::npos) {
      faults += "torn item " + std::to_string(n) + "; ";
      continue;
    }
    std::string key = content.substr(0, nl);
    long size = std::stol(content.substr(nl + 1, nl2 - nl - 1));
    if (static_cast<long>(content.size() - nl2 - 1) != size) faults += "torn item " + std::to_string(n) + "; ";
    if (!keys.insert(key).second) faults += "two items of key " + key + "; ";
    if (read_file(qd + "/" + key_file(key)) != std::to_string(n) + "\n")
      faults += "key file of " + key + " does not name " + std::to_string(n) + "; ";
    // Key files that match an item are struck off, so any left over name no item and are stale.
    keyfiles.erase(key_file(key));
  }
  for (const auto &k : keyfiles) faults += "stale key file " + k + "; ";
  // .index must hold the highest item number and .head the lowest, each followed by a newline, or
  // "0\n" for an empty queue.
  std::string hi = items.empty() ? "0\n" : std::to_string(*items.rbegin()) + "\n";
  std::string lo = items.empty() ? "0\n" : std::to_string(*items.begin()) + "\n";
  if (read_file(qd + "/.index") != hi) faults += ".index is " + read_file(qd + "/.index") + "; ";
  if (read_file(qd + "/.head") != lo) faults += ".head is " + read_file(qd + "/.head") + "; ";
  return faults;
}

// ------------------------------------------------------- kill at each step

enum class Op { PutNew, Replace, Change, Delete, Sanitize, Aside };

struct CrashCase {
  Op op;
  const char *point;
};

// Each name is a step at which put, change, delete, sanitize or set-aside calls the fault hook.
// The cases cover every step of each operation, including the point just after it is done.
const CrashCase kCrashCases[] = {
    {Op::PutNew, "put:index-written"},   {Op::PutNew, "put:temp-written"},
    {Op::PutNew, "put:linked"},          {Op::PutNew, "put:temp-removed"},
    {Op::PutNew, "put:dir-synced"},      {Op::PutNew, "put:key-written"},
    {Op::Replace, "put:index-written"},  {Op::Replace, "put:temp-written"},
    {Op::Replace, "put:linked"},         {Op::Replace, "put:temp-removed"},
    {Op::Replace, "put:dir-synced"},     {Op::Replace, "put:key-written"},
    {Op::Replace, "put:old-removed"},    {Op::PutNew, "put:done"},
    {Op::Replace, "put:done"},           {Op::Change, "change:temp-written"},
    {Op::Change, "change:renamed"},      {Op::Delete, "delete:head-written"},
    {Op::Delete, "delete:item-removed"}, {Op::Delete, "delete:key-removed"},
    {Op::Delete, "delete:done"},
    {Op::Sanitize, "sanitize:key-written"}, {Op::Sanitize, "sanitize:keys-written"},
    {Op::Sanitize, "sanitize:stale-removed"},
    {Op::Aside, "aside:moved"},          {Op::Aside, "aside:key-removed"},
};

struct ChildArgs {
  std::string spool;
  Op op;
  const char *point;
};

// This runs in the child. It opens the queue before setting the kill point, and exits with 3 if
// the open fails. Reaching _exit(0) means the step was never met, which the parent reports. _exit
// skips the exit handlers and destructors copied from the parent.
void run_op(void *arg) {
  auto *a = static_cast<ChildArgs *>(arg);
  px_queue q = px_queue_open("ready", 0, a->spool.c_str());
  if (!q) _exit(3);
  g_kill_point = a->point;
  tola_test::on_fault(kill_at);
  switch (a->op) {
    case Op::PutNew:
      // Arguments are data, size and key. PutNew adds DDDDDDDD, which has no item yet, while
      // Replace gives AAAAAAAA a second item over its first.
      px_queue_put(q, "D-new", 5, "DDDDDDDD");
      break;
    case Op::Replace:
      px_queue_put(q, "A-new", 5, "AAAAAAAA");
      break;
    case Op::Change:
      px_queue_change(q, "B-new", 5, "BBBBBBBB");
      break;
    case Op::Delete:
      if (px_queue_item qi = px_queue_find_item(q, "CCCCCCCC")) px_queue_item_delete(q, qi);
      break;
    case Op::Sanitize:
      px_queue_sanitize(q);
      break;
    case Op::Aside: {
      std::string to;
      // 4 is the number build_queue's put returned for C-old; afterwards the item is expected at
      // damaged/ready.4 under the spool.
      px_queue_set_aside(q, 4, "CCCCCCCC", to);
      break;
    }
  }
  _exit(0);
}

// Per key, what it may find after the cut: the older or the newer item.
std::map<std::string, std::set<std::string>> allowed_after(Op op) {
  // By default every key may find only its value from before the operation. The switch then adds
  // the single other outcome the cut operation may leave, so a torn or mixed value always fails.
  std::map<std::string, std::set<std::string>> a = {
      {"AAAAAAAA", {"A-old"}}, {"BBBBBBBB", {"B-old"}}, {"CCCCCCCC", {"C-old"}}, {"DDDDDDDD", {"<none>"}}};
  switch (op) {
    case Op::PutNew: a["DDDDDDDD"].insert("D-new"); break;
    case Op::Replace: a["AAAAAAAA"].insert("A-new"); break;
    case Op::Change: a["BBBBBBBB"].insert("B-new"); break;
    case Op::Delete:
    // Delete and set-aside may leave C found or gone, never anything else.
    case Op::Aside: a["CCCCCCCC"].insert("<none>"); break;
    case Op::Sanitize:
      // The messy queue below: A has a newer item that its key file does not
      // name yet, B has no key file at all.
      a["AAAAAAAA"].insert("A-new");
      a["BBBBBBBB"].insert("<none>");
      break;
  }
  return a;
}

// For ordinary operations, three puts on a fresh queue get 2, 3 and 4. For Sanitize, a damaged
// directory is written by hand. Item 6 sits above .index's 4 and is not named by i_AAAAAAAA, and B
// has no key file. i_ZZZZZZZZ names an absent item 9, the temp file of a dead process is half
// written, 5.lock has no item and .head is absent.
void build_queue(const std::string &spool, Op op) {
  px_queue q = px_queue_open("ready", 0, spool.c_str());
  ASSERT_NE(q, nullptr);
  if (op != Op::Sanitize) {
    ASSERT_EQ(px_queue_put(q, "A-old", 5, "AAAAAAAA"), 2);
    ASSERT_EQ(px_queue_put(q, "B-old", 5, "BBBBBBBB"), 3);
    ASSERT_EQ(px_queue_put(q, "C-old", 5, "CCCCCCCC"), 4);
  } else {
    const std::string qd = spool + "/ready";
    write_file(qd + "/2", "AAAAAAAA\n5\nA-old");
    write_file(qd + "/3", "BBBBBBBB\n5\nB-old");
    write_file(qd + "/4", "CCCCCCCC\n5\nC-old");
    write_file(qd + "/6", "AAAAAAAA\n5\nA-new");
    write_file(qd + "/i_AAAAAAAA", "2\n");
    write_file(qd + "/i_CCCCCCCC", "4\n");
    write_file(qd + "/i_ZZZZZZZZ", "9\n");
    write_file(qd + "/.tmp." + std::to_string(tola_test::dead_pid()), "AAAAAAAA\n5\nA-");
    write_file(qd + "/5.lock", "");
    write_file(qd + "/.index", "4\n");
  }
  px_queue_close(q, 0);
}

TEST(QueueCrash, KilledAtEveryStepLosesNothing) {
  for (const auto &c : kCrashCases) {
    SCOPED_TRACE(std::string("op ") + std::to_string(static_cast<int>(c.op)) + " killed at " + c.point);
    TempDir dir;
    build_queue(dir.path(), c.op);
    ChildArgs args{dir.path(), c.op, c.point};
    // A killed child must come back as 128 + SIGKILL; any other status means the operation
    // finished without meeting its step.
    ASSERT_EQ(tola_test::run_child(run_op, &args), 128 + SIGKILL) << "the stop point was not reached";

    // A new handle in the parent sees only what reached disk. Checking before sanitize means a
    // plain open and find must already give an allowed value.
    px_queue q = px_queue_open("ready", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
    auto allowed = allowed_after(c.op);
    for (const auto &[key, values] : allowed) {
      std::string got = found(q, key);
      EXPECT_TRUE(values.count(got)) << key << " finds " << got;
    }
    // Set aside, an item is out of its queue and whole where it went.
    if (c.op == Op::Aside) {
      EXPECT_EQ(found(q, "CCCCCCCC"), "<none>");
      EXPECT_EQ(read_file(dir / "damaged/ready.4"), "CCCCCCCC\n5\nC-old");
    }
    // Sanitize must return 0, leave a directory with no faults and change no key's result.
    EXPECT_EQ(px_queue_sanitize(q), 0);
    EXPECT_EQ(consistency_faults(dir / "ready"), "");
    for (const auto &[key, values] : allowed) {
      std::string got = found(q, key);
      EXPECT_TRUE(values.count(got)) << key << " finds " << got << " after sanitize";
    }
    // A sanitized queue goes on numbering above every item.
    EXPECT_GT(px_queue_put(q, "E", 1, "EEEEEEEE"), 2);
    EXPECT_EQ(found(q, "EEEEEEEE"), "E");
    EXPECT_EQ(consistency_faults(dir / "ready"), "");
    px_queue_close(q, 0);
  }
}

// Items that their key files name, and the faults of a queue whose every
// item is named: "" when none.  (A cut put may leave a gap in the numbers,
// which only a rebuild closes; .index and .head are not looked at.)
std::string unnamed_items(const std::string &qd) {
  std::string faults;
  for (const auto &name : names_in(qd)) {
    // A ".tmp.put" marker left behind is a fault even though it is not an item.
    if (name == ".tmp.put") faults += "put marker left; ";
    long n = number_of(name);
    if (n < 0) continue;
    std::string content = read_file(qd + "/" + name);
    std::string key = content.substr(0, content.find('\n'));
    // An item whose key file is absent or holds another number is a fault; for example, item 6 of
    // AAAAAAAA while i_AAAAAAAA holds "2\n".
    if (read_file(qd + "/" + key_file(key)) != name + "\n") faults += "item " + name + " of " + key + " not named; ";
  }
  return faults;
}

// The n-th item's data, for a walk.
std::vector<std::string> walk(px_queue q) {
  // Positions start at 1, and the walk stops at the first null.
  std::vector<std::string> seen;
  for (int i = 1;; ++i) {
    px_queue_item qi = px_queue_nth_item(q, i);
    if (!qi) break;
    seen.emplace_back(qi->buf, static_cast<size_t>(qi->size));
    px_queue_item_close(q, qi);
  }
  return seen;
}

// A put cut at any step is settled by whatever operation comes next, count
// and nth included: they count and list only what key files name, and
// nothing that no key file names is left on disk.  No rebuild is needed.
TEST(QueueCrash, CutPutIsSettledByTheNextOperation) {
  enum class Next { Count, Nth, Find, PutOther, Delete };
  const Next nexts[] = {Next::Count, Next::Nth, Next::Find, Next::PutOther, Next::Delete};
  // A replacement has seven steps and a new key six, making 13 rounds.
  const char *const points[] = {"put:index-written", "put:temp-written", "put:linked",     "put:temp-removed",
                                "put:dir-synced",    "put:key-written",  "put:old-removed"};
  int round = 0;
  for (Op op : {Op::PutNew, Op::Replace}) {
    for (const char *point : points) {
      // A new key has no old item to remove, so put:old-removed applies only to a replacement.
      if (op == Op::PutNew && strcmp(point, "put:old-removed") == 0) continue;
      // Each cut meets two of the next operations, in turn.
      for (Next next : {nexts[round % 5], nexts[(round + 2) % 5]}) {
        SCOPED_TRACE(std::string(op == Op::PutNew ? "new key" : "replacement") + " killed at " + point +
                     ", then operation " + std::to_string(static_cast<int>(next)));
        TempDir dir;
        build_queue(dir.path(), op);
        ChildArgs args{dir.path(), op, point};
        ASSERT_EQ(tola_test::run_child(run_op, &args), 128 + SIGKILL);
        px_queue q = px_queue_open("ready", 0, dir.path().c_str());
        ASSERT_NE(q, nullptr);
        // a and d record what the cut left before the next operation runs, so the checks after it
        // compare against them.
        const std::string a = found(q, "AAAAAAAA"), d = found(q, "DDDDDDDD");
        switch (next) {
          // B, C and A in one version or the other make 3, and a surviving D item makes 4.
          case Next::Count: EXPECT_EQ(px_queue_count(q), d == "<none>" ? 3 : 4); break;
          case Next::Nth: {
            // B-old and C-old always come in that order. A comes before them if its old item
            // survived, or after them if its higher-numbered new item did, and a surviving D comes
            // last. For example, a kept replacement lists B-old, C-old, A-new.
            std::vector<std::string> want = {"B-old", "C-old"};
            want.insert(want.begin() + (a == "A-old" ? 0 : 2), a);
            if (d != "<none>") want.push_back(d);
            EXPECT_EQ(walk(q), want);
            break;
          }
          case Next::Find:
            // Find needs no settling: the key file names a whole item.
            EXPECT_TRUE(a == "A-old" || a == "A-new") << a;
            break;
          // The new put must be numbered above 4, the highest build_queue gave, even if a cut put
          // already used a number.
          case Next::PutOther: EXPECT_GT(px_queue_put(q, "E", 1, "EEEEEEEE"), 4); break;
          case Next::Delete: {
            px_queue_item qi = px_queue_find_item(q, "CCCCCCCC");
            ASSERT_NE(qi, nullptr);
            EXPECT_EQ(px_queue_item_delete(q, qi), 0);
            break;
          }
        }
        // Find is skipped because it makes no change on disk; every other next operation must
        // leave all items named, A's result unchanged and count equal to the walk's length.
        if (next != Next::Find) {
          EXPECT_EQ(unnamed_items(dir / "ready"), "");
          EXPECT_EQ(found(q, "AAAAAAAA"), a) << "the settling changed what the key finds";
          EXPECT_EQ(px_queue_count(q), static_cast<int>(walk(q).size()));
        }
        px_queue_close(q, 0);
      }
      ++round;
    }
  }
}

// After a put cut at any step, the key is held exactly when find gives its
// item: a put taken back leaves no key file to keep its key held.
TEST(QueueCrash, CutPutHoldsTheKeyOnlyWithItsItem) {
  // put:old-removed is absent because these cuts all come from PutNew.
  const char *const points[] = {"put:index-written", "put:temp-written", "put:linked",
                                "put:temp-removed",  "put:dir-synced",   "put:key-written"};
  for (const char *point : points) {
    SCOPED_TRACE(point);
    TempDir dir;
    build_queue(dir.path(), Op::PutNew);
    ChildArgs args{dir.path(), Op::PutNew, point};
    ASSERT_EQ(tola_test::run_child(run_op, &args), 128 + SIGKILL);
    px_queue q = px_queue_open("ready", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
    const bool kept = found(q, "DDDDDDDD") != "<none>";
    // Whether the queue holds D must agree with whether find gives D's item, while A stays held
    // throughout.
    EXPECT_EQ(px_queue_holds_key(q, "DDDDDDDD"), kept ? 1 : 0);
    EXPECT_EQ(px_queue_holds_key(q, "AAAAAAAA"), 1);
    EXPECT_EQ(unnamed_items(dir / "ready"), "");
    px_queue_close(q, 0);
  }
}

// The same, cut at arbitrary instants: a child replaces one key over and
// over, adds and deletes others, and is killed after a random delay.
TEST(QueueCrash, RandomKillsDuringReplacements) {
  TempDir dir;
  {
    px_queue q = px_queue_open("ready", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
    // The 500-byte payload makes each item large enough that a torn write would show. The put
    // returns 2 because it is the first on a fresh queue.
    std::string first = "A-0-" + std::string(500, 'a');
    ASSERT_EQ(px_queue_put(q, first.data(), static_cast<int>(first.size()), "AAAAAAAA"), 2);
    px_queue_close(q, 0);
  }
  // A fixed seed makes the kill delays repeat from run to run, while the queue carries over from
  // round to round.
  std::mt19937 rng(1234);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child loops until it is killed. Each pass replaces A with "A-i-" followed by 500 'a',
    // puts one of 50 T keys (T0000000 to T0000049), and every third pass deletes that key again.
    if (pid == 0) {
      px_queue q = px_queue_open("ready", 0, dir.path().c_str());
      for (int i = 1;; ++i) {
        std::string v = "A-" + std::to_string(i) + "-" + std::string(500, 'a');
        px_queue_put(q, v.data(), static_cast<int>(v.size()), "AAAAAAAA");
        char key[16];
        snprintf(key, sizeof key, "T%07d", i % 50);
        px_queue_put(q, "t", 1, key);
        if (i % 3 == 0)
          if (px_queue_item qi = px_queue_find_item(q, key)) px_queue_item_delete(q, qi);
      }
    }
    // The kill comes 0.2 to 20 milliseconds after the fork.
    usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    px_queue q = px_queue_open("ready", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
    std::string got = found(q, "AAAAAAAA");
    ASSERT_EQ(got.rfind("A-", 0), 0u) << got;
    // A whole item has 501 characters from the second '-' on. For example, "A-12-" followed by 500
    // 'a' has its dash at index 4 and a length of 505, and 505 - 4 = 501.
    EXPECT_EQ(got.size() - got.find('-', 2), 501u) << "torn: " << got;
    EXPECT_EQ(px_queue_sanitize(q), 0);
    EXPECT_EQ(consistency_faults(dir / "ready"), "");
    std::string after = found(q, "AAAAAAAA");
    EXPECT_EQ(after.rfind("A-", 0), 0u) << after;
    px_queue_close(q, 0);
  }
}

// ------------------------------------------------------- several processes

// Runs `n` children of `fn(i, arg)` released at once; true when all exit 0.
bool run_together(int n, void (*fn)(int, void *), void *arg) {
  // The pipe acts as a gate. Each child closes its own write end and blocks in read, retrying only
  // on EINTR. When the parent closes the last write end, every read returns end-of-file together
  // and the children start at once. Had a child kept its write end, the gate would never open.
  int gate[2];
  if (pipe(gate) != 0) return false;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      fn(i, arg);
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // opens the gate
  bool ok = true;
  // Every child is reaped even after one fails, so none is left running.
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  return ok;
}

struct Shared {
  std::string spool;
  std::string qname;
  int per_child;
};

// Keys are "P", the child, "K" and four digits, padded with 'X' to 8 characters; child 2 with j 7
// gives "P2K0007X".
std::string child_key(int child, int j) {
  char key[16];
  snprintf(key, sizeof key, "P%dK%04d", child, j);
  return std::string(key) + std::string(8 - strlen(key), 'X');
}

// Exit codes 2 to 8 tell which check failed, and the parent sees only that the status is not 0.
void busy_child(int me, void *arg) {
  auto *s = static_cast<Shared *>(arg);
  px_queue q = px_queue_open(s->qname.c_str(), 0, s->spool.c_str());
  if (!q) _exit(2);
  std::string numbers;
  for (int j = 0; j < s->per_child; ++j) {
    std::string key = child_key(me, j), data = "data-" + key;
    int n = px_queue_put(q, data.data(), static_cast<int>(data.size()), key.c_str());
    // Each number a put returns is written to a file, so the parent can check that no two puts in
    // any child got the same number.
    if (n < 2) _exit(3);
    numbers += std::to_string(n) + "\n";
    if (found(q, key) != data) _exit(4);
    // Every third key (j = 2, 5, 8, ...) is deleted right after its put and must then be gone.
    if (j % 3 == 2) {
      px_queue_item qi = px_queue_find_item(q, key.c_str());
      if (!qi || px_queue_item_delete(q, qi) != 0) _exit(5);
      if (found(q, key) != "<none>") _exit(6);
    }
    // Every fifth pass replaces the shared key. Another child may replace it in between, so only
    // the "shared-" prefix is checked.
    if (j % 5 == 0) {
      std::string v = "shared-" + std::to_string(me);
      int m = px_queue_put(q, v.data(), static_cast<int>(v.size()), "SHAREDXX");
      if (m < 2) _exit(7);
      numbers += std::to_string(m) + "\n";
      if (found(q, "SHAREDXX").rfind("shared-", 0) != 0) _exit(8);
    }
    // A walk in between, as a listing would.
    if (j % 7 == 0) {
      // Other children change the queue between count and nth, so an absent position is allowed
      // here.
      int c = px_queue_count(q);
      for (int i = 1; i <= c; ++i)
        if (px_queue_item qi = px_queue_nth_item(q, i)) px_queue_item_close(q, qi);
    }
  }
  write_file(s->spool + "/numbers." + std::to_string(me), numbers);
  px_queue_close(q, 0);
}

TEST(QueueProcesses, PutFindDeleteAtOnce) {
  TempDir dir;
  constexpr int kChildren = 6;
  Shared s{dir.path(), "unauth", 40};
  ASSERT_TRUE(run_together(kChildren, busy_child, &s));
  std::set<long> numbers;
  size_t total = 0;
  for (int i = 0; i < kChildren; ++i) {
    std::string text = read_file(dir / ("numbers." + std::to_string(i)));
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      numbers.insert(std::stol(text.substr(pos, nl - pos)));
      ++total;
      pos = nl + 1;
    }
  }
  EXPECT_EQ(numbers.size(), total) << "a number was given twice";
  px_queue q = px_queue_open("unauth", 0, dir.path().c_str());
  ASSERT_NE(q, nullptr);
  int alive = 0;
  for (int i = 0; i < kChildren; ++i) {
    for (int j = 0; j < s.per_child; ++j) {
      std::string key = child_key(i, j);
      // Of j = 0 to 39, the 13 values with j % 3 == 2 are deleted, leaving 27 per child. Six
      // children give 162 alive, and the single SHAREDXX item makes a count of 163.
      std::string want = j % 3 == 2 ? "<none>" : "data-" + key;
      EXPECT_EQ(found(q, key), want);
      alive += j % 3 == 2 ? 0 : 1;
    }
  }
  EXPECT_EQ(found(q, "SHAREDXX").rfind("shared-", 0), 0u);
  EXPECT_EQ(px_queue_count(q), alive + 1);
  std::set<unsigned long> walked;
  for (int i = 1; i <= alive + 1; ++i) {
    px_queue_item qi = px_queue_nth_item(q, i);
    ASSERT_NE(qi, nullptr);
    // The walk must give distinct item numbers, one per position, and null one position past the
    // end.
    walked.insert(qi->indexno);
    px_queue_item_close(q, qi);
  }
  EXPECT_EQ(walked.size(), static_cast<size_t>(alive + 1));
  EXPECT_EQ(px_queue_nth_item(q, alive + 2), nullptr);
  EXPECT_EQ(px_queue_sanitize(q), 0);
  EXPECT_EQ(consistency_faults(dir / "unauth"), "");
  EXPECT_EQ(px_queue_count(q), alive + 1);
  px_queue_close(q, 0);
}

void opener_child(int me, void *arg) {
  auto *s = static_cast<Shared *>(arg);
  px_queue q = px_queue_open(s->qname.c_str(), 0, s->spool.c_str());
  if (!q) _exit(2);
  std::string numbers;
  for (int j = 0; j < s->per_child; ++j) {
    std::string key = child_key(me, j);
    int n = px_queue_put(q, "x", 1, key.c_str());
    if (n < 2) _exit(3);
    numbers += std::to_string(n) + "\n";
  }
  write_file(s->spool + "/" + s->qname + ".numbers." + std::to_string(me), numbers);
  px_queue_close(q, 0);
}

// Processes opening a queue that does not exist yet all succeed, and none
// of them resets the numbers that another has already given.
TEST(QueueProcesses, OpeningANewQueueAtOnce) {
  TempDir dir;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    constexpr int kChildren = 8;
    Shared s{dir.path(), "fresh" + std::to_string(round), 3};
    ASSERT_TRUE(run_together(kChildren, opener_child, &s));
    std::set<long> numbers;
    for (int i = 0; i < kChildren; ++i) {
      std::string text = read_file(dir / (s.qname + ".numbers." + std::to_string(i)));
      for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        numbers.insert(std::stol(text.substr(pos, nl - pos)));
        pos = nl + 1;
      }
    }
    // 8 children times 3 puts must give 24 distinct numbers, running from 2 to 25 with no gap, and
    // .index must hold 25.
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kChildren * s.per_child));
    EXPECT_EQ(*numbers.begin(), 2);
    EXPECT_EQ(*numbers.rbegin(), kChildren * s.per_child + 1);
    EXPECT_EQ(read_file(dir / (s.qname + "/.index")), std::to_string(*numbers.rbegin()) + "\n");
    px_queue q = px_queue_open(s.qname.c_str(), 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(px_queue_count(q), kChildren * s.per_child);
    px_queue_close(q, 0);
  }
}

// ------------------------------------------------------- listing vs. others

// The n-th item as a fresh look at the directory gives it.
long reference_nth(const std::string &qd, int n) {
  // This reads .head and .index and takes the item files numbered between them, in order. An n
  // outside 1 to size gives -1, like nth_number when no item comes back.
  long head = std::stol(read_file(qd + "/.head"));
  long idx = std::stol(read_file(qd + "/.index"));
  std::vector<long> items;
  for (const auto &name : names_in(qd)) {
    long v = number_of(name);
    if (v >= head && v <= idx) items.push_back(v);
  }
  std::sort(items.begin(), items.end());
  return n >= 1 && n <= static_cast<int>(items.size()) ? items[static_cast<size_t>(n - 1)] : -1;
}

long nth_number(px_queue q, int n) {
  px_queue_item qi = px_queue_nth_item(q, n);
  if (!qi) return -1;
  long v = static_cast<long>(qi->indexno);
  px_queue_item_close(q, qi);
  return v;
}

struct Meddle {
  px_queue q;
  unsigned seed;
};

// Another process changes the queue, partly through the handle it
// inherited (whose listing state must not steal the parent's).
void meddle(void *arg) {
  // Three times, this deletes a random existing item and puts a new key, "M" with seven random
  // digits, through the inherited handle.
  auto *m = static_cast<Meddle *>(arg);
  std::mt19937 rng(m->seed);
  for (int i = 0; i < 3; ++i) {
    int c = px_queue_count(m->q);
    if (c > 0) {
      px_queue_item qi = px_queue_nth_item(m->q, std::uniform_int_distribution<int>(1, c)(rng));
      if (qi) px_queue_item_delete(m->q, qi);
    }
    char key[16];
    snprintf(key, sizeof key, "M%07u", static_cast<unsigned>(rng() % 10000000));
    px_queue_put(m->q, "m", 1, key);
  }
  _exit(0);
}

TEST(QueueListing, ResumedScansMatchAFreshLook) {
  TempDir dir;
  px_queue q = px_queue_open("bad", 0, dir.path().c_str());
  ASSERT_NE(q, nullptr);
  const std::string qd = dir / "bad";
  std::mt19937 rng(99);
  for (int i = 0; i < 40; ++i) {
    char key[16];
    snprintf(key, sizeof key, "B%07d", i);
    ASSERT_GT(px_queue_put(q, "b", 1, key), 0);
  }
  // The queue starts with 40 items. Random values 0 to 5 read a position (0 jumps anywhere from 1
  // to 45, the rest step on), 6 puts, 7 deletes, 8 lets a child change the queue and 9 opens a
  // second handle.
  int k = 1;
  for (int step = 0; step < 400; ++step) {
    int what = std::uniform_int_distribution<int>(0, 9)(rng);
    if (what <= 5) {
      // Mostly walking forwards, sometimes jumping.
      k = what == 0 ? std::uniform_int_distribution<int>(1, 45)(rng) : k + 1;
      // Once past count + 1, k wraps back to 1; k = count + 1 checks that both sides give -1.
      if (k > px_queue_count(q) + 1) k = 1;
      ASSERT_EQ(nth_number(q, k), reference_nth(qd, k)) << "step " << step << " k " << k;
    } else if (what == 6) {
      char key[16];
      snprintf(key, sizeof key, "N%07d", step);
      ASSERT_GT(px_queue_put(q, "n", 1, key), 0);
    } else if (what == 7) {
      int c = px_queue_count(q);
      if (c > 0) {
        px_queue_item qi = px_queue_nth_item(q, std::uniform_int_distribution<int>(1, c)(rng));
        ASSERT_NE(qi, nullptr);
        ASSERT_EQ(px_queue_item_delete(q, qi), 0);
      }
    } else if (what == 8) {
      // Each meddling step gets its own seed, and run_child must return 0, the status of the
      // child's _exit(0).
      Meddle m{q, static_cast<unsigned>(step)};
      ASSERT_EQ(tola_test::run_child(meddle, &m), 0);
    } else {
      // A second handle of this process, and a rebuild now and then.
      px_queue other = px_queue_open("bad", 0, dir.path().c_str());
      ASSERT_NE(other, nullptr);
      // Every third such step rebuilds the queue through the other handle, after which q's next
      // lookups must still match the directory.
      if (step % 3 == 0) {
        ASSERT_EQ(px_queue_sanitize(other), 0);
      }
      ASSERT_EQ(nth_number(other, 2), reference_nth(qd, 2));
      px_queue_close(other, 0);
    }
  }
  px_queue_close(q, 0);
}

// Long lists: many removals (the list compacts) and growth past its tree.
TEST(QueueListing, ManyRemovalsAndGrowth) {
  TempDir dir;
  px_queue q = px_queue_open("done", 0, dir.path().c_str());
  ASSERT_NE(q, nullptr);
  const std::string qd = dir / "done";
  auto key = [](const char *prefix, int i) {
    char k[16];
    snprintf(k, sizeof k, "%s%06d", prefix, i);
    return std::string(k);
  };
  // 300 puts, then every key not a multiple of 5 is deleted from the newest down, leaving 60 items
  // (0, 5, ..., 295). Another 200 puts make 260.
  for (int i = 0; i < 300; ++i) ASSERT_GT(px_queue_put(q, "v", 1, key("DA", i).c_str()), 0);
  ASSERT_EQ(px_queue_count(q), 300);
  ASSERT_EQ(nth_number(q, 150), reference_nth(qd, 150));
  // Remove all but every fifth, newest first so that .head stays put.
  for (int i = 299; i >= 0; --i) {
    if (i % 5 == 0) continue;
    px_queue_item qi = px_queue_find_item(q, key("DA", i).c_str());
    ASSERT_NE(qi, nullptr);
    ASSERT_EQ(px_queue_item_delete(q, qi), 0);
  }
  EXPECT_EQ(px_queue_count(q), 60);
  for (int i = 0; i < 200; ++i) ASSERT_GT(px_queue_put(q, "w", 1, key("DB", i).c_str()), 0);
  EXPECT_EQ(px_queue_count(q), 260);
  // The positions straddle the seam. 60 is the last survivor, 61 the first new item and 260 the
  // last, while 261 is past the end and gives -1 on both sides.
  for (int k : {1, 2, 59, 60, 61, 200, 259, 260, 261}) EXPECT_EQ(nth_number(q, k), reference_nth(qd, k)) << k;
  px_queue_close(q, 0);
}

}  // namespace
