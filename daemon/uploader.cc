// pxuploader [-dV] configname: the authorization daemon.
//
// Holds "unauth.lock" in the data directory for its whole run (a second
// daemon on the configuration waits for it) and once a second looks at the
// unauth queue: when transactions wait it connects, sends them all with
// the online pass, and hangs up.  SIGHUP, SIGINT and SIGTERM stop it
// cleanly: the exchange in progress is finished, the next transaction goes
// out as the last of the call, then it hangs up and exits 0.
//
// Passes that fail (an error, or nothing moved: a processor that does not
// answer) are retried after a pause that doubles from 1 s to 60 s and is
// reset by the first pass that moves something; the stop flag is read
// throughout the pause.  No call is placed while the answers could not be
// recorded (a full disk, a quota, no inode or descriptor, a read-only file
// system, a filing not yet complete): that too is a failed pass.
//
// With -d it detaches: a new session, "/" as its directory, standard
// input, output and error on /dev/null.  The lock is taken after the fork
// (a lock does not pass to a child), and every path the session keeps is
// made absolute before the directory changes.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "px_api_upload.h"
#include "px_cli_about.h"
#include "px_engine.h"
#include "px_pass.h"
#include "px_move.h"
#include "px_program.h"
#include "px_report.h"
#include "px_session.h"
#include "px_session_server.h"
#include "px_sinit.h"
#include "px_track.h"
#include "tola.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "px_api_text.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

constexpr int kPollMs = 1000;          // between looks at the unauth queue
constexpr int kBackoffFirstMs = 1000;  // after the first failed pass
constexpr int kBackoffMaxMs = 60000;

// The program's stop flag; the engine's (px_engine_stop) is set with it, so
// that the online pass sees the stop too.
volatile sig_atomic_t do_hangup = 0;

extern "C" void sighuphandler(int) {
  do_hangup = 1;
  px_engine_request_stop();
}

bool stopping() { return do_hangup != 0 || px_engine_stop != 0; }

// Waits `ms` milliseconds, or less once a stop is asked for.
void pause_for(int ms) {
  if (!stopping()) px_engine_pause(ms);
}

// The pause after a failed pass, doubling up to its bound.
class Backoff {
 public:
  void reset() { next_ms_ = kBackoffFirstMs; }
  void wait() {
    pause_for(next_ms_);
    next_ms_ = next_ms_ >= kBackoffMaxMs / 2 ? kBackoffMaxMs : next_ms_ * 2;
  }

 private:
  int next_ms_ = kBackoffFirstMs;
};

Backoff backoff;

void report(px_session sess, const char *task) { px_setreport(sess, PX_REPORT_SERVER, task, nullptr); }

int unauth_waiting(px_session sess) {
  int n = px_queue_count_limited(sess->unauth, 1);
  if (n < 0) wbz::log(4, "problem counting 'unauth' items");
  return n;
}

void hang_up(px_session sess) {
  report(sess, "hanging up");
  if (sess->fsm.hangup) sess->fsm.hangup(sess, nullptr, nullptr);
}

// One cycle over the unauth queue: connect, online passes while items wait,
// hang up.  0 also after failures (they stay queued); -1 without a session.
int do_upload(px_session sess) {
  if (!sess) return -1;
  if (unauth_waiting(sess) <= 0) return 0;  // no call without work
  int failures = 0;
  bool hung_up = false;
  while (unauth_waiting(sess) > 0 && failures <= PX_PROGRAM_MAX_FAILURES && !stopping()) {
    // No call while an answer could not be recorded: a full disk waits
    // here, checked again after each pause, until there is room.
    int r = -5, moved = 0;
    if (px_ok(px_pass_open_checked(sess, sess->unauth))) {
      // The check filed what the journal held: that needs no call.
      if (unauth_waiting(sess) == 0) break;
      px_fsm_connect(sess);  // a failed connect is logged; the pass dials again
      hung_up = false;
      r = px_upload(sess, PX_UPLOAD_ONLINE);
      moved = px_upload_moved();
    }
    const bool ok = r == 0 || r == 4;
    failures = ok ? 0 : failures + 1;
    if (ok && moved > 0) {
      backoff.reset();
      continue;
    }
    // Nothing moved: a processor that does not answer, a line that fails,
    // or a transaction that cannot be read.  Retrying at once would spin.
    if (unauth_waiting(sess) <= 0 || stopping()) break;
    hang_up(sess);
    hung_up = true;
    report(sess, "idle");
    backoff.wait();
  }
  if (!hung_up) hang_up(sess);
  return 0;
}

// "dir/name" for a relative name, the name itself for an absolute one.
std::string absolute(const std::string &cwd, const char *name) {
  if (name[0] == '/') return name;
  return cwd + "/" + name;
}

// Before the detached daemon leaves its directory: the configuration
// directory and the data directory (with every queue opened under it)
// become absolute, so that reports, the lock file and the queues stay where
// they were.
bool anchor_paths(px_session sess) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    wbz::log_err(5, "getcwd");
    return false;
  }
  const char *confdir = getenv("TOLA_CONFIG_DIR");
  if (confdir && confdir[0] && confdir[0] != '/') {
    if (setenv("TOLA_CONFIG_DIR", absolute(cwd, confdir).c_str(), 1) != 0) return false;
  }
  if (sess->qdir[0] == '/') return true;
  const std::string qdir = absolute(cwd, sess->qdir);
  if (qdir.size() >= sizeof sess->qdir) {
    wbz::log(5, "data path too long");
    return false;
  }
  px_queue *const slots[] = {&sess->new_,   &sess->auth,   &sess->ready, &sess->done,   &sess->unauth,
                             &sess->denied, &sess->review, &sess->bad,   &sess->globals};
  // No queue lock is held here, so closing the old descriptors loses none.
  for (px_queue *slot : slots) {
    if (!*slot) continue;
    px_queue q = px_queue_open((*slot)->qname, 0, qdir.c_str());
    if (!q) return false;
    px_queue_close(*slot, 0);
    *slot = q;
  }
  wbz::copy(sess->qdir, qdir);
  return true;
}

// The detached process: a session of its own, "/", no terminal streams.
// False when the paths could not be made absolute.
bool detach_child(px_session sess) {
  if (setsid() < 0) wbz::log_err(4, "setsid");
  if (!anchor_paths(sess)) return false;
  if (chdir("/") != 0) wbz::log_err(4, "chdir");
  int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    wbz::log_err(4, "/dev/null");
    return true;
  }
  for (int fd = 0; fd <= 2; ++fd)
    if (null != fd) dup2(null, fd);
  if (null > 2) close(null);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *prog = argv[0];
  const wbz::Text usage = wbz::text("Usage: %s [-dV] configname\n", prog);
  if (int status = px_cli_about(argc, argv, "pxuploader", usage,
                                wbz::text("Authorizes the configuration's unauth queue until stopped (SIGHUP, SIGINT,\n"
                                          "SIGTERM).\n"
                                          "  -d  run detached in the background\n"
                                          "  -V  show the library's release text and exit\n"));
      status >= 0)
    return status;
  bool detach = false, version = false;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "dV")) != -1;) {
    if (c == 'd')
      detach = true;
    else if (c == 'V')
      version = true;
    else
      wbz::say(stderr, "%s: unknown option '%c', ignoring...\n", prog, optopt);
  }
  if (argc - optind != 1) {
    wbz::say(stderr, usage);
    return 1;
  }
  const char *name = argv[optind];

  px_session sess = px_sinit(name);
  if (!sess) {
    wbz::say(stderr, "Can't use configuration %s.\n%s\n", name, px_text::init_error());
    return 1;
  }
  // Closed on every way out of main, after the lock below is released.
  px_program_session closer{sess};
  if (version) {
    wbz::say(stdout, "%s\n", px_text::of(sess));
    return 0;
  }

  if (detach) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      wbz::say(stderr, "Unable to put daemon in background.\n");
      return 1;
    }
    // The parent leaves the session to the child untouched.
    if (pid > 0) _exit(0);
    if (!detach_child(sess)) {
      wbz::say(stderr, "Unable to put daemon in background.\n");
      wbz::log(5, "Unable to put daemon in background.");
      return 1;
    }
  }

  // Stops are taken from here on, as pxupload does: one that comes while
  // the lock is awaited ends the daemon as soon as it has it.
  px_program_on_stop(sighuphandler);
  // Detached, the daemon has no standard error: the reason is logged too.
  wbz::Fd lockfd = px_program_lock(sess, "unauth.lock", "daemon", true);
  if (!lockfd.ok()) return 1;

  // Status reports that daemons killed while writing them left behind.
  px_report_sweep(sess);
  // An invoice that two queues hold would be sent from one and refused in
  // the other: one copy stands.
  px_move_one_state(sess, nullptr);
  report(sess, "initializing");
  sess->prophase = PX_PHASE_DAEMON;

  while (!stopping()) {
    report(sess, "idle");
    if (do_upload(sess) != 0 && !detach) {
      wbz::say(stdout, "Error processing configuration %s.\n", name);
      fflush(stdout);
    }
    if (px_track_upload(sess) != 0 && !detach) {
      wbz::say(stdout, "Error uploading count; configuration %s.\n", name);
      fflush(stdout);
    }
    pause_for(kPollMs);
  }

  if (!detach) wbz::say(stderr, "%s: Terminating processing of configuration %s.\n", prog, name);
  report(sess, "terminating");
  wbz_fdlib_unlockfd(lockfd.get());
  lockfd.reset();
  return 0;
}
