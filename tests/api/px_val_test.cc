// Validation rules and the processors' validation set-ups, exercised through
// sessions that px_init opened on real configurations, so that the processor
// table and the set-ups are the ones in force.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "px_api_text.h"
#include "px_cmd.h"
#include "px_session.h"
#include "px_val.h"
#include "px_xaction.h"
#include "tola.h"
#include "tola_test.h"

namespace {

using tola_test::ConfigDir;

// ---------------------------------------------------------------------------
// Sessions, one per configuration, opened on first use.

struct Open {
  // Holds one processor's configuration and the session that px_init opened on it. s stays null
  // when px_init refuses, and callers check for that against px_initerror.
  ConfigDir cfg;
  void *s = nullptr;
  // A setting is split at its first '=': "TransactionCode=27" sets the key TransactionCode to 27.
  Open(const std::string &proto, const std::string &setting) : cfg(proto) {
    if (!setting.empty()) {
      size_t eq = setting.find('=');
      cfg.set(setting.substr(0, eq), setting.substr(eq + 1));
    }
    cfg.write();
    s = px_init(cfg.name().c_str());
  }
  // Ends the session when its cached entry is destroyed, which happens at static destruction after
  // all tests have run.
  ~Open() { px_done(s); }
};

// Returns the cached session for a processor and setting, opening it on the first call; the key
// joins both, e.g. "SWACH|TransactionCode=27". Every test and row asking for the same pair shares
// one session, so whatever a call leaves in the session's result text is still there at the next
// use.
px_session session(const std::string &proto, const std::string &setting = "") {
  static std::map<std::string, std::unique_ptr<Open>> open;
  auto &o = open[proto + "|" + setting];
  if (!o) o = std::make_unique<Open>(proto, setting);
  return static_cast<px_session>(o->s);
}

// The 17 processor names that the loops below cover. "Visa" names no processor and is tried
// separately.
const char *const kProcessors[] = {"ETC+", "MAPP",      "NDC",   "VITAL",    "RBank", "UTF",  "NOVA",
                                   "NOVA-TCP", "SouthP", "Nashville", "SCAN", "TeleCheck", "SWACH",
                                   "dialdemo", "demo",  "demc", "foo"};

// ---------------------------------------------------------------------------
// Records, described as data and built with the record's own setters.

enum Kind { kCard, kCheck, kAch };

// kVisa and kMc are numbers that the card rules accept. kBadLuhn differs from kVisa, and kBadAba
// from kAba, only in the last digit, which the check-digit rules catch.
constexpr const char *kVisa = "4111111111111111";
constexpr const char *kMc = "5500000000000004";
constexpr const char *kNoIssuer = "1000000000000008";  // passes Luhn, starts with no issuer's digit
constexpr const char *kBadLuhn = "4111111111111112";
// Track data for the same card. The track setters fill the card number and expiry from it, which
// nocard() then wipes where a row needs the track alone.
constexpr const char *kTrack1 = "B4111111111111111^DOE/JOHN^3012101000000";
constexpr const char *kTrack2 = "4111111111111111=30121010000";
constexpr const char *kAba = "011000015";
constexpr const char *kBadAba = "011000016";

// Describes a record as plain values. Each builder method returns a changed copy, so a base such
// as card() can be varied per row without touching any other row.
struct Rec {
  Kind kind = kCard;
  long amount = 0;      // through the setter; 0 leaves it unset
  int raw_amount = 0;   // not 0: written into the record (values the setter refuses)
  // Empty texts are not set.
  std::string track1, track2, cardnum, edate, raw_edate, raw_cardnum, authcode;
  bool clear_card = false;  // drop the card number and expiry that a track setter filled
  int code = -1;            // pending operation; -1 keeps the initial one
  int rtype = 0;
  std::string troutnum, bankaccnum, checknum, accname, product, licence;
  int acctype = 0;

  Rec amt(long a) const { Rec r = *this; r.amount = a; return r; }
  Rec raw(int a) const { Rec r = *this; r.raw_amount = a; return r; }
  Rec card(const char *n) const { Rec r = *this; r.cardnum = n; return r; }
  // Clearing the text skips setcardnum, so the field receives exactly these bytes.
  Rec rawcard(const char *n) const { Rec r = *this; r.cardnum.clear(); r.raw_cardnum = n; return r; }
  Rec exp(const char *e) const { Rec r = *this; r.edate = e; return r; }
  Rec rawexp(const char *e) const { Rec r = *this; r.edate.clear(); r.raw_edate = e; return r; }
  Rec t1(const char *t) const { Rec r = *this; r.track1 = t; return r; }
  Rec t2(const char *t) const { Rec r = *this; r.track2 = t; return r; }
  // build wipes the card number and expiry after the track setters and before setcardnum, so a
  // later .card() still takes effect.
  Rec nocard() const { Rec r = *this; r.cardnum.clear(); r.edate.clear(); r.clear_card = true; return r; }
  Rec auth(const char *a) const { Rec r = *this; r.authcode = a; return r; }
  Rec op(int c) const { Rec r = *this; r.code = c; return r; }
  Rec type(int t) const { Rec r = *this; r.rtype = t; return r; }
  Rec rout(const char *v) const { Rec r = *this; r.troutnum = v; return r; }
  Rec acct(const char *v) const { Rec r = *this; r.bankaccnum = v; return r; }
  Rec checkno(const char *v) const { Rec r = *this; r.checknum = v; return r; }
  Rec name(const char *v) const { Rec r = *this; r.accname = v; return r; }
  Rec prod(const char *v) const { Rec r = *this; r.product = v; return r; }
  Rec lic(const char *v) const { Rec r = *this; r.licence = v; return r; }
  Rec accttype(int t) const { Rec r = *this; r.acctype = t; return r; }
};

Rec bare() { return Rec{}; }
// Amounts are in cents: 1000 is 10.00, and the table's 9999999 is the 99999.99 that several limits
// name. Expiry is MMYY, so "1230" is month 12.
Rec card() { return bare().card(kVisa).exp("1230").amt(1000); }
// Adds the product and account name that Royal Bank requires on every transaction.
Rec rbank() { return card().prod("WIDGET").name("JOHN DOE"); }
// A check record with a check number, a routing number that passes the ABA test, an account number
// and an amount.
Rec check() {
  Rec r;
  r.kind = kCheck;
  return r.checkno("1001").rout(kAba).acct("123456789").amt(1000);
}
// An ACH record. The rows show that SWACH accepts account type 1 and also 2, but refuses 0.
Rec ach() {
  Rec r;
  r.kind = kAch;
  return r.rout(kAba).acct("123456789").name("JOHN DOE").accttype(1).amt(1000);
}

// Zeroes the whole field, then copies at most N-1 bytes, so the field always ends in NUL: for N of
// 5, "ABCDEF" becomes "ABCD", and "" empties the field.
template <size_t N>
void raw_copy(char (&f)[N], const std::string &v) {
  memset(f, 0, N);
  memcpy(f, v.data(), std::min(v.size(), N - 1));
}

// Owns one record and destroys it when the row's scope ends, even after a failed assertion.
struct Xact {
  px_xaction x = px_xaction_create();
  ~Xact() { px_xaction_destroy(x); }
};

// Builds the record; every setter must take the value.
void build(const Rec &r, px_xaction x) {
  // The kind's init runs before any setter. An ASSERT failure below returns from build only, so
  // callers must check HasFatalFailure themselves.
  switch (r.kind) {
    case kCard: px_xaction_retail_init(x); break;
    case kCheck: px_xaction_check_init(x); break;
    case kAch: px_xaction_ach_init(x); break;
  }
  ASSERT_EQ(px_xaction_retail_setinvoice(x, "INV1"), 1);
  if (r.amount) { ASSERT_EQ(px_xaction_setamount(x, r.amount), 1); }
  if (r.raw_amount) x->amount = r.raw_amount;
  // Tracks are set before the clearing step and before setcardnum and setedate, so an explicit
  // card number or expiry overrides what a track filled.
  if (!r.track1.empty()) { ASSERT_EQ(px_xaction_settrack1(x, r.track1.c_str()), 1); }
  if (!r.track2.empty()) { ASSERT_EQ(px_xaction_settrack2(x, r.track2.c_str()), 1); }
  if (r.clear_card) {
    raw_copy(x->acc.card.num, "");
    raw_copy(x->acc.card.edate, "");
  }
  if (!r.cardnum.empty()) { ASSERT_EQ(px_xaction_setcardnum(x, r.cardnum.c_str()), 1); }
  // Each raw copy follows its setter, so the raw bytes win when both are given.
  if (!r.raw_cardnum.empty()) raw_copy(x->acc.card.num, r.raw_cardnum);
  if (!r.edate.empty()) { ASSERT_EQ(px_xaction_setedate(x, r.edate.c_str()), 1); }
  if (!r.raw_edate.empty()) raw_copy(x->acc.card.edate, r.raw_edate);
  if (!r.authcode.empty()) { ASSERT_EQ(px_xaction_retail_setacode(x, r.authcode.c_str()), 1); }
  // Writes the pending operation straight into the record. The rows use op(6) for a record that
  // the sale rules call reversed.
  if (r.code >= 0) x->subtype.code = r.code;
  if (r.rtype) { ASSERT_EQ(px_xaction_retail_settype(x, r.rtype), 1); }
  if (!r.troutnum.empty()) { ASSERT_EQ(px_xaction_settroutnum(x, r.troutnum.c_str()), 1); }
  if (!r.bankaccnum.empty()) { ASSERT_EQ(px_xaction_setbankaccnum(x, r.bankaccnum.c_str()), 1); }
  if (!r.checknum.empty()) { ASSERT_EQ(px_xaction_setchecknum(x, r.checknum.c_str()), 1); }
  if (!r.accname.empty()) { ASSERT_EQ(px_xaction_setaccname(x, r.accname.c_str()), 1); }
  if (!r.product.empty()) { ASSERT_EQ(px_xaction_setproduct(x, r.product.c_str()), 1); }
  if (!r.licence.empty()) { ASSERT_EQ(px_xaction_check_setlicensenum(x, r.licence.c_str()), 1); }
  if (r.acctype) { ASSERT_EQ(px_xaction_setacctype(x, r.acctype), 1); }
}

// ---------------------------------------------------------------------------
// The table: (processor, configuration setting, call, record) -> (accepted, text).

enum Call { Auth, Reverse, Sale, Return, Void, CardNum, Track1, Track2 };
// Indexed by Call, so its order must follow the enum.
const char *const kCallName[] = {"auth", "reverse", "sale", "return", "void", "cardnum", "track1", "track2"};

// The five operations go through the validator slots that px_init filled for the session's
// processor. The last three call the shared rules directly, whatever the processor. The final -1
// is reached only by a value outside the enum.
int call(px_session s, Call c, px_xaction x) {
  switch (c) {
    case Auth: return s->val.px_auth(s, x);
    case Reverse: return s->val.px_reverse(s, x);
    case Sale: return s->val.px_sale(s, x);
    case Return: return s->val.px_return(s, x);
    case Void: return s->val.px_void(s, x);
    case CardNum: return px_val_cardnum(s, x);
    case Track1: return px_val_track1(s, x);
    case Track2: return px_val_track2(s, x);
  }
  return -1;
}

// One row: which session, which call, the record, and the result that must follow.
struct Case {
  const char *proc;
  const char *setting;  // "Key=Value" added to the configuration, or ""
  Call call;
  Rec rec;
  bool ok;
  const char *text;  // the whole result text afterwards ("" on acceptance)
};

// Each text is the whole result text, a key and a braced value, as px_textvalue shows it after the
// call.
constexpr bool OK = true, NO = false;
constexpr const char *kStale = "text {stale}";
constexpr const char *kNever = "text {invalid operation for this protocol}";
constexpr const char *kNoAmount = "text {amount must be more than zero}";
constexpr const char *kNeedCard = "text {cardnum and expdate, or track data, are required}";
constexpr const char *kNeedAuth = "text {auth code required}";
constexpr const char *kReversed = "text {you cannot sale a reversed transation}";
constexpr const char *kNoCardNum = "text {no card number}";
constexpr const char *kBadExp = "text {invalid expiration date}";
constexpr const char *kBadMonth = "text {invalid expiration date (month)}";
constexpr const char *kLuhn = "text {invalid card number (by LUHN test)}";
constexpr const char *kAbaText = "text {invalid troutnum number (by ABA test)}";
constexpr const char *kRange = "text {cardnum is not in a known range}";
constexpr const char *kNoCheckNo = "text {missing check sequence number}";
constexpr const char *kNoCheckAmt = "text {amount missing or zero}";
constexpr const char *kTest = "text {test transactions cannot be settled}";

// A row with a setting gets its own session, distinct from the one without a setting.
std::vector<Case> cases() {
  // With this industry, UTF accepts reversals of Visa cards; without it, every UTF reversal is
  // refused.
  const char *D = "MerchantIndustry=DMKT";
  // SWACH refuses every sale unless the configuration holds this code, as the rows with no setting
  // and with 2 show.
  const char *TC = "TransactionCode=27";
  // An amount limit shows as a pair of rows, the highest amount accepted and one cent more
  // refused: for MAPP, 9999999 passes and 10000000 fails. Raw amounts reach values such as -100
  // and 100000000, which the setter does not set.
  return {
      // Generic card rule (demo, foo, dialdemo), and the rules called alone.
      {"demo", "", Auth, card(), OK, ""},
      {"demo", "", Reverse, card(), OK, ""},
      {"demo", "", Sale, card(), OK, ""},
      {"demo", "", Return, card(), OK, ""},
      {"demo", "", Void, card(), NO, kNever},
      {"demo", "", Auth, bare().exp("1230").amt(1000), NO, kNoCardNum},
      {"demo", "", Auth, card().exp(""), NO, kBadExp},
      {"demo", "", Auth, card().rawexp("12"), NO, kBadExp},
      {"demo", "", Auth, card().rawexp("1a30"), NO, kBadExp},
      {"demo", "", Auth, card().exp("1330"), NO, kBadMonth},
      {"demo", "", Auth, card().exp("0030"), NO, kBadMonth},
      {"demo", "", Auth, card().exp("0199"), OK, ""},  // past expiry: the year is not checked
      {"demo", "", Auth, card().amt(0), NO, kNoAmount},
      {"demo", "", Auth, card().raw(-100), NO, kNoAmount},
      {"foo", "", Sale, card(), OK, ""},
      {"foo", "", Auth, card().amt(0), NO, kNoAmount},
      {"demo", "", CardNum, bare(), NO, kNoCardNum},
      {"demo", "", CardNum, card(), OK, kStale},  // the bare presence rules leave the text alone
      {"demo", "", Track1, card(), NO, "text {no track1 data}"},
      {"demo", "", Track1, card().t1(kTrack1), OK, kStale},
      {"demo", "", Track2, card(), NO, "text {no track2 data}"},
      {"demo", "", Track2, card().t2(kTrack2), OK, kStale},
      {"dialdemo", "", Auth, card(), OK, ""},
      {"dialdemo", "", Reverse, card(), OK, ""},
      {"dialdemo", "", Return, card(), OK, ""},
      {"dialdemo", "", Sale, card(), NO, kNeedAuth},
      {"dialdemo", "", Sale, card().auth("123456").op(6), NO, kReversed},
      {"dialdemo", "", Sale, bare().auth("123456").amt(1000), NO, kNoCardNum},
      {"dialdemo", "", Sale, card().auth("123456"), OK, ""},

      // ETC+
      {"ETC+", "", Auth, card().amt(99999999), OK, ""},
      {"ETC+", "", Sale, card(), OK, ""},
      {"ETC+", "", Return, card(), OK, ""},
      {"ETC+", "", Reverse, card(), NO, kNever},
      {"ETC+", "", Auth, card().raw(100000000), NO, "text {for ETC+ amount cannot exceed 999999.99}"},
      {"ETC+", "", Auth, card().exp(""), NO, kBadExp},
      {"ETC+", "", Sale, card().amt(0), NO, kNoAmount},

      // MAPP
      {"MAPP", "", Auth, card().amt(9999999), OK, ""},
      {"MAPP", "", Auth, card().amt(10000000), NO, "text {for MAPP amount cannot exceed 99999.99}"},
      {"MAPP", "", Auth, card().amt(0), NO, "text {for MAPP amount cannot be less than 0.01}"},
      {"MAPP", "", Auth, bare().t2(kTrack2).nocard().amt(1000), OK, ""},
      {"MAPP", "", Auth, bare().amt(1000), NO, kNoCardNum},
      {"MAPP", "", Auth, card().exp(""), NO, kBadExp},
      {"MAPP", "", Return, card(), OK, ""},
      {"MAPP", "", Sale, card(), NO, kNeedAuth},
      {"MAPP", "", Sale, card().amt(0).auth("123456"), NO, "text {for MAPP amount cannot be less than 0.01}"},
      {"MAPP", "", Sale, card().auth("123456"), OK, ""},
      {"MAPP", "", Reverse, card(), NO, "text {only valid after auth}"},
      {"MAPP", "", Reverse, card().amt(0).op(3), NO, kNoAmount},
      {"MAPP", "", Reverse, card().op(3), OK, ""},

      // NDC
      {"NDC", "", Auth, card(), OK, ""},
      {"NDC", "", Auth, card().amt(10000000), NO, "text {amount must not be more than 99999.99}"},
      {"NDC", "", Auth, bare().t1(kTrack1).nocard(), OK, ""},  // no lower limit for an authorization
      {"NDC", "", Auth, bare().t2(kTrack2).nocard(), OK, ""},
      {"NDC", "", Auth, bare().card(kVisa).amt(1000), NO, kBadExp},
      {"NDC", "", Auth, bare().amt(1000), NO, kNoCardNum},
      {"NDC", "", Auth, card().exp("1399"), NO, kBadMonth},
      {"NDC", "", Sale, card().auth("123456"), OK, ""},
      {"NDC", "", Sale, card().auth("123456").amt(0), NO, "text {amount must exceed 0}"},
      {"NDC", "", Sale, card(), NO, "text {must have an auth code}"},
      {"NDC", "", Sale, card().auth("123456").op(6), NO, "text {transaction has been reversed}"},
      {"NDC", "", Sale, bare().amt(1000).auth("1"), NO, kNoCardNum},
      {"NDC", "", Return, card(), OK, ""},
      {"NDC", "", Return, bare().t2(kTrack2).nocard(), NO, "text {amount must exceed 0}"},
      {"NDC", "", Reverse, card(), NO, kNever},

      // VITAL
      {"VITAL", "", Auth, card().amt(9999999), OK, ""},
      {"VITAL", "", Auth, bare().t1(kTrack1).amt(1000), OK, ""},  // the track filled card number and expiry
      {"VITAL", "", Auth, card().amt(0), NO, kNoAmount},
      {"VITAL", "", Auth, card().raw(-5), NO, kNoAmount},
      {"VITAL", "", Auth, bare().card(kVisa).amt(1000), NO, kNeedCard},
      {"VITAL", "", Auth, bare().t2(kTrack2).nocard().amt(1000), NO, kNeedCard},
      {"VITAL", "", Auth, card().exp("1399"), NO, kBadMonth},
      {"VITAL", "", Auth, card().amt(10000000), NO, "text {for VITAL amount cannot exceed 99999.99}"},
      {"VITAL", "", Reverse, card(), OK, ""},
      {"VITAL", "", Return, card(), OK, ""},
      {"VITAL", "", Sale, card(), NO, kNeedAuth},
      {"VITAL", "", Sale, card().auth("123456").op(6), NO, kReversed},
      {"VITAL", "", Sale, card().auth("123456").amt(10000000), NO, "text {for VITAL amount cannot exceed 99999.99}"},
      {"VITAL", "", Sale, card().auth("123456"), OK, ""},
      {"vital", "", Auth, card(), OK, ""},  // the name matches without regard to case
      {"Visa", "", Auth, card(), NO, kNever},

      // Royal Bank
      {"RBank", "", Auth, rbank(), OK, ""},
      {"RBank", "", Auth, rbank().exp("1399"), OK, ""},  // the expiry is not checked further
      {"RBank", "", Auth, rbank().raw(999999999), OK, ""},
      {"RBank", "", Auth, rbank().t2(kTrack2).nocard(), OK, ""},
      {"RBank", "", Auth, rbank().amt(0), NO, "text {amount is invalid}"},
      {"RBank", "", Auth, rbank().raw(-1), NO, "text {amount is invalid}"},
      {"RBank", "", Auth, rbank().nocard(), NO, "text {either track2 or cardnum/expdate is required}"},
      {"RBank", "", Auth, rbank().t1(kTrack1).nocard(), NO, "text {either track2 or cardnum/expdate is required}"},
      {"RBank", "", Auth, rbank().exp(""), NO,
       "text {either track2 or cardnum/expdate is required}"},
      {"RBank", "", Auth, rbank().raw(1000000000), NO, "text {for Royal Bank, amount cannot exceed 9999999.99}"},
      {"RBank", "", Auth, card().name("JOHN DOE"), NO,
       "text {Royal Bank requires the product name for each transaction}"},
      {"RBank", "", Auth, card().prod("WIDGET"), NO,
       "text {Royal Bank requires the customer account name for each transaction}"},
      {"RBank", "", Return, rbank(), OK, ""},
      {"RBank", "", Sale, rbank(), NO, kNeedAuth},
      {"RBank", "", Sale, rbank().auth("123456"), OK, ""},
      {"RBank", "", Sale, card().auth("123456"), NO,
       "text {Royal Bank requires the product name for each transaction}"},
      {"RBank", "", Void, rbank().op(2), NO, "text {transaction was never submitted}"},
      {"RBank", "", Void, rbank().auth("123456").op(3), NO, "text {transaction is not a return}"},
      {"RBank", "", Void, rbank().auth("123456").op(2), OK, ""},
      {"RBank", "", Reverse, rbank(), NO, kNever},

      // UTF
      {"UTF", "", Auth, card(), OK, ""},
      {"UTF", "", Auth, bare().t1(kTrack1).amt(1000), OK, ""},
      {"UTF", "", Auth, bare().t2(kTrack2).amt(1000), OK, ""},
      {"UTF", "", Auth, card().exp("1399"), OK, ""},
      {"UTF", "", Auth, card().amt(0), NO, kNoAmount},
      {"UTF", "", Auth, card().t1(kTrack1).t2(kTrack2), NO, "text {cannot have both track1 and track2 data}"},
      {"UTF", "", Auth, bare().card(kVisa).amt(1000), NO, kNeedCard},
      {"UTF", "", Auth, bare().t2(kTrack2).nocard().amt(1000), NO, kNeedCard},
      {"UTF", "", Return, card(), OK, ""},
      {"UTF", "", Sale, card(), NO, kNeedAuth},
      {"UTF", "", Sale, card().auth("123456").op(6), NO, kReversed},
      {"UTF", "", Sale, card().auth("123456"), OK, ""},
      {"UTF", "", Reverse, card(), NO, "text {reversals can only be done in direct marketing}"},
      {"UTF", "", Reverse, card().card(kMc), NO, "text {reversals can only be done in direct marketing}"},
      {"UTF", "", Reverse, card().amt(0), NO, kNoAmount},
      {"UTF", D, Reverse, card(), OK, ""},
      {"UTF", D, Reverse, card().card(kMc), NO, "text {only Visa transactions can be reversed}"},
      {"UTF", D, Reverse, card().t1(kTrack1).t2(kTrack2), NO, "text {cannot have both track1 and track2 data}"},
      {"UTF", "", Void, card(), NO, kNever},

      // NOVA and NOVA over TCP/IP
      {"NOVA", "", Auth, card(), OK, ""},
      {"NOVA", "", Auth, bare().t2(kTrack2).amt(1000), OK, ""},
      {"NOVA", "", Auth, card().amt(0), NO, kNoAmount},
      {"NOVA", "", Auth, card().raw(-5), NO, kNoAmount},
      {"NOVA", "", Auth, bare().card(kVisa).amt(1000), NO, kNeedCard},
      {"NOVA", "", Return, card(), OK, ""},
      {"NOVA", "", Sale, card(), NO, kNeedAuth},
      {"NOVA", "", Sale, card().auth("123456"), OK, ""},
      {"NOVA", "", Reverse, card(), NO, kNever},
      {"NOVA-TCP", "", Auth, card(), OK, ""},
      {"NOVA-TCP", "", Sale, card(), NO, kNeedAuth},

      // South Platform
      {"SouthP", "", Auth, card().amt(99999999), OK, ""},
      {"SouthP", "", Auth, card().card(kMc), OK, ""},
      {"SouthP", "", Auth, card().amt(0), NO, kNoAmount},
      {"SouthP", "", Auth, card().raw(100000000), NO, "text {amount cannot exceed 999999.99}"},
      {"SouthP", "", Auth, bare().card(kVisa).amt(1000), NO, kNeedCard},
      {"SouthP", "", Auth, card().exp("1399"), NO, kBadMonth},
      {"SouthP", "", Auth, card().card(kNoIssuer), NO, kRange},
      {"SouthP", "", Auth, card().rawcard("ABCD"), NO, kRange},  // no digits: issuer "bad"
      {"SouthP", "", Auth, card().card(kBadLuhn), NO, kLuhn},
      {"SouthP", "", Return, card(), OK, ""},
      {"SouthP", "", Return, card().card(kBadLuhn), NO, kLuhn},
      {"SouthP", "", Sale, card(), NO, kNeedAuth},
      {"SouthP", "", Sale, card().auth("123456").op(6), NO, kReversed},
      {"SouthP", "", Sale, card().auth("123456").card(kBadLuhn), NO, kLuhn},
      {"SouthP", "", Sale, card().auth("123456"), OK, ""},
      {"SouthP", "", Reverse, card(), NO, kNever},

      // Envoy (Nashville)
      {"Nashville", "", Auth, card().amt(9999999), OK, ""},
      {"Nashville", "", Auth, card().amt(10000000), NO, "text {amount cannot exceed 99999.99}"},
      {"Nashville", "", Auth, card().amt(0), NO, kNoAmount},
      {"Nashville", "", Auth, bare().type(7), OK, ""},  // test transactions need no card data
      {"Nashville", "", Auth, bare().amt(1000), NO, kNeedCard},
      {"Nashville", "", Auth, card().rawexp("x"), NO, kBadExp},
      {"Nashville", "", Auth, card().card(kNoIssuer), NO, kRange},
      {"Nashville", "", Auth, card().card(kBadLuhn), NO, kLuhn},
      {"Nashville", "", Return, card(), OK, ""},
      {"Nashville", "", Return, card().type(7), NO, kTest},
      {"Nashville", "", Return, card().card(kBadLuhn), NO, kLuhn},
      {"Nashville", "", Sale, card().auth("123456").type(7), NO, kTest},
      {"Nashville", "", Sale, card(), NO, kNeedAuth},
      {"Nashville", "", Sale, card().auth("   "), NO, kNeedAuth},
      {"Nashville", "", Sale, card().auth(" 12"), OK, ""},
      {"Nashville", "", Sale, card().auth("123456").op(6), NO, kReversed},
      {"Nashville", "", Sale, card().auth("123456").amt(10000000), NO, "text {amount cannot exceed 99999.99}"},
      {"Nashville", "", Reverse, card(), NO, kNever},

      // SCAN
      {"SCAN", "", Auth, check().amt(9999999), OK, ""},
      {"SCAN", "", Auth, check().checkno(""), NO, kNoCheckNo},
      {"SCAN", "", Auth, check().amt(0), NO, kNoCheckAmt},
      {"SCAN", "", Auth, check().amt(10000000), NO, "text {SCAN amount cannot exceed 99999.99}"},
      {"SCAN", "", Auth, check().rout(kBadAba), NO, kAbaText},
      {"SCAN", "", Auth, check().acct("").lic("D1234567"), NO,
       "text {SCAN requires MICR data}"},
      {"SCAN", "", Sale, check(), NO, kNever},
      {"SCAN", "", Reverse, check(), NO, kNever},
      {"SCAN", "", Return, check(), NO, kNever},

      // TeleCheck
      {"TeleCheck", "", Auth, check(), OK, ""},
      {"TeleCheck", "", Auth, check().amt(99999999), OK, ""},
      {"TeleCheck", "", Auth, check().rout("").lic("D1234567"), OK, ""},
      {"TeleCheck", "", Auth, check().checkno(""), NO, kNoCheckNo},
      {"TeleCheck", "", Auth, check().amt(0), NO, kNoCheckAmt},
      {"TeleCheck", "", Auth, check().raw(100000000), NO, "text {TeleCheck amount cannot exceed 999999.99}"},
      {"TeleCheck", "", Auth, check().rout(kBadAba).lic("D1234567"), NO, kAbaText},
      {"TeleCheck", "", Auth, check().acct(""), NO,
       "text {TeleCheck requires either MICR data or drivers license}"},
      {"TeleCheck", "", Sale, check(), NO, kNever},

      // Demonstration check processor
      {"demc", "", Auth, check(), OK, ""},
      {"demc", "", Auth, check().raw(100000000), OK, ""},  // no upper limit
      {"demc", "", Auth, check().rout("").lic("D1234567"), OK, ""},
      {"demc", "", Auth, check().checkno(""), NO, kNoCheckNo},
      {"demc", "", Auth, check().amt(0), NO, kNoCheckAmt},
      {"demc", "", Auth, check().rout(kBadAba), NO, kAbaText},
      {"demc", "", Auth, check().rout(""), NO,
       "text {check guarantee requires either MICR data or drivers license}"},
      {"demc", "", Return, check(), NO, kNever},

      // SWACH
      {"SWACH", TC, Sale, ach(), OK, ""},
      {"SWACH", TC, Sale, ach().accttype(2), OK, ""},
      {"SWACH", "", Sale, ach(), NO, "text {invalid transaction code in config file}"},
      {"SWACH", "TransactionCode=2", Sale, ach(), NO, "text {invalid transaction code in config file}"},
      {"SWACH", TC, Sale, ach().amt(0), NO, kNoCheckAmt},
      {"SWACH", TC, Sale, ach().raw(-3), NO, kNoCheckAmt},
      {"SWACH", TC, Sale, ach().raw(100000000), NO, "text {SWACH amount cannot exceed 999999.99}"},
      {"SWACH", TC, Sale, ach().rout(""), NO,
       "text {SWACH requires transit/routing number}"},
      {"SWACH", TC, Sale, ach().acct(""), NO,
       "text {SWACH requires bank account number}"},
      {"SWACH", TC, Sale, ach().name(""), NO,
       "text {SWACH requires name attached to bank account}"},
      {"SWACH", TC, Sale, ach().accttype(0), NO, "text {SWACH requires bank account type (savings/dda)}"},
      {"SWACH", TC, Sale, ach().accttype(0).name("DOE, JOHN"), NO,
       "text {SWACH requires bank account type (savings/dda)}"},
      {"SWACH", TC, Sale, ach().name("DOE, JOHN"), NO, "text {SWACH forbids commas in account name}"},
      {"SWACH", TC, Sale, ach().name("JOHN \"JD\" DOE"), NO, "text {SWACH forbids double-quotes in account name}"},
      {"SWACH", TC, Sale, ach().name("DOE, \"JD\""), NO, "text {SWACH forbids commas in account name}"},
      {"SWACH", TC, Sale, ach().rout(kBadAba), NO, kAbaText},
      {"SWACH", TC, Auth, ach(), NO, kNever},
  };
}

// Runs every row on its cached session, with a freshly built record each time.
TEST(PxVal, RulesTable) {
  for (const Case &c : cases()) {
    // The trace names the processor, setting, call and expected text, so a failure points at its
    // row.
    SCOPED_TRACE(std::string(c.proc) + " " + c.setting + " " + kCallName[c.call] + " -> " + c.text);
    px_session s = session(c.proc, c.setting);
    ASSERT_NE(s, nullptr) << px_initerror;
    Xact x;
    build(c.rec, x.x);
    // A setter that refused its value leaves the record half built. The test then stops at once
    // and does not judge the remaining rows.
    if (HasFatalFailure()) return;
    // A stale text shows whether the validator replaced or emptied it.
    px_apitext_set(s, "text", "stale");
    // 1 means accepted and 0 refused.
    EXPECT_EQ(call(s, c.call, x.x), c.ok ? 1 : 0);
    EXPECT_STREQ(px_textvalue(s), c.text);
  }
}

// ---------------------------------------------------------------------------
// The set-ups: processor number, record kind, validator slots.

struct SetupRow {
  // The protocol number, record kind and slot functions that px_init is expected to give one
  // processor.
  const char *proc;
  int protocol;
  int dbtype;
  px_validator auth, reverse, sale, ret, void_;
};

// Compares each processor's protocol number, record kind and five validator slots with this table.
TEST(PxVal, SetupsPerProcessor) {
  // px_val_never refuses with kNever and fills every slot that a processor does not serve.
  const px_validator N = px_val_never;
  // Record kind is 1 for the card processors, 2 for SCAN, TeleCheck and demc, and 3 for SWACH.
  // demo, foo and demc share protocol 5 and differ in kind. Lower-case "vital" gets the same
  // set-up as VITAL.
  const SetupRow setups[] = {
      {"ETC+", 1, 1, px_val_etc, N, px_val_etc, px_val_etc, N},
      {"MAPP", 2, 1, px_val_mapp, px_val_ccsale, px_val_mappsale, px_val_mapp, N},
      {"NDC", 13, 1, px_val_ndc_auth, N, px_val_ndc_sale, px_val_ndc_return, N},
      {"VITAL", 6, 1, px_val_vital, px_val_vital, px_val_vital_sale, px_val_vital, N},
      {"vital", 6, 1, px_val_vital, px_val_vital, px_val_vital_sale, px_val_vital, N},
      {"RBank", 8, 1, px_val_rbank, N, px_val_rbank_sale, px_val_rbank, px_val_rbank_void},
      {"UTF", 9, 1, px_val_utf, px_val_utf_reverse, px_val_utf_sale, px_val_utf, N},
      {"NOVA", 12, 1, px_val_nova, N, px_val_nova_sale, px_val_nova, N},
      {"NOVA-TCP", 12, 1, px_val_nova, N, px_val_nova_sale, px_val_nova, N},
      {"SouthP", 15, 1, px_val_southp, N, px_val_southp_sale, px_val_southp, N},
      {"Nashville", 17, 1, px_val_nash, N, px_val_nash_sale, px_val_nash_return, N},
      {"SCAN", 3, 2, px_val_scan, N, N, N, N},
      {"TeleCheck", 4, 2, px_val_telecheck, N, N, N, N},
      {"SWACH", 7, 3, N, N, px_val_swach, N, N},
      {"dialdemo", 18, 1, px_val_ccard, px_val_ccard, px_val_dialdemo_sale, px_val_ccard, N},
      {"demo", 5, 1, px_val_ccard, px_val_ccard, px_val_ccard, px_val_ccard, N},
      {"foo", 5, 1, px_val_ccard, px_val_ccard, px_val_ccard, px_val_ccard, N},
      {"demc", 5, 2, px_val_dummycheck, N, N, N, N},
      {"Visa", 0, 0, N, N, N, N, N},  // no processor of that name: nothing but the defaults
  };
  for (const auto &c : setups) {
    SCOPED_TRACE(c.proc);
    px_session s = session(c.proc);
    ASSERT_NE(s, nullptr) << px_initerror;
    EXPECT_EQ(s->protocol, c.protocol);
    EXPECT_EQ(s->dbtype, c.dbtype);
    EXPECT_EQ(s->val.px_auth, c.auth);
    EXPECT_EQ(s->val.px_reverse, c.reverse);
    EXPECT_EQ(s->val.px_sale, c.sale);
    EXPECT_EQ(s->val.px_return, c.ret);
    EXPECT_EQ(s->val.px_void, c.void_);
  }
}

// px_void is served by Royal Bank alone.
TEST(PxVal, VoidOnlyUnderRoyalBank) {
  // Builds a void that Royal Bank accepts, with an auth code and operation 2, and offers it to
  // every processor. All the others must refuse it through px_val_never.
  for (const char *proc : kProcessors) {
    SCOPED_TRACE(proc);
    px_session s = session(proc);
    ASSERT_NE(s, nullptr) << px_initerror;
    Xact x;
    build(rbank().auth("123456").op(2), x.x);
    bool rbank = std::string(proc) == "RBank";
    EXPECT_EQ(s->val.px_void == px_val_never, !rbank);
    EXPECT_EQ(s->val.px_void(s, x.x), rbank ? 1 : 0);
    EXPECT_STREQ(px_textvalue(s), rbank ? "" : kNever);
  }
}

// ---------------------------------------------------------------------------
// Command chains: first handler and the parked handlers behind it.

struct Chain {
  // first is the session's command handler; each slot holds a handler parked behind it, or null.
  const char *proc;
  px_cmdhandler first;
  px_cmdhandler init, resend, receipt, phonenum;  // parked slots of dll
};

// For RBank the chain runs from the receipt handler to the Royal Bank init handler, parked in the
// receipt slot, and then to the default, parked in the init slot. UTF and Nashville each park the
// default behind their one handler.
TEST(PxVal, CommandChainsPerProcessor) {
  const px_cmdhandler D = px_cmd_defaulthandler;
  std::vector<Chain> chains = {
      {"RBank", px_cmd_rbank_receipt, D, nullptr, px_cmd_rbank_init, nullptr},
      {"UTF", px_cmd_utf_resend, nullptr, D, nullptr, nullptr},
      {"Nashville", px_cmd_nash_phonenum, nullptr, nullptr, nullptr, D},
  };
  // Every other processor, and the unknown "Visa" added after them, has the default handler first
  // and nothing parked.
  for (const char *proc : kProcessors) {
    std::string p = proc;
    if (p != "RBank" && p != "UTF" && p != "Nashville") chains.push_back({proc, D, nullptr, nullptr, nullptr, nullptr});
  }
  chains.push_back({"Visa", D, nullptr, nullptr, nullptr, nullptr});
  for (const auto &c : chains) {
    SCOPED_TRACE(c.proc);
    px_session s = session(c.proc);
    ASSERT_NE(s, nullptr) << px_initerror;
    EXPECT_EQ(s->commandhandler, c.first);
    EXPECT_EQ(s->dll.inithandlerslot, c.init);
    EXPECT_EQ(s->dll.resendhandlerslot, c.resend);
    EXPECT_EQ(s->dll.receipthandlerslot, c.receipt);
    EXPECT_EQ(s->dll.phonenumhandlerslot, c.phonenum);
    // No processor parks a handler for force batch.
    EXPECT_EQ(s->dll.forcebatchhandlerslot, nullptr);
  }
}

// Commands that the configured chain does not serve fall through to the
// default handler.
TEST(PxVal, UnservedCommandsReachTheDefault) {
  // Each pair names a command that the processor's chain does not handle.
  const struct {
    const char *proc;
    int cmd;
  } cases[] = {
      {"RBank", PX_CMD_RESEND}, {"RBank", PX_CMD_PHONENUM}, {"UTF", PX_CMD_RECEIPT},
      {"UTF", PX_CMD_INITIALIZE}, {"Nashville", PX_CMD_RESEND}, {"demo", PX_CMD_CANCEL},
      {"VITAL", PX_CMD_FORCEBATCH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " " + std::to_string(c.cmd));
    px_session s = session(c.proc);
    ASSERT_NE(s, nullptr) << px_initerror;
    // The default handler answers 5 and sets kNever, whatever the argument.
    EXPECT_EQ(px_command(s, c.cmd, "12"), 5);
    EXPECT_STREQ(px_textvalue(s), kNever);
  }
}

// After set-up the Royal Bank download state is empty: no init pending, no lock descriptor (-1)
// and no card ranges.
TEST(PxVal, RoyalBankSetupClearsDownloadFlags) {
  px_session s = session("RBank");
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->dll.flags.needs_init, 0);
  EXPECT_EQ(s->dll.flags.needs_init_time, 0);
  EXPECT_EQ(s->dll.flags.needs_init_valid, 0);
  EXPECT_EQ(s->dll.flags.needs_init_lockfd, -1);
  EXPECT_EQ(s->dll.ranges.valid, 0);
  EXPECT_EQ(s->dll.ranges.numranges, 0);
}

// ---------------------------------------------------------------------------
// Bounds: fields filled to their last byte without a NUL (as a damaged
// record could arrive) are read only within the record.  The record is
// filled with non-NUL bytes throughout, so a read that runs past a field's
// end runs off the allocation, which the sanitizer build reports.

template <size_t N>
void fill(char (&f)[N], char c) {
  // Fills every byte, leaving no terminating NUL.
  memset(f, c, N);
}

// Covers each processor with both variants, every call, and a set of rules called directly. The
// only answers allowed are 0 or 1, and the text must be empty or begin with "text {".
TEST(PxVal, UnterminatedFieldsAreReadWithinBounds) {
  for (const char *proc : kProcessors) {
    SCOPED_TRACE(proc);
    // Without its transaction code, SWACH refuses before reading any field.
    px_session s = session(proc, std::string(proc) == "SWACH" ? "TransactionCode=27" : "");
    ASSERT_NE(s, nullptr) << px_initerror;
    for (int variant = 0; variant < 2; ++variant) {
      // The record lives on the heap so that a read past its end leaves the allocation and the
      // sanitizer sees it.
      auto x = std::make_unique<px_xaction_rec>();
      memset(static_cast<void *>(x.get()), 'A', sizeof *x);
      // Variant 0 fills the card number with kVisa's leading digit and the auth code with blanks.
      // Variant 1 uses kMc's leading digit and letters, so the issuer and auth-code branches
      // differ between the two variants.
      fill(x->acc.card.num, variant == 0 ? '4' : '5');
      fill(x->acc.card.edate, '1');
      fill(x->acc.check.troutnum, '0');
      fill(x->acc.check.bankaccnum, '1');
      fill(x->acc.check.checknum, '2');
      fill(x->authcode, variant == 0 ? ' ' : 'A');
      // 0x01010101 is 16843009 cents, i.e. 168430.09.
      x->amount = 0x01010101;  // a valid amount without a zero byte
      Call calls[] = {Auth, Reverse, Sale, Return, Void, CardNum, Track1, Track2};
      for (Call c : calls) {
        int r = call(s, c, x.get());
        EXPECT_TRUE(r == 0 || r == 1);
        std::string t = px_textvalue(s);
        EXPECT_TRUE(t.empty() || t.rfind("text {", 0) == 0) << t;
      }
      // These rules run on every processor's session, whatever slots it has, so each of them meets
      // the unterminated fields.
      for (auto fn : {px_val_luhn, px_val_abacheck, px_val_expdate, px_val_southp_ccard, px_val_nash_sale,
                      px_val_utf_reverse, px_val_swach, px_val_telecheck}) {
        int r = fn(s, x.get());
        EXPECT_TRUE(r == 0 || r == 1);
      }
    }
  }
}

// A missing record is refused, never followed.
TEST(PxVal, NullRecordIsRefused) {
  // On every processor, each of the eight calls must answer 0 for a null record.
  for (const char *proc : kProcessors) {
    SCOPED_TRACE(proc);
    px_session s = session(proc);
    ASSERT_NE(s, nullptr) << px_initerror;
    for (Call c : {Auth, Reverse, Sale, Return, Void, CardNum, Track1, Track2}) EXPECT_EQ(call(s, c, nullptr), 0);
  }
}

}  // namespace
