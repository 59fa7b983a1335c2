// px_api_text: bounded writers of the session's result text.  Nothing here
// allocates or can fail beyond cutting the text at the end of its buffer.
#include "px_api_text.h"
#include "wbz_util.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kSize = PX_APITEXT_SIZE;

// Appends to the result text, never past its last byte, keeping the NUL.
class Writer {
 public:
  explicit Writer(px_session sess) : buf_(sess->apitext), len_(strnlen(buf_, kSize)) {
    if (len_ == kSize) {  // unterminated: cut to fit
      len_ = kSize - 1;
      buf_[len_] = '\0';
      fit_ = false;
    }
  }

  void put(std::string_view text) {
    size_t room = kSize - 1 - len_;
    size_t n = text.size() < room ? text.size() : room;
    memcpy(buf_ + len_, text.data(), n);
    len_ += n;
    buf_[len_] = '\0';
    if (n < text.size()) fit_ = false;
  }
  void put(const char *text) { put(std::string_view(text ? text : "")); }

  // One blank between pairs, none before the first or after a blank.
  void separate() {
    if (len_ > 0 && buf_[len_ - 1] != ' ') put(" ");
  }

  void open_pair(const char *key) {
    separate();
    put(key);
    put(" {");
  }

  int result() const { return fit_ ? 1 : 0; }

 private:
  char *buf_;
  size_t len_;
  bool fit_ = true;
};

}  // namespace

extern "C" {

char *px_textvalue(void *vsess) {
  auto sess = static_cast<px_session>(vsess);
  return sess ? sess->apitext : nullptr;
}

char *px_errortext(void *vsess) { return px_textvalue(vsess); }

int px_apitext_clear(px_session sess) {
  if (!sess) return 0;
  sess->apitext[0] = '\0';
  return 1;
}

int px_apitext_set(px_session sess, const char *key, const char *value) {
  if (!px_apitext_clear(sess)) return 0;
  return px_apitext_add(sess, key, value);
}

int px_apitext_add(px_session sess, const char *key, const char *value) {
  if (!sess) return 0;
  Writer w(sess);
  w.open_pair(key);
  w.put(value);
  w.put("}");
  return w.result();
}

int px_apitext_append(px_session sess, const char *text) {
  if (!sess) return 0;
  Writer w(sess);
  w.put(text);
  return w.result();
}

}  // extern "C"

namespace px_text {

wbz::Text of(px_session s) {
  const char *t = px_textvalue(s);
  return wbz::TextMaker::make(t ? t : "");
}

int append_stored(px_session s, std::string_view line) {
  const std::string masked = wbz_util_mask_cards(line);
  if (wbz_util_has_control_or_invalid(masked) || wbz_util_has_control(masked)) return append(s, wbz::value(line));
  return append(s, wbz::TextMaker::make(masked));
}

wbz::Text init_error() { return wbz::TextMaker::make(std::string(px_initerror, strnlen(px_initerror, sizeof px_initerror))); }

}  // namespace px_text
