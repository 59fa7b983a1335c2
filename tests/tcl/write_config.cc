// tola_write_config PATH KEY=VALUE...: writes a configuration file with the
// library's own codec, for the Tcl tests (a value may itself hold '=').
#include <cstdio>
#include <string>
#include <vector>

#include "px_config_codec.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s path key=value...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names, values;
  for (int i = 2; i < argc; ++i) {
    std::string pair(argv[i]);
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      fprintf(stderr, "%s: not key=value: %s\n", argv[0], argv[i]);
      return 2;
    }
    names.push_back(pair.substr(0, eq));
    values.push_back(pair.substr(eq + 1));
  }
  std::vector<const char *> n, v;
  for (size_t i = 0; i < names.size(); ++i) {
    n.push_back(names[i].c_str());
    v.push_back(values[i].c_str());
  }
  if (px_config_write_pairs(argv[1], n.data(), v.data(), static_cast<int>(n.size())) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
