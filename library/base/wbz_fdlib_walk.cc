// wbz_fdlib_walk: resolves a path one name at a time, reading each link.
//
// A program that must judge every link on the way to a file (who owns it)
// cannot let open() follow them: the links it looked at before may no
// longer be the ones open() follows.  Here each name is opened with
// O_PATH | O_NOFOLLOW relative to the descriptor of the directory reached
// so far, so a link is held itself; fstat tells its owner and readlinkat
// on that descriptor its target, which is then resolved the same way.  The
// directories are held open all along: renaming anything on the way after
// it was passed changes nothing of where the walk ends.  The walk needs the
// same search rights as the system's own lookup, and goes through ".." the
// way the system does, to the parent of the directory reached, which after
// a link is not the parent that the spelling suggests.
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "wbz_fdlib.h"

namespace {

// As many links as the system follows for one lookup.
constexpr int kMaxLinks = 40;

int open_at(int dir, const char *name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Puts the names of `path` in front of `todo`, in their order.  Empty
// names between slashes and "." are dropped, as the system drops them, but
// a "." or a slash at the end stays as a final ".": the system asks of the
// name before it that it be a directory (ENOTDIR), and so does the walk.
void push_names(std::deque<std::string> &todo, std::string_view path) {
  std::vector<std::string> names;
  bool dir_asked = false;
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view n = path.substr(0, slash);
    const bool name = !n.empty() && n != ".";
    if (name) names.emplace_back(n);
    dir_asked = !name;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (dir_asked && !names.empty()) names.emplace_back(".");
  todo.insert(todo.begin(), names.begin(), names.end());
}

// The target of the link held by `fd`; false with errno set.
bool read_link(int fd, std::string &target) {
  char buf[PATH_MAX];
  const ssize_t n = readlinkat(fd, "", buf, sizeof buf);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  // The system finds nothing through an empty link.
  if (n == 0) {
    errno = ENOENT;
    return false;
  }
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

// The path spelled up to the directory reached, for naming links.
struct Spelling {
  bool absolute;
  std::vector<std::string> names;
  std::string with(const std::string &name) const {
    std::string s = absolute ? "/" : "";
    for (const std::string &n : names) s += n + "/";
    return s + name;
  }
  // The directory reached itself.
  std::string dir() const {
    std::string s = with("");
    if (s.size() > 1) s.pop_back();
    return s.empty() ? "." : s;
  }
  void down(const std::string &name) { names.push_back(name); }
  void up() {
    if (!names.empty() && names.back() != "..")
      names.pop_back();
    else if (!absolute)
      names.emplace_back("..");
  }
  void restart(bool abs) {
    absolute = abs;
    names.clear();
  }
};

}  // namespace

namespace wbz {

int walk(const char *path, Walked &out, std::vector<Link> &links) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  Spelling spelled{path[0] == '/', {}};
  Fd cur(open_at(AT_FDCWD, spelled.absolute ? "/" : ".", O_PATH | O_DIRECTORY));
  if (!cur.ok()) return -1;
  std::deque<std::string> todo;
  push_names(todo, path);
  int followed = 0;
  std::string target;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    // What came before is a directory by now, which is all "." asks.
    if (name == ".") {
      if (todo.empty()) break;
      continue;
    }
    Fd next(open_at(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW));
    if (!next.ok()) return -1;
    struct stat st;
    if (fstat(next.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++followed > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      links.push_back(Link{spelled.with(name), st.st_uid});
      if (!read_link(next.get(), target)) return -1;
      push_names(todo, target);
      if (target[0] == '/') {
        cur = Fd(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
        if (!cur.ok()) return -1;
        spelled.restart(true);
      }
      continue;
    }
    if (todo.empty()) {
      out.dir = std::move(cur);
      out.where = spelled.dir();
      out.name = name;
      out.end = std::move(next);
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    cur = std::move(next);
    if (name == "..")
      spelled.up();
    else
      spelled.down(name);
  }
  // The path ends at a directory reached by "." or by a link to one.
  out.end = Fd(open_at(cur.get(), ".", O_PATH | O_DIRECTORY));
  if (!out.end.ok()) return -1;
  out.dir = std::move(cur);
  out.where = spelled.dir();
  out.name = ".";
  return 0;
}

}  // namespace wbz
