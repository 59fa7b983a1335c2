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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr unsigned char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06,
                               NAK = 0x15, ETB = 0x17, FS = 0x1C;

// Default time-out of a host wait, in milliseconds.
inline constexpr int kWait = 30000;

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
// The fields of a body separated by `sep` (FS): n separators give n + 1.
std::vector<std::string> split(std::string_view body, char sep = static_cast<char>(0x1C));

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

// Runs a script, turning what it throws into a failure text ("" when none).
std::string run_script(const Script &script, Link &link);

}  // namespace sim

#endif
