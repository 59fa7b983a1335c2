// An answer written down belongs to the session whose exchange is under
// way: another session, or the same one once its exchange ended, neither
// sees it written nor reopens it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "px_filing.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

// Session `a` expects an answer for `x` out of unauth, filed into auth.
struct Expecting {
  px_filing_expect expect;
  Expecting(px_session a, px_xaction x)
      : expect(a, a->unauth, [a, x](px_xaction sent, px_result r, px_filing_decision &out) {
          if (sent != x) return;
          px_xaction_rec filed = *x;
          filed.result = *r;
          filed.hasresult = 1;
          out.entries.push_back({filed, a->auth});
        }) {}
};

TEST(FilingExchange, WhatAnExchangeWroteDownIsItsSessionsAlone) {
  struct Case {
    const char *name;
    bool ask_other;   // asked of the other session, else of the same one
    bool ended;       // after the exchange ended
    bool written;     // px_filing_written's answer
  };
  const Case cases[] = {
      {"same session, under way", false, false, true},
      {"same session, ended", false, true, false},
      {"other session, under way", true, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tola_test::ConfigDir cfg_a, cfg_b;
    cfg_a.write();
    cfg_b.write();
    tola_test::with_session(cfg_a.name(), [&](px_session a) {
      tola_test::with_session(cfg_b.name(), [&](px_session b) {
        px_xaction_rec rec = tola_test::card_xaction("E1");
        px_xaction x = &rec;
        ASSERT_EQ(px_filing_reserve(a, a->unauth, &x, nullptr, 1, 0), px_outcome::ok) << px_textvalue(a);
        {
          Expecting e(a, x);
          px_result_rec first{}, second{};
          first.rcode = 0;
          second.rcode = 1;
          px_filing_exchange(a, &first);
          px_filing_answered(a, x, &first);
          ASSERT_EQ(px_queue_journal_answer(a->unauth, x->data.retail.invoice), 1) << x->data.retail.invoice;
          if (c.ended) px_filing_exchange(a, nullptr);
          px_session asked = c.ask_other ? b : a;
          EXPECT_EQ(px_filing_written(asked, x), c.written);
          // Going on in another session, or after the end, opens nothing:
          // a second answer is not written in the first one's place.
          px_filing_continued(c.ask_other ? b : a);
          if (c.ended || c.ask_other) {
            px_filing_answered(a, x, &second);
            px_queue_journal_entry got;
            ASSERT_EQ(px_queue_journal_answer(a->unauth, x->data.retail.invoice, &got), 1);
            px_xaction_rec filed;
            ASSERT_EQ(px_xaction_unpack(got.data.data(), &filed, static_cast<int>(got.data.size())), 1);
            EXPECT_EQ(filed.result.rcode, 0);
          }
          px_filing_exchange(a, nullptr);
        }
        (void)px_filing_release(a, a->unauth);
      });
    });
  }
}

}  // namespace
