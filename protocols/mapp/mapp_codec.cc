// mapp_codec: the MAPP request encoder and reply decoder.
#include "mapp_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "px_ascii.h"
#include "px_kit.h"
#include "px_proctab.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

constexpr size_t kAddrMax = 20;

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

template <size_t N>
std::string_view stored(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

std::string_view one(const char &c) { return std::string_view(&c, 1); }

struct Code {
  const char *code;
  enum Tail { none, avs, capture, long_capture, invoice, reversal } tail;
};

// The transaction code by operation and address verification; the first
// row that matches wins.
bool code_of(const px_xaction_rec &x, Code *out) {
  const bool avs = x.data.retail.avsflag != 0;
  switch (x.subtype.code) {
    case PX_CODE_AUTH: *out = avs ? Code{"V9", Code::avs} : Code{"08", Code::none}; return true;
    case PX_CODE_SALE: *out = avs ? Code{"V6", Code::long_capture} : Code{"60", Code::capture}; return true;
    case PX_CODE_RETURN: *out = {"30", Code::invoice}; return true;
    case PX_CODE_REVERSE: *out = {"V8", Code::reversal}; return true;
    default: return false;
  }
}

// The authorization's IND character, then its trans id, and only with one
// its validation code, as the authorization's reply gave them.
std::string auth_group(const px_xaction_rec &x) {
  std::string g;
  if (!x.hasresult || !alnum(x.result.data.retail.authchar)) return g;
  g += x.result.data.retail.authchar;
  const std::string_view transid = stored(x.data.retail.trans_id);
  if (!transid.empty()) {
    g += transid;
    g += stored(x.valcode);
  }
  return g;
}

void tail(px_kit_writer &w, const px_xaction_rec &x, Code::Tail t) {
  const auto &retail = x.data.retail;
  switch (t) {
    case Code::none: break;
    case Code::avs:
      w.plain(px_kit_fixed(stored(retail.zip), 9)).fs().plain(stored(retail.addr).substr(0, kAddrMax));
      break;
    case Code::capture:
      w.plain(x.authcode).fs().plain(retail.invoice).fs().date(x.time.auth, "%m%d").fs();
      w.plain(auth_group(x)).fs().dec(x.amount);
      break;
    case Code::long_capture:
      w.plain(x.authcode).fs().dec(x.amount).fs().plain(retail.invoice).fs().date(x.time.auth, "%m%d").fs();
      w.plain(auth_group(x)).fs();
      if (x.msi && x.msi != ' ') w.plain(one(x.msi));
      w.fs().dec(x.amount).fs().plain(retail.comment).fs().fs().fs().fs();
      if (alnum(retail.avs_code)) w.byte(static_cast<unsigned char>(retail.avs_code));
      break;
    case Code::invoice: w.plain(retail.invoice).fs(); break;
    case Code::reversal:
      w.byte('R').fs().fs();
      if (alnum(retail.authchar)) w.byte(static_cast<unsigned char>(retail.authchar));
      w.fs().plain(retail.trans_id).fs().byte('0').fs().plain(x.retref).fs();
      if (alnum(x.pem)) w.byte(static_cast<unsigned char>(x.pem));
      break;
  }
}

// ---- reply ---------------------------------------------------------------

// The reply's free text and the tags found in it.
class Reply {
 public:
  explicit Reply(std::string_view text) : text_(text), cur_(text) {}

  // Position just after the first `tag`, without regard to case.
  bool find(std::string_view tag, size_t *after) const { return cur_.find(tag, after, true); }

  // At most `n` bytes from `pos` (fewer where the text ends).
  std::string_view at_most(size_t pos, size_t n) const {
    return pos >= text_.size() ? std::string_view() : text_.substr(pos, n);
  }

  // Up to `n` bytes after `tag`, when the tag is there.
  bool value(std::string_view tag, size_t n, std::string_view *out) const {
    size_t after;
    if (!find(tag, &after)) return false;
    *out = at_most(after, n);
    return true;
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  px_kit_cursor cur_;
};

// Keeps a value the host sent when it can be stored, shown and sent back.
template <typename Dst>
void keep(Dst &dst, std::string_view v, const char *tag) {
  if (!px_kit_keep(dst, v)) wbz::log(3, "mapp_decode: the value after '%s' is not printable text; not kept", tag);
}

// "APPROVAL " approves; the approval code is the run of letters and digits
// after the first "APPROVAL" and its blanks.
void approval(const Reply &rp, px_result r) {
  size_t after;
  if (!rp.find("APPROVAL ", &after)) return;
  r->rcode = 0;
  if (!rp.find("APPROVAL", &after)) return;
  const std::string_view t = rp.text();
  size_t p = after;
  while (p < t.size() && t[p] == ' ') ++p;
  size_t e = p;
  while (e < t.size() && alnum(t[e])) ++e;
  px_kit_copy(r->authcode, t.substr(p, std::min(e - p, sizeof r->authcode - 1)));
}

// "IND=" gives the authorization character and with it the trans id: the
// two characters after an 'N', or the 15 after the '>' that follows
// "TRN ID=".
void indicator(const Reply &rp, px_result r) {
  auto &retail = r->data.retail;
  std::string_view v;
  if (!rp.value("IND=", 1, &v) || v.empty()) return;
  keep(retail.authchar, v, "IND=");
  size_t after;
  if (v[0] == 'N') {
    if (rp.find("IND=", &after)) keep(retail.transid, rp.at_most(after + 1, 2), "IND=");
    return;
  }
  if (!alnum(v[0]) || !rp.find("TRN ID=", &after)) return;
  const std::string_view t = rp.text();
  const size_t gt = t.find('>', after);
  if (gt == std::string_view::npos || gt + 1 >= t.size() || t[gt + 1] == ' ') return;
  keep(retail.transid, rp.at_most(gt + 1, 15), "TRN ID=");
}

}  // namespace

extern "C" {

int px_mapp_encode(char *buffer, px_xaction x, px_session sess) {
  if (!buffer || !x || !sess) return 0;
  if (x->dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "mapp_encode: This is not a credit-card transaction");
    return 0;
  }
  Code code;
  if (!code_of(*x, &code)) return 0;
  const bool track1 = x->track1[0] != '\0', track2 = x->track2[0] != '\0';
  px_kit_writer w(buffer, PX_MAPP_FRAME_SIZE);
  w.stx().plain(sess->mercid).fs();
  w.byte(track1 ? '&' : track2 ? '%' : '$').text(code.code).fs();
  if (x->subtype.code == PX_CODE_SALE && sess->force) w.byte('F');
  if (track1)
    w.plain(x->track1);
  else if (track2)
    w.plain(x->track2);
  else
    w.plain(x->acc.card.num).fs().plain(x->acc.card.edate);
  w.fs().dec(x->amount).fs();
  tail(w, *x, code.tail);
  w.end(PX_ETX);
  if (!w.ok()) {
    wbz::log(4, "mapp_encode: transaction '%s' holds a field that cannot be sent",
             stored(x->data.retail.invoice));
    return 0;
  }
  return static_cast<int>(w.size());
}

int px_mapp_decode(const char *reply, px_result r, px_session) {
  px_mapp_decode_frame(std::string_view(reply ? reply : "", px_kit_frame_len(reply, PX_MAPP_FRAME_SIZE)), r);
  return 0;
}

}  // extern "C"

void px_mapp_decode_frame(std::string_view frame, px_result r) {
  if (!r) return;
  memset(r, 0, sizeof *r);
  r->acode = 0;  // MAPP never asks for action
  r->rcode = 1;
  if (frame.empty()) {
    wbz::log(4, "mapp_decode got an empty reply when expecting STX");
    return;
  }
  const unsigned char first = static_cast<unsigned char>(frame[0]);
  if (first != PX_STX)
    wbz::log(4, "mapp_decode got 0x%02X [%s] when expecting STX", static_cast<unsigned>(first), px_ascii[first]);
  std::string_view body = frame.substr(1);
  body = body.substr(0, body.find(static_cast<char>(PX_ETX)));
  px_kit_copy(r->text, px_kit_shown(body.substr(0, sizeof r->text - 1)));

  const Reply rp(body);
  approval(rp, r);
  indicator(rp, r);
  std::string_view v;
  if (rp.value("AVS RESPONSE  ", 1, &v)) keep(r->data.retail.avs_code, v, "AVS RESPONSE");
  if (rp.value("VAL CODE=", 4, &v)) keep(r->valcode, v, "VAL CODE=");
  if (rp.value("MSI=", 1, &v)) keep(r->data.retail.marketid, v, "MSI=");
  if (rp.value("RET#=", 6, &v)) keep(r->retref, v, "RET#=");
  if (rp.value("PEM=", 1, &v)) keep(r->pem, v, "PEM=");
  size_t after;
  if (rp.find("CAPTURE COMPLET", &after)) r->rcode = 0;
}
