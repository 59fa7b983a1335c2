// The build installed with `cmake --install` into a temporary prefix, once
// per test program, and what tests that build against it need.
#ifndef TOLA_INSTALLED_H
#define TOLA_INSTALLED_H

#include <string>
#include <vector>

namespace tola_test {

// The prefix, installed at the first call; "" when the install failed
// (install_log() says why).  Removed when the program ends.
const std::string &installed_prefix();
const std::string &install_log();

// A system program's path, found along PATH ("" when there is none).
std::string system_program(const std::string &name);

// The words of a text, split at white space.
std::vector<std::string> words(const std::string &text);

// The value of `name` in the environment, "" when unset.
std::string env_value(const char *name);

}  // namespace tola_test

#endif
