// What `cmake --install` gives a developer who links the library: tola.pc
// for pkg-config and the CMake package tola::tola, each building a program
// against the installed tree, and one version in the header, both files,
// the project and the programs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tola.h"
#include "tola_installed.h"
#include "tola_test.h"

namespace {

using tola_test::ConfigDir;
using tola_test::installed_prefix;
using tola_test::read_file;
using tola_test::run_program;
using tola_test::ScopedEnv;
using tola_test::setting;
using tola_test::system_program;
using tola_test::TempDir;
using tola_test::write_file;

// Opens the configuration named by argv[1] and says what it was built with.
constexpr const char *kProgram = R"(#include <stdio.h>
#include <tola.h>

int main(int argc, char **argv) {
  void *sess = px_init(argc > 1 ? argv[1] : "tola");
  if (!sess) {
    fprintf(stderr, "px_init: %s\n", px_initerror);
    return 1;
  }
  printf("%s %s\n", TOLA_VERSION, px_textvalue(sess));
  printf("%s\n", px_stat2str(px_status(sess, "NOSUCH")));
  px_done(sess);
  return 0;
}
)";

std::string expected_run() { return std::string(TOLA_VERSION) + " release {3.3 2000/03/27}\nnone\n"; }

// Runs a shell command line in `dir`, standard error with standard output.
tola_test::ProgramResult shell(const std::string &dir, const std::string &command) {
  return run_program({"/bin/sh", "-c", "cd '" + dir + "' || exit 99\nexec 2>&1\n" + command});
}

// The first value of `key` in a text of "key: value" or "key value" lines.
std::string line_value(const std::string &text, const std::string &pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

class Installed : public testing::Test {
 protected:
  void SetUp() override {
    prefix = installed_prefix();
    ASSERT_FALSE(prefix.empty()) << tola_test::install_log();
    cfg.write();
  }
  std::string prefix;
  TempDir tmp;
  ConfigDir cfg{"demo", "shop"};
};

TEST_F(Installed, PkgConfigBuildsAPlainCProgram) {
  ASSERT_FALSE(system_program("pkg-config").empty()) << "no pkg-config on PATH (scripts/setup installs it)";
  ScopedEnv path("PKG_CONFIG_PATH", prefix + "/lib/pkgconfig");
  write_file(tmp / "prog.c", kProgram);
  // What the README and the pages write, with the sanitizers' flags where
  // the archive carries them.
  auto built = shell(tmp.path(), "cc -o prog prog.c $(pkg-config --cflags --libs tola) " +
                                     setting("TOLA_SANITIZE_FLAGS"));
  ASSERT_EQ(built.status, 0) << built.out;
  auto ran = run_program({tmp / "prog", "shop"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, expected_run()) << ran.err;

  auto version = shell(tmp.path(), "pkg-config --modversion tola");
  EXPECT_EQ(version.out, std::string(TOLA_VERSION) + "\n");
  // The flags point into the prefix the file was installed under, wherever
  // that is; a static link names what the archive needs.
  auto flags = shell(tmp.path(), "pkg-config --static --cflags --libs tola");
  EXPECT_EQ(flags.status, 0) << flags.out;
  EXPECT_NE(flags.out.find(prefix + "/lib/pkgconfig/../../include"), std::string::npos) << flags.out;
  EXPECT_NE(flags.out.find("-ltola"), std::string::npos) << flags.out;
  EXPECT_NE(flags.out.find("-lstdc++"), std::string::npos) << flags.out;
  EXPECT_NE(read_file(prefix + "/lib/pkgconfig/tola.pc").find("\nLibs.private: -lstdc++"), std::string::npos);
}

// A project of each language finds the package; one that asks for another
// major version does not.
struct CMakeCase {
  const char *name;
  const char *languages;
  const char *source;  // the file the project builds
  const char *wanted;  // the version find_package asks for
  bool found;
};

void PrintTo(const CMakeCase &c, std::ostream *os) { *os << c.name; }

const CMakeCase kCMakeCases[] = {
    {"c_project", "C", "prog.c", "", true},
    {"cxx_project", "CXX", "prog.cc", "", true},
    {"same_major_version", "C", "prog.c", "3.0", true},
    {"other_major_version", "C", "prog.c", "4.0", false},
};

class CMakePackage : public Installed, public testing::WithParamInterface<CMakeCase> {};

TEST_P(CMakePackage, FindPackageGivesTheTarget) {
  const CMakeCase &c = GetParam();
  write_file(tmp / c.source, kProgram);
  std::ostringstream project;
  project << "cmake_minimum_required(VERSION 3.20)\n"
          << "project(user LANGUAGES " << c.languages << ")\n"
          << "find_package(tola " << c.wanted << " REQUIRED)\n"
          << "if(NOT tola_VERSION STREQUAL \"" << TOLA_VERSION << "\")\n"
          << "  message(FATAL_ERROR \"tola_VERSION is ${tola_VERSION}\")\n"
          << "endif()\n"
          << "add_executable(prog " << c.source << ")\n"
          << "target_link_libraries(prog PRIVATE tola::tola)\n";
  write_file(tmp / "CMakeLists.txt", project.str());
  const std::string flags = setting("TOLA_SANITIZE_FLAGS");
  std::vector<std::string> configure = {system_program("cmake"), "-S", tmp.path(), "-B", tmp / "build",
                                        "-DCMAKE_PREFIX_PATH=" + prefix};
  if (!flags.empty()) {
    configure.push_back("-DCMAKE_C_FLAGS=" + flags);
    configure.push_back("-DCMAKE_CXX_FLAGS=" + flags);
    configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" + flags);
  }
  auto configured = run_program(configure);
  if (!c.found) {
    EXPECT_NE(configured.status, 0) << configured.out << configured.err;
    EXPECT_NE(configured.err.find(std::string("version: ") + TOLA_VERSION), std::string::npos) << configured.err;
    return;
  }
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  auto built = run_program({system_program("cmake"), "--build", tmp / "build"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  auto ran = run_program({tmp / "build/prog", "shop"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, expected_run()) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Languages, CMakePackage, testing::ValuesIn(kCMakeCases),
                         [](const testing::TestParamInfo<CMakeCase> &i) { return std::string(i.param.name); });

TEST_F(Installed, OneVersionEverywhere) {
  const std::string version = TOLA_VERSION;
  EXPECT_EQ(version, std::to_string(TOLA_VERSION_MAJOR) + "." + std::to_string(TOLA_VERSION_MINOR) + "." +
                         std::to_string(TOLA_VERSION_PATCH));
  EXPECT_EQ(line_value(read_file(setting("TOLA_BUILD_DIR") + "/CMakeCache.txt"),
                       "CMAKE_PROJECT_VERSION:STATIC=([^\n]*)"),
            version);
  EXPECT_EQ(line_value(read_file(prefix + "/include/tola.h"), "#define TOLA_VERSION \"([^\"]*)\""), version);
  EXPECT_EQ(line_value(read_file(prefix + "/lib/pkgconfig/tola.pc"), "\nVersion: ([^\n]*)"), version);
  EXPECT_EQ(line_value(read_file(prefix + "/lib/cmake/tola/tolaConfigVersion.cmake"),
                       "set\\(PACKAGE_VERSION \"([^\"]*)\"\\)"),
            version);
  auto shown = run_program({prefix + "/bin/pxstatus", "--version"});
  EXPECT_EQ(shown.out, "pxstatus (TOLA) " + version + "\n");
}

}  // namespace
