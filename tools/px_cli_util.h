/* px_cli_util: what the command-line tools share — the single-purpose
 * tools' command line, the reformatting of result texts, the result-text
 * value finder, pxcli's tokenizer, word converters and signal handling. */
#ifndef PX_CLI_UTIL_H
#define PX_CLI_UTIL_H

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "px_api_text.h"
#include "wbz_out.h"

/* ------------------------------------------------ single-purpose tools */

/* The common start of pxcancel, pxdelete, pxstatus, pxreport and pxlist:
 * options -c/-C name and -V, one operand, the configuration from the
 * option or TOLA_CONFIG_NAME, px_init, and -V's release text. */
struct px_cli_tool {
  const char *prog = "";      /* argv[0] */
  std::string configname;
  const char *operand = nullptr;
  void *session = nullptr;
};

/* `operand_word` names the operand in the usage text ("invoice"); `name`
 * and `what` (a line on what the program does) are for --help and
 * --version, answered first.  Returns -1 when the program goes on with
 * t.session open, else the exit status (the reason is printed). */
int px_cli_tool_start(int argc, char **argv, const char *name, const char *operand_word, wbz::Literal what,
                      px_cli_tool &t);

/* The session's result text (px_textvalue): made by the writer, shown as it is. */
wbz::Text px_cli_result(void *session);

/* Tells on standard error why px_init refused a configuration: the
 * program's own line (with its newline), then px_initerror on the next
 * line when it says anything. */
void px_cli_init_failed(const wbz::Text &line);

/* Writes a result text to standard output pair by pair: '{' as ": ", '}'
 * as a newline, blanks between pairs dropped; newlines dropped too when
 * asked (status-report lines end with one). */
void px_cli_print_pairs(const wbz::Text &text, bool drop_newlines);

/* The value of `key` in a result text, or a single blank when the text has
 * no such pair.  Keys are matched only where a pair begins. */
wbz::Text px_cli_textvalue(const wbz::Text &text, std::string_view key);

/* --------------------------------------------------------- pxcli words */

/* Cuts the next token out of a NUL-terminated line, in place.  White space
 * before it is skipped.  A token beginning with '"' or '\'' runs to the next
 * identical quote, which is removed (an unclosed one runs to the end of the
 * line); any other token runs to the next white space, a backslash standing
 * for the character after it (a backslash that ends the line stands for
 * itself).  Returns the position after the token; *token is null when the
 * line has no more tokens.  Never reads past the line's NUL. */
char *slurp_one_token(char *pos, char **token);

/* Word converters: 1 and the value, or 0 (and 0 stored). */
int string_to_xtype(const char *word, int *mask);
int string_to_argument(const char *word, int *argtype);
int string_to_report(const char *word, int *type);
int string_to_command(const char *word, int *code);

int count_bits(unsigned mask);

/* ------------------------------------------------------ pxcli signals */

/* 1 while an interrupt may end the process (at the prompt, in list and
 * wait); 0 while a library call runs, which an interrupt lets complete. */
extern volatile sig_atomic_t interruptable_flag;
/* Set by an interrupt that arrived while interruptable_flag was 0. */
extern volatile sig_atomic_t interrupt_flag;
/* Set by an interrupt that arrived while interruptable_flag was 1: the
 * program is to end now.  The handler also wakes px_cli_wait_input. */
extern volatile sig_atomic_t exit_flag;

/* Installs the handlers; messages name `invokename`.  0, or -1 when the
 * wake-up pipe cannot be made. */
int setup_signals(const char *invokename);
void fatal_signal_handler(int sig);
void interrupt_signal_handler(int sig);

/* Waits until `fd` is readable (fd < 0: for nothing), an interrupt sets
 * exit_flag, or `timeout_ms` passes (< 0: no limit).  1 readable, 0 time
 * out, -1 exit_flag set. */
int px_cli_wait_input(int fd, int timeout_ms);

#endif
