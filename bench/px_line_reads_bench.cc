// Royal Bank authorizations over loopback TCP (7-bit even parity): the
// daemon's pass (px_upload online) and the Royal Bank host simulator in one
// process, N authorizations on one initialised terminal.
//
// Timed (in this process): for each authorization, from the host's reply
// (stamped right before the one write that carries all of it) to the end
// of the line's last read before the engine's "answer:written" (the reply
// read whole), to the start of the first forced write after that read (the
// reply decoded and decided), and to "answer:written" (the answer filed).
//
// Counted (the same pass in a traced child): the system calls on the
// line's descriptor per reply frame: reads, polls; and the ioctls and all
// system calls of the pass per authorization.
//
// usage: px_line_reads_bench [runs [N]]   (defaults: 5 runs, N = 20)
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_queue.h"
#include "px_session.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_modem_processors.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"
#include "tola_trace.h"

namespace {

namespace rb = sim::rbank;
using Clock = std::chrono::steady_clock;

constexpr const char *kName = "rbreads";

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The host's reply writes, the engine's answers and forced writes.
std::mutex g_mu;
std::vector<long long> g_replies, g_answers, g_fsyncs, g_reads;

// Passes everything to the connection's link; a write that starts with STX
// (a reply) is stamped first.
class Stamped : public sim::Link {
 public:
  explicit Stamped(sim::Link &in) : in_(in) { set_call(in.call()); }
  void write(std::string_view bytes) override {
    if (!bytes.empty() && bytes[0] == '\x02') {
      std::lock_guard<std::mutex> g(g_mu);
      g_replies.push_back(now_ns());
    }
    in_.write(bytes);
  }
  bool read(unsigned char *c, int ms) override {
    if (!in_.read(c, ms)) return false;
    received_ += static_cast<char>(*c);
    return true;
  }
  void pause(int ms) override { in_.pause(ms); }
  void drop() override { in_.drop(); }
  void cut() override { in_.cut(); }

 private:
  sim::Link &in_;
};

void on_point(const char *point) {
  if (strcmp(point, "answer:written") != 0) return;
  std::lock_guard<std::mutex> g(g_mu);
  g_answers.push_back(now_ns());
}

}  // namespace

namespace {
void forcing() {
  std::lock_guard<std::mutex> g(g_mu);
  g_fsyncs.push_back(now_ns());
}
}  // namespace

extern "C" int fsync(int fd) {
  forcing();
  return static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  forcing();
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace {

struct Setup {
  std::shared_ptr<rb::Host> host = std::make_shared<rb::Host>();
  std::unique_ptr<sim::TcpHost> tcp;
  tola_test::ConfigDir cfg{"RBank", kName};
  tola_test::modem::RoyalBank proc;
};

// A configuration on a fresh host with N authorizations in unauth.
bool prepare(Setup &st, int n) {
  std::shared_ptr<rb::Host> host = st.host;
  const sim::Script script = rb::script(host);
  st.tcp = std::make_unique<sim::TcpHost>(
      [script](sim::Link &l) {
        Stamped s(l);
        script(s);
      },
      sim::Parity::even7);
  st.proc.configure(st.cfg);
  st.cfg.set("ConfigConnection", "TCP");
  st.cfg.set("ModemPort", st.tcp->endpoint());
  st.cfg.write();
  st.proc.prepare(st.cfg);
  try {
    tola_test::with_session(st.cfg.name(), [n](px_session s) {
      for (int i = 0; i < n; ++i) {
        const std::string inv = "A" + std::to_string(i);
        tola_test::queue_put(s->unauth, tola_test::card_xaction(inv, "4111111111111111", 100 + i, PX_CODE_AUTH));
      }
    });
  } catch (const std::exception &e) {
    fprintf(stderr, "filling unauth: %s\n", e.what());
    return false;
  }
  return true;
}

px_comm_read g_line_read = nullptr;

// The line's read, unchanged; the end of each that brought bytes stamped.
int stamping_read(int fd, char *buf, int count, int tenths) {
  const int n = g_line_read(fd, buf, count, tenths);
  if (n > 0) {
    std::lock_guard<std::mutex> g(g_mu);
    g_reads.push_back(now_ns());
  }
  return n;
}

// One pass; the number left in unauth, or -1.
int pass() {
  px_session s = px_sinit(kName);
  if (!s) {
    fprintf(stderr, "px_sinit: %s\n", px_initerror);
    return -1;
  }
  s->prophase = PX_PHASE_DAEMON;
  g_line_read = s->comm.read;
  s->comm.read = stamping_read;
  const int rc = px_upload(s, PX_UPLOAD_ONLINE);
  if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
  const int left = px_queue_count(s->unauth);
  if (rc < 0) fprintf(stderr, "px_upload: %d (%s)\n", rc, px_textvalue(s));
  px_done(s);
  return rc < 0 ? -1 : left;
}

double ms(long long ns) { return static_cast<double>(ns) / 1e6; }

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t k = v.size();
  return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

struct Timed {
  std::vector<double> to_read, to_answer, to_forced;  // ms, per authorization
};

bool timed_run(int n, Timed &t) {
  Setup st;
  tola_test::LogCapture log;
  if (!prepare(st, n)) return false;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_replies.clear();
    g_answers.clear();
    g_fsyncs.clear();
    g_reads.clear();
  }
  tola_test::on_fault(on_point);
  const int left = pass();
  tola_test::on_fault(nullptr);
  st.tcp->stop();
  if (left != 0 || !st.tcp->failures().empty()) {
    fprintf(stderr, "the pass left %d in unauth; host: %s\n%s", left, st.tcp->failures().c_str(), log.dump().c_str());
    return false;
  }
  std::lock_guard<std::mutex> g(g_mu);
  // Each answer follows its own reply: the latest reply before it; the
  // reply is read whole at the line's last read before the answer.
  for (long long a : g_answers) {
    long long reply = -1, read = -1, forced = -1;
    for (long long r : g_replies)
      if (r < a) reply = r;
    if (reply < 0) continue;
    for (long long r : g_reads)
      if (r > reply && r < a) read = r;
    for (long long f : g_fsyncs)
      if (f > read && forced < 0) forced = f;
    t.to_answer.push_back(ms(a - reply));
    if (read < 0 || forced < 0 || forced > a) continue;
    t.to_read.push_back(ms(read - reply));
    t.to_forced.push_back(ms(forced - reply));
  }
  return static_cast<int>(g_answers.size()) == n;
}

// The system calls of one pass, counted in a traced child.
struct Counts {
  unsigned long line_reads = 0, line_polls = 0, ioctls = 0, total = 0;
};

constexpr uint64_t kLineTag = 0x70784c4e0000ULL;  // "pxLN", then the descriptor

px_comm_read g_read = nullptr;
bool g_told = false;

// The line's read, unchanged; its descriptor is told to the tracer once.
int telling_read(int fd, char *buf, int count, int tenths) {
  if (!g_told) {
    g_told = true;
    syscall(SYS_getpid, kLineTag | static_cast<uint64_t>(fd & 0xffff));
  }
  return g_read(fd, buf, count, tenths);
}

bool counted_run(int n, Counts &c) {
  Setup st;
  tola_test::LogCapture log;
  if (!prepare(st, n)) return false;
  int line_fd = -1;
  bool ok = tola_test::trace_child(
      [] { return true; },
      [] {
        px_session s = px_sinit(kName);
        if (!s) return false;
        s->prophase = PX_PHASE_DAEMON;
        g_read = s->comm.read;
        s->comm.read = telling_read;
        const int rc = px_upload(s, PX_UPLOAD_ONLINE);
        if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
        const bool all = px_queue_count(s->unauth) == 0;
        px_done(s);
        return rc >= 0 && all;
      },
      nullptr,
      [&](const tola_test::SyscallStop &sc) {
        if (!sc.entry) return;
        if (sc.nr == SYS_getpid && (sc.args[0] & ~0xffffULL) == kLineTag) {
          line_fd = static_cast<int>(sc.args[0] & 0xffff);
          return;
        }
        ++c.total;
        const bool on_line = line_fd >= 0 && static_cast<int>(sc.args[0]) == line_fd;
        switch (sc.nr) {
          case SYS_read:
          case SYS_recvfrom:
          case SYS_recvmsg:
          case SYS_readv:
            if (on_line) ++c.line_reads;
            break;
          case SYS_ppoll:
          case SYS_poll:
          case SYS_pselect6:
          case SYS_select:
            ++c.line_polls;  // every poll of the pass: the engine polls nothing but its line here
            break;
          case SYS_ioctl:
            ++c.ioctls;
            break;
          default:
            break;
        }
      });
  st.tcp->stop();
  if (!ok) fprintf(stderr, "the traced pass failed\n%s", log.dump().c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 5;
  const int n = argc > 2 ? atoi(argv[2]) : 20;
  if (runs < 1 || n < 1) {
    fprintf(stderr, "usage: px_line_reads_bench [runs [N]]\n");
    return 2;
  }

  Counts c;
  if (!counted_run(n, c)) return 1;
  const double per = static_cast<double>(n);
  printf("Royal Bank over loopback TCP, %d authorizations (one reply frame each), traced:\n", n);
  printf("  line reads per reply frame   %8.1f\n", static_cast<double>(c.line_reads) / per);
  printf("  polls per reply frame        %8.1f\n", static_cast<double>(c.line_polls) / per);
  printf("  ioctls per authorization     %8.1f\n", static_cast<double>(c.ioctls) / per);
  printf("  system calls per authorization %6.1f\n", static_cast<double>(c.total) / per);

  std::vector<double> read, answer, forced;
  for (int r = 0; r < runs; ++r) {
    Timed t;
    if (!timed_run(n, t)) return 1;
    read.insert(read.end(), t.to_read.begin(), t.to_read.end());
    answer.insert(answer.end(), t.to_answer.begin(), t.to_answer.end());
    forced.insert(forced.end(), t.to_forced.begin(), t.to_forced.end());
  }
  auto max_of = [](const std::vector<double> &v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); };
  auto min_of = [](const std::vector<double> &v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); };
  printf("From the host's reply write, over %d runs of %d (ms):      min   median      max\n", runs, n);
  printf("  to the reply read whole                         %8.3f %8.3f %8.3f\n", min_of(read), median(read),
         max_of(read));
  printf("  to the first forced write after it (decoded)   %8.3f %8.3f %8.3f\n", min_of(forced), median(forced),
         max_of(forced));
  printf("  to the answer written                           %8.3f %8.3f %8.3f\n", min_of(answer), median(answer),
         max_of(answer));
  return 0;
}
