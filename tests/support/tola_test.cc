#include "tola_test.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "px_config_codec.h"
#include "wbz_log.h"

namespace tola_test {

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tola-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() { wbz_log_set_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { wbz_log_set_sink(nullptr, nullptr); }

void LogCapture::sink(void *arg, int priority, const char *ident, const char *line) {
  static_cast<LogCapture *>(arg)->lines_.push_back({priority, ident ? ident : "", line ? line : ""});
}

bool LogCapture::contains(const std::string &text) const {
  for (const auto &l : lines_)
    if (l.line.find(text) != std::string::npos) return true;
  return false;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto &l : lines_) out += l.line;
  return out;
}

void write_config(const std::string &path, const Settings &settings) {
  std::string body;
  for (const auto &[k, v] : settings) body += k + ": " + v + "\n";
  if (px_config_write_body(path.c_str(), body.data(), body.size()) != 0)
    throw std::runtime_error("cannot write configuration " + path);
}

ConfigDir::ConfigDir(const std::string &protocol, const std::string &name) : name_(name) {
  settings = {
      {"TOLAPath", datadir()},     {"MerchantNo", "123456789012"}, {"Uname", current_user()},
      {"ClearingProtocol", protocol}, {"ModemPort", "ttyS0"},       {"ConfigConnection", "DirectDial"},
      {"BaudRate", "2400"},
  };
}

void ConfigDir::set(const std::string &key, const std::string &value) {
  for (auto &kv : settings) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  settings.emplace_back(key, value);
}

void ConfigDir::erase(const std::string &key) {
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (it->first == key) {
      settings.erase(it);
      return;
    }
  }
}

void ConfigDir::write() const {
  write_config(dir_.path() + "/" + name_ + ".conf", settings);
  setenv("TOLA_CONFIG_DIR", dir_.path().c_str(), 1);
}

std::string current_user() {
  struct passwd *pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = write(fd, content.data() + done, content.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
}

std::string program(const std::string &name) {
  const char *dir = getenv("TOLA_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

ProgramResult run_program(const std::vector<std::string> &argv, const std::string &input) {
  TempDir io;
  write_file(io / "in", input);
  std::string bin = argv.at(0).find('/') == std::string::npos ? program(argv[0]) : argv[0];
  pid_t pid = fork();
  if (pid == 0) {
    int in = open((io / "in").c_str(), O_RDONLY);
    int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> args;
    args.push_back(const_cast<char *>(bin.c_str()));
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char *>(argv[i].c_str()));
    args.push_back(nullptr);
    execv(bin.c_str(), args.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return {status, read_file(io / "out"), read_file(io / "err")};
}

int run_child(void (*fn)(void *), void *arg) {
  pid_t pid = fork();
  if (pid == 0) {
    fn(arg);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}


std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tola_test
