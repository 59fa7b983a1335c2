// px_cli_util: helpers shared by the command-line tools.
#include "px_cli_util.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "px_argconv.h"
#include "px_cli_about.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_out.h"
#include "wbz_util.h"

// ------------------------------------------------- single-purpose tools

int px_cli_tool_start(int argc, char **argv, const char *name, const char *operand_word, wbz::Literal what,
                      px_cli_tool &t) {
  // argv[0] may be null when argc is 0; the fallback keeps every later message printable.
  t.prog = argc > 0 && argv[0] ? argv[0] : "tola";
  const wbz::Text usage = wbz::text("usage: %s [-C configname] [-V | %s]\n", t.prog, operand_word);
  const wbz::Text details = wbz::text(
      "%s\n"
      "  -C configname  the configuration (-c the same; else TOLA_CONFIG_NAME)\n"
      "  -V             show the library's release text and exit\n",
      wbz::Text(what));
  // px_cli_about handles --help and --version before getopt sees them; a non-negative status means
  // the program exits with it.
  if (int status = px_cli_about(argc, argv, name, usage, details); status >= 0) return status;
  bool version = false, named = false;
  // opterr = 0 silences getopt's own messages; the default case below prints the one message
  // instead.
  opterr = 0;
  // '+': options only before the operand, so an invoice may follow "--".
  for (int c; (c = getopt(argc, argv, "+:c:C:V")) != -1;) {
    switch (c) {
      case 'c':
      case 'C':
        t.configname = optarg;
        named = true;
        break;
      case 'V': version = true; break;
      default: wbz::say(stderr, "%s: unknown option '%c', ignoring...\n", t.prog, optopt); break;
    }
  }
  // With -V the operand count is not checked, so extra operands are ignored; otherwise exactly one
  // must follow the options.
  if (!version && argc - optind != 1) {
    wbz::say(stderr, usage);
    return 1;
  }
  // An option always wins over the environment, and an empty TOLA_CONFIG_NAME still counts as set.
  if (!named) {
    const char *env = getenv("TOLA_CONFIG_NAME");
    if (!env) {
      wbz::say(stderr, "%s: You must specify a configuration.\n", t.prog);
      return 1;
    }
    t.configname = env;
  }
  // The session opens even for -V, because the release text is read back as the session's result
  // text.
  t.session = px_init(t.configname.c_str());
  if (!t.session) {
    px_cli_init_failed(wbz::text("%s: Unable to initialize with configuration '%s'.\n", t.prog, t.configname));
    return 1;
  }
  // The session is closed and cleared here, so on a return of 0 the caller must not call px_done.
  if (version) {
    wbz::say(stdout, "%s\n", px_cli_result(t.session));
    px_done(t.session);
    t.session = nullptr;
    return 0;
  }
  // t.operand is set only on this -1 path and stays null on every early return.
  t.operand = argv[optind];
  return -1;
}

wbz::Text px_cli_result(void *session) { return px_text::of(static_cast<px_session>(session)); }

void px_cli_init_failed(const wbz::Text &line) {
  wbz::say(stderr, line);
  const wbz::Text why = px_text::init_error();
  if (!why.empty()) wbz::say(stderr, "%s\n", why);
}

// Example: "a{1} b{2}" gives "a: 1\nb: 2\n"; the blank between pairs is dropped, while blanks
// inside braces are kept because in_value is true.
void px_cli_print_pairs(const wbz::Text &text, bool drop_newlines) {
  const std::string &t = text.str();
  wbz::Text out;
  bool in_value = false;
  size_t from = 0;  // the start of the run of text kept as it is
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Text is copied in runs, and only these characters end a run, so the output is built without
    // copying one character at a time.
    if (c != '{' && c != '}' && c != '\n' && !(c == ' ' && !in_value)) continue;
    out += text.substr(from, i - from);
    from = i + 1;
    if (c == '{') {
      out += wbz::Text(": ");
      in_value = true;
    } else if (c == '}') {
      out += wbz::Text("\n");
      in_value = false;
    } else if (c == '\n' && !drop_newlines) {
      out += wbz::Text("\n");
    }
  }
  out += text.substr(from);
  wbz::say(stdout, out);
}

// Each step reads one word, jumps to the next '{', and skips past its '}'. Example: in "id {7} st
// {ok}" with key "st", "id" fails, i moves to 6, "st" matches, and "ok" is returned.
wbz::Text px_cli_textvalue(const wbz::Text &whole, std::string_view key) {
  const std::string_view text = whole.str();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && text[i] == ' ') ++i;
    if (i >= n) break;
    size_t start = i;
    while (i < n && text[i] != ' ' && text[i] != '{') ++i;
    // The key word must be followed by a blank, so "st{ok}" with nothing between the key and the
    // brace never matches.
    bool match = text.substr(start, i - start) == key && i < n && text[i] == ' ';
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 1);
    // An unclosed brace makes the value run to the end of the text.
    if (close == std::string_view::npos) close = n;
    if (match) return whole.substr(open + 1, close - open - 1);
    i = close + 1;
  }
  return wbz::Text(" ");
}

// ------------------------------------------------------------ pxcli words

char *slurp_one_token(char *pos, char **token) {
  *token = nullptr;
  // A null line gives back null with *token null.
  if (!pos) return pos;
  while (*pos && isspace(static_cast<unsigned char>(*pos))) ++pos;
  if (!*pos) return pos;
  // Inside quotes no backslash is processed; strchr finds the first identical quote.
  if (*pos == '"' || *pos == '\'') {
    char quote = *pos++;
    *token = pos;
    char *end = strchr(pos, quote);
    if (!end) return pos + strlen(pos);
    *end = '\0';
    return end + 1;
  }
  *token = pos;
  // r reads and w writes in the same buffer; each escape removes one byte, so w never passes r.
  char *w = pos, *r = pos;
  while (*r && !isspace(static_cast<unsigned char>(*r))) {
    if (*r == '\\' && r[1] != '\0') ++r;  // the escaped character, never the NUL
    *w++ = *r++;
  }
  // The return points at the NUL, so the next call finds no token and sets *token to null.
  if (*r == '\0') {
    *w = '\0';
    return r;
  }
  *w = '\0';  // w <= r: overwrites at most the white space that ended it
  return r + 1;
}

int string_to_xtype(const char *word, int *mask) {
  // A value outside 0 up to the limit is treated like an unknown word: 0 is stored and 0 returned.
  int v = px_str2stat(word);
  *mask = v >= 0 && v < PX_STATE_UNKNOWNWORD ? v : 0;
  return v >= 0 && v < PX_STATE_UNKNOWNWORD;
}

int string_to_argument(const char *word, int *argtype) {
  int v = px_str2arg(word);
  *argtype = v >= 0 && v < PX_ARGTYPES ? v : 0;
  return v >= 0 && v < PX_ARGTYPES;
}

int string_to_report(const char *word, int *type) {
  int v = px_str2rep(word);
  *type = v >= 0 && v < PX_REPTYPES ? v : 0;
  return v >= 0 && v < PX_REPTYPES;
}

int string_to_command(const char *word, int *code) {
  int v = px_str2cmd(word);
  *code = v >= 0 && v < PX_CMDTYPES ? v : 0;
  return v >= 0 && v < PX_CMDTYPES;
}

int count_bits(unsigned mask) {
  int n = 0;
  // Each step clears the lowest set bit, so 0b1011 takes three passes and returns 3.
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

// ---------------------------------------------------------- pxcli signals

volatile sig_atomic_t interruptable_flag = 1;
volatile sig_atomic_t interrupt_flag = 0;
volatile sig_atomic_t exit_flag = 0;

namespace {

// Handlers only write prepared bytes, set flags and end the process with
// _exit: nothing that is unsafe in a signal handler.
int wake_pipe[2] = {-1, -1};
// Made before any signal comes; a handler only writes them.
wbz::Text fatal_text;
wbz::Text completing_text;

}  // namespace

void fatal_signal_handler(int) {
  wbz::say_now(STDERR_FILENO, fatal_text);
  _exit(255);
}

void interrupt_signal_handler(int) {
  // errno is restored because write may change it under the code that was interrupted.
  int saved = errno;
  if (interruptable_flag) {
    exit_flag = 1;
    if (wake_pipe[1] >= 0) {
      // The pipe is non-blocking, so a full pipe makes write fail instead of hanging the handler;
      // a byte already waiting is enough to wake the poll.
      ssize_t n = write(wake_pipe[1], "x", 1);
      (void)n;
    }
  } else {
    // Only the first interrupt during a library call prints the message.
    if (!interrupt_flag) wbz::say_now(STDERR_FILENO, completing_text);
    interrupt_flag = 1;
  }
  errno = saved;
}

int setup_signals(const char *invokename) {
  // The messages are formatted here because a handler must not format text.
  fatal_text = wbz::text("%s: An internal error has occurred. Please contact Orvane technical support.\n", invokename);
  completing_text = wbz::text("\n%s: Interrupt signal caught; completing operation.\n", invokename);
  // The pipe is made only once, and later calls reuse it.
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = fatal_signal_handler;
  // SA_RESETHAND restores the default action, so a fault inside the handler itself ends the
  // process.
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGILL, SIGBUS}) sigaction(sig, &sa, nullptr);

  // Restarted: a library call that a signal meets goes on; the waits below
  // are woken through the pipe instead.
  sa.sa_handler = interrupt_signal_handler;
  sa.sa_flags = SA_RESTART;
  // While the handler runs, these three signals are blocked, so it is never entered again by
  // another of them.
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaction(sig, &sa, nullptr);
  return 0;
}

int px_cli_wait_input(int fd, int timeout_ms) {
  // The deadline is absolute, so loops after EINTR or a drained wake byte do not lengthen the
  // wait.
  const long long deadline = timeout_ms < 0 ? -1 : wbz::now_ms() + timeout_ms;
  for (;;) {
    if (exit_flag) return -1;
    struct pollfd fds[2];
    int nfds = 0;
    // The pipe is watched even when fd < 0, so such a wait ends only through exit_flag or the
    // time-out.
    if (wake_pipe[0] >= 0) fds[nfds++] = {wake_pipe[0], POLLIN, 0};
    if (fd >= 0) fds[nfds++] = {fd, POLLIN, 0};
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - wbz::now_ms();
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
    int r = wbz::poll(fds, static_cast<nfds_t>(nfds), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      // For any other poll failure with a real fd, it reports "readable" so that the caller's read
      // sees the error; without a fd, it reports a time-out.
      return fd >= 0 ? 1 : 0;  // let the caller's read report the trouble
    }
    if (r == 0) {
      if (deadline >= 0) return 0;
      continue;
    }
    for (int i = 0; i < nfds; ++i) {
      if (fds[i].fd == wake_pipe[0] && fds[i].revents) {
        char buf[64];
        // All waiting bytes are drained so that a stale wake cannot end a later wait; the
        // non-blocking read stops the loop once the pipe is empty.
        while (read(wake_pipe[0], buf, sizeof buf) > 0) {
        }
      }
    }
    // exit_flag is checked again after draining, and it wins over a readable fd.
    if (exit_flag) return -1;
    for (int i = 0; i < nfds; ++i)
      if (fds[i].fd == fd && fds[i].revents) return 1;
  }
}
