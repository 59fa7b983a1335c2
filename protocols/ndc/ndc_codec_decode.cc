// ndc_codec_decode: the NDC reply decoder, long and short forms.
#include <cstring>
#include <string>

#include "px_ascii.h"
#include "px_kit.h"
#include "ndc_codec.h"
#include "wbz_out.h"

namespace {

constexpr char kFs = static_cast<char>(PX_FS);
constexpr int kShortFormSeparators = 5;

// The FS-separated fields of a reply's body, numbered from 1; the body
// runs from the byte after the STX to the first ETX (or the end).
class Fields {
 public:
  explicit Fields(std::string_view frame) {
    body_ = frame.empty() ? frame : frame.substr(1);
    body_ = body_.substr(0, body_.find(static_cast<char>(PX_ETX)));
  }

  int separators() const {
    int n = 0;
    for (char c : body_) n += c == kFs;
    return n;
  }

  // Field n and the offset of its first byte from the STX; false when the
  // body has fewer fields.
  bool get(int n, std::string_view *v, size_t *offset = nullptr) const {
    px_kit_cursor cur(body_);
    for (int i = 1;; ++i) {
      const size_t start = cur.pos();
      int ended = -1;
      std::string_view f = cur.field(std::string_view(&kFs, 1), &ended);
      if (i == n) {
        *v = f;
        if (offset) *offset = 1 + start;
        return true;
      }
      if (ended < 0) return false;
    }
  }

 private:
  std::string_view body_;
};

// Field n cut to `max` characters; a longer one is logged with the byte
// where its separator was expected ("FS(k)"), and the next field is still
// found by its own separator.
bool field(const Fields &fs, int n, size_t max, int k, std::string_view *v) {
  size_t offset = 0;
  if (!fs.get(n, v, &offset)) return false;
  if (v->size() > max) {
    const unsigned char c = static_cast<unsigned char>((*v)[max]);
    wbz::log(4, "ndc_decode got 0x%02X [%s] at %d when expecting FS(%d)", static_cast<unsigned>(c), px_ascii[c],
             static_cast<int>(offset + max), k);
    *v = v->substr(0, max);
  }
  return true;
}

// Keeps a value the host sent when it can be stored, shown and sent back.
template <typename Dst>
void keep(Dst &dst, std::string_view v, const char *what) {
  if (!px_kit_keep(dst, v)) wbz::log(3, "ndc_decode: the %s is not printable text; not kept", what);
}

// The leading decimal number of a field (0 when there is none, or it does
// not fit an int).
int decimal(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  long long n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > 0x7fffffff) return 0;
  }
  return static_cast<int>(n);
}

// The date stamp is the field's first 12 characters, the approval code
// the 3 after them; only these codes approve.
void stamp(std::string_view v, px_result r) {
  keep(r->datestamp, v.substr(0, 12), "date stamp");
  if (v.size() < 15) return;
  const std::string_view code = v.substr(12, 3);
  for (const char *ok : {"000", "0NE", "006", "008"})
    if (code == ok) r->rcode = 0;
}

// What both forms start with: the result cleared, the STX checked, the
// text (field 2) taken.
Fields begin(std::string_view frame, px_result r) {
  memset(r, 0, sizeof *r);
  r->rcode = 1;
  const unsigned char first = frame.empty() ? 0 : static_cast<unsigned char>(frame[0]);
  if (first != PX_STX)
    wbz::log(4, "ndc_decode got 0x%02X [%s] when expecting STX", static_cast<unsigned>(first), px_ascii[first]);
  const Fields fs(frame);
  std::string_view v;
  if (field(fs, 2, 64, 1, &v)) px_kit_copy(r->text, px_kit_shown(v));
  return fs;
}

}  // namespace

void px_ndc_decode_long(std::string_view frame, px_result r) {
  if (!r) return;
  const Fields fs = begin(frame, r);
  std::string_view v;
  if (fs.get(3, &v)) r->batchnum = decimal(v);
  if (fs.get(4, &v)) r->itemnum = decimal(v);
  if (fs.get(6, &v)) stamp(v, r);
  if (field(fs, 7, 1, 2, &v)) keep(r->data.retail.avs_code, v, "AVS code");
  if (field(fs, 8, 8, 3, &v)) keep(r->authcode, v, "approval code");
  if (field(fs, 11, 99, 4, &v)) keep(r->cookie1, v, "cookie");
  // Field 13 is there only when field 12 ended with FS.
  if (fs.get(13, &v)) keep(r->cvv2.code, v, "CVV2 code");
}

void px_ndc_decode_short(std::string_view frame, px_result r) {
  if (!r) return;
  const Fields fs = begin(frame, r);
  std::string_view v;
  if (fs.get(3, &v)) stamp(v, r);
}

void px_ndc_decode_frame(std::string_view frame, px_result r) {
  if (Fields(frame).separators() == kShortFormSeparators)
    px_ndc_decode_short(frame, r);
  else
    px_ndc_decode_long(frame, r);
}

extern "C" px_result px_ndc_decode(const char *reply, px_result r, px_session) {
  px_ndc_decode_frame(std::string_view(reply ? reply : "", px_kit_frame_len(reply, PX_NDC_FRAME_SIZE)), r);
  return r;
}
