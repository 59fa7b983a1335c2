// rbank_rules_cmd: Royal Bank "receipt" (the customer receipt of an answered
// transaction, in the processor's fixed layout) and "initialize" (the next
// connection starts the terminal initialization from its first phase).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "px_api_text.h"
#include "px_cmd.h"
#include "px_dll.h"
#include "px_xaction_item.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

// The states that hold an answered transaction, in search order.
struct Answered {
  px_queue px_session_rec::*queue;
  int state;
};
constexpr Answered kAnswered[] = {
    {&px_session_rec::auth, PX_STATE_AUTH},     {&px_session_rec::review, PX_STATE_REVIEW},
    {&px_session_rec::done, PX_STATE_DONE},     {&px_session_rec::denied, PX_STATE_DENIED},
    {&px_session_rec::bad, PX_STATE_BAD},
};

std::string comment_unescaped(std::string_view c) {
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] != '\\') {
      out.push_back(c[i]);
    } else if (i + 1 < c.size()) {
      ++i;
      out.push_back(c[i] == 'n' ? '\n' : c[i]);
    }  // a backslash at the very end is dropped
  }
  return out;
}

const char *type_word(int code, int state) {
  switch (code) {
    case PX_CODE_AUTH: return "Pre-Auth";
    case PX_CODE_SALE:
      return state == PX_STATE_AUTH || state == PX_STATE_DENIED ? "Pre-Auth" : "Pre-Auth Advice";
    case PX_CODE_REVERSE: return "Reversal";
    case PX_CODE_RETURN: return "Refund";
    case PX_CODE_VOID: return "Refund Correction";
    default: return "Unknown";
  }
}

const char *brand(px_session sess, const char *cardnum) {
  static const struct {
    const char *type;
    const char *word;
  } kBrands[] = {{"V ", "VISA"}, {"M ", "MASTERCARD"}, {"DC", "DINERS CLUB"}, {"AX", "AMERICAN EXPRESS"},
                 {"C1", "ENROUTE"}};
  const _px_dll_range *r = px_rbank_dll_findrange(sess, cardnum);
  if (!r) return "UNKNOWN";
  for (const auto &b : kBrands) {
    if (strcmp(r->servicetype, b.type) == 0) return b.word;
  }
  return "UNKNOWN";
}

// Every digit but the last four becomes '*'.
std::string masked(std::string_view num) {
  size_t digits = 0;
  for (char ch : num) digits += ch >= '0' && ch <= '9';
  std::string out(num);
  size_t seen = 0;
  for (char &ch : out) {
    if (ch < '0' || ch > '9') continue;
    if (++seen + 4 <= digits) ch = '*';
  }
  return out;
}

std::string expiry(std::string_view e) {
  if (e.size() < 4) return std::string(e);
  return std::string(e.substr(0, 2)) + "/" + std::string(e.substr(2));
}

bool two_digits(std::string_view s, size_t at, int &v) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// YYMMDDhhmmss as "27 Mar '00, 14:22:05".  A stamp that is not twelve
// digits with a month of 01..12 shows nothing.
std::string date_time(std::string_view stamp) {
  if (stamp.size() <= 11) return "";
  int yy, mm, dd, h, m, s;
  if (!two_digits(stamp, 0, yy) || !two_digits(stamp, 2, mm) || !two_digits(stamp, 4, dd) ||
      !two_digits(stamp, 6, h) || !two_digits(stamp, 8, m) || !two_digits(stamp, 10, s) || mm < 1 || mm > 12) {
    return "";
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%d %s '%02d, ", dd, wbz_util_shortmonths[mm - 1], yy);
  std::string out = buf;
  out.append(stamp.substr(6, 2)).append(":").append(stamp.substr(8, 2)).append(":").append(stamp.substr(10, 2));
  return out;
}

std::string amount_text(int cents) {
  long long a = cents;
  const char *sign = a < 0 ? "-" : "";
  if (a < 0) a = -a;
  char buf[48];
  snprintf(buf, sizeof buf, "%s%lld.%02lld", sign, a / 100, a % 100);
  return buf;
}

px_outcome receipt(px_session sess, const char *argval) {
  if (!argval) {
    px_text::set(sess, "text", "the receipt command requires an invoice");
    return px_outcome::syntax;
  }
  // Read without queue locks, as px_status does.
  px_queue_item item = nullptr;
  px_queue q = nullptr;
  int state = 0, how = PX_XREAD_NONE;
  px_xaction_rec x;
  for (const auto &a : kAnswered) {
    q = sess->*a.queue;
    if ((item = px_xaction_find(q, argval, &x, &how)) != nullptr) {
      state = a.state;
      break;
    }
  }
  if (!item) {
    px_text::set(sess, "text", "bad invoice");
    return px_outcome::no_such;
  }
  px_queue_item_close(q, item);
  if (how != PX_XREAD_OK) {
    wbz::log(4, "receipt: the stored transaction cannot be read");
    px_text::set(sess, "text", "bad invoice");
    return px_outcome::bad_invoice;
  }

  // Every value shown inside the receipt's braces; the comment's lines
  // apart, each a value, the line breaks the receipt's own.
  wbz::Text r = wbz::text("text {ok} status {%s} receipt {\n", px_stat2str(state));
  r += wbz::in_pair("%s\n%s\n%s, %s %s\n\n", wbz::view(sess->mercname), wbz::view(sess->streetname),
                    wbz::view(sess->cityname), wbz::view(sess->statename), wbz::view(sess->citycode));
  if (sess->mercomment[0]) {
    const std::string comment = comment_unescaped(wbz::view(sess->mercomment));
    for (size_t at = 0;;) {
      const size_t end = comment.find('\n', at);
      r += wbz::in_pair("%s", std::string_view(comment).substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) break;
      r += wbz::text("\n");
      at = end + 1;
    }
    r += wbz::text("\n\n");
  }
  r += wbz::in_pair("Purchaser: %s\nDescription: %s\n\nType: %s\n\nAmount: $ %s CDN\nAcct: %s\n",
                    wbz::view(x.acc.check.accname), wbz::view(x.acc.check.product), type_word(x.subtype.code, state),
                    amount_text(x.amount), brand(sess, x.acc.card.num));
  r += wbz::in_pair("Card Number: %s\nExpiry Date: %s\nDate/Time: %s\n", masked(wbz::view(x.acc.card.num)),
                    expiry(wbz::view(x.acc.card.edate)), date_time(wbz::view(x.result.datestamp)));
  r += wbz::in_pair("Reference #: %s  %03d%03d%03d0 M\nAuthor #: %s\n\n", wbz::view(sess->devid), 1, x.bnum, x.inum,
                    wbz::view(x.authcode));
  if (x.hasresult) {
    r += wbz::in_pair("%s  %s  %s\n", wbz::view(x.result.rcodeiso),
                      x.result.rcode == 0 ? "Approved - Thank You" : "Transaction Not Approved",
                      wbz::view(x.result.rcodec));
  }
  r += wbz::text("}");
  px_text::clear(sess);
  px_text::append(sess, r);
  return px_outcome::ok;
}

px_outcome initialize(px_session sess, const char *argval) {
  _dll_flags &f = sess->dll.flags;
  if (argval) {
    px_text::set(sess, "text", "the initialize command has no argument");
    return px_outcome::syntax;
  }
  // fcntl locks belong to the process: a call in progress in this very
  // process would not hold us off, and closing our descriptor would end
  // its lock.  Refuse instead.
  if (f.needs_init_lockfd >= 0) {
    px_text::set(sess, "text", "unable to lock init flag");
    return px_outcome::not_done;
  }
  std::string path = std::string(wbz::view(sess->qdir)) + "/INITREQF.use.lock";
  wbz::Fd fd = wbz::open_lockfile(path, WBZ_FDLIB_CREATE, 0666, 4);
  if (!fd.ok()) {
    px_text::set(sess, "text", "unable to create lock for init flag");
    return px_outcome::not_done;
  }
  // A Royal Bank call holds this lock from connect to hang-up: wait for it.
  wbz::FdLock lock;
  if (!lock.lock(fd.get(), WBZ_FDLIB_EXCLUSIVE)) {
    px_text::set(sess, "text", "unable to lock init flag");
    return px_outcome::not_done;
  }
  f.needs_init_lockfd = fd.get();
  f.needs_init = 0;
  f.needs_init_time = 0;
  f.needs_init_valid = PX_DLL_STORE;
  int stored = px_rbank_dllsync_initialization(sess);
  lock.unlock();
  fd.reset();
  f.needs_init_lockfd = -1;
  f.needs_init_valid = PX_DLL_LOAD;
  if (stored != 0) {
    px_text::set(sess, "text", "unable to store init flag");
    return px_outcome::not_done;
  }
  return px_outcome::ok;
}

}  // namespace

extern "C" {

int px_cmd_rbank_receipt(px_session sess, int cmd, const char *argval) {
  return px_cmd_serve(sess, cmd, argval, PX_CMD_RECEIPT, sess->dll.receipthandlerslot, "receipt", receipt);
}

// Not px_cmd_serve: a failure also forgets the init lock's descriptor.
int px_cmd_rbank_init(px_session sess, int cmd, const char *argval) {
  if (cmd != PX_CMD_INITIALIZE) {
    px_cmdhandler next = sess->dll.inithandlerslot ? sess->dll.inithandlerslot : px_cmd_defaulthandler;
    return next(sess, cmd, argval);
  }
  try {
    return px_code(initialize(sess, argval));
  } catch (...) {
    sess->dll.flags.needs_init_lockfd = -1;
    px_text::set(sess, "text", "the initialize command could not run");
    return px_code(px_outcome::no_resource);
  }
}

}  // extern "C"
