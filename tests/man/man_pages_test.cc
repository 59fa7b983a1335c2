// The installed manual pages: one for every program, every group of the
// library's functions, the configuration file and the queues; each
// rendered by groff without a warning; and each page's EXAMPLES run as
// written against the installed tree.
//
// An example is an .EX/.EE block.  A block whose first line begins with
// "$ " is a shell session: each "$ " line is a command (its "> " lines go
// on with it), run by sh in the page's own folder, and the lines up to the
// next command are its output, standard error and output together.  In an
// output line "..." stands for any text, and a line "..." alone for any
// lines.  Every command must end with status 0 (a page shows a failure
// with `|| echo "exit status $?"`).  Any other block is a C program,
// saved as example.c for the sessions after it.  Each page starts afresh:
// a demonstration configuration "shop" in the folder TOLA_CONFIG_DIR names
// (its data directory TOLA_CONFIG_DIR/shop not yet made), the installed
// programs first on PATH and its pkg-config file on PKG_CONFIG_PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tola_installed.h"
#include "tola_test.h"

namespace {

using tola_test::installed_prefix;
using tola_test::names_in;
using tola_test::read_file;
using tola_test::run_program;
using tola_test::ScopedEnv;
using tola_test::setting;
using tola_test::TempDir;
using tola_test::write_file;

// The pages in the source tree, "man1/pxcli.1" and so on.
std::vector<std::string> source_pages() {
  std::vector<std::string> pages;
  for (const char *section : {"man1", "man3", "man5"})
    for (const std::string &name : names_in(setting("TOLA_SOURCE_DIR") + "/man/" + section))
      pages.push_back(std::string(section) + "/" + name);
  return pages;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line of an example as it reads: the escapes the pages use undone.
// Any other escape fails the test, so that no example reads otherwise
// than it runs.
std::string unescaped(const std::string &line) {
  static const std::pair<const char *, const char *> kEscapes[] = {
      {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\(ga", "`"}, {"\\(ti", "~"}};
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    bool known = false;
    for (const auto &[from, to] : kEscapes) {
      if (line.compare(i, strlen(from), from) == 0) {
        out += to;
        i += strlen(from);
        known = true;
        break;
      }
    }
    if (!known) {
      ADD_FAILURE() << "an escape the examples do not take: " << line;
      return line;
    }
  }
  return out;
}

// The .EX/.EE blocks of the EXAMPLES section, unescaped.
std::vector<std::vector<std::string>> example_blocks(const std::string &page) {
  std::vector<std::vector<std::string>> blocks;
  bool section = false, in_block = false;
  for (const std::string &line : lines_of(page)) {
    if (line.rfind(".SH", 0) == 0) section = line == ".SH EXAMPLES";
    if (!section) continue;
    if (line == ".EX") {
      in_block = true;
      blocks.emplace_back();
    } else if (line == ".EE") {
      in_block = false;
    } else if (in_block) {
      blocks.back().push_back(unescaped(line));
    }
  }
  return blocks;
}

// A pattern of expected output: "..." any text, a line "..." any lines.
std::regex output_pattern(const std::vector<std::string> &expected) {
  std::string re;
  for (const std::string &line : expected) {
    if (line == "...") {
      re += "(?:[^\\n]*\\n)*";
      continue;
    }
    for (size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 3, "...") == 0) {
        re += "[^\\n]*";
        i += 2;
      } else if (std::string_view("\\^$.|?*+()[]{}").find(line[i]) != std::string_view::npos) {
        re += '\\';
        re += line[i];
      } else {
        re += line[i];
      }
    }
    re += "\\n";
  }
  return std::regex(re);
}

struct Command {
  std::string line;
  std::vector<std::string> output;
};

std::vector<Command> session(const std::vector<std::string> &block) {
  std::vector<Command> commands;
  for (const std::string &line : block) {
    if (line.rfind("$ ", 0) == 0) {
      commands.push_back({line.substr(2), {}});
    } else if (line.rfind("> ", 0) == 0 && !commands.empty() && commands.back().output.empty()) {
      commands.back().line += "\n" + line.substr(2);
    } else if (!commands.empty()) {
      commands.back().output.push_back(line);
    }
  }
  return commands;
}

class Pages : public testing::Test {
 protected:
  void SetUp() override {
    prefix = installed_prefix();
    ASSERT_FALSE(prefix.empty()) << tola_test::install_log();
  }
  std::string prefix;
};

TEST_F(Pages, EveryPageIsInstalledAndRendersWithoutWarnings) {
  const std::vector<std::string> pages = source_pages();
  ASSERT_FALSE(pages.empty());
  const std::string groff = tola_test::system_program("groff");
  ASSERT_FALSE(groff.empty()) << "no groff on PATH (scripts/setup installs groff-base)";
  for (const std::string &page : pages) {
    SCOPED_TRACE(page);
    const std::string installed = prefix + "/share/man/" + page;
    EXPECT_EQ(read_file(installed), read_file(setting("TOLA_SOURCE_DIR") + "/man/" + page));
    auto r = run_program({groff, "-man", "-ww", "-z", installed});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// Every program, every function and variable of tola.h, the configuration
// file and the queues have their page.
TEST_F(Pages, EverythingShippedHasItsPage) {
  std::set<std::string> pages;
  for (const std::string &page : source_pages()) pages.insert(page);
  for (const std::string &program : names_in(prefix + "/bin"))
    EXPECT_TRUE(pages.count("man1/" + program + ".1")) << program;
  EXPECT_TRUE(pages.count("man5/tola.conf.5"));
  EXPECT_TRUE(pages.count("man5/tola-queue.5"));

  // The names each section-3 page gives in its NAME line.
  std::set<std::string> named;
  for (const std::string &page : pages) {
    if (page.rfind("man3/", 0) != 0) continue;
    const std::vector<std::string> lines = lines_of(read_file(prefix + "/share/man/" + page));
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i] != ".SH NAME") continue;
      std::istringstream names(lines[i + 1].substr(0, lines[i + 1].find(" \\-")));
      for (std::string n; std::getline(names, n, ',');) named.insert(n.substr(n.find_first_not_of(' ')));
    }
  }
  const std::string header = read_file(prefix + "/include/tola.h");
  const std::regex declared(R"(\b(px_[a-z0-9_]+)(\(|\[))");
  int seen = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), declared), end; it != end; ++it) {
    EXPECT_TRUE(named.count((*it)[1].str())) << (*it)[1].str() << " is on no page";
    ++seen;
  }
  EXPECT_GT(seen, 25);
}

class Examples : public Pages, public testing::WithParamInterface<std::string> {};

TEST_P(Examples, RunAsWritten) {
  const std::string page = read_file(prefix + "/share/man/" + GetParam());
  const std::vector<std::vector<std::string>> blocks = example_blocks(page);
  ASSERT_FALSE(blocks.empty()) << "no examples";

  TempDir tmp;
  const std::string etc = tmp / "etc", run = tmp / "run", wrap = tmp / "wrap";
  for (const std::string &dir : {etc, run, wrap}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
  tola_test::write_config(etc + "/shop.conf", {{"TOLAPath", etc + "/shop"},
                                                {"Uname", tola_test::current_user()},
                                                {"MerchantNo", "123456789012"},
                                                {"ClearingProtocol", "demo"},
                                                {"ConfigConnection", "DirectDial"},
                                                {"ModemPort", "ttyS0"},
                                                {"BaudRate", "2400"}});
  // A sanitized archive links with the sanitizers' run time: the compiler
  // the pages call adds their flags.
  if (!setting("TOLA_SANITIZE_FLAGS").empty()) {
    const std::string cc = wrap + "/cc";
    write_file(cc, "#!/bin/sh\nexec " + tola_test::system_program("cc") + " \"$@\" " +
                       setting("TOLA_SANITIZE_FLAGS") + "\n");
    ASSERT_EQ(chmod(cc.c_str(), 0700), 0);
  }
  ScopedEnv path("PATH", wrap + ":" + prefix + "/bin:" + tola_test::env_value("PATH"));
  ScopedEnv dir("TOLA_CONFIG_DIR", etc);
  ScopedEnv pc("PKG_CONFIG_PATH", prefix + "/lib/pkgconfig");
  ScopedEnv locale("LC_ALL", "C");

  for (const std::vector<std::string> &block : blocks) {
    if (block.empty() || block[0].rfind("$ ", 0) != 0) {
      std::string source;
      for (const std::string &line : block) source += line + "\n";
      write_file(run + "/example.c", source);
      continue;
    }
    for (const Command &c : session(block)) {
      SCOPED_TRACE(c.line);
      auto r = run_program({"/bin/sh", "-c", "cd '" + run + "' || exit 99\nexec 2>&1\n" + c.line});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(std::regex_match(r.out, output_pattern(c.output))) << "shown:\n" << r.out;
    }
  }
}

std::string param_name(const testing::TestParamInfo<std::string> &info) {
  std::string name = info.param;
  std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(EachPage, Examples, testing::ValuesIn(source_pages()), param_name);

}  // namespace
