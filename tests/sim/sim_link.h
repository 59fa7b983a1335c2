// sim_link: the host side of a simulated line, and the scripts that run on it.
//
// A host script is straight-line code on a sim::Link:
//
//   sim::Script host = [](sim::Link &l) {
//     l.send_byte(sim::ENQ);
//     l.expect(sim::frame("@3\x1c" "A12.34\x1c" "B4111111111111111\x1c" "C1201"));
//     l.send_frame("@0\x1c" "AAPPROVED\x1c" "B123456");
//     l.expect_byte(sim::ACK);
//   };
//
// Every wait has a time-out; a mismatch or a time-out throws sim::Failure,
// which the runner (MemLine, Modem, TcpHost) records in its failures().
// The same script runs on an in-memory line (virtual time) and on a real
// pseudo-terminal or socket (real time).
#ifndef SIM_LINK_H
#define SIM_LINK_H

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr unsigned char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06,
                               NAK = 0x15, ETB = 0x17, FS = 0x1C;

// Default time-out of a host wait, in milliseconds: longer than any wait
// of the engine's (a host outwaits the engine it serves), and free on the
// tests' virtual clock.
inline constexpr int kWait = 120000;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The engine hung up or closed its end while the script waited.
struct LineGone : Failure {
  using Failure::Failure;
};

// STX, body, terminator and the LRC (exclusive-or of the bytes after STX
// through the terminator), computed here, independently of the engine.
std::string frame(std::string_view body, unsigned char term = ETX);
// The same frame with its LRC byte wrong.
std::string bad_frame(std::string_view body, unsigned char term = ETX);
// "02 41 03" — for failure messages.
std::string hex(std::string_view bytes);
// The body of a frame (between STX and its ETX); throws Failure naming
// `what` when it is not one frame or its LRC is wrong.
std::string_view unframe(std::string_view frame, const char *what = "frame");
// The fields of a body separated by `sep` (n separators give n + 1 fields).
std::vector<std::string> split(std::string_view body, unsigned char sep = FS);

class Link {
 public:
  virtual ~Link() = default;

  // Primitives.
  virtual void write(std::string_view bytes) = 0;
  // One byte within `ms`; false on time-out; throws LineGone when the
  // engine's end is gone.
  virtual bool read(unsigned char *c, int ms) = 0;
  // Host silence for `ms`.
  virtual void pause(int ms) = 0;
  // Drops the line: the carrier (modem), the connection (TCP), or every
  // later engine read fails (in-memory line).
  virtual void drop() = 0;
  // Cuts the line hard: the engine's reads and writes fail (a pseudo-
  // terminal closed, a socket shut down, an in-memory line dropped).
  virtual void cut() { drop(); }
  // The engine's next read fails with `code` (in-memory line only).
  virtual void inject_read_error(int code);

  // Helpers.
  void send(std::string_view bytes) { write(bytes); }
  void send_byte(unsigned char c);
  void send_frame(std::string_view body, unsigned char term = ETX) { write(frame(body, term)); }
  void send_bad_frame(std::string_view body, unsigned char term = ETX) { write(bad_frame(body, term)); }
  unsigned char read_byte(int ms = kWait);
  void expect_byte(unsigned char c, int ms = kWait);
  // Exactly these bytes, in order, each within `ms`.
  void expect(std::string_view golden, int ms = kWait);
  // Bytes up to and including `stop`, each within `ms`.
  std::string read_until(unsigned char stop, int ms = kWait);
  // STX ... ETX/ETB and the LRC byte; bytes before the STX are skipped.
  std::string read_frame(int ms = kWait);
  // Nothing arrives for `ms`.
  void expect_silence(int ms);
  // Reads (and drops) bytes until the engine hangs up; Failure when it has
  // not within `ms` of silence.
  void expect_hangup(int ms = kWait);

  // Every byte this link has read (after any parity stripping).
  const std::string &received() const { return received_; }
  // Which call of the runner this is: 0, 1, ...
  int call() const { return call_; }
  void set_call(int n) { call_ = n; }

 protected:
  std::string received_;
  int call_ = 0;
};

using Script = std::function<void(Link &)>;

// The rest of a frame whose STX has been read: STX, body, ETX, LRC.
std::string rest_of_frame(Link &l, int ms = kWait);

// The engine's next byte within `ms`, or false when it has hung up (the
// '+' of a modem escape, the start of its hang-up, are passed over);
// Failure on a time-out.
bool next_or_hangup(Link &l, unsigned char *c, int ms = kWait);

// Digits only, at least one.
bool all_digits(std::string_view s);
// An amount in cents as "%d" prints a non-negative one: digits, no leading
// zero but for 0 itself.
bool cents_ok(std::string_view s);

// What a host script can do in place of answering a request at once.
enum class Fault {
  none,       // the reply at once
  acks,       // two ACKs before the reply (the engine passes over them)
  noise,      // an ACK and a letter before the reply (the engine passes over them)
  nak,        // NAK the request: the engine must send the very same frame again
  enq,        // ENQ instead of a reply: the engine must send the very same frame again
  bad_lrc,    // the reply with a wrong LRC first: the engine must NAK, then gets the good one
  eot,        // EOT instead of a reply
  eot_after,  // the reply, then EOT where the host would go on (scripts that go on)
  silent,     // no reply at all
  half,       // half the reply, then silence
  drop,       // half the reply, then the line drops
};

// Plays `fault` after `request` (as received) arrived, before the reply
// whose body is `reply`: true when the script goes on to send the reply,
// false when the call is over for the host (EOT sent, silence, line
// dropped).  The request that a NAK asks for must come again byte for
// byte; `again` is called with it.
bool play(Link &l, Fault fault, const std::string &request, std::string_view reply,
          const std::function<void(const std::string &)> &again = nullptr);

// What a host script received, call by call, and whether each reply was
// acknowledged; safe to read while the host runs.  `Request` has `frame`,
// the request as received.
template <typename Request>
class HostLog {
 public:
  struct Entry {
    int call;
    Request request;
    bool acked = false;
  };
  void add(int call, const Request &r) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.push_back({call, r, false});
  }
  // The last request's reply was acknowledged.
  void ack_last() {
    std::lock_guard<std::mutex> g(mu_);
    if (!entries_.empty()) entries_.back().acked = true;
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }
  // The request frames, in order of arrival.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const Entry &e : entries()) out.push_back(e.request.frame);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Takes the request whose first byte `first` has been read: it must be
// the STX; the frame is parsed (parse throws Failure for a bad one) and
// logged under the link's call.
template <typename Request, typename Parse>
Request take_request(Link &l, unsigned char first, Parse parse, HostLog<Request> *log) {
  if (first != STX)
    throw Failure("host: expected the STX of a request, got " + hex(std::string(1, static_cast<char>(first))));
  Request q = parse(rest_of_frame(l));
  if (log) log->add(l.call(), q);
  return q;
}

// play() for a script that parses and logs its requests (take_request): a
// request asked for again is parsed and logged too.
template <typename Request, typename Parse>
bool play(Link &l, Fault fault, const Request &q, std::string_view reply, Parse parse, HostLog<Request> *log) {
  return play(l, fault, q.frame, reply, [&](const std::string &f) {
    Request again = parse(f);
    if (log) log->add(l.call(), again);
  });
}

// Runs a script, turning what it throws into a failure text ("" when none).
std::string run_script(const Script &script, Link &link);

}  // namespace sim

#endif
