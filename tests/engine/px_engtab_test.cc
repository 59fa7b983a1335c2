// The engine's processor table against the library's: every processor the
// library knows has an engine set-up, save those whose engine is not built,
// and each set-up makes a session that px_sinit accepts; and the library
// alone (libtola.a, tola.so) reaches no symbol of the engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The symbols of a library or archive that nm lists with `flags`, by
// kind: "defined" (code and data that the library itself holds, weak ones
// left out) or "undefined".
std::set<std::string> symbols(const std::string &nm, const std::vector<std::string> &flags,
                              const std::string &file, bool defined) {
  std::vector<std::string> argv = {nm, "-P"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(file);
  const auto r = tola_test::run_program(argv);
  EXPECT_EQ(r.status, 0) << file << ": " << r.err;
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || type.size() != 1) continue;  // a member's heading
    const char t = type[0];
    if (defined ? std::string("TDBRG").find(t) != std::string::npos : t == 'U') out.insert(name);
  }
  return out;
}

std::string find_nm() {
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/nm").c_str(), X_OK) == 0) return dir + "/nm";
  return "";
}

// A program that links only the library never pulls an engine object in:
// no symbol that the library needs from outside itself is one that the
// engine defines.  Each processor's rules are the library's; its engine
// set-up is the engine's.
TEST(PxEngtab, TheLibraryReachesNoEngineSymbol) {
  const std::string nm = find_nm();
  ASSERT_FALSE(nm.empty()) << "no nm on the PATH";
  const std::string build = tola_test::setting("TOLA_BUILD_DIR");
  const std::string lib = build + "/libtola.a", engine = build + "/libtola_engine.a";
  const std::string so = tola_test::setting("TOLA_SO");

  const auto engine_defined = symbols(nm, {"-g", "--defined-only"}, engine, true);
  const auto lib_defined = symbols(nm, {"-g", "--defined-only"}, lib, true);
  ASSERT_TRUE(engine_defined.count("px_engine_find"));
  ASSERT_TRUE(engine_defined.count("px_fsm_rbank_setup"));
  ASSERT_TRUE(lib_defined.count("px_processor_find"));
  for (const char *rules : {"px_val_rbank_setup", "px_rbank_dllsync_ranges", "px_cmd_utf_resend",
                            "px_val_demc_setup", "px_nash_dll_dialable"}) {
    EXPECT_TRUE(lib_defined.count(rules)) << rules << " is not the library's";
    EXPECT_FALSE(engine_defined.count(rules)) << rules << " is the engine's";
  }

  for (const std::string &name : symbols(nm, {"-g", "--undefined-only"}, lib, false)) {
    if (!lib_defined.count(name)) {
      EXPECT_FALSE(engine_defined.count(name)) << "libtola.a needs the engine's " << name;
    }
  }
  for (const std::string &name : symbols(nm, {"-D", "--undefined-only"}, so, false))
    EXPECT_FALSE(engine_defined.count(name)) << "tola.so needs the engine's " << name;
}

TEST(PxEngtab, NamesIgnoreCase) {
  ASSERT_NE(px_engine_find("DIALDEMO"), nullptr);
  EXPECT_EQ(px_engine_find("DIALDEMO"), px_engine_find("dialdemo"));
  EXPECT_EQ(px_engine_find("Nonesuch"), nullptr);
  EXPECT_EQ(px_engine_find(nullptr), nullptr);
}

}  // namespace
