// px_mconf_util: word wrap, answers read as whole lines, yes-or-no, banner.
#include "px_mconf_util.h"

#include <cstdio>
#include <utility>

namespace {

constexpr size_t kWidth = 80;

enum class Answer { line, too_long, end };

// Reads one line into *out, without its newline.  A line longer than `max`
// is read to its end and reported, so that nothing of it is left for the
// next question.  NUL bytes are dropped.  After the end of input the
// stream's end mark is cleared: a terminal may go on after a Ctrl-D.
Answer read_answer(size_t max, std::string *out) {
  fflush(stdout);
  out->clear();
  bool any = false, over = false;
  for (;;) {
    int c = getchar();
    if (c == EOF) {
      clearerr(stdin);
      if (!any) return Answer::end;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (c == '\0') continue;
    if (out->size() < max)
      out->push_back(static_cast<char>(c));
    else
      over = true;
  }
  return over ? Answer::too_long : Answer::line;
}

// Block letters, 34 columns: each letter drawn with itself.
constexpr wbz::Literal kLetters[] = {
    "TTTTTTT   OOOOO   L           A",
    "   T     O     O  L          A A",
    "   T     O     O  L         A   A",
    "   T     O     O  L        A     A",
    "   T     O     O  L        AAAAAAA",
    "   T     O     O  L        A     A",
    "   T      OOOOO   LLLLLLL  A     A",
};

// The wrap turns blanks into line ends and adds line ends before words of a
// text that the writer made; the text it gives back is that text still.
wbz::Text wrapped(const wbz::Text &text) {
  const std::string &in = text.str();
  const wbz::Text kEnd("\n");
  wbz::Text out;
  size_t col = 0;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '\n') {
      out += kEnd;
      col = 0;
      ++i;
      continue;
    }
    size_t j = i;
    if (c == ' ') {
      while (j < in.size() && in[j] == ' ') ++j;
      if (col > 0 && col + (j - i) >= kWidth) {
        out += kEnd;
        col = 0;
      } else {
        out += text.substr(i, j - i);
        col += j - i;
      }
    } else {
      while (j < in.size() && in[j] != ' ' && in[j] != '\n') ++j;
      if (col > 0 && col + (j - i) >= kWidth) {
        out += kEnd;
        col = 0;
      }
      out += text.substr(i, j - i);
      col += j - i;
    }
    i = j;
  }
  return out;
}

std::string read_line(const wbz::Text *prompt) {
  if (prompt) {
    px_mconf_printstr(*prompt);
    wbz::say(stdout, "\n");
  }
  std::string line;
  for (;;) {
    wbz::say(stdout, "> ");
    switch (read_answer(PX_MCONF_LINE, &line)) {
      case Answer::end: return ".";
      case Answer::line: return line;
      case Answer::too_long:
        wbz::say(stdout, "That answer is longer than %zu characters; it was not taken.\n", PX_MCONF_LINE);
        break;
    }
  }
}

}  // namespace

void px_mconf_printstr(const wbz::Text &text) { wbz::say(stdout, wrapped(text)); }

int px_mconf_readchar(const wbz::Text &prompt) {
  wbz::say(stdout, prompt);
  std::string line;
  switch (read_answer(PX_MCONF_CHARLINE, &line)) {
    case Answer::end: return '.';
    case Answer::too_long: return 0;
    case Answer::line: break;
  }
  return line.empty() ? '\n' : static_cast<unsigned char>(line[0]);
}

int px_mconf_yesorno(wbz::Literal prompt) {
  const wbz::Text shown = wbz::text("\n[%s] ", wbz::Text(prompt));
  for (;;) {
    switch (px_mconf_readchar(shown)) {
      case 'Y':
      case 'y': return 1;
      case 'N':
      case 'n': return 0;
      case '.':
      case 27:
      case 4: return -1;
      default: break;
    }
  }
}

std::string px_mconf_readline(const wbz::Text &prompt) { return read_line(&prompt); }

std::string px_mconf_readline() { return read_line(nullptr); }

void px_mconf_print_banner(const wbz::Text &title) {
  for (const wbz::Literal &line : kLetters) wbz::say(stdout, "%s\n", wbz::Text(line));
  wbz::say(stdout, "\n%s\n", title);
}
