// pxcli: runs the library's functions from standard input, one line a call
// ("auth INV0001", "add INV0001 amount 12.50"), on one configuration.
//
// Lines are read with read(2) behind a poll that an interrupt wakes, so an
// interrupt at the prompt or during list and wait ends the program at once,
// while one during any other library call lets the call complete.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "px_api_ncreate.h"
#include "px_cli_about.h"
#include "px_cli_util.h"
#include "tola.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// Longest line taken; a longer one is refused whole.
constexpr size_t kMaxLine = 254;
// Words after the invoice of create.
constexpr int kMaxCreateArgs = 32;

// main replaces it with argv[0]; every message is prefixed with it.
const char *invokename = "pxcli";

// Shared by the option parser, the session functions and the printers; session is null until
// init_session succeeds and again after done_session.
struct cli_options {
  const char *configname = nullptr;
  const char *configdir = nullptr;
  void *session = nullptr;
  // 2 (-v) prints labelled results with the session's result text, 1 (-q) only the bare value, 0
  // (-qq) no result line from print_result.
  int verbosity = 2;
  // Set by -V: main then prints the session's result text and exits without reading input.
  int version = 0;
};
cli_options options;

// Numbering starts at 1; parse_function_args and execute_function both switch on these values.
enum Fn {
  FN_NEW = 1,
  FN_ADD,
  FN_CREATE,
  FN_AUTH,
  FN_DELETE,
  FN_RETURN,
  FN_REVERSE,
  FN_SALE,
  FN_VOID,
  FN_STATUS,
  FN_COUNT,
  FN_LOOKUP,
  FN_LIST,
  FN_WAIT,
  FN_REPORT,
  FN_COMMAND
};

// How print_result shows a call's return: as a return code, a state, a count, or not at all for
// list, which prints its own lines.
enum Shown { SHOW_RETURN, SHOW_STATE, SHOW_NUMBER, SHOW_LIST };

struct cli_function {
  const char *name;
  int number;
  const char *args;
  Shown shown;
  bool in_help;
};

// Looked up case-insensitively by name; args is the usage text, and in_help false keeps reverse
// out of the help list while the function still runs.
const cli_function kFunctions[] = {
    {"new", FN_NEW, "invoice", SHOW_RETURN, true},
    {"add", FN_ADD, "invoice argtype argval", SHOW_RETURN, true},
    {"create", FN_CREATE, "invoice [ argtype argval ... ]", SHOW_RETURN, true},
    {"auth", FN_AUTH, "invoice", SHOW_RETURN, true},
    {"delete", FN_DELETE, "invoice", SHOW_RETURN, true},
    {"return", FN_RETURN, "invoice", SHOW_RETURN, true},
    {"reverse", FN_REVERSE, "invoice", SHOW_RETURN, false},
    {"sale", FN_SALE, "invoice", SHOW_RETURN, true},
    {"void", FN_VOID, "invoice", SHOW_RETURN, true},
    {"status", FN_STATUS, "invoice", SHOW_STATE, true},
    {"count", FN_COUNT, "types", SHOW_NUMBER, true},
    {"lookup", FN_LOOKUP, "type itemnum", SHOW_RETURN, true},
    {"list", FN_LIST, "types", SHOW_LIST, true},
    {"wait", FN_WAIT, "invoice", SHOW_STATE, true},
    {"report", FN_REPORT, "reporttype", SHOW_RETURN, true},
    {"command", FN_COMMAND, "cmd [ argval ]", SHOW_RETURN, true},
};

// Help lines in their listed order (reverse has none).
const char *const kHelpOrder[] = {"new",    "add",   "create", "auth",   "delete", "return",  "sale", "void",
                                  "status", "count", "lookup", "report", "command", "list",   "wait"};

// argval is copied into the request, so it does not depend on the line buffer the words point
// into.
struct cli_argpair {
  int argtype;
  std::string argval;
};

// mask carries the state bits for count, list and lookup, the report type for report and the
// command for command; itemnum is used only by lookup; cmdarg is set only when command has a
// second word.
struct cli_request {
  std::string invoice;
  int mask = 0;
  int itemnum = 0;
  std::optional<std::string> cmdarg;
  std::vector<cli_argpair> pairs;
};

// ------------------------------------------------------------------ usage

// The usage of the command line.
wbz::Text command_usage() {
  return wbz::text(
      "usage:\n"
      "  %s [ configargs... ] (for interactive mode)\n"
      "configargs:\n  -V: version\n  -q: quiet\n  -qq: quieter\n"
      "  -v: verbose (default)\n"
      "  -c configname: configuration name\n  -d configdir: configuration directory\n",
      invokename);
}

// With a function, one usage line on stderr; without one, interactive mode lists the built-ins and
// the functions on stdout, otherwise the command-line usage goes to stderr.
void print_usage(const cli_function *fn, int interactive) {
  if (fn) {
    wbz::say(stderr, "usage: %s %s\n", fn->name, fn->args);
    return;
  }
  if (interactive) {
    wbz::say(stdout,
             "help, ?: Print this list\n"
             "exit, quit, .: Exit TOLA session\n");
    // Only names in kHelpOrder are shown, and then only if in_help is true, so reverse never
    // appears.
    for (const char *name : kHelpOrder)
      for (const auto &f : kFunctions)
        if (strcmp(f.name, name) == 0 && f.in_help) wbz::say(stdout, "%s %s\n", f.name, f.args);
    return;
  }
  wbz::say(stderr, command_usage());
}

// ---------------------------------------------------------------- options

int parse_config_args(int argc, char **argv, int first) {
  // Consumes options while the argument starts with '-'; returns the index of the first other
  // argument, or -1 for help or any error, after which main prints usage and returns -2.
  int i = first;
  while (i < argc && argv[i][0] == '-') {
    const char *a = argv[i];
    if (strcmp(a, "-help") == 0 || strcmp(a, "-?") == 0) return -1;
    if (strcmp(a, "-q") == 0) {
      options.verbosity = 1;
    } else if (strcmp(a, "-qq") == 0) {
      options.verbosity = 0;
    } else if (strcmp(a, "-v") == 0) {
      options.verbosity = 2;
    } else if (strcmp(a, "-V") == 0) {
      options.version = 1;
    } else if (strcmp(a, "-c") == 0) {
      if (i + 1 >= argc) {
        wbz::say(stderr, "-c must be followed by a configuration name.\n");
        return -1;
      }
      options.configname = argv[++i];
      // Both checks only warn; the name is used as given.
      if (strstr(options.configname, ".conf"))
        wbz::say(stderr, "%s: Warning: config name (-c) should not include a \".conf\" suffix.\n", invokename);
      if (strchr(options.configname, '/') && strncmp(options.configname, "x-rtola://", 10) != 0)
        wbz::say(stderr,
                 "%s: Warning: config name (-c) should not contain slashes.\n"
                 "  (Use -d to specify the config directory.)\n",
                 invokename);
    } else if (strcmp(a, "-d") == 0) {
      if (i + 1 >= argc) {
        wbz::say(stderr, "-d must be followed by a configuration directory.\n");
        return -1;
      }
      options.configdir = argv[++i];
    } else {
      wbz::say(stderr, "Unknown argument: %s\n", a);
      return -1;
    }
    ++i;
  }
  return i;
}

int init_session() {
  // -c wins over TOLA_CONFIG_NAME; the chosen name is stored back into options.
  const char *name = options.configname ? options.configname : getenv("TOLA_CONFIG_NAME");
  if (!name) {
    wbz::say(stderr, "%s: You must specify a configuration name.\n", invokename);
    return 1;
  }
  options.configname = name;
  // The library then looks for the file only there.
  if (options.configdir && setenv("TOLA_CONFIG_DIR", options.configdir, 1) != 0) {
    wbz::say(stderr, "%s: Out of memory!\n", invokename);
    return 1;
  }
  options.session = px_init(name);
  if (!options.session) {
    px_cli_init_failed(wbz::text("%s: Unable to initialize with configuration \"%s\".\n", invokename, name));
    return 1;
  }
  return 0;
}

void done_session() {
  // Clearing the pointer makes a second call do nothing.
  if (options.session) px_done(options.session);
  options.session = nullptr;
}

// ------------------------------------------------------------ the checks

const cli_function *string_to_function(const char *word) {
  // Case-insensitive, so "AUTH" and "auth" select the same function.
  for (const auto &f : kFunctions)
    if (wbz_util_strcasecmp(f.name, word) == 0) return &f;
  return nullptr;
}

// ORs every state word into the mask; false (with a message for each bad
// word) when one is not a state.
bool parse_states(const std::vector<char *> &words, size_t from, int *mask) {
  // Every word is checked even after a bad one, so each bad word gets its own message; the mask is
  // reset first, so it never keeps bits from an earlier call.
  bool ok = true;
  *mask = 0;
  for (size_t i = from; i < words.size(); ++i) {
    int m;
    if (string_to_xtype(words[i], &m)) {
      *mask |= m;
    } else {
      wbz::say(stderr, "%s: %s is not a valid transaction state.\n", invokename, words[i]);
      ok = false;
    }
  }
  return ok;
}

std::optional<cli_request> parse_function_args(const cli_function *fn, const std::vector<char *> &words,
                                               int /*interactive*/) {
  const size_t n = words.size();
  cli_request req;
  // Prints only this function's own usage line, on stderr.
  auto usage = [&]() -> std::optional<cli_request> {
    print_usage(fn, 1);
    return std::nullopt;
  };
  switch (fn->number) {
    case FN_NEW:
    case FN_AUTH:
    case FN_DELETE:
    case FN_RETURN:
    case FN_REVERSE:
    case FN_SALE:
    case FN_VOID:
    case FN_STATUS:
    case FN_WAIT:
      // Each of these takes exactly one word, the invoice.
      if (n != 1) return usage();
      req.invoice = words[0];
      return req;

    case FN_ADD: {
      if (n != 3) return usage();
      int type;
      if (!string_to_argument(words[1], &type)) {
        wbz::say(stderr, "%s: Unknown argument type: %s.\n", invokename, words[1]);
        return std::nullopt;
      }
      // END only terminates a create list; add with it is refused before any call.
      if (type == PX_ARG_END) {
        wbz::say(stderr, "%s: An END argument can only be used with 'create'\n", invokename);
        return std::nullopt;
      }
      req.invoice = words[0];
      req.pairs.push_back({type, words[2]});
      return req;
    }

    case FN_CREATE: {
      if (n < 1) return usage();
      // At most 32 words after the invoice: 16 pairs, or 15 pairs and a final END.
      if (n - 1 > static_cast<size_t>(kMaxCreateArgs)) {
        wbz::say(stderr, "%s: No more than %d arguments allowed.\n", invokename, kMaxCreateArgs);
        return std::nullopt;
      }
      req.invoice = words[0];
      size_t i = 1;
      // Words are taken two at a time; for the words INV1 amount 12.50 X, one pair comes from
      // words 1 and 2, the loop stops at i = 3, and X must then be the END type.
      for (; i + 1 < n; i += 2) {
        int type;
        if (!string_to_argument(words[i], &type)) {
          wbz::say(stderr, "%s: Unknown argument type: %s.\n", invokename, words[i]);
          return std::nullopt;
        }
        if (type == PX_ARG_END) {
          wbz::say(stderr, "%s: An END argument may only occur at the end of the argument list.\n", invokename);
          return std::nullopt;
        }
        req.pairs.push_back({type, words[i + 1]});
      }
      // A single leftover word is accepted only as END and is not stored; pairs never holds an END
      // entry.
      if (i < n) {
        int type;
        if (!string_to_argument(words[i], &type) || type != PX_ARG_END) {
          wbz::say(stderr, "%s: Unmatched argument at end: %s.\n", invokename, words[i]);
          return std::nullopt;
        }
      }
      return req;
    }

    case FN_COUNT:
    case FN_LIST:
      if (n < 1) return usage();
      if (!parse_states(words, 0, &req.mask)) return std::nullopt;
      return req;

    case FN_LOOKUP: {
      if (n != 2) return usage();
      int mask;
      if (!string_to_xtype(words[0], &mask)) {
        wbz::say(stderr, "%s: %s is not a valid transaction state.\n", invokename, words[0]);
        return std::nullopt;
      }
      // The type word must select exactly one queue: a mask with no bits or with several bits is
      // refused.
      int bits = count_bits(static_cast<unsigned>(mask));
      if (bits == 0) {
        wbz::say(stderr, "%s: you must select a queue to search.\n", invokename);
        return std::nullopt;
      }
      if (bits > 1) {
        wbz::say(stderr, "%s: you may only select one queue to search.\n", invokename);
        return std::nullopt;
      }
      // The word is checked first because atoi reports no error of its own.
      if (!wbz_util_isnumstr(words[1])) {
        wbz::say(stderr, "%s: %s is not a valid item number.\n", invokename, words[1]);
        return std::nullopt;
      }
      req.mask = mask;
      req.itemnum = atoi(words[1]);
      return req;
    }

    case FN_REPORT:
      if (n != 1) return usage();
      if (!string_to_report(words[0], &req.mask)) {
        wbz::say(stderr, "%s: %s is not a valid report type.\n", invokename, words[0]);
        return std::nullopt;
      }
      return req;

    case FN_COMMAND:
      // One or two words; without a second, cmdarg stays empty and execute_function passes null.
      if (n < 1 || n > 2) return usage();
      if (!string_to_command(words[0], &req.mask)) {
        wbz::say(stderr, "%s: %s is not a valid command.\n", invokename, words[0]);
        return std::nullopt;
      }
      if (n == 2) req.cmdarg = words[1];
      return req;

    default: return usage();
  }
}

// --------------------------------------------------------------- running

[[noreturn]] void exit_on_interrupt() {
  // Flushes stdout first so results already printed come before the message; exit(-1) ends with
  // status 255.
  fflush(stdout);
  wbz::say(stderr, "\n%s: Interrupt signal caught; exiting.\n", invokename);
  exit(-1);
}

// With verbosity 0 nothing is printed here; 1 prints the decoded value alone, 2 adds a label and
// px_cli_result's text.
void print_result(Shown shown, int r) {
  void *s = options.session;
  switch (shown) {
    case SHOW_RETURN:
      if (options.verbosity == 1) wbz::say(stdout, "%s\n", px_ret2str(r));
      if (options.verbosity == 2) wbz::say(stdout, "result: %s\n%s\n", px_ret2str(r), px_cli_result(s));
      break;
    case SHOW_STATE:
      if (options.verbosity == 1) wbz::say(stdout, "%s\n", px_stat2str(r));
      if (options.verbosity == 2) wbz::say(stdout, "status: %s\n%s\n", px_stat2str(r), px_cli_result(s));
      break;
    case SHOW_NUMBER:
      if (options.verbosity == 1) wbz::say(stdout, "%d\n", r);
      if (options.verbosity == 2) wbz::say(stdout, "total: %d\n%s\n", r, px_cli_result(s));
      break;
    // List printed its own lines while it ran.
    case SHOW_LIST: break;
  }
}

// Steps through the state bits from PX_STATE_NEW to PX_STATE_BAD by doubling; for each one in mask
// it prints the count n, read once, then looks up items 1 to n, skipping any lookup that fails.
void run_list(int mask) {
  void *s = options.session;
  for (int bit = PX_STATE_NEW; bit <= PX_STATE_BAD; bit <<= 1) {
    if (!(mask & bit)) continue;
    int n = px_count(s, bit);
    if (options.verbosity == 2)
      wbz::say(stdout, "%s: %d\n", px_stat2str(bit), n);
    else
      wbz::say(stdout, "%d\n", n);
    for (int i = 1; i <= n; ++i) {
      // List runs with interrupts allowed, so a pending exit_flag ends the program between
      // lookups.
      if (exit_flag) exit_on_interrupt();
      if (px_lookup(s, bit, i) != 0) continue;
      if (options.verbosity == 2) wbz::say(stdout, " %d: ", i);
      wbz::say(stdout, "%s\n", px_cli_result(s));
    }
  }
}

// Polls once a second while the transaction waits in unauth or ready; any
// other state ends the wait, also none when another process removed it.
int run_wait(const char *invoice) {
  int s = px_status(options.session, invoice);
  while (s == PX_STATE_UNAUTH || s == PX_STATE_READY) {
    // Flushed so earlier output shows before the one-second wait.
    fflush(stdout);
    // With no descriptor the call only waits up to 1000 ms; a negative result is taken as an
    // interrupt and ends the program.
    if (px_cli_wait_input(-1, 1000) < 0) exit_on_interrupt();
    s = px_status(options.session, invoice);
  }
  return s;
}

int execute_function(const cli_function *fn, const cli_request &req) {
  void *s = options.session;
  const char *inv = req.invoice.c_str();
  // All functions but list and wait run with interruptable_flag cleared, so an interrupt during
  // the call does not cut it short.
  if (fn->number != FN_LIST && fn->number != FN_WAIT) {
    interruptable_flag = 0;
    // An interrupt that came just before: still the prompt's.
    if (exit_flag) exit_on_interrupt();
  }
  int r = 0;
  switch (fn->number) {
    case FN_NEW: r = px_new(s, inv); break;
    // An add request always holds exactly one pair, built by parse_function_args.
    case FN_ADD: r = px_add(s, inv, req.pairs[0].argtype, req.pairs[0].argval.c_str()); break;
    case FN_CREATE: {
      // The pointers refer to req's strings, which live until the call returns.
      std::vector<px_create_pair> pairs;
      pairs.reserve(req.pairs.size());
      for (const auto &p : req.pairs) pairs.push_back({p.argtype, p.argval.c_str()});
      r = px_create_pairs(s, inv, pairs.data(), pairs.size());
      break;
    }
    case FN_AUTH: r = px_auth(s, inv); break;
    case FN_DELETE: r = px_delete(s, inv); break;
    case FN_RETURN: r = px_return(s, inv); break;
    case FN_REVERSE: r = px_reverse(s, inv); break;
    case FN_SALE: r = px_sale(s, inv); break;
    case FN_VOID: r = px_void(s, inv); break;
    case FN_STATUS: r = px_status(s, inv); break;
    case FN_COUNT: r = px_count(s, req.mask); break;
    case FN_LOOKUP: r = px_lookup(s, req.mask, req.itemnum); break;
    // r stays 0 for list, and SHOW_LIST prints nothing more.
    case FN_LIST: run_list(req.mask); break;
    case FN_WAIT: r = run_wait(inv); break;
    case FN_REPORT: r = px_report(s, req.mask); break;
    case FN_COMMAND: r = px_command(s, req.mask, req.cmdarg ? req.cmdarg->c_str() : nullptr); break;
    default: break;
  }
  print_result(fn->shown, r);
  fflush(stdout);
  // Restored after the result is printed, so the wait for the next line can be interrupted again.
  interruptable_flag = 1;
  return r;
}

// ----------------------------------------------------------------- input

enum class Read { Line, TooLong, End };

// Lines of standard input, read behind a poll that an interrupt wakes.
class LineReader {
 public:
  Read next(std::string &line) {
    for (;;) {
      size_t nl = buf_.find('\n');
      // A complete line already buffered is returned before any more reading; len excludes the
      // newline, consumed includes it.
      if (nl != std::string::npos) return take(line, nl, nl + 1);
      // Without a newline and past kMaxLine the buffer is emptied and overlong_ remembers it, so
      // memory stays bounded; the tail up to the next newline then comes back as TooLong.
      if (buf_.size() > kMaxLine) {
        // Keep only what decides: drop the middle of an over-long line.
        overlong_ = true;
        buf_.clear();
      }
      if (eof_) {
        // A final line without a newline is still returned, an over-long one as TooLong; only an
        // empty buffer gives End.
        if (buf_.empty() && !overlong_) return Read::End;
        return take(line, buf_.size(), buf_.size());
      }
      // Waits with no timeout; a negative result is taken as an interrupt at the prompt.
      if (px_cli_wait_input(STDIN_FILENO, -1) < 0) exit_on_interrupt();
      char chunk[4096];
      ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      // EINTR and EAGAIN retry the wait; 0 or any other error counts as end of input.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  Read take(std::string &line, size_t len, size_t consumed) {
    // A 300-character line that arrives whole with its newline is found at once and gives TooLong
    // here, since 300 > 254.
    bool too_long = overlong_ || len > kMaxLine;
    line.assign(buf_, 0, len);
    buf_.erase(0, consumed);
    overlong_ = false;
    return too_long ? Read::TooLong : Read::Line;
  }

  std::string buf_;
  bool eof_ = false;
  bool overlong_ = false;
};

// Returns the result of the last function that ran; it stops at end of input, at an exit word, or
// once interrupt_flag is set.
int session_loop(bool terminal) {
  int last = 0;
  LineReader reader;
  std::string line;
  while (!interrupt_flag) {
    if (terminal) {
      wbz::say(stdout, "TOLA>");
      fflush(stdout);
    }
    Read got = reader.next(line);
    if (got == Read::End) {
      if (terminal) wbz::say(stdout, "\n");
      break;
    }
    if (got == Read::TooLong) {
      wbz::say(stderr, "%s: Line longer than %zu characters ignored.\n", invokename, kMaxLine);
      continue;
    }
    // A NUL-terminated copy that the tokens point into; it lives until the end of this iteration,
    // past execute_function.
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    char *token;
    char *pos = slurp_one_token(text.data(), &token);
    // Blank lines and lines whose first word starts with '#' are skipped.
    if (!token || token[0] == '#') continue;

    if (const cli_function *fn = string_to_function(token)) {
      std::vector<char *> words;
      try {
        for (char *w; pos = slurp_one_token(pos, &w), w;) words.push_back(w);
      } catch (...) {
        wbz::say(stderr, "%s: Out of memory!\n", invokename);
        // With no words, parse_function_args prints the usage line, since every function needs at
        // least one word.
        words.clear();
      }
      std::optional<cli_request> req;
      try {
        req = parse_function_args(fn, words, 1);
      } catch (...) {
        wbz::say(stderr, "%s: Out of memory!\n", invokename);
      }
      // last changes only when a function runs; help, refused arguments and unknown words leave it
      // as it was.
      if (req) last = execute_function(fn, *req);
    } else if (wbz_util_strcasecmp(token, "help") == 0 || strcmp(token, "?") == 0) {
      print_usage(nullptr, 1);
    } else if (wbz_util_strcasecmp(token, "exit") == 0 || wbz_util_strcasecmp(token, "quit") == 0 ||
               wbz_util_strcasecmp(token, "bye") == 0 || strcmp(token, ".") == 0) {
      break;
    } else {
      wbz::say(stderr, "The function \"%s\" is not known.\n", token);
    }
    fflush(stdout);
  }
  return last;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0]) invokename = argv[0];
  // Handled before signals, options and any configuration are touched.
  if (int status = px_cli_about(argc, argv, "pxcli", command_usage(),
                                wbz::text("Runs the library's functions, one a line read from standard input;\n"
                                          "\"?\" lists them.\n"));
      status >= 0)
    return status;
  setup_signals(invokename);

  int first = parse_config_args(argc, argv, 1);
  if (first < 0) {
    print_usage(nullptr, 0);
    return -2;
  }
  if (options.version) {
    // With -V a failed session start still ends with status 0, after init_session's message.
    if (init_session() != 0) return 0;
    wbz::say(stdout, "%s\n", px_cli_result(options.session));
    done_session();
    return 0;
  }
  if (first < argc) {
    print_usage(nullptr, 0);
    return -2;
  }
  // A terminal gets the prompt, the welcome and the closing line; other input is read silently.
  bool terminal = isatty(STDIN_FILENO) == 1;
  if (init_session() != 0) return 1;
  if (terminal && options.verbosity == 2) {
    wbz::say(stdout,
             "Welcome to TOLA session.\n"
             "Type \"?\" for help, \".\" to exit.\n");
  }
  int last = session_loop(terminal);
  done_session();
  if (terminal && options.verbosity == 2) wbz::say(stdout, "End TOLA session.\n");
  fflush(stdout);
  // The last function's return becomes the exit status, which keeps only its low 8 bits.
  return last;
}
