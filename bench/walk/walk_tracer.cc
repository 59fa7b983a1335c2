// The call tracer of the walk build: every instrumented function's entry
// comes here (-finstrument-functions).  In the one program named by
// TOLA_WALK_PROG it appends each caller -> callee pair the first time it
// is seen to "$TOLA_WALK_DIR/<program>.<pid>.walk", in the order seen:
//
//   exe <path of the program>
//   <root> <caller> <callee>      (offsets from the program's load address, hex)
//
// The root is the function at the bottom of the traced stack (main, or a
// constructor run before it), or the one that was entered from outside the
// program's code (a signal handler, entered on top of whatever ran): it
// starts a walk of its own.  The caller is 0 for a root.  Nothing here is instrumented,
// allocates or takes a lock: the hooks may run in a signal handler.  The
// product is single-threaded; a forked child stops tracing.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define WALK_HOOK extern "C" __attribute__((no_instrument_function, visibility("default")))
#define WALK_LOCAL static __attribute__((no_instrument_function))

namespace {

constexpr int kDepth = 1 << 14;
constexpr size_t kSlots = 1 << 18;  // edges seen, open addressing

struct Edge {
  uintptr_t root, caller, callee;
};

int g_state = -1;  // -1 not yet decided, 0 off, 1 on
int g_fd = -1;
uintptr_t g_base = 0;
uintptr_t g_code_lo = 0, g_code_hi = 0;  // the program's own code
uintptr_t g_stack[kDepth];
int g_root[kDepth];        // the index of each frame's root
uintptr_t g_site[kDepth];  // each frame's call site as the hook was given it
int g_top = 0;  // frames on the stack, some past kDepth not kept
Edge g_seen[kSlots];
size_t g_count = 0;

WALK_LOCAL void put_all(const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(g_fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

WALK_LOCAL char *put_hex(char *at, uintptr_t v) {
  char digits[2 * sizeof v];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) *at++ = digits[--n];
  return at;
}

WALK_LOCAL void on_fork_child() {
  g_state = 0;
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

// The executable segments of the program itself (the first object listed).
WALK_LOCAL int find_code(struct dl_phdr_info *info, size_t, void *) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    if (!g_code_lo || lo < g_code_lo) g_code_lo = lo;
    if (hi > g_code_hi) g_code_hi = hi;
  }
  return 1;
}

WALK_LOCAL void decide(void *fn) {
  g_state = 0;
  const char *dir = getenv("TOLA_WALK_DIR"), *prog = getenv("TOLA_WALK_PROG");
  if (!dir || !prog || strcmp(prog, program_invocation_short_name) != 0) return;
  Dl_info info;
  if (!dladdr(fn, &info) || !info.dli_fbase) return;
  g_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  dl_iterate_phdr(find_code, nullptr);
  const uintptr_t f = reinterpret_cast<uintptr_t>(fn);
  if (f < g_code_lo || f >= g_code_hi) return;
  char path[4096], exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  char pid[24], *e = pid + sizeof pid;
  *--e = '\0';
  for (long v = getpid(); v; v /= 10) *--e = static_cast<char>('0' + v % 10);
  const size_t dl = strlen(dir), pl = strlen(prog), il = strlen(e);
  if (dl + pl + il + 8 > sizeof path) return;
  char *at = path;
  memcpy(at, dir, dl), at += dl;
  *at++ = '/';
  memcpy(at, prog, pl), at += pl;
  *at++ = '.';
  memcpy(at, e, il), at += il;
  memcpy(at, ".walk", 6);
  g_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_fd < 0) return;
  pthread_atfork(nullptr, nullptr, on_fork_child);
  put_all("exe ", 4);
  put_all(exe, static_cast<size_t>(n));
  put_all("\n", 1);
  g_state = 1;
}

WALK_LOCAL void record(uintptr_t root, uintptr_t caller, uintptr_t callee) {
  size_t h = (root * 0x9e3779b97f4a7c15u) ^ (caller * 0xc2b2ae3d27d4eb4fu) ^ (callee * 0x165667b19e3779f9u);
  for (size_t probe = 0; probe < kSlots; ++probe) {
    Edge &e = g_seen[(h + probe) & (kSlots - 1)];
    if (e.callee == 0) {
      if (g_count + 1 >= kSlots / 2) return;  // too many to tell apart: the rest go unseen
      e = {root, caller, callee};
      ++g_count;
      char line[3 * (2 * sizeof(uintptr_t) + 1)], *at = line;
      at = put_hex(at, root - g_base);
      *at++ = ' ';
      at = put_hex(at, caller ? caller - g_base : 0);
      *at++ = ' ';
      at = put_hex(at, callee - g_base);
      *at++ = '\n';
      put_all(line, static_cast<size_t>(at - line));
      return;
    }
    if (e.root == root && e.caller == caller && e.callee == callee) return;
  }
}

}  // namespace

WALK_HOOK void __cyg_profile_func_enter(void *fn, void *site) {
  if (g_state < 0) decide(fn);
  if (g_state == 0) return;
  const uintptr_t callee = reinterpret_cast<uintptr_t>(fn), from = reinterpret_cast<uintptr_t>(site);
  const int kept = g_top < kDepth ? g_top : kDepth;
  // A function inlined into another is given that one's call site: main's
  // and a handler's lie outside the program.
  const bool called = kept > 0 && ((from >= g_code_lo && from < g_code_hi) || from == g_site[kept - 1]);
  const uintptr_t caller = called ? g_stack[kept - 1] : 0;
  const int root = called ? g_root[kept - 1] : kept;
  record(root < kept ? g_stack[root] : callee, caller, callee);
  if (g_top < kDepth) {
    g_stack[g_top] = callee;
    g_root[g_top] = root;
    g_site[g_top] = from;
  }
  ++g_top;
}

WALK_HOOK void __cyg_profile_func_exit(void *fn, void *) {
  if (g_state <= 0 || g_top == 0) return;
  // An exit that skipped frames (a jump out of them) pops them too.
  const uintptr_t f = reinterpret_cast<uintptr_t>(fn);
  if (g_top > kDepth) {
    --g_top;
    return;
  }
  for (int i = g_top - 1; i >= 0 && i >= g_top - 64; --i)
    if (g_stack[i] == f) {
      g_top = i;
      return;
    }
}
