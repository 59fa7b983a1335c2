// px_queue: files on disk, lookups, sanitize, refusals of damaged items.
#include "px_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tola_test.h"
#include "wbz_fdlib.h"

namespace {

using tola_test::LogCapture;
using tola_test::names_in;
using tola_test::read_file;
using tola_test::TempDir;
using tola_test::write_file;

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q = px_queue_open("new", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
  }
  void TearDown() override { px_queue_close(q, 0); }

  std::string path(const std::string &name) const { return dir / ("new/" + name); }
  int put(const char *key, const std::string &data) {
    return px_queue_put(q, data.data(), static_cast<int>(data.size()), key);
  }
  // The data found for an invoice, or "<none>".
  std::string found(const char *invoice) {
    px_queue_item qi = px_queue_find_item(q, invoice);
    if (!qi) return "<none>";
    std::string s(qi->buf, static_cast<size_t>(qi->size));
    px_queue_item_close(q, qi);
    return s;
  }
  long nth_number(int n) {
    px_queue_item qi = px_queue_nth_item(q, n);
    if (!qi) return -1;
    long v = static_cast<long>(qi->indexno);
    px_queue_item_close(q, qi);
    return v;
  }
  bool remove(const char *invoice) {
    px_queue_item qi = px_queue_find_item(q, invoice);
    return qi && px_queue_item_delete(q, qi) == 0;
  }

  TempDir dir;
  px_queue q = nullptr;
};

TEST(QueueOpen, NewQueueGetsItsFilesAndModes) {
  TempDir dir;
  LogCapture log;
  px_queue q = px_queue_open("ready", 0, dir.path().c_str());
  ASSERT_NE(q, nullptr);
  const std::string qd = dir / "ready";
  EXPECT_TRUE(log.contains("Information: Creating spooldir '" + qd + "'.\n")) << log.dump();
  EXPECT_EQ(mode_of(qd), 0700u);
  EXPECT_EQ(read_file(qd + "/.index"), "1\n");
  EXPECT_EQ(read_file(qd + "/.head"), "1\n");
  EXPECT_EQ(mode_of(qd + "/.index"), 0600u);
  EXPECT_TRUE(exists(qd + "/.lock"));
  EXPECT_TRUE(exists(qd + "/.dblock"));
  EXPECT_STREQ(q->qname, "ready");
  EXPECT_EQ(std::string(q->qdpath), qd);
  EXPECT_EQ(std::string(q->qdmipath), qd + "/.index");
  EXPECT_EQ(std::string(q->qdfipath), qd + "/.head");
  EXPECT_EQ(px_queue_close(q, 0), 0);
  EXPECT_EQ(px_queue_close(nullptr, 0), 0);
}

TEST(QueueOpen, ExistingQueueIsNeitherResetNorForced) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "done").c_str(), 0700), 0);
  write_file(dir / "done/.index", "41\n");
  write_file(dir / "done/.head", "7\n");
  unsigned long before = wbz_fdlib_fsync_count();
  px_queue q = px_queue_open("done", 0, dir.path().c_str());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(wbz_fdlib_fsync_count(), before);
  EXPECT_EQ(read_file(dir / "done/.index"), "41\n");
  EXPECT_EQ(read_file(dir / "done/.head"), "7\n");
  px_queue_close(q, 0);
}

TEST(QueueOpen, RefusesWhatItCannotBuild) {
  TempDir dir;
  write_file(dir / "plain", "");
  // A data directory whose queue paths would not fit their buffers.
  std::string deep = dir.path();
  while (deep.size() < 1010) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  struct Case {
    const char *qname;
    std::string spool;
    std::string line;
  } cases[] = {
      {"plain", dir.path(), "Fatal error: px_queue_open: " + (dir / "plain") + ": Not a directory\n"},
      {"new", deep, "Fatal error: Could not build spool dir for 'new'\n"},
      {"new", dir / "missing/x", "Could not create spool '" + (dir / "missing/x/new") + "'."},
  };
  for (const auto &c : cases) {
    LogCapture log;
    // Tried again, as px_init does: the cause is said once.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(px_queue_open(c.qname, 0, c.spool.c_str()), nullptr) << c.line;
    EXPECT_EQ(log.count(c.line), 1) << log.dump();
  }
  EXPECT_FALSE(exists(deep + "/new"));
}

TEST_F(QueueTest, FirstPutIsItemTwo) {
  EXPECT_EQ(put("INV1001X", "hello"), 2);
  EXPECT_EQ(read_file(path(".index")), "2\n");
  EXPECT_EQ(read_file(path("2")), "INV1001X\n5\nhello");
  EXPECT_EQ(read_file(path("i_INV1001X")), "2\n");
  EXPECT_EQ(mode_of(path("2")), 0600u);
  EXPECT_EQ(mode_of(path("i_INV1001X")), 0600u);
  EXPECT_EQ(px_queue_count(q), 1);
  px_queue_item qi = px_queue_nth_item(q, 1);
  ASSERT_NE(qi, nullptr);
  EXPECT_EQ(qi->indexno, 2u);
  EXPECT_STREQ(qi->primary_key, "INV1001X");
  EXPECT_EQ(std::string(qi->fname), path("2"));
  EXPECT_EQ(std::string(qi->lname), path("2.lock"));
  EXPECT_EQ(std::string(qi->buf, static_cast<size_t>(qi->size)), "hello");
  px_queue_item_close(q, qi);
  // Nothing temporary is left behind, and reading makes no item lock file.
  EXPECT_EQ(names_in(dir / "new"),
            (std::vector<std::string>{".dblock", ".head", ".index", ".lock", "2", "i_INV1001X"}));
}

TEST_F(QueueTest, SameKeyTwiceReplacesTheItem) {
  EXPECT_EQ(put("AAAAAAAA", "one"), 2);
  EXPECT_EQ(put("AAAAAAAA", "two"), 3);
  EXPECT_FALSE(exists(path("2")));
  EXPECT_EQ(read_file(path("i_AAAAAAAA")), "3\n");
  EXPECT_EQ(px_queue_count(q), 1);
  EXPECT_EQ(found("aaaaaaaa"), "two");
}

TEST_F(QueueTest, DeletingTheOnlyItemMovesHeadToIt) {
  ASSERT_EQ(put("AAAAAAAA", "x"), 2);
  ASSERT_NE(found("AAAAAAAA"), "<none>");
  EXPECT_TRUE(remove("AAAAAAAA"));
  EXPECT_EQ(read_file(path(".head")), "2\n");
  EXPECT_EQ(px_queue_count(q), 0);
  EXPECT_EQ(names_in(dir / "new"), (std::vector<std::string>{".dblock", ".head", ".index", ".lock"}));
}

TEST_F(QueueTest, DeleteKeepsAKeyFileThatNamesANewerItem) {
  ASSERT_EQ(put("AAAAAAAA", "old"), 2);
  px_queue_item stale = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(stale, nullptr);
  ASSERT_EQ(put("AAAAAAAA", "new"), 3);
  // The caller's copy names item 2, which the replacement already removed.
  EXPECT_EQ(px_queue_item_delete(q, stale), 0);
  EXPECT_EQ(read_file(path("i_AAAAAAAA")), "3\n");
  EXPECT_EQ(found("AAAAAAAA"), "new");
}

// An item is told apart by the check of its file's bytes: what a change or
// another put leaves at a number is another item.
TEST_F(QueueTest, AnItemIsItsNumberAndTheCheckOfItsBytes) {
  ASSERT_EQ(put("AAAAAAAA", "orig"), 2);
  px_queue_item qi = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(qi, nullptr);
  const unsigned long long orig = qi->check;
  EXPECT_EQ(orig, px_queue_item_check("AAAAAAAA", "orig", 4));
  EXPECT_NE(orig, 0u);
  EXPECT_EQ(px_queue_item_is(qi, 2, orig), 1);
  EXPECT_EQ(px_queue_item_is(qi, 2, 0), 1) << "a check not known: the number alone tells";
  EXPECT_EQ(px_queue_item_is(qi, 3, orig), 0);
  px_queue_item_close(q, qi);
  ASSERT_EQ(px_queue_change(q, "next", 4, "AAAAAAAA"), 2);
  qi = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(qi, nullptr);
  EXPECT_EQ(qi->check, px_queue_item_check("AAAAAAAA", "next", 4));
  EXPECT_EQ(px_queue_item_is(qi, 2, orig), 0);
  px_queue_item_close(q, qi);
}

// A delete removes exactly the item it read.  What stands at its number
// since stays -- other bytes of its key, another key's item, a damaged
// file -- and so does its key file, which keeps the invoice in use: an
// item that cannot be removed never loses its key file to be taken later
// for a copy left behind.  The same bytes written again are the same item.
struct AtItsNumber {
  const char *name;
  void (*put)(const std::string &item);
  int removed;  // px_queue_item_remove
};
void PrintTo(const AtItsNumber &a, std::ostream *os) { *os << a.name; }

const AtItsNumber kAtItsNumber[] = {
    {"other_bytes_of_its_key", [](const std::string &i) { write_file(i, "AAAAAAAA\n5\nother"); }, -1},
    {"another_keys_item", [](const std::string &i) { write_file(i, "BBBBBBBB\n1\nb"); }, -1},
    {"cut_short", [](const std::string &i) { write_file(i, "AAAAAAAA\n9\norig"); }, -1},
    {"a_directory",
     [](const std::string &i) {
       unlink(i.c_str());
       mkdir(i.c_str(), 0700);
     },
     -1},
    {"the_same_bytes_again", [](const std::string &i) { write_file(i, "AAAAAAAA\n4\norig"); }, 0},
};

class DeleteAtItsNumber : public QueueTest, public testing::WithParamInterface<AtItsNumber> {};

TEST_P(DeleteAtItsNumber, RemovesOnlyTheItemItRead) {
  const AtItsNumber &a = GetParam();
  ASSERT_EQ(put("AAAAAAAA", "orig"), 2);
  px_queue_item qi = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(qi, nullptr);
  a.put(path("2"));
  LogCapture log;
  errno = 0;
  EXPECT_EQ(px_queue_item_remove(q, qi), a.removed);
  if (a.removed == 0) {
    EXPECT_FALSE(exists(path("2")));
    EXPECT_FALSE(exists(path("i_AAAAAAAA")));
    return;
  }
  EXPECT_EQ(errno, 0) << "no system error: it is no longer that item";
  EXPECT_TRUE(exists(path("2"))) << "it stays as it is";
  EXPECT_EQ(read_file(path("i_AAAAAAAA")), "2\n") << "its key file stays";
  EXPECT_EQ(px_queue_holds_key(q, "AAAAAAAA"), 1) << "the invoice stays in use";
  EXPECT_TRUE(log.contains("refused")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Rows, DeleteAtItsNumber, testing::ValuesIn(kAtItsNumber),
                         [](const auto &i) { return std::string(i.param.name); });

// An item whose file went before its delete is told apart (1; a delete
// counts it removed), and the key file that named it goes; one that names
// a newer item stays.
TEST_F(QueueTest, RemoveTellsAnItemGoneAlready) {
  ASSERT_EQ(put("AAAAAAAA", "orig"), 2);
  px_queue_item qi = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(qi, nullptr);
  ASSERT_EQ(unlink(path("2").c_str()), 0);
  EXPECT_EQ(px_queue_item_remove(q, qi), 1);
  EXPECT_FALSE(exists(path("i_AAAAAAAA")));

  ASSERT_EQ(put("AAAAAAAA", "orig"), 3);
  qi = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(qi, nullptr);
  ASSERT_EQ(unlink(path("3").c_str()), 0);
  ASSERT_EQ(put("AAAAAAAA", "newer"), 4);
  EXPECT_EQ(px_queue_item_delete(q, qi), 0);
  EXPECT_EQ(read_file(path("i_AAAAAAAA")), "4\n");
  EXPECT_EQ(found("AAAAAAAA"), "newer");
}

// A delete whose only write, the unforced scan start, cannot be made (no
// space) has still removed the item: it says so, never "failed" for an
// item that is gone.
TEST_F(QueueTest, DeleteDoneWhenItsScanStartCannotBeWritten) {
  ASSERT_EQ(put("AAAAAAAA", "a"), 2);
  ASSERT_EQ(put("BBBBBBBB", "b"), 3);
  ASSERT_TRUE(remove("AAAAAAAA"));
  struct Arg {
    px_queue q;
  } arg{q};
  const int status = tola_test::run_child(
      [](void *p) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        px_queue q = static_cast<Arg *>(p)->q;
        px_queue_item qi = px_queue_find_item(q, "BBBBBBBB");
        _exit(!qi ? 2 : px_queue_item_delete(q, qi) == 0 ? 0 : 1);
      },
      &arg);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(found("BBBBBBBB"), "<none>");
}

TEST_F(QueueTest, FindTurnsTheTextIntoTheInvoiceKey) {
  ASSERT_EQ(put("INV1001X", "it"), 2);
  for (const char *text : {"inv-1001", "INV1001", "inv 1001", "inv1001x"})
    EXPECT_EQ(found(text), "it") << text;
  for (const char *text : {"inv-1002", "", "INV10011"}) EXPECT_EQ(found(text), "<none>") << text;
}

TEST_F(QueueTest, SequenceRecordFallsBackToTheOlderKey) {
  ASSERT_EQ(put("id", "seq"), 2);
  EXPECT_EQ(read_file(path("i_id")), "2\n");
  EXPECT_EQ(found("ID"), "seq");
  EXPECT_EQ(found("id"), "seq");
  ASSERT_EQ(put("IDXXXXXX", "new seq"), 3);
  EXPECT_EQ(found("ID"), "new seq");
  EXPECT_EQ(found("other"), "<none>");
}

// Whether the key stands where find has no item to give: by what its key
// file and the item it names are.  Each case in a queue of its own.
TEST(QueueHoldsKey, ByItsKeyFile) {
  using Make = void (*)(px_queue, const std::string &qd);
  const struct {
    const char *what;
    const char *invoice;
    Make make;
    int holds;
  } cases[] = {
      {"no key file", "held", [](px_queue, const std::string &) {}, 0},
      {"sound item", "held", [](px_queue q, const std::string &) { px_queue_put(q, "it", 2, "HELDXXXX"); }, 1},
      {"item cut short", "held",
       [](px_queue q, const std::string &qd) {
         px_queue_put(q, "it", 2, "HELDXXXX");
         write_file(qd + "/2", "HELDXXXX\n2\n");
       },
       1},
      {"item of another key", "held",
       [](px_queue q, const std::string &qd) {
         px_queue_put(q, "it", 2, "HELDXXXX");
         write_file(qd + "/2", "OTHERXXX\n2\nit");
       },
       1},
      {"key file of garbage", "held", [](px_queue, const std::string &qd) { write_file(qd + "/i_HELDXXXX", "zz"); }, 1},
      {"empty key file", "held", [](px_queue, const std::string &qd) { write_file(qd + "/i_HELDXXXX", ""); }, 1},
      {"key file a directory", "held",
       [](px_queue, const std::string &qd) { mkdir((qd + "/i_HELDXXXX").c_str(), 0700); }, 1},
      {"item removed, key file left", "held",
       [](px_queue q, const std::string &qd) {
         px_queue_put(q, "it", 2, "HELDXXXX");
         unlink((qd + "/2").c_str());
       },
       0},
      {"older sequence key, damaged", "ID",
       [](px_queue q, const std::string &qd) {
         px_queue_put(q, "seq", 3, "id");
         write_file(qd + "/2", "");
       },
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    px_queue q = px_queue_open("new", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
    c.make(q, dir / "new");
    EXPECT_EQ(px_queue_holds_key(q, c.invoice), c.holds);
    px_queue_close(q, 0);
  }
}

TEST_F(QueueTest, KeyFileNamesEscapeOddBytes) {
  struct Case {
    const char *key;
    const char *file;
  } cases[] = {
      {"AB/CD", "i_AB%2FCD"},  {"a.b-c+d", "i_a.b-c+d"}, {"x y", "i_x%20y"},
      {"100%", "i_100%25"},    {"\xE9t\xE9", "i_%E9t%E9"}, {"_", "i_%5F"},
  };
  for (const auto &c : cases) {
    int n = put(c.key, "v");
    ASSERT_GT(n, 0) << c.key;
    EXPECT_EQ(read_file(path(c.file)), std::to_string(n) + "\n") << c.key;
  }
}

TEST_F(QueueTest, NullKeyTakesTheItemNumber) {
  write_file(path(".index"), "41\n");
  EXPECT_EQ(px_queue_put(q, "abc", 3, nullptr), 42);
  EXPECT_EQ(read_file(path("42")), "00000042\n3\nabc");
  EXPECT_EQ(read_file(path("i_00000042")), "42\n");
}

TEST_F(QueueTest, RetrieveChecksTheBuffer) {
  std::string data(300, 'r');
  data[0] = 'S';
  ASSERT_EQ(put("BIGITEMX", data), 2);
  px_queue_item qi = px_queue_find_item(q, "BIGITEMX");
  ASSERT_NE(qi, nullptr);
  std::vector<char> small(200, '-');
  EXPECT_EQ(px_queue_retrieve(q, qi, small.data(), 200), -3);
  EXPECT_EQ(std::count(small.begin(), small.end(), '-'), 200);
  EXPECT_EQ(px_queue_retrieve(q, qi, nullptr, 1000), -4);
  std::vector<char> big(300);
  EXPECT_EQ(px_queue_retrieve(q, qi, big.data(), 300), 300);
  EXPECT_EQ(std::string(big.data(), 300), data);
  px_queue_item_close(q, qi);
}

// An item holds at most PX_QUEUE_DATA_MAX bytes: more is refused, and an
// item file longer than such an item is damage, never read.
TEST_F(QueueTest, DataBound) {
  const std::string most(PX_QUEUE_DATA_MAX, 'm');
  ASSERT_EQ(put("MOSTXXXX", most), 2);
  EXPECT_TRUE(found("MOST") == most);
  EXPECT_EQ(px_queue_put(q, most.data(), PX_QUEUE_DATA_MAX + 1, "MOREXXXX"), -5);
  EXPECT_EQ(px_queue_change(q, most.data(), PX_QUEUE_DATA_MAX + 1, "MOSTXXXX"), -5);
  EXPECT_TRUE(found("MOST") == most);
  EXPECT_EQ(found("MORE"), "<none>");
  // Item files of more data than an item holds: by their size line, and
  // by their length alone.
  for (size_t more : {1, 4096}) {
    SCOPED_TRACE(more);
    const size_t size = PX_QUEUE_DATA_MAX + more;
    write_file(path("2"), "MOSTXXXX\n" + std::to_string(size) + "\n" + std::string(size, 'm'));
    LogCapture log;
    EXPECT_EQ(found("MOST"), "<none>");
    EXPECT_TRUE(log.contains("Damaged spool file '" + path("2") + "' refused")) << log.dump();
  }
}

TEST_F(QueueTest, EmptyDataIsAnItem) {
  ASSERT_EQ(px_queue_put(q, nullptr, 0, "EMPTYXXX"), 2);
  EXPECT_EQ(read_file(path("2")), "EMPTYXXX\n0\n");
  EXPECT_EQ(found("EMPTY"), "");
}

TEST_F(QueueTest, ChangeRewritesInPlace) {
  ASSERT_EQ(put("AAAAAAAA", "first"), 2);
  ASSERT_EQ(put("BBBBBBBB", "b"), 3);
  EXPECT_EQ(px_queue_change(q, "second!", 7, "AAAAAAAA"), 2);
  EXPECT_EQ(read_file(path("2")), "AAAAAAAA\n7\nsecond!");
  EXPECT_EQ(read_file(path(".index")), "3\n");
  EXPECT_EQ(nth_number(1), 2);
  EXPECT_EQ(px_queue_change(q, "x", 1, "CCCCCCCC"), 0);
  EXPECT_EQ(px_queue_change(q, "x", 1, nullptr), 0);
  EXPECT_EQ(names_in(dir / "new"), (std::vector<std::string>{".dblock", ".head", ".index", ".lock", "2", "3",
                                                               "i_AAAAAAAA", "i_BBBBBBBB"}));
  // A key file naming a vanished item.
  ASSERT_EQ(unlink(path("3").c_str()), 0);
  LogCapture log;
  EXPECT_EQ(px_queue_change(q, "x", 1, "BBBBBBBB"), -5);
  EXPECT_TRUE(log.contains("px_queue_change: Could not build spool file for '" + path("3") + "'")) << log.dump();
}

TEST_F(QueueTest, CountLimited) {
  for (const char *k : {"K1XXXXXX", "K2XXXXXX", "K3XXXXXX", "K4XXXXXX", "K5XXXXXX"}) ASSERT_GT(put(k, "v"), 0);
  ASSERT_TRUE(remove("K2"));
  struct {
    int limit, want;
  } cases[] = {{3, 3}, {4, 4}, {10, 4}, {0, 0}, {-1, 0}};
  for (auto c : cases) EXPECT_EQ(px_queue_count_limited(q, c.limit), c.want) << c.limit;
  EXPECT_EQ(px_queue_count(q), 4);
}

TEST_F(QueueTest, NthSkipsGapsAndStopsAtTheEnd) {
  for (const char *k : {"K1XXXXXX", "K2XXXXXX", "K3XXXXXX", "K4XXXXXX"}) ASSERT_GT(put(k, "v"), 0);
  ASSERT_TRUE(remove("K2"));
  EXPECT_EQ(nth_number(0), -1);
  EXPECT_EQ(nth_number(1), 2);
  EXPECT_EQ(nth_number(2), 4);
  EXPECT_EQ(nth_number(3), 5);
  EXPECT_EQ(nth_number(4), -1);
  EXPECT_EQ(nth_number(2), 4);  // backwards again
}

// Listing while items go: a resumed scan must give what a fresh one gives.
TEST_F(QueueTest, NthFollowsDeletesBetweenCalls) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    keys.push_back("K" + std::to_string(100 + i) + "XXXX");
    ASSERT_GT(put(keys.back().c_str(), "v" + std::to_string(i)), 0);
  }
  // The "resend" pattern: take item i, delete it, and item i is the next one.
  EXPECT_EQ(nth_number(3), 4);
  ASSERT_TRUE(remove(keys[2].c_str()));
  EXPECT_EQ(nth_number(3), 5);
  ASSERT_TRUE(remove(keys[3].c_str()));
  EXPECT_EQ(nth_number(3), 6);
  // An earlier item goes: later positions move up.
  EXPECT_EQ(nth_number(5), 8);
  ASSERT_TRUE(remove(keys[0].c_str()));
  EXPECT_EQ(nth_number(5), 9);
  // A newer item arrives beyond the position reached.
  ASSERT_GT(put("NEWXXXXX", "n"), 0);
  EXPECT_EQ(nth_number(9), 13);
  EXPECT_EQ(nth_number(10), 14);
  // The head item goes and .head moves.
  ASSERT_TRUE(remove(keys[1].c_str()));
  EXPECT_EQ(nth_number(1), 6);
  // A replacement removes an item at or below the position reached.
  EXPECT_EQ(nth_number(4), 9);
  ASSERT_GT(put(keys[5].c_str(), "again"), 0);  // item 7 goes, 15 comes
  EXPECT_EQ(nth_number(4), 10);
  EXPECT_EQ(px_queue_count(q), 9);
  std::vector<long> walk;
  for (int i = 1; i <= 9; ++i) walk.push_back(nth_number(i));
  EXPECT_EQ(walk, (std::vector<long>{6, 8, 9, 10, 11, 12, 13, 14, 15}));
}

// A rebuild lowers .index, so numbers that a listing has passed come back.
TEST_F(QueueTest, NthAfterARebuildReusesNumbers) {
  for (const char *k : {"K1XXXXXX", "K2XXXXXX", "K3XXXXXX", "K4XXXXXX", "K5XXXXXX"}) ASSERT_GT(put(k, "v"), 0);
  ASSERT_EQ(px_queue_sanitize(q), 0);  // .head 2: the deletes below keep it
  ASSERT_TRUE(remove("K3XXXXXX"));     // item 4 goes before any listing
  EXPECT_EQ(nth_number(5), -1);        // the listing has seen 2, 3, 5, 6
  ASSERT_TRUE(remove("K4XXXXXX"));
  ASSERT_TRUE(remove("K5XXXXXX"));
  ASSERT_EQ(px_queue_sanitize(q), 0);
  EXPECT_EQ(read_file(path(".index")), "3\n");
  EXPECT_EQ(put("K6XXXXXX", "v"), 4);  // a number the listing never had
  EXPECT_EQ(put("K7XXXXXX", "v"), 5);  // one it had, back again
  EXPECT_EQ(nth_number(3), 4);
  EXPECT_EQ(nth_number(4), 5);
  EXPECT_EQ(nth_number(5), -1);
  EXPECT_EQ(px_queue_count(q), 4);
  ASSERT_TRUE(remove("K7XXXXXX"));
  ASSERT_EQ(px_queue_sanitize(q), 0);
  EXPECT_EQ(put("K8XXXXXX", "v"), 5);  // back again, alone
  EXPECT_EQ(nth_number(4), 5);
  EXPECT_EQ(px_queue_count(q), 4);
}

TEST_F(QueueTest, SanitizeRebuildsIndexAndKeyFiles) {
  write_file(path("7"), "SEVENXXX\n1\n7");
  write_file(path("9"), "NINEXXXX\n1\n9");
  write_file(path("i_GONEXXXX"), "3\n");  // stale
  write_file(path("i_NINEXXXX"), "4\n");  // wrong
  write_file(path("3.lock"), "");         // lock file of no item
  write_file(path(".tmp." + std::to_string(tola_test::dead_pid())), "x\n1\nx");
  // An item staged by a live process before its put takes the lock stays.
  const std::string live = ".tmp." + std::to_string(getpid());
  write_file(path(live), "x\n1\nx");
  EXPECT_EQ(px_queue_sanitize(q), 0);
  EXPECT_TRUE(exists(path(live)));
  ASSERT_EQ(unlink(path(live).c_str()), 0);
  EXPECT_EQ(read_file(path(".index")), "9\n");
  EXPECT_EQ(read_file(path(".head")), "7\n");
  EXPECT_EQ(read_file(path("i_SEVENXXX")), "7\n");
  EXPECT_EQ(read_file(path("i_NINEXXXX")), "9\n");
  EXPECT_EQ(names_in(dir / "new"), (std::vector<std::string>{".dblock", ".head", ".index", ".lock", "7", "9",
                                                               "i_NINEXXXX", "i_SEVENXXX"}));
  EXPECT_EQ(found("SEVEN"), "7");
  EXPECT_EQ(found("NINE"), "9");
  // A second run finds nothing to force.
  unsigned long before = wbz_fdlib_fsync_count();
  EXPECT_EQ(px_queue_sanitize(q), 0);
  EXPECT_EQ(wbz_fdlib_fsync_count(), before);
}

TEST_F(QueueTest, SanitizeOfAnEmptyQueueWritesZeros) {
  EXPECT_EQ(px_queue_sanitize(q), 0);
  EXPECT_EQ(read_file(path(".index")), "0\n");
  EXPECT_EQ(read_file(path(".head")), "0\n");
  EXPECT_EQ(put("AAAAAAAA", "a"), 1);
  EXPECT_EQ(nth_number(1), 1);
}

// The key file is the truth: a newer item that it does not name is a put
// that never finished, and goes.
TEST_F(QueueTest, SanitizeKeepsTheItemTheKeyFileNames) {
  write_file(path("2"), "AAAAAAAA\n3\nold");
  write_file(path("5"), "AAAAAAAA\n3\nnew");
  write_file(path("i_AAAAAAAA"), "2\n");
  write_file(path(".index"), "5\n");
  EXPECT_EQ(found("AAAAAAAA"), "old");
  EXPECT_EQ(px_queue_sanitize(q), 0);
  EXPECT_EQ(found("AAAAAAAA"), "old");
  EXPECT_FALSE(exists(path("5")));
  EXPECT_EQ(read_file(path(".head")), "2\n");
  EXPECT_EQ(read_file(path(".index")), "2\n");
  EXPECT_EQ(px_queue_count(q), 1);
}

// A key whose key file names none of its items (lost to an older program
// or to damage) gets its newest item named again -- unless another queue
// holds the key: then the items are what a move cut short left behind its
// source, and go.
TEST_F(QueueTest, SanitizeNamesTheNewestItemOfAKeyWithoutKeyFile) {
  struct Case {
    const char *keyfile;  // null: none
    int elsewhere;
    const char *want;
  } cases[] = {{nullptr, 0, "new"}, {"9\n", 0, "new"}, {"", 0, "new"}, {nullptr, 1, "<none>"}, {"9\n", 1, "<none>"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.keyfile ? c.keyfile : "no key file") + (c.elsewhere ? ", held elsewhere" : ""));
    for (const char *n : {"2", "5", "i_AAAAAAAA"}) unlink(path(n).c_str());
    write_file(path("2"), "AAAAAAAA\n3\nold");
    write_file(path("5"), "AAAAAAAA\n3\nnew");
    if (c.keyfile) write_file(path("i_AAAAAAAA"), c.keyfile);
    write_file(path(".index"), "5\n");
    static int elsewhere;
    elsewhere = c.elsewhere;
    std::vector<std::string> asked;
    auto ask = [](const char *key, void *arg) {
      static_cast<std::vector<std::string> *>(arg)->push_back(key);
      return elsewhere;
    };
    EXPECT_EQ(px_queue_sanitize_with(q, ask, &asked), 0);
    EXPECT_EQ(asked, std::vector<std::string>{"AAAAAAAA"});
    EXPECT_EQ(found("AAAAAAAA"), c.want);
    EXPECT_FALSE(exists(path("2")));
    EXPECT_EQ(exists(path("5")), !c.elsewhere);
    EXPECT_EQ(exists(path("i_AAAAAAAA")), !c.elsewhere);
    EXPECT_EQ(px_queue_count(q), c.elsewhere ? 0 : 1);
  }
}

TEST_F(QueueTest, SanitizeReportsUnreadableItems) {
  write_file(path("4"), "TORNXXXX\n100\nshort");
  write_file(path("6"), "GOODXXXX\n1\ng");
  testing::internal::CaptureStdout();
  EXPECT_EQ(px_queue_sanitize(q), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "queue_sanitize: unreadable transaction! (new, #4)\n");
  EXPECT_EQ(read_file(path(".index")), "6\n");
  EXPECT_EQ(read_file(path(".head")), "4\n");
  EXPECT_EQ(found("GOOD"), "g");
  testing::internal::CaptureStdout();
  EXPECT_EQ(px_queue_sanitize(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "queue_sanitize: cannot open queue at all!\n");
}

// A damaged item may be a transaction that was charged: the rebuild keeps
// it, and every key file that names it or cannot be read, so that its
// invoice stays in use; it says each, naming the file and the key, and
// fails.  What is stale beside it still goes.
TEST_F(QueueTest, SanitizeKeepsADamagedItemAndItsKeyFile) {
  struct Case {
    const char *what;
    std::function<void(const std::string &dir)> make;
    std::vector<std::string> kept, gone;
    const char *problem;  // after the queue's directory
  };
  const Case cases[] = {
      {"item cut short",
       [](const std::string &d) {
         write_file(d + "/4", "TORNXXXX\n100\nshort");
         write_file(d + "/i_TORNXXXX", "4\n");
       },
       {"4", "i_TORNXXXX"}, {},
       "/4' of the \"new\" queue (invoice TORNXXXX) is damaged (cut short); it stays, with its key file, and the "
       "invoice stays in use"},
      {"empty item, an older one of its key beside it",
       [](const std::string &d) {
         write_file(d + "/3", "TORNXXXX\n3\nold");
         write_file(d + "/5", "");
         write_file(d + "/i_TORNXXXX", "5\n");
       },
       {"5", "i_TORNXXXX"}, {"3"},
       "/5' of the \"new\" queue (invoice TORNXXXX) is damaged (empty); it stays, with its key file, and the invoice "
       "stays in use"},
      {"a FIFO for an item",
       [](const std::string &d) {
         ASSERT_EQ(mkfifo((d + "/4").c_str(), 0600), 0);
         write_file(d + "/i_TORNXXXX", "4\n");
       },
       {"4", "i_TORNXXXX"}, {},
       "/4' of the \"new\" queue (invoice TORNXXXX) is damaged (not a regular file); it stays, with its key file, "
       "and the invoice stays in use"},
      {"no key file names it",
       [](const std::string &d) {
         write_file(d + "/4", "garbage");
         write_file(d + "/i_LOSTXXXX", "9\n");
       },
       {"4"}, {"i_LOSTXXXX"},
       "/4' of the \"new\" queue (no key file names it) is damaged (no key and size line); it stays"},
      {"a key file that cannot be read",
       [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/i_TORNXXXX").c_str(), 0600), 0); }, {"i_TORNXXXX"}, {},
       "/i_TORNXXXX' of the \"new\" queue cannot be read: it is no regular file of a number; it stays, and its "
       "invoice stays in use"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir other;
    px_queue dq = px_queue_open("new", 0, other.path().c_str());
    ASSERT_NE(dq, nullptr);
    const std::string d = other / "new";
    c.make(d);
    write_file(d + "/6", "GOODXXXX\n1\ng");
    write_file(d + "/.index", "6\n");
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(px_queue_sanitize(dq), -1);
    testing::internal::GetCapturedStdout();
    const std::string problem = std::string(c.problem).starts_with("/i_") ? "key file '" + d + c.problem
                                                                           : "item '" + d + c.problem;
    EXPECT_EQ(px_queue_sanitize_error(), problem);
    EXPECT_TRUE(log.contains("queue_sanitize: " + problem)) << log.dump();
    for (const auto &name : c.kept) EXPECT_TRUE(exists(d + "/" + name)) << name;
    for (const auto &name : c.gone) EXPECT_FALSE(exists(d + "/" + name)) << name;
    if (!c.kept.empty() && c.kept.back() == "i_TORNXXXX") {
      EXPECT_EQ(px_queue_holds_key(dq, "TORN"), 1);
    }
    EXPECT_EQ(read_file(d + "/.index"), "6\n");
    px_queue_item qi = px_queue_find_item(dq, "GOOD");
    EXPECT_NE(qi, nullptr);
    px_queue_item_close(dq, qi);
    px_queue_close(dq, 0);
  }
  EXPECT_EQ(px_queue_sanitize(q), 0);
  EXPECT_STREQ(px_queue_sanitize_error(), "");
}

// In a queue of transactions only an invoice key names an item: one whose
// key line is another (a foreign writer's, or damage), or not the one its
// record holds, is damaged like an item whose file is torn -- kept, with
// every key file that names it, said once -- and no key file is written
// for it.
// The test's records: "INV " and the invoice key.
int invoice_of(const char *data, int size, char out[PX_INVOICE_KEY_LEN + 1]) {
  if (size < 12 || strncmp(data, "INV ", 4) != 0) return 0;
  memcpy(out, data + 4, PX_INVOICE_KEY_LEN);
  out[PX_INVOICE_KEY_LEN] = '\0';
  return 1;
}

TEST_F(QueueTest, SanitizeOfTransactionsKeepsAnItemUnderNoInvoiceKey) {
  struct Case {
    const char *what;
    std::string item;  // the file "4"
    std::vector<std::pair<std::string, std::string>> keyfiles;
    const char *problem;  // after "item '<dir>/4' of the \"new\" queue ("; "" none
  };
  const std::string named = "; it stays, with its key file, and the invoice stays in use";
  const Case cases[] = {
      {"lower case, its key file the right one", "k1xxxxxx\n12\nINV k1xxxxxx", {{"i_K1XXXXXX", "4\n"}},
       "invoice K1XXXXXX) is damaged (key line not an invoice key)"},
      {"lower case, no key file", "k1xxxxxx\n12\nINV k1xxxxxx", {}, "no key file names it) is damaged (key line not "
       "an invoice key); it stays"},
      {"lower case, named after its line", "k1xxxxxx\n12\nINV k1xxxxxx", {{"i_k1xxxxxx", "4\n"}},
       "no key file names it) is damaged (key line not an invoice key); it stays"},
      {"a blank", "K1 XXXXX\n12\nINV K1 XXXXX", {{"i_K1%20XXXXX", "4\n"}},
       "no key file names it) is damaged (key line not an invoice key); it stays"},
      {"a control byte", "K1\x01XXXXX\n12\nINV K1\x01XXXXX", {{"i_K1XXXXXX", "4\n"}},
       "invoice K1XXXXXX) is damaged (key line not an invoice key)"},
      {"too long", "K1XXXXXXX\n12\nINV K1XXXXXX", {{"i_K1XXXXXX", "4\n"}},
       "invoice K1XXXXXX) is damaged (key line not an invoice key)"},
      {"another invoice in its record", "K1XXXXXX\n12\nINV K3XXXXXX", {{"i_K1XXXXXX", "4\n"}},
       "invoice K1XXXXXX) is damaged (key line not its record's invoice)"},
      {"its own invoice", "K1XXXXXX\n12\nINV K1XXXXXX", {{"i_K1XXXXXX", "4\n"}}, ""},
      {"no record: not judged here", "K1XXXXXX\n7\ngarbage", {{"i_K1XXXXXX", "4\n"}}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir other;
    px_queue dq = px_queue_open("new", 0, other.path().c_str());
    ASSERT_NE(dq, nullptr);
    const std::string d = other / "new";
    write_file(d + "/4", c.item);
    for (const auto &[name, content] : c.keyfiles) write_file(d + "/" + name, content);
    write_file(d + "/6", "GOODXXXX\n12\nINV GOODXXXX");
    write_file(d + "/i_GOODXXXX", "6\n");
    write_file(d + "/.index", "6\n");
    const std::vector<std::string> before = names_in(d);
    LogCapture log;
    testing::internal::CaptureStdout();
    const int r = px_queue_sanitize_invoices(dq, nullptr, nullptr, invoice_of);
    testing::internal::GetCapturedStdout();
    if (!*c.problem) {
      EXPECT_EQ(r, 0);
      EXPECT_STREQ(px_queue_sanitize_error(), "");
    } else {
      EXPECT_EQ(r, -1);
      std::string problem = "item '" + d + "/4' of the \"new\" queue (" + c.problem;
      if (!std::string(c.problem).ends_with("it stays")) problem += named;
      EXPECT_EQ(px_queue_sanitize_error(), problem);
      EXPECT_EQ(log.count("queue_sanitize: " + problem), 1) << log.dump();
      // Nothing written, nothing removed.
      EXPECT_EQ(names_in(d), before);
      EXPECT_EQ(read_file(d + "/4"), c.item);
      for (const auto &[name, content] : c.keyfiles) EXPECT_EQ(read_file(d + "/" + name), content) << name;
      EXPECT_EQ(px_queue_holds_key(dq, "K1"), c.keyfiles.empty() || c.keyfiles[0].first != "i_K1XXXXXX" ? 0 : 1);
    }
    px_queue_close(dq, 0);
  }
}

TEST(QueueInvoiceKey, InvoiceKeysAreTheKeysInvoicesMake) {
  const struct {
    const char *key;
    int is;
  } cases[] = {{"K1XXXXXX", 1}, {"20261200", 1}, {"k1xxxxxx", 0}, {"K1 XXXXX", 0}, {"K1\x01XXXXX", 0},
               {"K1XXXXX", 0},  {"K1XXXXXXX", 0}, {"", 0},        {"id", 0},       {"K1-XXXXX", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(px_queue_is_invoicekey(c.key), c.is);
    if (c.is) {
      char made[PX_INVOICE_KEY_LEN + 1];
      px_queue_invoicekey(c.key, made);
      EXPECT_STREQ(made, c.key);
    }
  }
  EXPECT_EQ(px_queue_is_invoicekey(nullptr), 0);
}

// Item files that a crash or a hand tore, or that a key file names wrongly,
// are refused: nothing half-written or foreign is ever returned.
TEST_F(QueueTest, DamagedOrForeignItemsAreRefused) {
  struct Case {
    const char *what;
    const char *content;
    const char *line;
  } cases[] = {
      {"size larger than data", "AAAAAAAA\n10\nshort", "Damaged spool file"},
      {"size smaller than data", "AAAAAAAA\n2\nlonger", "Damaged spool file"},
      {"no size line", "AAAAAAAA\n", "Damaged spool file"},
      {"size not a number", "AAAAAAAA\n1x\nab", "Damaged spool file"},
      {"negative size", "AAAAAAAA\n-1\n", "Damaged spool file"},
      {"empty file", "", "Damaged spool file"},
      {"key line too long", "", "Damaged spool file"},
      {"another key", "BBBBBBBB\n1\nb", "belongs to another key"},
  };
  for (const auto &c : cases) {
    std::string content = c.content;
    if (std::string(c.what) == "key line too long") content = std::string(120, 'A') + "\n1\nx";
    write_file(path("2"), content);
    write_file(path("i_AAAAAAAA"), "2\n");
    write_file(path(".index"), "2\n");
    LogCapture log;
    EXPECT_EQ(found("AAAAAAAA"), "<none>") << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what << ": " << log.dump();
    // Counted, so it keeps its position, but comes back without data.
    EXPECT_EQ(px_queue_count(q), 1) << c.what;
    px_queue_item qi = px_queue_nth_item(q, 1);
    ASSERT_NE(qi, nullptr) << c.what;
    EXPECT_EQ(qi->indexno, 2u);
    EXPECT_EQ(qi->size, -1);
    EXPECT_STREQ(qi->primary_key, "");
    char buf[16];
    EXPECT_EQ(px_queue_retrieve(q, qi, buf, sizeof buf), -1);
    px_queue_item_close(q, qi);
    EXPECT_EQ(nth_number(2), -1) << c.what;
  }
}

// Count and nth agree on every item file from .head: one that cannot be
// loaded or that its key file does not name stands at its position,
// unusable, and the items after it keep theirs.
TEST_F(QueueTest, CountAndNthAgreeOverUnusableItems) {
  struct Case {
    const char *what;
    void (*spoil)(const std::string &item, const std::string &keyfile);
  } cases[] = {
      {"torn", [](const std::string &item, const std::string &) { write_file(item, "BBBBBBBB\n9\nb"); }},
      {"empty", [](const std::string &item, const std::string &) { write_file(item, ""); }},
      {"directory",
       [](const std::string &item, const std::string &) {
         unlink(item.c_str());
         mkdir(item.c_str(), 0700);
       }},
      {"key file spoiled", [](const std::string &, const std::string &key) { write_file(key, "zz"); }},
      {"key file gone", [](const std::string &, const std::string &key) { unlink(key.c_str()); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    px_queue u = px_queue_open("unauth", 0, d.path().c_str());
    ASSERT_NE(u, nullptr);
    for (const char *k : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"}) ASSERT_GE(px_queue_put(u, k, 8, k), 2);
    // The list of a handle that watched the damage, and a fresh one.
    EXPECT_EQ(px_queue_count(u), 3);
    c.spoil(d / "unauth/3", d / "unauth/i_BBBBBBBB");
    px_queue fresh = px_queue_open("unauth", 0, d.path().c_str());
    for (px_queue h : {u, fresh}) {
      LogCapture log;
      EXPECT_EQ(px_queue_count(h), 3);
      std::vector<std::string> walked;
      for (int i = 1; i <= 4; ++i) {
        px_queue_item qi = px_queue_nth_item(h, i);
        if (!qi) break;
        walked.push_back(qi->size < 0 ? "<unusable " + std::to_string(qi->indexno) + ">" : qi->primary_key);
        px_queue_item_close(h, qi);
      }
      EXPECT_EQ(walked, (std::vector<std::string>{"AAAAAAAA", "<unusable 3>", "CCCCCCCC"}));
      EXPECT_EQ(log.dump(), "") << "nth leaves the logging to its caller";
    }
    px_queue_close(fresh, 0);
    px_queue_close(u, 0);
  }
}

TEST_F(QueueTest, ChangeAndPutNeverTouchAnotherKeysItem) {
  ASSERT_EQ(put("BBBBBBBB", "b"), 2);
  write_file(path("i_AAAAAAAA"), "2\n");  // lies: item 2 holds BBBBBBBB
  EXPECT_EQ(px_queue_change(q, "a", 1, "AAAAAAAA"), 0);
  EXPECT_EQ(put("AAAAAAAA", "a"), 3);
  EXPECT_EQ(found("BBBBBBBB"), "b");
  EXPECT_EQ(found("AAAAAAAA"), "a");
  EXPECT_EQ(read_file(path("2")), "BBBBBBBB\n1\nb");
}

TEST_F(QueueTest, UnstorableKeysAreRefused) {
  // Long enough that a key of 98 '/' no longer fits as an escaped file name.
  TempDir top;
  std::string spool = top.path();
  while (spool.size() < 700) {
    spool += "/" + std::string(100, 's');
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  }
  px_queue deep = px_queue_open("new", 0, spool.c_str());
  ASSERT_NE(deep, nullptr);
  std::string slashes(98, '/');
  std::string too_long(99, 'K');
  std::string line = "A\nB";
  LogCapture log;
  for (const std::string *key : {&slashes, &too_long, &line}) EXPECT_EQ(px_queue_put(deep, "x", 1, key->c_str()), -5);
  // Said once while its cause lasts, and when it ends.
  EXPECT_EQ(log.count("NonFatal error: " + std::string(strerror(ENAMETOOLONG)) +
                      ": px_queue_put: Could not build spool file for '"),
            1)
      << log.dump();
  EXPECT_EQ(read_file(spool + "/new/.index"), "1\n");
  EXPECT_EQ(px_queue_count(deep), 0);
  std::string fits(98, 'K');
  EXPECT_EQ(px_queue_put(deep, "x", 1, fits.c_str()), 2);
  EXPECT_EQ(log.count("spool files can be built in '" + spool + "/new' again"), 1) << log.dump();
  px_queue_close(deep, 0);
  EXPECT_EQ(px_queue_put(q, "x", -1, "AAAAAAAA"), -5);
  EXPECT_EQ(px_queue_put(q, nullptr, 3, "AAAAAAAA"), -5);
}

// A put that cannot write its item fails and deletes nothing.
// An item staged before the caller's lock is only named by the put of
// exactly that record; any other put or change writes its own.
TEST_F(QueueTest, StagedItemIsUsedOnlyForItsOwnRecord) {
  const std::string tmp = path(".tmp." + std::to_string(getpid()));
  ASSERT_EQ(px_queue_stage(q, "one", 3, "AAAAAAAA"), 0);
  EXPECT_TRUE(exists(tmp));
  unsigned long before = wbz_fdlib_fsync_count();
  EXPECT_EQ(put("AAAAAAAA", "one"), 2);
  EXPECT_EQ(wbz_fdlib_fsync_count() - before, 3u);  // the item was forced already
  EXPECT_EQ(found("AAAAAAAA"), "one");
  // Staged for another record: the change writes its own.
  ASSERT_EQ(px_queue_stage(q, "two", 3, "AAAAAAAA"), 0);
  EXPECT_EQ(px_queue_change(q, "TWO", 3, "AAAAAAAA"), 2);
  EXPECT_EQ(found("AAAAAAAA"), "TWO");
  ASSERT_EQ(px_queue_stage(q, "three", 5, "BBBBBBBB"), 0);
  px_queue_unstage(q);
  EXPECT_FALSE(exists(tmp));
  EXPECT_EQ(put("BBBBBBBB", "b"), 3);
  EXPECT_EQ(found("BBBBBBBB"), "b");
  EXPECT_FALSE(exists(tmp));
}

TEST_F(QueueTest, FailedPutKeepsTheOlderItem) {
  ASSERT_EQ(put("AAAAAAAA", "old"), 2);
  // A directory in the way of the temporary file.
  ASSERT_EQ(mkdir(path(".tmp." + std::to_string(getpid())).c_str(), 0700), 0);
  LogCapture log;
  EXPECT_EQ(put("AAAAAAAA", "new"), -5);
  EXPECT_TRUE(log.contains("px_queue_put: Could not build spool file for '" + path("3") + "'")) << log.dump();
  EXPECT_EQ(found("AAAAAAAA"), "old");
  EXPECT_EQ(read_file(path("i_AAAAAAAA")), "2\n");
  ASSERT_EQ(rmdir(path(".tmp." + std::to_string(getpid())).c_str()), 0);
  EXPECT_EQ(put("AAAAAAAA", "new"), 4);  // 3 stays a gap
  EXPECT_EQ(found("AAAAAAAA"), "new");
}

// An operation whose index locks cannot be taken fails; it never goes on
// unlocked.  A lock through a descriptor not opened for it fails (EBADF):
// write locks need a writable descriptor, read locks a readable one.
TEST_F(QueueTest, OperationsThatCannotLockFail) {
  ASSERT_EQ(put("AAAAAAAA", "a"), 2);
  struct Case {
    int mode;
    bool reads_ok, writes_ok;
  } cases[] = {{O_RDONLY, true, false}, {O_WRONLY, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode == O_RDONLY ? "no write locks" : "no read locks");
    const int saved = q->dblockfd;
    q->dblockfd = open(path(".dblock").c_str(), c.mode | O_CLOEXEC);
    ASSERT_GE(q->dblockfd, 0);
    LogCapture log;
    EXPECT_EQ(px_queue_count(q), c.reads_ok ? 1 : -1);
    EXPECT_EQ(found("AAAAAAAA"), c.reads_ok ? "a" : "<none>");
    EXPECT_EQ(nth_number(1), c.reads_ok ? 2 : -1);
    int n = put("BBBBBBBB", "b");
    EXPECT_EQ(n > 0, c.writes_ok) << n;
    EXPECT_EQ(px_queue_change(q, "x", 1, "AAAAAAAA"), c.writes_ok ? 2 : -5);
    EXPECT_EQ(px_queue_sanitize(q), c.writes_ok ? 0 : -1);
    EXPECT_TRUE(log.contains("queue lock_indexes failed.")) << log.dump();
    close(q->dblockfd);
    q->dblockfd = saved;
    // Nothing was done unlocked: the queue is whole.
    EXPECT_EQ(found("BBBBBBBB"), c.writes_ok ? "b" : "<none>");
    if (c.writes_ok) {
      px_queue_item qi = px_queue_find_item(q, "BBBBBBBB");
      ASSERT_NE(qi, nullptr);
      ASSERT_EQ(px_queue_item_delete(q, qi), 0);
      ASSERT_EQ(px_queue_change(q, "a", 1, "AAAAAAAA"), 2);
    }
  }
  // Nor a delete: the item stays.
  const int saved = q->dblockfd;
  q->dblockfd = open(path(".dblock").c_str(), O_RDONLY | O_CLOEXEC);
  px_queue_item qi = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(qi, nullptr);
  EXPECT_EQ(px_queue_item_delete(q, qi), -1);
  close(q->dblockfd);
  q->dblockfd = saved;
  EXPECT_EQ(found("AAAAAAAA"), "a");
}

// A count whose .index cannot be read is a failure, not 0.
TEST_F(QueueTest, CountOfAnUnreadableIndexFails) {
  ASSERT_EQ(put("AAAAAAAA", "a"), 2);
  const int saved = q->qdmaxindexfd;
  // A directory: it takes the lock, but reading it fails (EISDIR).
  q->qdmaxindexfd = open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(q->qdmaxindexfd, 0);
  EXPECT_EQ(px_queue_count(q), -1);
  EXPECT_EQ(px_queue_count_limited(q, 1), -1);
  EXPECT_EQ(nth_number(1), -1);
  EXPECT_EQ(put("BBBBBBBB", "b"), -5);
  close(q->qdmaxindexfd);
  q->qdmaxindexfd = saved;
  EXPECT_EQ(px_queue_count(q), 1);
}

// .index behind the items on disk: the put takes the next free number.
TEST_F(QueueTest, StaleIndexIsRepairedNotOverwritten) {
  ASSERT_EQ(put("AAAAAAAA", "a"), 2);
  ASSERT_EQ(put("BBBBBBBB", "b"), 3);
  ASSERT_EQ(put("CCCCCCCC", "c"), 4);
  write_file(path(".index"), "2\n");
  LogCapture log;
  EXPECT_EQ(put("DDDDDDDD", "d"), 5);
  EXPECT_TRUE(log.contains(".index was behind its items")) << log.dump();
  EXPECT_EQ(read_file(path(".index")), "5\n");
  EXPECT_EQ(found("BBBBBBBB"), "b");
  EXPECT_EQ(found("DDDDDDDD"), "d");
  write_file(path(".index"), "3\n");
  EXPECT_EQ(px_queue_put(q, "n", 1, nullptr), 6);
  EXPECT_EQ(read_file(path("6")), "00000006\n1\nn");
  EXPECT_EQ(read_file(path("4")), "CCCCCCCC\n1\nc");
  EXPECT_EQ(px_queue_count(q), 5);
}

TEST_F(QueueTest, ForcedWritesPerOperation) {
  struct Step {
    const char *what;
    std::function<void()> run;
    unsigned long fsyncs;
  } steps[] = {
      {"put of a new key", [&] { ASSERT_EQ(put("AAAAAAAA", "a"), 2); }, 4},
      {"put of a second key", [&] { ASSERT_EQ(put("BBBBBBBB", "b"), 3); }, 4},
      {"replacing put", [&] { ASSERT_EQ(put("AAAAAAAA", "a2"), 4); }, 5},
      {"change", [&] { ASSERT_EQ(px_queue_change(q, "c", 1, "BBBBBBBB"), 3); }, 2},
      {"find, nth, count", [&] {
         ASSERT_EQ(found("AAAAAAAA"), "a2");
         ASSERT_EQ(nth_number(2), 4);
         ASSERT_EQ(px_queue_count(q), 2);
       }, 0},
      // .head moves over 2, not forced: only the removal is.
      {"delete of the oldest", [&] { ASSERT_TRUE(remove("BBBBBBBB")); }, 1},
      // .head still names the deleted item 3 (found before its removal).
      {"sanitize", [&] { ASSERT_EQ(px_queue_sanitize(q), 0); }, 1},
      {"sanitize of a sound queue", [&] { ASSERT_EQ(px_queue_sanitize(q), 0); }, 0},
  };
  for (auto &s : steps) {
    unsigned long before = wbz_fdlib_fsync_count();
    s.run();
    EXPECT_EQ(wbz_fdlib_fsync_count() - before, s.fsyncs) << s.what;
  }
}

TEST_F(QueueTest, QueueLockExcludesOtherProcesses) {
  ASSERT_EQ(px_queue_lockqueue(q), 0);
  std::string lockpath = path(".lock");
  int status = tola_test::run_child(
      [](void *arg) {
        int fd = wbz_fdlib_open(static_cast<std::string *>(arg)->c_str(), WBZ_FDLIB_RDWR, 0);
        _exit(wbz_fdlib_lockfd(fd, WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_NOWAIT) == -1 ? 0 : 1);
      },
      &lockpath);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(px_queue_unlockqueue(q), 0);
  status = tola_test::run_child(
      [](void *arg) {
        int fd = wbz_fdlib_open(static_cast<std::string *>(arg)->c_str(), WBZ_FDLIB_RDWR, 0);
        _exit(wbz_fdlib_lockfd(fd, WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_NOWAIT) == 0 ? 0 : 1);
      },
      &lockpath);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(px_queue_lockqueue(nullptr), -1);
}

TEST(QueueNullArguments, AreHarmless) {
  EXPECT_EQ(px_queue_put(nullptr, "x", 1, "K"), -5);
  EXPECT_EQ(px_queue_change(nullptr, "x", 1, "K"), 0);
  EXPECT_EQ(px_queue_find_item(nullptr, "K"), nullptr);
  EXPECT_EQ(px_queue_nth_item(nullptr, 1), nullptr);
  EXPECT_EQ(px_queue_count(nullptr), 0);
  EXPECT_EQ(px_queue_retrieve(nullptr, nullptr, nullptr, 0), -4);
  EXPECT_EQ(px_queue_item_close(nullptr, nullptr), 0);
  EXPECT_EQ(px_queue_item_delete(nullptr, nullptr), -1);
}

TEST(QueueInvoiceKey, Examples) {
  struct Case {
    const char *text;
    const char *key;
  } cases[] = {
      {"inv-1001", "INV1001X"},
      {"AB/CD/EF/GH", "ABCDEFGH"},
      {"AB-CD EF GH", "ABCDEFXX"},
      {"", "XXXXXXXX"},
      {nullptr, "XXXXXXXX"},
      {"a,b.c", "ABCXXXXX"},
      {"123456789", "12345678"},
      // Bytes above 0x7F are skipped, never classified by the locale.
      {"\xC3\xA9t\xC3\xA9-42", "T42XXXXX"},
      {"\xFF\x80\xA0Z", "ZXXXXXXX"},
      {"\xE4\xF6\xFC\xDF", "XXXXXXXX"},
  };
  for (const auto &c : cases) {
    char out[PX_INVOICE_KEY_LEN + 1];
    memset(out, '#', sizeof out);
    px_queue_invoicekey(c.text, out);
    EXPECT_STREQ(out, c.key) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
