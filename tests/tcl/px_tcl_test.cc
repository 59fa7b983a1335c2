// The Tcl binding inside an interpreter of this process, where the log
// identity that px_init leaves can be read directly.
#include <tcl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tola_test.h"
#include "wbz_log.h"

// Tola_Init installs the binding's commands in an interpreter; it is called directly in SetUp and
// also registered as the static package's init function.
extern "C" int Tola_Init(Tcl_Interp *interp);

namespace {

class TclBinding : public ::testing::Test {
 protected:
  // Runs once before the suite: Tcl_FindExecutable sets up the Tcl library, and registering "Tola"
  // as a static package lets a child interpreter run `load {} Tola c` with no shared library on
  // disk.
  static void SetUpTestSuite() {
    Tcl_FindExecutable(nullptr);
    Tcl_StaticPackage(nullptr, "Tola", Tola_Init, nullptr);  // for `load {} Tola`
  }
  // Each test gets its own interpreter with the binding installed; a failed init stops the test
  // before any script runs.
  void SetUp() override {
    interp_ = Tcl_CreateInterp();
    ASSERT_EQ(Tola_Init(interp_), TCL_OK);
  }
  void TearDown() override { Tcl_DeleteInterp(interp_); }

  int eval(const std::string &script) { return Tcl_Eval(interp_, script.c_str()); }
  std::string result() const { return Tcl_GetStringResult(interp_); }

  Tcl_Interp *interp_ = nullptr;
};

TEST_F(TclBinding, InitSetsTheTclIdentity) {
  tola_test::ConfigDir cfg("demo", "shop");
  cfg.write();
  ASSERT_EQ(eval("px_init shop"), TCL_OK) << result();
  EXPECT_STREQ(wbz_log_ident, "TCL TOLA(shop)");
  EXPECT_EQ(eval("px_done"), TCL_OK);
}

TEST_F(TclBinding, FailedInitLeavesTheLibraryIdentity) {
  tola_test::ConfigDir cfg;
  cfg.write();
  EXPECT_EQ(eval("px_init nosuch"), TCL_ERROR);
  // The binding's text, then the library's reason.
  EXPECT_EQ(result(), "Unable to use configuration named 'nosuch'. Unable to read in configuration 'nosuch': " +
                          cfg.path() + "/nosuch.conf cannot be opened: " + strerror(ENOENT) + ".");
  // A failed px_init leaves the identity without the "TCL " prefix the binding adds on success.
  EXPECT_STREQ(wbz_log_ident, "TOLA(nosuch)");
}

TEST_F(TclBinding, LongNameIsCutToTheIdentityText) {
  tola_test::ConfigDir cfg;
  std::string dir(199, 'm'), file(200, 'n');
  cfg.write();  // points TOLA_CONFIG_DIR at the directory
  // The name passed to px_init holds a slash, so its configuration file must sit in a subdirectory
  // of the configuration directory.
  ASSERT_EQ(Tcl_Eval(interp_, ("file mkdir " + cfg.path() + "/" + dir).c_str()), TCL_OK);
  tola_test::write_config(cfg.path() + "/" + dir + "/" + file + ".conf", cfg.settings);
  std::string name = dir + "/" + file;
  ASSERT_EQ(eval("px_init " + name), TCL_OK) << result();
  // Traced: the name is 199 + 1 + 200 = 400 characters, so "TCL TOLA(" (9) plus the name plus ")"
  // makes 410; the first 255 keep 246 name characters and drop the closing parenthesis.
  std::string want = ("TCL TOLA(" + name + ")").substr(0, 255);
  EXPECT_EQ(std::string(wbz_log_ident), want);
  EXPECT_EQ(eval("px_done"), TCL_OK);
}

TEST_F(TclBinding, IdentityOutlivesTheInterpreterThatSetIt) {
  tola_test::ConfigDir cfg("demo", "kid");
  cfg.write();
  ASSERT_EQ(eval("interp create c; load {} Tola c"), TCL_OK) << result();
  ASSERT_EQ(eval("c eval {px_init kid}"), TCL_OK) << result();
  ASSERT_EQ(eval("interp delete c"), TCL_OK) << result();
  // The identity that px_init set inside the deleted child interpreter is still readable here.
  EXPECT_STREQ(wbz_log_ident, "TCL TOLA(kid)");
}

}  // namespace
