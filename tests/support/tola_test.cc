/*
 * Support code for the tests: temporary directories, capture of this process's log lines,
 * configuration files, and files built to be refused as configurations, lock files, journals or
 * queue items. Programs are run by forking. An Exec prepared beforehand gives the child a finished
 * argument vector, and the child's output goes to files or a pseudo-terminal. ProgramLog,
 * DiskFault and ConfigDir::write work through environment variables that children inherit, so they
 * must be in place before the programs they should affect are started. Scanners check captured
 * output for card-number runs and for bytes that a terminal would not show as text.
 */
#include "tola_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "px_config_codec.h"
#include "px_queue_journal.h"
#include "tola_env.h"
#include "wbz_env.h"
#include "wbz_log.h"

namespace tola_test {

// mkdtemp replaces the XXXXXX in place, so the template is copied into a writable NUL-terminated
// buffer. An empty TMPDIR counts as unset.
TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tola-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// The error_code overload keeps the destructor from throwing; a removal that fails is ignored.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The sink is process-wide. A second capture replaces the first, and whichever capture is
// destroyed first turns capture off for both.
LogCapture::LogCapture() { wbz_log_set_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { wbz_log_set_sink(nullptr, nullptr); }

void LogCapture::sink(void *arg, int priority, const char *ident, const char *line) {
  // A null ident or line is stored as an empty string.
  static_cast<LogCapture *>(arg)->lines_.push_back({priority, ident ? ident : "", line ? line : ""});
}

bool LogCapture::contains(const std::string &text) const {
  for (const auto &l : lines_)
    if (l.line.find(text) != std::string::npos) return true;
  return false;
}

int LogCapture::count(const std::string &text) const {
  int n = 0;
  // The comparison adds 0 or 1 for each line.
  for (const auto &l : lines_) n += l.line.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::dump() const {
  std::string out;
  // Lines are joined as stored, with no separator added.
  for (const auto &l : lines_) out += l.line;
  return out;
}

void write_config(const std::string &path, const Settings &settings) {
  std::string body;
  // Each pair becomes "key: value\n" in the vector's order; a repeated key is written once for
  // each time it appears.
  for (const auto &[k, v] : settings) body += k + ": " + v + "\n";
  if (px_config_write_body(path.c_str(), body.data(), body.size()) != 0)
    throw std::runtime_error("cannot write configuration " + path);
}

const NotAConfig kNotAConfig[4] = {
    {"fifo", "is not a regular file"},
    {"device", "is not a regular file"},
    {"directory", "is not a regular file"},
    {"long", "is longer than a configuration file can be"},
};

void make_not_a_config(const std::string &path, const NotAConfig &what) {
  // Whatever stands at the path is removed first, so mkfifo and mkdir do not fail on an existing
  // name.
  std::filesystem::remove_all(path);
  const std::string kind = what.kind;
  bool ok = false;
  if (kind == "fifo") {
    ok = mkfifo(path.c_str(), 0600) == 0;
  } else if (kind == "device") {
    // A link to /dev/zero makes the path read as endless zero bytes.
    ok = symlink("/dev/zero", path.c_str()) == 0;
  } else if (kind == "directory") {
    ok = mkdir(path.c_str(), 0700) == 0;
  } else if (kind == "long") {
    // A header, then a body one byte past the bound.
    write_file(path, "@AAAAAAAA" + std::string(PX_CONFIG_BODY_MAX + 1, '\n'));
    // write_file throws when it cannot open the file, so reaching here means the file was made.
    ok = true;
  }
  // An unknown kind leaves ok false and ends here too.
  if (!ok) throw std::runtime_error("cannot make a " + kind + " at " + path);
}

const char *const kNotALockFile[3] = {"directory", "link", "fifo"};

void make_not_a_lockfile(const std::string &path, const char *kind, const std::string &away) {
  std::filesystem::remove_all(path);
  const std::string k = kind;
  bool ok = false;
  if (k == "directory") {
    ok = mkdir(path.c_str(), 0700) == 0;
  } else if (k == "link") {
    // The link's target does not exist, so a file created through the link lands in `away`.
    ok = symlink((away + "/target").c_str(), path.c_str()) == 0;
  } else if (k == "fifo") {
    ok = mkfifo(path.c_str(), 0600) == 0;
  }
  if (!ok) throw std::runtime_error("cannot make a " + k + " at " + path);
}

const NotAJournal kNotAJournal[5] = {
    {"fifo", "is not a regular file"},         {"link", "is not a regular file"},
    {"dangling_link", "is not a regular file"}, {"directory", "is not a regular file"},
    {"oversize", "is too long"},
};

void PrintTo(const NotAJournal &n, std::ostream *os) { *os << n.kind; }

// Unlike the other makers, nothing is removed first: an existing name makes these calls fail, and
// the function throws.
void make_not_a_journal(const std::string &path, const NotAJournal &what, const std::string &target) {
  const std::string kind = what.kind;
  bool ok = false;
  if (kind == "fifo") {
    ok = mkfifo(path.c_str(), 0600) == 0;
  } else if (kind == "link") {
    ok = symlink(target.c_str(), path.c_str()) == 0;
  } else if (kind == "dangling_link") {
    ok = symlink((target + ".missing").c_str(), path.c_str()) == 0;
  } else if (kind == "directory") {
    ok = mkdir(path.c_str(), 0700) == 0;
  } else if (kind == "oversize") {
    // A journal's head, then holes past the bound.
    write_file(path, "move\n1\n");
    // truncate extends the file with a hole, so it reaches one byte past the bound without those
    // bytes being written.
    ok = truncate(path.c_str(), PX_QUEUE_JOURNAL_MAX + 1) == 0;
  }
  if (!ok) throw std::runtime_error("cannot make a " + kind + " at " + path);
}

namespace {

void must(bool ok, const std::string &what) {
  // errno is read at once, so `must` has to be called right after the failing call.
  if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}
void cut_short(const std::string &item, const std::string &) {
  struct stat st;
  // Integer halving: 100 bytes become 50, and a 1-byte file becomes empty.
  must(stat(item.c_str(), &st) == 0 && truncate(item.c_str(), st.st_size / 2) == 0, "cut " + item);
}
void emptied(const std::string &item, const std::string &) { must(truncate(item.c_str(), 0) == 0, "empty " + item); }
// Unreadable even to root.
void directory(const std::string &item, const std::string &) {
  must(unlink(item.c_str()) == 0 && mkdir(item.c_str(), 0700) == 0, "directory at " + item);
}
// The key file keeps its name but gets new content, so it no longer names the item.
void spoiled_key(const std::string &, const std::string &keyfile) { write_file(keyfile, "zz"); }
void fifo(const std::string &item, const std::string &) {
  must(unlink(item.c_str()) == 0 && mkfifo(item.c_str(), 0600) == 0, "fifo at " + item);
}
void device(const std::string &item, const std::string &) {
  must(unlink(item.c_str()) == 0 && symlink("/dev/zero", item.c_str()) == 0, "link at " + item);
}
// Its key line, then a size line that makes the file 2 GiB long, then holes.
void huge(const std::string &item, const std::string &) {
  const std::string content = read_file(item);
  const std::string key_line = content.substr(0, content.find('\n') + 1);
  // The size line is 10 digits plus a newline, hence the 11. With a 17-byte key line, data =
  // 2147483648 - 17 - 11 = 2147483620, a 10-digit number. The 28 written bytes plus the claimed
  // 2147483620 make exactly 2^31, and truncate fills the rest with a hole.
  constexpr off_t kSize = off_t{1} << 31;
  const off_t data = kSize - static_cast<off_t>(key_line.size()) - 11;  // a size line of 10 digits
  write_file(item, key_line + std::to_string(data) + "\n");
  must(truncate(item.c_str(), kSize) == 0, "grow " + item);
}
void fifo_key(const std::string &, const std::string &keyfile) {
  must(unlink(keyfile.c_str()) == 0 && mkfifo(keyfile.c_str(), 0600) == 0, "fifo at " + keyfile);
}

}  // namespace

// PrintTo lets gtest print a parameter by its kind instead of its raw bytes.
const ItemDamage kItemDamages[8] = {
    {"truncated", cut_short}, {"empty", emptied}, {"directory", directory}, {"keyfile", spoiled_key},
    {"fifo", fifo},           {"device", device}, {"huge", huge},           {"fifo_keyfile", fifo_key},
};

void PrintTo(const ItemDamage &d, std::ostream *os) { *os << d.kind; }

ConfigDir::ConfigDir(const std::string &protocol, const std::string &name) : name_(name) {
  // The data directory and the login name are fixed at construction; only ClearingProtocol comes
  // from the caller.
  settings = {
      {"TOLAPath", datadir()},     {"MerchantNo", "123456789012"}, {"Uname", current_user()},
      {"ClearingProtocol", protocol}, {"ModemPort", "ttyS0"},       {"ConfigConnection", "DirectDial"},
      {"BaudRate", "2400"},
  };
}

// The first entry with the key is replaced in place and a new key is appended, so the written file
// keeps the order of the settings.
void ConfigDir::set(const std::string &key, const std::string &value) {
  for (auto &kv : settings) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  settings.emplace_back(key, value);
}

// Only the first matching entry goes; a key that is absent is a no-op.
void ConfigDir::erase(const std::string &key) {
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (it->first == key) {
      settings.erase(it);
      return;
    }
  }
}

void set_modem(ConfigDir &cfg, const std::string &port) {
  // Each call replaces an existing key in place, so calling this twice leaves no duplicates.
  cfg.set("ConfigConnection", "DirectDial");
  cfg.set("ModemPort", port);
  cfg.set("ModemInit", "ATZ");
  cfg.set("ModemDialString", "ATDT");
  cfg.set("ModemHangUp", "~+++~ATH0\\r");
  cfg.set("PhoneNumber", "5551212");
  cfg.set("BaudRate", "2400");
}

void ConfigDir::write() const {
  write_config(dir_.path() + "/" + name_ + ".conf", settings);
  // The overwrite flag of setenv points this process, and every child started afterwards, at this
  // directory, replacing any earlier one.
  setenv("TOLA_CONFIG_DIR", dir_.path().c_str(), 1);
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
  // had_ separates "unset" from "set to empty", so the destructor can restore either state.
  if (const char *v = getenv(name)) {
    had_ = true;
    old_ = v;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string current_user() {
  struct passwd *pw = getpwuid(geteuid());
  // A uid with no passwd entry falls back to "root".
  return pw ? pw->pw_name : "root";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // For a missing file the stream has no buffer to copy, and the result is "".
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
  // The 0600 mode only applies when the file is created; an existing file keeps its mode and is
  // truncated.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t done = 0;
  // The loop resumes after partial writes and stops at the first error or zero-length write.
  while (done < content.size()) {
    ssize_t w = write(fd, content.data() + done, content.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
}

std::string setting(const std::string &name) {
  // The environment wins over the value compiled into the build; an unknown name gives "".
  if (const char *v = getenv(name.c_str())) return v;
  static const struct {
    const char *name, *value;
  } kBuilt[] = {
      {"TOLA_BIN_DIR", TOLA_TEST_BIN_DIR},
      {"TOLA_BUILD_DIR", TOLA_TEST_BUILD_DIR},
      {"TOLA_SO", TOLA_TEST_SO},
      {"TOLA_SOURCE_DIR", TOLA_TEST_SOURCE_DIR},
      {"TOLA_SANITIZE_FLAGS", TOLA_TEST_SANITIZE_FLAGS},
      {"TOLA_TCL_PRELOAD", TOLA_TEST_TCL_PRELOAD},
  };
  for (const auto &b : kBuilt)
    if (name == b.name) return b.value;
  return "";
}

// dir_ is declared before path_, so it already exists when path_ is built from it. The environment
// variables sit in optionals so they can be set here in the body, and they are unset again before
// the directory is removed. The empty file lets lines() work before any program has logged.
ProgramLog::ProgramLog() : path_(dir_ / "log") {
  preload_.emplace("LD_PRELOAD", preload({TOLA_TEST_LOGSHIM, TOLA_TEST_DISKSHIM}));
  log_.emplace("TOLA_TEST_LOG", path_);
  write_file(path_, "");
}

ProgramLog::~ProgramLog() = default;

DiskFault::DiskFault(const std::string &datadir) : control_(dir_ / "fault") {
  // An empty control file means no fault.
  write_file(control_, "");
  dir_env_.emplace("TOLA_TEST_DISK_DIR", datadir);
  fault_env_.emplace("TOLA_TEST_DISK_FAULT", control_);
}

DiskFault::~DiskFault() = default;

void DiskFault::set(const std::string &fault) { write_file(control_, fault); }

std::vector<std::string> ProgramLog::lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(path_));
  // getline also returns a last line that has no newline.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void ProgramLog::writable_by(uid_t uid, gid_t gid) const {
  // Mode 0711 lets other users reach the file through the directory without listing it.
  // ADD_FAILURE records the failure but does not stop the test.
  if (chmod(dir_.path().c_str(), 0711) != 0 || chown(path_.c_str(), uid, gid) != 0)
    ADD_FAILURE() << "cannot share the log " << path_;
}

bool ProgramLog::contains(const std::string &text) const {
  for (const std::string &l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string ProgramLog::dump() const { return read_file(path_); }

std::vector<std::string> card_data_in(const std::vector<std::string> &lines, const std::vector<std::string> &secrets) {
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    bool leak = false;
    size_t run = 0;
    // A digit extends the run. A blank, '-', '.' or '/' keeps the run only when it follows a digit
    // and a digit comes next; any other byte resets it. "4111 1111 1111" reaches 11 at its
    // eleventh digit and is flagged. "411111******1111" resets at the '*', peaks at 6, and passes.
    // Two blanks in a row reset the run, since the first one is not followed by a digit.
    for (size_t i = 0; i < line.size() && !leak; ++i) {
      const char c = line[i];
      if (c >= '0' && c <= '9') {
        if (++run >= 11) leak = true;
      } else if (!((c == ' ' || c == '-' || c == '.' || c == '/') && run > 0 && i + 1 < line.size() &&
                   line[i + 1] >= '0' &&
                   line[i + 1] <= '9')) {
        run = 0;
      }
    }
    for (const std::string &secret : secrets)
      if (!secret.empty() && line.find(secret) != std::string::npos) leak = true;
    if (leak) out.push_back(line);
  }
  return out;
}

bool raw_control(const std::string &text, bool terminal) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      // A carriage return counts as part of the line end only in terminal mode and only right
      // before a newline; a lone one is a control byte.
      const bool line_end = c == '\n' || (terminal && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
      if ((c < 0x20 && !line_end) || c == 0x7f) return true;
      ++i;
      continue;
    }
    // A code point of 2 to 4 bytes, decoded whole, then judged.
    struct Lead {
      unsigned char mask, value;
      size_t n;
      unsigned long least;  // below it the form is overlong
    };
    // The masks are disjoint, so at most one lead matches. A continuation byte (0x80 to 0xbf) or
    // 0xf8 and above matches none and counts as invalid.
    static constexpr Lead kLeads[] = {{0xe0, 0xc0, 2, 0x80}, {0xf0, 0xe0, 3, 0x800}, {0xf8, 0xf0, 4, 0x10000}};
    const Lead *lead = nullptr;
    for (const Lead &l : kLeads)
      if ((c & l.mask) == l.value) lead = &l;
    if (!lead) return true;
    const size_t n = lead->n;
    // The code point starts with the lead's payload bits. For "é" (0xc3 0xa9) that is 0x03, then
    // (0x03 << 6) | 0x29 = 0xe9, which is valid text.
    unsigned long cp = c & static_cast<unsigned char>(~lead->mask), least = lead->least;
    if (i + n > text.size()) return true;
    for (size_t k = 1; k < n; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return true;
      cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // This rejects overlong forms (0xc0 0x80 gives 0, below 0x80), values past U+10FFFF,
    // surrogates, and C1 controls written in UTF-8 (0xc2 0x85 gives 0x85).
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f)) return true;
    i += n;
  }
  return false;
}

std::string program(const std::string &name) { return setting("TOLA_BIN_DIR") + "/" + name; }

std::string reachable_program(const std::string &name) {
  const std::string built = program(name);
  if (geteuid() != 0) return built;
  // The static directory lasts until the process ends; each name is copied once and reused while
  // the copy is executable.
  static TempDir copies;
  const std::string copy = copies / name;
  if (access(copy.c_str(), X_OK) != 0) {
    write_file(copy, read_file(built));
    // The directory is made 0755 too, so other users can enter it to reach the copy.
    if (chmod(copies.path().c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << copy;
  }
  return copy;
}

// at(0) throws on an empty argv. args_ points into the strings of argv_, which are not changed
// afterwards, so the pointers stay valid for execv.
Exec::Exec(const std::vector<std::string> &argv) : argv_(argv) {
  if (argv_.at(0).find('/') == std::string::npos) argv_[0] = program(argv_[0]);
  for (std::string &a : argv_) args_.push_back(a.data());
  args_.push_back(nullptr);
}

void Exec::run() const {
  execv(args_[0], args_.data());
  // execv only returns when it fails.
  _exit(127);
}

namespace {

// Blocks until the child `pid` ends: its waitpid status, and what it used
// in *usage when given.
int reap(pid_t pid, struct rusage *usage = nullptr) {
  int st = 0;
  struct rusage ignored;
  // wait4 is retried when a signal interrupts it; the rusage goes to a local when the caller wants
  // none.
  while (wait4(pid, &st, 0, usage ? usage : &ignored) < 0 && errno == EINTR) {
  }
  return st;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string> &argv, const std::string &input) {
  // io lives until the output files are read back after the child has ended.
  TempDir io;
  write_file(io / "in", input);
  const Exec exec(argv);
  const std::string in_path = io / "in", out_path = io / "out", err_path = io / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failure to set up the descriptors, kept apart from exec's 127.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    exec.run();
  }
  // Zeroed so max_rss_kb reads 0 unless wait4 fills it in; on Linux ru_maxrss is in kilobytes.
  struct rusage usage{};
  const int status = exit_status(reap(pid, &usage));
  return {status, read_file(out_path), read_file(err_path), usage.ru_maxrss};
}

pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  // The child is reaped here, so no process holds this number when it is returned.
  if (pid > 0) waitpid(pid, &status, 0);
  return pid;
}

int run_child(void (*fn)(void *), void *arg) {
  pid_t pid = fork();
  if (pid == 0) {
    fn(arg);
    // _exit skips atexit handlers and stdio flushing, so the test framework's state copied into
    // the child is not flushed or torn down twice.
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return exit_status(st);
}

int exit_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // SIGKILL gives 128 + 9 = 137; a status that is neither an exit nor a signal gives -1.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return exit_status(st);
    // EINTR is retried; any other waitpid error gives -1, the same as a time-out.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void let_time_pass(int ms) { wbz::sleep_whole_ms(ms); }

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that came true at the very end still counts.
  return done();
}

Background::Background(const std::vector<std::string> &argv) {
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  const Exec exec(argv);
  const std::string out = io_ / "out", err = io_ / "err";
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(126);
    dup2(in[0], 0);
    dup2(o, 1);
    dup2(e, 2);
    // The child drops the pipe's write end so the program sees end of input once the parent closes
    // its own copy.
    close(in[1]);
    exec.run();
  }
  close(in[0]);
  in_ = in[1];
}

Background::~Background() {
  // Input is closed first, so a program reading to its end may already be finishing; an unreaped
  // one is then killed and reaped.
  close_input();
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    reap(pid_);
  }
}

void Background::send(const std::string &text) {
  if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    ADD_FAILURE() << "short write to the program";
}

void Background::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Never once reaped: the number may belong to another process by then.
void Background::signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

bool Background::running() {
  if (status_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // When waitpid fails the result is false, and no status is kept.
  if (r == pid_) status_ = exit_status(st);
  return false;
}

int Background::wait() {
  close_input();
  if (status_ < 0) status_ = exit_status(reap(pid_));
  return status_;
}

int Background::wait_for(std::chrono::milliseconds limit) {
  close_input();
  // If the time runs out, status_ stays -1, so a later wait retries and the destructor still kills
  // the program.
  if (status_ < 0) status_ = wait_child(pid_, limit);
  return status_;
}

bool lock_waiter(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  // Blocked lock requests appear in /proc/locks with "->". The blanks around the pid keep 12 from
  // matching inside 123.
  std::string me = " " + std::to_string(pid) + " ";
  while (std::getline(in, line))
    if (line.find("->") != std::string::npos && line.find(me) != std::string::npos) return true;
  return false;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  // Sorting makes the result independent of readdir's order; a directory that cannot be opened
  // gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

std::string point_name(const char *point) {
  // A null point gives an empty name.
  std::string n = point ? point : "";
  for (char &ch : n)
    if (ch == ':' || ch == '-') ch = '_';
  return n;
}

}  // namespace tola_test
