// pxbatch: loads a file of transactions, one a line ("auth,INV1,12.50,
// 4111111111111111,1299"), authorizes and returns them at once, waits for
// the daemon to answer the last authorization, marks the sales, and prints
// one report line per input line from each transaction's status.
//
// Invoices are kept whole: the library keys them, so a line's transaction
// is always the one its later calls and its report line find.  Each line
// starts with empty fields, and a line over the field tables' limits is
// refused, never cut.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "px_cli_about.h"
#include "px_cli_batchscan.h"
#include "px_cli_util.h"
#include "tola.h"
#include "wbz_env.h"
#include "wbz_out.h"

namespace {

using px_cli_batch::CMD_AUTH;
using px_cli_batch::CMD_BOTH;
using px_cli_batch::CMD_NONE;
using px_cli_batch::CMD_RETURN;
using px_cli_batch::CMD_SALE;
using px_cli_batch::CMD_STATUS;
using px_cli_batch::kMaxFieldLen;
using px_cli_batch::kMaxFields;
using px_cli_batch::Line;
using px_cli_batch::Scanner;

constexpr size_t kMaxNames = kMaxFields - 2;

const char *prog = "pxbatch";

// ------------------------------------------------------------------ run

struct Batch {
  void *sess = nullptr;
  std::vector<std::string> infields{"command", "invoice", "amount", "cardnum", "expdate"};
  std::vector<std::string> outfields{"invoice", "status"};
  struct Entry {
    std::string invoice;
    int line;
  };
  std::vector<Entry> reports;
  std::vector<Entry> postauths;
  std::string lastauth;
};

// Splits at every run of commas and blanks.
std::vector<std::string> split_format(const char *format) {
  std::vector<std::string> names;
  std::string cur;
  for (const char *p = format; *p; ++p) {
    if (*p == ',' || *p == ' ') {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

// Replaces the names from `first` on; false when there are too many.
bool apply_format(std::vector<std::string> &fields, size_t first, const char *format, const char *what) {
  std::vector<std::string> names = split_format(format);
  if (names.size() > kMaxNames) {
    wbz::say(stderr, "%s: no more than %zu %s field names allowed.\n", prog, kMaxNames, what);
    return false;
  }
  fields.resize(first);
  fields.insert(fields.end(), names.begin(), names.end());
  return true;
}

// px_new, then px_add for each field from the third on; the first non-zero
// result, after which the transaction is deleted again.
int do_create(Batch &b, const Line &line) {
  const char *inv = line.fields[1].c_str();
  int r = px_new(b.sess, inv);
  if (r != 0) return r;
  for (size_t i = 2; i < line.fields.size(); ++i) {
    // A field with no name in the format is an unknown argument, refused.
    const char *name = i < b.infields.size() ? b.infields[i].c_str() : nullptr;
    r = px_add(b.sess, inv, px_str2arg(name), line.fields[i].c_str());
    if (r != 0) {
      px_delete(b.sess, inv);
      return r;
    }
  }
  return 0;
}

// Authorizes a created line's transaction; true when it went to unauth.
bool auth_line(Batch &b, const Line &line, int lineno) {
  const std::string &inv = line.fields[1];
  if (do_create(b, line) != 0) {
    wbz::say(stderr, "%s: can't create transaction %s (line %d), skipping.\n", prog, inv, lineno);
    return false;
  }
  if (px_auth(b.sess, inv.c_str()) != 0) {
    wbz::say(stderr, "%s: problem issuing auth on %s (line %d).\n", prog, inv, lineno);
    return false;
  }
  b.lastauth = inv;
  return true;
}

// One input line; false when reading must stop.
bool process(Batch &b, const Line &line, int lineno) {
  if (line.too_many) {
    wbz::say(stderr, "%s: line %d has more than %zu fields, skipping.\n", prog, lineno, kMaxFields);
    return true;
  }
  if (line.too_long) {
    wbz::say(stderr, "%s: line %d has a field longer than %zu characters, skipping.\n", prog, lineno, kMaxFieldLen);
    return true;
  }
  if (line.fields.size() < 2) {
    wbz::say(stderr, "%s: line %d doesn't have an invoice!\n", prog, lineno);
    return true;
  }
  const std::string &inv = line.fields[1];
  try {
    b.reports.push_back({inv, lineno});
  } catch (...) {
    wbz::say(stderr, "%s: can't get memory to process transaction %s (line %d), stopping.\n", prog, inv, lineno);
    return false;
  }
  auto mark_for_sale = [&]() {
    try {
      b.postauths.push_back({inv, lineno});
      return true;
    } catch (...) {
      wbz::say(stderr, "%s: can't get memory to process transaction %s, stopping.\n", prog, inv);
      return false;
    }
  };
  switch (line.command) {
    case CMD_AUTH: auth_line(b, line, lineno); return true;
    case CMD_SALE:
      // An invoice that exists already (authorized by an earlier run) stays
      // as it is and is sold at the end.
      do_create(b, line);
      return mark_for_sale();
    case CMD_BOTH:
      // Sold only once authorized: a refused authorization is no sale.
      if (!auth_line(b, line, lineno)) return true;
      return mark_for_sale();
    case CMD_RETURN:
      if (do_create(b, line) != 0) {
        wbz::say(stderr, "%s: can't create transaction %s (line %d), skipping.\n", prog, inv, lineno);
      } else if (px_return(b.sess, inv.c_str()) != 0) {
        wbz::say(stderr, "%s, problem issuing return on %s (line %d).\n", prog, inv, lineno);
      }
      return true;
    case CMD_STATUS: return true;
    case CMD_NONE:
      wbz::say(stderr, "%s: unknown command \"%s\" (line %d)\n", prog, line.fields[0], lineno);
      return true;
  }
  return true;
}

// Waits, polling once a second, until the last authorization has left the
// unauth queue, whatever it became (auth, denied, review; bad, cancelled
// or deleted by another process).  The daemon answers the oldest first, so
// the run's earlier authorizations are answered too.
void wait_for_daemon(Batch &b) {
  if (b.lastauth.empty()) return;
  while (px_status(b.sess, b.lastauth.c_str()) == PX_STATE_UNAUTH) wbz::sleep_ms(1000);
}

wbz::Text usage() {
  return wbz::text(
      "usage: %s [options]\n"
      "Options are:\n -c name (TOLA configuration name)\n -i filename (input file name)\n"
      " -o filename (output file name)\n -I formatstring (input data format)\n"
      " -O formatstring (output data format)\n -h (display this help)\n",
      prog);
}

int run(int argc, char **argv) {
  if (argc > 0 && argv[0]) prog = argv[0];
  if (int status = px_cli_about(argc, argv, "pxbatch", usage(), wbz::text(" -v (show the library's release text)\n"));
      status >= 0)
    return status;
  Batch b;
  const char *configname = getenv("TOLA_CONFIG_NAME");
  const char *informat = getenv("TOLA_FORMAT_IN");
  const char *outformat = getenv("TOLA_FORMAT_OUT");
  const char *infile = nullptr, *outfile = nullptr;
  bool help = false, version = false;

  opterr = 0;
  for (int c; (c = getopt(argc, argv, "+:c:i:o:I:O:hv")) != -1;) {
    switch (c) {
      case 'c': configname = optarg; break;
      case 'i': infile = optarg; break;
      case 'o': outfile = optarg; break;
      case 'I': informat = optarg; break;
      case 'O': outformat = optarg; break;
      case 'h': help = true; break;
      case 'v': version = true; break;
      default: wbz::say(stderr, "%s: unknown option '%c', ignoring...\n", prog, optopt); break;
    }
  }
  if (help) {
    wbz::say(stdout, usage());
    return 0;
  }
  if (informat && !apply_format(b.infields, 2, informat, "input")) return 1;
  if (outformat && !apply_format(b.outfields, 1, outformat, "output")) return 1;
  if (!configname) {
    wbz::say(stderr, "%s: You must specify a configuration.\n", prog);
    return 1;
  }
  if (version) {
    void *sess = px_init(configname);
    if (!sess) {
      px_cli_init_failed(wbz::text("%s: can't use configuration %s.\n", prog, configname));
      return 1;
    }
    wbz::say(stdout, "%s\n", px_cli_result(sess));
    px_done(sess);
    return 0;
  }

  // Both files before the configuration: a run that cannot read its input
  // or keep its report creates nothing.
  FILE *in = stdin;
  if (infile) {
    in = fopen(infile, "r");
    if (!in) {
      wbz::say(stderr, "%s: can't open %s for reading.\n", prog, infile);
      return 1;
    }
  }
  if (outfile) {
    int fd = open(outfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      wbz::say(stderr, "%s: can't open %s for writing.\n", prog, outfile);
      return 1;
    }
    close(fd);
  }

  b.sess = px_init(configname);
  if (!b.sess) {
    px_cli_init_failed(wbz::text("%s: can't use configuration %s.\n", prog, configname));
    return 1;
  }

  Scanner scanner(in);
  Line line;
  int lineno = 0;
  while (scanner.next(line)) {
    if (!process(b, line, ++lineno)) break;
  }
  if (scanner.dropped)
    wbz::say(stderr, "%s: the last line has no newline and was not processed.\n", prog);
  if (in != stdin) fclose(in);

  wait_for_daemon(b);
  for (const auto &e : b.postauths) {
    if (px_sale(b.sess, e.invoice.c_str()) != 0)
      wbz::say(stderr, "%s: problem issuing sale on %s (line %d).\n", prog, e.invoice, e.line);
  }
  for (const auto &e : b.reports) {
    wbz::Text out = wbz::value(e.invoice);
    px_status(b.sess, e.invoice.c_str());
    const wbz::Text text = px_text::of(static_cast<px_session>(b.sess));
    for (size_t i = 1; i < b.outfields.size(); ++i) out += wbz::text(", %s", px_cli_textvalue(text, b.outfields[i]));
    wbz::say(stdout, "%s\n", out);
  }
  px_done(b.sess);
  return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    wbz::say(stderr, "%s: out of memory, stopping.\n", prog);
    return 1;
  }
}
