// px_api_query: px_status, px_lookup and px_count — where an invoice is,
// what the n-th transaction of a state is, and how many there are.  Nothing
// here changes a stored record.
//
// px_status and px_lookup read without queue locks: a transaction that
// another process moves meanwhile may be found in its old queue, or its
// item may be gone when it is read; a search that finds it nowhere looks
// again the other way (find).  A read that fails is never
// followed by an unpack, so a text never shows another transaction's data.
// Records are read with px_xaction_item's bound: a card record with its
// result is larger than the 2048 bytes such reads were once limited to.
// Before a search, a move of the invoice that a crash cut short is
// completed (px_move.h), and each queue's journal before it is listed or
// counted, so that a transaction is found, listed and counted once.
//
// Texts of a stored record are shown as px_add guarantees for new input:
// braces and control bytes of a damaged or foreign record become '?'.
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "px_api.h"
#include "px_api_text.h"
#include "px_outcome.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "px_xaction.h"
#include "px_xaction_item.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

// The search order of every state lookup: where a move leaves a copy in two
// queues, the first here wins.
constexpr int kSearchOrder[] = {PX_STATE_BAD,    PX_STATE_DONE, PX_STATE_READY,  PX_STATE_DENIED,
                                PX_STATE_REVIEW, PX_STATE_AUTH, PX_STATE_UNAUTH, PX_STATE_NEW};

struct Found {
  int state = PX_STATE_NONE;
  px_queue q = nullptr;
  px_queue_item qi = nullptr;
};

// With `held`, a queue whose key file of the invoice stands without an item
// to load (px_queue_holds_key) ends the search too, found without an item.
// "search:looked", a fault point, follows each look.
Found find_in(px_session sess, const char *inv, bool held, int bit) {
  struct Looked {
    ~Looked() { wbz::fault("search:looked"); }
  } looked;
  px_queue q = px_session_queue(sess, bit);
  // A queue without a key file of the invoice is passed over unlocked:
  // it holds no item of it (a put that makes one now races the search
  // as a locked find would).
  if (!q || !px_queue_has_key(q, inv)) return {};
  if (px_queue_item qi = px_queue_find_item(q, inv)) return {bit, q, qi};
  if (held && px_queue_holds_key(q, inv)) return {bit, q, nullptr};
  return {};
}

// A move puts into its target before it deletes from its source.  The
// search order passes a later state before an earlier one, so a move to a
// later state made during the search can slip between the two looks; the
// other order then finds it, as no single move can slip past both.  A
// move slips past a search only when every look at its target comes before
// every look at its source: the way back starts after the state looked at
// last, whose one look already follows the first look at every other.
Found find(px_session sess, const char *invoice, bool held = false) {
  const char *inv = invoice ? invoice : "";
  for (int bit : kSearchOrder)
    if (Found f = find_in(sess, inv, held, bit); f.state != PX_STATE_NONE) return f;
  for (auto it = std::next(std::rbegin(kSearchOrder)); it != std::rend(kSearchOrder); ++it)
    if (Found f = find_in(sess, inv, held, *it); f.state != PX_STATE_NONE) return f;
  return {};
}

// Cents as dollars with two decimals, "-12.50"; exact for every int.
std::string dollars(long long cents) {
  char buf[32];
  unsigned long long a = cents < 0 ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  snprintf(buf, sizeof buf, "%s%llu.%02llu", cents < 0 ? "-" : "", a / 100, a % 100);
  return buf;
}

// The caller's text echoed in a pair: its first 8 bytes, shown.
wbz::Text echoed(const char *invoice) {
  return wbz::in_pair("%s", std::string_view(invoice ? invoice : "").substr(0, 8));
}

// A text of a stored record in a pair.
void add_text(px_session sess, wbz::Literal key, const char *value) { px_text::add(sess, key, "%s", value); }

void add_time(px_session sess, wbz::Literal key, time_t t) {
  if (t == 0) return;
  px_text::add(sess, key, "%s", wbz_util_ctimestr(&t));
}

struct AvsWords {
  char code;
  const char *avs, *addr, *zip;
};

constexpr AvsWords kAvs[] = {
    {'5', "invalid response from processor", nullptr, nullptr},
    {'9', "invalid data", nullptr, nullptr},
    {'A', "fail", "ok", "fail"},
    {'E', "transaction ineligible", nullptr, nullptr},
    {'G', "record not found", nullptr, nullptr},
    {'N', "fail", "fail", "fail"},
    {'R', "reenter", nullptr, nullptr},
    {'S', "unsupported", nullptr, nullptr},
    {'U', "unavailable", nullptr, nullptr},
    {'W', "fail", "fail", "ok"},
    {'X', "ok", "ok", "ok"},
    {'Y', "ok", "ok", "partial"},
    {'Z', "fail", "fail", "partial"},
};

void add_avs(px_session sess, char code) {
  for (const auto &w : kAvs) {
    if (w.code != code) continue;
    px_text::add(sess, "avs", "%s", w.avs);
    if (w.addr) px_text::add(sess, "avs_addr", "%s", w.addr);
    if (w.zip) px_text::add(sess, "avs_zip", "%s", w.zip);
    return;
  }
  px_text::add(sess, "avs", "unknown status");
}

void add_cvv2(px_session sess, char code) {
  const char *word = "unknown status";
  switch (code) {
    case 'M': word = "ok"; break;
    case 'N': word = "fail"; break;
    case 'P': word = "not processed"; break;
    case 'S': word = "should be on card"; break;
    case 'U': word = "unavailable"; break;
    default: break;
  }
  px_text::add(sess, "cvv2", "%s", word);
}

const char *const kRtypes[] = {"mail", "phone", "recurring", "installment", "unknown", "retail", "test"};

void describe(px_session sess, const px_xaction_rec &x) {
  long long amount = x.amount;
  if (x.subtype.code == PX_CODE_RETURN) amount = -amount;
  if (x.subtype.code == PX_CODE_VOID || x.subtype.code == PX_CODE_REVERSE) amount = 0;
  px_text::add(sess, "invoice", "%s", x.data.retail.invoice);
  px_text::add(sess, "amount", "%s", dollars(amount));
  if (x.tax != 0) px_text::add(sess, "tax", "%s", dollars(x.tax));
  if (x.rtype >= 1 && x.rtype <= 7) px_text::add(sess, "type", "%s", kRtypes[x.rtype - 1]);
  if (x.entrysource == 1) px_text::add(sess, "entrysource", "merchant");
  if (x.entrysource == 2) px_text::add(sess, "entrysource", "customer");
  add_time(sess, "newtime", x.time.creat);
  add_time(sess, "authtime", x.time.auth);
  add_time(sess, "readytime", x.time.ready);
  add_time(sess, "donetime", x.time.done);
  // Unpacked texts are terminated within their fields.
  if (x.subtype.format == PX_FORMAT_CARD && x.data.retail.comment[0])
    add_text(sess, "comment", x.data.retail.comment);
  if (x.authcode[0]) add_text(sess, "acode", x.authcode);
  if (x.acc.check.accname[0]) add_text(sess, "accountname", x.acc.check.accname);
  if (x.acc.check.product[0]) add_text(sess, "product", x.acc.check.product);
  if (!x.hasresult) return;
  if (x.data.retail.avsflag) add_avs(sess, x.data.retail.avs_code);
  if (x.cvv2.status != 0) add_cvv2(sess, x.cvv2.code);
  // The host's text, which may echo the card number: six and four of it.
  px_text::add(sess, "result_text", "%s", x.result.text);
  if (x.result.rcodeiso[0]) add_text(sess, "result_iso", x.result.rcodeiso);
}

int status(px_session sess, const char *invoice) {
  px_move_settle_key(sess, invoice, nullptr);
  Found f = find(sess, invoice);
  if (f.state == PX_STATE_NONE) {
    px_text::append(sess, "invoice {%s} status {none}", echoed(invoice));
    return 0;
  }
  px_api::Item item(f.q, f.qi);
  px_text::append(sess, "status {%s} ", px_stat2str(f.state));
  px_xaction_rec x;
  bool ok = px_xaction_read_item(f.q, item.get(), &x) == PX_XREAD_OK;
  item.close();
  if (!ok) {
    // Only what the caller already knows: its own invoice key.
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(invoice, key);
    px_text::add(sess, "invoice", "%s", key);
    px_text::add(sess, "text", "unable to read transaction");
    return f.state;
  }
  describe(sess, x);
  return f.state;
}

px_outcome lookup(px_session sess, int type, int itemnum) {
  if (itemnum < 1) {
    px_text::append(sess, "Error: item number must be at least 1");
    return px_outcome::syntax;
  }
  if (type <= 0 || type > PX_STATE_BAD || (type & (type - 1)) != 0) {
    px_text::append(sess, "Error: invalid type");
    return px_outcome::syntax;
  }
  // Moves that a crash cut short are completed before the queue is listed
  // (where a lock is busy, its holder completes them itself).
  px_move_settle_all(sess, 0);
  px_queue q = px_session_queue(sess, type);
  px_xaction_rec x;
  int how = PX_XREAD_NONE;
  px_api::Item item(q, px_xaction_nth(q, itemnum, &x, &how));
  if (!item) {
    px_text::append(sess, "NONE");
    return px_outcome::ok;
  }
  if (how == PX_XREAD_UNUSABLE) {
    // It holds its place in the count, but names no transaction: the
    // listing goes on past it.
    px_text::set(sess, "text", "unable to read transaction");
    return px_outcome::queue_failed;
  }
  if (how == PX_XREAD_OK) {
    px_text::append(sess, wbz::in_pair("%s", x.data.retail.invoice));
  } else if (item.get()->primary_key) {
    // Unreadable record: the key it is filed under is its invoice key.
    px_text::append(sess, wbz::in_pair("%s", item.get()->primary_key));
  }
  return px_outcome::ok;
}

struct CountPair {
  int bit;
  const char *key;
};

constexpr CountPair kCounts[] = {
    {PX_STATE_NEW, "new"},       {PX_STATE_AUTH, "authorized"}, {PX_STATE_READY, "ready"},   {PX_STATE_DONE, "done"},
    {PX_STATE_UNAUTH, "unauthorized"}, {PX_STATE_DENIED, "denied"}, {PX_STATE_REVIEW, "review"}, {PX_STATE_BAD, "bad"},
};

int count(px_session sess, int type) {
  // Moves that a crash cut short are completed first: one could otherwise
  // land in a queue already counted.
  px_move_settle_all(sess, 1);
  long long total = 0;
  for (const auto &c : kCounts) {
    if (!(type & c.bit)) continue;
    px_queue q = px_session_queue(sess, c.bit);
    int n = 0;
    if (q) {
      px_api::QueueLock lock(q, sess);
      n = lock.held() ? px_queue_count(q) : -1;
    }
    if (n < 0) {
      // A count that cannot be made is no count of 0.
      px_text::clear(sess);
      px_text::set(sess, "text", "unable to count the %s queue", c.key);
      return PX_DATA_PROBLEM;
    }
    px_text::append(sess, "%s {%d} ", c.key, n);
    total += n;
  }
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

}  // namespace

extern "C" {

int px_api_findstate_held(px_session sess, const char *invoice) {
  if (!sess) return PX_STATE_NONE;
  Found f = find(sess, invoice);
  if (f.qi) px_queue_item_close(f.q, f.qi);
  return f.state;
}

int px_api_invoice_held(px_session sess, const char *invoice) {
  if (!sess) return PX_STATE_NONE;
  Found f = find(sess, invoice, true);
  if (f.qi) {
    px_queue_item_close(f.q, f.qi);
  } else if (f.state != PX_STATE_NONE) {
    // No item to show, but the key stands: the invoice may have been charged.
    wbz::log(4, "Transaction %s in the %s queue cannot be read; its invoice stays in use", invoice ? invoice : "",
             f.q->qname);
  }
  return f.state;
}

int px_api_new_alone(px_session sess, const char *invoice) {
  if (!sess || !sess->new_ || px_queue_journal_pending(sess->new_)) return 0;
  return px_api_new_only_keys(sess, invoice);
}

int px_api_new_only_keys(px_session sess, const char *invoice) {
  if (!sess || !sess->new_) return 0;
  for (int bit : kSearchOrder) {
    px_queue q = px_session_queue(sess, bit);
    if (bit != PX_STATE_NEW && q && px_queue_has_key(q, invoice ? invoice : "")) return 0;
  }
  return 1;
}

int px_api_findstate(px_session sess, const char *invoice) {
  if (!sess) return PX_STATE_NONE;
  px_move_settle_key(sess, invoice, nullptr);
  return px_api_findstate_held(sess, invoice);
}

int px_status(void *vsess, const char *invoice) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return status(sess, invoice);
  } catch (...) {
    px_text::set(sess, "text", "out of memory");
    return -8;
  }
}

int px_lookup(void *vsess, int type, int itemnum) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  try {
    return px_code(lookup(sess, type, itemnum));
  } catch (...) {
    px_text::set(sess, "text", "out of memory");
    return -8;
  }
}

int px_count(void *vsess, int type) {
  auto sess = static_cast<px_session>(vsess);
  if (int refused = px_api::begin(sess)) return refused;
  return count(sess, type);
}

}  // extern "C"
