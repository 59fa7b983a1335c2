// px_api_new: px_new creates a transaction under an invoice in the new
// queue; px_add sets one of its fields from text.
//
// Both hold the new queue's lock from their find to their store, so two
// calls on one configuration never interleave a fetch and a store, and
// px_new looks for the invoice under that lock: of two processes creating
// one invoice at once, the second finds the first one's item.  A queue
// whose key file of the invoice stands holds it even when its item cannot
// be read (px_api_invoice_held): a damaged record of a charged transaction
// never makes room for a second one.
//
// px_add's state search is the key files alone when they say that only the
// new queue can hold the invoice (px_api_new_alone, its journal looked at
// once the lock is taken: where it held anything, a move out of the queue
// may have been completed since the key files were read, and the full
// search decides); otherwise the full search.  Either way it takes no
// lock, so a transaction moved or removed before the lock is then found
// missing.  The field is stored by a put:
// the record takes the next item number, moving to the end of the queue's
// order, and a crash leaves the whole record before or after the field.
//
// Text from the application never carries control bytes into a stored
// record, nor braces into a field that a result text echoes: such a value
// is refused with the field's own refusal, before anything is changed.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "px_api.h"
#include "px_api_text.h"
#include "px_fields.h"
#include "px_outcome.h"
#include "px_session.h"
#include "px_xaction.h"
#include "px_xaction_item.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

// Refusal of one argument type.  Rows whose setter never refuses still
// refuse control bytes (and braces where the value is echoed), as syntax.
struct ArgRow {
  const char *text;
  px_outcome code;
  bool echoed;  // shown in a result text (status, receipt): no braces
};

const ArgRow kArgs[] = {
    /*  0 end           */ {nullptr, px_outcome::syntax, false},
    /*  1 amount        */ {"could not set amount", px_outcome::bad_value, false},
    /*  2 cardnum       */ {"could not set card number", px_outcome::bad_value, false},
    /*  3 expdate       */ {"could not set exp date", px_outcome::bad_value, false},
    /*  4 address       */ {"could not set address", px_outcome::syntax, false},
    /*  5 zipcode       */ {"could not set zip code", px_outcome::syntax, false},
    /*  6 comment       */ {"unable to set comment", px_outcome::bad_value, true},
    /*  7 type          */ {"invalid type", px_outcome::bad_value, false},
    /*  8 status        */ {nullptr, px_outcome::syntax, false},
    /*  9 troutnum      */ {"could not set transit/routing number", px_outcome::bad_value, false},
    /* 10 bankaccnum    */ {"could not set bank account number", px_outcome::bad_value, false},
    /* 11 checknum      */ {"could not set check number", px_outcome::bad_value, false},
    /* 12 licensenum    */ {"could not set drivers license number", px_outcome::syntax, true},
    /* 13 licensestate  */ {"unknown drivers license state", px_outcome::syntax, false},
    /* 14 accountname   */ {"could not set account name", px_outcome::bad_value, true},
    /* 15 accounttype   */ {"invalid account type", px_outcome::bad_value, false},
    /* 16 product       */ {"could not set product", px_outcome::bad_value, true},
    /* 17 acode         */ {"could not set authorization code", px_outcome::syntax, true},
    /* 18 tax           */ {"could not set tax", px_outcome::bad_value, false},
    /* 19 track1        */ {"could not set track 1", px_outcome::syntax, false},
    /* 20 track2        */ {"could not set track 2", px_outcome::syntax, false},
    /* 21 entrysource   */ {"could not set entry source", px_outcome::syntax, false},
    /* 22 purchaseorder */ {"could not set purchase order", px_outcome::syntax, true},
    /* 23 shipzipcode   */ {"could not set shipping zip code", px_outcome::syntax, false},
    /* 24 encryption    */ {"could not set cardholder-merchant encryption level", px_outcome::syntax, false},
    /* 25 setmerchant   */ {"could not set SET merchant", px_outcome::syntax, true},
    /* 26 setcardholder */ {"could not set SET cardholder", px_outcome::syntax, true},
    /* 27 cvv2          */ {"could not set CVV2 value", px_outcome::syntax, false},
};
constexpr int kArgCount = static_cast<int>(sizeof kArgs / sizeof kArgs[0]);
static_assert(kArgCount == 28, "one row per argument type");

struct Word {
  const char *word;
  int value;
};

constexpr Word kTypeWords[] = {{"mail", 1},    {"phone", 2},  {"recurring", 3}, {"installment", 4},
                               {"unknown", 5}, {"retail", 6}, {"test", 7},      {"ecommerce", 8}};
constexpr Word kAccountTypes[] = {{"dda", 1}, {"savings", 2}};

template <size_t N>
int word_value(const Word (&table)[N], const char *word) {
  for (const auto &w : table)
    if (wbz_util_strcasecmp(w.word, word) == 0) return w.value;
  return 0;
}

// Sets field `argtype` of `x` from `argval`; 1 when set, 0 when refused.
int apply(px_session sess, px_xaction x, int argtype, const char *argval) {
  const char *v = argval ? argval : "";
  switch (argtype) {
    case PX_ARG_AMOUNT: {
      long cents = px_parsemoney(v);
      return cents >= 0 && px_xaction_setamount(x, cents);
    }
    case PX_ARG_CARDNUM: return px_xaction_setcardnum(x, argval);
    case PX_ARG_EXPDATE: return px_xaction_setedate(x, argval);
    case PX_ARG_ADDRESS: return px_xaction_retail_setaddr(x, argval);
    case PX_ARG_ZIPCODE: return px_xaction_retail_setzip(x, argval);
    case PX_ARG_COMMENT: return px_xaction_retail_setcomment(x, argval);
    case PX_ARG_TYPE: {
      int t = word_value(kTypeWords, v);
      return t != 0 && px_xaction_retail_settype(x, t);
    }
    case PX_ARG_TROUTNUM: return px_xaction_settroutnum(x, argval);
    case PX_ARG_BANKACCNUM: return px_xaction_setbankaccnum(x, argval);
    case PX_ARG_CHECKNUM: return px_xaction_setchecknum(x, argval);
    case PX_ARG_LICENSENUM: return px_xaction_check_setlicensenum(x, argval);
    case PX_ARG_LICENSESTATE: {
      const char *code = px_statecode(sess, v);
      return code != nullptr && px_xaction_check_setlicensestate(x, code);
    }
    case PX_ARG_ACCOUNTNAME: return px_xaction_setaccname(x, argval);
    case PX_ARG_ACCOUNTTYPE: {
      int t = word_value(kAccountTypes, v);
      return t != 0 && px_xaction_setacctype(x, t);
    }
    case PX_ARG_PRODUCT: return px_xaction_setproduct(x, argval);
    case PX_ARG_ACODE: return px_xaction_retail_setacode(x, argval);
    case PX_ARG_TAX: {
      long cents = px_parsemoney(v);
      return cents >= 0 && px_xaction_settax(x, cents);
    }
    case PX_ARG_TRACK1: return px_xaction_settrack1(x, argval);
    case PX_ARG_TRACK2: return px_xaction_settrack2(x, argval);
    case PX_ARG_ENTRYSOURCE: return px_xaction_setentrysource(x, argval);
    case PX_ARG_PURCHASEORDER: return px_xaction_setpurchaseorder(x, argval);
    case PX_ARG_SHIPZIPCODE: return px_xaction_setshipzip(x, argval);
    case PX_ARG_ENCRYPTION: return px_xaction_setencryption(x, argval);
    case PX_ARG_SETMERCHANT: return px_xaction_setsetmerchant(x, argval);
    case PX_ARG_SETCARDHOLDER: return px_xaction_setsetcardholder(x, argval);
    case PX_ARG_CVV2: return px_xaction_setcvv2(x, argval);
    default: return 0;
  }
}

// ok when the field was set; otherwise its refusal, written to the text.
px_outcome set_field(px_session sess, px_xaction x, int argtype, const char *argval) {
  if (argtype < 1 || argtype >= kArgCount || !kArgs[argtype].text) {
    px_text::set(sess, "text", "unrecognized argument type");
    return px_outcome::syntax;
  }
  const ArgRow &row = kArgs[argtype];
  bool refused = px_api::has_control(argval) || (row.echoed && px_api::has_brace(argval)) ||
                 !apply(sess, x, argtype, argval);
  if (!refused) return px_outcome::ok;
  px_text::set(sess, "text", "%s", row.text);
  return row.code;
}

px_outcome in_use(px_session sess) {
  px_text::set(sess, "text", "invoice already in use");
  return px_outcome::duplicate;
}

px_outcome create(px_session sess, const char *invoice) {
  const char *const name = invoice ? invoice : "";
  // A move of the invoice that a crash cut short needs no completing here:
  // its copy in either queue is found, and the invoice is in use.
  px_xaction_rec x;
  memset(&x, 0, sizeof x);
  switch (sess->dbtype) {
    case PX_DBTYPE_CARD: px_xaction_retail_init(&x); break;
    case PX_DBTYPE_CHECK: px_xaction_check_init(&x); break;
    case PX_DBTYPE_ACH: px_xaction_ach_init(&x); break;
    default: break;
  }
  if (px_api::has_control(invoice) || !px_xaction_retail_setinvoice(&x, invoice)) {
    if (px_api_invoice_held(sess, invoice) != PX_STATE_NONE) return in_use(sess);
    px_text::set(sess, "text", "could not set invoice");
    return px_outcome::bad_value;
  }
  x.time.creat = wbz::wall();
  std::vector<char> buf(static_cast<size_t>(px_xaction_packed_max()));
  int len = px_xaction_pack(buf.data(), &x, static_cast<int>(buf.size()));
  if (len <= 0) {
    wbz::log(4, "Unable to prepare transaction %s for storage", name);
    return px_outcome::system;
  }
  // Written and forced before the lock: under it, the put only names it.
  px_queue_stage(sess->new_, buf.data(), len, x.data.retail.invoice);
  px_api::QueueLock lock(sess->new_, sess);
  if (!lock.held()) {
    px_queue_unstage(sess->new_);
    wbz::log_sys(4, "Unable to lock database to store transaction %s", name);
    return px_outcome::queue_failed;
  }
  // Searched under the lock: of two processes creating one invoice at
  // once, the second finds the first one's item.
  if (px_api_invoice_held(sess, invoice) != PX_STATE_NONE) {
    lock.release();
    px_queue_unstage(sess->new_);
    return in_use(sess);
  }
  int err = -1;  // the put's system error, when it failed
  if (px_queue_put(sess->new_, buf.data(), len, x.data.retail.invoice) < 1) {
    err = errno;
    wbz::log_sys(4, "Unable to insert transaction %s into database", name);
  }
  if (lock.release() != 0) wbz::log_sys(3, "Unable to unlock database after storing transaction %s", name);
  if (err < 0) return px_outcome::ok;
  px_text::set_failed(sess, "text", "unable to insert transaction into database", err);
  return px_outcome::system;
}

// The refusal of a transaction that is not in the new queue; ok when the
// full search finds it there after all.
px_outcome not_new(px_session sess, const char *invoice) {
  int state = px_api_findstate(sess, invoice);
  if (state == PX_STATE_NONE) {
    px_text::set(sess, "text", "no such transaction");
    return px_outcome::no_such;
  }
  if (state != PX_STATE_NEW) {
    px_text::set(sess, "text", "not valid for this transaction");
    return px_outcome::wrong_state;
  }
  return px_outcome::ok;
}

px_outcome add(px_session sess, const char *invoice, int argtype, const char *argval) {
  const char *const name = invoice ? invoice : "";
  px_queue q = sess->new_;
  // The key files first: the full search only when they do not say new.
  bool by_keys = q && px_api_new_only_keys(sess, invoice) && px_queue_has_key(q, invoice);
  for (;;) {
    if (!by_keys)
      if (px_outcome refused = not_new(sess, invoice); !px_ok(refused)) return refused;
    px_text::clear(sess);
    bool journal = false;
    px_api::QueueLock lock(q, sess, &journal);
    if (!lock.held()) {
      wbz::log_sys(4, "Unable to lock database to update transaction %s", name);
      px_text::set(sess, "text", "unable to lock database");
      return px_outcome::queue_failed;
    }
    if (by_keys && journal) {
      // A move out of the queue was under way or cut short: the key files
      // read before the lock may no longer tell.
      by_keys = false;
      continue;
    }
    px_xaction_rec x;
    int how = PX_XREAD_NONE;
    px_api::Item item(q, px_xaction_find(q, invoice, &x, &how));
    if (!item && by_keys && px_queue_has_key(q, invoice)) {
      // A key file of no item: the full search, which finds none there.
      by_keys = false;
      continue;
    }
    if (!item) {
      const int err = px_queue_system_error();
      errno = err;
      if (err)
        wbz::log_sys(4, "Unable to find transaction %s", name);
      else
        wbz::log(4, "Unable to find transaction %s", name);
      px_text::set_failed(sess, "text", "unable to find transaction", err);
      return px_outcome::queue_failed;
    }
    if (how == PX_XREAD_FETCH) {
      wbz::log(4, "Unable to fetch transaction %s", name);
      px_text::set(sess, "text", "unable to fetch transaction");
      return px_outcome::queue_failed;
    }
    if (how != PX_XREAD_OK) {
      wbz::log(4, "Problem unpacking transaction %s", name);
      px_text::set(sess, "text", "unable to unpack transaction");
      return px_outcome::damaged;
    }
    item.close();
    px_outcome result = set_field(sess, &x, argtype, argval);
    if (!px_ok(result)) return result;  // nothing is stored
    std::vector<char> buf(static_cast<size_t>(px_xaction_packed_max()));
    int len = px_xaction_pack(buf.data(), &x, static_cast<int>(buf.size()));
    if (len <= 0) {
      wbz::log(4, "Unable to prepare transaction %s for storage", name);
      return px_outcome::system;
    }
    if (px_queue_put(q, buf.data(), len, x.data.retail.invoice) < 1) {
      const int err = errno;
      wbz::log_sys(4, "Unable to insert transaction %s into database", name);
      px_text::set_failed(sess, "text", "unable to insert transaction into database", err);
      return px_outcome::queue_failed;
    }
    return px_outcome::ok;
  }
}

}  // namespace

extern "C" {

int px_new(void *vsess, const char *invoice) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return px_code(create(sess, invoice));
  } catch (...) {
    px_text::set(sess, "text", "out of memory");
    return px_code(px_outcome::no_resource);
  }
}

int px_add(void *vsess, const char *invoice, int argtype, const char *argval) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return px_code(add(sess, invoice, argtype, argval));
  } catch (...) {
    px_text::set(sess, "text", "out of memory");
    return px_code(px_outcome::no_resource);
  }
}

}  // extern "C"
