// Every text that the library and the programs show goes through the one
// writer (wbz_out): no product source writes to a stream, the log or a Tcl
// result in any other way.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tola_test.h"

namespace {

namespace fs = std::filesystem;

// The source with its comments and the insides of its literals blanked,
// lines kept: a call named in a comment or a message is no call.
std::string code_only(const std::string &src) {
  // Copying src keeps every newline and code byte in place, so findings keep their line numbers;
  // src is read while out is blanked.
  std::string out = src;
  // The scanner is in code, a line comment, a block comment, a string literal or a character
  // literal.
  enum { code, line_comment, block_comment, str, chr } at = code;
  for (size_t i = 0; i < out.size(); ++i) {
    // next is '\0' at the last byte, so a trailing '/' starts no comment.
    const char c = src[i], next = i + 1 < src.size() ? src[i + 1] : '\0';
    switch (at) {
      // A quote after a hex digit is a digit separator, as in 0x1'0, not the start of a character
      // literal.
      case code:
        if (c == '/' && next == '/') at = line_comment, out[i] = ' ';
        else if (c == '/' && next == '*') at = block_comment, out[i] = ' ', out[++i] = ' ';
        else if (c == '"') at = str;
        else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1])))) at = chr;
        break;
      case line_comment:
        // The newline ends a line comment and stays, so line counts still match.
        if (c == '\n') at = code;
        else out[i] = ' ';
        break;
      case block_comment:
        if (c == '*' && next == '/') at = code, out[i] = ' ', out[++i] = ' ';
        else if (c != '\n') out[i] = ' ';
        break;
      case str:
      case chr:
        // A backslash and the byte after it are blanked together so an escaped quote cannot end
        // the literal; a newline after it is kept.
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size() && src[i + 1] != '\n') out[++i] = ' ';
        } else if ((at == str && c == '"') || (at == chr && c == '\'')) {
          at = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

// A label for reports, a pattern searched in each line of code, and the files allowed to match it.
struct Rule {
  const char *what;
  std::regex pattern;
  std::vector<std::string> allowed;  // files (relative to the source tree) that are the writer
};

TEST(OneWriter, NoProductCodeWritesAroundIt) {
  const fs::path root = tola_test::setting("TOLA_SOURCE_DIR");
  const Rule rules[] = {
      {"a stream written directly",
       std::regex(R"(\b(printf|fprintf|vprintf|vfprintf|dprintf|vdprintf|puts|fputs|putchar|putc|fputc|fwrite|perror|psignal)\s*\()"),
       {"library/base/wbz_out.cc"}},
      {"a standard descriptor written directly", std::regex(R"(\bwrite\s*\(\s*(1|2|STDOUT_FILENO|STDERR_FILENO)\s*,)"),
       {"library/base/wbz_out.cc"}},
      {"a C++ stream", std::regex(R"(std::(cout|cerr|clog)\b)"), {}},
      {"the system log written directly", std::regex(R"(\b(v?syslog|openlog)\s*\()"), {"library/base/wbz_log.cc"}},
      {"the log without the writer", std::regex(R"(\bwbz_log(f|_err|_errf)?\s*\()"),
       {"library/base/wbz_log.cc", "library/base/wbz_log.h", "library/base/wbz_out.cc"}},
      {"a Tcl result set directly",
       std::regex(R"(\bTcl_(SetResult|AppendResult|SetObjResult|AppendElement|AddErrorInfo|AppendStringsToObj)\s*\()"),
       {"library/api/px_tcl.cc"}},
      {"text marked as made outside the writer", std::regex(R"(\bTextMaker\b)"),
       {"library/base/wbz_out.h", "library/api/px_api_text.cc"}},
      {"a result text without the writer", std::regex(R"(\bpx_apitext_(set|add|append)f?\s*\()"),
       {"library/api/px_api_text.cc", "library/api/px_api_text.h"}},
  };
  std::vector<std::string> found;
  // Only these top-level directories are scanned, and within them only .c, .cc and .h regular
  // files.
  for (const char *dir : {"library", "engine", "daemon", "protocols", "tools", "config", "include"}) {
    for (const auto &e : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cc" && ext != ".c" && ext != ".h")) continue;
      // Allowed entries are compared with this path relative to root, so they must be written that
      // way.
      const std::string rel = fs::relative(e.path(), root).string();
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      std::istringstream lines(code_only(ss.str()));
      std::string line;
      // Lines count from 1 in each file; a line that matches several rules is reported once per
      // rule.
      for (int n = 1; std::getline(lines, line); ++n)
        for (const Rule &r : rules)
          if (std::regex_search(line, r.pattern) &&
              std::find(r.allowed.begin(), r.allowed.end(), rel) == r.allowed.end())
            found.push_back(rel + ":" + std::to_string(n) + ": " + r.what);
    }
  }
  std::string all;
  for (const auto &f : found) all += f + "\n";
  // Every finding is gathered first, so one failing run lists each offending file, line and rule.
  EXPECT_TRUE(found.empty()) << all;
}

// The check sees through comments and literals, and nothing else.
TEST(OneWriter, CodeOnlyBlanksCommentsAndLiterals) {
  // The text after "//" and the string content become blanks while quotes and newline stay; the
  // escaped quote does not close the string.
  EXPECT_EQ(code_only("a(); // printf(\nb(\"puts(\\\"x\");"), "a();           \nb(\"        \");");
  // The block comment is blanked whole, the '"' literal keeps its quotes around a blank, and 0x1'0
  // stays as code.
  EXPECT_EQ(code_only("/* syslog( */ c('\"', 0x1'0);"), "              c(' ', 0x1'0);");
}

}  // namespace
