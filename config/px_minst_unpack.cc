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
#include <ftw.h>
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

// A member name shown on the terminal: control bytes as '?'.
std::string shown(std::string_view name) {
  std::string out(name);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void refuse(std::string_view name, const char *why) {
  fprintf(stderr, "pxinstall: archive member \"%s\" refused: %s.\n", shown(name).c_str(), why);
}

void failed(std::string_view name, const char *what, int err) {
  fprintf(stderr, "pxinstall: archive member \"%s\": %s: %s.\n", shown(name).c_str(), what, strerror(err));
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

// A symbolic link at `where` (its components) whose target, taken from
// the link's directory, stays inside the tree.
bool stays_inside(const std::vector<std::string> &where, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  size_t depth = where.size() - 1;
  size_t at = 0;
  while (at <= target.size()) {
    size_t slash = target.find('/', at);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view c = target.substr(at, slash - at);
    if (c == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    at = slash + 1;
  }
  return true;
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
      fprintf(stderr, "pxinstall: archive member \"%s\": %s.\n", shown(name).c_str(), archive_error_string(a));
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

// Places one member; false when it was refused or not written.
bool place(archive *a, archive_entry *e, int rootfd) {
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
    if (!to || !stays_inside(comps, to)) {
      refuse(name, "it is a symbolic link that leads outside the installation directory");
      return false;
    }
    if (symlinkat(to, dir.get(), leaf.c_str()) != 0) {
      failed(name, "the link cannot be made", errno);
      return false;
    }
    return true;
  }
  return write_file(a, dir.get(), leaf, name, mode);
}

// The archive opened for reading, or null (reported).
Archive open_archive(const char *path) {
  Archive a(archive_read_new());
  if (!a) {
    fprintf(stderr, "pxinstall: %s: %s.\n", path, strerror(ENOMEM));
    return a;
  }
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path, 10240) != ARCHIVE_OK) {
    fprintf(stderr, "pxinstall: the archive %s cannot be read: %s.\n", path, archive_error_string(a.get()));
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
  fprintf(stderr, "pxinstall: the archive %s cannot be read to its end: %s.\n", path, archive_error_string(a));
  return false;
}

// nftw has no argument for its callback.
uid_t own_uid;
int own_mode;
bool own_ok;

int own_one(const char *path, const struct stat *sb, int flag, struct FTW *) {
  // A file with other names may be one from outside the tree, linked in:
  // its owner and mode stay as they are.
  if (flag == FTW_F && sb->st_nlink > 1) {
    fprintf(stderr, "pxinstall: %s has other names; its owner and mode are left as they are.\n", path);
    return 0;
  }
  if (lchown(path, own_uid, static_cast<gid_t>(-1)) != 0) {
    fprintf(stderr, "pxinstall: the owner of %s cannot be changed: %s.\n", path, strerror(errno));
    own_ok = false;
  }
  if (own_mode >= 0 && flag != FTW_SL && flag != FTW_SLN &&
      fchmodat(AT_FDCWD, path, static_cast<mode_t>(own_mode), AT_SYMLINK_NOFOLLOW) != 0) {
    fprintf(stderr, "pxinstall: the mode of %s cannot be set: %s.\n", path, strerror(errno));
    own_ok = false;
  }
  if (flag == FTW_DNR || flag == FTW_NS) {
    fprintf(stderr, "pxinstall: %s cannot be read.\n", path);
    own_ok = false;
  }
  return 0;
}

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

int px_minst_unpack(int rootfd, const char *path) {
  Archive a = open_archive(path);
  if (!a) return -1;
  int bad = 0;
  archive_entry *e;
  int r;
  while ((r = next_member(a.get(), &e)) == ARCHIVE_OK)
    if (!place(a.get(), e, rootfd)) ++bad;
  if (!read_to_end(a.get(), r, path)) return -1;
  return bad;
}

bool px_minst_own(const std::string &path, uid_t uid, int mode) {
  own_uid = uid;
  own_mode = mode;
  own_ok = true;
  if (nftw(path.c_str(), own_one, 16, FTW_PHYS) != 0) {
    fprintf(stderr, "pxinstall: %s cannot be walked: %s.\n", path.c_str(), strerror(errno));
    return false;
  }
  return own_ok;
}
