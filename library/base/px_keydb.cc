// px_keydb: hashed key/value record and its bounded stream codec.
#include "px_keydb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "wbz_log.h"
#include "wbz_util.h"

namespace {

// This bound is checked only when a stream is unpacked. px_keydb_put takes a key of any length.
constexpr size_t kMaxKey = 255;  // longer keys are not supported

// Each byte is ORed in shifted by its position mod 8, then reduced mod 31. For "ab",
// 97|(98<<1)=229 and 229%31=12. Many keys share a bucket, so find compares full texts. The key
// must not be null.
unsigned bucket_of(const char *key) {
  unsigned v = 0;
  for (size_t i = 0; key[i]; ++i) v |= static_cast<unsigned>(static_cast<unsigned char>(key[i])) << (i & 7);
  return v % PX_KEYDB_BUCKETS;
}

// A key may not hold '?' because the stream splits each pair at its first '?'. A value may hold
// '?'.
bool valid_key(const char *key) { return key && *key && !strchr(key, '?'); }

px_keydb_pair *find(px_keydbel db, const char *key) {
  for (px_keydb_pair *p = db->data[bucket_of(key)]; p; p = p->next)
    if (strcmp(p->key, key) == 0) return p;
  return nullptr;
}

// A missing key reads as 0, the same as a stored "0". Non-numeric text also reads as 0.
long parse_long(const char *s) { return s ? strtol(s, nullptr, 10) : 0; }

// Appends one NUL-terminated text; false when it does not fit.
bool append(char *buf, int length, int &pos, std::string_view text) {
  // The text and its NUL must both fit. On failure pos is left unchanged.
  if (text.size() + 1 > static_cast<size_t>(length - pos)) return false;
  memcpy(buf + pos, text.data(), text.size());
  pos += static_cast<int>(text.size());
  buf[pos++] = '\0';
  return true;
}

}  // namespace

namespace {

// Why the last unpack of this thread failed; "" after a success.
thread_local const char *unpack_error = "";
// The buffer holds the formatted text that unpack_error points to. It is overwritten by this
// thread's next version failure.
thread_local char version_error[40];

px_keydbel refuse(const char *why) {
  unpack_error = why;
  return nullptr;
}

px_keydbel unpack(const char *buf, int length) {
  if (!buf || length <= 0) return refuse("not a TOLA DB stream");
  std::string_view rest(buf, static_cast<size_t>(length));
  // Next NUL-terminated text; false when the stream ends without its NUL.
  auto next = [&rest](std::string_view &text) {
    // The search stays inside the view, so a missing NUL ends the parse instead of reading past
    // length.
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return false;
    text = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
    return true;
  };
  std::string_view text;
  if (!next(text) || text != "TOLADB") return refuse("not a TOLA DB stream");
  if (!next(text)) return refuse("not a TOLA DB stream");
  // The text is copied so strtol sees a terminated string. A non-number reads as 0 and is reported
  // as "unknown version (0)".
  const int version = static_cast<int>(strtol(std::string(text).c_str(), nullptr, 10));
  if (version != 1) {
    snprintf(version_error, sizeof version_error, "unknown version (%d)", version);
    return refuse(version_error);
  }
  if (!next(text)) return refuse("not a TOLA DB stream");
  px_keydbel db = px_keydb_create_empty(std::string(text).c_str());
  if (!db) return refuse("could not allocate keydbel");
  for (;;) {
    if (!next(text)) {
      // No end mark within the length: a damaged stream.
      px_keydb_destroy(db);
      return refuse("stream ends without its end mark");
    }
    // Every text beginning with '?' is a mark. "?." ends the record, and any other such text fails
    // the whole unpack.
    if (!text.empty() && text[0] == '?') {
      if (text.size() > 1 && text[1] == '.') return db;
      px_keydb_destroy(db);
      return refuse("unknown ? string in buffer");
    }
    size_t q = text.find('?');
    // A text without '?' is skipped rather than refused.
    if (q == std::string_view::npos) continue;
    std::string key(text.substr(0, q));
    std::string val(text.substr(q + 1));
    // A repeated key keeps its last value, because put replaces it.
    if (key.size() > kMaxKey || !px_keydb_put(db, key.c_str(), val.c_str())) {
      px_keydb_destroy(db);
      return refuse("could not add to keydbel");
    }
  }
}
}  // namespace

extern "C" {

px_keydbel px_keydb_create_empty(const char *invoice) {
  // calloc leaves every bucket head null. A null invoice is stored as "".
  auto db = static_cast<px_keydbel>(calloc(1, sizeof(struct _px_keydbel)));
  if (!db) return nullptr;
  db->invoice = wbz_util_strdup(invoice ? invoice : "");
  if (!db->invoice) {
    free(db);
    return nullptr;
  }
  return db;
}

void px_keydb_destroy(px_keydbel dbel) {
  if (!dbel) return;
  for (auto &head : dbel->data) {
    px_keydb_pair *p = head;
    while (p) {
      px_keydb_pair *next = p->next;
      free(p->key);
      free(p->val);
      free(p);
      p = next;
    }
    // Heads are cleared as they are freed, then the record itself is freed.
    head = nullptr;
  }
  free(dbel->invoice);
  free(dbel);
}

int px_keydb_put(px_keydbel dbel, const char *key, const char *val) {
  if (!dbel || !valid_key(key) || !val) return 0;
  // The value is copied before the lookup, so replacing an existing value cannot fail after the
  // old one is freed.
  char *v = wbz_util_strdup(val);
  if (!v) return 0;
  if (px_keydb_pair *p = find(dbel, key)) {
    free(p->val);
    p->val = v;
    return 1;
  }
  auto *p = static_cast<px_keydb_pair *>(calloc(1, sizeof(px_keydb_pair)));
  char *k = wbz_util_strdup(key);
  if (!p || !k) {
    free(p);
    free(k);
    free(v);
    return 0;
  }
  p->key = k;
  p->val = v;
  unsigned b = bucket_of(key);
  // A new pair goes to the head of its chain, so pack writes the most recently added pair of a
  // bucket first.
  p->next = dbel->data[b];
  dbel->data[b] = p;
  return 1;
}

const char *px_keydb_get(px_keydbel dbel, const char *key) {
  if (!dbel || !key || !*key) return nullptr;
  px_keydb_pair *p = find(dbel, key);
  // The pointer refers to the record's own copy. It lasts until the key is put again or the record
  // is destroyed.
  return p ? p->val : nullptr;
}

int px_keydb_putnum(px_keydbel dbel, const char *key, int val) {
  char buf[16];
  // Sixteen bytes hold any 32-bit int, such as "-2147483648" with its NUL.
  snprintf(buf, sizeof buf, "%d", val);
  return px_keydb_put(dbel, key, buf);
}

int px_keydb_getnum(px_keydbel dbel, const char *key) {
  // A long is cut to int here.
  return static_cast<int>(parse_long(px_keydb_get(dbel, key)));
}

int px_keydb_putlong(px_keydbel dbel, const char *key, long val) {
  char buf[32];
  snprintf(buf, sizeof buf, "%ld", val);
  return px_keydb_put(dbel, key, buf);
}

long px_keydb_getlong(px_keydbel dbel, const char *key) { return parse_long(px_keydb_get(dbel, key)); }

int px_keydb_putbyte(px_keydbel dbel, const char *key, signed char val) {
  return px_keydb_putnum(dbel, key, static_cast<int>(val));
}

signed char px_keydb_getbyte(px_keydbel dbel, const char *key) {
  // Narrowed as a byte: 200 reads back as -56 on every platform.
  return static_cast<signed char>(static_cast<unsigned char>(parse_long(px_keydb_get(dbel, key)) & 0xFF));
}

// The return value is the number of bytes used, counting every NUL. A record "A" holding k=v takes
// 7+2+2+4+3=18. The function returns 0 on bad arguments or when the buffer is too small.
int px_keydb_pack(px_keydbel dbel, char *buf, int length) {
  if (!dbel || !buf || length <= 0) return 0;
  int pos = 0;
  bool ok = append(buf, length, pos, "TOLADB") && append(buf, length, pos, "1") &&
            append(buf, length, pos, dbel->invoice);
  for (int b = 0; ok && b < PX_KEYDB_BUCKETS; ++b) {
    for (px_keydb_pair *p = dbel->data[b]; ok && p; p = p->next) {
      if (!p->key || !*p->key || !p->val) continue;
      size_t klen = strlen(p->key), vlen = strlen(p->val);
      // There must be room for the key, '?', the value and a NUL.
      if (klen + 1 + vlen + 1 > static_cast<size_t>(length - pos)) {
        ok = false;
        break;
      }
      memcpy(buf + pos, p->key, klen);
      buf[pos + klen] = '?';
      memcpy(buf + pos + klen + 1, p->val, vlen);
      buf[pos + klen + 1 + vlen] = '\0';
      pos += static_cast<int>(klen + 1 + vlen + 1);
    }
  }
  if (ok) ok = append(buf, length, pos, "?.");
  if (!ok) {
    wbz::log(4, "px_keydb_pack: buffer has overflowed.");
    return 0;
  }
  return pos;
}

px_keydbel px_keydb_unpack(const char *buf, int length) {
  // The error is cleared before the attempt, so a success leaves "".
  unpack_error = "";
  try {
    return unpack(buf, length);
  } catch (...) {
    return refuse("could not allocate keydbel");
  }
}

// The pointer is static or thread-local text and needs no freeing.
const char *px_keydb_error(void) { return unpack_error; }

}  // extern "C"
