// px_config: finds, checks and parses a scrambled configuration file.
#include "px_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "px_config_codec.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

constexpr size_t kPathMax = 4096;

const char *const kNames[PX_CONFIG_MAXCODE + 1] = {
    nullptr,           "ModemInit",        "ModemDialString",  "ModemHangUp",       "PhoneNumber",
    "UserName",        "TOLAPath",         "ModemPort",        "MerchantNo",        "DeviceID",
    "OperatorID",      nullptr,            "SerialNumber",     "ConfigConnection",  "ClearingProtocol",
    "BaudRate",        "Force",            "Currency",         "MerchantCountry",   "MerchantZIP",
    "MerchantTimeZone", "MerchantIndustry", "Uname",           "BankID",            "AgentBank",
    "AgentChain",      "MerchantCity",     "MerchantState",    "MerchantName",      "TransactionCode",
    "TaxpayerID",      "PhoneNumberSettle", "ModemPortSettle", "MerchantStreet",    "MerchantComment",
    "NetLogin",        "EntryCapabilities", "TaxExempt",       "DemoDelayDial",     "DemoDelayTransaction",
    "DemoDelayHangup", "IssuerMagic",      "TransactionTimeout",
};

// Appends one entry; false when memory runs out.
bool add_entry(px_config_config_data *cd, const std::string &name, const std::string &value) {
  int n = cd->num_config_items + 1;
  auto names = static_cast<char **>(wbz_util_realloc(cd->config_names, sizeof(char *) * n));
  if (!names) return false;
  cd->config_names = names;
  auto values = static_cast<char **>(wbz_util_realloc(cd->config_values, sizeof(char *) * n));
  if (!values) return false;
  cd->config_values = values;
  char *k = wbz_util_strdup(name.c_str());
  char *v = wbz_util_strdup(value.c_str());
  if (!k || !v) {
    free(k);
    free(v);
    return false;
  }
  names[n - 1] = k;
  values[n - 1] = v;
  cd->num_config_items = n;
  return true;
}

// One plain line, newline removed: "Name: value".
bool parse_line(px_config_config_data *cd, const std::string &line) {
  size_t i = 0;
  while (i < line.size() && isalnum(static_cast<unsigned char>(line[i]))) ++i;
  std::string name;
  if (i < line.size() && line[i] == ':') {
    name = line.substr(0, i);
    ++i;
  } else {
    name = line;
    i = line.size();
  }
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::string value = line.substr(i);
  if (value.empty()) return true;
  return add_entry(cd, name, value);
}

px_config_config_data *load(const char *path) {
  auto cd = static_cast<px_config_config_data *>(calloc(1, sizeof(px_config_config_data)));
  if (!cd) return nullptr;
  FILE *f = fopen(path, "rb");
  if (!f) {
    wbz_logf(5, "Could not locate configuration file in %s", path);
    return cd;
  }
  bool refused = false;
  int c = getc(f);
  if (c != PX_CONFIG_MARK) {
    wbz_log(5, "Missing @ in config file");
    refused = true;
  }
  char letters[8];
  if (!refused && fread(letters, 1, 8, f) != 8) refused = true;
  bool nomem = false;
  if (!refused) {
    unsigned datalen = px_config_unletters(letters);
    unsigned checksum = px_config_unletters(letters + 4);
    unsigned char key = px_config_key_start();
    unsigned long count = 0, sum = 0;
    std::string line;
    while ((c = getc(f)) != EOF) {
      unsigned char b = static_cast<unsigned char>(c) ^ key;
      key = px_config_key_next(key);
      ++count;
      sum += b;
      if (b == '\n') {
        if (!nomem && !parse_line(cd, line)) nomem = true;
        line.clear();
      } else {
        line.push_back(static_cast<char>(b));
      }
    }
    if (nomem) {
      wbz_logf(5, "Out of memory processing configuration file %s", path);
      refused = true;
    } else if (px_config_datalen(count) != datalen) {
      wbz_log(5, "Config file seems to be corrupted (len)");
      refused = true;
    } else if (px_config_checksum(sum) != checksum) {
      wbz_log(5, "Config file seems to be corrupted (sum)");
      refused = true;
    }
  }
  fclose(f);
  if (refused) {
    wbz_logf(5, "Bad configuration file at %s", path);
    px_config_destroy_config(cd);
    return nullptr;
  }
  return cd;
}

// "%s/%s.conf", refused when it does not fit the path buffer.
bool file_path(char (&out)[kPathMax], const char *dir, const char *name) {
  int n = snprintf(out, kPathMax, "%s/%s.conf", dir, name);
  return n > 0 && static_cast<size_t>(n) < kPathMax;
}

}  // namespace

extern "C" {

px_config_config_data *px_config_load(const char *path) {
  if (!path) return nullptr;
  try {
    return load(path);
  } catch (...) {
    wbz_logf(5, "Out of memory processing configuration file %s", path);
    return nullptr;
  }
}

px_config_config_data *px_config_init(const char *configuration) {
  if (!configuration) return nullptr;
  char path[kPathMax];
  if (const char *dir = getenv("TOLA_CONFIG_DIR")) {
    if (!file_path(path, dir, configuration)) return nullptr;
    return px_config_load(path);
  }
  for (const char *dir : {"/var/local/tola", "/usr/local/etc/tola"}) {
    if (file_path(path, dir, configuration) && wbz_fdlib_fileexists(path)) return px_config_load(path);
  }
  return nullptr;
}

const char *px_config_name_of(int code) {
  return code >= 1 && code <= PX_CONFIG_MAXCODE ? kNames[code] : nullptr;
}

const char *px_config_peek(px_config_config_data *cdp, int code) {
  if (code < 1 || code > PX_CONFIG_MAXCODE || !cdp || !kNames[code]) return nullptr;
  for (int i = 0; i < cdp->num_config_items; ++i)
    if (wbz_util_strcasecmp(cdp->config_names[i], kNames[code]) == 0) return cdp->config_values[i];
  return nullptr;
}

char *px_config_get_by_code(px_config_config_data *cdp, int code) {
  if (code < 1 || code > PX_CONFIG_MAXCODE) return nullptr;
  if (code == PX_CONFIG_VERSION) return wbz_util_strdup(PX_CONFIG_RELEASE);
  const char *value = px_config_peek(cdp, code);
  if (!value) return nullptr;
  if (code == PX_CONFIG_TOLAPATH && !wbz_fdlib_checkdir(value)) {
    if (wbz_fdlib_mkdir(value, 0700) != 0 && !wbz_fdlib_checkdir(value)) {
      wbz_logf(5, "Directory %s does not exist and could not be created.", value);
      return nullptr;
    }
  }
  return wbz_util_strdup(value);
}

void px_config_destroy_config(px_config_config_data *cdp) {
  if (!cdp) return;
  for (int i = 0; i < cdp->num_config_items; ++i) {
    free(cdp->config_names[i]);
    free(cdp->config_values[i]);
  }
  free(cdp->config_names);
  free(cdp->config_values);
  free(cdp);
}

}  // extern "C"
