// px_mconf_util: word wrap, answers read as whole lines, yes-or-no, banner.
#include "px_mconf_util.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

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
constexpr const char *kLetters[] = {
    "TTTTTTT   OOOOO   L           A",
    "   T     O     O  L          A A",
    "   T     O     O  L         A   A",
    "   T     O     O  L        A     A",
    "   T     O     O  L        AAAAAAA",
    "   T     O     O  L        A     A",
    "   T      OOOOO   LLLLLLL  A     A",
};

}  // namespace

void px_mconf_printstr(std::string_view text) {
  size_t col = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      putchar('\n');
      col = 0;
      ++i;
      continue;
    }
    size_t j = i;
    if (c == ' ') {
      while (j < text.size() && text[j] == ' ') ++j;
      if (col > 0 && col + (j - i) >= kWidth) {
        putchar('\n');
        col = 0;
      } else {
        fwrite(text.data() + i, 1, j - i, stdout);
        col += j - i;
      }
    } else {
      while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
      if (col > 0 && col + (j - i) >= kWidth) {
        putchar('\n');
        col = 0;
      }
      fwrite(text.data() + i, 1, j - i, stdout);
      col += j - i;
    }
    i = j;
  }
}

std::string px_mconf_format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), fmt, again);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

int px_mconf_readchar(const char *prompt) {
  if (prompt) fputs(prompt, stdout);
  std::string line;
  switch (read_answer(PX_MCONF_CHARLINE, &line)) {
    case Answer::end: return '.';
    case Answer::too_long: return 0;
    case Answer::line: break;
  }
  return line.empty() ? '\n' : static_cast<unsigned char>(line[0]);
}

int px_mconf_yesorno(const char *prompt) {
  const std::string shown = std::string("\n[") + (prompt ? prompt : "Please enter Y or N:") + "] ";
  for (;;) {
    switch (px_mconf_readchar(shown.c_str())) {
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

std::string px_mconf_readline(const char *prompt) {
  if (prompt) {
    px_mconf_printstr(prompt);
    putchar('\n');
  }
  std::string line;
  for (;;) {
    fputs("> ", stdout);
    switch (read_answer(PX_MCONF_LINE, &line)) {
      case Answer::end: return ".";
      case Answer::line: return line;
      case Answer::too_long:
        printf("That answer is longer than %zu characters; it was not taken.\n", PX_MCONF_LINE);
        break;
    }
  }
}

void px_mconf_print_banner(const std::string &title) {
  for (const char *line : kLetters) printf("%s\n", line);
  printf("\n%s\n", title.c_str());
}
