// pxupload [-V] configname: settles a configuration's ready queue.
//
// Holds "ready.lock" in the data directory for the whole run, completes
// every move that a crash cut short, settles each invoice that two queues
// hold (px_move_one_state), repairs every queue's indexes (an item
// that its key file does not name is never brought back beside the state
// that still holds its transaction; a damaged item -- its file, or a key
// line that is not its record's invoice key -- stays with its key file
// and stops the run, each named on standard error with its invoice), then
// runs settlement passes until the ready queue is empty, a stop is asked
// for (SIGHUP, SIGINT, SIGTERM), or 21 passes in a row have failed.  A pass that moved nothing has failed, whatever it
// returned, so a processor that never answers ends the run.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "px_api_text.h"
#include "px_api_upload.h"
#include "px_cli_about.h"
#include "px_engine.h"
#include "px_move.h"
#include "px_program.h"
#include "px_session.h"
#include "px_sinit.h"
#include "px_xaction_item.h"
#include "tola.h"
#include "wbz_fdlib.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

const wbz::Text kAborting("Aborting...\n");

extern "C" void sigaborthandler(int) {
  wbz::say_now(2, kAborting);
  px_engine_request_stop();
}

void report(px_session sess, const char *task, const char *current = "none") {
  px_setreport(sess, PX_REPORT_UPLOAD, task, current);
}

int ready_count(px_session sess) { return px_queue_count_limited(sess->ready, 1); }

int px_sanitize(px_session sess) {
  static const char *const kOrder[] = {"bad", "done", "ready", "denied", "review", "auth", "unauth", "new", "globals"};
  const struct {
    const char *name;
    px_queue q;
  } queues[] = {{kOrder[0], sess->bad},    {kOrder[1], sess->done},   {kOrder[2], sess->ready},
                {kOrder[3], sess->denied}, {kOrder[4], sess->review}, {kOrder[5], sess->auth},
                {kOrder[6], sess->unauth}, {kOrder[7], sess->new_},   {kOrder[8], sess->globals}};
  // Moves cut short first: their sources still stand until completed.
  if (px_move_settle_all(sess, 1) != 0) {
    wbz::say(stderr, "A move that was cut short cannot be completed; upload aborted.\n");
    if (*px_move_error()) px_program_say_lines(stderr, px_move_error());
    return -1;
  }
  // Then an invoice that two queues still hold: one copy stands.
  px_move_one_state(sess, nullptr);
  for (const auto &q : queues) {
    px_move_elsewhere_arg where{sess, q.q};
    // The state queues hold transactions, each under its invoice key.
    int r = q.q == sess->globals ? px_queue_sanitize(q.q)
                                 : px_queue_sanitize_invoices(q.q, px_move_elsewhere, &where, px_xaction_invoice_of);
    if (r != 0) {
      // Each problem on a line of its own, after the message.
      wbz::say(stderr, "Unfixable problem in the \"%s\" queue; upload aborted.\n", q.name);
      if (*px_queue_sanitize_error()) px_program_say_lines(stderr, px_queue_sanitize_error());
      wbz::say(stderr, "Please contact Orvane technical support.\n");
      return r;
    }
  }
  return 0;
}

// What a pass says on standard error: its result text, but of a pass
// that failed here rather than at the processor (-5: answers that cannot
// be recorded, a queue that cannot be used) only the reason, as the
// README quotes it, not its "text {...}" pair.
wbz::Text said(int r, const wbz::Text &text) {
  const std::string_view t = text.str();
  constexpr std::string_view kPair = "text {";
  if (r == -5 && t.starts_with(kPair) && t.ends_with("}") && t.find("} ", kPair.size()) == std::string_view::npos)
    return text.substr(kPair.size(), t.size() - kPair.size() - 1);
  return text;
}

int do_upload(px_session sess) {
  if (!sess) return -1;
  int failures = 0;
  while (ready_count(sess) > 0 && failures <= PX_PROGRAM_MAX_FAILURES) {
    if (px_engine_stop) break;
    report(sess, "performing settlement");
    int r = px_upload(sess, PX_UPLOAD_OFFLINE);
    const int moved = px_upload_moved();
    const char *text = px_textvalue(sess);
    report(sess, "performed settlement", text);
    wbz::say(stderr, "%s\n", said(r, px_text::of(sess)));
    if ((r == 0 || r == 4) && moved > 0) {
      wbz::say(stderr, "Batch succeeded.\n");
      failures = 0;
    } else {
      wbz::say(stderr, "Batch failed.\n");
      ++failures;
      // A queue that cannot be counted or written will not mend itself, and
      // another pass could send again what the processor already settled.
      if (r == -5) break;
    }
  }
  if (sess->fsm.hangup) sess->fsm.hangup(sess, nullptr, nullptr);
  return ready_count(sess) != 0 ? -1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *prog = argv[0];
  const wbz::Text usage = wbz::text("Usage: %s [-V] configname\n", prog);
  if (int status = px_cli_about(argc, argv, "pxupload", usage,
                                wbz::text("Settles the configuration's ready queue.\n"
                                          "  -V  show the library's release text and exit\n"));
      status >= 0)
    return status;
  bool version = false;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "V")) != -1;) {
    if (c == 'V')
      version = true;
    else
      wbz::say(stderr, "%s: unknown option '%c', ignoring...\n", prog, static_cast<char>(optopt));
  }
  if (argc - optind != 1) {
    wbz::say(stderr, usage);
    return 1;
  }
  const char *name = argv[optind];
  px_program_on_stop(sigaborthandler);

  px_session sess = px_sinit(name);
  if (!sess) {
    wbz::say(stderr, "%s: Unable to process configuration '%s'.\n%s\n", prog, name,
             px_text::init_error());
    return 1;
  }
  // Closed on every way out, after the lock below is released.
  px_program_session closer{sess};
  if (version) {
    wbz::say(stdout, "%s\n", px_text::of(sess));
    return 0;
  }

  wbz::Fd lockfd = px_program_lock(sess, "ready.lock", "uploader", false);
  if (!lockfd.ok()) return 1;

  report(sess, "starting");
  sess->prophase = PX_PHASE_UPLOAD;
  report(sess, "checking database");
  if (px_sanitize(sess) != 0) return 1;

  int status = 0;
  if (do_upload(sess) != 0) {
    wbz::say(stderr, "Error processing configuration %s.\n", name);
    status = 1;
  }
  report(sess, px_engine_stop ? "terminating at request" : "terminating");
  wbz_fdlib_unlockfd(lockfd.get());
  return status;
}
