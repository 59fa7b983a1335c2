// Checks filed the way a merchant's application files them: through the
// API (px_new, px_add for each field, then px_auth), so that they reach
// the queues with the processor's validation and state codes.
#ifndef TOLA_CHECK_H
#define TOLA_CHECK_H

#include <string>

namespace tola_test {

struct Check {
  std::string invoice;
  std::string checknum;
  std::string amount;             // as the API takes it: "12.34"
  std::string routing, account;   // MICR data; "" leaves a field out
  std::string licence, state;     // driver's licence; "" leaves a field out
};

// Files `c` for authorization under the configuration `config`: "" when it
// went into unauth, else the call that refused it and the result text.
std::string file_check(const std::string &config, const Check &c);

}  // namespace tola_test

#endif
