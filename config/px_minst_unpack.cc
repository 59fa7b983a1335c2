// px_minst_unpack: the distribution archive into the installation tree, and
// the ownership and modes of a tree.
//
// Every member is placed relative to the tree's directory descriptor, one
// path component at a time, each opened O_DIRECTORY | O_NOFOLLOW: a
// component that is a symbolic link (or anything but a directory) stops the
// member.  A file is always created anew (O_EXCL | O_NOFOLLOW, after the old
// name is unlinked), so nothing is ever written through an existing link,
// symbolic or hard.  The archive is read with libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "px_minst.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// An open descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct ArchiveCloser {
  void operator()(archive *a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// libarchive's reason, a value shown as any other: it may quote a member's
// name.
std::string archive_why(archive *a) {
  const char *text = archive_error_string(a);
  return text ? text : "unknown error";
}

void refuse(std::string_view name, const char *why) {
  wbz::say(stderr, "pxinstall: archive member \"%s\" refused: %s.\n", name, why);
}

void failed(std::string_view name, const char *what, int err) {
  wbz::say(stderr, "pxinstall: archive member \"%s\": %s: %s.\n", name, what, strerror(err));
}

// The components of a member name relative to the tree: "./" and "."
// dropped, a trailing '/' allowed; none for the tree itself (".", "./").
// Nothing when the name is empty, absolute or holds a ".." component.
std::optional<std::vector<std::string>> components(std::string_view name) {
  std::vector<std::string> out;
  if (name.empty() || name[0] == '/') return std::nullopt;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view c = name.substr(at, slash - at);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    at = slash + 1;
  }
  return out;
}

// Opens the directory that holds the last of `comps` (`upto` components of
// them walked from `rootfd`), never through a symbolic link; with `create`
// missing directories are made (mode 0755).  -1 with errno on failure.
Fd open_dir(int rootfd, const std::vector<std::string> &comps, size_t upto, bool create) {
  Fd dir(fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < upto && dir.get() >= 0; ++i) {
    const char *c = comps[i].c_str();
    int fd = openat(dir.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(dir.get(), c, 0755) != 0 && errno != EEXIST) return Fd(-1);
      fd = openat(dir.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    dir = Fd(fd);
  }
  return dir;
}

// Where a link's target leads, followed as the system would.
enum class Leads { inside, outside, too_far };

// Follows `target` from the directory `at` (components below the tree)
// through the tree as it stands: a component that is a symbolic link is
// replaced by where its own target leads from the link's directory, so a
// ".." after it goes up from there, not back along the text.  A name not
// (yet) in the tree is taken as written.  `at` ends where the target
// leads; `hops` counts the links followed.
Leads follow(int rootfd, std::vector<std::string> &at, std::string_view target, int &hops) {
  constexpr int kMaxHops = 40;  // as many as the system follows in one name
  if (target.empty() || target[0] == '/') return Leads::outside;
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t slash = target.find('/', pos);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string c(target.substr(pos, slash - pos));
    pos = slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (at.empty()) return Leads::outside;
      at.pop_back();
      continue;
    }
    Fd dir = open_dir(rootfd, at, at.size(), false);
    struct stat st;
    if (dir.get() < 0 || fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      at.push_back(c);
      continue;
    }
    if (++hops > kMaxHops) return Leads::too_far;
    char to[4096];
    const ssize_t n = readlinkat(dir.get(), c.c_str(), to, sizeof to);
    if (n < 0 || static_cast<size_t>(n) == sizeof to) return Leads::too_far;
    if (const Leads l = follow(rootfd, at, std::string_view(to, static_cast<size_t>(n)), hops); l != Leads::inside)
      return l;
  }
  return Leads::inside;
}

// Where the link `comps` with `target` leads; refused (reported) unless
// inside.
bool link_stays_inside(int rootfd, const std::vector<std::string> &comps, std::string_view name,
                       std::string_view target) {
  std::vector<std::string> at(comps.begin(), comps.end() - 1);
  int hops = 1;
  switch (follow(rootfd, at, target, hops)) {
    case Leads::inside: return true;
    case Leads::outside:
      refuse(name, "it is a symbolic link that leads outside the installation directory");
      return false;
    case Leads::too_far: break;
  }
  refuse(name, "it is a symbolic link through too many links");
  return false;
}

// Removes `leaf` in `dir` unless it is a directory: 0, or an errno.
int clear_name(int dir, const char *leaf) {
  struct stat st;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return unlinkat(dir, leaf, 0) == 0 ? 0 : errno;
}

// Writes the member's data into a new file; false (reported) on failure.
bool write_file(archive *a, int dir, const std::string &leaf, std::string_view name, mode_t mode) {
  Fd out(openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    failed(name, "cannot be created", errno);
    return false;
  }
  const void *buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      wbz::say(stderr, "pxinstall: archive member \"%s\": %s.\n", name, archive_why(a));
      return false;
    }
    const char *p = static_cast<const char *>(buf);
    while (size > 0) {
      const ssize_t w = pwrite(out.get(), p, size, offset);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed(name, "cannot be written", w < 0 ? errno : ENOSPC);
        return false;
      }
      p += w;
      size -= static_cast<size_t>(w);
      offset += w;
    }
  }
  if (fchmod(out.get(), mode) != 0) {
    failed(name, "its mode cannot be set", errno);
    return false;
  }
  if (close(out.release()) != 0) {
    failed(name, "cannot be written", errno);
    return false;
  }
  return true;
}

// Places one member; false when it was refused or not written.  The
// symbolic links made are added to `links`.
bool place(archive *a, archive_entry *e, int rootfd, std::vector<std::vector<std::string>> *links) {
  const char *raw = archive_entry_pathname(e);
  const std::string_view name = raw ? raw : "";
  const auto parts = components(name);
  if (!parts) {
    refuse(name, name.empty() ? "it has no name" : "its name leads outside the installation directory");
    return false;
  }
  const std::vector<std::string> &comps = *parts;
  const char *hardlink = archive_entry_hardlink(e);
  const mode_t type = archive_entry_filetype(e);
  if (comps.empty()) {
    // "./": the tree itself, made already.
    if (!hardlink && type == AE_IFDIR) return true;
    refuse(name, "it would stand in place of the installation directory");
    return false;
  }
  // Permission bits only: no set-user, set-group or sticky bit.
  const mode_t mode = archive_entry_perm(e) & 0777;
  if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    refuse(name, "devices, FIFOs and sockets are not installed");
    return false;
  }

  if (!hardlink && type == AE_IFDIR) {
    Fd dir = open_dir(rootfd, comps, comps.size(), true);
    if (dir.get() < 0) {
      failed(name, "the directory cannot be made", errno);
      return false;
    }
    if (fchmod(dir.get(), mode | 0700) != 0) {
      failed(name, "its mode cannot be set", errno);
      return false;
    }
    return true;
  }

  Fd dir = open_dir(rootfd, comps, comps.size() - 1, true);
  if (dir.get() < 0) {
    failed(name, errno == ELOOP || errno == ENOTDIR ? "its directory is not a plain directory of the tree"
                                                     : "its directory cannot be made",
           errno);
    return false;
  }
  const std::string &leaf = comps.back();
  if (const int err = clear_name(dir.get(), leaf.c_str())) {
    failed(name, "the old file cannot be removed", err);
    return false;
  }

  if (hardlink) {
    const auto tparts = components(hardlink);
    if (!tparts || tparts->empty()) {
      refuse(name, "it is a hard link to a file outside the installation directory");
      return false;
    }
    const std::vector<std::string> &target = *tparts;
    Fd tdir = open_dir(rootfd, target, target.size() - 1, false);
    struct stat st;
    if (tdir.get() < 0 || fstatat(tdir.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      refuse(name, "it is a hard link to no file of the installation directory");
      return false;
    }
    if (linkat(tdir.get(), target.back().c_str(), dir.get(), leaf.c_str(), 0) != 0) {
      failed(name, "the link cannot be made", errno);
      return false;
    }
    return true;
  }
  if (type == AE_IFLNK) {
    const char *to = archive_entry_symlink(e);
    if (!to) {
      refuse(name, "it is a symbolic link that leads outside the installation directory");
      return false;
    }
    if (!link_stays_inside(rootfd, comps, name, to)) return false;
    if (symlinkat(to, dir.get(), leaf.c_str()) != 0) {
      failed(name, "the link cannot be made", errno);
      return false;
    }
    links->push_back(comps);
    return true;
  }
  return write_file(a, dir.get(), leaf, name, mode);
}

// The archive opened for reading, or null (reported).
Archive open_archive(const char *path) {
  Archive a(archive_read_new());
  if (!a) {
    wbz::say(stderr, "pxinstall: %s: %s.\n", path, strerror(ENOMEM));
    return a;
  }
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());  // a file of no blocks: no members
  if (archive_read_open_filename(a.get(), path, 10240) != ARCHIVE_OK) {
    wbz::say(stderr, "pxinstall: the archive %s cannot be read: %s.\n", path,
            archive_why(a.get()));
    return Archive();
  }
  return a;
}

// The next member; a warning (a name in another character set) is no error.
int next_member(archive *a, archive_entry **e) {
  const int r = archive_read_next_header(a, e);
  return r == ARCHIVE_WARN ? ARCHIVE_OK : r;
}

// Reports how reading the archive ended; false unless at its end.
bool read_to_end(archive *a, int r, const char *path) {
  if (r == ARCHIVE_EOF) return true;
  wbz::say(stderr, "pxinstall: the archive %s cannot be read to its end: %s.\n", path,
          archive_why(a));
  return false;
}

struct Owner {
  uid_t uid;
  int mode;  // -1: modes kept
  bool ok = true;

  void fail(const std::string &path, const char *what, int err) {
    wbz::say(stderr, "pxinstall: %s of %s cannot be set: %s.\n", what, path, strerror(err));
    ok = false;
  }
  void changed(const std::string &path) {
    wbz::say(stderr, "pxinstall: %s was replaced while its owner was being set; it is left as it is.\n",
            path);
    ok = false;
  }
  // Owner and mode of a directory or file open as `fd`.
  void set(int fd, const std::string &path) {
    if (fchown(fd, uid, static_cast<gid_t>(-1)) != 0) fail(path, "the owner", errno);
    if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) fail(path, "the mode", errno);
  }
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The entry `name` of the directory open as `dir`: its owner and mode set,
// and a directory returned open (else -1) for its own entries.
//
// Nothing goes by a path.  The entry is first held with O_PATH | O_NOFOLLOW
// (a link itself, and no device is opened), and its type and names are
// those of what is held; owner-only changes are made on that descriptor
// (AT_EMPTY_PATH).  fchmod fails on O_PATH descriptors and fchmodat's
// AT_SYMLINK_NOFOLLOW needs /proc, so for a mode the entry is opened again
// (directories O_DIRECTORY, files and FIFOs O_NONBLOCK | O_NOCTTY, both
// O_NOFOLLOW) and must be the file held: otherwise the name was swapped
// meanwhile, and the entry is a failure.
int own_entry(Owner &o, int dir, const char *name, const std::string &path) {
  Fd held(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (held.get() < 0 || fstat(held.get(), &st) != 0) {
    if (errno != ENOENT) {  // gone meanwhile: nothing to own
      wbz::say(stderr, "pxinstall: %s cannot be opened: %s.\n", path, strerror(errno));
      o.ok = false;
    }
    return -1;
  }
  // A file with other names may be one from outside the tree, linked in:
  // its owner and mode stay as they are.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_nlink > 1) {
    wbz::say(stderr, "pxinstall: %s has other names; its owner and mode are left as they are.\n", path);
    return -1;
  }
  if (S_ISLNK(st.st_mode) || (o.mode < 0 && !S_ISDIR(st.st_mode))) {
    if (fchownat(held.get(), "", o.uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) o.fail(path, "the owner", errno);
    return -1;
  }
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  if (S_ISDIR(st.st_mode))
    flags |= O_DIRECTORY;
  else if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))
    flags |= O_NONBLOCK | O_NOCTTY;
  else {
    if (fchownat(held.get(), "", o.uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) o.fail(path, "the owner", errno);
    wbz::say(stderr, "pxinstall: %s is a device or socket; its mode is left as it is.\n", path);
    o.ok = false;
    return -1;
  }
  Fd fd(openat(dir, name, flags));
  // A link, a file for a directory, a socket for a file or nothing there
  // now is a swap; any other error is the entry's own.
  if (fd.get() < 0 && errno != ELOOP && errno != ENOTDIR && errno != ENXIO && errno != ENOENT) {
    wbz::say(stderr, "pxinstall: %s cannot be opened: %s.\n", path, strerror(errno));
    o.ok = false;
    return -1;
  }
  struct stat now;
  if (fd.get() < 0 || fstat(fd.get(), &now) != 0 || !same_file(st, now)) {
    o.changed(path);
    return -1;
  }
  o.set(fd.get(), path);
  return S_ISDIR(st.st_mode) ? fd.release() : -1;
}

// An open directory being walked.
struct Level {
  DIR *dir;
  std::string path;
};

}  // namespace

bool px_minst_remove_old(int rootfd, const char *path) {
  Archive a = open_archive(path);
  if (!a) return false;
  archive_entry *e;
  int r;
  while ((r = next_member(a.get(), &e)) == ARCHIVE_OK) {
    const char *raw = archive_entry_pathname(e);
    const auto parts = components(raw ? raw : "");
    if (!parts || parts->empty() || (archive_entry_filetype(e) == AE_IFDIR && !archive_entry_hardlink(e))) continue;
    const std::vector<std::string> &comps = *parts;
    Fd dir = open_dir(rootfd, comps, comps.size() - 1, false);
    if (dir.get() < 0) continue;
    if (const int err = clear_name(dir.get(), comps.back().c_str()); err && err != EISDIR)
      failed(raw, "cannot be removed", err);
  }
  return read_to_end(a.get(), r, path);
}

PxMinstUnpacked px_minst_unpack(int rootfd, const char *path) {
  PxMinstUnpacked result;
  Archive a = open_archive(path);
  if (!a) return result;
  std::vector<std::vector<std::string>> links;
  archive_entry *e;
  int r;
  while ((r = next_member(a.get(), &e)) == ARCHIVE_OK) {
    ++result.members;
    if (!place(a.get(), e, rootfd, &links)) ++result.bad;
  }
  result.read = read_to_end(a.get(), r, path);
  if (result.read && result.members == 0)
    wbz::say(stderr, "pxinstall: the archive %s holds no members.\n", path);
  // A later member may have made a link that an earlier link leads
  // through: each link is followed again through the whole tree.
  for (const std::vector<std::string> &comps : links) {
    Fd dir = open_dir(rootfd, comps, comps.size() - 1, false);
    const char *leaf = comps.back().c_str();
    struct stat st;
    char to[4096];
    ssize_t n;
    if (dir.get() < 0 || fstatat(dir.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        (n = readlinkat(dir.get(), leaf, to, sizeof to)) < 0 || static_cast<size_t>(n) == sizeof to)
      continue;  // replaced by a later member, checked as that
    std::string name;
    for (const std::string &c : comps) name += (name.empty() ? "" : "/") + c;
    if (link_stays_inside(rootfd, comps, name, std::string_view(to, static_cast<size_t>(n)))) continue;
    if (unlinkat(dir.get(), leaf, 0) != 0) failed(name, "the link cannot be removed", errno);
    ++result.bad;
  }
  return result;
}

bool px_minst_own(int treefd, const std::string &path, uid_t uid, int mode) {
  Owner o{uid, mode};
  o.set(treefd, path);
  // Each directory is walked from its own descriptor, opened from its
  // parent's; one level deeper holds one descriptor more.
  std::vector<Level> levels;
  const auto descend = [&](int fd, std::string p) {
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
      wbz::say(stderr, "pxinstall: %s cannot be read: %s.\n", p, strerror(errno));
      if (fd >= 0) close(fd);
      o.ok = false;
      return;
    }
    levels.push_back({d, std::move(p)});
  };
  // A description of its own: a duplicate would share treefd's position.
  descend(openat(treefd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path);
  while (!levels.empty()) {
    Level &at = levels.back();
    errno = 0;
    const struct dirent *e = readdir(at.dir);
    if (!e) {
      if (errno != 0) {
        wbz::say(stderr, "pxinstall: %s cannot be read: %s.\n", at.path, strerror(errno));
        o.ok = false;
      }
      closedir(at.dir);
      levels.pop_back();
      continue;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string p = at.path + "/" + e->d_name;
    const int sub = own_entry(o, dirfd(at.dir), e->d_name, p);
    if (sub >= 0) descend(sub, std::move(p));
  }
  return o.ok;
}
