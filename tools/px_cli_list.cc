// pxlist: the invoices of one state, oldest first.
//
// The count is taken again before each item, so items that leave the queue
// meanwhile end the listing early.  Both calls are answered from the
// queue's listing, kept current between calls, so n items cost O(n) in
// total rather than a walk from the head per item.
#include <cstdio>
#include <cstring>

#include "px_cli_util.h"
#include "tola.h"
#include "wbz_out.h"

namespace {

struct StateWord {
  const char *word;
  int bit;
};

constexpr StateWord kStates[] = {{"new", PX_STATE_NEW},       {"auth", PX_STATE_AUTH},     {"ready", PX_STATE_READY},
                                 {"done", PX_STATE_DONE},     {"unauth", PX_STATE_UNAUTH}, {"denied", PX_STATE_DENIED},
                                 {"review", PX_STATE_REVIEW}, {"bad", PX_STATE_BAD}};

}  // namespace

int main(int argc, char **argv) {
  px_cli_tool t;
  if (int status = px_cli_tool_start(argc, argv, "pxlist", "state",
                                     "Lists the invoices of a state, oldest first: new, auth, ready, done, unauth,\n"
                                     "denied, review or bad.", t);
      status >= 0)
    return status;
  int bit = 0;
  for (const auto &s : kStates)
    if (strcmp(s.word, t.operand) == 0) bit = s.bit;
  if (bit == 0) {
    wbz::say(stderr, "%s: State must be one of new, auth, ready, done, unauth, denied, review or bad.\n", t.prog);
    px_done(t.session);
    return 1;
  }
  for (int n = 1; n <= px_count(t.session, bit); ++n) {
    if (px_lookup(t.session, bit, n) == 0) wbz::say(stdout, "%s\n", px_cli_result(t.session));
  }
  px_done(t.session);
  return 0;
}
