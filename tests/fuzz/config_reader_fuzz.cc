// The configuration reader: the codec's decoder on any file image, and the
// parser on any decoded body (the input scrambled into a valid image
// first, so that every input reaches the parser).
#include <string>

#include "fuzz_support.h"
#include "px_config.h"
#include "px_config_codec.h"

namespace {

// Parses a decoded body and asks the record for every setting.
void read_settings(const char *text, size_t len) {
  px_config_config_data *cd = px_config_parse(text, len);
  tola_fuzz::require(cd != nullptr, "a body is refused");
  tola_fuzz::require(cd->num_config_items >= 0, "a negative count of settings");
  for (int i = 0; i < cd->num_config_items; ++i) {
    tola_fuzz::require(cd->config_names[i] && cd->config_values[i], "a setting without its texts");
    tola_fuzz::require(cd->config_values[i][0] != '\0', "a setting with an empty value");
    for (const char *p = cd->config_names[i]; *p; ++p)
      tola_fuzz::require((*p >= '0' && *p <= '9') || ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'z'),
                         "a setting name that is not letters and digits");
  }
  for (int code = 0; code <= PX_CONFIG_MAXCODE + 1; ++code) {
    if (code == PX_CONFIG_TOLAPATH) continue;  // would create the directory
    free(px_config_get_by_code(cd, code));
  }
  px_config_destroy_config(cd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string in(reinterpret_cast<const char *>(data), size);  // exact copy

  char *plain = nullptr;
  size_t plain_len = 0;
  const int rc = px_config_decode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), &plain, &plain_len);
  tola_fuzz::require(rc >= 0 && rc <= 4, "an unknown decoder result");
  if (rc == 0) {
    tola_fuzz::require(plain && plain_len + PX_CONFIG_HEADER_LEN == size && plain[plain_len] == '\0',
                       "a decoded body of the wrong length");
    read_settings(plain, plain_len);
  } else {
    tola_fuzz::require(!plain && plain_len == 0, "a refused image hands back a body");
  }
  free(plain);

  const std::string image = px_config_encode(in);
  tola_fuzz::require(
      px_config_decode(reinterpret_cast<const unsigned char *>(image.data()), image.size(), &plain, &plain_len) == 0,
      "an encoded body is refused");
  tola_fuzz::require(std::string(plain, plain_len) == in, "a body changes through the codec");
  read_settings(plain, plain_len);
  free(plain);
  return 0;
}
