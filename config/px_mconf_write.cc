// px_mconf_write: the configuration file from the answers.
//
// The body is built in memory and handed to the library's codec, which
// scrambles it, writes it to a temporary file beside the target (created
// exclusively, mode 0600, no link followed), forces it to disk and renames
// it into place: a failure at any step leaves the previous file as it was.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "px_config_codec.h"
#include "px_mconf.h"
#include "wbz_util.h"

const char *px_mconf_fieldname(int field) {
  // The setting names of the reader; the dialogue writes no NetLogin.
  const char *name = field == PX_CONFIG_NETLOGIN ? nullptr : px_config_name_of(field);
  return name ? name : "ERROR: Unknown field";
}

std::string px_mconf_writefields() {
  std::string body = "\n";
  for (int n = 0; n <= PX_CONFIG_MAXCODE; ++n) {
    if (n == PX_CONFIG_TOLAPATH) {
      body += std::string("TOLAPath: ") + px_mconf_value(PX_MCONF_DIR) + "/" + px_mconf_value(PX_MCONF_NAME) + "\n";
    } else if (n == PX_CONFIG_MERCHANTNO) {
      body += "MerchantNo: " + px_mconf_value(n) + "\n";
    } else if (!px_mconf_value(n).empty()) {
      body += std::string(px_mconf_fieldname(n)) + ": " + px_mconf_value(n) + "\n";
    }
  }
  return body;
}

int px_mconf_writeconfig() {
  if (!px_mconf_answered(PX_MCONF_DIR) || !px_mconf_answered(PX_MCONF_NAME)) {
    printf("You've somehow failed to set a config name and directory.\n\n");
    return 0;
  }
  const std::string path = px_mconf_value(PX_MCONF_DIR) + "/" + px_mconf_value(PX_MCONF_NAME) + ".conf";
  printf("Writing \"%s\"...\n\n", wbz_util_escape(path).c_str());
  fflush(stdout);
  const std::string body = px_mconf_writefields();
  if (px_config_write_body(path.c_str(), body.data(), body.size()) != 0) {
    const int e = errno;
    fprintf(stderr, "The configuration file could not be written: %s\n", strerror(e));
    return 0;
  }
  return 1;
}
