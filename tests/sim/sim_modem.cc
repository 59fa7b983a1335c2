// sim_modem: the modem's command interpreter, data mode, escape detection
// and the SprintNet PAD.
#include "sim_modem.h"

#include <cctype>
#include <poll.h>
#include <unistd.h>

#include "sim_fdlink.h"
#include "tola_forkgate.h"

namespace sim {

namespace {

bool ends_with(const std::string &s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads a line up to CR, skipping the '~' bytes the engine sends around
// its PAD commands; `raw` gets every byte.
std::string pad_line(Link &l, std::string *raw) {
  std::string clean;
  for (;;) {
    unsigned char c = l.read_byte(kWait);
    if (raw) *raw += static_cast<char>(c);
    if (c == '\r') return clean;
    if (c != '~') clean += static_cast<char>(c);
  }
}

// Counts the frames the engine starts: STX, a body up to ETX or ETB, and
// the LRC byte.
class FrameCount {
 public:
  // True when `b` starts the next frame.
  bool starts(unsigned char b) {
    switch (at_) {
      case At::between:
        if (b != STX) return false;
        at_ = At::body;
        ++frames_;
        return true;
      case At::body:
        if (b == ETX || b == ETB) at_ = At::lrc;
        return false;
      case At::lrc: at_ = At::between; return false;
    }
    return false;
  }
  int frames() const { return frames_; }

 private:
  enum class At { between, body, lrc } at_ = At::between;
  int frames_ = 0;
};

}  // namespace

// Data mode: a descriptor link whose drop() is a lost carrier and whose
// cut() closes the pseudo-terminal.
class DataLink : public FdLink {
 public:
  DataLink(int fd, std::atomic<bool> &cut, std::atomic<bool> &dtr, bool quiet, int wake)
      : FdLink(fd), cut_(cut), dtr_(dtr), quiet_(quiet) {
    // A port let go of ends the call at once, whatever the read waits for.
    wake_fd = wake;
    on_wake = [this] {
      if (dtr_.exchange(false)) {
        dropped = true;
        throw LineGone("host: the engine let go of the port");
      }
    };
  }
  void drop() override { lose_carrier(""); }
  // The result line of a lost carrier (unless result codes are off), then
  // `echo`: what the modem, back in command mode, echoes of the byte that
  // was on its way.
  [[noreturn]] void lose_carrier(std::string_view echo) {
    write((quiet_ ? "" : "\r\nNO CARRIER\r\n") + std::string(echo));
    dropped = true;
    throw LineGone("host: carrier dropped");
  }
  void cut() override {
    cut_ = true;
    throw LineGone("host: line cut");
  }
  bool dropped = false;

 private:
  std::atomic<bool> &cut_;
  std::atomic<bool> &dtr_;
  bool quiet_;
};

Modem::Modem(Script host, ModemOptions opt)
    : host_(std::move(host)), opt_(std::move(opt)), start_(mono_ms()), wake_(make_wake_fd()) {
  thread_ = std::thread([this] { run(); });
}

Modem::~Modem() {
  stop();
  close(wake_);
}

void Modem::stop() {
  stop_ = true;
  wake(wake_);
  if (thread_.joinable()) thread_.join();
}

void Modem::cut() {
  cut_ = true;
  wake(wake_);
}

void Modem::port_let_go() {
  dtr_dropped_ = true;
  wake(wake_);
}

void Modem::record(unsigned char b) {
  long long t = mono_ms() - start_;
  std::lock_guard<std::mutex> g(mu_);
  bytes_.push_back({t, b});
  if (in_hangup_) {
    hangups_.back().bytes += static_cast<char>(b);
    hangups_.back().times.push_back(t);
  }
}

void Modem::send(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(pty_.master(), text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Stops (false) on a stop or cut request once nothing more is waiting.
bool Modem::idle_read(unsigned char *c) {
  while (!cut_) {
    struct pollfd p = {pty_.master(), POLLIN, 0};
    tola_test::ForkGateOpen waiting;
    if (poll(&p, 1, 50) > 0) {
      if (::read(pty_.master(), c, 1) == 1) return true;
      usleep(20000);  // nothing to read after all (e.g. a hang-up of the slave)
    }
    if (stop_) return false;
  }
  return false;
}

void Modem::run() {
  tola_test::ForkGateHold running;
  std::string line;
  unsigned char c;
  while (idle_read(&c)) {
    record(c);
    if (opt_.echo && !opt_.mute) send(std::string_view(reinterpret_cast<char *>(&c), 1));
    if (c == '\r') {
      command_line(line);
      line.clear();
    } else if (c != '\n') {
      line += static_cast<char>(c);
    }
  }
  if (cut_) pty_.close_master();
}

void Modem::command_line(const std::string &line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    commands_.push_back(line);
    in_hangup_ = false;  // the command after an escape ends the hang-up record
  }
  if (opt_.mute) return;
  std::string up = upper(line);
  size_t at = 0;
  if (opt_.at_anywhere && up.find("AT") != std::string::npos) at = up.find("AT");
  up.erase(0, at);
  if (up.rfind("AT", 0) != 0) return;
  if (up.rfind("ATD", 0) == 0) {
    {
      std::lock_guard<std::mutex> g(mu_);
      dials_.push_back(line.substr(at + 3));
    }
    switch (opt_.answer) {
      case ModemOptions::Answer::connect:
        send("\r\n" + opt_.connect_text + "\r\n");
        online();
        return;
      case ModemOptions::Answer::busy: send("\r\nBUSY\r\n"); return;
      case ModemOptions::Answer::no_carrier: send("\r\nNO CARRIER\r\n"); return;
      case ModemOptions::Answer::silent: return;
    }
  }
  send("\r\nOK\r\n");
}

void Modem::online() {
  int call;
  {
    std::lock_guard<std::mutex> g(mu_);
    call = calls_++;
  }
  dtr_dropped_ = false;
  DataLink link(pty_.master(), cut_, dtr_dropped_, opt_.quiet_drop, wake_);
  link.set_call(call);
  pluses_ = 0;
  escaped_ = false;
  last_byte_ms_ = mono_ms();
  FrameCount frames;
  const bool drops = opt_.drop_before_frame > 0 && call < opt_.drop_calls;
  link.on_byte = [this, &link, &frames, drops](unsigned char b) {
    record(b);
    if (frames.starts(b) && drops && frames.frames() == opt_.drop_before_frame)
      link.lose_carrier(opt_.echo && !opt_.mute ? std::string(1, static_cast<char>(b)) : "");
    long long now = mono_ms();
    bool guarded = now - last_byte_ms_ >= opt_.guard_ms;
    last_byte_ms_ = now;
    if (b == '+' && (pluses_ > 0 || guarded)) {
      if (++pluses_ == 3) {
        std::lock_guard<std::mutex> g(mu_);
        Hangup h;
        size_t n = bytes_.size();
        for (size_t i = n - 3; i < n; ++i) {
          h.bytes += static_cast<char>(bytes_[i].byte);
          h.times.push_back(bytes_[i].ms);
        }
        hangups_.push_back(h);
        in_hangup_ = true;
        escaped_ = true;
        throw LineGone("host: the engine escaped to command mode (hang-up)");
      }
    } else {
      pluses_ = 0;
    }
  };

  bool run_host = true;
  std::string failure = run_script(
      [&](Link &l) {
        if (opt_.sprintnet) run_host = pad_dialogue(l);
        if (run_host && host_) host_(l);
      },
      link);
  if (!failure.empty() && !link.dropped && !cut_) {
    std::lock_guard<std::mutex> g(mu_);
    failures_.push_back("call " + std::to_string(call) + ": " + failure);
  }
  // Online and idle until the engine escapes, the carrier drops, or we stop.
  while (!escaped_ && !link.dropped && !cut_) {
    try {
      unsigned char c;
      // Waits for the engine without a time-out; once stopped, until the
      // line is quiet.
      if (!link.read(&c, stop_ ? 100 : -1) && stop_) break;
    } catch (const LineGone &) {
      break;
    }
  }
  if (escaped_) send("\r\nOK\r\n");
}

bool Modem::pad_dialogue(Link &l) {
  std::string raw, clean;
  for (;;) {
    unsigned char c = l.read_byte(kWait);
    raw += static_cast<char>(c);
    if (c != '~') clean += static_cast<char>(c);
    if (ends_with(clean, "\r;\r") || ends_with(clean, "@;\r")) break;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    pad_init_ = raw;
  }
  if (opt_.pad_fault == ModemOptions::PadFault::no_terminal_prompt) return false;
  l.send("\r\nTERMINAL=");

  std::string term = pad_line(l, nullptr);
  {
    std::lock_guard<std::mutex> g(mu_);
    pad_terminal_ = term;
  }
  if (opt_.pad_fault == ModemOptions::PadFault::no_command_prompt) return false;
  l.send("\r\n@");

  std::string call = pad_line(l, nullptr);
  std::string addr = call.size() > 2 && (call[0] == 'C' || call[0] == 'c') ? call.substr(2) : call;
  {
    std::lock_guard<std::mutex> g(mu_);
    pad_address_ = addr;
  }
  // The engine follows the call command with one '~': take it off the line
  // before the host speaks.
  unsigned char c;
  if (l.read(&c, 400) && c != '~') throw Failure("PAD: unexpected byte after the call command");
  if (opt_.pad_fault == ModemOptions::PadFault::refuse_call) {
    l.send("\r\n" + addr + " REJECTING\r\n");
    return false;
  }
  l.send("\r\n" + addr + " CONNECTED\r\n");
  return true;
}

std::vector<std::string> Modem::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}
std::vector<std::string> Modem::dials() const {
  std::lock_guard<std::mutex> g(mu_);
  return dials_;
}
std::vector<TimedByte> Modem::bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return bytes_;
}
std::vector<Hangup> Modem::hangups() const {
  std::lock_guard<std::mutex> g(mu_);
  return hangups_;
}
std::string Modem::pad_init() const {
  std::lock_guard<std::mutex> g(mu_);
  return pad_init_;
}
std::string Modem::pad_terminal() const {
  std::lock_guard<std::mutex> g(mu_);
  return pad_terminal_;
}
std::string Modem::pad_address() const {
  std::lock_guard<std::mutex> g(mu_);
  return pad_address_;
}
int Modem::hangups_seen(const std::string &command) const {
  std::lock_guard<std::mutex> g(mu_);
  int seen = 0;
  for (const Hangup &h : hangups_)
    if (h.bytes == "+++" + command + "\r") ++seen;
  for (const std::string &c : commands_)
    if (c == "+++" + command) ++seen;
  return seen;
}

int Modem::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}
std::string Modem::failures() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const auto &f : failures_) out += f + "\n";
  return out;
}

}  // namespace sim
