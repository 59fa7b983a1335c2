// The answer that decides is written down first, for every processor over
// the Hayes modem simulator on a pseudo-terminal, and for NOVA over TCP/IP
// on 127.0.0.1: between the last byte of
// an answer that decides a transaction or a batch and that answer's forced
// write into the journal, the engine writes nothing else, neither on the
// line (acknowledgement, next request, hang-up) nor to any file forced to
// disk (counters, globals records).
//
// The engine runs its pass in a child of this process, which keeps an
// ordered trace of what it does: the line's reads and writes (through the
// session's line operations; a byte read ahead counts from when the engine
// takes it), the hang-up, every fsync and fdatasync (this
// program's own definitions stand in for the system's, by path), and the
// journal's "journal:written" stop point.  A request that decides is
// answered by the reads that follow it; from its last byte on, the first
// thing done must be the forced write of the source queue's journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_line.h"
#include "px_sinit.h"
#include "sim.h"
#include "tola.h"
#include "tola_dialup.h"
#include "tola_env.h"
#include "tola_modem_processors.h"
#include "tola_test.h"
#include "tola_transport.h"

namespace {

using namespace tola_test::modem;
using tola_test::ConfigDir;

// ---- the trace, kept by the engine's child ------------------------------

// r: bytes read from the line; w: bytes written to it; h: the line about to
// be hung up; f: a file forced (its path); j: the journal written down.
struct Event {
  char kind;
  std::string data;
};

bool g_tracing = false;
std::vector<Event> g_trace;

// A read of the line may take more than the engine uses at once: the rest
// waits in the session's line for the engine's next reads.  Bytes count as
// read when the engine has taken them: those read and still held there
// are not yet.
const px_line_state *g_line = nullptr;
std::string g_unread;  // read from the line, not yet in the trace

size_t held() { return g_line ? g_line->read_end - g_line->read_at : 0; }

// What the engine has taken since the last event goes into the trace.
void taken(bool all) {
  const size_t keep = all ? 0 : std::min(held(), g_unread.size());
  if (g_unread.size() == keep) return;
  g_trace.push_back(Event{'r', g_unread.substr(0, g_unread.size() - keep)});
  g_unread.erase(0, g_unread.size() - keep);
}

void note(char kind, std::string data) {
  if (!g_tracing) return;
  if (kind == 'r') {
    g_unread += data;
    return;
  }
  taken(false);
  g_trace.push_back(Event{kind, std::move(data)});
}

void note_forced(int fd) {
  if (!g_tracing) return;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  note('f', n > 0 ? std::string(path, static_cast<size_t>(n)) : "?");
}

px_comm_read g_read = nullptr;
px_comm_write g_write = nullptr;
px_comm_discard g_discard = nullptr;

int traced_read(int fd, char *buf, int count, int tenths) {
  const int n = g_read(fd, buf, count, tenths);
  if (n > 0) note('r', std::string(buf, static_cast<size_t>(n)));
  return n;
}
int traced_write(int fd, const char *buf, int count) {
  const int n = g_write(fd, buf, count);
  if (n > 0) note('w', std::string(buf, static_cast<size_t>(n)));
  return n;
}
int traced_discard(int fd) {
  const int n = g_discard(fd);
  if (n > 0) note('r', std::string(static_cast<size_t>(n), '?'));
  return n;
}

void trace_point(const char *point) {
  if (strcmp(point, "line:hangup") == 0) note('h', "");
  if (strcmp(point, "journal:written") == 0) note('j', "");
}

}  // namespace

// Every forced write of this program, the engine's included, is traced.
extern "C" int fsync(int fd) {
  note_forced(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  note_forced(fd);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace {

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::string unhex(const std::string &s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// ---- the check ----------------------------------------------------------

// Bytes as a report shows them: printable, control bytes in hex, a run of
// 13 or more digits (a card number) cut to its first 6 and last 4.
std::string shown(const std::string &bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t run = i;
    while (run < bytes.size() && bytes[run] >= '0' && bytes[run] <= '9') ++run;
    if (run - i >= 13) {
      out += bytes.substr(i, 6) + "..." + bytes.substr(run - 4, 4);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[i++]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "<%02X>", c);
      out += b;
    }
  }
  return out;
}

std::string shown(const Event &e) {
  if (e.kind == 'f') return "f " + e.data;
  const std::string b = shown(e.data);
  return std::string(1, e.kind) + " " + (b.size() > 60 ? b.substr(0, 60) + "..." : b);
}

// The trace as a report: one line per event, the bytes of consecutive
// reads on one line.
std::string report(const std::vector<Event> &t) {
  std::ostringstream out;
  for (size_t i = 0; i < t.size();) {
    if (t[i].kind != 'r') {
      out << i << ": " << shown(t[i]) << "\n";
      ++i;
      continue;
    }
    std::string bytes;
    size_t k = i;
    for (; k < t.size() && t[k].kind == 'r'; ++k) bytes += t[k].data;
    out << i << "-" << k - 1 << ": r " << shown(bytes) << "\n";
    i = k;
  }
  return out.str();
}

constexpr char kStx = 0x02, kEtx = 0x03, kNak = 0x15;
// A TCP/IP frame (NOVA-TCP): 0xAA 0x55, its length less 2 (low byte
// first), its type; a keepalive is of type 0x11.
constexpr unsigned char kTcpStart = 0xAA, kTcpStart2 = 0x55, kKeepalive = 0x11;

bool is_tcp_frame(const std::string &d) {
  return d.size() > 4 && static_cast<unsigned char>(d[0]) == kTcpStart &&
         static_cast<unsigned char>(d[1]) == kTcpStart2;
}

// A request: a frame written whole, from its STX or its TCP/IP header (a
// keepalive is none).
bool is_request(const Event &e) {
  if (e.kind != 'w') return false;
  if (is_tcp_frame(e.data)) return static_cast<unsigned char>(e.data[4]) != kKeepalive;
  return e.data.size() > 1 && e.data[0] == kStx;
}

// The event that holds the last byte of the first reply frame read after
// event `from` that the engine took, or 0 when none was read whole.  A
// frame on the modem runs from STX to the LRC byte after ETX (blocks
// ending in ETB go on into the next); one the engine answered with NAK is
// passed over.  A TCP/IP frame runs for its length; keepalives are passed
// over.  Whatever else was written or read meanwhile is passed over too.
size_t answer_end(const std::vector<Event> &t, size_t from) {
  struct Byte {
    size_t event;
    unsigned char c;
  };
  std::vector<Byte> in;
  for (size_t k = from + 1; k < t.size(); ++k)
    if (t[k].kind == 'r')
      for (char c : t[k].data) in.push_back({k, static_cast<unsigned char>(c)});
  for (size_t i = 0; i < in.size();) {
    if (in[i].c == kTcpStart && i + 4 < in.size() && in[i + 1].c == kTcpStart2) {
      const size_t last = i + (in[i + 2].c | in[i + 3].c << 8) + 1;
      if (last >= in.size()) return 0;
      if (in[i + 4].c != kKeepalive) return in[last].event;
      i = last + 1;
      continue;
    }
    if (in[i].c != kStx) {
      ++i;
      continue;
    }
    size_t etx = i + 1;
    while (etx < in.size() && in[etx].c != kEtx) ++etx;
    if (etx + 1 >= in.size()) return 0;
    const size_t k = in[etx + 1].event;
    const bool refused = k + 1 < t.size() && t[k + 1].kind == 'w' && t[k + 1].data == std::string(1, kNak);
    if (!refused) return k;
    i = etx + 2;
  }
  return 0;
}

// What is wrong with the order after the answers to the requests that
// `decides` picks: "" when, from each answer's last byte on, the first
// thing done is the forced write of `journal`, followed by the journal's
// "journal:written".
std::string check_order(const std::vector<Event> &t, const std::function<bool(const std::string &)> &decides,
                        const std::string &journal) {
  std::ostringstream why;
  int deciding = 0;
  for (size_t at = 0; at < t.size(); ++at) {
    if (!is_request(t[at]) || !decides(t[at].data)) continue;
    ++deciding;
    const size_t last = answer_end(t, at);
    if (last == 0) {
      why << "the request at " << at << " got no answer\n";
      continue;
    }
    bool forced = false;
    size_t k = last + 1;
    for (; k < t.size(); ++k) {
      if (t[k].kind == 'f' && t[k].data == journal) {
        forced = true;
        continue;
      }
      if (t[k].kind == 'j' && forced) break;
      why << "the answer to the request at " << at << " (its last byte at " << last << ") is followed by '"
          << shown(t[k]) << "' (at " << k << ") before its forced write to " << journal << "\n";
      break;
    }
    if (k == t.size()) why << "the answer to the request at " << at << " is never written down\n";
  }
  if (deciding == 0) why << "no request that decides was sent\n";
  if (why.str().empty()) return "";
  return why.str() + report(t);
}

// ---- the cases ----------------------------------------------------------

struct Case {
  const char *proc;
  std::function<std::unique_ptr<Processor>()> make;
  bool settle;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.proc << (c.settle ? " settlement" : " authorization"); }

// Every processor over a line: its authorizations, whose every request
// decides its own transaction, and its settlement, whose deciding requests
// it names (Processor::decides_settlement).  Royal Bank once more with a
// host whose replies lack a field: each is completed on the same exchange.
// Some once more with a host that sends a reply with a wrong LRC first:
// the answer is the good copy that follows the engine's NAK.
const struct {
  const char *name;
  std::function<std::unique_ptr<Processor>()> make;
} kProcessors[] = {
    {"rbank", maker<RoyalBank>()}, {"rbank_incomplete", maker<RoyalBankIncomplete>()},
    {"vital", maker<Vital>()},     {"envoy", maker<Envoy>()},
    {"mapp", maker<Mapp>()},       {"etc", maker<Etc>()},
    {"utf", maker<Utf>()},         {"southp", maker<SouthPlatform>()},
    {"nova", maker<Nova>()},       {"ndc", maker<Ndc>()},
    {"dialdemo", maker<DialDemo>()}, {"swach", maker<Swach>()},
    {"scan", maker<Scan>()},       {"telecheck", maker<TeleCheck>()},
    {"rbank_bad_lrc", maker<RoyalBankBadLrc>()},
    {"vital_bad_lrc", maker<Vital>(sim::vital::Fault::bad_lrc)},
    {"nova_bad_lrc", maker<Nova>(sim::nova::Fault::bad_lrc)},
    {"dialdemo_bad_lrc", maker<DialDemo>(sim::Fault::bad_lrc)},
    {"nova_tcp", maker<Nova>(sim::nova::Fault::none, true)},
    {"nova_tcp_keepalive", maker<Nova>(sim::nova::Fault::keepalive, true)},
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto &p : kProcessors) {
    const auto proc = p.make();
    if (proc->authorizes()) out.push_back({p.name, p.make, false});
    if (proc->settles()) out.push_back({p.name, p.make, true});
  }
  return out;
}

struct ChildArg {
  const ConfigDir *cfg;
  bool settle;
  std::string trace;
};

// One pass of the engine, traced; the trace is written to a file.
void engine_child(void *p) {
  auto *a = static_cast<ChildArg *>(p);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  px_session s = px_sinit(a->cfg->name().c_str());
  if (!s) _exit(3);
  s->prophase = a->settle ? PX_PHASE_UPLOAD : PX_PHASE_DAEMON;
  g_read = s->comm.read;
  g_write = s->comm.write;
  g_discard = s->comm.discard;
  g_line = s->line;
  if (!g_read || !g_write) _exit(4);
  s->comm.read = traced_read;
  s->comm.write = traced_write;
  if (g_discard) s->comm.discard = traced_discard;
  tola_test::on_fault(trace_point);
  g_tracing = true;
  const int rc = px_upload(s, a->settle ? PX_UPLOAD_OFFLINE : PX_UPLOAD_ONLINE);
  if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
  taken(true);
  g_tracing = false;
  FILE *f = fopen(a->trace.c_str(), "w");
  if (!f) _exit(5);
  for (const Event &e : g_trace) fprintf(f, "%c %s\n", e.kind, hex(e.data).c_str());
  fclose(f);
  _exit(rc < 0 ? 6 : 0);
}

std::vector<Event> read_trace(const std::string &path) {
  std::vector<Event> out;
  std::istringstream in(tola_test::read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Event{line[0], line.size() > 2 ? unhex(line.substr(2)) : ""});
  return out;
}

// On the modem simulator, or for NOVA-TCP on an 8-bit TCP/IP listener on
// 127.0.0.1.
class AnswerOrder : public ModemProcessorTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    auto p = GetParam().make();
    if (strcmp(p->protocol(), "NOVA-TCP") != 0) {
      if (!start(std::move(p))) GTEST_SKIP() << "needs root for /dev links";
      return;
    }
    proc = std::move(p);
    cfg = std::make_unique<ConfigDir>(proc->protocol());
    tcp = tola_test::make_transport(tola_test::Via::rtcp, proc->host());
    tcp->configure(*cfg);
    proc->configure(*cfg);
    cfg->write();
    proc->prepare(*cfg);
  }
  void TearDown() override {
    if (tcp) tcp->stop();
    ModemProcessorTest::TearDown();
  }
  void stop_line() { tcp ? tcp->stop() : modem->stop(); }
  std::string line_failures() const { return tcp ? tcp->failures() : modem->failures(); }

  std::unique_ptr<tola_test::Transport> tcp;
};

TEST_P(AnswerOrder, NothingBetweenTheAnswerAndItsForcedWrite) {
  const Case &c = GetParam();
  if (c.settle)
    proc->sales(*cfg);
  else
    proc->auths(*cfg);
  tola_test::TempDir dir;
  ChildArg arg{cfg.get(), c.settle, dir / "trace"};
  ASSERT_EQ(tola_test::run_child(engine_child, &arg), 0);
  stop_line();
  EXPECT_EQ(line_failures(), "");
  // The pass went as it should: each item answered once, and filed.
  if (c.settle) {
    EXPECT_TRUE(in("ready").empty());
    proc->expect_settled_once();
  } else {
    EXPECT_TRUE(in("unauth").empty());
    proc->expect_answered_once();
  }
  const std::string journal = cfg->datadir() + (c.settle ? "/ready.move" : "/unauth.move");
  const auto decides = [&](const std::string &request) { return !c.settle || proc->decides_settlement(request); };
  EXPECT_EQ(check_order(read_trace(arg.trace), decides, journal), "");
}

INSTANTIATE_TEST_SUITE_P(Processors, AnswerOrder, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) {
                           return std::string(i.param.proc) + (i.param.settle ? "_settlement" : "_authorization");
                         });

}  // namespace
