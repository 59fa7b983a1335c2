// sim_pty: pair creation, raw slave, and the /dev link.
#include "sim_pty.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {
std::atomic<int> counter{0};
}

bool Pty::available() { return geteuid() == 0 && access("/dev", W_OK) == 0; }

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    if (master_ >= 0) close(master_);
    throw std::runtime_error(std::string("pty: ") + strerror(errno));
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    throw std::runtime_error("pty: ptsname failed");
  }
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    close(master_);
    throw std::runtime_error(std::string("pty: slave: ") + strerror(errno));
  }
  // Raw from the start: no echo or translation before the engine sets its mode.
  struct termios t;
  if (tcgetattr(slave_, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  port_ = "ttyTOLA" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  unlink(path().c_str());
  // The name comes back once process numbers wrap: a lock that a killed
  // program left on it then is no one's.
  unlink(lock_path().c_str());
  if (symlink(name, path().c_str()) != 0) {
    int e = errno;
    close(slave_);
    close(master_);
    throw std::runtime_error("pty: cannot link " + path() + ": " + strerror(e));
  }
}

Pty::~Pty() {
  unlink(path().c_str());
  // The port is gone: a lock on it (a killed program's) is no one's.
  unlink(lock_path().c_str());
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void Pty::close_master() {
  if (master_ >= 0) close(master_);
  master_ = -1;
  // Without the simulator's own slave the engine is the last user: it sees
  // the hang-up.
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

}  // namespace sim
