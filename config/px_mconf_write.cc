// px_mconf_write: the configuration file from the answers.
//
// The body is built in memory and handed to the library's codec, which
// scrambles it, writes it to a temporary file beside the target (created
// exclusively, mode 0600, no link followed), forces it to disk and renames
// it into place: a failure at any step leaves the previous file as it was.
//
// Only what reads back the same is written: a value holding a control
// byte (a newline would end its line and start another setting) is
// refused before anything is written, and the temporary file is read back
// with the library's reader and compared, setting by setting, before it
// replaces anything.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "px_config.h"
#include "px_config_codec.h"
#include "px_mconf.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

using Setting = std::pair<std::string, std::string>;

// The file's settings in its order: each of 0..42 that holds a text,
// TOLAPath and MerchantNo always.
std::vector<Setting> settings() {
  std::vector<Setting> out;
  for (int n = 0; n <= PX_CONFIG_MAXCODE; ++n) {
    if (n == PX_CONFIG_TOLAPATH)
      out.emplace_back("TOLAPath", px_mconf_value(PX_MCONF_DIR) + "/" + px_mconf_value(PX_MCONF_NAME));
    else if (n == PX_CONFIG_MERCHANTNO)
      out.emplace_back("MerchantNo", px_mconf_value(n));
    else if (!px_mconf_value(n).empty())
      out.emplace_back(px_mconf_fieldname(n), px_mconf_value(n));
  }
  return out;
}

// Owns what px_config_load returned.
struct Loaded {
  px_config_config_data *cd;
  ~Loaded() { px_config_destroy_config(cd); }
};

// Why the file at `tmp` does not read back as `want` (empty when it does):
// the reader drops the settings with no value and keeps the others in
// order.
wbz::Text differs(const char *tmp, const std::vector<Setting> &want) {
  const Loaded got{px_config_load(tmp)};
  if (!got.cd) return wbz::text("it cannot be read back");
  int i = 0;
  for (const Setting &s : want) {
    if (s.second.empty()) continue;
    if (i >= got.cd->num_config_items) return wbz::text("%s is missing", s.first);
    const std::string name = got.cd->config_names[i], value = got.cd->config_values[i];
    ++i;
    if (name != s.first || value != s.second)
      return wbz::text("%s \"%s\" reads back as %s \"%s\"", s.first, s.second, name, value);
  }
  if (i < got.cd->num_config_items) return wbz::text("it holds a setting more, %s", got.cd->config_names[i]);
  return {};
}

}  // namespace

const char *px_mconf_fieldname(int field) {
  // The setting names of the reader; the dialogue writes no NetLogin.
  const char *name = field == PX_CONFIG_NETLOGIN ? nullptr : px_config_name_of(field);
  return name ? name : "ERROR: Unknown field";
}

std::string px_mconf_writefields() {
  std::string body = "\n";
  for (const Setting &s : settings()) body += s.first + ": " + s.second + "\n";
  return body;
}

int px_mconf_writeconfig() {
  if (!px_mconf_answered(PX_MCONF_DIR) || !px_mconf_answered(PX_MCONF_NAME)) {
    wbz::say(stdout, "You've somehow failed to set a config name and directory.\n\n");
    return 0;
  }
  const std::string path = px_mconf_value(PX_MCONF_DIR) + "/" + px_mconf_value(PX_MCONF_NAME) + ".conf";
  const std::vector<Setting> want = settings();
  for (const Setting &s : want) {
    if (!wbz_util_has_control(s.second)) continue;
    wbz::say(stderr, "The setting %s holds control characters (\"%s\"); the configuration file is not written.\n",
             s.first, s.second);
    return 0;
  }
  wbz::say(stdout, "Writing \"%s\"...\n\n", path);
  fflush(stdout);
  wbz::Text why;
  const std::string body = px_mconf_writefields();
  const int r = px_config_write_checked(path.c_str(), body, [&](const char *tmp) {
    why = differs(tmp, want);
    return why.empty();
  });
  if (r < 0) {
    const int e = errno;
    wbz::say(stderr, "The configuration file could not be written: %s\n", strerror(e));
    return 0;
  }
  if (r > 0) {
    wbz::say(stderr, "The configuration file would not read back as written (%s); %s is left as it was.\n", why,
             path);
    return 0;
  }
  return 1;
}
