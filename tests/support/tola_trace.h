// A child process traced with ptrace: every system call's entry and exit
// handed to the caller, with the means to read the child's memory and
// descriptors while it is stopped there.
#ifndef TOLA_TRACE_H
#define TOLA_TRACE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tola_test {

// One stop of the traced child at a system call.
struct SyscallStop {
  pid_t pid = -1;
  bool entry = true;     // the entry (arguments), else the exit (result)
  uint64_t nr = 0;       // the call's number (both stops)
  uint64_t args[6] = {};  // its arguments (both stops: kept from the entry)
  int64_t rval = 0;      // at the exit: the result, or -errno
  bool failed = false;   // at the exit: the call failed
};

// Forks; the child runs `prepare`, stops, and runs `work` traced, exiting 0
// when it returns true.  `started` is called while the child stands stopped
// before `work`; `on_stop` at each entry and exit of a system call of
// `work`.  True when the child was traced to its end and exited 0.
bool trace_child(const std::function<bool()> &prepare, const std::function<bool()> &work,
                 const std::function<void(pid_t)> &started, const std::function<void(const SyscallStop &)> &on_stop);

// `len` bytes at `addr` in the stopped child; false when they cannot be read.
bool child_bytes(pid_t pid, uint64_t addr, size_t len, std::string &out);
// The NUL-terminated text at `addr` (at most 4096 bytes); "" when unreadable.
std::string child_text(pid_t pid, uint64_t addr);

}  // namespace tola_test

#endif
