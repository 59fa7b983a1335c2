// sim_memline: the two-sided in-memory line and its virtual clock.
#include "sim_memline.h"

#include <iterator>
#include <map>

namespace sim {

namespace {

// registry maps each line's made-up descriptor to its MemLine; plugged maps sessions to lines.
// Both are guarded by registry_mu.
std::mutex registry_mu;
std::map<int, MemLine *> &registry() {
  static std::map<int, MemLine *> r;
  return r;
}
// Far above any real descriptor, so that a mix-up fails loudly.
int next_fd = 1000000;

// Sessions plugged to a line.
std::map<const px_session_rec *, MemLine *> &plugged() {
  static std::map<const px_session_rec *, MemLine *> p;
  return p;
}

MemLine *plugged_to(const px_session_rec *s) {
  std::lock_guard<std::mutex> g(registry_mu);
  auto it = plugged().find(s);
  return it == plugged().end() ? nullptr : it->second;
}

MemLine *lookup(int fd) {
  std::lock_guard<std::mutex> g(registry_mu);
  auto it = registry().find(fd);
  return it == registry().end() ? nullptr : it->second;
}

// These negative results go back to the engine: the first for writes on a dropped line, the second
// for a read that nothing could ever end.
constexpr int kEpipe = -37;
constexpr int kEio = -17;

}  // namespace

// The script's side of the line; each byte it reads is also appended to received_.
class MemLine::HostLink : public Link {
 public:
  explicit HostLink(MemLine &m) : m_(m) {}
  void write(std::string_view bytes) override { m_.host_write(bytes); }
  bool read(unsigned char *c, int ms) override {
    if (!m_.host_wait(c, ms, true)) return false;
    received_ += static_cast<char>(*c);
    return true;
  }
  // Without data, only the clock ends a pause; bytes from the engine do not.
  void pause(int ms) override { m_.host_wait(nullptr, ms, false); }
  // The drop marker is queued behind the bytes already sent, so the engine reads those before its
  // reads start to fail.
  void drop() override { m_.host_push({Item::kDrop, 0, kEpipe}); }
  void inject_read_error(int code) override { m_.host_push({Item::kError, 0, code}); }

 private:
  MemLine &m_;
};

// Each line gets a descriptor of its own, registered under the lock so the engine's calls can find
// it.
MemLine::MemLine() {
  std::lock_guard<std::mutex> g(registry_mu);
  fd_ = next_fd++;
  registry()[fd_] = this;
}

// finish joins the script thread before the descriptor is unregistered; any session entry still
// pointing here is removed too.
MemLine::~MemLine() {
  finish();
  std::lock_guard<std::mutex> g(registry_mu);
  registry().erase(fd_);
  for (auto it = plugged().begin(); it != plugged().end();)
    it = it->second == this ? plugged().erase(it) : std::next(it);
}

void MemLine::plug(px_session_rec *sess) {
  {
    std::lock_guard<std::mutex> g(registry_mu);
    plugged()[sess] = this;
  }
  sess->fsm.f[PX_FSM_UNINITIALIZED] = &connect_fn;
  sess->fsm.hangup = &hangup_fn;
}

int MemLine::connects() const {
  std::lock_guard<std::mutex> g(mu_);
  return connects_;
}

int MemLine::hangups() const {
  std::lock_guard<std::mutex> g(mu_);
  return hangups_;
}

// A session that was never plugged to a line fails to connect and goes to the error state.
int MemLine::connect_fn(px_session_rec *sess, px_xaction, px_result) {
  MemLine *m = plugged_to(sess);
  if (!m) {
    sess->state = PX_FSM_ERROR;
    return sess->state;
  }
  {
    std::lock_guard<std::mutex> g(m->mu_);
    ++m->connects_;
  }
  m->install(sess);
  sess->state = PX_FSM_CONNECTED;
  return sess->state;
}

// Every hang-up clears the descriptor, but only a plugged session is counted.
int MemLine::hangup_fn(px_session_rec *sess, px_xaction, px_result) {
  if (MemLine *m = plugged_to(sess)) {
    std::lock_guard<std::mutex> g(m->mu_);
    ++m->hangups_;
  }
  sess->fd = -1;
  sess->state = PX_FSM_UNINITIALIZED;
  return sess->state;
}

// The descriptor travels with the function table; state_ is passed as their context.
px_kit_line MemLine::line() const {
  return {fd_, px_kit_reader(&read_fn, state_.get()), &write_fn, &flush_fn, &pause_fn, &discard_fn, state_.get()};
}

// The engine's I/O then goes through fd_, which each function looks up in the registry.
void MemLine::install(px_session_rec *sess) const {
  sess->fd = fd_;
  sess->comm.read = &read_fn;
  sess->comm.write = &write_fn;
  sess->comm.flush = &flush_fn;
  sess->comm.close = &close_fn;
  sess->comm.pause = &pause_fn;
  sess->comm.discard = &discard_fn;
}

// A negative code makes each of the next `n` writes fail with it. A non-negative code shortens
// them: with code 3, a 10-byte write sends and returns 3.
void MemLine::fail_writes(int code, int n) {
  std::lock_guard<std::mutex> g(mu_);
  write_fail_code_ = code;
  write_fails_ = n;
}

// Any earlier script is ended and joined first, so one thread at a time serves the line.
void MemLine::start(Script script) {
  finish();
  {
    std::lock_guard<std::mutex> g(mu_);
    host_done_ = false;
    engine_done_ = false;
    script_failure_.clear();
  }
  // host_done_ is set and waiters notified when the script ends, so an engine wait can then
  // advance the clock instead of waiting on the host.
  thread_ = std::thread([this, script = std::move(script)] {
    HostLink link(*this);
    std::string failure = run_script(script, link);
    std::lock_guard<std::mutex> g(mu_);
    script_failure_ = failure;
    host_done_ = true;
    cv_.notify_all();
  });
}

// Setting engine_done_ makes any host read throw LineGone once to_host_ is empty, so the join
// below cannot hang on a read. Writes of the script do not end it, though.
std::string MemLine::finish() {
  {
    std::lock_guard<std::mutex> g(mu_);
    engine_done_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  return script_failure_;
}

long long MemLine::now_ms() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

std::string MemLine::written() const {
  std::lock_guard<std::mutex> g(mu_);
  return written_;
}

int MemLine::reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reads_;
}

std::string MemLine::line_failures() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const auto &f : line_failures_) out += f + "\n";
  return out;
}

// The engine is blocked when it waits and nothing but time can wake it
// (bytes wake a read, not a pause).
bool MemLine::engine_blocked() const {
  // A read past its deadline is not blocked: it is about to return by itself.
  return engine_done_ || (eng_.waiting && (!eng_.wants_data || to_engine_.empty()) && now_ < eng_.deadline);
}

// A finished script counts as blocked since it will never act again. A host past its deadline is
// about to run, and bytes from the engine, or its end, wake a host read.
bool MemLine::host_blocked() const {
  if (host_done_) return true;
  if (!host_.waiting || now_ >= host_.deadline) return false;
  return !(host_.wants_data && (!to_host_.empty() || engine_done_));
}

int MemLine::engine_read(char *buf, int count, int tenths) {
  std::unique_lock<std::mutex> lk(mu_);
  ++reads_;
  // Tenths become virtual milliseconds (5 → 500 ms); zero or less means no time-out.
  const long long deadline = tenths > 0 ? now_ + tenths * 100LL : kForever;
  eng_ = {true, true, deadline};
  int result = 0;
  for (;;) {
    if (!to_engine_.empty()) {
      Item &front = to_engine_.front();
      // An injected error fails one read and is consumed; a drop marker is never popped.
      if (front.kind == Item::kError) {
        result = front.code;
        to_engine_.pop_front();
      } else if (front.kind == Item::kDrop) {
        result = front.code;  // stays: every later read fails too
      } else {
        // Only consecutive bytes, up to `count`, are taken; a marker behind them fails the next
        // read.
        int n = 0;
        while (n < count && !to_engine_.empty() && to_engine_.front().kind == Item::kByte) {
          buf[n++] = static_cast<char>(to_engine_.front().byte);
          to_engine_.pop_front();
        }
        result = n;
      }
      break;
    }
    if (now_ >= deadline) {
      result = 0;
      break;
    }
    // When both sides wait on time alone, the clock jumps to the earlier deadline. For example,
    // engine deadline now + 500 and host pause to now + 200: now_ becomes now + 200, the host
    // wakes, and the engine waits on.
    if (host_blocked()) {
      const long long t = earlier(deadline, host_, host_done_);
      // Both sides would wait forever, so the read fails and the line records why.
      if (t == kForever) {
        line_failures_.push_back("engine read without limit on a line that stays silent");
        result = kEio;
        break;
      }
      now_ = t;
      cv_.notify_all();
      continue;
    }
    // The host is running, so the engine waits for it to change the state.
    cv_.wait(lk);
  }
  // Clearing `waiting` stops the host from treating the engine as blocked and moving the clock for
  // it.
  eng_.waiting = false;
  cv_.notify_all();
  return result;
}

int MemLine::engine_write(const char *buf, int count) {
  std::lock_guard<std::mutex> g(mu_);
  // An injected write fault takes effect before the drop check below.
  if (write_fails_ > 0) {
    --write_fails_;
    if (write_fail_code_ < 0) return write_fail_code_;
    count = write_fail_code_ < count ? write_fail_code_ : count;  // a short write
  }
  // A drop marker anywhere in the queue, even behind bytes not read yet, fails every write.
  for (const Item &it : to_engine_)
    if (it.kind == Item::kDrop) return kEpipe;
  for (int i = 0; i < count; ++i) {
    written_ += buf[i];
    to_host_.push_back(static_cast<unsigned char>(buf[i]));
  }
  cv_.notify_all();
  return count;
}

// Flushing the engine's input is discarding whatever bytes the host sent that it has not read.
int MemLine::engine_flush() {
  engine_discard();
  return 0;
}

int MemLine::engine_discard() {
  std::lock_guard<std::mutex> g(mu_);
  int dropped = 0;
  // Only the bytes before the first marker go; error and drop markers stay queued.
  for (; !to_engine_.empty() && to_engine_.front().kind == Item::kByte; ++dropped) to_engine_.pop_front();
  return dropped;
}

// The other side's deadline counts only while it is not done and comes sooner.
long long MemLine::earlier(long long deadline, const Side &other, bool other_done) {
  return !other_done && other.deadline < deadline ? other.deadline : deadline;
}

void MemLine::engine_pause(int ms) {
  std::unique_lock<std::mutex> lk(mu_);
  const long long deadline = now_ + (ms > 0 ? ms : 0);
  eng_ = {true, false, deadline};
  // Incoming bytes do not end a pause; only the clock reaching the deadline does. Since the
  // pause's own deadline is finite, the jump is always finite.
  while (now_ < deadline) {
    if (host_blocked()) {
      const long long t = earlier(deadline, host_, host_done_);
      now_ = t;
      cv_.notify_all();
      continue;
    }
    cv_.wait(lk);
  }
  eng_.waiting = false;
  cv_.notify_all();
}

bool MemLine::host_wait(unsigned char *c, int ms, bool wants_data) {
  std::unique_lock<std::mutex> lk(mu_);
  // Zero or negative `ms` gives a deadline of now, so the wait polls once.
  const long long deadline = now_ + (ms > 0 ? ms : 0);
  host_ = {true, wants_data, deadline};
  bool got = false;
  for (;;) {
    // Bytes are delivered before the done check, so what the engine wrote before closing still
    // reaches the script.
    if (wants_data && !to_host_.empty()) {
      *c = to_host_.front();
      to_host_.pop_front();
      got = true;
      break;
    }
    // `waiting` is cleared before throwing, so the engine side does not see a host that is gone as
    // still waiting.
    if (wants_data && engine_done_) {
      host_.waiting = false;
      cv_.notify_all();
      throw LineGone("host: the engine hung up");
    }
    if (now_ >= deadline) break;
    // When the engine is done, `earlier` returns this wait's own deadline and the clock jumps
    // straight to it.
    if (engine_blocked()) {
      const long long t = earlier(deadline, eng_, engine_done_);
      now_ = t;
      cv_.notify_all();
      continue;
    }
    cv_.wait(lk);
  }
  host_.waiting = false;
  cv_.notify_all();
  return got;
}

void MemLine::host_write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu_);
  for (char ch : bytes) to_engine_.push_back({Item::kByte, static_cast<unsigned char>(ch), 0});
  cv_.notify_all();
}

void MemLine::host_push(Item it) {
  std::lock_guard<std::mutex> g(mu_);
  to_engine_.push_back(it);
  if (it.kind == Item::kDrop) dropped_ = true;
  cv_.notify_all();
}

int MemLine::read_fn(int fd, char *buf, int count, int tenths) {
  MemLine *m = lookup(fd);
  if (!m || !buf || count <= 0) return -4;  // EBADF
  return m->engine_read(buf, count, tenths);
}

int MemLine::write_fn(int fd, const char *buf, int count) {
  MemLine *m = lookup(fd);
  if (!m || (!buf && count)) return -4;
  return m->engine_write(buf, count);
}

int MemLine::flush_fn(int fd, int which) {
  MemLine *m = lookup(fd);
  // Only 1 to 3 are accepted; bit 1 flushes the input, so 2 alone does nothing and returns 0.
  if (!m || which < 1 || which > 3) return -1;
  return (which & 1) ? m->engine_flush() : 0;
}

int MemLine::discard_fn(int fd) {
  MemLine *m = lookup(fd);
  if (!m) return -4;  // EBADF
  return m->engine_discard();
}

int MemLine::pause_fn(int fd, int ms) {
  MemLine *m = lookup(fd);
  if (!m) return -1;
  m->engine_pause(ms);
  return 0;
}

// Closing leaves the line registered; it only marks the engine done, so the script's next read
// throws LineGone once its queue is empty.
int MemLine::close_fn(int fd) {
  MemLine *m = lookup(fd);
  if (!m) return -1;
  std::lock_guard<std::mutex> g(m->mu_);
  m->engine_done_ = true;
  m->cv_.notify_all();
  return 0;
}

}  // namespace sim
