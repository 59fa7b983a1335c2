/* px_mconf_util: the terminal routines of the two interactive programs,
 * tola_configure and pxinstall.
 *
 * Texts are word-wrapped at 80 columns.  Answers are whole lines: a line
 * longer than a routine takes is discarded whole (never left to be read as
 * the next answer).  The end of standard input reads as the answer ".", so
 * a dialogue fed from a file that ends backs out step by step. */
#ifndef PX_MCONF_UTIL_H
#define PX_MCONF_UTIL_H

#include <string>

#include "wbz_out.h"

/* Longest answer of px_mconf_readchar and of px_mconf_readline. */
inline constexpr size_t PX_MCONF_CHARLINE = 78;
inline constexpr size_t PX_MCONF_LINE = 1022;

/* Prints `text` word-wrapped at 80 columns, the column counted from 0.
 * Everything printed goes through the writer: values show escaped. */
void px_mconf_printstr(const wbz::Text &text);
template <class... A>
void px_mconf_printstr(wbz::Format<A...> format, const A &...args) {
  px_mconf_printstr(wbz::text<A...>(format, args...));
}

/* Prints `prompt` as it is, reads one line and returns its first character:
 * '\n' for an empty line, '.' at the end of input, 0 for a line longer than
 * PX_MCONF_CHARLINE (which no question accepts). */
int px_mconf_readchar(const wbz::Text &prompt);

/* "\n[prompt] " until the answer begins with Y or y (1), N or n (0), or
 * '.', ESC or Ctrl-D (-1, also at the end of input). */
int px_mconf_yesorno(wbz::Literal prompt);

/* Prints `prompt` wrapped and a newline, then "> ", and returns the line
 * read without its newline; "." at the end of input.  A line longer than
 * PX_MCONF_LINE is refused with a message and read again.  Without a
 * prompt only "> " is printed. */
std::string px_mconf_readline(const wbz::Text &prompt);
inline std::string px_mconf_readline(wbz::Literal prompt) { return px_mconf_readline(wbz::Text(prompt)); }
std::string px_mconf_readline();

/* The banner of both programs: TOLA in block letters, then `title` (a whole
 * line with its newline) between empty lines. */
void px_mconf_print_banner(const wbz::Text &title);

/* The release the programs name (3.3). */
inline constexpr int PX_MCONF_MAJOR = 3;
inline constexpr int PX_MCONF_MINOR = 3;

#endif
