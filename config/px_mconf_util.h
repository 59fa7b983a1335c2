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
#include <string_view>

/* Longest answer of px_mconf_readchar and of px_mconf_readline. */
inline constexpr size_t PX_MCONF_CHARLINE = 78;
inline constexpr size_t PX_MCONF_LINE = 1022;

/* Prints `text` word-wrapped at 80 columns, the column counted from 0. */
void px_mconf_printstr(std::string_view text);

/* printf into a string (for texts that px_mconf_printstr then wraps). */
std::string px_mconf_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Prints `prompt` as it is, reads one line and returns its first character:
 * '\n' for an empty line, '.' at the end of input, 0 for a line longer than
 * PX_MCONF_CHARLINE (which no question accepts). */
int px_mconf_readchar(const char *prompt);

/* "\n[prompt] " (or "[Please enter Y or N:] ") until the answer begins with
 * Y or y (1), N or n (0), or '.', ESC or Ctrl-D (-1, also at the end of
 * input). */
int px_mconf_yesorno(const char *prompt);

/* Prints `prompt` wrapped and a newline (nothing for a null prompt), then
 * "> ", and returns the line read without its newline; "." at the end of
 * input.  A line longer than PX_MCONF_LINE is refused with a message and
 * read again. */
std::string px_mconf_readline(const char *prompt);

/* The banner of both programs: TOLA in block letters, then `title` (a whole
 * line with its newline) between empty lines. */
void px_mconf_print_banner(const std::string &title);

/* The release the programs name (3.3). */
inline constexpr int PX_MCONF_MAJOR = 3;
inline constexpr int PX_MCONF_MINOR = 3;

#endif
