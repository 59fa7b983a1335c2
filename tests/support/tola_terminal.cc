// tola_terminal: programs on a pseudo-terminal.
#include "tola_terminal.h"

#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tola_test.h"

namespace tola_test {

// The argument vector is prepared before forkpty, so the child only makes system calls. The parent
// gets the master descriptor and returns; a failed fork returns here too.
Terminal::Terminal(const std::vector<std::string> &argv, const TerminalOptions &opt) {
  const Exec exec(argv);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ != 0) return;
  // The child: only system calls from here on.
  if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
  if (opt.fsize_limit >= 0) {
    // SIGXFSZ is ignored so a write past the limit fails with EFBIG instead of killing the
    // program; soft and hard limits are both set.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {static_cast<rlim_t>(opt.fsize_limit), static_cast<rlim_t>(opt.fsize_limit)};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
  }
  if (opt.prepare && !opt.prepare(opt.prepare_arg)) _exit(126);
  // Groups and group are changed before the user: once setuid drops root, they can no longer be
  // changed. Each setup failure exits 126, kept apart from exec's 127.
  if (opt.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(opt.gid) != 0)) _exit(126);
  if (opt.uid != static_cast<uid_t>(-1) && setuid(opt.uid) != 0) _exit(126);
  exec.run();
}

Terminal::~Terminal() {
  // Only a child that wait() has not reaped is killed, so a reused process number is never
  // signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void Terminal::send(const std::string &text) {
  if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "short write to the terminal";
}

bool Terminal::expect(const std::string &text) {
  // Each round waits at most 10 ms, so 2000 quiet rounds make about 20 s; pump returns false only
  // when the output has ended. The search after the loop catches text that the last read brought,
  // and a match moves from_ past it, so the same text is not found twice.
  for (int i = 0; i < 2000; ++i) {
    size_t at = seen_.find(text, from_);
    if (at != std::string::npos) {
      from_ = at + text.size();
      return true;
    }
    if (!pump(10)) break;
  }
  size_t at = seen_.find(text, from_);
  if (at == std::string::npos) return false;
  from_ = at + text.size();
  return true;
}

int Terminal::wait() {
  // pump stays true through quiet time-outs, so this drains until the read fails after the program
  // has closed the terminal.
  while (pump(100)) {
  }
  int st = 0;
  waitpid(pid_, &st, 0);
  reaped_ = true;
  return exit_status(st);
}

bool Terminal::pump(int ms) {
  struct pollfd p = {master_, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r <= 0) return r == 0;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO once the program has gone
  seen_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace tola_test
