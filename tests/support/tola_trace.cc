// PTRACE_SYSCALL stops the child at each system call's entry and exit;
// PTRACE_GET_SYSCALL_INFO tells which, with the arguments at the entry and
// the result at the exit.  Signals other than the tracer's own stops are
// passed on to the child.
#include "tola_trace.h"

#include <csignal>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tola_test {

bool trace_child(const std::function<bool()> &prepare, const std::function<bool()> &work,
                 const std::function<void(pid_t)> &started, const std::function<void(const SyscallStop &)> &on_stop) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!prepare()) _exit(2);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    raise(SIGSTOP);
    _exit(work() ? 0 : 1);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
    if (!WIFEXITED(st) && !WIFSIGNALED(st)) kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return false;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  if (started) started(pid);
  SyscallStop stop;
  stop.pid = pid;
  long sig = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(sig)) != 0) break;
    sig = 0;
    if (waitpid(pid, &st, 0) != pid || WIFEXITED(st) || WIFSIGNALED(st)) break;
    if (!WIFSTOPPED(st)) continue;
    if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
      sig = WSTOPSIG(st) == SIGSTOP ? 0 : WSTOPSIG(st);
      continue;
    }
    struct __ptrace_syscall_info info {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      stop.entry = true;
      stop.nr = info.entry.nr;
      memcpy(stop.args, info.entry.args, sizeof stop.args);
      stop.rval = 0;
      stop.failed = false;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      stop.entry = false;
      stop.rval = info.exit.rval;
      stop.failed = info.exit.is_error != 0;
    } else {
      continue;
    }
    if (on_stop) on_stop(stop);
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool child_bytes(pid_t pid, uint64_t addr, size_t len, std::string &out) {
  out.assign(len, '\0');
  size_t done = 0;
  while (done < len) {
    struct iovec local = {out.data() + done, len - done};
    struct iovec remote = {reinterpret_cast<void *>(addr + done), len - done};
    ssize_t r = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

std::string child_text(pid_t pid, uint64_t addr) {
  std::string text;
  // Page by page: a text near the end of a mapping must not fail to read.
  constexpr size_t kMax = 4096;
  while (text.size() < kMax) {
    const uint64_t at = addr + text.size();
    size_t chunk = 4096 - (at % 4096);
    std::string part;
    if (!child_bytes(pid, at, chunk, part)) return "";
    size_t nul = part.find('\0');
    if (nul != std::string::npos) return text + part.substr(0, nul);
    text += part;
  }
  return "";
}

}  // namespace tola_test
