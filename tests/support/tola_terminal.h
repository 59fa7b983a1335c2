// A program on a pseudo-terminal, as a person at a terminal runs it: what it
// writes is collected from the master side, keystrokes are written to it.
// It may run as another user, in another directory, with a file-size limit.
#ifndef TOLA_TERMINAL_H
#define TOLA_TERMINAL_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tola_test {

struct TerminalOptions {
  // Switch to this user and group before exec (-1: stay).
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string cwd;        // "" stays
  long fsize_limit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored); -1: none
  // Run in the child before the switch of user (system calls only, e.g. to
  // enter a mount namespace of its own); false ends the child (126).
  bool (*prepare)(const void *arg) = nullptr;
  const void *prepare_arg = nullptr;
};

class Terminal {
 public:
  explicit Terminal(const std::vector<std::string> &argv, const TerminalOptions &opt = {});
  ~Terminal();
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  void send(const std::string &text);
  // A line of input: the text and a newline.
  void line(const std::string &text) { send(text + "\n"); }
  // Reads until `text` has appeared since the last expect, or 20 s passed.
  bool expect(const std::string &text);
  // Everything written so far (with the terminal's echo of the input).
  const std::string &seen() const { return seen_; }
  // What was written since the last expect.
  std::string since() const { return seen_.substr(from_); }
  // Reads to the end, then the exit status.
  int wait();

 private:
  bool pump(int ms);  // one read with a time-out; false at the end of output
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string seen_;
  size_t from_ = 0;
};

}  // namespace tola_test

#endif
