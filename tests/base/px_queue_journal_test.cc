// px_queue_journal: the moves under way out of a queue, written whole or
// not at all.
#include "px_queue_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "px_move.h"
#include "px_xaction.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "wbz_fdlib.h"

namespace {

using namespace std::string_literals;
using tola_test::read_file;
using tola_test::TempDir;
using tola_test::write_file;

// Entries as "target:key" words, a request as ":key".
std::string shape(const std::vector<px_queue_journal_entry> &entries) {
  std::string s;
  for (const auto &e : entries) s += (s.empty() ? "" : " ") + e.target + ":" + e.key;
  return s;
}

long size_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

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
  // Beside the queue's directory, which holds only what it always held;
  // ending in its check.
  const std::string body = "sent\n2\ndone\nAAAAAAAA\n7\n8\n"s + std::string("rec\0ord\n", 8) + "bad\nBBBBBBBB\n0\n0\n";
  const std::string text = read_file(file());
  EXPECT_EQ(text.substr(0, body.size()), body);
  EXPECT_EQ(text.size(), body.size() + 21);
  EXPECT_EQ(text.substr(body.size(), 4), "end ");
  EXPECT_EQ(text.back(), '\n');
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

// A move names its source item by its number and the check of its bytes;
// an entry of an earlier release, its number alone, still reads (its check
// not known), and a later block that names the number alone keeps the
// check named before.
TEST_F(JournalTest, TheSourceItemIsNamedByNumberAndCheck) {
  constexpr unsigned long long kCheck = 0x0123456789abcdefULL;
  const std::vector<px_queue_journal_entry> entries = {
      {"done", "AAAAAAAA", 7, "rec", nullptr, kCheck},
      {"bad", "BBBBBBBB", 9, "x"},
  };
  ASSERT_EQ(px_queue_journal_write(q, entries), 0);
  const std::string text = read_file(file());
  EXPECT_NE(text.find("done\nAAAAAAAA\n7 0123456789abcdef\n3\nrec"), std::string::npos) << text;
  EXPECT_NE(text.find("bad\nBBBBBBBB\n9\n1\nx"), std::string::npos) << text;
  std::vector<px_queue_journal_entry> got;
  ASSERT_EQ(px_queue_journal_read(q, got), 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, 7);
  EXPECT_EQ(got[0].check, kCheck);
  EXPECT_EQ(got[1].source, 9);
  EXPECT_EQ(got[1].check, 0u);

  write_file(file(), "move\n1\ndone\nAAAAAAAA\n7\n3\nrec");
  ASSERT_EQ(px_queue_journal_read(q, got), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, 7);
  EXPECT_EQ(got[0].check, 0u);

  // Reserved with the check, answered without it: the check stays.
  ASSERT_EQ(px_queue_journal_clear(q), 0);
  ASSERT_EQ(px_queue_journal_reserve(q, {{"", "AAAAAAAA", 7, "", nullptr, kCheck}}, 65536), 0);
  px_queue_journal_entry named;
  EXPECT_TRUE(px_queue_journal_source(q, "AAAAAAAA", &named));
  EXPECT_EQ(named.source, 7);
  EXPECT_EQ(named.check, kCheck);
  EXPECT_FALSE(px_queue_journal_source(q, "BBBBBBBB", &named));
  ASSERT_EQ(px_queue_journal_write(q, {{"done", "AAAAAAAA", 0, "rec"}}), 0);
  EXPECT_TRUE(px_queue_journal_source(q, "AAAAAAAA", &named));
  EXPECT_EQ(named.source, 7);
  EXPECT_EQ(named.check, kCheck);
  ASSERT_EQ(px_queue_journal_write(q, {{"bad", "AAAAAAAA", 7, "rec2"}}), 0);
  std::vector<px_queue_journal_entry> on_disk;
  ASSERT_EQ(px_queue_journal_read(q, on_disk), 1);
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].target, "bad");
  EXPECT_EQ(on_disk[0].source, 7);
  EXPECT_EQ(on_disk[0].check, kCheck);
  ASSERT_EQ(px_queue_journal_clear(q), 0);
}

// The item an entry names: its number and the check of its bytes, or
// bytes that are the record the entry holds (stored back in its place).
TEST_F(JournalTest, AnEntryNamesItsItemExactly) {
  ASSERT_EQ(px_queue_put(q, "orig", 4, "AAAAAAAA"), 2);
  px_queue_item it = px_queue_find_item(q, "AAAAAAAA");
  ASSERT_NE(it, nullptr);
  const unsigned long long orig = it->check;
  const struct {
    const char *what;
    long source;
    unsigned long long check;
    const char *data;
    bool names;
  } rows[] = {
      {"its number and check", 2, orig, "", true},
      {"its number, its check not known", 2, 0, "", true},
      {"another number", 3, orig, "", false},
      {"other bytes", 2, orig ^ 1, "", false},
      {"the record it holds, stored back", 2, orig ^ 1, "orig", true},
      {"another record", 2, orig ^ 1, "next", false},
  };
  for (const auto &r : rows) {
    const px_queue_journal_entry e{"done", "AAAAAAAA", r.source, r.data, nullptr, r.check};
    EXPECT_EQ(px_queue_journal_names_item(e, it), r.names) << r.what;
  }
  px_queue_item_close(q, it);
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

// What the holder that settles a damaged journal is told: what is wrong
// with it, and what can still be read of it, up to the fault.
struct DamageCase {
  const char *name;
  std::string content;
  const char *what;
  const char *readable;  // shape()
};
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

const DamageCase kDamages[] = {
    {"garbage", "\x7f" "ELF\x02\x01", R"(it begins with neither "move" nor "sent")", ""},
    {"no_entry", "move\n0\n", "its count of entries, 0, is not one from 1 to 10000", ""},
    {"too_many_entries", "sent\n10001\n", "its count of entries, 10001, is not one from 1 to 10000", ""},
    {"no_count", "move\nmany\n", "its count of entries is no number", ""},
    {"cut_before_an_entry", "move\n2\ndone\nK1\n7\n3\nabc", "it is cut short in entry 2 of 2, before its target",
     "done:K1"},
    {"cut_in_a_record", "move\n2\ndone\nK1\n7\n3\nabcbad\nK2\n9\n5\nxy",
     "it is cut short in entry 2 of 2, in its record (5 bytes, 2 there)", "done:K1 bad:K2"},
    {"no_number", "move\n1\ndone\nK\nseven\n1\nx", "the item's number of entry 1 of 1 is no number", "done:K"},
    {"request_in_the_move_form", "move\n1\n-\nK\n0\n0\n",
     "entry 1 of 1 has no target, which only the engine's form may have", ""},
    {"longer_than_its_entries", "move\n1\ndone\nK\n1\n1\nxyz", "it goes on past its last entry (2 bytes)",
     "done:K"},
    {"cut_before_its_check", "sent\n1\n-\nK\n0\n0\n", "it is cut short before its check", ":K"},
    {"no_check", "sent\n1\n-\nK\n0\n0\nand so on\n", "its check line is missing", ":K"},
    {"item_check_not_hex", "sent\n1\n-\nK\n7 01234567x9abcdef\n0\n", "the item's check of entry 1 of 1 is no check",
     ":K"},
    {"item_check_short", "sent\n1\n-\nK\n7 0123\n0\n", "the item's check of entry 1 of 1 is no check", ":K"},
    {"item_check_zero", "move\n1\ndone\nK\n7 0000000000000000\n1\nx", "the item's check of entry 1 of 1 is no check",
     "done:K"},
};

class DamagedJournal : public JournalTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedJournal, SaysWhatIsWrongAndWhatCanBeRead) {
  const DamageCase &c = GetParam();
  write_file(file(), c.content);
  std::vector<px_queue_journal_entry> got;
  bool live = true;
  px_queue_journal_damage damage;
  EXPECT_EQ(px_queue_journal_examine(q, got, &live, &damage), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(live);
  EXPECT_EQ(damage.what, c.what);
  EXPECT_EQ(shape(damage.readable), c.readable);
  // A plain read finds no move in it, and changes nothing.
  EXPECT_EQ(px_queue_journal_read(q, got), 0);
  EXPECT_EQ(read_file(file()), c.content);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedJournal, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

TEST_F(JournalTest, EntriesThatCannotBeWrittenDown) {
  for (const px_queue_journal_entry &e : {px_queue_journal_entry{"done\n", "K", 1, "x"},
                                          px_queue_journal_entry{"done", "K\n", 1, "x"},
                                          px_queue_journal_entry{"", "K", 1, "x"}}) {
    EXPECT_EQ(px_queue_journal_write(q, {e}), -1);
    EXPECT_FALSE(px_queue_journal_pending(q));
  }
}

// The life of the engine's reservation: the requests written with their
// room before they go out, the answers written into that room in place,
// the journal emptied once nothing is left to file.
constexpr size_t kRoom = 4096;
const std::string kA = "AAAAAAAA", kB = "BBBBBBBB";
const std::string kAnswer("answer\0of A\n", 12);

enum class Step { reserve, answer_a, answer_b, complete_a, complete_ab, release };

struct LifeCase {
  const char *name;
  std::vector<Step> steps;
  long length;          // of the file afterwards
  int read;             // px_queue_journal_read
  const char *entries;  // shape() of what it reads
  bool live, pending, reserved;
};

const LifeCase kLife[] = {
    {"reserved", {Step::reserve}, kRoom, 1, ":AAAAAAAA :BBBBBBBB", true, true, true},
    {"answered_in_place", {Step::reserve, Step::answer_a}, kRoom, 1, "done:AAAAAAAA :BBBBBBBB", true, true, true},
    // The file keeps the completed move until it is rewritten or emptied.
    {"one_completed", {Step::reserve, Step::answer_a, Step::complete_a}, kRoom, 1, "done:AAAAAAAA :BBBBBBBB", true,
     true, true},
    {"all_completed", {Step::reserve, Step::answer_a, Step::answer_b, Step::complete_ab}, 0, 0, "", false, false,
     false},
    // A request is no move: completing it leaves it.
    {"request_not_completed", {Step::reserve, Step::complete_ab}, kRoom, 1, ":AAAAAAAA :BBBBBBBB", true, true, true},
    {"released_unanswered", {Step::reserve, Step::release}, 0, 0, "", false, false, false},
    {"released_after_completion", {Step::reserve, Step::answer_a, Step::complete_a, Step::release}, 0, 0, "", false,
     false, false},
    // Left for the next holder of the queue lock, the request no longer live.
    {"released_with_an_answer", {Step::reserve, Step::answer_a, Step::release}, kRoom, 1, "done:AAAAAAAA :BBBBBBBB",
     false, true, false},
};

void PrintTo(const LifeCase &c, std::ostream *os) { *os << c.name; }

class ReservationLife : public JournalTest, public testing::WithParamInterface<LifeCase> {};

TEST_P(ReservationLife, Steps) {
  const LifeCase &c = GetParam();
  for (Step s : c.steps) {
    switch (s) {
      case Step::reserve: {
        ASSERT_EQ(px_queue_journal_reserve(q, {{"", kA, 0, ""}, {"", kB, 0, ""}}, kRoom), 0)
            << px_queue_journal_error();
        // The engine's form: the requests, their check, then zeros to the
        // length reserved.
        const std::string text = read_file(file());
        const std::string head = "sent\n2\n-\n" + kA + "\n0\n0\n-\n" + kB + "\n0\n0\nend ";
        ASSERT_EQ(text.size(), kRoom);
        EXPECT_EQ(text.substr(0, head.size()), head);
        const size_t nl = text.find('\n', head.size());
        ASSERT_EQ(nl, head.size() + 16);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef", head.size()), nl);
        EXPECT_EQ(text.find_first_not_of('\0', nl + 1), std::string::npos);
        break;
      }
      case Step::answer_a:
        ASSERT_EQ(px_queue_journal_write(q, {{"done", kA, 7, kAnswer}}), 0) << px_queue_journal_error();
        EXPECT_EQ(size_of(file()), static_cast<long>(kRoom)) << "written in place";
        break;
      case Step::answer_b:
        ASSERT_EQ(px_queue_journal_write(q, {{"bad", kB, 8, "b"}}), 0);
        break;
      case Step::complete_a:
        px_queue_journal_completed(q, {kA});
        break;
      case Step::complete_ab:
        px_queue_journal_completed(q, {kA, kB});
        break;
      case Step::release:
        ASSERT_EQ(px_queue_journal_release(q), 0);
        break;
    }
  }
  EXPECT_EQ(size_of(file()), c.length);
  std::vector<px_queue_journal_entry> got;
  bool live = !c.live;
  EXPECT_EQ(px_queue_journal_read(q, got, &live), c.read);
  EXPECT_EQ(shape(got), c.entries);
  if (c.read == 1) {
    EXPECT_EQ(live, c.live);
  }
  for (const auto &e : got) {
    if (e.key == kA && !e.target.empty()) {
      EXPECT_EQ(e.source, 7);
      EXPECT_EQ(e.data, kAnswer);
    }
  }
  EXPECT_EQ(px_queue_journal_pending(q), c.pending);
  EXPECT_EQ(px_queue_journal_reserved(q), c.reserved);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReservationLife, testing::ValuesIn(kLife),
                         [](const testing::TestParamInfo<LifeCase> &i) { return std::string(i.param.name); });

// An answer written after its request only in part -- every cut between
// its first byte and the end of its check, over the reservation's zeros --
// is no answer: what stands is the request, and what can be read of the
// cut block is shown as damage.  Written whole, it reads back.
TEST_F(JournalTest, TornAnswerHoldsNoAnswer) {
  ASSERT_EQ(px_queue_journal_reserve(q, {{"", kA, 0, ""}, {"", kB, 0, ""}}, kRoom), 0);
  const std::string before = read_file(file());
  ASSERT_EQ(px_queue_journal_write(q, {{"done", kA, 7, kAnswer}}), 0);
  const std::string after = read_file(file());
  ASSERT_EQ(px_queue_journal_release(q), 0);
  ASSERT_EQ(before.size(), after.size());
  size_t first = 0;
  while (first < after.size() && after[first] == before[first]) ++first;
  const size_t end = after.find('\n', after.rfind("\nend ") + 1) + 1;
  ASSERT_LT(first, end);
  EXPECT_EQ(after.substr(first, 5), "more\n");
  for (size_t cut = first + 1; cut < end; ++cut) {
    SCOPED_TRACE(cut);
    write_file(file(), after.substr(0, cut) + before.substr(cut));
    std::vector<px_queue_journal_entry> got;
    EXPECT_EQ(px_queue_journal_read(q, got), 1);
    EXPECT_EQ(shape(got), ":AAAAAAAA :BBBBBBBB");
    bool live = true;
    px_queue_journal_damage damage;
    EXPECT_EQ(px_queue_journal_examine(q, got, &live, &damage), 1);
    EXPECT_TRUE(damage.later);
    EXPECT_NE(damage.what, "");
    EXPECT_EQ(shape(got), ":AAAAAAAA :BBBBBBBB");
  }
  write_file(file(), after);
  std::vector<px_queue_journal_entry> got;
  EXPECT_EQ(px_queue_journal_read(q, got), 1);
  EXPECT_EQ(shape(got), "done:AAAAAAAA :BBBBBBBB");
}

// One hex digit of the check changed in a journal that held a whole
// answer: damaged, every key and answer still shown.  The same file while
// this process holds its reservation is being written, not judged.
TEST_F(JournalTest, WrongCheckShowsWhatItHeld) {
  ASSERT_EQ(px_queue_journal_reserve(q, {{"", kA, 0, ""}, {"", kB, 0, ""}}, kRoom), 0);
  ASSERT_EQ(px_queue_journal_write(q, {{"done", kA, 7, kAnswer}}), 0);
  std::string text = read_file(file());
  const size_t digit = text.find("\nend ") + 6;
  text[digit] = text[digit] == '0' ? '1' : '0';
  write_file(file(), text);
  std::vector<px_queue_journal_entry> got;
  bool live = false;
  px_queue_journal_damage damage;
  EXPECT_EQ(px_queue_journal_examine(q, got, &live, &damage), 0);
  EXPECT_TRUE(live);
  EXPECT_EQ(damage.what, "");
  ASSERT_EQ(px_queue_journal_release(q), 0);
  write_file(file(), text);
  EXPECT_EQ(px_queue_journal_examine(q, got, &live, &damage), 0);
  EXPECT_FALSE(live);
  EXPECT_EQ(damage.what, "its check does not match its content");
  EXPECT_EQ(shape(damage.readable), "done:AAAAAAAA :BBBBBBBB");
  EXPECT_EQ(damage.readable[0].data, kAnswer);
}

// What an older program left, in the "move" form, still reads as its moves,
// and no reservation is made over it.
TEST_F(JournalTest, OldFormReadsAndIsNotReservedOver) {
  const std::string old = "move\n1\ndone\n" + kA + "\n3\n2\nxy";
  write_file(file(), old);
  std::vector<px_queue_journal_entry> got;
  bool live = true;
  ASSERT_EQ(px_queue_journal_read(q, got, &live), 1);
  EXPECT_EQ(shape(got), "done:AAAAAAAA");
  EXPECT_EQ(got[0].source, 3);
  EXPECT_EQ(got[0].data, "xy");
  EXPECT_FALSE(live) << "no reservation holds it";
  EXPECT_EQ(px_queue_journal_reserve(q, {{"", kB, 0, ""}}, kRoom), -1);
  EXPECT_EQ(std::string(px_queue_journal_error()), file() + ": holds moves not yet completed");
  EXPECT_FALSE(px_queue_journal_reserved(q));
  EXPECT_EQ(read_file(file()), old);
}

TEST_F(JournalTest, OneReservationAtATime) {
  ASSERT_EQ(px_queue_journal_reserve(q, {{"", kA, 0, ""}}, kRoom), 0);
  const std::string held = read_file(file());
  EXPECT_EQ(px_queue_journal_reserve(q, {{"", kB, 0, ""}}, kRoom), -1);
  EXPECT_EQ(std::string(px_queue_journal_error()), file() + ": already reserved");
  EXPECT_EQ(read_file(file()), held);
  ASSERT_EQ(px_queue_journal_release(q), 0);
  EXPECT_EQ(size_of(file()), 0);
}

// A merchant's move in the checked form: every byte of it changed, one at
// a time, makes it damage -- nothing in it is a move -- wherever the byte
// is: its lines, its record, its check.
TEST_F(JournalTest, EveryChangedByteOfAMoveIsDamage) {
  ASSERT_EQ(px_queue_journal_write(q, {{"auth", "FLIPXXXX", 3, "amount 1000"}, {"bad", "FLOPXXXX", 4, "card 4242"}}), 0);
  const std::string whole = read_file(file());
  for (size_t at = 0; at < whole.size(); ++at) {
    for (unsigned char bit : {0x01, 0x10, 0x80}) {
      std::string t = whole;
      t[at] = static_cast<char>(static_cast<unsigned char>(t[at]) ^ bit);
      write_file(file(), t);
      std::vector<px_queue_journal_entry> got;
      bool live = true;
      px_queue_journal_damage damage;
      ASSERT_EQ(px_queue_journal_examine(q, got, &live, &damage), 0) << "byte " << at << " ^ " << int(bit);
      ASSERT_NE(damage.what, "") << "byte " << at << " ^ " << int(bit);
      ASSERT_TRUE(got.empty());
    }
  }
}

// The engine's journal for a batch: the requests, the records held as they
// stand before the request that decides them, then that answer as one rule
// of a size that does not grow with the batch.  Each record decided is the
// one held, else its source item's, with the rule put in it; what the file
// says, read back by another reader, is the same.
class JournalRule : public testing::Test {
 protected:
  void SetUp() override {
    cfg.write();
    vsess = px_init(cfg.name().c_str());
    ASSERT_NE(vsess, nullptr) << px_initerror;
    s = static_cast<px_session>(vsess);
  }
  void TearDown() override { px_done(vsess); }
  // n ready items R0.. with their numbers; the first `held` held as
  // answered by their own detail (rcode `detail_rcode`).
  void batch(int n, int held, int detail_rcode = 0) {
    std::vector<px_queue_journal_entry> requests;
    for (int i = 0; i < n; ++i) {
      const std::string inv = "R" + std::to_string(i);
      tola_test::queue_put(s->ready, tola_test::card_xaction(inv, "4111111111111111", 100 + i));
      keys.push_back(key(inv));
      px_queue_item it = px_queue_find_item(s->ready, keys.back().c_str());
      ASSERT_NE(it, nullptr);
      requests.push_back({"", keys.back(), static_cast<long>(it->indexno), ""});
      px_queue_item_close(s->ready, it);
    }
    ASSERT_EQ(px_queue_lockqueue(s->ready), 0);
    ASSERT_EQ(px_queue_journal_reserve(s->ready, requests, 8192 + static_cast<size_t>(n) * 3000), 0)
        << px_queue_journal_error();
    std::vector<px_queue_journal_entry> records;
    for (int i = 0; i < held; ++i) {
      auto x = *tola_test::queue_get(s->ready, keys[static_cast<size_t>(i)]);
      x.hasresult = 1;
      x.result.rcode = detail_rcode;
      snprintf(x.result.text, sizeof x.result.text, "DETAIL %d", i);
      x.bnum = 7;
      records.push_back({"", keys[static_cast<size_t>(i)], 0, pack(x)});
    }
    if (!records.empty()) {
      ASSERT_EQ(px_queue_journal_hold(s->ready, records), 0);
    }
  }
  static std::string key(const std::string &inv) { return inv + std::string(8 - inv.size(), 'X'); }
  static std::string pack(px_xaction_rec x) {
    std::string rec(static_cast<size_t>(px_xaction_packed_max()), '\0');
    rec.resize(static_cast<size_t>(px_xaction_pack(rec.data(), &x, static_cast<int>(rec.size()))));
    return rec;
  }
  static px_xaction_rec unpack(const std::string &d) {
    px_xaction_rec x;
    EXPECT_EQ(px_xaction_unpack(d.data(), &x, static_cast<int>(d.size())), 1);
    return x;
  }
  std::string file() const { return cfg.datadir() + "/ready.move"; }

  tola_test::ConfigDir cfg;
  void *vsess = nullptr;
  px_session s = nullptr;
  std::vector<std::string> keys;
};

class RuleSize : public JournalRule, public testing::WithParamInterface<int> {};
TEST_P(RuleSize, OneSmallRuleDecidesTheBatch) {
  {
    const int n = GetParam();
    ASSERT_NO_FATAL_FAILURE(batch(n, n - n / 4));
    const std::string before = read_file(file());
    const size_t end = before.find_last_not_of('\0') + 1;
    px_queue_journal_ruling ruling;
    ruling.rule = {"done", "bad", false, -1, 1700000000, ""};
    ruling.keys = keys;
    ASSERT_EQ(px_queue_journal_decide(s->ready, {}, {ruling}), 0) << px_queue_journal_error();
    const std::string after = read_file(file());
    const size_t grown = after.find_last_not_of('\0') + 1 - end;
    EXPECT_EQ(after.substr(end, 5), "rule\n");
    EXPECT_LT(grown, 100u) << "the answer's write grows with the batch";
    // Read back: every record decided, the held ones with their detail.
    std::vector<px_queue_journal_entry> got;
    ASSERT_EQ(px_queue_journal_read(s->ready, got), 1);
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto &e = got[static_cast<size_t>(i)];
      ASSERT_TRUE(px_queue_journal_answered(e));
      ASSERT_EQ(px_queue_journal_resolve(s->ready, e), 1) << px_queue_journal_error();
      EXPECT_EQ(e.target, "done");
      const px_xaction_rec x = unpack(e.data);
      EXPECT_EQ(x.time.done, 1700000000);
      EXPECT_EQ(x.counted, 1);
      EXPECT_EQ(x.amount, 100 + i);
      const bool held = i < n - n / 4;
      EXPECT_EQ(x.bnum, held ? 7 : 0);
      EXPECT_STREQ(x.result.text, held ? ("DETAIL " + std::to_string(i)).c_str() : "");
      // The engine's own answer is the same record.
      px_queue_journal_entry mine;
      ASSERT_EQ(px_queue_journal_answer(s->ready, keys[static_cast<size_t>(i)], &mine), 1);
      EXPECT_EQ(mine.target, e.target);
      EXPECT_EQ(mine.data, e.data);
    }
    ASSERT_EQ(px_queue_journal_release(s->ready), 0);
    px_queue_unlockqueue(s->ready);
  }
}
INSTANTIATE_TEST_SUITE_P(Records, RuleSize, testing::Values(1, 100));

// The rule's ways: refused whole into bad with the batch's number; an
// answer taken by each; a record whose own detail was refused goes to bad.
struct RuleCase {
  const char *name;
  px_queue_journal_rule rule;
  bool take_answer;
  int detail_rcode;
  const char *target;
  int bnum;
  const char *text;
};
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }
const RuleCase kRules[] = {
    {"accepted", {"done", "bad", false, -1, 5, ""}, false, 0, "done", 7, "DETAIL 0"},
    {"detail_refused", {"done", "bad", false, -1, 5, ""}, false, 1, "bad", 7, "DETAIL 0"},
    {"refused_whole", {"done", "bad", true, 9, 5, ""}, false, 0, "bad", 9, "DETAIL 0"},
    {"answer_taken", {"done", "bad", true, -1, 5, ""}, true, 0, "bad", 7, "BATCH REFUSED"},
};
class RuleWays : public JournalRule, public testing::WithParamInterface<RuleCase> {};
TEST_P(RuleWays, FileAsTheRuleSays) {
  const RuleCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(batch(1, 1, c.detail_rcode));
  px_queue_journal_ruling ruling{c.rule, keys};
  if (c.take_answer) {
    px_xaction_rec a = tola_test::card_xaction("OTHER");
    a.hasresult = 1;
    a.result.acode = 1;
    snprintf(a.result.text, sizeof a.result.text, "BATCH REFUSED");
    ruling.rule.answer = pack(a);
  }
  ASSERT_EQ(px_queue_journal_decide(s->ready, {}, {ruling}), 0);
  px_queue_journal_entry e;
  ASSERT_EQ(px_queue_journal_answer(s->ready, keys[0], &e), 1);
  EXPECT_EQ(e.target, c.target);
  const px_xaction_rec x = unpack(e.data);
  EXPECT_EQ(x.bnum, c.bnum);
  EXPECT_STREQ(x.result.text, c.text);
  EXPECT_EQ(x.amount, 100);
  ASSERT_EQ(px_queue_journal_release(s->ready), 0);
  px_queue_unlockqueue(s->ready);
}
INSTANTIATE_TEST_SUITE_P(Ways, RuleWays, testing::ValuesIn(kRules),
                         [](const testing::TestParamInfo<RuleCase> &i) { return std::string(i.param.name); });

// Once the reserved room is spent, the journal is written whole again from
// its start: what it says stays the same, and nothing of the longer chain
// it had is read after it.
TEST_F(JournalRule, ARoomSpentIsWrittenWholeAgain) {
  ASSERT_NO_FATAL_FAILURE(batch(3, 3));
  const long room = static_cast<long>(read_file(file()).size());
  // Answers written one at a time until past the room.
  for (int round = 0; round < 4; ++round)
    for (size_t i = 0; i < keys.size(); ++i) {
      auto x = *tola_test::queue_get(s->ready, keys[i]);
      x.hasresult = 1;
      snprintf(x.result.text, sizeof x.result.text, "ROUND %d", round);
      ASSERT_EQ(px_queue_journal_write(s->ready, {{"done", keys[i], 0, pack(x)}}), 0) << px_queue_journal_error();
    }
  EXPECT_GE(static_cast<long>(read_file(file()).size()), room);
  std::vector<px_queue_journal_entry> got;
  ASSERT_EQ(px_queue_journal_read(s->ready, got), 1);
  ASSERT_EQ(got.size(), 3u);
  for (const auto &e : got) {
    EXPECT_EQ(e.target, "done");
    EXPECT_STREQ(unpack(e.data).result.text, "ROUND 3");
  }
  ASSERT_EQ(px_queue_journal_release(s->ready), 0);
  px_queue_unlockqueue(s->ready);
}

// What stands at the journal's name that is no regular file within its
// bound is never opened as one: no call follows a link (its target is
// neither read nor written nor truncated), none waits on a FIFO, each
// names the file; px_queue_open refuses the queue.
class NoRegularJournal : public JournalTest, public testing::WithParamInterface<tola_test::NotAJournal> {};

TEST_P(NoRegularJournal, RefusedByEveryCall) {
  const tola_test::NotAJournal &n = GetParam();
  const std::string target = dir / "elsewhere", old = "move\n1\ndone\n" + kA + "\n3\n2\nxy";
  write_file(target, old);
  tola_test::make_not_a_journal(file(), n, target);
  const std::string why = "move journal '" + file() + "' " + n.why;
  const bool oversize = std::string(n.kind) == "oversize";
  alarm(10);  // a wait on the FIFO ends the test
  {
    tola_test::LogCapture log;
    EXPECT_EQ(px_queue_open("ready", 0, dir.path().c_str()), nullptr);
    EXPECT_EQ(std::string(px_queue_open_error()), why);
    EXPECT_TRUE(log.contains("px_queue_open: " + why)) << log.dump();
  }
  EXPECT_EQ(px_queue_journal_refusal(dir.path() + "/ready"), why);
  // For the queue opened before it came: it holds something, and is no move.
  EXPECT_TRUE(px_queue_journal_pending(q));
  std::vector<px_queue_journal_entry> got;
  EXPECT_EQ(px_queue_journal_read(q, got), -1);
  EXPECT_EQ(std::string(px_queue_journal_error()), why);
  EXPECT_EQ(px_queue_journal_reserve(q, {{"", kB, 0, ""}}, kRoom), -1);
  EXPECT_FALSE(px_queue_journal_reserved(q));
  EXPECT_EQ(std::string(px_queue_journal_error()),
            oversize ? file() + ": holds moves not yet completed" : "move journal '" + file() + "' is not a regular file");
  // An oversize file is a regular one: its movers refuse it as pending.
  if (!oversize) {
    EXPECT_EQ(px_queue_journal_write(q, {{"done", kB, 1, "z"}}), -1);
    EXPECT_EQ(std::string(px_queue_journal_error()), "move journal '" + file() + "' is not a regular file");
    EXPECT_EQ(px_queue_journal_clear(q), -1);
  }
  alarm(0);
  EXPECT_EQ(size_of(file()) == PX_QUEUE_JOURNAL_MAX + 1, oversize);
  EXPECT_EQ(read_file(target), old);
  struct stat st;
  EXPECT_NE(lstat((target + ".missing").c_str(), &st), 0) << "made through the link";
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoRegularJournal, testing::ValuesIn(tola_test::kNotAJournal),
                         [](const testing::TestParamInfo<tola_test::NotAJournal> &i) {
                           return std::string(i.param.kind);
                         });

// A reservation held by another process is live while that process
// lives: a holder of the queue lock leaves it whole, the answers written
// in it too (that process files them itself; filed by both, a transaction
// moved on meanwhile would come back).  Once the process is killed it is
// stale: px_move_settle files its answers, drops its requests, logging
// each, and empties the journal; their transactions stay in the queue, to
// be sent again.
struct HolderCase {
  const char *name;
  bool answered;  // the holder wrote the answer for the first
};
const HolderCase kHolders[] = {{"requests_only", false}, {"one_answered", true}};
void PrintTo(const HolderCase &c, std::ostream *os) { *os << c.name; }

class ReservationHolder : public testing::TestWithParam<HolderCase> {
 protected:
  void SetUp() override {
    cfg.write();
    vsess = px_init(cfg.name().c_str());
    ASSERT_NE(vsess, nullptr) << px_initerror;
    sess = static_cast<px_session>(vsess);
    for (const char *inv : {"RES1", "RES2"}) tola_test::queue_put(sess->ready, tola_test::card_xaction(inv));
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(hold), 0);
  }
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGKILL);
      tola_test::wait_child(child, std::chrono::seconds(30));
    }
    for (int fd : {up[0], up[1], hold[0], hold[1]}) close(fd);
    px_done(vsess);
  }
  // A child reserves the ready queue's journal for both, writes the first
  // one's answer when asked, and waits until killed.
  void start_holder(bool answered) {
    child = fork();
    if (child != 0) return;
    alarm(30);
    start_holder_here(answered);
    char c = 0;
    if (read(hold[0], &c, 1) < 0) _exit(7);
    _exit(0);
  }
  // In the child: reserves, answers when asked, tells the parent.
  void start_holder_here(bool answered) {
    px_queue q = px_queue_open("ready", 0, cfg.datadir().c_str());
    if (!q || px_queue_lockqueue(q) != 0) _exit(2);
    if (px_queue_journal_reserve(q, {{"", "RES1XXXX", 0, ""}, {"", "RES2XXXX", 0, ""}}, 1 << 16) != 0) _exit(3);
    if (answered) {
      px_queue_item it = px_queue_find_item(q, "RES1XXXX");
      if (!it) _exit(4);
      const px_queue_journal_entry e{"done", "RES1XXXX", static_cast<long>(it->indexno),
                                     std::string(it->buf, static_cast<size_t>(it->size))};
      px_queue_item_close(q, it);
      if (px_queue_journal_write(q, {e}) != 0) _exit(5);
    }
    px_queue_unlockqueue(q);
    char c = 'r';
    if (write(up[1], &c, 1) != 1) _exit(6);
  }
  int settle() {
    if (px_queue_lockqueue(sess->ready) != 0) return -99;
    const int r = px_move_settle(sess, sess->ready);
    px_queue_unlockqueue(sess->ready);
    return r;
  }
  bool holds(px_queue q, const char *inv) {
    px_queue_item it = px_queue_find_item(q, inv);
    if (it) px_queue_item_close(q, it);
    return it != nullptr;
  }
  std::string journal() const { return cfg.datadir() + "/ready.move"; }

  tola_test::ConfigDir cfg;
  void *vsess = nullptr;
  px_session sess = nullptr;
  pid_t child = -1;
  int up[2] = {-1, -1}, hold[2] = {-1, -1};
};

TEST_P(ReservationHolder, LiveWhileItsProcessLivesStaleOnceKilled) {
  const bool answered = GetParam().answered;
  ASSERT_NO_FATAL_FAILURE(start_holder(answered));
  char c;
  ASSERT_EQ(read(up[0], &c, 1), 1) << "the holder did not reserve";

  std::vector<px_queue_journal_entry> got;
  bool live = false;
  // Of another live process's reservation only the first block is read:
  // the answers after it are that process's to file.
  ASSERT_EQ(px_queue_journal_read(sess->ready, got, &live), 1);
  EXPECT_EQ(shape(got), ":RES1XXXX :RES2XXXX");
  EXPECT_TRUE(live);
  const std::string reserved = read_file(journal());
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(read_file(journal()), reserved) << "the live reservation is left";
  EXPECT_TRUE(holds(sess->ready, "RES1"));
  EXPECT_FALSE(holds(sess->done, "RES1"));
  EXPECT_TRUE(holds(sess->ready, "RES2"));

  kill(child, SIGKILL);
  ASSERT_EQ(tola_test::wait_child(child, std::chrono::seconds(30)), 128 + SIGKILL);
  child = -1;
  ASSERT_EQ(px_queue_journal_read(sess->ready, got, &live), 1);
  EXPECT_EQ(shape(got), answered ? "done:RES1XXXX :RES2XXXX" : ":RES1XXXX :RES2XXXX");
  EXPECT_FALSE(live);
  tola_test::LogCapture log;
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(size_of(journal()), 0);
  EXPECT_FALSE(px_queue_journal_pending(sess->ready));
  for (const char *key : {"RES1XXXX", "RES2XXXX"}) {
    const bool dropped = !answered || std::string(key) == "RES2XXXX";
    EXPECT_EQ(log.contains("'"s + key + "' went out of 'ready' with no answer recorded; it stays there, to be sent again"),
              dropped)
        << log.dump();
  }
  EXPECT_EQ(holds(sess->ready, "RES1"), !answered);
  EXPECT_EQ(holds(sess->done, "RES1"), answered);
  EXPECT_TRUE(holds(sess->ready, "RES2"));
  EXPECT_FALSE(holds(sess->done, "RES2"));
}

// A search that holds no lock looks at no more of another live process's
// reservation than its lock; once that process is killed, at its first
// block.  The first program to take the queue's lock then (pxstatus of an
// invoice it names) completes it -- files its answer, drops its requests
// -- and empties it, once.
TEST_P(ReservationHolder, StaleOnceKilledCompletedOnceByTheFirstToTakeItsLock) {
  const bool answered = GetParam().answered;
  ASSERT_NO_FATAL_FAILURE(start_holder(answered));
  char c;
  ASSERT_EQ(read(up[0], &c, 1), 1) << "the holder did not reserve";
  std::vector<px_queue_journal_entry> got;
  bool live = false;
  px_queue_journal_damage damage;
  EXPECT_EQ(px_queue_journal_glance(sess->ready, got, &live, &damage), 0);
  EXPECT_TRUE(live);
  EXPECT_TRUE(got.empty());
  const std::string reserved = read_file(journal());
  tola_test::ProgramLog programs;
  EXPECT_EQ(tola_test::run_program({"pxstatus", "-C", cfg.name(), "RES2"}).status, 0);
  EXPECT_EQ(read_file(journal()), reserved) << "the live reservation is left";

  kill(child, SIGKILL);
  ASSERT_EQ(tola_test::wait_child(child, std::chrono::seconds(30)), 128 + SIGKILL);
  child = -1;
  EXPECT_EQ(px_queue_journal_glance(sess->ready, got, &live, &damage), 1);
  EXPECT_FALSE(live);
  EXPECT_EQ(damage.what, "");
  EXPECT_EQ(shape(got), ":RES1XXXX :RES2XXXX");
  const auto r = tola_test::run_program({"pxstatus", "-C", cfg.name(), "RES2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(size_of(journal()), 0);
  EXPECT_EQ(holds(sess->ready, "RES1"), !answered);
  EXPECT_EQ(holds(sess->done, "RES1"), answered);
  EXPECT_TRUE(holds(sess->ready, "RES2"));
  int dropped = 0;
  for (const auto &l : programs.lines()) dropped += l.find("with no answer recorded") != std::string::npos;
  EXPECT_EQ(dropped, answered ? 1 : 2) << programs.dump();
  EXPECT_EQ(tola_test::run_program({"pxstatus", "-C", cfg.name(), "RES2"}).status, 0);
  dropped = 0;
  for (const auto &l : programs.lines()) dropped += l.find("with no answer recorded") != std::string::npos;
  EXPECT_EQ(dropped, answered ? 1 : 2) << "completed twice";
}

// Damaged while its holder lives (a write under way, perhaps): left as it
// is.  Once the holder is killed, the next settling says it once, with
// what it still shows, and empties it; the transactions stay in ready.
TEST_P(ReservationHolder, DamagedWhileHeldIsLeftThenSaidOnce) {
  const bool answered = GetParam().answered;
  ASSERT_NO_FATAL_FAILURE(start_holder(answered));
  char c;
  ASSERT_EQ(read(up[0], &c, 1), 1) << "the holder did not reserve";
  std::string text = read_file(journal());
  text.replace(text.find("\nend ") + 1, 4, "END ");
  write_file(journal(), text);
  tola_test::LogCapture log;
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(read_file(journal()), text);
  EXPECT_EQ(log.count("cannot be used"), 0) << log.dump();

  kill(child, SIGKILL);
  ASSERT_EQ(tola_test::wait_child(child, std::chrono::seconds(30)), 128 + SIGKILL);
  child = -1;
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(size_of(journal()), 0);
  const std::string shows = answered ? "'RES1XXXX' to 'done'; 'RES2XXXX' went out, no answer recorded"
                                     : "'RES1XXXX' went out, no answer recorded; 'RES2XXXX' went out, no answer recorded";
  EXPECT_EQ(log.count("move journal '" + journal() +
                      "' cannot be used: its check line is missing; it is emptied, and each transaction stays where it "
                      "stands, to be sent again from there; it shows: " + shows),
            1)
      << log.dump();
  EXPECT_TRUE(holds(sess->ready, "RES1"));
  EXPECT_TRUE(holds(sess->ready, "RES2"));
}

// pxcancel waits for the settlement program's lock; the program ends, its
// "ready.lock" let go before its journal's descriptor is closed (as a
// killed process's are).  The reservation belongs to no live engine then:
// pxcancel files the answer it holds and answers for the transaction's
// state, or cancels a transaction whose request got no answer.
TEST_P(ReservationHolder, ACancelWaitingForAnEndingEngineFilesItsAnswer) {
  const bool answered = GetParam().answered;
  child = fork();
  if (child == 0) {
    alarm(30);
    const int lock = open((cfg.datadir() + "/ready.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || wbz_fdlib_lockfd(lock, WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_WAIT) != 0) _exit(2);
    start_holder_here(answered);
    char c = 0;
    if (read(hold[0], &c, 1) < 0) _exit(7);
    close(lock);
    tola_test::let_time_pass(300);  // the journal's lock outlives the program's
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(up[0], &c, 1), 1) << "the holder did not reserve";
  tola_test::Background cancel({"pxcancel", "-C", cfg.name(), "RES1"});
  ASSERT_TRUE(tola_test::eventually([&] { return tola_test::lock_waiter(cancel.pid()); })) << cancel.err();
  ASSERT_EQ(write(hold[1], "g", 1), 1);
  const int status = cancel.wait();
  EXPECT_EQ(cancel.out().find("waits to be filed"), std::string::npos) << cancel.out();
  EXPECT_EQ(status, answered ? 252 : 0) << cancel.out() << cancel.err();
  if (answered) {
    EXPECT_NE(cancel.out().find("illegal operation on that invoice"), std::string::npos) << cancel.out();
  }
  EXPECT_EQ(tola_test::wait_child(child, std::chrono::seconds(30)), 0);
  child = -1;
  EXPECT_FALSE(holds(sess->ready, "RES1"));
  EXPECT_EQ(holds(sess->done, "RES1"), answered);
  EXPECT_TRUE(holds(sess->ready, "RES2"));
  EXPECT_EQ(size_of(journal()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReservationHolder, testing::ValuesIn(kHolders),
                         [](const testing::TestParamInfo<HolderCase> &i) { return std::string(i.param.name); });

// What a damaged journal shows of an answer is never card data: of a long
// run of digits in the host's text only the first six and the last four
// show, control bytes become '?'.
TEST(DamagedJournalSaid, ShowsTheAnswerWithoutCardData) {
  tola_test::ConfigDir cfg;
  cfg.write();
  tola_test::with_session(cfg.name(), [&](px_session s) {
    px_xaction_rec x = tola_test::approved_sale("LEAK", "4111111111111111", 100);
    snprintf(x.result.text, sizeof x.result.text, "PAN 4111 1111 1111 1111\x01OK");
    std::string rec(static_cast<size_t>(px_xaction_packed_max()), '\0');
    rec.resize(static_cast<size_t>(px_xaction_pack(rec.data(), &x, static_cast<int>(rec.size()))));
    const std::string path = cfg.datadir() + "/ready.move";
    write_file(path, "move\n1\ndone\nLEAKXXXX\n0\n" + std::to_string(rec.size()) + "\n" + rec + "trailing");
    tola_test::LogCapture log;
    ASSERT_EQ(px_queue_lockqueue(s->ready), 0);
    EXPECT_EQ(px_move_settle(s, s->ready), 0);
    px_queue_unlockqueue(s->ready);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(log.count("move journal '" + path + "' cannot be used: it goes on past its last entry (8 bytes); "), 1)
        << log.dump();
    EXPECT_EQ(log.count("'LEAKXXXX' to 'done', approved (response code '00', text 'PAN 4111 11** **** 1111\\x01OK', "
                        "approval code '123456')"),
              1)
        << log.dump();
    std::vector<std::string> lines;
    for (const auto &l : log.lines()) lines.push_back(l.line);
    EXPECT_EQ(tola_test::card_data_in(lines, {"4111111111111111"}), std::vector<std::string>{});
  });
}

// A report longer than a log line goes on in lines "move journal '...',
// continued:", each below the line's bound, with nothing lost: every
// reason (one an entry, when a whole journal names many transactions that
// are nowhere) and every entry it shows, each once.
TEST(DamagedJournalSaid, LongReportGoesOnInContinuedLines) {
  constexpr int kEntries = 300;
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short" : "whole");
    tola_test::ConfigDir cfg;
    cfg.write();
    tola_test::with_session(cfg.name(), [&](px_session s) {
      std::vector<px_queue_journal_entry> requests, answers;
      for (int i = 0; i < kEntries; ++i) {
        char key[16];
        snprintf(key, sizeof key, "G%04dXXX", i);
        px_xaction_rec x = tola_test::approved_sale(key, "4111111111111111", 100 + i);
        std::string rec(static_cast<size_t>(px_xaction_packed_max()), '\0');
        rec.resize(static_cast<size_t>(px_xaction_pack(rec.data(), &x, static_cast<int>(rec.size()))));
        requests.push_back({"", key, 0, ""});
        answers.push_back({"done", key, 0, rec});
      }
      ASSERT_EQ(px_queue_lockqueue(s->ready), 0);
      ASSERT_EQ(px_queue_journal_reserve(s->ready, requests, kEntries * 4096), 0) << px_queue_journal_error();
      ASSERT_EQ(px_queue_journal_write(s->ready, answers), 0);
      ASSERT_EQ(px_queue_journal_release(s->ready), 0);
      const std::string path = cfg.datadir() + "/ready.move";
      if (cut) {
        const std::string whole = read_file(path);
        // The block of the answers cut short before its check.
        write_file(path, whole.substr(0, whole.rfind("end ")));
      }
      tola_test::LogCapture log;
      EXPECT_EQ(px_move_settle(s, s->ready), 0);
      px_queue_unlockqueue(s->ready);
      EXPECT_EQ(read_file(path), "");
      const std::string head = "NonFatal error: move journal '" + path + "'";
      std::string all;
      for (size_t i = 0; i < log.lines().size(); ++i) {
        const std::string &l = log.lines()[i].line;
        EXPECT_LE(l.size(), 4000u);
        EXPECT_TRUE(l.starts_with(head + (i == 0 ? " cannot be used: " : ", continued: "))) << l.substr(0, 200);
        all += l;
      }
      EXPECT_GT(log.lines().size(), 4u);
      EXPECT_EQ(log.count("(continued)"), 0) << "cut by the log itself";
      const auto times = [&](const std::string &t) {
        int n = 0;
        for (size_t at = all.find(t); at != std::string::npos; at = all.find(t, at + 1)) ++n;
        return n;
      };
      for (int i = 0; i < kEntries; ++i) {
        char key[16];
        snprintf(key, sizeof key, "'G%04dXXX'", i);
        EXPECT_EQ(times(std::string(key) + " to 'done', approved"), 1) << key;
        EXPECT_EQ(times(std::string(key) + " names no item of 'ready'"), cut ? 0 : 1) << key;
      }
      EXPECT_EQ(times("what it shows from there on is not filed"), cut ? 1 : 0);
      EXPECT_EQ(times("what else it holds is completed"), cut ? 0 : 1);
    });
  }
}

}  // namespace
