// px_xaction: the transaction record's life in memory — creation, the
// per-kind initialisations, the field setters and the copying of a
// processor's result.  Setters return 1 when the value is stored (or the
// field belongs to another record kind and is left alone) and 0 when the
// value is refused, in which case the field keeps its old value.  A null
// text counts as empty, except where the setter refuses it.  Card and check
// account data are separate members: no setter of one touches the other.
#include "px_xaction.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "px_fields.h"
#include "px_queue.h"
#include "wbz_util.h"

namespace {

constexpr long kMaxAmount = 99999999;  // cents
constexpr size_t kTrackLen = 80;
constexpr size_t kCardDigits = 19;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view text_of(const char *s) { return std::string_view(s ? s : ""); }

// The characters of `s` for which keep() holds, at most `limit` of them.
template <typename Keep>
std::string kept(std::string_view s, Keep keep, size_t limit) {
  std::string out;
  for (char c : s) {
    if (out.size() >= limit) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

std::string digits(const char *s, size_t limit) { return kept(text_of(s), is_digit, limit); }

// Letters and digits among the first `window` characters, at most `limit`.
std::string alnums_in(const char *s, size_t window, size_t limit) {
  return kept(text_of(s).substr(0, window), is_alnum, limit);
}

bool is_card(px_xaction x) { return x->dbtype == PX_DBTYPE_CARD; }
bool is_check(px_xaction x) { return x->dbtype == PX_DBTYPE_CHECK; }
bool is_ach(px_xaction x) { return x->dbtype == PX_DBTYPE_ACH; }

void set_subtype(px_xaction x, int pflag, int ptype, int type, int code, int format) {
  x->subtype.pflag = pflag;
  x->subtype.ptype = ptype;
  x->subtype.type = type;
  x->subtype.code = code;
  x->subtype.format = format;
}

// Expiry YYMM at `yymm` (four digits) stored as MMYY; false when the four
// characters are not there or are not digits.
bool set_expiry_yymm(px_xaction x, std::string_view yymm) {
  if (yymm.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!is_digit(yymm[i])) return false;
  char mmyy[4] = {yymm[2], yymm[3], yymm[0], yymm[1]};
  wbz::copy(x->acc.card.edate, std::string_view(mmyy, 4));
  return true;
}

// Copies a result into the record; without one, clears the fields that a
// result would have filled.
void copy_result(px_xaction x, px_result r) {
  auto &retail = x->data.retail;
  if (!r) {
    retail.trans_id[0] = '\0';
    retail.authchar = '\0';
    retail.authsrcchar = '\0';
    retail.authnetid[0] = '\0';
    retail.cardtype[0] = '\0';
    x->authcode[0] = '\0';
    x->valcode[0] = '\0';
    x->retref[0] = '\0';
    x->datestamp[0] = '\0';
    x->msi = '\0';
    return;
  }
  x->hasresult = 1;
  if (r != &x->result) x->result = *r;
  const auto &rr = r->data.retail;
  // Decoders fill fixed arrays: copy by view so an unterminated one is cut.
  wbz::copy(retail.trans_id, wbz::view(rr.transid));
  retail.authchar = rr.authchar;
  retail.authsrcchar = rr.authsrcchar;
  wbz::copy(retail.authnetid, wbz::view(rr.authnetid));
  wbz::copy(retail.cardtype, wbz::view(rr.cardtype));
  retail.avs_code = rr.avs_code;
  x->cvv2.code = r->cvv2.code;
  x->msi = rr.marketid;
  // An approval code set through the API stays when the reply has none.
  if (r->authcode[0]) wbz::copy(x->authcode, wbz::view(r->authcode));
  wbz::copy(x->valcode, wbz::view(r->valcode));
  wbz::copy(x->retref, wbz::view(r->retref));
  wbz::copy(x->datestamp, wbz::view(r->datestamp));
  x->pem = r->pem;
  wbz::copy(x->cookie1, wbz::view(r->cookie1));
  wbz::copy(x->cookie2, wbz::view(r->cookie2));
  wbz::copy(x->cookie3, wbz::view(r->cookie3));
}

// Runs a setter body; running out of memory refuses the value.
template <typename F>
int guarded(px_xaction x, F body) {
  if (!x) return 0;
  try {
    return body();
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

px_xaction px_xaction_create(void) { return static_cast<px_xaction>(calloc(1, sizeof(px_xaction_rec))); }

void px_xaction_destroy(px_xaction xaction) { free(xaction); }

int px_xaction_retail_init(px_xaction xaction) {
  if (!xaction) return 0;
  xaction->dbtype = PX_DBTYPE_CARD;
  set_subtype(xaction, 42, 1, 0, PX_CODE_AUTH, PX_FORMAT_CARD);
  memset(&xaction->data.retail, 0, sizeof xaction->data.retail);
  return 1;
}

int px_xaction_check_init(px_xaction xaction) {
  if (!xaction) return 0;
  xaction->dbtype = PX_DBTYPE_CHECK;
  set_subtype(xaction, 1, 1, 0, PX_CODE_AUTH, PX_FORMAT_CHECK);
  memset(&xaction->data.check, 0, sizeof xaction->data.check);
  return 1;
}

int px_xaction_ach_init(px_xaction xaction) {
  if (!xaction) return 0;
  xaction->dbtype = PX_DBTYPE_ACH;
  set_subtype(xaction, 1, 1, 0, PX_CODE_SALE, PX_FORMAT_ACH);
  memset(&xaction->data.check, 0, sizeof xaction->data.check);
  return 1;
}

int px_xaction_setamount(px_xaction xact, long amnt) {
  if (!xact || amnt < 1 || amnt > kMaxAmount) return 0;
  xact->amount = static_cast<int>(amnt);
  return 1;
}

int px_xaction_settax(px_xaction xact, long tax) {
  if (!xact || tax < 1 || tax > kMaxAmount) return 0;
  xact->tax = static_cast<int>(tax);
  return 1;
}

int px_xaction_setcardnum(px_xaction xact, const char *cardnum) {
  return guarded(xact, [&] {
    if (is_card(xact)) wbz::copy(xact->acc.card.num, digits(cardnum, kCardDigits));
    return 1;
  });
}

int px_xaction_setedate(px_xaction xact, const char *edate) {
  return guarded(xact, [&] {
    if (!is_card(xact)) return 1;
    std::string d = digits(edate, 5);
    if (d.size() != 4) return 0;
    wbz::copy(xact->acc.card.edate, d);
    return 1;
  });
}

int px_xaction_settroutnum(px_xaction xact, const char *troutnum) {
  return guarded(xact, [&] {
    if (is_check(xact) || is_ach(xact)) wbz::copy(xact->acc.check.troutnum, digits(troutnum, 9));
    return 1;
  });
}

int px_xaction_setbankaccnum(px_xaction xact, const char *bankaccnum) {
  return guarded(xact, [&] {
    if (is_check(xact) || is_ach(xact)) wbz::copy(xact->acc.check.bankaccnum, digits(bankaccnum, 18));
    return 1;
  });
}

int px_xaction_setchecknum(px_xaction xact, const char *checknum) {
  return guarded(xact, [&] {
    if (is_check(xact)) wbz::copy(xact->acc.check.checknum, digits(checknum, 10));
    return 1;
  });
}

int px_xaction_setaccname(px_xaction xact, const char *accname) {
  if (!xact) return 0;
  if (is_card(xact) || is_ach(xact)) wbz::copy(xact->acc.check.accname, accname);
  return 1;
}

int px_xaction_setacctype(px_xaction xact, int type) {
  if (!xact) return 0;
  if (is_ach(xact)) xact->acc.check.acctype = type;
  return 1;
}

int px_xaction_setproduct(px_xaction xact, const char *product) {
  if (!xact) return 0;
  wbz::copy(xact->acc.check.product, product);
  return 1;
}

int px_xaction_settrack1(px_xaction xact, const char *track1) {
  if (!xact) return 0;
  wbz::copy(xact->track1, text_of(track1).substr(0, kTrackLen));
  std::string_view t = wbz::view(xact->track1);
  // The number runs from after the format code to the first non-digit.
  size_t end = 1;
  while (end < t.size() && is_digit(t[end])) ++end;
  std::string_view number = t.substr(t.empty() ? 0 : 1, end - 1);
  wbz::copy(xact->acc.card.num, number.substr(0, kCardDigits));
  // The expiry follows the '^' that ends the name.
  if (end < t.size()) {
    size_t caret = t.find('^', end + 1);
    if (caret != std::string_view::npos) set_expiry_yymm(xact, t.substr(caret + 1));
  }
  return 1;
}

int px_xaction_settrack2(px_xaction xact, const char *track2) {
  if (!xact) return 0;
  wbz::copy(xact->track2, text_of(track2).substr(0, kTrackLen));
  std::string_view t = wbz::view(xact->track2);
  size_t end = 0;
  while (end < t.size() && is_digit(t[end])) ++end;
  wbz::copy(xact->acc.card.num, t.substr(0, end < kCardDigits ? end : kCardDigits));
  // One separator, then YYMM.
  if (end < t.size()) set_expiry_yymm(xact, t.substr(end + 1));
  return 1;
}

int px_xaction_setentrysource(px_xaction xact, const char *entry) {
  if (!xact || !entry) return 0;
  if (wbz_util_strcasecmp(entry, "merchant") == 0)
    xact->entrysource = 1;
  else if (wbz_util_strcasecmp(entry, "customer") == 0)
    xact->entrysource = 2;
  else
    return 0;
  return 1;
}

int px_xaction_setencryption(px_xaction xact, const char *argval) {
  if (!xact || !argval) return 0;
  if (wbz_util_strcasecmp(argval, "no") == 0)
    xact->encryption = 0;
  else if (wbz_util_strcasecmp(argval, "yes") == 0)
    xact->encryption = 1;
  else
    return 0;
  return 1;
}

int px_xaction_setsetmerchant(px_xaction xact, const char *val) {
  if (!xact) return 0;
  wbz::copy(xact->set_merchant, val);
  return 1;
}

int px_xaction_setsetcardholder(px_xaction xact, const char *val) {
  if (!xact) return 0;
  wbz::copy(xact->set_cardholder, val);
  return 1;
}

int px_xaction_setpurchaseorder(px_xaction xact, const char *val) {
  if (!xact) return 0;
  wbz::copy(xact->purchaseorder, val);
  return 1;
}

int px_xaction_setshipzip(px_xaction xaction, const char *zipcode) {
  return guarded(xaction, [&] {
    wbz::copy(xaction->ship_zip, alnums_in(zipcode, 24, 9));
    return 1;
  });
}

int px_xaction_setcvv2(px_xaction xact, const char *val) {
  return guarded(xact, [&] {
    std::string_view v = text_of(val);
    int status;
    if (v.empty())
      status = 0;
    else if (wbz_util_strcasecmp(val, "none") == 0)
      status = 1;
    else if (wbz_util_strcasecmp(val, "illegible") == 0)
      status = 3;
    else if (wbz_util_strcasecmp(val, "notprinted") == 0)
      status = 4;
    else
      status = 2;
    if (status != 2) {
      // No value given: none is kept, not even an earlier one.
      xact->cvv2.status = status;
      xact->cvv2.val[0] = '\0';
      return 1;
    }
    std::string d = digits(val, 4);
    if (d.empty()) return 0;
    xact->cvv2.status = 2;
    wbz::copy(xact->cvv2.val, d);
    return 1;
  });
}

int px_xaction_retail_setaddr(px_xaction xaction, const char *addr) {
  return guarded(xaction, [&] {
    wbz::copy(xaction->data.retail.addr, digits(addr, 20));
    xaction->data.retail.avsflag = 1;
    return 1;
  });
}

int px_xaction_retail_setzip(px_xaction xaction, const char *zipcode) {
  return guarded(xaction, [&] {
    wbz::copy(xaction->data.retail.zip, alnums_in(zipcode, 24, 9));
    xaction->data.retail.avsflag = 1;
    return 1;
  });
}

int px_xaction_retail_setinvoice(px_xaction x, const char *invoice) {
  if (!x || !invoice) return 0;
  px_queue_invoicekey(invoice, x->data.retail.invoice);
  return 1;
}

int px_xaction_retail_setcomment(px_xaction x, const char *comment) {
  if (!comment) return 0;
  return guarded(x, [&] {
    std::string c(comment);
    px_etc_alphanum(c.data(), 25);
    wbz::copy(x->data.retail.comment, c.c_str());
    return 1;
  });
}

int px_xaction_retail_settype(px_xaction x, int type) {
  if (!x) return 0;
  x->rtype = type;
  switch (type) {
    case 1:
    case 2:
      x->data.retail.moto = '1';
      break;
    case 3:
      x->data.retail.moto = '2';
      break;
    case 4:
      x->data.retail.moto = '3';
      break;
    case 5:
      x->data.retail.moto = '4';
      break;
    default:
      x->data.retail.moto = '\0';
      break;
  }
  return 1;
}

int px_xaction_retail_setacode(px_xaction x, const char *acode) {
  if (!x) return 0;
  wbz::copy(x->authcode, text_of(acode).substr(0, 8));
  return 1;
}

int px_xaction_check_setlicensenum(px_xaction xaction, const char *licensenum) {
  return guarded(xaction, [&] {
    auto keep = [](char c) { return c == '*' || is_alnum(c); };
    wbz::copy(xaction->data.check.licensenum, kept(text_of(licensenum).substr(0, 24), keep, 24));
    xaction->data.check.dvsflag = 1;
    return 1;
  });
}

int px_xaction_check_setlicensestate(px_xaction xaction, const char *licensestate) {
  return guarded(xaction, [&] {
    wbz::copy(xaction->data.check.licensestate, alnums_in(licensestate, 2, 2));
    xaction->data.check.dvsflag = 1;
    return 1;
  });
}

int px_xaction_retail_auth2ticket(px_xaction x, px_result r) {
  if (!x) return 0;
  copy_result(x, r);
  if (x->subtype.code != PX_CODE_AUTH) return 0;
  x->subtype.ptype = 3;
  x->subtype.type = 2;
  x->subtype.code = PX_CODE_SALE;
  return 1;
}

int px_xaction_retail_ready2done(px_xaction x, px_result r) {
  if (!x) return 0;
  if (r) copy_result(x, r);
  return 1;
}

// What copy_result takes from a result, read back from the record it went
// into: the result itself, and what copy_result keeps only in the record.
// Keep the two in step.
int px_xaction_retail_answer_of(px_xaction x, px_result r) {
  if (!x || !r) return 0;
  *r = x->result;
  r->cvv2.code = x->cvv2.code;
  r->pem = x->pem;
  wbz::copy(r->cookie1, wbz::view(x->cookie1));
  wbz::copy(r->cookie2, wbz::view(x->cookie2));
  wbz::copy(r->cookie3, wbz::view(x->cookie3));
  return 1;
}

// The inverse of copy_result: keep the two in step.
int px_xaction_retail_kept_result(px_xaction x, px_result r) {
  if (!x || !r) return 0;
  *r = x->result;
  auto &rr = r->data.retail;
  const auto &retail = x->data.retail;
  wbz::copy(rr.transid, wbz::view(retail.trans_id));
  rr.authchar = retail.authchar;
  rr.authsrcchar = retail.authsrcchar;
  wbz::copy(rr.authnetid, wbz::view(retail.authnetid));
  wbz::copy(rr.cardtype, wbz::view(retail.cardtype));
  rr.avs_code = retail.avs_code;
  r->cvv2.code = x->cvv2.code;
  rr.marketid = x->msi;
  wbz::copy(r->authcode, wbz::view(x->authcode));
  wbz::copy(r->valcode, wbz::view(x->valcode));
  wbz::copy(r->retref, wbz::view(x->retref));
  wbz::copy(r->datestamp, wbz::view(x->datestamp));
  r->pem = x->pem;
  wbz::copy(r->cookie1, wbz::view(x->cookie1));
  wbz::copy(r->cookie2, wbz::view(x->cookie2));
  wbz::copy(r->cookie3, wbz::view(x->cookie3));
  return 1;
}

}  // extern "C"
