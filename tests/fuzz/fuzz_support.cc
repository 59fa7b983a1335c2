// fuzz_support: start-up shared by every fuzz target.
#include "wbz_log.h"

// Parsers log what they refuse; the lines go nowhere instead of to syslog.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  wbz_log_set_sink([](void *, int, const char *, const char *) {}, nullptr);
  return 0;
}
