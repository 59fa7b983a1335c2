// Royal Bank replies: tables of reply frames written by hand from the
// layouts, and what they set in the result, the close record and the
// terminal's kept data.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "wbz_env.h"
#include "px_batch.h"
#include "px_dll.h"
#include "rbank/rbank_codec_reply.h"
#include "sim.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;

// Builds Royal Bank reply frames by hand and checks what the decoders write into the result
// record, the batch close record and the session's kept terminal data. reply() puts a fixed header
// (echo, date stamp, seven skipped bytes) in front of a three-character response code and FS-led
// fields. decode() runs the transaction decoder on a fresh session with a poisoned result, so any
// field the decoder forgets to set shows up. The groups cover transaction replies, the status
// field, batch close pages, initialisation downloads, the number helpers, and which request a
// reply answers. F and G are the FS and GS separators.
const std::string F = "\x1c", G = "\x1d";
// Positions 1-26 echoed, 27-38 the date stamp, 39-45 not read.
const std::string kEcho = "9.0012345678        OP1   ";
// The twelve characters at positions 27-38; DateStampAndCounters expects them copied unchanged
// into datestamp.
const std::string kStamp = "000327142205";
// Positions 39-45, which the transaction decoder skips. The reply-matching tests still compare
// them with the request's: "FF021" there makes a reply foreign, while "FC011" does not.
const std::string kSeven = "FO010" "00";

// A reply frame through its ETX (what the decoders are given).
std::string reply(const std::string &code, const std::string &fields) {
  // sim::frame adds STX, ETX and a trailing LRC byte. Cutting the last byte leaves the frame
  // ending at ETX.
  std::string f = sim::frame(kEcho + kStamp + kSeven + code + fields);
  return f.substr(0, f.size() - 1);
}

// One of each field the transaction decoder reads: approval code F, ISO code X, text g, the 'h'
// numbers and the status s. Its h0010123450 yields batch 12 and transaction 345, as
// DateStampAndCounters shows.
const std::string kAll = F + "F123456" + F + "X00" + F + "gAPPROVED" + F + "h0010123450" + F + "s0D0";

// Phase 4 is the initialised state in StatusField. All four counter values start at 1, so any
// counter a decoder stores shows as a change.
std::unique_ptr<px_session_rec> session(int phase = 4) {
  auto s = std::make_unique<px_session_rec>();
  s->dll.flags.needs_init = phase;
  s->dll.counters = {1, 1, 1, 1};
  return s;
}

// Keeps the result and the session the decoder wrote into, so one call's effects on both can be
// checked.
struct Decoded {
  px_result_rec r;
  std::unique_ptr<px_session_rec> s;
};

// Every frame here is expected to decode with a return of 1, including declines, malformed frames
// and frames too short to hold a code.
Decoded decode(const std::string &frame, int phase = 4) {
  Decoded d{{}, session(phase)};
  memset(&d.r, 0x5A, sizeof d.r);  // every decoder clears the result first
  EXPECT_EQ(px_rbank_decode_frame(frame, &d.r, d.s.get()), 1);
  return d;
}

// Codes 000 through 049 approve and 050 declines; a code with a letter or blank also declines,
// with rcode 1. A missing, empty, short or non-digit X, 'h' or 's' turns rcodec into 80Q and
// leaves rcode as the code set it. An approval code longer than 8 and an ISO code longer than 2
// are cut. A control byte in the approval code empties it and declines. Braces and control bytes
// in the text become blanks.
TEST(RbankDecode, TransactionReplies) {
  struct Case {
    const char *what;
    std::string frame;
    int rcode;
    const char *rcodec, *authcode, *iso, *text;
  } cases[] = {
      {"approval", reply("000", kAll), 0, "000", "123456", "00", "APPROVED"},
      {"decline 051", reply("051", kAll), 1, "051", "123456", "00", "APPROVED"},
      {"049 is the last approving code", reply("049", kAll), 0, "049", "123456", "00", "APPROVED"},
      {"050 declines", reply("050", kAll), 1, "050", "123456", "00", "APPROVED"},
      {"no X: a completion is asked for, rcode stays",
       reply("000", F + "F123456" + F + "gAPPROVED" + F + "h0010123450" + F + "s0D0"), 0, "80Q", "123456", "",
       "APPROVED"},
      {"an empty X counts as missing",
       reply("000", F + "F123456" + F + "X" + F + "gOK" + F + "h0010123450" + F + "s0D0"), 0, "80Q", "123456", "",
       "OK"},
      {"899 without fields stays 899", reply("899", ""), 1, "899", "", "", ""},
      {"a letter in the code declines", reply("0A0", kAll), 1, "0A0", "123456", "00", "APPROVED"},
      {"a blank in the code declines", reply("00 ", kAll), 1, "00 ", "123456", "00", "APPROVED"},
      {"an approval code cut to 8", reply("000", F + "F1234567890" + F + "X00" + F + "g" + F + "h0010123450" + F + "s0D0"),
       0, "80Q", "12345678", "00", ""},
      {"an ISO code cut to 2", reply("000", F + "F1" + F + "X123" + F + "gA" + F + "h0010123450" + F + "s0D0"), 0,
       "000", "1", "12", "A"},
      {"an approval code with a control byte declines",
       reply("000", F + "F12\x02" "4" + F + "X00" + F + "gOK" + F + "h0010123450" + F + "s0D0"), 1, "000", "", "00",
       "OK"},
      {"braces and control bytes of the text are blanks",
       reply("000", F + "F1" + F + "X00" + F + "gOK {x}\x7f" + F + "h0010123450" + F + "s0D0"), 0, "000", "1", "00",
       "OK  x  "},
      {"a short 'h' counts as missing", reply("000", F + "F1" + F + "X00" + F + "gOK" + F + "h00101" + F + "s0D0"), 0,
       "80Q", "1", "00", "OK"},
      {"an 'h' whose numbers are not digits counts as missing",
       reply("000", F + "F1" + F + "X00" + F + "gOK" + F + "h001A120345" + F + "s0D0"), 0, "80Q", "1", "00", "OK"},
      {"a short 's' counts as missing", reply("000", F + "F1" + F + "X00" + F + "gOK" + F + "h0010123450" + F + "s0"),
       0, "80Q", "1", "00", "OK"},
      {"a byte where an FS belongs ends the fields", reply("000", "\x1d" "gOK" + kAll), 0, "80Q", "", "", ""},
      {"unknown tags are skipped", reply("000", F + "Zzz" + kAll), 0, "000", "123456", "00", "APPROVED"},
      {"too short to hold a code: a decline, never completed", "\x02" "9.00\x03"s, 1, "", "", "", ""},
  };
  // acode must come back 0 in every case, so the 0x5A fill from decode() never survives into it.
  for (const Case &c : cases) {
    Decoded d = decode(c.frame);
    EXPECT_EQ(d.r.rcode, c.rcode) << c.what;
    EXPECT_EQ(d.r.acode, 0) << c.what;
    EXPECT_STREQ(d.r.rcodec, c.rcodec) << c.what;
    EXPECT_STREQ(d.r.authcode, c.authcode) << c.what;
    EXPECT_STREQ(d.r.rcodeiso, c.iso) << c.what;
    EXPECT_STREQ(d.r.text, c.text) << c.what;
  }
}

TEST(RbankDecode, DateStampAndCounters) {
  Decoded d = decode(reply("000", kAll));
  EXPECT_STREQ(d.r.datestamp, "000327142205");
  // The counters come from the 'h' digits after "001": "012" gives batch 12 and "345" gives
  // transaction 345. Both are marked PX_DLL_STORE.
  EXPECT_EQ(d.s->dll.counters.batchnum, 12);
  EXPECT_EQ(d.s->dll.counters.transnum, 345);
  EXPECT_EQ(d.s->dll.counters.batchvalid, PX_DLL_STORE);
  EXPECT_EQ(d.s->dll.counters.transvalid, PX_DLL_STORE);
  // "899": the numbers of its 'h' are not taken.
  d = decode(reply("899", F + "h0010123450"));
  // The values from session() are still 1, including batchvalid, so nothing of the 'h' was stored
  // for 899.
  EXPECT_EQ(d.s->dll.counters.batchnum, 1);
  EXPECT_EQ(d.s->dll.counters.transnum, 1);
  EXPECT_EQ(d.s->dll.counters.batchvalid, 1);
}

// The three status characters are, in order: retry ('1' sets it), timing ('A' turns it on, 'D'
// turns it off and clears upload_time), and re-initialisation ('1' schedules it, '0' cancels it).
TEST(RbankDecode, StatusField) {
  // '0','A','1' on an initialised terminal: no retry, timing on,
  // re-initialisation scheduled.
  Decoded d = decode(reply("000", F + "F1" + F + "X00" + F + "gOK" + F + "h0010123450" + F + "s0A1"));
  EXPECT_EQ(d.r.retry, 0);
  EXPECT_EQ(d.s->dll.timing_data.active, 1);
  EXPECT_EQ(d.s->dll.timing_data.valid, PX_DLL_STORE);
  // Phase 4 moves to 5 when a re-initialisation is scheduled, with a time after the current wall
  // clock.
  EXPECT_EQ(d.s->dll.flags.needs_init, 5);
  EXPECT_GT(d.s->dll.flags.needs_init_time, wbz::wall());
  EXPECT_EQ(d.s->dll.flags.needs_init_valid, PX_DLL_STORE);
  // The notice follows the host's text, although 's' came after 'g'.
  EXPECT_STREQ(d.r.text, "OK* PLEASE RE-INITIALIZE");

  // '1','D','0': retry, timing off, the scheduled one cancelled.
  auto s = std::move(d.s);
  // A nonzero upload time, so its clearing by 'D' can be seen.
  s->dll.timing_data.upload_time = 5;
  px_result_rec r{};
  // The status decoder also runs on its own, given the characters and their count; with three
  // characters it returns 1.
  EXPECT_EQ(px_rbank_decode_status(s.get(), &r, "1D0", 3), 1);
  EXPECT_EQ(r.retry, 1);
  EXPECT_EQ(s->dll.timing_data.active, 0);
  EXPECT_EQ(s->dll.timing_data.upload_time, 0);
  // The third character '0' takes phase 5 back to 4 and zeroes the scheduled time.
  EXPECT_EQ(s->dll.flags.needs_init, 4);
  EXPECT_EQ(s->dll.flags.needs_init_time, 0);
  // Other characters change nothing; a re-initialisation is only scheduled
  // on an initialised terminal.
  s->dll.flags.needs_init = 2;
  // In phase 2 the '1' schedules nothing, and 'X' leaves timing as it was.
  EXPECT_EQ(px_rbank_decode_status(s.get(), &r, "0X1", 3), 1);
  EXPECT_EQ(s->dll.timing_data.active, 0);
  EXPECT_EQ(s->dll.flags.needs_init, 2);
  // Fewer than three characters give 0, and retry keeps the value the previous call set.
  EXPECT_EQ(px_rbank_decode_status(s.get(), &r, "1", 1), 0);
  EXPECT_EQ(r.retry, 1);
}

// The text holds at most 256 characters. In phase 5 the 22-character re-initialise notice is kept
// whole at the end, so the host's text gives way to it.
TEST(RbankDecode, NoticeAndLongTexts) {
  const std::string longtext(300, 't');
  // 's' "0DN" leaves the scheduled re-initialisation ("0D0" would cancel it).
  Decoded d = decode(reply("000", F + "F1" + F + "X00" + F + "g" + longtext + F + "h0010123450" + F + "s0DN"), 5);
  const std::string text = d.r.text;
  // 300 host characters plus the notice come out as 256: the first 234 of the host's, then the
  // notice.
  EXPECT_EQ(text.size(), 256u);
  EXPECT_EQ(text.substr(text.size() - 22), "* PLEASE RE-INITIALIZE");
  d = decode(reply("000", F + "F1" + F + "X00" + F + "g" + longtext + F + "h0010123450" + F + "s0D0"), 4);
  // Phase 4 with "0D0" adds no notice, so the text is just the first 256 host characters.
  EXPECT_EQ(std::string(d.r.text), longtext.substr(0, 256));
  // Even a decline with no fields carries the notice while phase 5 stands.
  d = decode(reply("051", ""), 5);
  EXPECT_STREQ(d.r.text, "* PLEASE RE-INITIALIZE");
}

// A wrong STX or a wrong separator is logged as a NonFatal error that names the byte in hex and as
// text; decoding goes on regardless.
TEST(RbankDecode, MalformedFramesAreLogged) {
  LogCapture log;
  std::string f = reply("000", kAll);
  // 'A' (0x41) in place of STX.
  f[0] = 'A';
  Decoded d = decode(f);
  EXPECT_STREQ(d.r.rcodec, "000");  // decoded all the same
  EXPECT_TRUE(log.contains("NonFatal error: rbank_decode got 0x41 [A] when expecting STX")) << log.dump();
  // A GS where the first FS belongs; the log shows it as <GS>.
  decode(reply("000", "\x1d" "x" + kAll));
  EXPECT_TRUE(log.contains("NonFatal error: rbank_decode got 0x1D [<GS>] when expecting FS")) << log.dump();
}

// px_rbank_decode takes a C string and reads only up to the first ETX. The byte and the second 'g'
// field after it are never seen.
TEST(RbankDecode, TheCFormsStopAtTheFirstEtx) {
  auto s = session();
  px_result_rec r;
  const std::string f = reply("000", kAll) + "\x55" + F + "gLATER";
  EXPECT_EQ(px_rbank_decode(f.c_str(), &r, s.get()), 1);
  EXPECT_STREQ(r.text, "APPROVED");
  // A NUL before any ETX ends the frame.
  const std::string cut = "\x02" + kEcho + kStamp + kSeven + "000" + F + "gAB";
  std::string withnul = cut + '\0' + "CD\x03";
  EXPECT_EQ(px_rbank_decode(withnul.c_str(), &r, s.get()), 1);
  // "AB": the NUL ends the frame, so "CD" and the ETX after it are not read.
  EXPECT_STREQ(r.text, "AB");
}

/* ---- batch close ------------------------------------------------------- */

std::string entry(const char *type, const char *sale, const char *ret, const char *corr) {
  // One service entry: the two-character type, then three 15-character groups for sales, returns
  // and corrections. Each group is a four-digit count, a sign and a ten-digit amount.
  return std::string(type) + sale + ret + corr;
}
// Service entries of 47 characters: type, then count and sign+10 amount three times.
const std::string kVisa = entry("V ", "0002+0000001000", "0001-0000001000", "0000+0000000000");
// MasterCard: 1 sale for +500, no returns, 1 correction for -250.
const std::string kMc = entry("M ", "0001+0000000500", "0000+0000000000", "0001-0000000250");

// Phase 1 is the close phase whose requests carry 'z' and whose replies bring service pages.
px_xaction_rec close_record() {
  px_xaction_rec x{};
  px_xaction_close_init(&x);
  x.data.close.phase = 1;
  return x;
}

// A 'z' value starts with two digits for lastservice, three for the batch number and two for the
// service count, followed by the entries. For example, "z0201701" gives lastservice 2, bnum 17 and
// numservice 1.
TEST(RbankDecodeClose, ServiceTotalsAddUpOverPages) {
  auto s = session();
  px_xaction_rec x = close_record();
  px_result_rec r;
  EXPECT_EQ(px_rbank_decode_close_frame(reply("881", F + "z0201701" + kVisa + F + "gINQ" + F + "s0D0"), &x, &r,
                                        s.get()),
            1);
  EXPECT_STREQ(r.rcodec, "881");
  EXPECT_EQ(x.data.close.lastservice, 2);
  EXPECT_EQ(x.data.close.bnum, 17);
  EXPECT_EQ(x.data.close.numservice, 1);
  // The three batch digits are also kept as text in the result.
  EXPECT_STREQ(r.data.close.batchidnum, "017");
  ASSERT_EQ(x.data.close.inputtotalcount, 1);
  const px_result_service &v = x.data.close.inputtotals[0];
  EXPECT_STREQ(v.servicetype, "V ");
  EXPECT_EQ(v.salenum, 2);
  EXPECT_EQ(v.saletotal, 1000);
  EXPECT_EQ(v.returnnum, 1);
  // The sign of the amount is kept: "-0000001000" becomes -1000.
  EXPECT_EQ(v.returntotal, -1000);
  EXPECT_EQ(v.correctiontotal, 0);

  // The second page "z0301702" moves lastservice to 3 and numservice to 2. It brings the
  // MasterCard entry and Visa again.
  px_rbank_decode_close_frame(reply("880", F + "z0301702" + kMc + kVisa), &x, &r, s.get());
  EXPECT_STREQ(r.rcodec, "880");
  EXPECT_EQ(r.rcode, 1);
  // The repeated Visa entry replaced the first: two services, not three.
  ASSERT_EQ(x.data.close.inputtotalcount, 2);
  EXPECT_STREQ(x.data.close.inputtotals[1].servicetype, "M ");
  EXPECT_EQ(x.data.close.inputtotals[1].correctiontotal, -250);
}

// A page whose 's' asks for a retry is dropped whole: no totals are added and lastservice is not
// advanced.
TEST(RbankDecodeClose, ARetriedInquiryAddsNothing) {
  auto s = session();
  px_xaction_rec x = close_record();
  x.data.close.lastservice = 1;
  px_result_rec r;
  px_rbank_decode_close_frame(reply("881", F + "z0201701" + kVisa + F + "s1D0"), &x, &r, s.get());
  EXPECT_EQ(r.retry, 1);
  EXPECT_EQ(x.data.close.inputtotalcount, 0);
  EXPECT_EQ(x.data.close.lastservice, 1);  // the same inquiry goes again
}

// The decoder reads only as many entries as the frame holds, whatever numservice claims.
TEST(RbankDecodeClose, BoundedEntries) {
  auto s = session();
  px_xaction_rec x = close_record();
  px_result_rec r;
  // numservice says 3, one entry is there.
  px_rbank_decode_close_frame(reply("880", F + "z0201703" + kVisa), &x, &r, s.get());
  EXPECT_EQ(x.data.close.inputtotalcount, 1);
  // Eleven services: the eleventh is counted, not kept, and the totals
  // cannot match.
  std::string many;
  for (int i = 0; i < 11; ++i) many += entry(("S" + std::to_string(i % 10)).c_str(), "0001+0000000100", "0000+0000000000", "0000+0000000000");
  // Offset 470 (10 × 47) is the start of the eleventh entry; giving it type "XX" makes it unlike
  // any entry kept before it.
  many.replace(47 * 10, 2, "XX");
  x = close_record();
  px_rbank_decode_close_frame(reply("880", F + "z0201711" + many), &x, &r, s.get());
  // The count reaches 11, but the eleventh entry is not stored, so px_rbank_totals_match cannot
  // pair the services and returns 0.
  EXPECT_EQ(x.data.close.inputtotalcount, 11);
  EXPECT_EQ(px_rbank_totals_match(&x), 0);
  // A 'z' shorter than its seven leading digits changes nothing.
  x = close_record();
  // "z02017" holds only six of the seven leading digits, so lastservice keeps its 0.
  px_rbank_decode_close_frame(reply("881", F + "z02017"), &x, &r, s.get());
  EXPECT_EQ(x.data.close.lastservice, 0);
}

px_result_service svc(const char *type, int sn, int st, int rn, int rt, int cn, int ct) {
  px_result_service e{};
  // snprintf cuts a longer type to the field and always ends it with NUL.
  snprintf(e.servicetype, sizeof e.servicetype, "%s", type);
  e.salenum = sn;
  e.saletotal = st;
  e.returnnum = rn;
  e.returntotal = rt;
  e.correctionnum = cn;
  e.correctiontotal = ct;
  return e;
}

// px_rbank_totals_match pairs host entries (inputtotals) with the batch's own (servicetotal) by
// service type, in any order. A host entry with nothing in it is skipped. Any differing count or
// total, or a service on one side only, gives 0; two empty sides give 1.
TEST(RbankTotals, MatchTable) {
  const px_result_service v = svc("V ", 2, 1000, 1, 300, 0, 0), m = svc("M ", 1, 500, 0, 0, 1, -250);
  struct Case {
    const char *what;
    std::vector<px_result_service> host, own;
    int match;
  } cases[] = {
      {"the same two services", {m, v}, {v, m}, 1},
      {"host entries with no counts are ignored", {v, svc("AX", 0, 0, 0, 0, 0, 0)}, {v}, 1},
      {"a service the host does not report", {v}, {v, m}, 0},
      {"a service the batch does not have", {v, m}, {v}, 0},
      {"a sale total differs", {svc("V ", 2, 1001, 1, 300, 0, 0)}, {v}, 0},
      {"a return count differs", {svc("V ", 2, 1000, 2, 300, 0, 0)}, {v}, 0},
      {"a correction total differs", {svc("M ", 1, 500, 0, 0, 1, -251)}, {m}, 0},
      {"nothing on either side", {}, {}, 1},
  };
  for (const Case &c : cases) {
    px_xaction_rec x = close_record();
    // The counts rise with each entry, as the decoder would leave them.
    for (const auto &e : c.host) x.data.close.inputtotals[x.data.close.inputtotalcount++] = e;
    for (const auto &e : c.own) x.data.close.servicetotal[x.data.close.servicetotalcount++] = e;
    EXPECT_EQ(px_rbank_totals_match(&x), c.match) << c.what;
  }
}

/* ---- initialisation ---------------------------------------------------- */

// A range entry: low (1-11), high (12-22), 81 not read, service (104-105).
std::string range(const std::string &low, const std::string &high, const std::string &type) {
  // Low and high are padded with blanks to 11 characters each; 81 filler characters follow, then
  // the two-character type, for 105 characters in all.
  std::string l = low, h = high;
  l.resize(11, ' ');
  h.resize(11, ' ');
  return l + h + std::string(81, '9') + type;
}

// 'V0025' gives access code '2' and processing code '5'. The GS-led parameters inside 'W' are: J
// for the enq, rsp and eot timeouts (three digits each, so "030090004" gives 30, 90 and 4), p for
// the permissions, q for the merchant id, r for the name, and a digit for each range. The unknown
// k is skipped.
TEST(RbankDecodeInit, CodesParametersAndRanges) {
  auto s = session(0);
  s->dll.ranges.numranges = 2;  // from an earlier download
  px_result_rec r;
  const std::string w = "1" + G + "J030090004" + G + "p01001" + G + "q4500012345" + G + "rROYAL" + F + "TEST" + G +
                        "kSKIPPED" + G + "1" + range("4", "5", "V ") + G + "2" + range("51", "56", "M ");
  px_rbank_decode_init_frame(reply("880", F + "U1" + F + "V0025" + F + "W" + w), &r, s.get());
  EXPECT_STREQ(r.rcodec, "880");
  EXPECT_EQ(r.rcode, 0);
  const _dll &d = s->dll;
  EXPECT_EQ(d.init_state.access_code, '2');
  EXPECT_EQ(d.init_state.processing_code, '5');
  EXPECT_EQ(d.init_state.valid, PX_DLL_STORE);
  EXPECT_EQ(d.timeouts.enq, 30);
  EXPECT_EQ(d.timeouts.rsp, 90);
  EXPECT_EQ(d.timeouts.eot, 4);
  EXPECT_EQ(d.timeouts.valid, PX_DLL_STORE);
  EXPECT_EQ(d.merchant.authallowed, 1);
  EXPECT_EQ(d.merchant.returnallowed, 1);
  EXPECT_STREQ(d.merchant.id, "4500012345");
  EXPECT_STREQ(d.merchant.name, "ROYAL TEST");  // an FS does not end a value
  ASSERT_EQ(d.ranges.numranges, 2);  // the first range of the download replaced the table
  EXPECT_STREQ(d.ranges.s[0].prefixlow, "4");
  EXPECT_STREQ(d.ranges.s[0].prefixhigh, "5");
  EXPECT_STREQ(d.ranges.s[0].servicetype, "V ");
  EXPECT_STREQ(d.ranges.s[1].prefixlow, "51");
  EXPECT_EQ(d.ranges.valid, PX_DLL_STORE);
}

// At most 30 ranges are stored, and the 31st is refused with a log naming its type. An entry short
// of its 105 characters is ignored. A J value with fewer than nine characters, or with a
// non-digit, leaves the timeouts unset.
TEST(RbankDecodeInit, BoundsAndRefusals) {
  LogCapture log;
  auto s = session(1);
  px_result_rec r;
  std::string w = "2";
  for (int i = 0; i < 31; ++i) w += G + std::to_string(i % 10) + range(std::to_string(i), std::to_string(i + 1), "X" + std::to_string(i % 10));
  w += G + "3" + std::string(104, 'x');  // one character short
  w += G + "J03009000";                  // eight characters
  w += G + "J0300900A4";                 // not digits
  px_rbank_decode_init_frame(reply("880", F + "W" + w), &r, s.get());
  EXPECT_EQ(s->dll.ranges.numranges, 30);
  // i = 30 gives type "X0", the first range past the limit.
  EXPECT_TRUE(log.contains("rbank:decode_initparams: Unable to store range data (X0)")) << log.dump();
  EXPECT_EQ(s->dll.timeouts.valid, 0);

  // A 'W' whose parameters do not start with GS is logged and not read.
  px_rbank_decode_init_frame(reply("880", F + "WxJ030090004"), &r, s.get());
  EXPECT_TRUE(log.contains("NonFatal error: rbank_decode_init: W parameter lacks a starting GS.")) << log.dump();
  px_rbank_decode_init_frame(reply("880", F + "W1" + G + "J030090004" + "?x"), &r, s.get());
  EXPECT_EQ(s->dll.timeouts.enq, 30);  // "030090004?x": at least nine characters

  // A record separator after the nine digits does not stop the J value being taken: enq becomes
  // 10.
  px_rbank_decode_init_frame(reply("880", F + "W1" + G + "J010020003" + "\x1e" "x"), &r, s.get());
  EXPECT_EQ(s->dll.timeouts.enq, 10);

  // In phases 2 and 3 the fields are not applied.
  auto late = session(2);
  // In phase 2 rcodec still takes the host's 007, but neither the V codes nor the W parameters are
  // applied.
  px_rbank_decode_init_frame(reply("007", F + "V0099" + F + "W1" + G + "J010020003"), &r, late.get());
  EXPECT_STREQ(r.rcodec, "007");
  EXPECT_EQ(late->dll.init_state.valid, 0);
  EXPECT_EQ(late->dll.timeouts.valid, 0);
}

TEST(RbankDecodeInit, ParameterListStopsAtAByteThatIsNotGs) {
  LogCapture log;
  auto s = session(0);
  // The 'Q' after the J value ends the list, so the p01001 behind it is never applied.
  px_rbank_decode_initparams(s.get(), "\x1dJ030090004" "Q" "\x1dp01001\x03");
  EXPECT_EQ(s->dll.timeouts.enq, 30);
  px_rbank_decode_initparams_list(s.get(), "\x1dJ010020003" "\x1dp0\x03");
  // authallowed is still 0 after both calls.
  EXPECT_EQ(s->dll.merchant.authallowed, 0);
  // The list form also wants a GS first, and it logs the byte it got instead.
  px_rbank_decode_initparams_list(s.get(), "Zp01");
  EXPECT_TRUE(log.contains("decode_initparams got 0x5A [Z] when expecting GS")) << log.dump();
}

/* ---- helpers ----------------------------------------------------------- */

TEST(RbankHelpers, ParseNumber) {
  struct Case {
    const char *text;
    int n, sign, value;
  } cases[] = {
      {"0123", 4, 0, 123},  {"12345", 3, 0, 123},  {"-0000001000", 11, 1, -1000}, {"+0000001000", 11, 1, 1000},
      {"-12", 3, 0, 0},     {"12a4", 4, 0, 12},    {"", 4, 0, 0},                {"+", 1, 1, 0},
      {"+9999999999", 11, 1, 2147483647},           {"-9999999999", 11, 1, -2147483647 - 1},
  };
  // px_rbank_parse_number reads at most n characters. With sign set, the first character is the
  // sign; without it, a '-' is just a non-digit. Reading stops at a non-digit or NUL, so "12345"
  // with n = 3 gives 123 and "12a4" gives 12. Results past the int range are held at INT_MAX or
  // INT_MIN.
  for (const Case &c : cases) EXPECT_EQ(px_rbank_parse_number(c.text, c.n, c.sign), c.value) << c.text;
  char t[] = "4500   ";
  // Blanks at the end are removed in place.
  px_rbank_trim_right(t);
  EXPECT_STREQ(t, "4500");
}

}  // namespace

namespace {

// ---- whose answer a reply is --------------------------------------------

// A request of the header kEcho, zeros, `seven` and the 'h' numbers `h`.
std::string request_with(const std::string &seven, const std::string &h) {
  // The request carries the same echo header as reply(), zeros where a reply has its stamp, and
  // the given seven bytes. Its 'h' is "001", then the six digits h, then "0".
  return sim::frame(kEcho + "000000000000" + seven + "000" + F + "B1000" + F + "D4" + F + "U3" + F + "aB10000" + F +
                    "h001" + h + "0" + F + "qM4111111111111111=3012?");
}
// The reply's 'h' has the same shape as the request's, so both carry the same six digits when h is
// the same.
std::string reply_with(const std::string &seven, const std::string &h, const std::string &echo = kEcho) {
  std::string f = sim::frame(echo + kStamp + seven + "000" + F + "F1" + F + "X00" + F + "gOK" + F + "h001" + h + "0" +
                             F + "s0D0");
  return f.substr(0, f.size() - 1);
}

// A reply answers the sent request unless its terminal, operator or message code differs, or it
// repeats the numbers last taken on the call while the request carries others. A reply too short
// to tell, or one without numbers, counts as answering. The host's own new numbers, as in
// "012345", are accepted.
TEST(RbankReplyAnswers, AReplyNamesItsRequest) {
  const std::string sent = request_with(kSeven, "001002");
  struct Case {
    const char *name;
    std::string reply;
    std::string taken;  // the numbers of the reply last taken on the call
    bool answers;
  } cases[] = {
      {"its own answer", reply_with(kSeven, "001002"), "001001", true},
      {"the first of the call", reply_with(kSeven, "001002"), "", true},
      {"the host's own numbers", reply_with(kSeven, "012345"), "001001", true},
      {"the last answer again", reply_with(kSeven, "001001"), "001001", false},
      {"another message code", reply_with("FF021" "00", "001002"), "001001", false},
      {"other entry and multi flags", reply_with("FC011" "00", "001002"), "001001", true},
      {"another operator", reply_with(kSeven, "001002", "9.0012345678        OP2   "), "001001", false},
      {"another terminal", reply_with(kSeven, "001002", "9.0087654321        OP1   "), "001001", false},
      {"too short to tell", "\x02" "9.00\x03", "001001", true},
      {"no numbers", reply("000", ""), "001001", true},
  };
  for (const Case &c : cases) EXPECT_EQ(px_rbank_reply_answers(sent, c.reply, c.taken), c.answers) << c.name;
  // A request sent again with the numbers already answered (its completion)
  // takes the answer that carries them.
  EXPECT_TRUE(px_rbank_reply_answers(request_with(kSeven, "001001"), reply_with(kSeven, "001001"), "001001"));
  // px_rbank_numbers gives the six digits after "001" in 'h', here "001002". An 'h' too short to
  // hold them gives "".
  EXPECT_EQ(px_rbank_numbers(sent), "001002");
  EXPECT_EQ(px_rbank_numbers(reply_with(kSeven, "012345")), "012345");
  EXPECT_EQ(px_rbank_numbers(reply("000", F + "h00101")), "");
}

}  // namespace
