// Stored form of a transaction: keys, formats, write conditions, round trips.
#include "px_xaction.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "px_keydb.h"
#include "px_xaction_item.h"
#include "tola_test.h"

namespace {

// Capacity of every buffer these tests pack into; pack() and stream_of() both pass it as the
// limit, so a stream longer than 10240 bytes would come back with len 0.
constexpr int kBuf = 10240;

// The packed bytes split at each NUL: texts keeps every piece in order, and keys keeps only the
// pieces that parse() accepts as key?value pairs. A repeated key keeps its last value.
struct Stream {
  std::vector<std::string> texts;           // every NUL-terminated text
  std::map<std::string, std::string> keys;  // key -> value of each pair
  bool has(const std::string &key) const { return keys.count(key) != 0; }
};

// Reads each text up to its NUL and steps past that NUL, so it expects every text inside len to
// end in one. For example, "TOLADB\0" "1\0" "INV\0" "Amount?100\0" "?.\0" gives five texts and one
// key, Amount -> 100.
Stream parse(const std::vector<char> &buf, int len) {
  Stream s;
  for (int i = 0; i < len;) {
    std::string t(&buf[i]);
    i += static_cast<int>(t.size()) + 1;
    s.texts.push_back(t);
    size_t q = t.find('?');
    // The size check runs after the push, so the first three texts are never pairs. q > 0 keeps
    // the "?." end mark, which starts with '?', out of the map.
    if (s.texts.size() > 3 && q != std::string::npos && q > 0) s.keys[t.substr(0, q)] = t.substr(q + 1);
  }
  return s;
}

// buf starts zero-filled at kBuf bytes. len 0 means packing failed, and then stream stays empty.
struct Packed {
  std::vector<char> buf = std::vector<char>(kBuf);
  int len = 0;
  Stream stream;
};

// px_xaction_pack returns the byte count written, or 0 when the record does not fit, as
// TooSmallBufferFails checks. Parsing happens only on success.
Packed pack(px_xaction x) {
  Packed p;
  p.len = px_xaction_pack(p.buf.data(), x, kBuf);
  if (p.len > 0) p.stream = parse(p.buf, p.len);
  return p;
}

// make_unique value-initializes the record, so every byte, padding included, starts at zero; the
// memcmp checks against zeroed records rely on this.
std::unique_ptr<px_xaction_rec> blank() { return std::make_unique<px_xaction_rec>(); }

// Fills a text field to its capacity with characters from `seed` on.
template <size_t N>
void fill(char (&a)[N], char seed) {
  // The arithmetic is done on an unsigned value, so % 90 always lands in 0..89. Every character is
  // then between '!' and 'z', never a NUL, and strlen is exactly N-1. For example, seed 7 and i 0
  // give '('.
  for (size_t i = 0; i + 1 < N; ++i) a[i] = static_cast<char>('!' + (seed + i) % 90);
  a[N - 1] = '\0';
}

// A card record with every stored field set, texts at their full length.
std::unique_ptr<px_xaction_rec> full_card() {
  auto x = blank();
  px_xaction_retail_init(x.get());
  char seed = 0;
  // Each call adds 7 before returning, so neighbouring fields start at different characters and a
  // field read back into the wrong place shows up as a mismatch.
  auto next = [&seed] { return seed += 7; };
  fill(x->acc.card.num, next());
  fill(x->acc.card.edate, next());
  fill(x->acc.check.accname, next());
  fill(x->acc.check.product, next());
  x->amount = 99999999;
  x->tax = 12345;
  fill(x->ship_zip, next());
  fill(x->purchaseorder, next());
  fill(x->track1, next());
  fill(x->track2, next());
  x->entrysource = 2;
  x->encryption = 1;
  fill(x->set_merchant, next());
  fill(x->set_cardholder, next());
  x->cvv2.status = 2;
  fill(x->cvv2.val, next());
  x->cvv2.code = 'M';
  x->rtype = 8;
  x->subtype.ptype = 3;
  x->subtype.type = 2;
  x->subtype.code = 3;
  x->data.retail.avsflag = 1;
  fill(x->data.retail.addr, next());
  fill(x->data.retail.zip, next());
  fill(x->data.retail.trans_id, next());
  x->data.retail.avs_code = 'Y';
  // The invoice is eight characters. The golden test shows it is written as the stream's record
  // name, and the queue test stores the packed record under the same text.
  strcpy(x->data.retail.invoice, "INV1001X");
  fill(x->data.retail.comment, next());
  // A negative char, so the signed-number form ("-56") is exercised as well as the round trip.
  x->data.retail.authchar = static_cast<char>(-56);  // a byte above 127
  x->data.retail.authsrcchar = '5';
  fill(x->data.retail.authnetid, next());
  fill(x->data.retail.cardtype, next());
  x->data.retail.moto = '4';
  x->bnum = 321;
  x->inum = 7;
  x->sent = 1;
  x->counted = 1;
  x->time.creat = 946684800;
  x->time.auth = 946684801;
  // Larger than a 32-bit signed value, so the round trip fails if the stored time is narrowed.
  x->time.ready = 2147483648L;  // beyond 32 bits
  x->time.done = 4102444800L;
  fill(x->authcode, next());
  fill(x->valcode, next());
  x->msi = 'E';
  fill(x->retref, next());
  fill(x->datestamp, next());
  x->pem = 'Q';
  fill(x->cookie1, next());
  fill(x->cookie2, next());
  fill(x->cookie3, next());
  // With hasresult set, the result fields below are written and read back;
  // NoResultPacksNoResultKeys covers the opposite case.
  x->hasresult = 1;
  px_result_rec &r = x->result;
  r.format = 3;
  r.acode = 1;
  r.rcode = -2;
  r.retry = 4;
  fill(r.rcodec, next());
  fill(r.rcodeiso, next());
  r.batchnum = 55;
  r.itemnum = 66;
  fill(r.authcode, next());
  fill(r.valcode, next());
  fill(r.datestamp, next());
  fill(r.retref, next());
  fill(r.text, next());
  r.data.retail.avs_code = 'N';
  r.data.retail.authchar = 'C';
  r.data.retail.authsrcchar = static_cast<char>(-1);
  fill(r.data.retail.authnetid, next());
  fill(r.data.retail.cardtype, next());
  fill(r.data.retail.transid, next());
  r.data.retail.marketid = 'H';
  return x;
}

// Compares only the fields the stored form carries. Each macro adds the field's name to the
// failure message. Fields left out here are exactly the ones the first test clears before its
// whole-record memcmp.
void expect_stored_fields_equal(const px_xaction_rec &a, const px_xaction_rec &b) {
#define TEXT(f) EXPECT_STREQ(a.f, b.f) << #f
#define NUM(f) EXPECT_EQ(a.f, b.f) << #f
  NUM(amount); NUM(tax); NUM(dbtype);
  NUM(subtype.pflag); NUM(subtype.ptype); NUM(subtype.type); NUM(subtype.code); NUM(subtype.format);
  NUM(bnum); NUM(inum); NUM(sent); NUM(counted);
  TEXT(acc.check.product); TEXT(track1); TEXT(track2); TEXT(purchaseorder); TEXT(ship_zip);
  NUM(encryption); TEXT(set_merchant); TEXT(set_cardholder);
  NUM(cvv2.status); TEXT(cvv2.val); NUM(cvv2.code);
  TEXT(cookie1); TEXT(cookie2); TEXT(cookie3);
  TEXT(acc.card.num); TEXT(acc.card.edate); TEXT(acc.check.accname);
  TEXT(acc.check.troutnum); TEXT(acc.check.bankaccnum); TEXT(acc.check.checknum); NUM(acc.check.acctype);
  NUM(time.creat); NUM(time.auth); NUM(time.ready); NUM(time.done);
  NUM(entrysource); NUM(rtype);
  TEXT(data.retail.comment); NUM(data.retail.avsflag); NUM(data.retail.avs_code); TEXT(data.retail.addr);
  TEXT(data.retail.zip); TEXT(data.retail.trans_id); NUM(data.retail.moto); NUM(data.retail.authchar);
  NUM(data.retail.authsrcchar); TEXT(data.retail.authnetid); TEXT(data.retail.cardtype);
  TEXT(data.retail.invoice);
  NUM(data.check.dvsflag); TEXT(data.check.licensenum); TEXT(data.check.licensestate);
  TEXT(authcode); TEXT(valcode); NUM(msi); TEXT(retref); TEXT(datestamp); NUM(pem);
  NUM(hasresult);
  NUM(result.format); NUM(result.acode); NUM(result.rcode); NUM(result.retry);
  TEXT(result.rcodec); TEXT(result.rcodeiso); NUM(result.batchnum); NUM(result.itemnum);
  TEXT(result.authcode); TEXT(result.valcode); TEXT(result.datestamp); TEXT(result.retref); TEXT(result.text);
  NUM(result.data.retail.avs_code); NUM(result.data.retail.authchar); NUM(result.data.retail.authsrcchar);
  TEXT(result.data.retail.authnetid); TEXT(result.data.retail.cardtype); TEXT(result.data.retail.transid);
  NUM(result.data.retail.marketid);
#undef TEXT
#undef NUM
}

// Fields the stored form does not carry are set to nonzero values first, to show that they are
// dropped rather than copied.
TEST(XactionPack, FullCardRecordRoundTripsExactly) {
  auto x = full_card();
  x->multi = 1;
  x->subtype.oldformat = 98;
  x->data.close.bnum = 9;
  x->result.icookie1 = 5;
  strcpy(x->result.buf, "raw reply");
  Packed p = pack(x.get());
  ASSERT_GT(p.len, 0);
  auto y = blank();
  // The 0x5A fill makes any byte that unpack leaves unwritten show up in the final memcmp. An
  // equal result therefore means unpack cleared the whole record before filling it.
  memset(y.get(), 0x5A, sizeof *y);
  ASSERT_EQ(px_xaction_unpack(p.buf.data(), y.get(), p.len), 1);
  expect_stored_fields_equal(*x, *y);

  // Nothing else comes back: the unstored fields are zero, so the whole
  // record equals the original with those fields cleared.
  EXPECT_EQ(y->multi, 0);
  EXPECT_EQ(y->subtype.oldformat, 0);
  x->multi = 0;
  x->subtype.oldformat = 0;
  memset(&x->data.close, 0, sizeof x->data.close);
  memset(x->result.buf, 0, sizeof x->result.buf);
  x->result.pem = 0;
  memset(x->result.cookie1, 0, sizeof x->result.cookie1);
  memset(x->result.cookie2, 0, sizeof x->result.cookie2);
  memset(x->result.cookie3, 0, sizeof x->result.cookie3);
  x->result.icookie1 = 0;
  x->result.cvv2.code = 0;
  memset(&x->result.data.close, 0, sizeof x->result.data.close);
  EXPECT_EQ(memcmp(x.get(), y.get(), sizeof *x), 0);
}

// The one bound for a stored record: a card record with every field at
// its longest -- full texts, numbers with the most digits and a sign --
// and its result fits, and is more than the 2048 bytes reads were once
// limited to.  Read back through a queue, it comes back whole; one byte
// more than the bound is refused.
TEST(XactionPack, TheLongestRecordFitsTheBoundAndIsReadBackWhole) {
  // Every number is set to its most negative value (sign plus the most digits), so each key's text
  // is as long as it can be.
  auto x = full_card();
  x->amount = INT_MIN;
  x->tax = INT_MIN;
  x->bnum = x->inum = x->sent = x->counted = x->entrysource = x->rtype = INT_MIN;
  x->subtype.pflag = x->subtype.ptype = x->subtype.type = INT_MIN;
  x->encryption = x->cvv2.status = x->data.retail.avsflag = x->hasresult = INT_MIN;
  x->result.format = x->result.acode = x->result.rcode = x->result.retry = INT_MIN;
  x->result.batchnum = x->result.itemnum = INT_MIN;
  x->time.creat = x->time.auth = x->time.ready = x->time.done = LONG_MIN;
  x->cvv2.code = x->data.retail.avs_code = x->data.retail.moto = x->msi = x->pem = static_cast<char>(-128);
  // The stated bound must be at least as large as this longest stream, or the pack below would
  // return 0.
  const int max = px_xaction_packed_max();
  EXPECT_GT(max, 2048);
  std::vector<char> buf(static_cast<size_t>(max));
  const int len = px_xaction_pack(buf.data(), x.get(), max);
  ASSERT_GT(len, 2048);
  EXPECT_LE(len, max);

  tola_test::TempDir dir;
  // A queue in a temporary directory, so reading goes through stored items and not through a
  // buffer in memory.
  px_queue q = px_queue_open("done", 0, dir.path().c_str());
  ASSERT_NE(q, nullptr);
  ASSERT_GT(px_queue_put(q, buf.data(), len, "INV1001X"), 0);
  px_xaction_rec y;
  int how = 0;
  // The assertions expect the lookup text "inv-1001" to find the item stored under "INV1001X",
  // with the record parsed into y and how set to PX_XREAD_OK.
  px_queue_item it = px_xaction_find(q, "inv-1001", &y, &how);
  ASSERT_NE(it, nullptr);
  // The item is closed before y is checked, so y must hold its own copy of the fields.
  px_queue_item_close(q, it);
  ASSERT_EQ(how, PX_XREAD_OK);
  expect_stored_fields_equal(*x, y);

  // One byte past the bound, and not a stream at all. It is still stored as the second item.
  std::string over(static_cast<size_t>(max) + 1, 'x');
  ASSERT_GT(px_queue_put(q, over.data(), static_cast<int>(over.size()), "OVERXXXX"), 0);
  // The item is returned with its full size, but how reports PX_XREAD_FETCH instead of OK, meaning
  // the record was not accepted as parsed.
  it = px_xaction_nth(q, 2, &y, &how);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->size, max + 1);
  px_queue_item_close(q, it);
  EXPECT_EQ(how, PX_XREAD_FETCH);
  // A lookup that matches nothing returns null and sets how to PX_XREAD_NONE.
  EXPECT_EQ(px_xaction_find(q, "nothing", &y, &how), nullptr);
  EXPECT_EQ(how, PX_XREAD_NONE);
  px_queue_close(q, 0);
}

TEST(XactionPack, FullCheckAndAchRecordsRoundTrip) {
  for (int kind : {PX_DBTYPE_CHECK, PX_DBTYPE_ACH}) {
    auto x = blank();
    // Each init sets the kind and its format; the format is compared after the round trip.
    kind == PX_DBTYPE_CHECK ? px_xaction_check_init(x.get()) : px_xaction_ach_init(x.get());
    strcpy(x->data.retail.invoice, "CHK00001");
    fill(x->acc.check.troutnum, 1);
    fill(x->acc.check.bankaccnum, 2);
    fill(x->acc.check.checknum, 3);
    fill(x->acc.check.accname, 4);
    fill(x->acc.check.product, 5);
    // Account type and name are set on both kinds, so the checks below show which kind drops them.
    x->acc.check.acctype = 2;
    x->data.check.dvsflag = 1;
    fill(x->data.check.licensenum, 6);
    fill(x->data.check.licensestate, 7);
    x->amount = 500;
    Packed p = pack(x.get());
    ASSERT_GT(p.len, 0);
    auto y = blank();
    ASSERT_EQ(px_xaction_unpack(p.buf.data(), y.get(), p.len), 1);
    if (kind == PX_DBTYPE_CHECK) {
      // A check keeps no account name or type; its licence data are stored.
      EXPECT_STREQ(y->acc.check.accname, "");
      EXPECT_EQ(y->acc.check.acctype, 0);
      EXPECT_STREQ(y->acc.check.checknum, x->acc.check.checknum);
      EXPECT_STREQ(y->data.check.licensenum, x->data.check.licensenum);
      EXPECT_STREQ(y->data.check.licensestate, x->data.check.licensestate);
      EXPECT_EQ(y->data.check.dvsflag, 1);
    } else {
      // An ACH debit keeps no check number, and format 95 no licence data.
      EXPECT_STREQ(y->acc.check.accname, x->acc.check.accname);
      EXPECT_EQ(y->acc.check.acctype, 2);
      EXPECT_STREQ(y->acc.check.checknum, "");
      EXPECT_STREQ(y->data.check.licensenum, "");
      EXPECT_EQ(y->data.check.dvsflag, 0);
    }
    EXPECT_STREQ(y->acc.check.troutnum, x->acc.check.troutnum);
    EXPECT_STREQ(y->acc.check.bankaccnum, x->acc.check.bankaccnum);
    EXPECT_STREQ(y->acc.check.product, x->acc.check.product);
    EXPECT_EQ(y->subtype.format, x->subtype.format);
  }
}

TEST(XactionPack, KeysOfEachKind) {
  const char *card_keys[] = {"CCNumber", "CCExpDate"};
  const char *check_keys[] = {"ChkTransRoutingNumber", "ChkBankAccountNumber", "ChkSequenceNumber"};
  const char *ach_keys[] = {"ACHTransRoutingNumber", "ACHBankAccountNumber", "ACHAccountType"};
  const char *retail_keys[] = {"RetailComment",  "RetailAVSFlag",  "RetailAVSCode",        "RetailAddress",
                               "RetailZipCode",  "RetailTransID",  "RetailMoTo",           "RetailAuthChar",
                               "RetailAuthSourceChar", "RetailAuthNetID", "RetailCardType"};
  const char *dvs_keys[] = {"CheckDVSFlag", "DriversLicenseNumber", "DriversLicenseState"};
  // One row per kind, giving which key groups that kind must write; accname is split out because
  // ACH keeps it while check does not.
  const struct {
    int (*init)(px_xaction);
    bool card, check, ach, accname, retail, dvs;
  } cases[] = {
      {px_xaction_retail_init, true, false, false, true, true, false},
      {px_xaction_check_init, false, true, false, false, false, true},
      {px_xaction_ach_init, false, false, true, true, false, false},
  };
  for (const auto &c : cases) {
    auto x = blank();
    c.init(x.get());
    // Setting track 2 puts a card number into the record for every kind. Only the card kind writes
    // CCNumber, so only it reads the number back, while CCTrack2 comes back for all kinds.
    px_xaction_settrack2(x.get(), "4111111111111111=0512");  // a card number in memory
    Packed p = pack(x.get());
    ASSERT_GT(p.len, 0);
    for (const char *k : card_keys) EXPECT_EQ(p.stream.has(k), c.card) << k << " kind " << x->dbtype;
    for (const char *k : check_keys) EXPECT_EQ(p.stream.has(k), c.check) << k << " kind " << x->dbtype;
    for (const char *k : ach_keys) EXPECT_EQ(p.stream.has(k), c.ach) << k << " kind " << x->dbtype;
    EXPECT_EQ(p.stream.has("ACHAccountName"), c.accname) << x->dbtype;
    for (const char *k : retail_keys) EXPECT_EQ(p.stream.has(k), c.retail) << k << " kind " << x->dbtype;
    for (const char *k : dvs_keys) EXPECT_EQ(p.stream.has(k), c.dvs) << k << " kind " << x->dbtype;
    // Keys every kind writes, whatever its groups.
    for (const char *k : {"Amount", "CCTrack2", "MAPPPEM", "HasResult", "TimeDone"}) EXPECT_TRUE(p.stream.has(k)) << k;

    auto y = blank();
    ASSERT_EQ(px_xaction_unpack(p.buf.data(), y.get(), p.len), 1);
    EXPECT_STREQ(y->acc.card.num, c.card ? "4111111111111111" : "");
    EXPECT_STREQ(y->track2, "4111111111111111=0512");
  }
}

TEST(XactionPack, NoResultPacksNoResultKeys) {
  auto x = full_card();
  x->hasresult = 0;
  Packed p = pack(x.get());
  ASSERT_GT(p.len, 0);
  EXPECT_EQ(p.stream.keys.at("HasResult"), "0");
  // rfind with position 0 is a prefix test, so no written key may start with "Result". HasResult
  // starts differently and stays.
  for (const auto &[key, value] : p.stream.keys)
    EXPECT_FALSE(key.rfind("Result", 0) == 0) << key;
  auto y = blank();
  ASSERT_EQ(px_xaction_unpack(p.buf.data(), y.get(), p.len), 1);
  px_result_rec zero{};
  // With no result stored, unpack leaves the whole result part zeroed.
  EXPECT_EQ(memcmp(&y->result, &zero, sizeof zero), 0);
}

// Characters are written as signed decimal numbers: 'Y' as 89, the byte set to -56 as "-56", and
// -1 as "-1".
TEST(XactionPack, CharactersAreStoredAsSignedNumbers) {
  auto x = full_card();
  Packed p = pack(x.get());
  EXPECT_EQ(p.stream.keys.at("RetailAVSCode"), "89");       // 'Y'
  EXPECT_EQ(p.stream.keys.at("RetailAuthChar"), "-56");     // byte 200
  EXPECT_EQ(p.stream.keys.at("ResultAuthSourceChar"), "-1");
  EXPECT_EQ(p.stream.keys.at("CVV2ResultCode"), "77");      // 'M'
  x->data.retail.moto = '\0';
  // Unlike an empty cookie, a NUL character is still written, as "0".
  p = pack(x.get());
  EXPECT_EQ(p.stream.keys.at("RetailMoTo"), "0");
}

// Empty cookie texts are left out of the stream, and unpack leaves those fields empty.
TEST(XactionPack, EmptyCookiesAreNotWritten) {
  auto x = full_card();
  x->cookie1[0] = '\0';
  x->cookie3[0] = '\0';
  Packed p = pack(x.get());
  EXPECT_FALSE(p.stream.has("Cookie1"));
  EXPECT_EQ(p.stream.keys.at("Cookie2"), std::string(x->cookie2));
  EXPECT_FALSE(p.stream.has("Cookie3"));
  auto y = blank();
  ASSERT_EQ(px_xaction_unpack(p.buf.data(), y.get(), p.len), 1);
  EXPECT_STREQ(y->cookie1, "");
  EXPECT_STREQ(y->cookie2, x->cookie2);
  EXPECT_STREQ(y->cookie3, "");
}

TEST(XactionPack, GoldenTinyRecord) {
  auto x = blank();
  px_xaction_retail_init(x.get());
  px_xaction_retail_setinvoice(x.get(), "INV1001X");
  px_xaction_setamount(x.get(), 100);
  px_xaction_retail_settype(x.get(), 2);
  x->time.creat = 953683200;
  Packed p = pack(x.get());
  ASSERT_GT(p.len, 0);
  // Head and end mark of the stream.
  const char head[] = "TOLADB\0" "1\0" "INV1001X";
  ASSERT_EQ(memcmp(p.buf.data(), head, sizeof head), 0);
  // The stream always ends with the text "?." and its NUL.
  EXPECT_EQ(std::string(&p.buf[p.len - 3], 3), std::string("?.\0", 3));
  // Some pairs, byte for byte, as written by hand from the key table.
  const char *pairs[] = {
      "Amount?100",    "TaxAmount?0",   "DBType?1",       "SubtypePFlag?42",  "SubtypePType?1",
      "SubtypeType?0", "SubtypeCode?4", "SubtypeFormat?6", "CCNumber?",        "CCExpDate?",
      "ACHAccountName?", "CVV2Value?",  "CVV2ResultCode?0", "TimeCreated?953683200", "TimeAuth?0",
      "RType?2",       "RetailMoTo?49", "RetailComment?", "MAPPMSI?0",        "HasResult?0",
  };
  for (const char *pair : pairs) {
    bool found = false;
    // The match is on whole texts, so an empty value such as "CCNumber?" must appear exactly as
    // shown.
    for (const auto &t : p.stream.texts) found = found || t == pair;
    EXPECT_TRUE(found) << pair;
  }
  // 23 keys up to the CVV2 result code, no empty cookie, 3 of a card, 4
  // times with entry source and type, 11 of format 6, 6 MAPP keys and
  // HasResult.
  EXPECT_EQ(p.stream.keys.size(), 23u + 3u + 6u + 11u + 7u);
  // The four texts that are not pairs are the head mark, the version, the record name and the end
  // mark; with 50 keys that makes 54 texts.
  EXPECT_EQ(p.stream.texts.size(), p.stream.keys.size() + 4u);
}

TEST(XactionPack, TooSmallBufferFails) {
  auto x = full_card();
  Packed p = pack(x.get());
  ASSERT_GT(p.len, 0);
  std::vector<char> small(p.len - 1);
  // One byte short returns 0. The exact length succeeds and returns that same length, so a
  // capacity equal to the stream's size is enough.
  EXPECT_EQ(px_xaction_pack(small.data(), x.get(), p.len - 1), 0);
  std::vector<char> exact(p.len);
  EXPECT_EQ(px_xaction_pack(exact.data(), x.get(), p.len), p.len);
}

// Builds a stream by hand through the keyed-record layer.
Packed stream_of(const char *name, const std::vector<std::pair<std::string, std::string>> &pairs) {
  Packed p;
  px_keydbel db = px_keydb_create_empty(name);
  for (const auto &[k, v] : pairs) px_keydb_put(db, k.c_str(), v.c_str());
  p.len = px_keydb_pack(db, p.buf.data(), kBuf);
  px_keydb_destroy(db);
  return p;
}

TEST(XactionUnpack, TextsAreCutToTheirFields) {
  std::string big(300, 'z');
  // DBType 1 with format 6 makes the card and retail groups readable, and HasResult 1 makes
  // ResultText readable.
  Packed p = stream_of("LONGINVOICE12", {{"DBType", "1"},
                                         {"SubtypeFormat", "6"},
                                         {"HasResult", "1"},
                                         {"MCSETMerchant", big},
                                         {"CVV2Value", "123456"},
                                         {"CCNumber", big},
                                         {"CCTrack1", big},
                                         {"RetailAuthNetID", big},
                                         {"ResultText", big},
                                         {"Cookie1", big}});
  ASSERT_GT(p.len, 0);
  auto y = blank();
  ASSERT_EQ(px_xaction_unpack(p.buf.data(), y.get(), p.len), 1);
  // Each expected length is how many characters that field keeps: the record name is cut to 8, the
  // merchant to 25, and so on, with longer input dropped.
  EXPECT_STREQ(y->data.retail.invoice, "LONGINVO");
  EXPECT_EQ(std::string(y->set_merchant), big.substr(0, 25));
  EXPECT_STREQ(y->cvv2.val, "1234");
  EXPECT_EQ(std::string(y->acc.card.num), big.substr(0, 19));
  EXPECT_EQ(std::string(y->track1), big.substr(0, 80));
  EXPECT_EQ(std::string(y->data.retail.authnetid), big.substr(0, 2));
  EXPECT_EQ(std::string(y->result.text), big.substr(0, 256));
  EXPECT_EQ(std::string(y->cookie1), big.substr(0, 100));
}

TEST(XactionUnpack, KindGroupsFollowTheStoredKindAndFormat) {
  // Keys that do not belong to the stored kind are not read.
  Packed p = stream_of("INV", {{"DBType", "2"},
                               {"SubtypeFormat", "98"},
                               {"CCNumber", "4111111111111111"},
                               {"RetailComment", "HELLO"},
                               {"ResultText", "X"},
                               {"ChkSequenceNumber", "1001"}});
  auto y = blank();
  ASSERT_EQ(px_xaction_unpack(p.buf.data(), y.get(), p.len), 1);
  EXPECT_STREQ(y->acc.card.num, "");
  EXPECT_STREQ(y->data.retail.comment, "");
  EXPECT_STREQ(y->result.text, "");
  EXPECT_STREQ(y->acc.check.checknum, "1001");
}

TEST(XactionUnpack, DamagedStreamLeavesAnAllZeroRecord) {
  auto x = full_card();
  Packed good = pack(x.get());
  // Seventeen bytes, including the literal's trailing NUL. This stream is wrong in its head mark
  // only, and the next one in its version only.
  std::string not_db = std::string("TOLADX\0" "1\0" "INV\0" "?.\0", 17);
  std::string version2 = std::string("TOLADB\0" "2\0" "INV\0" "?.\0", 17);
  std::string no_end(good.buf.data(), good.len - 3);  // end mark cut off
  px_xaction_rec zero{};
  for (const std::string &s : {not_db, version2, no_end}) {
    auto y = full_card();
    // Each rejection returns -1, and the record, which started full, is left entirely zero.
    EXPECT_EQ(px_xaction_unpack(s.data(), y.get(), static_cast<int>(s.size())), -1);
    EXPECT_EQ(memcmp(y.get(), &zero, sizeof zero), 0);
  }
  auto y = full_card();
  // A null buffer is rejected the same way and still clears the record; a null record only returns
  // -1.
  EXPECT_EQ(px_xaction_unpack(nullptr, y.get(), 100), -1);
  EXPECT_EQ(memcmp(y.get(), &zero, sizeof zero), 0);
  EXPECT_EQ(px_xaction_unpack(good.buf.data(), nullptr, good.len), -1);
}

}  // namespace
