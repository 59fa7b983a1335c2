// px_xaction_pack: the stored form of a transaction — a keyed record named
// by the invoice key, one key per stored field.  The key table below is the
// file format shared by every program: names, number formats, conditions
// and order (the order decides each bucket's chain order in the stream) are
// fixed.  Texts are read back cut to their field's capacity; a character is
// stored as the decimal value of its signed byte ('Y' is 89) whatever the
// platform's char signedness.
#include "px_xaction.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "px_keydb.h"
#include "wbz_util.h"

namespace {

enum class Kind { Int, Long, Char, Text };

// When a key is written (pack) and read (unpack).
enum class Cond { Always, NotEmpty, Card, Check, Ach, FmtCard, FmtCheck, Result };

struct Field {
  const char *key;
  Kind kind;
  Cond cond;
  size_t offset;
  size_t size;
};

// The storage kind follows from the member's type, so a table row cannot
// disagree with the record's layout.
template <typename T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, int>) {
    return Kind::Int;
  } else if constexpr (std::is_same_v<T, time_t>) {
    static_assert(sizeof(time_t) == sizeof(long), "times are stored as %ld");
    return Kind::Long;
  } else if constexpr (std::is_same_v<T, char>) {
    return Kind::Char;
  } else {
    static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>, "unsupported field type");
    return Kind::Text;
  }
}

#define PX_FIELD(key, cond, member)                                                                       \
  Field {                                                                                                 \
    key, kind_of<decltype(std::declval<px_xaction_rec &>().member)>(), Cond::cond,                        \
        offsetof(px_xaction_rec, member), sizeof(std::declval<px_xaction_rec &>().member)                 \
  }

constexpr Field kFields[] = {
    PX_FIELD("Amount", Always, amount),
    PX_FIELD("TaxAmount", Always, tax),
    PX_FIELD("DBType", Always, dbtype),
    PX_FIELD("SubtypePFlag", Always, subtype.pflag),
    PX_FIELD("SubtypePType", Always, subtype.ptype),
    PX_FIELD("SubtypeType", Always, subtype.type),
    PX_FIELD("SubtypeCode", Always, subtype.code),
    PX_FIELD("SubtypeFormat", Always, subtype.format),
    PX_FIELD("BatchNumber", Always, bnum),
    PX_FIELD("ItemNumber", Always, inum),
    PX_FIELD("ItemBeenSent", Always, sent),
    PX_FIELD("ItemCType", Always, counted),
    PX_FIELD("ProductName", Always, acc.check.product),
    PX_FIELD("CCTrack1", Always, track1),
    PX_FIELD("CCTrack2", Always, track2),
    PX_FIELD("PurchaseOrderNum", Always, purchaseorder),
    PX_FIELD("ShippingZipCode", Always, ship_zip),
    PX_FIELD("MCEncryption", Always, encryption),
    PX_FIELD("MCSETMerchant", Always, set_merchant),
    PX_FIELD("MCSETCardholder", Always, set_cardholder),
    PX_FIELD("CVV2Status", Always, cvv2.status),
    PX_FIELD("CVV2Value", Always, cvv2.val),
    PX_FIELD("CVV2ResultCode", Always, cvv2.code),
    PX_FIELD("Cookie1", NotEmpty, cookie1),
    PX_FIELD("Cookie2", NotEmpty, cookie2),
    PX_FIELD("Cookie3", NotEmpty, cookie3),
    PX_FIELD("CCNumber", Card, acc.card.num),
    PX_FIELD("CCExpDate", Card, acc.card.edate),
    PX_FIELD("ACHAccountName", Card, acc.check.accname),
    PX_FIELD("ChkTransRoutingNumber", Check, acc.check.troutnum),
    PX_FIELD("ChkBankAccountNumber", Check, acc.check.bankaccnum),
    PX_FIELD("ChkSequenceNumber", Check, acc.check.checknum),
    PX_FIELD("ACHTransRoutingNumber", Ach, acc.check.troutnum),
    PX_FIELD("ACHBankAccountNumber", Ach, acc.check.bankaccnum),
    PX_FIELD("ACHAccountName", Ach, acc.check.accname),
    PX_FIELD("ACHAccountType", Ach, acc.check.acctype),
    PX_FIELD("TimeCreated", Always, time.creat),
    PX_FIELD("TimeAuth", Always, time.auth),
    PX_FIELD("TimeReady", Always, time.ready),
    PX_FIELD("TimeDone", Always, time.done),
    PX_FIELD("EntrySource", Always, entrysource),
    PX_FIELD("RType", Always, rtype),
    PX_FIELD("RetailComment", FmtCard, data.retail.comment),
    PX_FIELD("RetailAVSFlag", FmtCard, data.retail.avsflag),
    PX_FIELD("RetailAVSCode", FmtCard, data.retail.avs_code),
    PX_FIELD("RetailAddress", FmtCard, data.retail.addr),
    PX_FIELD("RetailZipCode", FmtCard, data.retail.zip),
    PX_FIELD("RetailTransID", FmtCard, data.retail.trans_id),
    PX_FIELD("RetailMoTo", FmtCard, data.retail.moto),
    PX_FIELD("RetailAuthChar", FmtCard, data.retail.authchar),
    PX_FIELD("RetailAuthSourceChar", FmtCard, data.retail.authsrcchar),
    PX_FIELD("RetailAuthNetID", FmtCard, data.retail.authnetid),
    PX_FIELD("RetailCardType", FmtCard, data.retail.cardtype),
    PX_FIELD("CheckDVSFlag", FmtCheck, data.check.dvsflag),
    PX_FIELD("DriversLicenseNumber", FmtCheck, data.check.licensenum),
    PX_FIELD("DriversLicenseState", FmtCheck, data.check.licensestate),
    PX_FIELD("MAPPAuthCode", Always, authcode),
    PX_FIELD("MAPPValCode", Always, valcode),
    PX_FIELD("MAPPMSI", Always, msi),
    PX_FIELD("MAPPRetRef", Always, retref),
    PX_FIELD("MAPPDateStamp", Always, datestamp),
    PX_FIELD("MAPPPEM", Always, pem),
    PX_FIELD("HasResult", Always, hasresult),
    PX_FIELD("ResultFormat", Result, result.format),
    PX_FIELD("ResultACode", Result, result.acode),
    PX_FIELD("ResultRCode", Result, result.rcode),
    PX_FIELD("ResultRetry", Result, result.retry),
    PX_FIELD("ResultRCodeChar", Result, result.rcodec),
    PX_FIELD("ResultRCodeISO", Result, result.rcodeiso),
    PX_FIELD("ResultBatchNumber", Result, result.batchnum),
    PX_FIELD("ResultItemNumber", Result, result.itemnum),
    PX_FIELD("ResultAuthCode", Result, result.authcode),
    PX_FIELD("ResultValCode", Result, result.valcode),
    PX_FIELD("ResultDateStamp", Result, result.datestamp),
    PX_FIELD("ResultRetRef", Result, result.retref),
    PX_FIELD("ResultText", Result, result.text),
    PX_FIELD("ResultAVSCode", Result, result.data.retail.avs_code),
    PX_FIELD("ResultAuthChar", Result, result.data.retail.authchar),
    PX_FIELD("ResultAuthSourceChar", Result, result.data.retail.authsrcchar),
    PX_FIELD("ResultAuthNetID", Result, result.data.retail.authnetid),
    PX_FIELD("ResultCardType", Result, result.data.retail.cardtype),
    PX_FIELD("ResultTransID", Result, result.data.retail.transid),
    PX_FIELD("ResultMarketID", Result, result.data.retail.marketid),
};

#undef PX_FIELD

// The longest text a field's value can take: int and long in decimal with
// a sign, a character as its signed byte's value, a text its capacity.
constexpr size_t value_max(const Field &f) {
  switch (f.kind) {
    case Kind::Int: return 11;   // -2147483648
    case Kind::Long: return 20;  // -9223372036854775808
    case Kind::Char: return 4;   // -128
    case Kind::Text: return f.size - 1;
  }
  return 0;
}

// The stream: "TOLADB", "1", the invoice, each "key?value", "?.", every
// text NUL-terminated.  Every key counted, whether or not it applies.
constexpr size_t packed_max() {
  size_t n = sizeof "TOLADB" + sizeof "1" + sizeof(px_xaction_rec::data.retail.invoice) + sizeof "?.";
  for (const Field &f : kFields) n += std::char_traits<char>::length(f.key) + 1 + value_max(f) + 1;
  return n;
}
constexpr size_t kPackedMax = packed_max();

char *at(px_xaction x, const Field &f) { return reinterpret_cast<char *>(x) + f.offset; }

// A text field up to its NUL or its end, whichever comes first.
std::string text_at(px_xaction x, const Field &f) {
  const char *p = at(x, f);
  return std::string(p, strnlen(p, f.size));
}

// Whether the key belongs to the record, by the fields that decide it
// (all of them precede, in the table, the keys they govern).
bool applies(px_xaction x, const Field &f) {
  switch (f.cond) {
    case Cond::Always:
      return true;
    case Cond::NotEmpty:
      return at(x, f)[0] != '\0';
    case Cond::Card:
      return x->dbtype == PX_DBTYPE_CARD;
    case Cond::Check:
      return x->dbtype == PX_DBTYPE_CHECK;
    case Cond::Ach:
      return x->dbtype == PX_DBTYPE_ACH;
    case Cond::FmtCard:
      return x->subtype.format == PX_FORMAT_CARD;
    case Cond::FmtCheck:
      return x->subtype.format == PX_FORMAT_CHECK;
    case Cond::Result:
      return x->hasresult != 0;
  }
  return false;
}

bool put_field(px_keydbel db, px_xaction x, const Field &f) {
  switch (f.kind) {
    case Kind::Int: {
      int v;
      memcpy(&v, at(x, f), sizeof v);
      return px_keydb_putnum(db, f.key, v) == 1;
    }
    case Kind::Long: {
      time_t v;
      memcpy(&v, at(x, f), sizeof v);
      return px_keydb_putlong(db, f.key, static_cast<long>(v)) == 1;
    }
    case Kind::Char:
      return px_keydb_putbyte(db, f.key, static_cast<signed char>(*at(x, f))) == 1;
    case Kind::Text:
      return px_keydb_put(db, f.key, text_at(x, f).c_str()) == 1;
  }
  return false;
}

void get_field(px_keydbel db, px_xaction x, const Field &f) {
  switch (f.kind) {
    case Kind::Int: {
      int v = px_keydb_getnum(db, f.key);
      memcpy(at(x, f), &v, sizeof v);
      break;
    }
    case Kind::Long: {
      time_t v = static_cast<time_t>(px_keydb_getlong(db, f.key));
      memcpy(at(x, f), &v, sizeof v);
      break;
    }
    case Kind::Char:
      *at(x, f) = static_cast<char>(px_keydb_getbyte(db, f.key));
      break;
    case Kind::Text: {
      // Cut to the field's capacity; a missing key is an empty text.
      const char *v = px_keydb_get(db, f.key);
      size_t n = v ? strnlen(v, f.size - 1) : 0;
      if (n) memcpy(at(x, f), v, n);
      at(x, f)[n] = '\0';
      break;
    }
  }
}

// Owns a keyed record for the length of one call.
struct KeyDb {
  px_keydbel db;
  explicit KeyDb(px_keydbel d) : db(d) {}
  KeyDb(const KeyDb &) = delete;
  KeyDb &operator=(const KeyDb &) = delete;
  ~KeyDb() { px_keydb_destroy(db); }
};

int pack(char *buf, px_xaction xact, int len) {
  std::string name(wbz::view(xact->data.retail.invoice));
  KeyDb k(px_keydb_create_empty(name.c_str()));
  if (!k.db) return 0;
  for (const Field &f : kFields)
    if (applies(xact, f) && !put_field(k.db, xact, f)) return 0;
  return px_keydb_pack(k.db, buf, len);
}

int unpack(const char *buf, px_xaction xact, int len) {
  KeyDb k(px_keydb_unpack(buf, len));
  if (!k.db) return -1;
  wbz::copy(xact->data.retail.invoice, k.db->invoice);
  // Kind, format and result flag are read before the keys they govern.
  for (const Field &f : kFields)
    if (f.cond == Cond::NotEmpty || applies(xact, f)) get_field(k.db, xact, f);
  return 1;
}

}  // namespace

extern "C" {

int px_xaction_packed_max(void) { return static_cast<int>(kPackedMax); }

int px_xaction_pack(char *buf, px_xaction xact, int len) {
  if (!buf || !xact || len <= 0) return 0;
  try {
    return pack(buf, xact, len);
  } catch (...) {
    return 0;
  }
}

int px_xaction_unpack(const char *buf, px_xaction xact, int len) {
  if (!xact) return -1;
  memset(xact, 0, sizeof *xact);
  if (!buf || len <= 0) return -1;
  try {
    int r = unpack(buf, xact, len);
    if (r != 1) memset(xact, 0, sizeof *xact);
    return r;
  } catch (...) {
    memset(xact, 0, sizeof *xact);
    return -1;
  }
}

}  // extern "C"
