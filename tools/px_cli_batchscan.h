/* px_cli_batchscan: pxbatch's input scanner, cutting a file of transactions
 * into lines and fields ("auth,INV1,12.50,4111111111111111,1299").
 *
 * A command word at the start of a line (before optional blanks and a
 * comma) sets the line's command and is not stored; a comma with the
 * blanks around it ends a field; a newline ends the line; double quotes are
 * dropped; everything else is field text.  A line keeps at most
 * kMaxFields fields of kMaxFieldLen characters: past either it is marked,
 * never cut silently.  Reads the input a byte at a time and never holds
 * more than one line. */
#ifndef PX_CLI_BATCHSCAN_H
#define PX_CLI_BATCHSCAN_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace px_cli_batch {

constexpr size_t kMaxFields = 64;
constexpr size_t kMaxFieldLen = 255;

enum Command { CMD_AUTH = 0, CMD_SALE = 1, CMD_BOTH = 2, CMD_RETURN = 3, CMD_STATUS = 4, CMD_NONE = 5 };

struct Line {
  Command command = CMD_NONE;
  std::vector<std::string> fields{std::string()};
  bool too_many = false;  // more than kMaxFields fields
  bool too_long = false;  // a field over kMaxFieldLen characters
};

class Scanner {
 public:
  explicit Scanner(FILE *in) : in_(in) {}

  // The next whole line; false at the end of the input, where an
  // unterminated last line is dropped (`dropped` tells).
  bool next(Line &line);

  bool dropped = false;

 private:
  int read_command_word(Line &line);
  void feed(Line &line, char c);
  void flush_blanks(Line &line);

  FILE *in_;
  std::string blanks_;
  bool after_comma_ = false;
  bool content_ = false;
};

}  // namespace px_cli_batch

#endif
