// The engine's processor table against the library's: every processor the
// library knows has an engine set-up, save those whose engine is not built,
// and each set-up makes a session that px_sinit accepts.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "px_bathan.h"
#include "px_engtab.h"
#include "px_proctab.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_test.h"

namespace {

// Processors whose engine is not built yet.
const std::set<std::string> kNotBuilt = {
};

TEST(PxEngtab, EveryProcessorHasItsEngineSetUp) {
  std::set<std::string> library, engine;
  for (int i = 0; const px_processor *p = px_processor_at(i); ++i) library.insert(p->name);
  for (int i = 0; const px_engine_processor *e = px_engine_at(i); ++i) {
    EXPECT_TRUE(library.count(e->name)) << e->name << " has an engine but the library does not know it";
    EXPECT_NE(e->setup, nullptr) << e->name;
    EXPECT_TRUE(engine.insert(e->name).second) << e->name << " twice";
  }
  for (const std::string &name : library) {
    if (kNotBuilt.count(name))
      EXPECT_FALSE(engine.count(name)) << name << " is built: take it off the list";
    else
      EXPECT_TRUE(engine.count(name)) << name << " has no engine set-up";
  }
}

// `f` on a session that px_sinit made for processor `name`.
void with_engine(const char *name, const std::function<void(px_session)> &f) {
  tola_test::ConfigDir cfg(name);
  // 8-bit TCP: every processor's frames pass it.
  cfg.set("ConfigConnection", "RTCP");
  cfg.set("ModemPort", "127.0.0.1:1");
  cfg.write();
  auto s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << name << ": " << px_initerror;
  f(s);
  px_done(s);
}

TEST(PxEngtab, EachSetUpMakesASessionThatRuns) {
  for (int i = 0; const px_engine_processor *e = px_engine_at(i); ++i) {
    with_engine(e->name, [e](px_session s) {
      EXPECT_NE(s->protocol, 0) << e->name;
      EXPECT_NE(s->fsm.f[PX_FSM_CONNECTED], nullptr) << e->name;
      EXPECT_NE(s->upload.batchhandler, nullptr) << e->name;
    });
  }
}

// A processor whose settlement keeps answered details in ready says so to
// the library, which then lets no merchant call remove them: one without
// the other would cancel a detail its host settles anyway.
TEST(PxEngtab, KeepingAnsweredDetailsIsKnownToTheLibrary) {
  int keeping = 0;
  for (int i = 0; const px_engine_processor *e = px_engine_at(i); ++i) {
    with_engine(e->name, [e, &keeping](px_session s) {
      const bool keeps = s->upload.style && s->upload.style->keep_sent;
      EXPECT_EQ(s->keeps_answered != 0, keeps) << e->name;
      keeping += keeps;
    });
  }
  EXPECT_GE(keeping, 1);  // Royal Bank
}

TEST(PxEngtab, NamesIgnoreCase) {
  ASSERT_NE(px_engine_find("DIALDEMO"), nullptr);
  EXPECT_EQ(px_engine_find("DIALDEMO"), px_engine_find("dialdemo"));
  EXPECT_EQ(px_engine_find("Nonesuch"), nullptr);
  EXPECT_EQ(px_engine_find(nullptr), nullptr);
}

}  // namespace
