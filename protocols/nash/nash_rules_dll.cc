// nash_rules_dll: the Envoy host's two dial numbers (PHONENUM) and the check
// that a number holds nothing but what a modem dials.
#include <cstring>
#include <string>

#include "px_dll.h"
#include "wbz_util.h"

void px_dll::parse_phonenum(_dll &dll, std::string_view rec) {
  px_dll::Cursor c(rec);
  wbz::copy(dll.phonenum.primary, c.text());
  wbz::copy(dll.phonenum.secondary, c.text());
}

extern "C" {

int px_nash_dllsync_phonenum(px_session sess) {
  if (!sess) return -1;
  _dll_phonenum &p = sess->dll.phonenum;
  return px_dll::sync(
      sess, "PHONENUM", p.valid,
      [&p] {
        std::string rec(wbz::view(p.primary));
        rec.push_back('\0');
        rec.append(wbz::view(p.secondary));
        rec.push_back('\0');
        return rec;
      },
      [sess](std::string_view rec) { px_dll::parse_phonenum(sess->dll, rec); });
}

int px_nash_dll_dialable(const char *number) {
  if (!number) return 0;
  size_t n = strnlen(number, 33);
  if (n > 32) return 0;
  for (size_t i = 0; i < n; ++i) {
    char ch = number[i];
    if (ch >= '0' && ch <= '9') continue;
    if (!strchr(" -,()*#WPTwpt", ch)) return 0;
  }
  return 1;
}

}  // extern "C"
