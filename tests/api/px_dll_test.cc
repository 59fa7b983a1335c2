// Download data in the globals queue: byte layouts, load and store, valid
// flags, damaged records, card ranges and counters shared by processes.
#include "px_dll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "px_session.h"
#include "tola.h"
#include "tola_test.h"

using namespace std::string_literals;

namespace {

using tola_test::ConfigDir;
using tola_test::LogCapture;

// Fixture that writes a config directory and opens one session on it for each test, then closes
// it. stored and put reach the session's globals queue directly, so a test can inspect or plant a
// record's raw bytes without going through the sync functions.
class DllTest : public testing::Test {
 protected:
  void SetUp() override {
    cfg.write();
    vs = px_init(cfg.name().c_str());
    ASSERT_NE(vs, nullptr) << px_initerror;
    s = static_cast<px_session>(vs);
  }
  void TearDown() override { px_done(vs); }

  // The stored bytes of a record, or "<none>".
  std::string stored(const char *key) const {
    px_queue_item it = px_queue_find_item(s->globals, key);
    if (!it) return "<none>";
    std::string out(it->buf, static_cast<size_t>(it->size));
    px_queue_item_close(s->globals, it);
    return out;
  }
  void put(const char *key, const std::string &bytes) const {
    // A put counts as done only on a positive result, and the assert ends the calling test
    // otherwise.
    ASSERT_GT(px_queue_put(s->globals, bytes.data(), static_cast<int>(bytes.size()), key), 0);
  }

  ConfigDir cfg;
  void *vs = nullptr;
  px_session s = nullptr;
};

// Every kept sub-record back to zero, flags 0 (load).
void clear_kept(px_session s) {
  // By the comment above, a valid field of 0 means load. Zeroing each sub-record clears all data
  // and makes every record reload on its next sync, so any value seen afterwards came from the
  // stored bytes.
  s->dll.flags = {0, 0, 0, -1};
  s->dll.counters = {};
  s->dll.init_state = {};
  s->dll.timing_data = {};
  s->dll.timeouts = {};
  s->dll.merchant = {};
  s->dll.ranges = {};
  s->dll.phonenum = {};
}

// One globals record: how to fill the session, the bytes that must be stored
// (written by hand from the record layouts), and how to check a load.
struct RecordCase {
  const char *key;
  int (*sync)(px_session);
  // Returns the address of this record's valid field, so the loop can set it to store, in-step or
  // load and read it back after a sync.
  int *(*flag)(px_session);
  void (*fill)(px_session);
  // Numbers are decimal text ended by a NUL and strings end with a NUL. One-character codes and
  // yes/no digits are raw bytes with no NUL.
  std::string golden;
  void (*check)(px_session);
};

const RecordCase kRecords[] = {
    {"INITREQF", px_rbank_dllsync_initialization, [](px_session s) { return &s->dll.flags.needs_init_valid; },
     [](px_session s) {
       s->dll.flags.needs_init = 4;
       s->dll.flags.needs_init_time = 1234567890;
     },
     "4\0"s "1234567890\0"s,
     [](px_session s) {
       EXPECT_EQ(s->dll.flags.needs_init, 4);
       EXPECT_EQ(s->dll.flags.needs_init_time, 1234567890);
     }},
    {"INITSTAT", px_rbank_dllsync_initstate, [](px_session s) { return &s->dll.init_state.valid; },
     [](px_session s) {
       s->dll.init_state.access_code = 'A';
       s->dll.init_state.processing_code = '7';
     },
     "A7"s,
     [](px_session s) {
       EXPECT_EQ(s->dll.init_state.access_code, 'A');
       EXPECT_EQ(s->dll.init_state.processing_code, '7');
     }},
    {"NETTIMEF", px_rbank_dllsync_network, [](px_session s) { return &s->dll.timing_data.valid; },
     [](px_session s) {
       // NETTIMEF writes the active digit straight before the upload time. Active 1 and time 5
       // give "15", then a NUL, then "12" and a NUL.
       s->dll.timing_data.active = 1;
       s->dll.timing_data.upload_time = 5;
       s->dll.timing_data.last_response_dur = 12;
     },
     "15\0"s "12\0"s,
     [](px_session s) {
       EXPECT_EQ(s->dll.timing_data.active, 1);
       EXPECT_EQ(s->dll.timing_data.upload_time, 5);
       EXPECT_EQ(s->dll.timing_data.last_response_dur, 12);
     }},
    {"TIMEOUTS", px_rbank_dllsync_timeouts, [](px_session s) { return &s->dll.timeouts.valid; },
     [](px_session s) {
       s->dll.timeouts.enq = 30;
       // A negative value shows that the sign is kept in the text: "-90" then a NUL.
       s->dll.timeouts.rsp = -90;
       s->dll.timeouts.eot = 4;
     },
     "30\0"s "-90\0"s "4\0"s,
     [](px_session s) {
       EXPECT_EQ(s->dll.timeouts.enq, 30);
       EXPECT_EQ(s->dll.timeouts.rsp, -90);
       EXPECT_EQ(s->dll.timeouts.eot, 4);
     }},
    {"BATCHNUM", px_rbank_dllsync_batchnum, [](px_session s) { return &s->dll.counters.batchvalid; },
     [](px_session s) { s->dll.counters.batchnum = 17; }, "17\0"s,
     [](px_session s) { EXPECT_EQ(s->dll.counters.batchnum, 17); }},
    {"TRANSNUM", px_rbank_dllsync_transnum, [](px_session s) { return &s->dll.counters.transvalid; },
     [](px_session s) { s->dll.counters.transnum = 999; }, "999\0"s,
     [](px_session s) { EXPECT_EQ(s->dll.counters.transnum, 999); }},
    {"MERCHANT", px_rbank_dllsync_merchant, [](px_session s) { return &s->dll.merchant.valid; },
     [](px_session s) {
       strcpy(s->dll.merchant.id, "M123");
       strcpy(s->dll.merchant.name, "Maple Leaf Hardware");
       // The two permissions follow the name's NUL as bare digits, so 1 and 0 become "10".
       s->dll.merchant.authallowed = 1;
       s->dll.merchant.returnallowed = 0;
     },
     "M123\0"s "Maple Leaf Hardware\0"s "10"s,
     [](px_session s) {
       EXPECT_STREQ(s->dll.merchant.id, "M123");
       EXPECT_STREQ(s->dll.merchant.name, "Maple Leaf Hardware");
       EXPECT_EQ(s->dll.merchant.authallowed, 1);
       EXPECT_EQ(s->dll.merchant.returnallowed, 0);
     }},
    {"SERVICES", px_rbank_dllsync_ranges, [](px_session s) { return &s->dll.ranges.valid; },
     [](px_session s) {
       s->dll.ranges.numranges = 2;
       // The trailing space in "V " is stored and loaded as part of the service type.
       strcpy(s->dll.ranges.s[0].servicetype, "V ");
       strcpy(s->dll.ranges.s[0].prefixlow, "4500");
       strcpy(s->dll.ranges.s[0].prefixhigh, "4600");
       strcpy(s->dll.ranges.s[1].servicetype, "DC");
       strcpy(s->dll.ranges.s[1].prefixlow, "36");
       strcpy(s->dll.ranges.s[1].prefixhigh, "37");
     },
     "2\0"s "V \0"s "4500\0"s "4600\0"s "DC\0"s "36\0"s "37\0"s,
     [](px_session s) {
       ASSERT_EQ(s->dll.ranges.numranges, 2);
       EXPECT_STREQ(s->dll.ranges.s[0].servicetype, "V ");
       EXPECT_STREQ(s->dll.ranges.s[0].prefixlow, "4500");
       EXPECT_STREQ(s->dll.ranges.s[0].prefixhigh, "4600");
       EXPECT_STREQ(s->dll.ranges.s[1].servicetype, "DC");
       EXPECT_STREQ(s->dll.ranges.s[1].prefixlow, "36");
       EXPECT_STREQ(s->dll.ranges.s[1].prefixhigh, "37");
     }},
    {"PHONENUM", px_nash_dllsync_phonenum, [](px_session s) { return &s->dll.phonenum.valid; },
     [](px_session s) {
       strcpy(s->dll.phonenum.primary, "1-800-555-0100");
       // An empty secondary number is stored as a lone NUL.
       strcpy(s->dll.phonenum.secondary, "");
     },
     "1-800-555-0100\0"s "\0"s,
     [](px_session s) {
       EXPECT_STREQ(s->dll.phonenum.primary, "1-800-555-0100");
       EXPECT_STREQ(s->dll.phonenum.secondary, "");
     }},
};

// For each record: a store writes the golden bytes and sets the flag to in-step; at in-step a sync
// touches neither fields nor queue; a load puts the bytes back into cleared fields.
TEST_F(DllTest, EveryRecordStoresItsLayoutAndLoadsBack) {
  for (const auto &c : kRecords) {
    SCOPED_TRACE(c.key);
    c.fill(s);
    *c.flag(s) = PX_DLL_STORE;
    ASSERT_EQ(c.sync(s), 0);
    EXPECT_EQ(*c.flag(s), PX_DLL_INSTEP);
    EXPECT_EQ(stored(c.key), c.golden);

    // Flag 1: nothing is read or written.
    clear_kept(s);
    *c.flag(s) = PX_DLL_INSTEP;
    ASSERT_EQ(c.sync(s), 0);
    // The fields were zeroed before this sync, so unchanged stored bytes show that an in-step sync
    // wrote nothing.
    EXPECT_EQ(stored(c.key), c.golden);

    // Flag 0: the stored bytes come back into the cleared fields.
    *c.flag(s) = PX_DLL_LOAD;
    ASSERT_EQ(c.sync(s), 0);
    EXPECT_EQ(*c.flag(s), PX_DLL_INSTEP);
    c.check(s);
  }
}

// The second session runs each sync without setting any flag, so a new session's valid fields must
// already ask for a load.
TEST_F(DllTest, HandWrittenRecordsLoad) {
  // The same bytes put into the queue by hand, read by a fresh session.
  for (const auto &c : kRecords) put(c.key, c.golden);
  void *other = px_init(cfg.name().c_str());
  ASSERT_NE(other, nullptr);
  auto o = static_cast<px_session>(other);
  for (const auto &c : kRecords) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(c.sync(o), 0);
    c.check(o);
  }
  px_done(other);
}

TEST_F(DllTest, InitreqfWithATenDigitTimeIsThirteenBytes) {
  s->dll.flags.needs_init = 4;
  s->dll.flags.needs_init_time = 2000000000;
  s->dll.flags.needs_init_valid = PX_DLL_STORE;
  ASSERT_EQ(px_rbank_dllsync_initialization(s), 0);
  // One phase digit, a NUL, ten time digits and a NUL: 1 + 1 + 10 + 1 = 13 bytes.
  EXPECT_EQ(stored("INITREQF").size(), 13u);
}

// A load with no stored record still returns 0 and moves to in-step, keeping the values already in
// memory. batchvalid is never set here, so the fresh session already asks for a load.
TEST_F(DllTest, MissingRecordLeavesTheFields) {
  s->dll.timeouts = {PX_DLL_LOAD, 30, 90, 4};
  s->dll.counters.batchnum = 1;
  ASSERT_EQ(px_rbank_dllsync_timeouts(s), 0);
  ASSERT_EQ(px_rbank_dllsync_batchnum(s), 0);
  EXPECT_EQ(s->dll.timeouts.valid, PX_DLL_INSTEP);
  EXPECT_EQ(s->dll.timeouts.enq, 30);
  EXPECT_EQ(s->dll.timeouts.rsp, 90);
  EXPECT_EQ(s->dll.timeouts.eot, 4);
  EXPECT_EQ(s->dll.counters.batchvalid, PX_DLL_INSTEP);
  EXPECT_EQ(s->dll.counters.batchnum, 1);
}

// The utf and southp counter syncs read and write the same BATCHNUM and TRANSNUM records and
// session fields as the rbank ones.
TEST_F(DllTest, UtfAndSouthPlatformCountersShareTheRecords) {
  put("BATCHNUM", "41\0"s);
  put("TRANSNUM", "7\0"s);
  ASSERT_EQ(px_utf_dllsync_batchnum(s), 0);
  ASSERT_EQ(px_southp_dllsync_transnum(s), 0);
  EXPECT_EQ(s->dll.counters.batchnum, 41);
  EXPECT_EQ(s->dll.counters.transnum, 7);
  s->dll.counters.transnum = 8;
  s->dll.counters.transvalid = PX_DLL_STORE;
  ASSERT_EQ(px_utf_dllsync_transnum(s), 0);
  EXPECT_EQ(stored("TRANSNUM"), "8\0"s);
}

// A store whose put fails keeps asking to be stored and says so.
TEST_F(DllTest, FailedStoreStaysUnsynchronised) {
  // A directory where the record's key file belongs makes the put fail.
  std::string keyfile = cfg.queue("globals") + "/i_MERCHANT";
  // The queue keeps each record as a file named "i_" plus the key in the queue directory. A
  // directory at that path blocks the write.
  ASSERT_EQ(mkdir(keyfile.c_str(), 0700), 0);
  strcpy(s->dll.merchant.id, "M1");
  s->dll.merchant.valid = PX_DLL_STORE;
  LogCapture cap;
  EXPECT_EQ(px_rbank_dllsync_merchant(s), -1);
  // The flag stays at store, so the next sync tries the write again.
  EXPECT_EQ(s->dll.merchant.valid, PX_DLL_STORE);
  EXPECT_TRUE(cap.contains("NonFatal error: unable to store the MERCHANT record")) << cap.dump();
  EXPECT_EQ(stored("MERCHANT"), "<none>");

  ASSERT_EQ(rmdir(keyfile.c_str()), 0);
  // The same call, with no flag reset, now succeeds. The name and both permissions were never set,
  // so they are stored as an empty string and "00".
  EXPECT_EQ(px_rbank_dllsync_merchant(s), 0);
  EXPECT_EQ(s->dll.merchant.valid, PX_DLL_INSTEP);
  EXPECT_EQ(stored("MERCHANT"), "M1\0\0"s "00"s);
}

TEST_F(DllTest, NoGlobalsQueueIsAFailureNotASync) {
  // The queue is saved and put back at the end so TearDown's px_done still gets it.
  px_queue g = s->globals;
  s->globals = nullptr;
  s->dll.counters.batchvalid = PX_DLL_STORE;
  s->dll.timeouts.valid = PX_DLL_LOAD;
  EXPECT_EQ(px_rbank_dllsync_batchnum(s), -1);
  EXPECT_EQ(px_rbank_dllsync_timeouts(s), -1);
  // Without a queue, both directions return -1 and leave the flags as they were, so neither record
  // counts as synced.
  EXPECT_EQ(s->dll.counters.batchvalid, PX_DLL_STORE);
  EXPECT_EQ(s->dll.timeouts.valid, PX_DLL_LOAD);
  s->globals = g;
}

// Damaged SERVICES records: the count and the texts are held to the table
// and to the stored bytes (the sanitizer build checks the reads).
struct DamagedServices {
  const char *what;
  std::string bytes;
  // Expected range count after the load; last_low is null when no range is expected.
  int ranges;
  const char *last_low;  // prefixlow of the last range read
};

// Writes the claimed count, then present real ranges. Range i has low 4000+i and high 4001+i, so
// with 35 present the thirtieth range has low 4029.
std::string many_ranges(int count, int present) {
  std::string r = std::to_string(count) + "\0"s;
  for (int i = 0; i < present; ++i) r += "V \0"s + std::to_string(4000 + i) + "\0"s + std::to_string(4001 + i) + "\0"s;
  return r;
}

TEST_F(DllTest, DamagedServicesRecordsAreReadWithinBounds) {
  // A range counts only when all three of its texts are present. The final text may end at the
  // record's end without a NUL, but "M " followed by an unterminated "51" with no high bound drops
  // that range. The count is held to 30 and to the ranges present. A negative or unterminated
  // count gives 0. Texts are cut to 2 and 11 characters.
  const DamagedServices cases[] = {
      {"short: a range cut after its low bound", "2\0"s "V \0"s "4500\0"s "4600\0"s "M \0"s "51", 1, "4500"},
      {"short: no NUL after the low bound", "1\0"s "V \0"s "4500", 0, nullptr},
      {"count 99, two ranges present", many_ranges(99, 2), 2, "4001"},
      {"count 99, 35 ranges present", many_ranges(99, 35), 30, "4029"},
      {"count 31", many_ranges(31, 31), 30, "4029"},
      {"negative count", many_ranges(-5, 2), 0, nullptr},
      {"count without its NUL", "99"s, 0, nullptr},
      {"last text without its NUL", "1\0"s "V \0"s "4500\0"s "4600"s, 1, "4500"},
      {"texts longer than their fields", "1\0"s "VVVVVV\0"s "123456789012345\0"s "99999999999999999"s, 1,
       "12345678901"},
      {"no NULs at all", "1V 45004600"s, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    put("SERVICES", c.bytes);
    // Starting from 7 shows that a load which finds no range really sets the count to 0.
    s->dll.ranges.numranges = 7;
    s->dll.ranges.valid = PX_DLL_LOAD;
    ASSERT_EQ(px_rbank_dllsync_ranges(s), 0);
    EXPECT_EQ(s->dll.ranges.valid, PX_DLL_INSTEP);
    ASSERT_EQ(s->dll.ranges.numranges, c.ranges);
    if (c.last_low) {
      EXPECT_STREQ(s->dll.ranges.s[c.ranges - 1].prefixlow, c.last_low);
    }
    for (int i = 0; i < c.ranges; ++i) {
      // strnlen is bounded so an unterminated field cannot be read past; a NUL must appear within
      // the first 3 and 12 bytes.
      EXPECT_LE(strnlen(s->dll.ranges.s[i].servicetype, 3), 2u);
      EXPECT_LE(strnlen(s->dll.ranges.s[i].prefixhigh, 12), 11u);
    }
  }
  // A stored table is never written past 30 entries either.
  s->dll.ranges.numranges = 99;
  s->dll.ranges.valid = PX_DLL_STORE;
  ASSERT_EQ(px_rbank_dllsync_ranges(s), 0);
  // A stored table with a count of 99 writes the count as "30" and a NUL.
  EXPECT_EQ(stored("SERVICES").substr(0, 3), "30\0"s);
}

struct DamagedRecord {
  const char *key;
  std::string bytes;
  int (*sync)(px_session);
  void (*check)(px_session);
};

TEST_F(DllTest, OtherDamagedRecordsAreReadWithinBounds) {
  // Missing trailing fields load as zero or empty, a non-digit phase loads as 0, an overflowing
  // number clamps to INT_MAX, and long texts are cut to 19 (id), 40 (name) and 32 (phone)
  // characters.
  const DamagedRecord cases[] = {
      {"INITREQF", "7"s, px_rbank_dllsync_initialization,
       [](px_session s) {
         EXPECT_EQ(s->dll.flags.needs_init, 7);
         EXPECT_EQ(s->dll.flags.needs_init_time, 0);
       }},
      {"INITREQF", "x\0"s "55\0"s, px_rbank_dllsync_initialization,
       [](px_session s) {
         EXPECT_EQ(s->dll.flags.needs_init, 0);  // no phase digit: start again
         EXPECT_EQ(s->dll.flags.needs_init_time, 55);
       }},
      {"INITSTAT", "A"s, px_rbank_dllsync_initstate,
       [](px_session s) {
         EXPECT_EQ(s->dll.init_state.access_code, 'A');
         EXPECT_EQ(s->dll.init_state.processing_code, '\0');
       }},
      {"NETTIMEF", "0"s, px_rbank_dllsync_network,
       [](px_session s) {
         EXPECT_EQ(s->dll.timing_data.active, 0);
         EXPECT_EQ(s->dll.timing_data.upload_time, 0);
       }},
      {"TIMEOUTS", "99999999999999999999\0"s "12"s, px_rbank_dllsync_timeouts,
       [](px_session s) {
         EXPECT_EQ(s->dll.timeouts.enq, INT_MAX);
         EXPECT_EQ(s->dll.timeouts.rsp, 12);
         EXPECT_EQ(s->dll.timeouts.eot, 0);
       }},
      {"MERCHANT", "M1"s, px_rbank_dllsync_merchant,
       [](px_session s) {
         EXPECT_STREQ(s->dll.merchant.id, "M1");
         EXPECT_STREQ(s->dll.merchant.name, "");
         EXPECT_EQ(s->dll.merchant.authallowed, 0);
       }},
      {"MERCHANT", std::string(30, 'I') + "\0"s + std::string(60, 'N') + "\0"s "01"s, px_rbank_dllsync_merchant,
       [](px_session s) {
         EXPECT_EQ(std::string(s->dll.merchant.id), std::string(19, 'I'));
         EXPECT_EQ(std::string(s->dll.merchant.name), std::string(40, 'N'));
         EXPECT_EQ(s->dll.merchant.authallowed, 0);
         EXPECT_EQ(s->dll.merchant.returnallowed, 1);
       }},
      {"PHONENUM", std::string(100, '5'), px_nash_dllsync_phonenum,
       [](px_session s) {
         EXPECT_EQ(std::string(s->dll.phonenum.primary), std::string(32, '5'));
         EXPECT_STREQ(s->dll.phonenum.secondary, "");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    put(c.key, c.bytes);
    // Clearing after the put sets every flag to load and zeroes the fields, so a field the record
    // lacks reads as zero.
    clear_kept(s);
    ASSERT_EQ(c.sync(s), 0);
    c.check(s);
  }
}

TEST_F(DllTest, FindRange) {
  // Range 0 is "V " 4500..4600 and range 1 is "M " 4..5.
  put("SERVICES", "2\0"s "V \0"s "4500\0"s "4600\0"s "M \0"s "4\0"s "5\0"s);
  s->dll.ranges.valid = PX_DLL_LOAD;  // findrange loads the table first
  const struct {
    const char *card;
    int range;  // -1: none
  } cases[] = {
      {"4512345678901234", 0}, {"4500000000000000", 0}, {"4600000000000000", 1}, {"450", 1},
      {"4", 1},                {"5100000000000000", -1}, {"", -1},
  };
  // The first matching entry in table order wins, so 4512... lies in both ranges and gives 0.
  // 4600... is outside range 0 and falls to range 1. "450" is shorter than the 4500 bound and only
  // the one-digit range holds it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.card);
    _px_dll_range *r = px_rbank_dll_findrange(s, c.card);
    EXPECT_EQ(r, c.range < 0 ? nullptr : &s->dll.ranges.s[c.range]);
  }
  EXPECT_EQ(s->dll.ranges.valid, PX_DLL_INSTEP);
  EXPECT_EQ(px_rbank_dll_findrange(s, nullptr), nullptr);

  // Alone, 4500..4600 does not hold the three-digit 450 or 4600...
  s->dll.ranges.numranges = 1;
  EXPECT_EQ(px_rbank_dll_findrange(s, "450"), nullptr);
  EXPECT_EQ(px_rbank_dll_findrange(s, "4600123412341234"), nullptr);
}

TEST_F(DllTest, AddRangeStopsAtThirty) {
  for (int i = 0; i < PX_DLL_MAXRANGES; ++i) {
    // Filling the entry with 'x' first lets the NUL checks show that addrange clears the entry it
    // hands out. Entries come in order from s[0] because the fresh session's count starts at zero.
    memset(&s->dll.ranges.s[i], 'x', sizeof s->dll.ranges.s[i]);
    _px_dll_range *r = px_rbank_dll_addrange(s);
    ASSERT_EQ(r, &s->dll.ranges.s[i]);
    EXPECT_EQ(r->servicetype[0], '\0');
    EXPECT_EQ(r->prefixhigh[11], '\0');
  }
  EXPECT_EQ(px_rbank_dll_addrange(s), nullptr);
  // A full table returns null and leaves the count at 30.
  EXPECT_EQ(s->dll.ranges.numranges, PX_DLL_MAXRANGES);
}

TEST_F(DllTest, DialableNumbers) {
  const struct {
    std::string number;
    int ok;
  } cases[] = {
      {"5551234", 1},     {"1 (800) 555-0100", 1}, {"9,,5551234", 1}, {"*70W5551234#", 1},
      {"p555t", 1},       {"", 1},                 {"555;ATZ", 0},     {"555\r", 0},
      {"ATDT5551234", 0}, {"555{}", 0},            {std::string(32, '5'), 1},
      {std::string(33, '5'), 0},
  };
  // 1 means dialable. Digits, spaces, parentheses, dashes, commas, * # W p t and the empty string
  // pass; ';', CR, braces and "ATDT" fail, as do more than 32 characters.
  for (const auto &c : cases) EXPECT_EQ(px_nash_dll_dialable(c.number.c_str()), c.ok) << c.number;
  EXPECT_EQ(px_nash_dll_dialable(nullptr), 0);
}

TEST_F(DllTest, CounterNextWrapsAndStores) {
  int valid = PX_DLL_LOAD, value = 0;
  // Arguments are the key, the valid and value fields it syncs, and the low and high bounds. With
  // nothing stored it starts at low and stores "1".
  EXPECT_EQ(px_dll_counter_next(s, "BATCHNUM", &valid, &value, 1, 999), 1);  // none stored: starts at low
  EXPECT_EQ(valid, PX_DLL_INSTEP);
  EXPECT_EQ(stored("BATCHNUM"), "1\0"s);
  put("BATCHNUM", "999\0"s);
  // A stored value at the high bound, 999, wraps back to low, 1.
  EXPECT_EQ(px_dll_counter_next(s, "BATCHNUM", &valid, &value, 1, 999), 1);
  put("BATCHNUM", "41\0"s);
  EXPECT_EQ(px_dll_counter_next(s, "BATCHNUM", &valid, &value, 1, 999), 42);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(stored("BATCHNUM"), "42\0"s);

  // A failed store hands out no number and leaves the session's copy.
  std::string keyfile = cfg.queue("globals") + "/i_BATCHNUM";
  // The existing record file must go before a directory can take its path.
  ASSERT_EQ(unlink(keyfile.c_str()), 0);
  ASSERT_EQ(mkdir(keyfile.c_str(), 0700), 0);
  EXPECT_EQ(px_dll_counter_next(s, "BATCHNUM", &valid, &value, 1, 999), -1);
  // A failed store returns -1 and keeps the last number handed out, 42, in the session.
  EXPECT_EQ(value, 42);
}

// Two processes advancing one counter at once never take the same number.
TEST_F(DllTest, ConcurrentCounterNeverReusesANumber) {
  constexpr int kPerChild = 60;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t kids[2];
  // Each child opens its own session on the same config, takes 60 numbers and writes each one to
  // the pipe.
  for (pid_t &k : kids) {
    k = fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      close(fds[0]);
      void *cs = px_init(cfg.name().c_str());
      // _exit skips the exit handlers copied from the test process. Codes 2 and 3 mark a failed
      // init and a failed counter or write.
      if (!cs) _exit(2);
      auto c = static_cast<px_session>(cs);
      for (int i = 0; i < kPerChild; ++i) {
        int n = px_dll_counter_next(c, "TRANSNUM", &c->dll.counters.transvalid, &c->dll.counters.transnum, 1,
                                    1000000);
        if (n < 0 || write(fds[1], &n, sizeof n) != sizeof n) _exit(3);
      }
      px_done(cs);
      _exit(0);
    }
  }
  // The parent must close its write end, or the read loop would never see end of file after both
  // children finish.
  close(fds[1]);
  std::vector<int> got;
  int n;
  while (read(fds[0], &n, sizeof n) == sizeof n) got.push_back(n);
  close(fds[0]);
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  ASSERT_EQ(got.size(), 2u * kPerChild);
  std::set<int> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  // 120 distinct numbers running from 1 to 120 means none was repeated or skipped, and the stored
  // value is the last one handed out.
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), 2 * kPerChild);
  EXPECT_EQ(stored("TRANSNUM"), std::to_string(2 * kPerChild) + "\0"s);
}

}  // namespace
