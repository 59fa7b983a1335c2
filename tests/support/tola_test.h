// Shared test fixtures: temporary directories, log capture, configuration files.
#ifndef TOLA_TEST_H
#define TOLA_TEST_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tola_test {

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures every log line of this process while it lives.
struct LogLine {
  int priority;
  std::string ident;
  std::string line;
};
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  const std::vector<LogLine> &lines() const { return lines_; }
  // True when some line contains `text`.
  bool contains(const std::string &text) const;
  // How many lines contain `text`.
  int count(const std::string &text) const;
  // All lines joined, for failure messages.
  std::string dump() const;
  void clear() { lines_.clear(); }

 private:
  static void sink(void *arg, int priority, const char *ident, const char *line);
  std::vector<LogLine> lines_;
};

// Sets an environment variable while it lives, then gives it back the value
// it had, or removes it when it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// What our programs log, across processes: while one lives, the programs
// this process starts (run_program, Background, ...) are preloaded with a
// stand-in for the system log that appends their lines to a file of its
// own.  Lines read "<ident>[<pid>] <priority> <message>".
class ProgramLog {
 public:
  ProgramLog();
  ~ProgramLog();
  ProgramLog(const ProgramLog &) = delete;
  ProgramLog &operator=(const ProgramLog &) = delete;
  std::vector<std::string> lines() const;
  bool contains(const std::string &text) const;
  std::string dump() const;
  // Lets programs that run as `uid` from their start append to it too.
  void writable_by(uid_t uid, gid_t gid) const;

 private:
  TempDir dir_;
  std::string path_;
  std::optional<ScopedEnv> preload_, log_;
};

// A disk that fills up under the programs this process starts while a
// ProgramLog lives (it preloads the stand-in, tola_diskshim.c): calls on
// files under `datadir` fail as set() last said -- "full" (ENOSPC for a
// write past a file's end and for making a name), "quota" (EDQUOT),
// "inodes" (ENOSPC for making a name), "readonly" (EROFS for every
// change), "" (room again).  It takes effect at once, in running programs
// too.
class DiskFault {
 public:
  explicit DiskFault(const std::string &datadir);
  ~DiskFault();
  DiskFault(const DiskFault &) = delete;
  DiskFault &operator=(const DiskFault &) = delete;
  void set(const std::string &fault);
  // The file set() writes: a host script may write it too.
  const std::string &control() const { return control_; }

 private:
  TempDir dir_;
  std::string control_;
  std::optional<ScopedEnv> dir_env_, fault_env_;
};

// The lines that hold card data: a run of 11 or more digits (a blank, '-',
// '.' or '/' between digits counts as part of the run: at most the first six and last
// four digits of a card number may show), or any of `secrets` (track data,
// CVV2 values, whole card numbers a test used).
std::vector<std::string> card_data_in(const std::vector<std::string> &lines,
                                      const std::vector<std::string> &secrets = {});

// Whether `text` holds what a terminal takes for anything but text: a
// control byte other than the newline that ends a line (C0, DEL, C1 as a
// byte or written in UTF-8) or a byte that is no part of valid UTF-8.
// With `terminal`, a carriage return before a newline (a pseudo-terminal's
// line end) counts as part of it.
bool raw_control(const std::string &text, bool terminal = false);

using Settings = std::vector<std::pair<std::string, std::string>>;

// A literal's bytes, NULs included (records of the globals queue).
template <size_t N>
std::string bytes(const char (&lit)[N]) {
  return std::string(lit, N - 1);
}

// Writes a configuration file with the library's own codec.
void write_config(const std::string &path, const Settings &settings);

// What a configuration file's path may hold that is no configuration, and
// must be refused at once without being read: a FIFO that no one writes,
// a link to /dev/zero, a directory, a regular file one byte longer than any
// configuration can be.
struct NotAConfig {
  const char *kind;  // "fifo", "device", "directory", "long"
  const char *why;   // what the reader says after the path
};
extern const NotAConfig kNotAConfig[4];
// Puts one of them at `path` (whatever stood there goes).
void make_not_a_config(const std::string &path, const NotAConfig &what);

// What may stand where a lock file belongs and must be refused at once,
// with nothing made and no wait: a directory, a link to a missing file
// "target" of another directory (a file made there was made through the
// link), a FIFO that no one opens.
extern const char *const kNotALockFile[3];  // "directory", "link", "fifo"
// Puts one of them at `path` (whatever stood there goes); a link leads
// into `away`.
void make_not_a_lockfile(const std::string &path, const char *kind, const std::string &away);

// What may stand at a queue's move journal and must be refused, never
// opened as one: a FIFO, a link to `target`, a link to the missing
// `target` + ".missing", a directory, a sparse regular file one byte past
// the bound.
struct NotAJournal {
  const char *kind;  // "fifo", "link", "dangling_link", "directory", "oversize"
  const char *why;   // after "move journal '<path>' "
};
extern const NotAJournal kNotAJournal[5];
void PrintTo(const NotAJournal &n, std::ostream *os);
// Puts one of them at `path`, where nothing stands.
void make_not_a_journal(const std::string &path, const NotAJournal &what, const std::string &target);

// Ways to damage one item of a queue in place, given its item file and its
// key file: the file cut short, emptied, a directory in its place, its key
// file naming no item; and what no reader may open or read whole -- a FIFO
// that no one writes, a link to /dev/zero, a 2 GiB sparse file whose lines
// claim all of it, a FIFO as its key file.
struct ItemDamage {
  const char *kind;
  void (*apply)(const std::string &item, const std::string &keyfile);
};
extern const ItemDamage kItemDamages[8];
void PrintTo(const ItemDamage &d, std::ostream *os);

// A configuration directory with one configuration in it.  The defaults
// are a working demonstration configuration for the current user; tests
// change settings, then write().  write() also points TOLA_CONFIG_DIR here.
class ConfigDir {
 public:
  explicit ConfigDir(const std::string &protocol = "demo", const std::string &name = "test");
  // Replaces a setting (or adds it).
  void set(const std::string &key, const std::string &value);
  void erase(const std::string &key);
  void write() const;
  const std::string &name() const { return name_; }
  const std::string &path() const { return dir_.path(); }
  // The data directory (TOLAPath).
  std::string datadir() const { return dir_.path() + "/data"; }
  std::string queue(const std::string &q) const { return datadir() + "/" + q; }
  Settings settings;

 private:
  TempDir dir_;
  std::string name_;
};

// The dial-up settings of the tests that run a modem simulator on `port`:
// DirectDial, ModemInit "ATZ", ModemDialString "ATDT", PhoneNumber 5551212,
// ModemHangUp "~+++~ATH0\r", 2400 baud.
void set_modem(ConfigDir &cfg, const std::string &port);

// The login name of the effective user.
std::string current_user();

// The whole content of a file ("" when missing).
std::string read_file(const std::string &path);
// Writes a file whole, mode 0600.
void write_file(const std::string &path, const std::string &content);

// A program run to completion: exit status (128+signal when killed) and its output.
struct ProgramResult {
  int status;
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the most memory it held at once
};
// Runs a program (argv[0] is looked up in $TOLA_BIN_DIR when it has no '/')
// with `input` on standard input; waits for it.
ProgramResult run_program(const std::vector<std::string> &argv, const std::string &input = "");
// A setting of the build the tests run in: TOLA_BIN_DIR, TOLA_BUILD_DIR,
// TOLA_SO, TOLA_SOURCE_DIR, TOLA_SANITIZE_FLAGS (flags a program built by a
// test needs to link the library), TOLA_TCL_PRELOAD (what tclsh preloads);
// the environment variable of that name when set, else the build's value.
std::string setting(const std::string &name);
// The path of one of our programs.
std::string program(const std::string &name);
// The same as another user can run it: as root, a copy in a directory
// anyone may enter, since the build tree may lie below one that only root
// may.
std::string reachable_program(const std::string &name);

// Runs `fn` in a child process; returns the child's exit status (or 128+signal).
int run_child(void (*fn)(void *), void *arg);

// The process id of a child that has ended and been reaped: no process
// runs under it (until the system hands it out again).
pid_t dead_pid();

// A status from waitpid as a number: the exit code, 128+signal when killed.
int exit_status(int wait_status);

// Waits for the child `pid` at most `limit`: its exit status, or -1 when it
// did not end in time (it is then left running).
int wait_child(pid_t pid, std::chrono::milliseconds limit);

// Lets `ms` of the tests' time pass (the virtual clock's, which the
// programs keep too): the clock moves on as soon as every party waits.
void let_time_pass(int ms);

// Polls `done` every 10 ms until it holds or `limit` has passed; its last
// answer.  The limit is generous: only a hang reaches it.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// How a child process runs a program: made before fork (the child then
// allocates nothing), run in the child.  argv[0] is looked up in
// $TOLA_BIN_DIR when it has no '/'.
class Exec {
 public:
  explicit Exec(const std::vector<std::string> &argv);
  Exec(const Exec &) = delete;
  Exec &operator=(const Exec &) = delete;
  // execv; exits 127 when that fails.
  [[noreturn]] void run() const;

 private:
  std::vector<std::string> argv_;
  std::vector<char *> args_;
};

// A program started in the background: standard input is a pipe that
// send() writes and close_input() ends, standard output and error go to
// files.  Killed (SIGKILL) if still running when it goes.
class Background {
 public:
  explicit Background(const std::vector<std::string> &argv);
  ~Background();
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string &text);
  void close_input();
  void signal(int sig);
  // False once it has ended (it is then reaped and its status kept).
  bool running();
  // Ends its input and waits for it: its exit status.
  int wait();
  // The same, waiting at most `limit`: -1 when it is still running then.
  int wait_for(std::chrono::milliseconds limit);
  std::string out() const { return read_file(io_ / "out"); }
  std::string err() const { return read_file(io_ / "err"); }

 private:
  TempDir io_;
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;  // -1 until reaped
};

// Whether a process waits for a record lock (a "->" line of /proc/locks).
bool lock_waiter(pid_t pid);

// A test name from a stop point: "put:index-written" gives "put_index_written".
std::string point_name(const char *point);

// The names in a directory but "." and "..", sorted.
std::vector<std::string> names_in(const std::string &dir);

}  // namespace tola_test

#endif
