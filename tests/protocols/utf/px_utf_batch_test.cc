// UTF batch records against hand-written goldens, the batch reply, and the
// batch number kept in the globals queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "wbz_env.h"
#include "px_batch.h"
#include "px_bathan.h"
#include "px_dll.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "utf/utf_link.h"
#include "utf/utf_settle.h"
#include "utf/utf_codec.h"
#include "utf_fixture.h"

namespace {

using namespace std::string_literals;
using tola_test::ConfigDir;
using tola_test::LogCapture;

using utf_test::fs;
using utf_test::kFs;
using utf_test::kRetail;

// Local time is UTC here, so authorization times can be written out.
class UtcTime {
 public:
  // Records whether TZ was set and its value, then forces UTC. tzset makes localtime_r follow the
  // change at once.
  UtcTime() {
    const char *tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Puts back the previous TZ, or removes it if there was none, and calls tzset again so later
  // tests see the old zone.
  ~UtcTime() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

class UtfBatch : public utf_test::UtfSession {
 protected:
  // Encodes one record into a PX_UTF_REQUEST_SIZE buffer. A count of 0 or less becomes
  // "<refused>", so refusals compare as plain strings.
  std::string encode(px_xaction_rec x) {
    char buf[PX_UTF_REQUEST_SIZE];
    int n = px_utfoff_encode(buf, &x, s);
    return n <= 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
  }
  // The open (or parameter record) of a batch numbered `bnum` holding
  // records of these amounts (negative: a return).
  std::string header(bool open, int bnum, std::initializer_list<int> amounts) {
    // Each amount becomes a card record: a sale if positive, a return of its absolute value if
    // negative. Each record is put pending in a new batch numbered bnum. The header is then set up
    // as an open or a parameter record pointing at that batch.
    px_batch b = px_batch_create(bnum);
    std::vector<px_xaction_rec> held;
    held.reserve(amounts.size());
    for (int a : amounts)
      held.push_back(tola_test::card_xaction("B", "4111111111111111", a < 0 ? -a : a,
                                             a < 0 ? PX_CODE_RETURN : PX_CODE_SALE));
    for (auto &x : held) px_batch_pending(b, &x);
    px_xaction_rec h{};
    if (open) {
      px_xaction_open_init(&h);
      px_xaction_open_setbatch(&h, b);
    } else {
      px_xaction_oparam_init(&h);
      px_xaction_oparam_setbatch(&h, b);
    }
    std::string out = encode(h);
    // The batch is destroyed only after encoding, while the records in held still exist.
    px_batch_destroy(b);
    return out;
  }
};

// All details share invoice INV7 and one authorization time. Formatted in UTC as in 683, that time
// reads "111423221320" in every golden below.
px_xaction_rec detail(int code, int inum, const char *card, int amount) {
  auto x = tola_test::card_xaction("INV7", card, amount, code);
  x.inum = inum;
  x.time.auth = 1700000000;  // 2023-11-14 22:13:20 UTC
  return x;
}

/* ---- records ----------------------------------------------------------- */

TEST_F(UtfBatch, CloseWrittenOut) {
  // c starts zeroed, so after close_init only the batch number 12 is set by the test.
  px_xaction_rec c{};
  px_xaction_close_init(&c);
  c.bnum = 12;
  // LRC worked out by hand: 0x45 'E'.
  EXPECT_EQ(sim::hex(encode(c)), sim::hex("\x02" "000000F0000000055\x03" "E"s));
}

// The goldens carry the record count and net total. {1000, 2000, -550} gives 3 records totalling
// 10.00 + 20.00 - 5.50 = 24.50, and {1000, -3550} gives 2 records at -25.50. The batch number is
// zero-padded to six digits, so 999 becomes 000999.
TEST_F(UtfBatch, OpenAndParameterRecords) {
  const std::string head = "K.A02000" "0001" "1234" "77" "1" "000" "000" "F";
  const std::string tail = kFs + "TOLA-QX" "092600" "Versn3.3.2" + kFs + "00000000";
  EXPECT_EQ(sim::hex(header(true, 1, {1000, 2000, -550})),
            sim::hex(sim::frame(head + "51" "000001" "000" "0" "000003" "24.50" + tail)));
  EXPECT_EQ(sim::hex(header(false, 999, {1000, -3550})),
            sim::hex(sim::frame(head + "54" "000999" "000" "0" "000002" "-25.50" + tail)));
  EXPECT_EQ(sim::hex(header(true, 7, {5})), sim::hex(sim::frame(head + "51" "000007" "000" "0" "000001" "0.05" + tail)));
}

TEST_F(UtfBatch, Details) {
  // Times are compared as written text, so local time must be UTC for the goldens to hold.
  UtcTime utc;
  auto sale = detail(PX_CODE_SALE, 1, "4111111111111111", 1234);
  snprintf(sale.authcode, sizeof sale.authcode, "123456");
  snprintf(sale.data.retail.authnetid, sizeof sale.data.retail.authnetid, "02");
  sale.data.retail.authsrcchar = '5';
  auto ret = detail(PX_CODE_RETURN, 12, "6011000000000004", 500);
  snprintf(ret.data.retail.authnetid, sizeof ret.data.retail.authnetid, "02");
  ret.data.retail.authsrcchar = '5';
  // Item number 1000 is written as "1000", while 1 and 12 pad to "001" and "012". The short
  // approval code "AB1" is padded to six characters with spaces.
  auto enroute = detail(PX_CODE_SALE, 1000, "201400000000009", 100);
  snprintf(enroute.authcode, sizeof enroute.authcode, "AB1");
  auto amex = detail(PX_CODE_SALE, 2, "378282246310005", 100);
  // The Amex record takes its card from track 2. Its golden differs from the keyed ones in the two
  // characters after "A": "03" instead of "02".
  px_xaction_settrack2(&amex, "378282246310005=30121010000000000000");
  const std::string tail = fs(2) + kRetail + kFs + "\x1e";
  struct Case {
    const char *what;
    px_xaction_rec x;
    std::string body;
  } cases[] = {
      {"keyed Visa sale", sale,
       "000" "001" "F" "00000000" "03" "A" "02" "4111111111111111" + kFs + "1230" "12.34" + fs(4) +
           "111423221320" "123456" "VI" "02" "5" + tail},
      {"Discover return without approval code", ret,
       "000" "012" "F" "00000000" "06" "A" "02" "6011000000000004" + kFs + "1230" "5.00" + fs(4) +
           "111423221320" "      " "DS" "00" "0" + tail},
      {"enRoute sale, item 1000, short approval code", enroute,
       "000" "1000" "F" "00000000" "03" "A" "02" "201400000000009" + kFs + "1230" "1.00" + fs(4) +
           "111423221320" "AB1   " "  " "00" "0" + tail},
      {"Amex from track 2", amex,
       "000" "002" "F" "00000000" "03" "A" "03" "378282246310005" + kFs + "1230" "1.00" + fs(4) +
           "111423221320" "      " "AX" "00" "0" + tail},
  };
  // Comparing in hex makes a failing message show the differing bytes, control characters
  // included.
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x)), sim::hex(sim::frame(c.body))) << c.what;
}

// With auth time 0 the record takes the current time. Any second between the readings before and
// after encoding is accepted, formatted as MMDDYYhhmmss in local time.
TEST_F(UtfBatch, DetailWithoutAuthorizationTimeCarriesNow) {
  auto x = detail(PX_CODE_SALE, 1, "4111111111111111", 100);
  x.time.auth = 0;
  const time_t before = wbz::wall();
  const std::string f = encode(x);
  const time_t after = wbz::wall();
  auto q = sim::utf::parse(f, {});
  std::vector<std::string> allowed;
  for (time_t t = before; t <= after; ++t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[16];
    strftime(buf, sizeof buf, "%m%d%y%H%M%S", &tm);
    allowed.push_back(buf);
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), q.when), allowed.end()) << q.when;
}

// The block after the segment depends on s->industry ("E" or "D"). parse is told the same letter
// so it can split the block out.
TEST_F(UtfBatch, IndustryBlockFollowsTheSegment) {
  auto x = detail(PX_CODE_SALE, 1, "4111111111111111", 100);
  x.rtype = 4;
  snprintf(s->industry, sizeof s->industry, "E");
  EXPECT_EQ(sim::utf::parse(encode(x), {"", "", "", 'E'}).industry, "013" "INV7XXXX        " "08");
  snprintf(s->industry, sizeof s->industry, "D");
  EXPECT_EQ(sim::utf::parse(encode(x), {"", "", "", 'D'}).industry, "007" "INV7XXXX " "2");
}

// Refused cases: a void (code 5), a check transaction, an expiry holding the byte 0x1c, and an
// open with no batch set. None of the log lines may contain the card number.
TEST_F(UtfBatch, RefusedRecords) {
  LogCapture log;
  auto v = detail(PX_CODE_VOID, 1, "4111111111111111", 100);
  EXPECT_EQ(encode(v), "<refused>");
  EXPECT_TRUE(log.contains("NonFatal error: utfoff_encode: Unknown transaction code (5)")) << log.dump();
  auto check = tola_test::check_xaction("CHK", "1001");
  EXPECT_EQ(encode(check), "<refused>");
  EXPECT_TRUE(log.contains("NonFatal error: utfoff_encode: This is not a credit-card transaction")) << log.dump();
  auto bad = detail(PX_CODE_SALE, 1, "4111111111111111", 100);
  bad.acc.card.edate[1] = '\x1c';
  EXPECT_EQ(encode(bad), "<refused>");
  px_xaction_rec open{};
  px_xaction_open_init(&open);  // no batch behind it
  EXPECT_EQ(encode(open), "<refused>");
  EXPECT_FALSE(log.contains("4111111111111111")) << log.dump();
}

/* ---- batch replies ----------------------------------------------------- */

px_xaction_rec of_code(int code) {
  px_xaction_rec x{};
  x.subtype.code = code;
  return x;
}

// Close and open/detail report differently. A refused close sets acode 1 with rcode 0, while 'E'
// on an open or detail sets rcode 1. Approval "000123" sets acode 1 on an open but not on a close.
// A reply cut short keeps what arrived, so a cut at 80 bytes leaves datestamp "0102031".
TEST(UtfBatchDecode, Replies) {
  namespace su = sim::utf;
  su::BatchReply ok;
  su::BatchReply no = ok;
  no.response = 'E';
  no.text = "OUT OF BALANCE";
  su::BatchReply zeros = ok;
  zeros.approval = "000123";
  const std::string good = su::batch_reply(ok);
  struct Case {
    const char *what;
    int code;
    std::string frame;
    int rcode, acode;
    const char *authcode, *text, *datestamp;
  } cases[] = {
      {"close accepted", PX_CODE_CLOSE, sim::frame(good), 0, 0, "123456", "BATCH OK", "0102031405"},
      {"close refused", PX_CODE_CLOSE, sim::frame(su::batch_reply(no)), 0, 1, "123456", "OUT OF BALANCE", "0102031405"},
      {"open declined", PX_CODE_OPEN, sim::frame(su::batch_reply(no)), 1, 0, "123456", "OUT OF BALANCE", "0102031405"},
      {"open accepted", PX_CODE_OPEN, sim::frame(good), 0, 0, "123456", "BATCH OK", "0102031405"},
      {"open accepted with 000...", PX_CODE_OPEN, sim::frame(su::batch_reply(zeros)), 0, 1, "000123", "BATCH OK",
       "0102031405"},
      {"close accepted with 000...", PX_CODE_CLOSE, sim::frame(su::batch_reply(zeros)), 0, 0, "000123", "BATCH OK",
       "0102031405"},
      {"detail refused", PX_CODE_SALE, sim::frame(su::batch_reply(no)), 1, 0, "123456", "OUT OF BALANCE",
       "0102031405"},
      {"parameter record accepted", PX_CODE_PARAM, sim::frame(good), 0, 0, "123456", "BATCH OK", "0102031405"},
      {"close 'A' ending before the date stamp", PX_CODE_CLOSE, sim::frame(good.substr(0, 80)), 0, 1, "123456",
       "BATCH OK", "0102031"},
      {"open 'A' ending before the date stamp", PX_CODE_OPEN, sim::frame(good.substr(0, 40)), 1, 0, "123456",
       "BATCH OK", ""},
      {"close 'A' with its approval code cut off", PX_CODE_CLOSE, sim::frame("A 12"), 0, 1, "", "", ""},
      {"open 'A' with a control byte in its approval code", PX_CODE_OPEN,
       sim::frame("A 1\x02" "3456" + good.substr(8)), 1, 0, "", "BATCH OK", "0102031405"},
      {"no STX", PX_CODE_CLOSE, good + "\x03", 0, 1, "", "", ""},
  };
  for (const Case &c : cases) {
    px_result_rec r;
    // Filling r with 0x5A makes a field the decoder leaves unset fail its check instead of passing
    // as zero.
    memset(&r, 0x5A, sizeof r);
    const px_xaction_rec x = of_code(c.code);
    EXPECT_EQ(px_utfoff_decode_frame(c.frame, &x, &r), 1) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.acode, c.acode) << c.what;
    EXPECT_STREQ(r.authcode, c.authcode) << c.what;
    EXPECT_STREQ(r.text, c.text) << c.what;
    EXPECT_STREQ(r.datestamp, c.datestamp) << c.what;
  }
}

// Through the C-string interface, bytes after ETX are ignored and the reply decodes normally
// (acode 0). A string ending at NUL before any ETX is handled like a cut reply, giving a close
// acode 1.
TEST(UtfBatchDecode, TheCInterfaceStopsAtEtxOrNul) {
  const std::string good = sim::utf::batch_reply({});
  px_xaction_rec close = of_code(PX_CODE_CLOSE);
  px_result_rec r;
  std::string f = "\x02" + good + "\x03" "Xtrailing";
  EXPECT_EQ(px_utfoff_decode(f.c_str(), &close, &r, nullptr), 1);
  EXPECT_EQ(r.acode, 0);
  f = "\x02" + good.substr(0, 50);
  EXPECT_EQ(px_utfoff_decode(f.c_str(), &close, &r, nullptr), 1);
  EXPECT_EQ(r.acode, 1);
}

/* ---- the batch number -------------------------------------------------- */

TEST_F(UtfBatch, BatchNumberOfANewConfigurationIsOne) {
  // A missing BATCHNUM gives 1, a stored 7 is read back, and a stored 0 also gives 1.
  EXPECT_EQ(px_utf_batchnumber(s), 1);
  tola_test::queue_put_raw(s->globals, "BATCHNUM", "7\0"s);
  EXPECT_EQ(px_utf_batchnumber(s), 7);  // read again every time
  tola_test::queue_put_raw(s->globals, "BATCHNUM", "0\0"s);
  EXPECT_EQ(px_utf_batchnumber(s), 1);
}

// A close advances BATCHNUM past the closed number whether it was accepted or refused, and 999
// wraps to 1. A close of an older number (4 while 9 is stored) leaves it. An open advances it only
// when refused with acode 1.
TEST_F(UtfBatch, AnsweredBatchesUseTheirNumberUp) {
  struct Case {
    const char *what;
    std::string before;  // BATCHNUM, "" for none
    int code, bnum, acode, rcode;
    std::string after;
  } cases[] = {
      {"first close of a new configuration", "", PX_CODE_CLOSE, 1, 0, 0, "2\0"s},
      {"close accepted", "5\0"s, PX_CODE_CLOSE, 5, 0, 0, "6\0"s},
      {"close refused", "5\0"s, PX_CODE_CLOSE, 5, 1, 0, "6\0"s},
      {"close of batch 999", "999\0"s, PX_CODE_CLOSE, 999, 0, 0, "1\0"s},
      {"close of a resent batch", "9\0"s, PX_CODE_CLOSE, 4, 0, 0, "9\0"s},
      {"open refused with 000", "5\0"s, PX_CODE_OPEN, 5, 1, 0, "6\0"s},
      {"open declined", "5\0"s, PX_CODE_OPEN, 5, 0, 1, "5\0"s},
      {"open accepted", "5\0"s, PX_CODE_OPEN, 5, 0, 0, "5\0"s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ConfigDir fresh{"UTF"};
    fresh.write();
    auto ss = static_cast<px_session>(px_init(fresh.name().c_str()));
    ASSERT_NE(ss, nullptr);
    px_fsm_utf_setup(ss);
    if (!c.before.empty()) tola_test::queue_put_raw(ss->globals, "BATCHNUM", c.before);
    // Loads the stored number into the session before the reply is handled, as a session would
    // before sending the batch.
    px_utf_batchnumber(ss);
    px_xaction_rec x = of_code(c.code);
    x.bnum = c.bnum;
    px_result_rec r{};
    r.acode = c.acode;
    r.rcode = c.rcode;
    px_utf_batch_answered(ss, &x, &r);
    px_utf_batch_used(ss, &x, &r);
    // batchidnum is set to the record's batch number as text in every case, whatever the reply
    // said.
    EXPECT_STREQ(r.data.close.batchidnum, std::to_string(c.bnum).c_str());
    auto raw = tola_test::queue_get_raw(ss->globals, "BATCHNUM");
    EXPECT_EQ(raw ? *raw : "<none>", c.after.empty() ? "<none>" : c.after);
    px_done(ss);
  }
}

}  // namespace
