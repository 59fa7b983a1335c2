// sim_modem: a Hayes-style modem on the master side of a pseudo-terminal,
// optionally followed by the SprintNet PAD dialogue, with a host script
// behind it once a call is connected.
//
// Command mode: every byte is echoed (unless echo is off); a line ending in
// CR that starts with "AT" is answered "OK"; "ATD<number>" records the dial
// string and answers "CONNECT ..." (or BUSY, NO CARRIER, nothing).  Once
// connected, the PAD dialogue runs when asked for, then the host script for
// that call (Link::call() counts calls from 0).  In data mode "+++" after a
// guard silence returns to command mode: the escape and the command that
// follows (ATH...) are recorded as one hang-up, with the time of each byte.
// A lost carrier (the host script's drop(), or the fault drop_before_frame)
// writes "NO CARRIER" and returns to command mode, where whatever the
// engine sends next is echoed back to it.
//
//   sim::Modem modem(host_script);               // runs in its own thread
//   int fd = wbz_serial_open(modem.port().c_str(), "7E1", 2400);
//   ... the engine dials, exchanges, hangs up ...
//   modem.stop();
//   EXPECT_EQ(modem.dials(), std::vector<std::string>{"T5551212"});
//   EXPECT_EQ(modem.failures(), "");
#ifndef SIM_MODEM_H
#define SIM_MODEM_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_link.h"
#include "sim_pty.h"

namespace sim {

struct ModemOptions {
  bool echo = true;
  enum class Answer { connect, busy, no_carrier, silent } answer = Answer::connect;
  bool mute = false;  // answers no command at all (a dead modem)
  std::string connect_text = "CONNECT 2400";
  int guard_ms = 250;  // silence before "+++" that makes it an escape
  // A command begins at the first "AT" of its line, as on a real modem:
  // what comes before it is noise (a configuration program's "\\rAT").
  bool at_anywhere = false;
  // A carrier lost between two frames: on each of the first `drop_calls`
  // calls, when the STX of the engine's `drop_before_frame`-th frame of the
  // call arrives (1 the first, 0 never), the modem writes "NO CARRIER" and
  // is back in command mode.  The host never sees that frame; the modem
  // echoes it (unless echo is off) and everything the engine sends after.
  int drop_before_frame = 0;
  int drop_calls = 1;
  // Result codes off (ATQ1): a lost carrier says nothing, only the echo
  // tells.
  bool quiet_drop = false;

  // SprintNet: after CONNECT, the PAD asks "TERMINAL=", takes the terminal
  // type, prompts "@", takes "C <address>" and answers "<address> CONNECTED".
  bool sprintnet = false;
  enum class PadFault { none, no_terminal_prompt, no_command_prompt, refuse_call } pad_fault =
      PadFault::none;
};

struct TimedByte {
  long long ms;  // since the modem started
  unsigned char byte;
};

struct Hangup {
  std::string bytes;            // from the first '+' of the escape through the command's CR
  std::vector<long long> times;  // arrival of each byte, ms since the modem started
};

class Modem {
 public:
  explicit Modem(Script host = nullptr, ModemOptions opt = {});
  ~Modem();
  Modem(const Modem &) = delete;
  Modem &operator=(const Modem &) = delete;

  const std::string &port() const { return pty_.port(); }
  // Ends the modem's thread (idempotent); records stay readable.
  void stop();
  // Closes the line under the engine: its reads and writes fail.
  // Closes the line under the engine once the modem is idle (command mode
  // or online without a script running): its reads and writes fail.
  // Inside a script, Link::cut() does it at once.
  void cut();
  // The engine's process let go of the port (its DTR dropped: it died): a
  // call in progress ends at once, as the modem hangs up, and the modem is
  // back in command mode.
  void port_let_go();

  std::vector<std::string> commands() const;  // command lines, without CR
  std::vector<std::string> dials() const;     // text after "ATD"
  std::vector<TimedByte> bytes() const;       // every byte from the engine
  std::vector<Hangup> hangups() const;
  std::string pad_init() const;      // the network initializer as received
  std::string pad_terminal() const;  // the terminal-type line
  std::string pad_address() const;   // the called address
  int calls() const;                 // connected calls so far
  // Hang-ups by "+++" and `command` seen so far: online (the escape, then
  // the command line) or, after a lost carrier, as one command line.
  int hangups_seen(const std::string &command = "ATH0") const;
  // The scripts' failure texts, one a line; "" when none.
  std::string failures() const;

 private:
  void run();
  void command_line(const std::string &line);
  void online();
  bool pad_dialogue(Link &l);  // false: the PAD stops answering (a fault)
  void record(unsigned char b);
  void send(std::string_view text);
  bool idle_read(unsigned char *c);  // command mode: polls with stop checks

  Pty pty_;
  Script host_;
  ModemOptions opt_;
  long long start_;
  int wake_;  // wakes the modem's reads: a stop, a cut, a port let go of
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> dtr_dropped_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<std::string> commands_, dials_, failures_;
  std::vector<TimedByte> bytes_;
  std::vector<Hangup> hangups_;
  std::string pad_init_, pad_terminal_, pad_address_;
  int calls_ = 0;

  // Escape detection (modem thread only).
  long long last_byte_ms_ = 0;
  int pluses_ = 0;
  bool in_hangup_ = false;
  bool escaped_ = false;
};

}  // namespace sim

#endif
