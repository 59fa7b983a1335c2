// px_config: finds, checks and parses a scrambled configuration file.
#include "px_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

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
bool parse_line(px_config_config_data *cd, std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isalnum(static_cast<unsigned char>(line[i]))) ++i;
  std::string_view name;
  if (i < line.size() && line[i] == ':') {
    name = line.substr(0, i);
    ++i;
  } else {
    name = line;
    i = line.size();
  }
  while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
  // A value is a C text: a NUL byte ends it, and an empty one is no setting.
  std::string_view value = line.substr(i);
  value = value.substr(0, value.find('\0'));
  if (value.empty()) return true;
  return add_entry(cd, std::string(name), std::string(value));
}

px_config_config_data *parse(std::string_view body) {
  auto cd = static_cast<px_config_config_data *>(calloc(1, sizeof(px_config_config_data)));
  if (!cd) return nullptr;
  // Only lines ended by a newline are settings.
  for (size_t nl; (nl = body.find('\n')) != std::string_view::npos; body.remove_prefix(nl + 1)) {
    if (!parse_line(cd, body.substr(0, nl))) {
      px_config_destroy_config(cd);
      return nullptr;
    }
  }
  return cd;
}

// Owns what px_config_decode hands back.
struct Plain {
  char *text = nullptr;
  size_t len = 0;
  Plain() = default;
  Plain(const Plain &) = delete;
  Plain &operator=(const Plain &) = delete;
  ~Plain() { free(text); }
};

// Why the last load refused its file for what it is, or could not open or
// read it, "" otherwise.
std::string refusal;
// The file that the last load read its record from ("" for none), and
// what fstat told of it.
std::string source;
struct stat source_stat;
// The links the walk to it went through, and the directory it ended in,
// for a walked load.
std::vector<wbz::Link> source_links;
wbz::WalkDir source_dir;

// A path in a refusal, raw (the writer shows it); one of kPathMax bytes
// or more (never tried) by its start and its end only, so that the reason
// after it still fits the caller's text.
std::string named(std::string_view path) {
  if (path.size() < kPathMax) return std::string(path);
  return std::string(path.substr(0, 128)) + "..." + std::string(path.substr(path.size() - 128));
}

std::string cannot_open(std::string_view path, int err) {
  return named(path) + " cannot be opened: " + strerror(err);
}

px_config_config_data *load(const char *path, bool walk) {
  std::string image;
  struct stat st;
  std::vector<wbz::Link> links;
  wbz::WalkDir dir;
  const int how = px_config_read_file(path, image, &st, walk ? &links : nullptr, walk ? &dir : nullptr);
  const int err = errno;
  const std::string shown = named(path);
  if (how == PX_CONFIG_READ_OPEN) {
    // Not a configuration without settings: the caller learns why.
    refusal = cannot_open(path, err);
    wbz::log(5, "Could not locate configuration file in %s", shown);
    return nullptr;
  }
  px_config_config_data *cd = nullptr;
  if (const char *why = px_config_read_refusal(how)) {
    refusal = shown + " " + why;
    wbz::log(5, "Configuration file %s", refusal);
  } else if (how != PX_CONFIG_READ_OK) {
    refusal = shown + " cannot be read: " + strerror(err);
    wbz::log(5, "Could not read configuration file %s: %s", shown, strerror(err));
  } else if (image.empty()) {
    refusal = shown + " is empty";
    wbz::log(5, "Missing @ in config file");
  } else if (image[0] != PX_CONFIG_MARK) {
    refusal = shown + " does not begin with the mark '@'";
    wbz::log(5, "Missing @ in config file");
  } else {
    Plain plain;
    switch (px_config_decode(reinterpret_cast<const unsigned char *>(image.data()), image.size(), &plain.text,
                             &plain.len)) {
      case 0:
        cd = parse(std::string_view(plain.text, plain.len));
        if (!cd) {
          refusal = shown + " cannot be read: " + strerror(ENOMEM);
          wbz::log(5, "Out of memory processing configuration file %s", shown);
        }
        break;
      case 2:
        refusal = shown + " is damaged: its length is not the one its header gives";
        wbz::log(5, "Config file seems to be corrupted (len)");
        break;
      case 3:
        refusal = shown + " is damaged: its check sum does not match";
        wbz::log(5, "Config file seems to be corrupted (sum)");
        break;
      default: refusal = shown + " is damaged: it is shorter than its header"; break;
    }
  }
  if (!cd) {
    wbz::log(5, "Bad configuration file at %s", shown);
  } else {
    source = path;
    source_stat = st;
    source_links = std::move(links);
    source_dir = std::move(dir);
  }
  return cd;
}

void forget_source() {
  refusal.clear();
  source.clear();
  source_links.clear();
  source_dir.path.clear();
}

px_config_config_data *load_path(const std::string &path, bool walk) {
  forget_source();
  // Refused rather than cut: the name the system would not take either.
  if (path.size() >= kPathMax) {
    refusal = cannot_open(path, ENAMETOOLONG);
    wbz::log(5, "Could not locate configuration file in %s", named(path));
    return nullptr;
  }
  return load(path.c_str(), walk);
}

// Where the configuration is looked for when TOLA_CONFIG_DIR is unset, in
// this order.
const char *const kDefaultDirs[] = {"/var/local/tola", "/usr/local/etc/tola"};

std::string file_path(const char *dir, const char *name) { return std::string(dir) + "/" + name + ".conf"; }

px_config_config_data *find(const char *configuration, bool walk) {
  forget_source();
  if (!configuration) return nullptr;
  try {
    if (const char *dir = getenv("TOLA_CONFIG_DIR")) return load_path(file_path(dir, configuration), walk);
    // The first name that leads to something is read; each one before it
    // that leads nowhere, and why, is told with its refusal.
    std::string tried;
    for (const char *dir : kDefaultDirs) {
      const std::string path = file_path(dir, configuration);
      struct stat st;
      if (path.size() < kPathMax && stat(path.c_str(), &st) == 0) {
        px_config_config_data *cd = load_path(path, walk);
        if (!cd && !refusal.empty() && !tried.empty()) refusal = tried + "; " + refusal;
        return cd;
      }
      const int err = path.size() < kPathMax ? errno : ENAMETOOLONG;
      tried += (tried.empty() ? "" : "; ") + cannot_open(path, err);
    }
    refusal = tried;
    return nullptr;
  } catch (...) {
    wbz::log(5, "Out of memory processing configuration %s", configuration);
    return nullptr;
  }
}

}  // namespace

extern "C" {

px_config_config_data *px_config_load(const char *path) {
  if (!path) {
    forget_source();
    return nullptr;
  }
  try {
    return load_path(path, false);
  } catch (...) {
    wbz::log(5, "Out of memory processing configuration file %s", path);
    return nullptr;
  }
}

px_config_config_data *px_config_parse(const char *text, size_t len) {
  if (!text && len) return nullptr;
  try {
    return parse(std::string_view(text ? text : "", len));
  } catch (...) {
    return nullptr;
  }
}

px_config_config_data *px_config_init(const char *configuration) { return find(configuration, false); }

px_config_config_data *px_config_init_walk(const char *configuration) { return find(configuration, true); }

const char *px_config_refusal(void) { return refusal.c_str(); }

const char *px_config_source(struct stat *st) {
  if (source.empty()) return nullptr;
  if (st) *st = source_stat;
  return source.c_str();
}

const char *px_config_source_link(int i, uid_t *owner) {
  if (i < 0 || static_cast<size_t>(i) >= source_links.size()) return nullptr;
  if (owner) *owner = source_links[static_cast<size_t>(i)].owner;
  return source_links[static_cast<size_t>(i)].path.c_str();
}

const char *px_config_source_dir(struct stat *st) {
  if (source.empty() || source_dir.path.empty()) return nullptr;
  if (st) *st = source_dir.st;
  return source_dir.path.c_str();
}

int px_config_dir_trust(const struct stat *st, uid_t uid) {
  if (st->st_uid != 0 && st->st_uid != uid) return PX_CONFIG_DIR_OWNER;
  if (st->st_mode & (S_IWGRP | S_IWOTH)) return PX_CONFIG_DIR_WRITABLE;
  return PX_CONFIG_DIR_TRUSTED;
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
      wbz::log(5, "Directory %s does not exist and could not be created.", value);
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
