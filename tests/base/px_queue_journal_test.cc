// px_queue_journal: the moves under way out of a queue, written whole or
// not at all.
#include "px_queue_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::read_file;
using tola_test::TempDir;
using tola_test::write_file;

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    q = px_queue_open("ready", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
  }
  void TearDown() override { px_queue_close(q, 0); }
  std::string file() const { return dir / "ready.move"; }

  TempDir dir;
  px_queue q = nullptr;
};

TEST_F(JournalTest, WrittenReadAndEmptied) {
  EXPECT_FALSE(px_queue_journal_pending(q));
  std::vector<px_queue_journal_entry> none;
  EXPECT_EQ(px_queue_journal_read(q, none), 0);
  const std::vector<px_queue_journal_entry> entries = {
      {"done", "AAAAAAAA", 7, std::string("rec\0ord\n", 8)},
      {"bad", "BBBBBBBB", 0, ""},
  };
  ASSERT_EQ(px_queue_journal_write(q, entries), 0);
  // Beside the queue's directory, which holds only what it always held.
  EXPECT_EQ(read_file(file()), "move\n2\ndone\nAAAAAAAA\n7\n8\n"s + std::string("rec\0ord\n", 8) + "bad\nBBBBBBBB\n0\n0\n");
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(px_queue_journal_pending(q));
  std::vector<px_queue_journal_entry> got;
  ASSERT_EQ(px_queue_journal_read(q, got), 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "done");
  EXPECT_EQ(got[0].key, "AAAAAAAA");
  EXPECT_EQ(got[0].source, 7);
  EXPECT_EQ(got[0].data, std::string("rec\0ord\n", 8));
  EXPECT_EQ(got[1].target, "bad");
  EXPECT_EQ(got[1].data, "");
  ASSERT_EQ(px_queue_journal_clear(q), 0);
  EXPECT_FALSE(px_queue_journal_pending(q));
  EXPECT_EQ(read_file(file()), "");
  EXPECT_EQ(px_queue_journal_read(q, got), 0);
  EXPECT_TRUE(got.empty());
}

// A write cut short (a prefix of the whole), or a damaged file, holds no
// move: nothing was put before the journal was whole on disk.
TEST_F(JournalTest, WriteCutShortHoldsNoMove) {
  const std::string whole = "move\n2\ndone\nAAAAAAAA\n7\n3\nabcbad\nBBBBBBBB\n9\n1\nz";
  for (size_t len = 1; len < whole.size(); ++len) {
    SCOPED_TRACE(len);
    write_file(file(), whole.substr(0, len));
    std::vector<px_queue_journal_entry> got;
    EXPECT_EQ(px_queue_journal_read(q, got), 0);
    EXPECT_TRUE(got.empty());
  }
  const char *const damaged[] = {
      "move\n0\n",                              // no entry
      "mvoe\n1\ndone\nK\n1\n1\nx",              // not a journal
      "move\n1\ndone\nK\n1\n2\nxyz",            // longer than its size says
      "move\n1\ndone\nK\nseven\n1\nx",          // no number
      "move\n1\n\nK\n1\n1\nx",                  // no target
      "move\n1\ndone\nK\n1\n99999999999\nx",    // size beyond any record
  };
  for (const char *d : damaged) {
    SCOPED_TRACE(d);
    write_file(file(), d);
    std::vector<px_queue_journal_entry> got;
    EXPECT_EQ(px_queue_journal_read(q, got), 0);
  }
  write_file(file(), whole);
  std::vector<px_queue_journal_entry> got;
  EXPECT_EQ(px_queue_journal_read(q, got), 1);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(JournalTest, EntriesThatCannotBeWrittenDown) {
  for (const px_queue_journal_entry &e : {px_queue_journal_entry{"done\n", "K", 1, "x"},
                                          px_queue_journal_entry{"done", "K\n", 1, "x"},
                                          px_queue_journal_entry{"", "K", 1, "x"}}) {
    EXPECT_EQ(px_queue_journal_write(q, {e}), -1);
    EXPECT_FALSE(px_queue_journal_pending(q));
  }
}

}  // namespace
