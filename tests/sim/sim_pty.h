// sim_pty: a pseudo-terminal pair whose slave the engine opens as a serial
// port, through the symbolic link /dev/ttyTOLA<unique> (needs root).
#ifndef SIM_PTY_H
#define SIM_PTY_H

#include <string>

namespace sim {

class Pty {
 public:
  Pty();  // throws std::runtime_error when the pair or the link cannot be made
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  int master() const { return master_; }
  // A slave descriptor the simulator keeps open, so that the master never
  // sees a hang-up while the engine closes and reopens the port.
  int slave() const { return slave_; }
  // The port name for wbz_serial_open and ModemPort ("ttyTOLA...").
  const std::string &port() const { return port_; }
  std::string path() const { return "/dev/" + port_; }
  // Where a program that uses the port keeps its lock.
  std::string lock_path() const { return "/var/lock/LCK.." + port_; }
  // Closes the master: every later engine read or write on the port fails.
  void close_master();

  // True when this process may create the /dev link.
  static bool available();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string port_;
};

}  // namespace sim

#endif
