// Transaction record: initialisation, setters and their limits, tracks,
// CVV2, and copying a processor's result.
#include "px_xaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "px_queue.h"
#include "px_xaction_item.h"
#include "tola_test.h"

namespace {

// Lets unique_ptr free a record through px_xaction_destroy. Each test's record is then released
// when its Xaction leaves scope, also when an ASSERT returns early.
struct Deleter {
  void operator()(px_xaction x) const { px_xaction_destroy(x); }
};
using Xaction = std::unique_ptr<px_xaction_rec, Deleter>;

// Creates a record and runs the init matching dbtype. Any other value, such as the 0
// ClearsItsDataArea passes, leaves the record as px_xaction_create gave it. A null record from
// create is returned as is, so callers assert on it before use.
Xaction make(int dbtype) {
  Xaction x(px_xaction_create());
  if (!x) return x;
  switch (dbtype) {
    case PX_DBTYPE_CARD: px_xaction_retail_init(x.get()); break;
    case PX_DBTYPE_CHECK: px_xaction_check_init(x.get()); break;
    case PX_DBTYPE_ACH: px_xaction_ach_init(x.get()); break;
  }
  return x;
}

// Each init sets dbtype to its own kind and fills the five subtype fields with fixed values. The
// table holds the expected set per kind, so any change to an init's defaults fails here.
TEST(XactionInit, KindAndSubtype) {
  const struct {
    int dbtype, pflag, ptype, type, code, format;
  } cases[] = {
      {PX_DBTYPE_CARD, 42, 1, 0, 4, 6},
      {PX_DBTYPE_CHECK, 1, 1, 0, 4, 98},
      {PX_DBTYPE_ACH, 1, 1, 0, 3, 95},
  };
  for (const auto &c : cases) {
    Xaction x = make(c.dbtype);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->dbtype, c.dbtype);
    EXPECT_EQ(x->subtype.pflag, c.pflag);
    EXPECT_EQ(x->subtype.ptype, c.ptype);
    EXPECT_EQ(x->subtype.type, c.type);
    EXPECT_EQ(x->subtype.code, c.code);
    EXPECT_EQ(x->subtype.format, c.format);
  }
}

// Dirties both the retail comment and the check dvsflag first. This shows that retail_init empties
// the retail area and check_init zeroes the check flag, so an init can run again on a used record
// without leftovers.
TEST(XactionInit, ClearsItsDataArea) {
  Xaction x = make(0);
  strcpy(x->data.retail.comment, "OLD");
  x->data.check.dvsflag = 1;
  px_xaction_retail_init(x.get());
  EXPECT_STREQ(x->data.retail.comment, "");
  px_xaction_check_init(x.get());
  EXPECT_EQ(x->data.check.dvsflag, 0);
}

// Both setters accept 1 through 99999999 and refuse 0, negatives and 100000000 upward. The last
// value is 2^32 + 100, which cut to 32 bits would be 100, an allowed amount; the setter must still
// refuse it.
TEST(XactionSetters, AmountAndTaxLimits) {
  const struct {
    long value;
    int ok;
  } cases[] = {{0, 0}, {-1, 0}, {1, 1}, {99999999, 1}, {100000000, 0}, {4294967396L, 0}};
  for (auto setter : {px_xaction_setamount, px_xaction_settax}) {
    for (const auto &c : cases) {
      Xaction x = make(PX_DBTYPE_CARD);
      // Presetting both fields to 77 makes a refusal visible: the field must still read 77
      // afterwards.
      x->amount = x->tax = 77;
      EXPECT_EQ(setter(x.get(), c.value), c.ok) << c.value;
      // Picks the field written by the current setter by comparing function pointers. The int cast
      // on the next line is only reached for accepted values, which fit.
      int stored = setter == px_xaction_setamount ? x->amount : x->tax;
      EXPECT_EQ(stored, c.ok ? static_cast<int>(c.value) : 77) << c.value;
    }
  }
}

// A setter for an account field of another kind still returns 1 but stores nothing. A check record
// ignores card number, expiry, account name and account type. A card record ignores routing, bank
// account and check numbers.
TEST(XactionSetters, AccountFieldsOfAnotherKindAreIgnored) {
  Xaction check = make(PX_DBTYPE_CHECK);
  EXPECT_EQ(px_xaction_setcardnum(check.get(), "4111111111111111"), 1);
  EXPECT_STREQ(check->acc.card.num, "");
  // The expiry setter on a check record returns 1 even for "bad".
  EXPECT_EQ(px_xaction_setedate(check.get(), "bad"), 1);
  EXPECT_EQ(px_xaction_setaccname(check.get(), "NAME"), 1);
  EXPECT_STREQ(check->acc.check.accname, "");
  EXPECT_EQ(px_xaction_setacctype(check.get(), 2), 1);
  EXPECT_EQ(check->acc.check.acctype, 0);

  Xaction card = make(PX_DBTYPE_CARD);
  EXPECT_EQ(px_xaction_settroutnum(card.get(), "011000015"), 1);
  EXPECT_EQ(px_xaction_setbankaccnum(card.get(), "12345"), 1);
  EXPECT_EQ(px_xaction_setchecknum(card.get(), "101"), 1);
  EXPECT_STREQ(card->acc.check.troutnum, "");
  EXPECT_STREQ(card->acc.check.bankaccnum, "");
  EXPECT_STREQ(card->acc.check.checknum, "");

  // An ACH record ignores the check number but keeps account type and routing number. The routing
  // number is stored with its non-digits dropped: "0110-00015" becomes "011000015".
  Xaction ach = make(PX_DBTYPE_ACH);
  EXPECT_EQ(px_xaction_setchecknum(ach.get(), "101"), 1);
  EXPECT_STREQ(ach->acc.check.checknum, "");
  EXPECT_EQ(px_xaction_setacctype(ach.get(), 2), 1);
  EXPECT_EQ(ach->acc.check.acctype, 2);
  EXPECT_EQ(px_xaction_settroutnum(ach.get(), "0110-00015"), 1);
  EXPECT_STREQ(ach->acc.check.troutnum, "011000015");
}

// A text setter: the value given and what is stored.
struct TextCase {
  // Handed to make to choose which init runs before the setter.
  int dbtype;
  int (*setter)(px_xaction, const char *);
  const char *value;
  std::string stored;
  // Returns the char array the setter writes, so one loop can check any field, and a test can seed
  // the field with strcpy.
  char *(*field)(px_xaction);
};

// These accessors fit TextCase::field and name each tested field once.
char *cardnum(px_xaction x) { return x->acc.card.num; }
char *edate(px_xaction x) { return x->acc.card.edate; }
char *troutnum(px_xaction x) { return x->acc.check.troutnum; }
char *bankaccnum(px_xaction x) { return x->acc.check.bankaccnum; }
char *checknum(px_xaction x) { return x->acc.check.checknum; }
char *accname(px_xaction x) { return x->acc.check.accname; }
char *product(px_xaction x) { return x->acc.check.product; }
char *setmerchant(px_xaction x) { return x->set_merchant; }
char *setcardholder(px_xaction x) { return x->set_cardholder; }
char *purchaseorder(px_xaction x) { return x->purchaseorder; }
char *shipzip(px_xaction x) { return x->ship_zip; }
char *addr(px_xaction x) { return x->data.retail.addr; }
char *zip(px_xaction x) { return x->data.retail.zip; }
char *comment(px_xaction x) { return x->data.retail.comment; }
char *authcode(px_xaction x) { return x->authcode; }
char *licensenum(px_xaction x) { return x->data.check.licensenum; }
char *licensestate(px_xaction x) { return x->data.check.licensestate; }

// k30 and k50 are made of distinct characters, so every cut in the tables shows exactly where a
// field stops. d30 and d32 are digit-only versions, and d19 holds the first 19 digits.
const std::string k30 = "abcdefghijklmnopqrstuvwxyz0123";
const std::string k50 = k30 + "ABCDEFGHIJKLMNOPQRST";
const std::string d30 = "123456789012345678901234567890";
const std::string d32 = d30 + "99";
const std::string d19 = d30.substr(0, 19);

// Every row returns 1 and stores a cleaned, cut value. Card numbers lose dashes and spaces and
// keep 19 digits. Routing keeps 9 characters, bank account 18, check number 10, account name 22
// and product 40. Set-merchant, set-cardholder and purchase order keep 25, address 20, approval
// code 8 and license number 24.
TEST(XactionSetters, TextFieldsAndTheirLimits) {
  // Other rules, read from the rows: an address keeps only its digits ("123 Main St. Apt 4" gives
  // "1234"). The comment is upper-cased and drops '/' but keeps '-' and '.'. Zip and ship zip drop
  // spaces and '-' but keep letters and their case. The license number keeps '*'. Ship zip reads
  // only its first 24 characters, so leading spaces can leave it empty.
  const TextCase cases[] = {
      {1, px_xaction_setcardnum, "4111-1111 1111 1111", "4111111111111111", cardnum},
      {1, px_xaction_setcardnum, d30.c_str(), d30.substr(0, 19), cardnum},
      {1, px_xaction_setedate, "12/05", "1205", edate},
      {2, px_xaction_settroutnum, d30.c_str(), d30.substr(0, 9), troutnum},
      {2, px_xaction_setbankaccnum, d30.c_str(), d30.substr(0, 18), bankaccnum},
      {3, px_xaction_setbankaccnum, "12-34", "1234", bankaccnum},
      {2, px_xaction_setchecknum, d30.c_str(), d30.substr(0, 10), checknum},
      {1, px_xaction_setaccname, k30.c_str(), k30.substr(0, 22), accname},
      {3, px_xaction_setaccname, "J. Doe", "J. Doe", accname},
      {2, px_xaction_setproduct, k50.c_str(), k50.substr(0, 40), product},
      {1, px_xaction_setsetmerchant, k30.c_str(), k30.substr(0, 25), setmerchant},
      {1, px_xaction_setsetcardholder, k30.c_str(), k30.substr(0, 25), setcardholder},
      {1, px_xaction_setpurchaseorder, k30.c_str(), k30.substr(0, 25), purchaseorder},
      {1, px_xaction_setshipzip, " 12345-6789 ", "123456789", shipzip},
      {1, px_xaction_setshipzip, "K1A 0B1", "K1A0B1", shipzip},
      {1, px_xaction_setshipzip, "                        12345", "", shipzip},  // past the first 24
      {1, px_xaction_retail_setaddr, "123 Main St. Apt 4", "1234", addr},
      {1, px_xaction_retail_setaddr, d30.c_str(), d30.substr(0, 20), addr},
      {2, px_xaction_retail_setzip, "k1a-0b1 xyz", "k1a0b1xyz", zip},
      {1, px_xaction_retail_setcomment, "ab/c-d.e", "ABC-D.E", comment},
      {1, px_xaction_retail_setcomment, k30.c_str(), "ABCDEFGHIJKLMNOPQRSTUVWXY", comment},
      {1, px_xaction_retail_setacode, "ABCDEFGHIJ", "ABCDEFGH", authcode},
      {1, px_xaction_retail_setacode, "", "", authcode},
      {1, px_xaction_check_setlicensenum, "a*b-12 3", "a*b123", licensenum},
      {2, px_xaction_check_setlicensenum, d32.c_str(), d30.substr(0, 24), licensenum},
      {2, px_xaction_check_setlicensestate, "qc", "qc", licensestate},
      {2, px_xaction_check_setlicensestate, "Q-C", "Q", licensestate},
  };
  // Each row gets a fresh record, so no earlier row's value shows through.
  for (const auto &c : cases) {
    Xaction x = make(c.dbtype);
    // Seeding authcode with "OLDCODE" proves that setacode with "" clears the field rather than
    // skipping it.
    strcpy(authcode(x.get()), "OLDCODE");
    EXPECT_EQ(c.setter(x.get(), c.value), 1) << c.value;
    EXPECT_EQ(std::string(c.field(x.get())), c.stored) << c.value;
  }
}

// A refused value returns 0 and leaves the seeded field. Expiry "1/05", "12345" and "" are
// refused, and so is a null comment. Every row seeds both edate and comment, and the stored column
// names the value that must survive.
TEST(XactionSetters, RefusalsKeepTheField) {
  const TextCase cases[] = {
      {1, px_xaction_setedate, "1/05", "0999", edate},
      {1, px_xaction_setedate, "12345", "0999", edate},
      {1, px_xaction_setedate, "", "0999", edate},
      {1, px_xaction_retail_setcomment, nullptr, "KEEP", comment},
  };
  for (const auto &c : cases) {
    Xaction x = make(c.dbtype);
    strcpy(x->acc.card.edate, "0999");
    strcpy(x->data.retail.comment, "KEEP");
    EXPECT_EQ(c.setter(x.get(), c.value), 0) << (c.value ? c.value : "(null)");
    EXPECT_EQ(std::string(c.field(x.get())), c.stored);
  }
}

// Setting an address or zip raises avsflag, and setting a license number or state raises dvsflag,
// even for empty text. Each flag is cleared between its two setters, so each setter is seen to
// raise it alone.
TEST(XactionSetters, AvsAndDvsFlags) {
  Xaction x = make(PX_DBTYPE_CARD);
  px_xaction_retail_setaddr(x.get(), "1");
  EXPECT_EQ(x->data.retail.avsflag, 1);
  x->data.retail.avsflag = 0;
  px_xaction_retail_setzip(x.get(), "");
  EXPECT_EQ(x->data.retail.avsflag, 1);
  px_xaction_check_setlicensenum(x.get(), "");
  EXPECT_EQ(x->data.check.dvsflag, 1);
  x->data.check.dvsflag = 0;
  px_xaction_check_setlicensestate(x.get(), "TX");
  EXPECT_EQ(x->data.check.dvsflag, 1);
}

// An invoice is upper-cased with '-' dropped, so "inv-1001x" becomes "INV1001X". A null value
// returns 0 and keeps the earlier invoice; a null record returns 0.
TEST(XactionSetters, Invoice) {
  Xaction x = make(PX_DBTYPE_CARD);
  EXPECT_EQ(px_xaction_retail_setinvoice(x.get(), "inv-1001x"), 1);
  EXPECT_STREQ(x->data.retail.invoice, "INV1001X");
  EXPECT_EQ(px_xaction_retail_setinvoice(x.get(), nullptr), 0);
  EXPECT_STREQ(x->data.retail.invoice, "INV1001X");
  EXPECT_EQ(px_xaction_retail_setinvoice(nullptr, "A"), 0);
}

// Words match without regard to case. MERCHANT and Customer give entrysource 1 and 2; YES and no
// give encryption 1 and 0. Any other word, empty text or null returns 0 and leaves the preset 9.
TEST(XactionSetters, WordsOfEntrySourceAndEncryption) {
  const struct {
    int (*setter)(px_xaction, const char *);
    const char *word;
    int ok;
    int value;
  } cases[] = {
      {px_xaction_setentrysource, "MERCHANT", 1, 1}, {px_xaction_setentrysource, "Customer", 1, 2},
      {px_xaction_setentrysource, "other", 0, 9},    {px_xaction_setentrysource, "", 0, 9},
      {px_xaction_setencryption, "YES", 1, 1},       {px_xaction_setencryption, "no", 1, 0},
      {px_xaction_setencryption, "maybe", 0, 9},     {px_xaction_setencryption, nullptr, 0, 9},
  };
  for (const auto &c : cases) {
    Xaction x = make(PX_DBTYPE_CARD);
    x->entrysource = x->encryption = 9;
    EXPECT_EQ(c.setter(x.get(), c.word), c.ok);
    EXPECT_EQ(c.setter == px_xaction_setentrysource ? x->entrysource : x->encryption, c.value);
  }
}

// settype returns 1 for every type tried, 0 through 8, and stores it in rtype. It also overwrites
// moto: 1 and 2 give '1', 3 gives '2', 4 gives '3', 5 gives '4', and all others '\0'. The preset
// 'x' shows that '\0' is written, not skipped.
TEST(XactionSetters, TypeSetsMoto) {
  const struct {
    int type;
    char moto;
  } cases[] = {{1, '1'}, {2, '1'}, {3, '2'}, {4, '3'}, {5, '4'}, {6, '\0'}, {7, '\0'}, {8, '\0'}, {0, '\0'}};
  for (const auto &c : cases) {
    Xaction x = make(PX_DBTYPE_CARD);
    x->data.retail.moto = 'x';
    EXPECT_EQ(px_xaction_retail_settype(x.get(), c.type), 1);
    EXPECT_EQ(x->rtype, c.type);
    EXPECT_EQ(x->data.retail.moto, c.moto) << c.type;
  }
}

// A named word sets a status and empties val, with case ignored. Digits give status 2, spaces
// dropped and at most four kept. Empty and null both return 1 and reset to status 0 with val "".
// "abc" returns 0 and keeps the preset status 2 and "999".
TEST(XactionCvv2, WordsDigitsAndRefusals) {
  const struct {
    const char *value;
    int ok;
    int status;
    const char *val;
  } cases[] = {
      {"NotPrinted", 1, 4, ""}, {"none", 1, 1, ""},       {"ILLEGIBLE", 1, 3, ""},
      {"12345", 1, 2, "1234"},  {"1 2 3", 1, 2, "123"},   {"", 1, 0, ""},
      {"abc", 0, 2, "999"},     {nullptr, 1, 0, ""},
  };
  for (const auto &c : cases) {
    Xaction x = make(PX_DBTYPE_CARD);
    x->cvv2.status = 2;
    strcpy(x->cvv2.val, "999");
    EXPECT_EQ(px_xaction_setcvv2(x.get(), c.value), c.ok) << (c.value ? c.value : "(null)");
    EXPECT_EQ(x->cvv2.status, c.status);
    EXPECT_STREQ(x->cvv2.val, c.val);
  }
}

struct TrackCase {
  // 1 or 2, choosing settrack1 or settrack2.
  int track;
  std::string text;
  std::string num;
  const char *edate;  // "0999" when the track sets none
};

// For track 1, the number is what follows the first character up to '^'. The expiry is the four
// characters after the second '^', stored with its halves swapped ("0512" gives "1205"). For track
// 2, the number runs up to '='. A missing, short or non-digit expiry leaves the seeded "0999", and
// numbers keep 19 digits. Each row returns 1, empty text too, and the track is stored as given.
TEST(XactionTracks, NumberAndExpiry) {
  const TrackCase cases[] = {
      {1, "B4111111111111111^DOE/JOHN^0512101000000", "4111111111111111", "1205"},
      {2, "4111111111111111=0512101000", "4111111111111111", "1205"},
      {1, "B4111111111111111^DOE/JOHN", "4111111111111111", "0999"},     // no second '^'
      {1, "B4111111111111111^DOE/JOHN^05", "4111111111111111", "0999"},  // expiry cut short
      {1, "B4111111111111111^DOE/JOHN^AB12", "4111111111111111", "0999"},
      {1, "B", "", "0999"},
      {1, "", "", "0999"},
      {1, "B" + d30 + "^X^0512", d19, "1205"},
      {2, "4111111111111111=05", "4111111111111111", "0999"},
      {2, "4111111111111111", "4111111111111111", "0999"},
      {2, d30 + "=0512", d19, "1205"},
      {2, "=0512", "", "1205"},
  };
  for (const auto &c : cases) {
    Xaction x = make(PX_DBTYPE_CARD);
    strcpy(x->acc.card.edate, "0999");
    int r = c.track == 1 ? px_xaction_settrack1(x.get(), c.text.c_str()) : px_xaction_settrack2(x.get(), c.text.c_str());
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(c.track == 1 ? x->track1 : x->track2, c.text.c_str());
    EXPECT_EQ(std::string(x->acc.card.num), c.num) << c.text;
    EXPECT_STREQ(x->acc.card.edate, c.edate) << c.text;
  }
}

// The prefix "B", 16 digits and '^' make 18 characters, so after 100 'N's the second '^' lies at
// position 118. Only 80 characters are kept, and the expiry is looked for in the kept text alone.
TEST(XactionTracks, LongTrackIsStoredCut) {
  Xaction x = make(PX_DBTYPE_CARD);
  std::string t = "B4111111111111111^" + std::string(100, 'N') + "^0512";
  px_xaction_settrack1(x.get(), t.c_str());
  EXPECT_EQ(std::string(x->track1), t.substr(0, 80));
  EXPECT_STREQ(x->acc.card.edate, "");  // the expiry lay beyond what is kept
}

// Check numbers are set before the tracks, so any change the track setters make to them would
// show. The tracks are built longer than the card number's 19 digits, from d30, k50 and trailing
// digits.
TEST(XactionTracks, NeverTouchCheckAccountData) {
  Xaction x = make(PX_DBTYPE_CHECK);
  px_xaction_settroutnum(x.get(), "011000015");
  px_xaction_setbankaccnum(x.get(), "123456789012345678");
  px_xaction_setchecknum(x.get(), "1001");
  px_xaction_settrack1(x.get(), ("B" + d30 + "^" + k50 + "^0512").c_str());
  px_xaction_settrack2(x.get(), (d30 + "=0512" + d30).c_str());
  EXPECT_STREQ(x->acc.check.troutnum, "011000015");
  EXPECT_STREQ(x->acc.check.bankaccnum, "123456789012345678");
  EXPECT_STREQ(x->acc.check.checknum, "1001");
  EXPECT_EQ(std::string(x->acc.card.num), d30.substr(0, 19));  // set whatever the kind
}

// A reply with a distinct value in each field that expect_copied reads. Fields not set here,
// cookie2 among them, are zero from the {} initialisation.
px_result_rec sample_result() {
  px_result_rec r{};
  r.rcode = 0;
  strcpy(r.authcode, "APPR01");
  strcpy(r.valcode, "V123");
  strcpy(r.retref, "RETREF123456");
  strcpy(r.datestamp, "990101120000");
  r.pem = 'P';
  strcpy(r.cookie1, "c1");
  strcpy(r.cookie3, "c3");
  strcpy(r.text, "APPROVED");
  r.cvv2.code = 'M';
  r.data.retail.avs_code = 'Y';
  r.data.retail.authchar = 'A';
  r.data.retail.authsrcchar = '5';
  strcpy(r.data.retail.authnetid, "01");
  strcpy(r.data.retail.cardtype, "VI");
  strcpy(r.data.retail.transid, "123456789012345");
  r.data.retail.marketid = 'M';
  return r;
}

// After a copy, hasresult is 1, x->result equals the reply byte for byte, and each reply field is
// also copied to its own record field. transid goes to trans_id and marketid to msi. authcode is
// left to each test, since a record's own code can win.
void expect_copied(px_xaction x, const px_result_rec &r) {
  EXPECT_EQ(x->hasresult, 1);
  EXPECT_EQ(memcmp(&x->result, &r, sizeof r), 0);
  EXPECT_STREQ(x->data.retail.trans_id, r.data.retail.transid);
  EXPECT_EQ(x->data.retail.authchar, r.data.retail.authchar);
  EXPECT_EQ(x->data.retail.authsrcchar, r.data.retail.authsrcchar);
  EXPECT_STREQ(x->data.retail.authnetid, r.data.retail.authnetid);
  EXPECT_STREQ(x->data.retail.cardtype, r.data.retail.cardtype);
  EXPECT_EQ(x->data.retail.avs_code, r.data.retail.avs_code);
  EXPECT_EQ(x->cvv2.code, r.cvv2.code);
  EXPECT_EQ(x->msi, r.data.retail.marketid);
  EXPECT_STREQ(x->valcode, r.valcode);
  EXPECT_STREQ(x->retref, r.retref);
  EXPECT_STREQ(x->datestamp, r.datestamp);
  EXPECT_EQ(x->pem, r.pem);
  EXPECT_STREQ(x->cookie1, r.cookie1);
  EXPECT_STREQ(x->cookie2, r.cookie2);
  EXPECT_STREQ(x->cookie3, r.cookie3);
}

// On a freshly inited card record, auth2ticket returns 1, copies the reply and its approval code,
// and sets subtype ptype 3, type 2 and code 3.
TEST(XactionResult, AuthorizationBecomesASaleTicket) {
  Xaction x = make(PX_DBTYPE_CARD);
  px_result_rec r = sample_result();
  EXPECT_EQ(px_xaction_retail_auth2ticket(x.get(), &r), 1);
  expect_copied(x.get(), r);
  EXPECT_STREQ(x->authcode, "APPR01");
  EXPECT_EQ(x->subtype.ptype, 3);
  EXPECT_EQ(x->subtype.type, 2);
  EXPECT_EQ(x->subtype.code, 3);
}

// With code PX_CODE_REVERSE, auth2ticket returns 0 but still copies the whole reply. The subtype
// keeps the init's ptype 1 and type 0, and its code.
TEST(XactionResult, OtherOperationsKeepTheirSubtype) {
  Xaction x = make(PX_DBTYPE_CARD);
  x->subtype.code = PX_CODE_REVERSE;
  px_result_rec r = sample_result();
  EXPECT_EQ(px_xaction_retail_auth2ticket(x.get(), &r), 0);
  expect_copied(x.get(), r);
  EXPECT_EQ(x->subtype.ptype, 1);
  EXPECT_EQ(x->subtype.type, 0);
  EXPECT_EQ(x->subtype.code, PX_CODE_REVERSE);
}

// An empty approval code in the reply keeps the code set through setacode, while every other reply
// field is still copied.
TEST(XactionResult, EmptyApprovalCodeKeepsTheOneSetEarlier) {
  Xaction x = make(PX_DBTYPE_CARD);
  px_xaction_retail_setacode(x.get(), "MANUAL1");
  px_result_rec r = sample_result();
  r.authcode[0] = '\0';
  EXPECT_EQ(px_xaction_retail_ready2done(x.get(), &r), 1);
  EXPECT_STREQ(x->authcode, "MANUAL1");
  expect_copied(x.get(), r);
}

TEST(XactionResult, NoResult) {
  Xaction x = make(PX_DBTYPE_CARD);
  px_result_rec r = sample_result();
  // A first copy fills the record, so the calls below have reply data to keep or clear.
  px_xaction_retail_ready2done(x.get(), &r);
  // ready2done without a result changes nothing.
  px_xaction_rec before = *x;
  // ready2done with a null reply returns 1 and leaves every byte of the record as it was.
  EXPECT_EQ(px_xaction_retail_ready2done(x.get(), nullptr), 1);
  EXPECT_EQ(memcmp(&before, x.get(), sizeof before), 0);
  // auth2ticket without one clears the result-derived fields only.
  EXPECT_EQ(px_xaction_retail_auth2ticket(x.get(), nullptr), 1);
  EXPECT_STREQ(x->data.retail.trans_id, "");
  EXPECT_EQ(x->data.retail.authchar, '\0');
  EXPECT_EQ(x->data.retail.authsrcchar, '\0');
  EXPECT_STREQ(x->data.retail.authnetid, "");
  EXPECT_STREQ(x->data.retail.cardtype, "");
  EXPECT_STREQ(x->authcode, "");
  EXPECT_STREQ(x->valcode, "");
  EXPECT_STREQ(x->retref, "");
  EXPECT_STREQ(x->datestamp, "");
  EXPECT_EQ(x->msi, '\0');
  EXPECT_EQ(x->hasresult, 1);
  EXPECT_STREQ(x->result.text, "APPROVED");
  EXPECT_EQ(x->data.retail.avs_code, 'Y');
  EXPECT_STREQ(x->cookie1, "c1");
}

// A record taken without reply data keeps everything it held.
TEST(XactionResult, KeptResultChangesNothing) {
  // Runs once on a record that took an authorization and once on one that never held a reply.
  for (bool authorized : {true, false}) {
    SCOPED_TRACE(authorized);
    Xaction x = make(PX_DBTYPE_CARD);
    if (authorized) {
      px_result_rec auth = sample_result();
      px_xaction_retail_auth2ticket(x.get(), &auth);
    }
    // The code is set after the authorization, so the kept result must carry "MANUAL1", not
    // "APPR01".
    px_xaction_retail_setacode(x.get(), "MANUAL1");  // set after the authorization
    x->msi = 'M';
    const px_xaction_rec before = *x;
    px_result_rec r;
    // The non-zero fill means that a field kept_result does not write would reach the record
    // through ready2done and break the memcmp below.
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(px_xaction_retail_kept_result(x.get(), &r), 1);
    EXPECT_EQ(px_xaction_retail_ready2done(x.get(), &r), 1);
    EXPECT_EQ(x->hasresult, 1);
    // The result kept in the record keeps its answer; its data fields now
    // say what the record holds.
    EXPECT_EQ(x->result.rcode, before.result.rcode);
    EXPECT_STREQ(x->result.text, before.result.text);
    EXPECT_STREQ(x->result.authcode, "MANUAL1");
    px_xaction_rec after = *x;
    // Only hasresult and result may differ after the round trip; every other byte must match the
    // record before it.
    after.hasresult = before.hasresult;
    after.result = before.result;
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
  }
  // A null record gives 0.
  EXPECT_EQ(px_xaction_retail_kept_result(nullptr, nullptr), 0);
}

// Reply fields that fill their arrays without a terminator are copied cut to the record field's
// length: trans_id to 15 characters, cookie1 to 100 and authcode to 8.
TEST(XactionResult, UnterminatedReplyFieldsAreCutToTheirField) {
  Xaction x = make(PX_DBTYPE_CARD);
  px_result_rec r = sample_result();
  memset(r.data.retail.transid, 'T', sizeof r.data.retail.transid);
  memset(r.cookie1, 'C', sizeof r.cookie1);
  memset(r.authcode, 'A', sizeof r.authcode);
  px_xaction_retail_ready2done(x.get(), &r);
  EXPECT_EQ(std::string(x->data.retail.trans_id), std::string(15, 'T'));
  EXPECT_EQ(std::string(x->cookie1), std::string(100, 'C'));
  EXPECT_EQ(std::string(x->authcode), std::string(8, 'A'));
}

// The answer a stored record took, read back from its stored form and
// copied into another record, stores the same as copying the answer
// itself, with or without an approval code (the record it came from had
// one set through the API).  A reply field that fills its whole array
// unterminated is stored whole by the one and read back cut by the other:
// the two then read back the same.
TEST(XactionResult, AnswerReadBackFromAStoredRecordStoresTheSame) {
  // Packs a record into a buffer of px_xaction_packed_max bytes, then trims the buffer to the
  // count px_xaction_pack returns.
  const auto stored = [](px_xaction x) {
    std::string buf(static_cast<size_t>(px_xaction_packed_max()), '\0');
    buf.resize(static_cast<size_t>(px_xaction_pack(buf.data(), x, static_cast<int>(buf.size()))));
    return buf;
  };
  // Unpacks and packs again, so a comparison uses only what survives one store and load.
  const auto read_back = [&](const std::string &bytes) {
    px_xaction_rec x;
    EXPECT_EQ(px_xaction_unpack(bytes.data(), &x, static_cast<int>(bytes.size())), 1);
    return stored(&x);
  };
  struct Case {
    const char *name;
    void (*shape)(px_result_rec &);
    bool whole = true;  // stored alike byte for byte
  };
  const Case cases[] = {
      {"sample", [](px_result_rec &) {}},
      {"no_approval_code", [](px_result_rec &r) { r.authcode[0] = '\0'; }},
      {"refused", [](px_result_rec &r) {
         r.acode = 1;
         r.rcode = 5;
         strcpy(r.rcodec, "05");
         strcpy(r.text, "BATCH REFUSED");
       }},
      {"unterminated",
       [](px_result_rec &r) {
         memset(r.data.retail.transid, 'T', sizeof r.data.retail.transid);
         memset(r.cookie2, 'C', sizeof r.cookie2);
         memset(r.text, 'X', sizeof r.text);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    px_result_rec r = sample_result();
    // Batch and item numbers are set so the round trip must carry them too.
    r.batchnum = 12;
    r.itemnum = 34;
    c.shape(r);
    // The record that carries the answer has an approval code of its own.
    Xaction carrier = make(PX_DBTYPE_CARD);
    px_xaction_retail_setacode(carrier.get(), "MANUAL1");
    // The carrier holds its own code, "MANUAL1". The answer read back through
    // px_xaction_retail_answer_of must then equal what the reply gave, not the carrier's code.
    px_xaction_retail_ready2done(carrier.get(), &r);
    const std::string carried = stored(carrier.get());
    px_xaction_rec read;
    ASSERT_EQ(px_xaction_unpack(carried.data(), &read, static_cast<int>(carried.size())), 1);
    px_result_rec back;
    ASSERT_EQ(px_xaction_retail_answer_of(&read, &back), 1);
    // Each answer goes into a fresh pair of records, once without an approval code and once with
    // "OWN1". Both records also hold an amount, so the records carry data of their own.
    for (const char *acode : {"", "OWN1"}) {
      Xaction direct = make(PX_DBTYPE_CARD), via = make(PX_DBTYPE_CARD);
      for (px_xaction x : {direct.get(), via.get()}) {
        x->amount = 1234;
        if (*acode) px_xaction_retail_setacode(x, acode);
      }
      px_xaction_retail_ready2done(direct.get(), &r);
      px_xaction_retail_ready2done(via.get(), &back);
      // In the unterminated case the direct copy holds whole arrays while the read-back answer was
      // cut. The two stored forms then differ byte for byte, so only their read-back forms are
      // compared.
      if (c.whole) {
        EXPECT_EQ(stored(via.get()), stored(direct.get())) << acode;
      }
      EXPECT_EQ(read_back(stored(via.get())), read_back(stored(direct.get()))) << acode;
    }
  }
}

// A stored transaction is read only from an item under its own invoice
// key: any other would be sent, then never found again to be filed.
TEST(XactionItem, ReadOnlyUnderItsOwnInvoiceKey) {
  // Only a key equal to the invoice reads OK. A mismatched key is unusable, and so is a matching
  // key with lower case or a space.
  const struct {
    const char *key, *invoice;
    int how;
  } cases[] = {{"K1XXXXXX", "K1XXXXXX", PX_XREAD_OK},
               {"K1XXXXXX", "K3XXXXXX", PX_XREAD_UNUSABLE},
               {"k1xxxxxx", "k1xxxxxx", PX_XREAD_UNUSABLE},
               {"K1 XXXXX", "K1 XXXXX", PX_XREAD_UNUSABLE},
               {"k1xxxxxx", "K1XXXXXX", PX_XREAD_UNUSABLE}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.invoice);
    // A fresh directory per case means the queue holds just this item, so position 1 is it.
    tola_test::TempDir dir;
    px_queue q = px_queue_open("ready", 0, dir.path().c_str());
    ASSERT_NE(q, nullptr);
    Xaction x = make(PX_DBTYPE_CARD);
    // Writes the invoice directly instead of through px_xaction_retail_setinvoice, which
    // upper-cases and drops '-', so lower-case and spaced invoices can be stored.
    snprintf(x->data.retail.invoice, sizeof x->data.retail.invoice, "%s", c.invoice);
    std::string buf(static_cast<size_t>(px_xaction_packed_max()), '\0');
    const int n = px_xaction_pack(buf.data(), x.get(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0);
    ASSERT_GE(px_queue_put(q, buf.data(), n, c.key), 1);
    char held[PX_INVOICE_KEY_LEN + 1];
    // Reads the invoice straight from the packed bytes; the buffer must hold PX_INVOICE_KEY_LEN
    // characters plus the terminator.
    EXPECT_EQ(px_xaction_invoice_of(buf.data(), n, held), 1);
    EXPECT_STREQ(held, c.invoice);
    px_xaction_rec read;
    int how = PX_XREAD_NONE;
    px_queue_item qi = px_xaction_nth(q, 1, &read, &how);
    ASSERT_NE(qi, nullptr);
    EXPECT_EQ(how, c.how);
    // When an item is refused, the record read from it has an empty invoice.
    if (how != PX_XREAD_OK) {
      EXPECT_EQ(read.data.retail.invoice[0], '\0');
    }
    px_queue_item_close(q, qi);
    px_queue_close(q, 0);
  }
  char held[PX_INVOICE_KEY_LEN + 1];
  // Bytes that are not a packed record give 0.
  EXPECT_EQ(px_xaction_invoice_of("garbage", 7, held), 0);
}

}  // namespace
