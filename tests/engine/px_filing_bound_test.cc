// The engine's largest reservation -- a batch of the most records a batch
// handler takes in one call -- fits the bound within which a journal is
// read, and reads back whole; a batch of one more cannot be recorded, so
// it is never sent.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "px_batch.h"
#include "px_filing.h"
#include "px_queue_journal.h"
#include "px_session.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

TEST(FilingBound, TheLargestBatchIsRecordedWithinTheJournalsBound) {
  tola_test::ConfigDir cfg;
  cfg.write();
  tola_test::with_session(cfg.name(), [](px_session s) {
    std::vector<px_xaction_rec> recs(PX_BATCH_MAX + 1);
    std::vector<px_xaction> xs;
    for (size_t i = 0; i < recs.size(); ++i) {
      recs[i] = tola_test::card_xaction("B" + std::to_string(1000000 + i));
      xs.push_back(&recs[i]);
    }
    const std::string path = px_queue_journal_path(s->ready);
    tola_test::LogCapture log;
    ASSERT_EQ(px_filing_reserve(s, s->ready, xs.data(), nullptr, PX_BATCH_MAX, 0), px_outcome::ok) << px_textvalue(s);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, PX_QUEUE_JOURNAL_MAX);
    std::vector<px_queue_journal_entry> got;
    EXPECT_EQ(px_queue_journal_read(s->ready, got), 1) << px_queue_journal_error();
    EXPECT_EQ(got.size(), static_cast<size_t>(PX_BATCH_MAX));
    ASSERT_EQ(px_filing_release(s, s->ready), px_outcome::ok);

    EXPECT_EQ(px_filing_reserve(s, s->ready, xs.data(), nullptr, PX_BATCH_MAX + 1, 0), px_outcome::unrecordable);
    EXPECT_TRUE(log.contains(path + ": more than 10000 requests at once")) << log.dump();
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  });
}

}  // namespace
