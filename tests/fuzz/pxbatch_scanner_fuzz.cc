// pxbatch's input scanner: any input is cut into lines whose fields hold
// no separators and stay within the field tables' limits.
#include <cstdio>

#include "fuzz_support.h"
#include "px_cli_batchscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;  // fmemopen wants a buffer
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!in) return 0;
  using namespace px_cli_batch;
  using tola_fuzz::require;
  Scanner scanner(in);
  Line line;
  size_t lines = 0;
  while (scanner.next(line)) {
    require(++lines <= size, "more lines than bytes");
    require(line.command >= CMD_AUTH && line.command <= CMD_NONE, "an unknown command");
    require(!line.fields.empty() && line.fields.size() <= kMaxFields, "a field count out of range");
    require(!line.too_many || line.fields.size() == kMaxFields, "too many fields, yet room for more");
    for (const std::string &f : line.fields) {
      require(f.size() <= kMaxFieldLen, "a field over its limit");
      require(f.find_first_of(",\n\"") == std::string::npos, "a separator inside a field");
    }
  }
  fclose(in);
  return 0;
}
