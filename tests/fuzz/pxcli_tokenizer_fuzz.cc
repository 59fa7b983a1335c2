// pxcli's tokenizer and word converters: tokens are cut in place, inside
// the line and ended by a NUL, each call moves on, and words echoed in
// messages keep no run of 13 or more digits whole and carry no control byte.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "px_cli_util.h"
#include "wbz_out.h"
#include "wbz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  using tola_fuzz::require;
  // A line as pxcli holds it: the text and its NUL, no more.
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  char *const begin = line.data();
  char *const end = begin + strlen(begin);  // the line ends at its first NUL
  char *pos = begin;
  for (;;) {
    char *token = nullptr;
    char *next = slurp_one_token(pos, &token);
    require(next >= pos && next <= end, "the position leaves the line");
    if (!token) break;
    require(next > pos, "a token taken without moving on");
    require(token >= pos && token <= end && token + strlen(token) <= end, "a token outside the line");
    pos = next;

    int v;
    string_to_xtype(token, &v);
    string_to_argument(token, &v);
    string_to_report(token, &v);
    string_to_command(token, &v);
    const std::string shown = wbz::text("%s", token).str();
    require(!wbz_util_has_control(shown), "a control byte echoed raw");
    // The word's own digits, read from the left as the escape writes
    // them: an escape ("\x11", "\x5c", "\u202e") ends a run and its hex
    // digits are none of them; any other backslash is itself.
    size_t run = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      const char c = shown[i];
      if (c == '\\') {
        const char next = i + 1 < shown.size() ? shown[i + 1] : 0;
        i += next == 'x' ? 3 : next == 'u' ? 5 : 0;
        run = 0;
        continue;
      }
      run = (c >= '0' && c <= '9') ? run + 1 : 0;
      require(run < 13, "a card-length digit run echoed whole");
    }
  }
  return 0;
}
