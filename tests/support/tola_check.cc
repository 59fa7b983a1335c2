// tola_check: checks filed through the API.
#include "tola_check.h"

#include <utility>

#include "tola.h"

namespace tola_test {

// Opens a session of its own for this one check, and px_done closes it at the end whichever step
// failed, so a refused check leaves no session open for the next call.
std::string file_check(const std::string &config, const Check &c) {
  void *s = px_init(config.c_str());
  if (!s) return std::string("px_init: ") + px_initerror;
  std::string failure;
  // Keeps only the first non-zero return, named with the session's result text; later steps still
  // run but cannot overwrite it, so px_auth is tried even after a refused px_add.
  auto step = [&](const char *what, int rc) {
    if (failure.empty() && rc != 0) failure = std::string(what) + ": " + px_textvalue(s);
  };
  step("px_new", px_new(s, c.invoice.c_str()));
  const std::pair<int, const std::string *> fields[] = {
      {PX_ARG_CHECKNUM, &c.checknum}, {PX_ARG_AMOUNT, &c.amount},       {PX_ARG_TROUTNUM, &c.routing},
      {PX_ARG_BANKACCNUM, &c.account}, {PX_ARG_LICENSENUM, &c.licence}, {PX_ARG_LICENSESTATE, &c.state},
  };
  // Empty fields are skipped, not added as empty values.
  for (const auto &[arg, value] : fields)
    if (!value->empty()) step("px_add", px_add(s, c.invoice.c_str(), arg, value->c_str()));
  step("px_auth", px_auth(s, c.invoice.c_str()));
  px_done(s);
  return failure;
}

}  // namespace tola_test
