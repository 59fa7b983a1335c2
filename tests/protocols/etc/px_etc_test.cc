// ETC+ messages: request frames against goldens written by hand from the
// message layouts, and every reply form decoded, malformed ones as
// declines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "etc/etc_codec.h"
#include "px_batch.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

using namespace std::string_literals;
using tola_test::LogCapture;

// Field separator joining request and reply fields; the goldens and reply bodies below are built
// by concatenating with it.
const std::string kFs = "\x1c";

// The merchant's configuration as px_init leaves it in the session.
struct Merchant {
  // Owned here and handed to px_etc_encode as a raw pointer. The Merchant must outlive each encode
  // call, which holds because encode takes it by reference.
  std::unique_ptr<px_session_rec> s = std::make_unique<px_session_rec>();
  explicit Merchant(const char *device = "") {
    // Zeroing first leaves every field not set below as an empty string. With the default empty
    // device, the golden frame has no '#' part; with "D01", the frame reads "123456789012#D01".
    memset(s.get(), 0, sizeof *s);
    // snprintf cuts each value to its field and always writes a terminator, so these values stay
    // at or under the field sizes.
    snprintf(s->mercid, sizeof s->mercid, "%s", "123456789012");
    snprintf(s->devid, sizeof s->devid, "%s", device);
    snprintf(s->opid, sizeof s->opid, "%s", "OP1");
    snprintf(s->version, sizeof s->version, "%s", "TOLA3.3A");
    snprintf(s->serialnum, sizeof s->serialnum, "%s", "SN42");
  }
};

// Returns the sentinel "<refused>" when px_etc_encode reports length 0, so a refusal compares as a
// plain string. Otherwise it returns exactly n bytes, keeping any NUL inside the frame.
std::string encode(px_xaction_rec x, const Merchant &m = Merchant()) {
  char buf[PX_ETC_BUFSIZE];
  int n = px_etc_encode(buf, &x, m.s.get());
  return n == 0 ? "<refused>" : std::string(buf, static_cast<size_t>(n));
}

// The goldens show ptype 1 as the digit after '*' ("*1PZ97.") and type 0 as the middle character
// of "@04", whose last character '4' follows the authorization code.
px_xaction_rec authorization() {
  px_xaction_rec x = tola_test::card_xaction("AUTH1", "4111111111111111", 1234, PX_CODE_AUTH);
  x.subtype.ptype = 1;
  x.subtype.type = 0;
  return x;
}

// An offline sale record as the batch handler sends it: item 7 of batch 4.
px_xaction_rec offline_sale() {
  // The golden for this record shows the invoice padded with 'X' to eight bytes ("SALE7XXX").
  px_xaction_rec x = tola_test::card_xaction("SALE7", "4111111111111111", 1234, PX_CODE_SALE);
  // With multi set, the record's flag byte is 'B' ("B23"); without it, the byte is '@' ("@22" for
  // the return).
  x.multi = 1;
  // Batch and position are written as one field of batch digit, three-digit position, then '0'.
  // Batch 4, item 7 becomes "40070".
  x.bnum = 4;
  x.inum = 7;
  // authchar and trans_id appear after the serial number in the golden, as "A" and
  // "000111222333444".
  x.data.retail.authchar = 'A';
  snprintf(x.data.retail.trans_id, sizeof x.data.retail.trans_id, "%s", "000111222333444");
  px_xaction_retail_setzip(&x, "94105");  // AVS data never goes with a sale
  return x;
}

/* ---- requests ------------------------------------------------------------- */

TEST(EtcEncode, GoldenFrames) {
  px_xaction_rec avs = authorization();
  avs.multi = 1;
  // In the golden the address contributes only "123", and the comment goes out upper-cased as
  // "GIFT".
  px_xaction_retail_setzip(&avs, "94105");
  px_xaction_retail_setaddr(&avs, "123 Main");
  px_xaction_retail_settype(&avs, 3);  // recurring: MO/TO '2'
  px_xaction_retail_setcomment(&avs, "gift");
  px_xaction_rec ret = offline_sale();
  ret.subtype.code = PX_CODE_RETURN;
  ret.multi = 0;
  // Answering a poll uses ptype 2 and type 6: the frame starts "*2" and the flag field is "@63",
  // and the golden carries an empty transaction-id field.
  px_xaction_rec polled = offline_sale();
  polled.subtype.ptype = 2;
  polled.subtype.type = 6;
  polled.multi = 0;
  struct Case {
    const char *what;
    px_xaction_rec x;
    const char *device;
    std::string golden;
  } cases[] = {
      {"authorization, LRC written out", authorization(), "",
       "\x02*1PZ97.123456789012\x1c@04\x1c" "4111111111111111\x1c" "1230\x1c" "12.34\x1c\x1c" "00000\x1c" "6"
       "\x1c\x1cOP1\x1c\x1c\x1c\x1c\x1c\x1cTOLA3.3A\x1cSN42\x1c\x1c\x1c\x1c\x1c" "12.34\x1c\x03\x3b"s},
      {"authorization with a device, AVS, MO/TO and a comment, more to follow", avs, "D01",
       sim::frame("*1PZ97.123456789012#D01" + kFs + "B04" + kFs + "4111111111111111" + kFs + "1230" + kFs +
                  "12.34" + kFs + kFs + "00000" + kFs + "6" + kFs + kFs + "OP1" + kFs + kFs + "2" + kFs + "94105" +
                  kFs + "123" + kFs + kFs + "TOLA3.3A" + kFs + "SN42" + kFs + "GIFT" + kFs + "Y" + kFs + kFs + kFs +
                  "12.34" + kFs)},
      {"offline sale record of a multi-record batch", offline_sale(), "",
       sim::frame("*3PZ97.123456789012" + kFs + "B23" + kFs + "4111111111111111" + kFs + "1230" + kFs + "12.34" +
                  kFs + "SALE7XXX" + kFs + "40070" + kFs + "6" + kFs + kFs + "OP1" + kFs + kFs + kFs + kFs + kFs +
                  kFs + "TOLA3.3A" + kFs + "SN42" + kFs + kFs + "A" + kFs + "000111222333444" + kFs + kFs +
                  "12.34" + kFs)},
      {"offline return record, the last", ret, "",
       sim::frame("*3PZ97.123456789012" + kFs + "@22" + kFs + "4111111111111111" + kFs + "1230" + kFs + "12.34" +
                  kFs + "SALE7XXX" + kFs + "40070" + kFs + "6" + kFs + kFs + "OP1" + kFs + kFs + kFs + kFs + kFs +
                  kFs + "TOLA3.3A" + kFs + "SN42" + kFs + kFs + "A" + kFs + "000111222333444" + kFs + kFs +
                  "12.34" + kFs)},
      {"a record again in answer to a poll: no transaction id", polled, "",
       sim::frame("*2PZ97.123456789012" + kFs + "@63" + kFs + "4111111111111111" + kFs + "1230" + kFs + "12.34" +
                  kFs + "SALE7XXX" + kFs + "40070" + kFs + "6" + kFs + kFs + "OP1" + kFs + kFs + kFs + kFs + kFs +
                  kFs + "TOLA3.3A" + kFs + "SN42" + kFs + kFs + "A" + kFs + kFs + kFs + "12.34" + kFs)},
  };
  // Both sides go through sim::hex so a mismatch shows which bytes differ, including separators
  // and the trailing check byte.
  for (const Case &c : cases) EXPECT_EQ(sim::hex(encode(c.x, Merchant(c.device))), sim::hex(c.golden)) << c.what;
}

// A batch of `count` sent records of 10.00, the last `returns` of them returns.
struct SentBatch {
  // The batch is created in the constructor's initializer and destroyed in the destructor, so each
  // SentBatch is one batch for its scope.
  px_batch b;
  std::vector<px_xaction_rec> items;
  // items is sized once and never grows, so each address passed to px_batch_sent stays fixed for
  // the batch's life. Items with i >= count - returns are returns: for count 12 and returns 1,
  // only i = 11 is a return.
  SentBatch(int bnum, int count, int returns) : b(px_batch_create(bnum)), items(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      items[static_cast<size_t>(i)] = tola_test::card_xaction("S" + std::to_string(i), "4111111111111111", 1000,
                                                              i >= count - returns ? PX_CODE_RETURN : PX_CODE_SALE);
      px_batch_sent(b, &items[static_cast<size_t>(i)]);
    }
  }
  ~SentBatch() { px_batch_destroy(b); }
  // Builds a close record from the batch, with no session passed to px_xaction_close_setbatch; the
  // encoder then writes the net amount, count and next position.
  px_xaction_rec close() {
    px_xaction_rec c{};
    px_xaction_close_init(&c);
    px_xaction_close_setbatch(nullptr, &c, b);
    return c;
  }
};

TEST(EtcEncode, BatchCloseAndNegativePollAnswer) {
  {
    // 11 × 10.00 − 10.00 = 100.00 net, count "012", and position field "40130": batch 4 then
    // position 013, one past the count.
    SentBatch batch(4, 12, 1);  // 11 sales and a return of 10.00: 100.00 net
    EXPECT_EQ(sim::hex(encode(batch.close())),
              sim::hex(sim::frame("*2PZ97.123456789012" + kFs + "@00" + kFs + "100.00" + kFs + "012" + kFs + kFs +
                                  kFs + "40130" + kFs + "0")));
  }
  {
    // Two returns of 10.00 give −20.00. Batch 0 with count 2 gives the position field "00030".
    SentBatch batch(0, 2, 2);  // returns only: the net amount is negative
    EXPECT_EQ(sim::hex(encode(batch.close())),
              sim::hex(sim::frame("*2PZ97.123456789012" + kFs + "@00" + kFs + "-20.00" + kFs + "002" + kFs + kFs +
                                  kFs + "00030" + kFs + "0")));
  }
  px_xaction_rec no{};
  px_xaction_retail_init(&no);
  // Fields in declaration order of subtype. The golden shows this as the flag field "@6N" with the
  // other record fields left empty.
  no.subtype = {42, 2, 6, PX_CODE_POLLNAK, PX_FORMAT_CLOSE, PX_FORMAT_CARD};
  no.bnum = 4;
  no.inum = 9;
  // Batch 4, item 9 is written "40090", as for records.
  EXPECT_EQ(sim::hex(encode(no)), sim::hex("\x02*2PZ97.123456789012\x1c@6N\x1c\x1c\x1c\x1c\x1c\x1c" "40090\x1c" "0\x03\x06"s));
}

TEST(EtcEncode, WhatCannotBeSentIsRefused) {
  LogCapture log;
  px_xaction_rec check{};
  px_xaction_check_init(&check);
  EXPECT_EQ(encode(check), "<refused>");
  // A check is refused before any frame is built, with a NonFatal line naming etc_encode.
  EXPECT_TRUE(log.contains("NonFatal error: etc_encode: This is not a credit-card transaction")) << log.dump();

  struct Case {
    const char *what;
    // Captureless lambdas convert to this plain function pointer, and each spoils one thing in a
    // copy of a valid record or merchant.
    void (*spoil)(px_xaction_rec &, Merchant &);
  } cases[] = {
      {"FS in the merchant number", [](px_xaction_rec &, Merchant &m) { m.s->mercid[3] = '\x1c'; }},
      {"ETX in the device", [](px_xaction_rec &, Merchant &m) { snprintf(m.s->devid, 8, "D\x03"); }},
      {"an 8-bit byte in the card number", [](px_xaction_rec &x, Merchant &) { x.acc.card.num[0] = '\xb4'; }},
      {"a control byte in the transaction id",
       [](px_xaction_rec &x, Merchant &) { snprintf(x.data.retail.trans_id, 16, "12\x1c" "3"); }},
      {"batch number 10", [](px_xaction_rec &x, Merchant &) { x.bnum = 10; }},
      {"position 1000", [](px_xaction_rec &x, Merchant &) { x.inum = 1000; }},
      {"a negative position", [](px_xaction_rec &x, Merchant &) { x.inum = -1; }},
      {"a format of two digits", [](px_xaction_rec &x, Merchant &) { x.subtype.format = 96; }},
  };
  for (const Case &c : cases) {
    // A fresh record and merchant for each case, so each refusal comes from that case's single
    // change.
    px_xaction_rec x = offline_sale();
    Merchant m;
    c.spoil(x, m);
    EXPECT_EQ(encode(x, m), "<refused>") << c.what;
  }
  // 1000 records make a count of four digits, which the close's three-digit count field cannot
  // hold.
  SentBatch big(1, 1000, 0);  // a count of four digits
  EXPECT_EQ(encode(big.close()), "<refused>");
}

TEST(EtcEncode, LongestRequestFitsItsBuffer) {
  Merchant m;
  // Merchant and device are filled to 32 bytes, and every optional field below is at its longest,
  // to find the largest frame.
  memset(m.s->mercid, '9', 32);
  memset(m.s->devid, 'D', 32);
  px_xaction_rec x = authorization();
  px_xaction_retail_setzip(&x, "941051234");
  px_xaction_retail_setaddr(&x, "12345678901234567890");
  px_xaction_retail_setcomment(&x, "ABCDEFGHIJKLMNOPQRSTUVWXY");
  px_xaction_setcardnum(&x, "4111111111111111111");
  px_xaction_retail_settype(&x, 1);
  x.data.retail.avs_code = 'Y';
  // Amounts are in cents (1234 goes out as "12.34"), so this is the widest amount, 999999.99.
  x.amount = 99999999;
  const std::string f = encode(x, m);
  ASSERT_NE(f, "<refused>");
  EXPECT_LT(f.size(), 250u);
  // The frame must also parse back with the sim host's parser, not just fit.
  EXPECT_NO_THROW(sim::etc::parse(f));
}

/* ---- replies --------------------------------------------------------------- */

struct Decoded {
  int ret;
  int format, acode, rcode, batchnum, itemnum;
  std::string text, batchid;
  char avs, authchar;
  std::string transid;
  char market;
};

Decoded decode(const std::string &frame) {
  px_result_rec r;
  // Any field the decoder fails to set then shows filler rather than a zero that could pass as
  // cleared.
  memset(&r, 0x5A, sizeof r);  // what an earlier reply left is cleared
  Decoded d;
  // ret is 0 when the reply was read and 1 when it was taken as a decline, as the tests below
  // check.
  d.ret = px_etc_decode_frame(frame, &r);
  d.format = r.format;
  d.acode = r.acode;
  d.rcode = r.rcode;
  d.batchnum = r.batchnum;
  d.itemnum = r.itemnum;
  // The text, batch id and transaction id are read as C strings, so the decoder must terminate
  // them.
  d.text = r.text;
  d.batchid = r.data.close.batchidnum;
  d.avs = r.data.retail.avs_code;
  d.authchar = r.data.retail.authchar;
  d.transid = r.data.retail.transid;
  d.market = r.data.retail.marketid;
  return d;
}

TEST(EtcDecode, EveryForm) {
  // Reply bodies written out by the layout: acode, rcode, batch, item, a byte, FS, the form.
  struct Case {
    const char *what;
    std::string frame;
    Decoded want;
  } cases[] = {
      {"form 6: a poll for item 3 of batch 4", sim::frame("104003x" + kFs + "6"), {0, 6, 1, 0, 4, 3, "", "", 0, 0, "", 0}},
      {"form 1: text then EOT", sim::frame("010000 " + kFs + "CALL CENTER\x04"),
       {0, 1, 0, 1, 0, 0, "CALL CENTER", "", 0, 0, "", 0}},
      {"form 3: text, FS, batch id", sim::frame("004012x" + kFs + "BATCH OK" + kFs + "ID0004" + kFs),
       {0, 3, 0, 0, 4, 12, "BATCH OK", "ID0004", 0, 0, "", 0}},
      {"form 3: a text of 16 then FS", sim::frame("0000000" + kFs + "ACCEPTED 1234567" + kFs + "B1"),
       {0, 3, 0, 0, 0, 0, "ACCEPTED 1234567", "B1", 0, 0, "", 0}},
      {"form 3: a batch id past 18", sim::frame("0000000" + kFs + "OK" + kFs + "1234567890123456789"),
       {0, 3, 0, 0, 0, 0, "OK", "123456789012345678", 0, 0, "", 0}},
      {"form 2: an authorization", sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A" + kFs +
                                                "123456789012345" + kFs + "M"),
       {0, 2, 0, 0, 0, 0, "APPROVED 123456 ", "", 'Y', 'A', "123456789012345", 'M'}},
      {"form 2: empty authorization characteristic, id and market", sim::frame("0500000" + kFs +
                                                                               "DECLINED        N" + kFs + kFs + kFs),
       {0, 2, 0, 5, 0, 0, "DECLINED        ", "", 'N', 0, "", 0}},
      {"form 2 as the sim host builds it", sim::frame(sim::etc::auth_reply(2, 0, "REFER", 'Z', 0, "", 0)),
       {0, 2, 2, 0, 0, 0, "REFER           ", "", 'Z', 0, "", 0}},
      {"braces and control bytes in the text become blanks", sim::frame("0100000" + kFs + "NO {SALE}\x01\x04"),
       {0, 1, 0, 1, 0, 0, "NO  SALE  ", "", 0, 0, "", 0}},
      {"no STX: position 0 is the first byte", "1040030" + kFs + "6\x03",
       {0, 6, 1, 0, 4, 3, "", "", 0, 0, "", 0}},
  };
  for (const Case &c : cases) {
    // Each field is compared on its own line so a failure names both the field and the case.
    const Decoded d = decode(c.frame);
    const Decoded &w = c.want;
    EXPECT_EQ(d.ret, w.ret) << c.what;
    EXPECT_EQ(d.format, w.format) << c.what;
    EXPECT_EQ(d.acode, w.acode) << c.what;
    EXPECT_EQ(d.rcode, w.rcode) << c.what;
    EXPECT_EQ(d.batchnum, w.batchnum) << c.what;
    EXPECT_EQ(d.itemnum, w.itemnum) << c.what;
    EXPECT_EQ(d.text, w.text) << c.what;
    EXPECT_EQ(d.batchid, w.batchid) << c.what;
    EXPECT_EQ(d.avs, w.avs) << c.what;
    EXPECT_EQ(d.authchar, w.authchar) << c.what;
    EXPECT_EQ(d.transid, w.transid) << c.what;
    EXPECT_EQ(d.market, w.market) << c.what;
  }
}

// Replies too short for what is read, or whose response digits cannot be
// read, never approve (nor poll): acode 0, rcode 1.
TEST(EtcDecode, MalformedRepliesAreDeclines) {
  struct Case {
    const char *what;
    std::string frame;
  } cases[] = {
      {"empty", ""},
      {"no body", sim::frame("")},
      {"a head cut short", sim::frame("0000")},
      {"no form byte", sim::frame("0000000" + kFs)},
      {"a letter for the action code", sim::frame("X000000" + kFs + "6")},
      {"a blank for the response code", sim::frame("0 00000" + kFs + "6")},
      {"a poll whose action code is cut off", "\x02"s},
      {"no ETX", "\x02" "0000000" + kFs + "6"},
      {"form 1 without its EOT", sim::frame("0000000" + kFs + "APPROVED")},
      {"form 1 cut to its head", sim::frame("1000000" + kFs)},
      {"form 2 ending after its text", sim::frame("0000000" + kFs + "APPROVED 123456 ")},
      {"form 2 ending after the AVS code", sim::frame("0000000" + kFs + "APPROVED 123456 Y")},
      {"form 2 ending after the characteristic", sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A")},
      {"form 2 ending before the transaction id",
       sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A" + kFs)},
      {"a control byte for the AVS code", sim::frame("0000000" + kFs + "APPROVED 123456 \x01" + kFs + kFs + kFs)},
      {"a control byte in the transaction id",
       sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A" + kFs + "12\x07" + kFs)},
      {"a brace in the transaction id", sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A" + kFs + "12{3" + kFs)},
  };
  for (const Case &c : cases) {
    // A fresh capture per case, so "taken as a decline" must come from this frame alone.
    LogCapture log;
    const Decoded d = decode(c.frame);
    // Malformed replies decode as ret 1 with acode 0 and rcode 1, never an approval or a poll
    // (acode 1).
    EXPECT_EQ(d.ret, 1) << c.what;
    EXPECT_EQ(d.acode, 0) << c.what;
    EXPECT_EQ(d.rcode, 1) << c.what;
    EXPECT_TRUE(log.contains("taken as a decline")) << c.what << "\n" << log.dump();
  }
}

TEST(EtcDecode, MisplacedSeparatorsAreLoggedAndDecodingGoesOn) {
  struct Case {
    std::string frame;
    const char *line;
    int format;
  } cases[] = {
      {sim::frame("0000000X6"), "NonFatal error: decoding response: expected FS, got 'X'", 6},
      {sim::frame("0000000" + kFs + "6Z"), "Warning: decoding response: expected ETX, got 'Z'", 6},
      {sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A" + kFs + "123" + kFs + "MQ"),
       "Warning: decoding response: expected ETX, got 'Q'", 2},
      {sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "AB" + kFs + "M"),
       "NonFatal error: decoding response: expected FS, got 'B'", 2},
      {sim::frame("0000000" + kFs + "APPROVED 123456 Y" + kFs + "A" + kFs + "123"),
       "NonFatal error: decoding response: expected FS, got '<ETX>'", 2},
      {"A000000" + kFs + "6\x03", "NonFatal error: Response packet must start with STX, not 'A'", 1},
  };
  for (const Case &c : cases) {
    LogCapture log;
    const Decoded d = decode(c.frame);
    // Decoding logs the out-of-place byte and still reads the form; ETX surprises log as Warnings,
    // FS ones as NonFatal errors.
    EXPECT_TRUE(log.contains(c.line)) << c.line << "\n" << log.dump();
    // The table uses format 1 only to mark the frame without STX, whose remaining fields are not
    // checked.
    if (c.format == 1) continue;  // the 'A' stood where the action code goes
    EXPECT_EQ(d.ret, 0) << c.line;
    EXPECT_EQ(d.format, c.format) << c.line;
    EXPECT_EQ(d.rcode, 0) << c.line;
  }
  LogCapture quiet;
  // A well-formed form-6 reply logs nothing at all.
  decode(sim::frame("0000000" + kFs + "6"));
  EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();
}

// Whatever the reply, nothing an earlier one left stands in the result,
// and the reply read is kept in its buffer.
TEST(EtcDecode, TheResultIsClearedAndKeepsTheReply) {
  const std::string poll = sim::frame("104003x" + kFs + "6");
  // 300 body bytes overflow the result buffer. The decoder keeps the first PX_ETC_BUFSIZE − 1
  // bytes and still reads a form 2 reply from them.
  const std::string longest = sim::frame(std::string(300, '0'));
  struct Case {
    const char *what;
    std::string frame;
    int ret, format;
    std::string kept;
  } cases[] = {
      {"a poll", poll, 0, 6, poll},
      {"an empty reply", "", 1, 0, ""},
      {"a reply without ETX", "\x02" "00", 1, 0, "\x02" "00"},
      {"a reply past the buffer", longest, 0, 2, longest.substr(0, PX_ETC_BUFSIZE - 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    px_result_rec r;
    memset(&r, 0x5A, sizeof r);
    // The result is filled with filler first, so empty authcode, rcodec, retref and cookie1 show
    // that decoding clears them even on an empty reply.
    EXPECT_EQ(px_etc_decode_frame(c.frame, &r), c.ret);
    EXPECT_EQ(r.format, c.format);
    EXPECT_STREQ(r.authcode, "");
    EXPECT_STREQ(r.rcodec, "");
    EXPECT_STREQ(r.retref, "");
    EXPECT_STREQ(r.cookie1, "");
    // strnlen stops at the buffer's size, so the comparison never reads past r.buf.
    EXPECT_EQ(std::string(r.buf, strnlen(r.buf, sizeof r.buf)), c.kept);
  }
}

TEST(EtcDecode, TheCInterfaceReadsTheBufferUpToItsEtx) {
  px_result_rec r{};
  // Bytes after the first ETX are ignored by the C interface.
  const std::string f = sim::frame("004012x" + kFs + "OK" + kFs + "B77") + "\x03garbage";
  memcpy(r.buf, f.data(), f.size());
  // px_etc_decode decodes r.buf in place and returns the same record; for nullptr it returns
  // nullptr.
  EXPECT_EQ(px_etc_decode(&r), &r);
  EXPECT_EQ(r.format, 3);
  EXPECT_EQ(r.itemnum, 12);
  EXPECT_STREQ(r.data.close.batchidnum, "B77");
  // A buffer filled to its end without an ETX is read no further.
  memset(r.buf, '0', sizeof r.buf);
  r.buf[0] = '\x02';
  px_etc_decode(&r);
  EXPECT_EQ(r.rcode, 1);
  EXPECT_EQ(px_etc_decode(nullptr), nullptr);
}

}  // namespace
