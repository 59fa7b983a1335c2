// px_argconv: word tables of the API and the converters between words and
// numbers.  Pure functions of their argument; a null word is an unknown one.
#include "px_argconv.h"

#include <cstddef>

#include "wbz_util.h"

namespace {

constexpr const char *kUnknown = "unknown";

// Index of the first entry from `from` on equal to the word, or -1.
template <size_t N>
int find_word(const char *const (&table)[N], const char *word, int from = 0) {
  if (!word) return -1;
  for (int i = from; i < static_cast<int>(N); ++i)
    if (wbz_util_strcasecmp(table[i], word) == 0) return i;
  return -1;
}

const char *const retvals[PX_RETVALS] = {
    "OK", "negative response", "action required", "AVS failure", "not done", "invalid request",
};

const char *const negretvals[PX_NEGRETVALS] = {
    "OK",           "comm error", "syntax error",  "duplicate invoice",       "bad invoice",
    "data problem", "OS bug",     "uninitialized", "system resource lacking",
};

const char *const stati[PX_STATI] = {
    "none", "new", "auth", "ready", "done", "unauth", "denied", "review", "bad", "unknown",
};

const char *const argtypes[PX_ARGTYPES] = {
    "end",          "amount",      "cardnum",     "expdate",       "address",     "zipcode",
    "comment",      "type",        "status",      "troutnum",      "bankaccnum",  "checknum",
    "licensenum",   "licensestate", "accountname", "accounttype",  "product",     "acode",
    "tax",          "track1",      "track2",      "entrysource",   "purchaseorder", "shipzipcode",
    "encryption",   "setmerchant", "setcardholder", "cvv2",
};

const char *const reptypes[PX_REPTYPES] = {"bogus", "server", "upload"};

const char *const cmdtypes[PX_CMDTYPES] = {
    "initialize", "cancel", "resend", "forcebatch", "receipt", "phonenum",
};

}  // namespace

extern "C" {

int px_str2arg(const char *str) {
  int i = find_word(argtypes, str);
  return i < 0 ? PX_ARG_UNKNOWN : i;
}

int px_str2stat(const char *str) {
  if (!str) return PX_STATE_UNKNOWNWORD;
  if (wbz_util_strcasecmp(str, "all") == 0) return PX_STATE_ALL;
  if (wbz_util_strcasecmp(str, stati[0]) == 0) return PX_STATE_NONE;
  // Entries 1..8 are the state bits 1..128; "unknown" (9) is no state.
  for (int i = 1; i <= 8; ++i)
    if (wbz_util_strcasecmp(str, stati[i]) == 0) return 1 << (i - 1);
  return PX_STATE_UNKNOWNWORD;
}

const char *px_stat2str(int status) {
  if (status < 0) return kUnknown;
  if (status == 0) return stati[0];
  if (status >= PX_STATE_BAD) return stati[8];  // every bit from 128 up is "bad"
  int index = 0;
  for (int s = status; s; s >>= 1) ++index;  // highest set bit, 1-based
  return stati[index];
}

int px_str2rep(const char *str) {
  int i = find_word(reptypes, str, 1);  // "bogus" is never a result
  return i < 0 ? PX_REPTYPES : i;
}

int px_str2cmd(const char *str) {
  int i = find_word(cmdtypes, str);
  return i < 0 ? PX_CMD_UNKNOWN : i;
}

const char *px_ret2str(int retval) {
  if (retval >= 0 && retval < PX_RETVALS) return retvals[retval];
  if (retval < 0 && retval > -PX_NEGRETVALS) return negretvals[-retval];
  return kUnknown;
}

}  // extern "C"
