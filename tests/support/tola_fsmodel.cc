// Recording a traced child's file-system calls below a root, and the
// states that a power loss may leave of them (tola_fsmodel.h).
//
// Descriptors are not followed through open, dup and close: at each call
// the descriptor is looked up in /proc/<pid>/fd, a directory by its path,
// a file by its disk inode, which the recorder maps to a model inode (a
// disk inode freed and given again to a new file gets a new model inode at
// the create).  Names are looked up in the tree as the calls so far left
// it, so a rename or unlink knows which inode it moves or drops.
#include "tola_fsmodel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace tola_test::fsmodel {
namespace fs = std::filesystem;

namespace {

// The path before the last '/', or "" for a name at the root: "a/b/c" gives "a/b", "c" gives "".
std::string parent_of(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? "" : p.substr(0, s);
}
// The part after the last '/': "a/b/c" gives "c"; a path without '/' comes back whole.
std::string base_of(const std::string &p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}
// A root-level name stays without a leading '/', the form the tree's directory keys use.
std::string join(const std::string &dir, const std::string &name) { return dir.empty() ? name : dir + "/" + name; }

// "/a/./b/../c" -> "/a/c".
std::string normal(const std::string &abs) {
  std::vector<std::string> parts;
  std::stringstream in(abs);
  std::string part;
  while (std::getline(in, part, '/')) {
    // Empty parts from "//" and the leading '/' are skipped; ".." at the top stays there, so
    // "/../a" gives "/a".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string link_text(const std::string &path) {
  char buf[PATH_MAX];
  // readlink does not add a NUL, so exactly n bytes are taken; a failure gives "", which callers
  // treat as not found.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::string proc_fd(pid_t pid, int64_t fd) { return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd); }

// Calls that change a directory's entries, which only a sync of that directory (or a whole sync)
// puts on disk.
bool entry_call(const Call &c) {
  return c.kind == Call::Create || c.kind == Call::Link || c.kind == Call::Rename || c.kind == Call::Unlink ||
         c.kind == Call::Mkdir || c.kind == Call::Rmdir;
}
bool data_call(const Call &c) { return c.kind == Call::Write || c.kind == Call::Truncate; }
bool sync_call(const Call &c) { return c.kind == Call::Sync || c.kind == Call::SyncDir || c.kind == Call::SyncAll; }

// Whether the sync `s` forces the call `c` made before it.
bool forces(const Call &s, const Call &c) {
  // A whole sync forces everything; an fsync forces the writes and truncates of its own inode
  // only.
  if (s.kind == Call::SyncAll) return true;
  if (s.kind == Call::Sync) return data_call(c) && c.ino == s.ino;
  // A rename counts for both of its directories: renaming a/x to b/y is forced by a sync of either
  // a or b.
  if (s.kind == Call::SyncDir) return entry_call(c) && (c.dir == s.dir || (c.kind == Call::Rename && c.dir2 == s.dir));
  return false;
}

void apply(Tree &t, const Call &c) {
  switch (c.kind) {
    case Call::Write: {
      std::string &d = t.inodes[c.ino].data;
      // A write past the end first pads with zero bytes: "ab" with "cd" written at 4 becomes
      // "ab\0\0cd".
      if (d.size() < c.off + c.bytes.size()) d.resize(c.off + c.bytes.size(), '\0');
      d.replace(c.off, c.bytes.size(), c.bytes);
      break;
    }
    case Call::Truncate:
      t.inodes[c.ino].data.resize(c.len, '\0');
      break;
    case Call::Create:
      // try_emplace leaves an inode that already exists with its data; the name is added only if
      // its directory is in the tree.
      t.inodes.try_emplace(c.ino);
      if (auto d = t.dirs.find(c.dir); d != t.dirs.end()) d->second[c.name] = c.ino;
      break;
    case Call::Link:
      if (auto d = t.dirs.find(c.dir); d != t.dirs.end()) d->second[c.name] = c.ino;
      break;
    case Call::Rename: {
      if (auto d = t.dirs.find(c.dir); d != t.dirs.end()) {
        auto e = d->second.find(c.name);
        // The old name is removed only while it still names the moved inode; the new name replaces
        // whatever stood there.
        if (e != d->second.end() && e->second == c.ino) d->second.erase(e);
      }
      if (auto d = t.dirs.find(c.dir2); d != t.dirs.end()) d->second[c.name2] = c.ino;
      break;
    }
    case Call::Unlink:
      if (auto d = t.dirs.find(c.dir); d != t.dirs.end()) {
        auto e = d->second.find(c.name);
        if (e != d->second.end() && e->second == c.ino) d->second.erase(e);
      }
      break;
    case Call::Mkdir:
      // A directory is made only inside one the tree holds, and removed only when it is empty.
      if (t.dirs.count(c.dir)) t.dirs.try_emplace(join(c.dir, c.name));
      break;
    case Call::Rmdir:
      if (auto d = t.dirs.find(join(c.dir, c.name)); d != t.dirs.end() && d->second.empty()) t.dirs.erase(d);
      break;
    case Call::Sync:
    case Call::SyncDir:
    case Call::SyncAll:
      break;
  }
}

std::string shown(const std::string &bytes) {
  std::string s;
  // At most 40 bytes are shown, newline as \n and other control or non-ASCII bytes as \xNN, with
  // "..." when more were cut.
  for (unsigned char c : bytes.substr(0, 40)) {
    if (c == '\n') {
      s += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return bytes.size() > 40 ? s + "..." : s;
}

}  // namespace

// ------------------------------------------------------------- trees

Tree read_tree(const std::string &root, std::string *error) {
  Tree t;
  // The root is always present as the directory "", even when it holds nothing.
  t.dirs[""];
  std::map<std::pair<dev_t, ino_t>, InodeId> seen;
  std::error_code ec;
  // Listing errors end the walk through ec and are reported after the loop.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    // The path below the root, without the '/' that follows the root.
    const std::string rel = path.substr(root.size() + 1);
    struct stat st;
    // lstat does not follow symbolic links, so a link lands in the "not a file or directory"
    // branch.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      t.dirs[rel];
    } else if (S_ISREG(st.st_mode)) {
      // Hard links share one model inode: a disk (device, inode) pair seen again gets the id it
      // got first; ids count from 1 in the walk's order.
      auto [at, fresh] = seen.try_emplace({st.st_dev, st.st_ino}, static_cast<InodeId>(seen.size() + 1));
      t.dirs[parent_of(rel)][base_of(rel)] = at->second;
      if (fresh) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        // Only the permission bits of the mode are kept, and each inode's data is read once.
        t.inodes[at->second] = Inode{data.str(), st.st_mode & 07777};
      }
    } else if (error) {
      *error += "not a file or directory: " + rel + "\n";
    }
  }
  if (ec && error) *error += "cannot list " + root + ": " + ec.message() + "\n";
  return t;
}

bool write_tree(const Tree &t, const std::string &dir) {
  std::error_code ec;
  // The target directory is emptied first; errors while emptying are ignored, and a leftover name
  // later fails the O_EXCL open.
  for (const auto &e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  std::map<InodeId, std::string> first;
  for (const auto &[path, names] : t.dirs) {  // a parent sorts before its children
    const std::string d = path.empty() ? dir : dir + "/" + path;
    if (!path.empty() && mkdir(d.c_str(), 0700) != 0) return false;
  }
  for (const auto &[path, names] : t.dirs) {
    const std::string d = path.empty() ? dir : dir + "/" + path;
    for (const auto &[name, ino] : names) {
      const std::string p = d + "/" + name;
      // A second name of an inode becomes a hard link to the first path made for it, so link
      // groups are rebuilt.
      if (auto f = first.find(ino); f != first.end()) {
        if (link(f->second.c_str(), p.c_str()) != 0) return false;
        continue;
      }
      auto in = t.inodes.find(ino);
      // An entry whose inode the tree lacks becomes an empty file with mode 0.
      const Inode node = in == t.inodes.end() ? Inode{} : in->second;
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, node.mode);
      if (fd < 0) return false;
      bool ok = write(fd, node.data.data(), node.data.size()) == static_cast<ssize_t>(node.data.size());
      // fchmod sets the mode exactly, which the open's mode argument may not do under the umask;
      // it runs even when the write fell short.
      ok = fchmod(fd, node.mode) == 0 && ok;
      close(fd);
      if (!ok) return false;
      first[ino] = p;
    }
  }
  return true;
}

// A text of the tree that does not depend on model inode numbers: a directory "" holding "a" and
// "b", hard-linked with data "hi", gives "D \nF a #0 2:hi\nF b #0\n".
std::string canonical(const Tree &t) {
  std::map<InodeId, int> group;
  std::string out;
  for (const auto &[path, names] : t.dirs) {
    out += "D " + path + "\n";
    for (const auto &[name, ino] : names) {
      // Link groups are numbered by first appearance in map order, and the data is printed at the
      // group's first name only, with its length in front.
      auto [g, fresh] = group.try_emplace(ino, static_cast<int>(group.size()));
      out += "F " + join(path, name) + " #" + std::to_string(g->second);
      if (fresh) {
        auto in = t.inodes.find(ino);
        const std::string data = in == t.inodes.end() ? "" : in->second.data;
        out += " " + std::to_string(data.size()) + ":" + data;
      }
      out += "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------- recording

Recorder::Recorder(const std::string &root) {
  // Both the normalised root and its resolved path are kept, so paths through a symbolic link
  // match either; the resolved one, when different, is last.
  roots_.push_back(normal(root));
  if (char *r = realpath(root.c_str(), nullptr)) {
    if (roots_[0] != r) roots_.push_back(r);
    free(r);
  }
}

void Recorder::start() {
  // The tree before the work and the running tree start equal.
  before_ = read_tree(roots_.back(), &error_);
  now_ = before_;
  // The disk inodes of the tree, for descriptors opened before the work.
  for (const auto &[path, names] : before_.dirs) {
    for (const auto &[name, ino] : names) {
      struct stat st;
      // Disk inodes of existing files map to their model ids, and next_ ends one above the highest
      // id so new files get fresh ones.
      if (lstat((roots_.back() + "/" + join(path, name)).c_str(), &st) == 0) real_[{st.st_dev, st.st_ino}] = ino;
      next_ = std::max(next_, ino + 1);
    }
  }
}

void Recorder::fail(const std::string &what) {
  // Each message is kept once, however often it occurs.
  if (error_.find(what) == std::string::npos) error_ += what + "\n";
}

// The path below the root of an absolute path, or "\1" when it is outside.
std::string Recorder::rel(const std::string &abs) const {
  // With root "/t": "/t" gives "", "/t/a/b" gives "a/b", and "/tx" is outside because the root
  // must be followed by '/'.
  for (const auto &r : roots_) {
    if (abs == r) return "";
    if (abs.size() > r.size() && abs.compare(0, r.size(), r) == 0 && abs[r.size()] == '/') return abs.substr(r.size() + 1);
  }
  return "\1";
}

std::string Recorder::resolve(pid_t pid, int64_t dirfd, const std::string &path) const {
  // A relative path is taken against the child's working directory or dirfd, read from their /proc
  // links; an unreadable link counts as outside.
  if (path.empty()) return "\1";
  std::string abs = path;
  if (path[0] != '/') {
    const std::string base = static_cast<int>(dirfd) == AT_FDCWD ? link_text("/proc/" + std::to_string(pid) + "/cwd")
                                                                 : link_text(proc_fd(pid, dirfd));
    if (base.empty()) return "\1";
    abs = base + "/" + path;
  }
  return rel(normal(abs));
}

// The model inode of a file descriptor (-1 when it is not one of the
// tree's files), or its directory's path in *dirpath (else "\1").
InodeId Recorder::file_of(pid_t pid, int fd, std::string *dirpath, std::string *name) const {
  *dirpath = "\1";
  const std::string p = proc_fd(pid, fd);
  struct stat st;
  // stat follows the /proc link to the open file itself, giving the disk inode that real_ is keyed
  // by.
  if (stat(p.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    *dirpath = rel(normal(link_text(p)));
    return -1;
  }
  auto at = real_.find({st.st_dev, st.st_ino});
  if (at == real_.end()) return -1;
  // The name is only read for a file the tree knows.
  if (name) *name = rel(normal(link_text(p)));
  return at->second;
}

InodeId Recorder::named(const std::string &relpath) const {
  // Looks the name up in now_, the tree as the calls recorded so far leave it, not the disk.
  auto d = now_.dirs.find(parent_of(relpath));
  if (d == now_.dirs.end()) return -1;
  auto e = d->second.find(base_of(relpath));
  return e == d->second.end() ? -1 : e->second;
}

void Recorder::add(Call c) {
  // The running tree changes first so that later name lookups see this call.
  apply(now_, c);
  calls_.push_back(std::move(c));
}

void Recorder::on_stop(const SyscallStop &s) {
  const pid_t pid = s.pid;
  auto text = [&](int i) { return child_text(pid, s.args[i]); };
  auto at = [&](int i) { return static_cast<int64_t>(s.args[i]); };
  // At entry only the arguments are saved, because a rename or unlink changes the names they refer
  // to; the call is recorded at exit.
  if (s.entry) {
    entry_ = Entry{};
    entry_.nr = s.nr;
    auto path_arg = [&](int dirfd_arg, int pi, std::string &out) {
      // A dirfd argument of -1 means the call has no dirfd and resolves against the working
      // directory.
      out = resolve(pid, dirfd_arg < 0 ? AT_FDCWD : at(dirfd_arg), text(pi));
      if (out != "\1") entry_.tracked = true;
    };
    auto fd_arg = [&](int i) {
      std::string dir, name;
      entry_.ino = file_of(pid, static_cast<int>(at(i)), &dir, &name);
      entry_.dir = dir != "\1";
      entry_.path = entry_.dir ? dir : name;
      // A descriptor is followed only when it is one of the tree's files or a directory below the
      // root.
      entry_.tracked = entry_.ino >= 0 || entry_.dir;
    };
    switch (s.nr) {
      case SYS_open:
        path_arg(-1, 0, entry_.path);
        entry_.flags = at(1);
        break;
      case SYS_creat:
        path_arg(-1, 0, entry_.path);
        entry_.flags = O_CREAT | O_WRONLY | O_TRUNC;
        break;
      case SYS_openat:
        path_arg(0, 1, entry_.path);
        entry_.flags = at(2);
        break;
      case SYS_write:
      case SYS_pwrite64: {
        fd_arg(0);
        if (entry_.ino < 0) break;
        if (s.nr == SYS_pwrite64) {
          entry_.off = s.args[3];
          break;
        }
        // The file position, or the end for O_APPEND.
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(at(0)));
        std::string key;
        unsigned long long pos = 0;
        std::string flags;
        while (info >> key) {
          if (key == "pos:") info >> pos;
          if (key == "flags:") info >> flags;
        }
        // A plain write goes to the descriptor's position from fdinfo; the flags there are octal,
        // and with O_APPEND it goes to the end of the model data instead.
        entry_.off = pos;
        if (!flags.empty() && (std::strtoul(flags.c_str(), nullptr, 8) & O_APPEND))
          entry_.off = now_.inodes[entry_.ino].data.size();
        break;
      }
      case SYS_ftruncate:
      case SYS_fsync:
      case SYS_fdatasync:
        fd_arg(0);
        break;
      case SYS_writev:
      case SYS_pwritev:
      case SYS_pwritev2:
      // These are tracked only so that the exit can report them as not modelled.
      case SYS_fallocate:
      case SYS_copy_file_range:
      case SYS_sendfile:
        fd_arg(0);
        break;
      case SYS_truncate:
        path_arg(-1, 0, entry_.path);
        break;
      case SYS_rename:
        path_arg(-1, 0, entry_.path);
        path_arg(-1, 1, entry_.path2);
        break;
      case SYS_renameat:
      case SYS_renameat2:
        path_arg(0, 1, entry_.path);
        path_arg(2, 3, entry_.path2);
        entry_.flags = s.nr == SYS_renameat2 ? at(4) : 0;
        break;
      case SYS_link:
        path_arg(-1, 0, entry_.path);
        path_arg(-1, 1, entry_.path2);
        break;
      case SYS_linkat:
        path_arg(0, 1, entry_.path);
        path_arg(2, 3, entry_.path2);
        break;
      case SYS_unlink:
      case SYS_rmdir:
      case SYS_mkdir:
        path_arg(-1, 0, entry_.path);
        entry_.flags = s.nr == SYS_rmdir ? AT_REMOVEDIR : 0;
        break;
      case SYS_unlinkat:
        path_arg(0, 1, entry_.path);
        entry_.flags = at(2);
        break;
      case SYS_mkdirat:
        path_arg(0, 1, entry_.path);
        break;
      case SYS_sync:
      case SYS_syncfs:
        // A whole sync has no path and is always recorded.
        entry_.tracked = true;
        break;
      default:
        break;
    }
    // Names as they stand before the call.
    if (entry_.tracked && entry_.path != "\1" &&
        (s.nr == SYS_rename || s.nr == SYS_renameat || s.nr == SYS_renameat2 || s.nr == SYS_link ||
         s.nr == SYS_linkat || s.nr == SYS_unlink || s.nr == SYS_unlinkat || s.nr == SYS_truncate))
      entry_.ino = named(entry_.path);
    return;
  }

  // A failed call, an untracked one, or an exit that does not match the saved entry records
  // nothing.
  if (s.nr != entry_.nr || !entry_.tracked || s.failed) return;
  const Entry &e = entry_;
  Call c{};
  switch (s.nr) {
    case SYS_open:
    case SYS_creat:
    case SYS_openat: {
      if (e.path == "\1") return;
      std::string dir, name;
      const InodeId found = file_of(pid, static_cast<int>(s.rval), &dir, &name);
      if (dir != "\1") return;  // a directory opened
      const InodeId old = named(e.path);
      // An existing name creates nothing; O_TRUNC becomes a truncate to 0, and a different disk
      // file behind the name is reported.
      if (old >= 0) {
        if (found >= 0 && found != old) fail("open " + e.path + ": another file than the tree holds there");
        if (e.flags & O_TRUNC) {
          c.kind = Call::Truncate;
          c.ino = old;
          c.len = 0;
          c.what = "truncate " + e.path + " to 0 (open)";
          add(c);
        }
        return;
      }
      // Without O_CREAT a name the tree lacks should not have opened.
      if (!(e.flags & O_CREAT)) {
        fail("open " + e.path + ": a file that the tree does not hold");
        return;
      }
      struct stat st;
      if (stat(proc_fd(pid, s.rval).c_str(), &st) != 0) {
        fail("open " + e.path + ": the new file cannot be found");
        return;
      }
      c.kind = Call::Create;
      // A new model id even when the disk reuses an inode number, since real_ is remapped here.
      c.ino = next_++;
      real_[{st.st_dev, st.st_ino}] = c.ino;
      c.dir = parent_of(e.path);
      c.name = base_of(e.path);
      c.what = "create " + e.path;
      add(c);
      return;
    }
    case SYS_write:
    case SYS_pwrite64:
      if (e.ino < 0) return;
      c.kind = Call::Write;
      c.ino = e.ino;
      c.off = e.off;
      // Only the rval bytes actually written are read from the child, so a short write records its
      // short length.
      if (!child_bytes(pid, s.args[1], static_cast<size_t>(s.rval), c.bytes)) {
        fail("write to " + e.path + ": the bytes cannot be read");
        return;
      }
      c.what = "write " + std::to_string(s.rval) + " bytes at " + std::to_string(e.off) + " to " + e.path + " \"" +
               shown(c.bytes) + "\"";
      add(c);
      return;
    case SYS_ftruncate:
    case SYS_truncate:
      if (e.ino < 0) return;
      c.kind = Call::Truncate;
      c.ino = e.ino;
      c.len = s.args[1];
      c.what = "truncate " + e.path + " to " + std::to_string(c.len);
      add(c);
      return;
    case SYS_fsync:
    case SYS_fdatasync:
      // fdatasync is treated as fsync; on a directory either becomes a directory sync.
      if (e.dir) {
        c.kind = Call::SyncDir;
        c.dir = e.path;
        c.what = "fsync directory " + (e.path.empty() ? std::string(".") : e.path);
      } else {
        if (e.ino < 0) return;
        c.kind = Call::Sync;
        c.ino = e.ino;
        c.what = std::string(s.nr == SYS_fsync ? "fsync " : "fdatasync ") + e.path;
      }
      add(c);
      return;
    case SYS_sync:
    case SYS_syncfs:
      c.kind = Call::SyncAll;
      c.what = "sync";
      add(c);
      return;
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat: {
      const bool link = s.nr == SYS_link || s.nr == SYS_linkat;
      if (e.path == "\1" || e.path2 == "\1") {
        fail(std::string(link ? "link" : "rename") + " across the root: " + e.path + " " + e.path2);
        return;
      }
      if (e.ino < 0) {
        fail((link ? "link " : "rename ") + e.path + ": not a file of the tree (a directory?)");
        return;
      }
      // An exchanging rename is not modelled and is only reported.
      if (!link && (e.flags & RENAME_EXCHANGE)) {
        fail("rename with RENAME_EXCHANGE: " + e.path);
        return;
      }
      c.kind = link ? Call::Link : Call::Rename;
      c.ino = e.ino;
      // A link adds the second path as a name of the inode; a rename also removes the first.
      if (link) {
        c.dir = parent_of(e.path2);
        c.name = base_of(e.path2);
      } else {
        c.dir = parent_of(e.path);
        c.name = base_of(e.path);
        c.dir2 = parent_of(e.path2);
        c.name2 = base_of(e.path2);
      }
      c.what = (link ? "link " : "rename ") + e.path + " -> " + e.path2;
      add(c);
      return;
    }
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_mkdirat: {
      // The root itself and paths outside it are ignored.
      if (e.path == "\1" || e.path.empty()) return;
      const bool mk = s.nr == SYS_mkdir || s.nr == SYS_mkdirat;
      c.dir = parent_of(e.path);
      c.name = base_of(e.path);
      if (mk) {
        c.kind = Call::Mkdir;
        c.what = "mkdir " + e.path;
      } else if (e.flags & AT_REMOVEDIR) {
        c.kind = Call::Rmdir;
        c.what = "rmdir " + e.path;
      } else {
        // An unlink of a name the tree lacks is reported rather than recorded.
        if (e.ino < 0) {
          fail("unlink " + e.path + ": not a file of the tree");
          return;
        }
        c.kind = Call::Unlink;
        c.ino = e.ino;
        c.what = "unlink " + e.path;
      }
      add(c);
      return;
    }
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fallocate:
    case SYS_copy_file_range:
    case SYS_sendfile:
      if (e.ino >= 0) fail("system call " + std::to_string(s.nr) + " on " + e.path + " is not modelled");
      return;
    default:
      return;
  }
}

// ------------------------------------------------------------- states

size_t each_state(const Tree &before, const std::vector<Call> &calls,
                  const std::function<bool(const CrashState &)> &check, size_t all_subsets_up_to) {
  std::set<std::string> seen;
  size_t checked = 0;
  // Each point is the number of calls reached before the crash, from 0 to all of them.
  for (size_t point = 0; point <= calls.size(); ++point) {
    std::vector<bool> forced(point, false);
    // A call counts as forced when a sync after it, but before the point, forces it.
    for (size_t j = 0; j < point; ++j)
      if (sync_call(calls[j]))
        for (size_t i = 0; i < j; ++i)
          if (!forced[i] && forces(calls[j], calls[i])) forced[i] = true;
    std::vector<size_t> loose;
    // The loose calls are those not forced and not syncs themselves; any of them may be lost.
    for (size_t i = 0; i < point; ++i)
      if (!forced[i] && !sync_call(calls[i])) loose.push_back(i);

    // Each choice: which of `loose` are dropped.
    std::vector<std::vector<bool>> choices;
    const size_t k = loose.size();
    // Small sets try every subset: three loose calls give 8 choices.
    if (k <= all_subsets_up_to) {
      for (unsigned long m = 0; m < (1UL << k); ++m) {
        std::vector<bool> drop(k);
        for (size_t b = 0; b < k; ++b) drop[b] = (m >> b) & 1;
        choices.push_back(drop);
      }
    } else {
      // Larger sets try none dropped, each single call dropped and each tail dropped, plus 12
      // random choices: ten loose calls give 1 + 10 + 10 + 12 = 33.
      choices.emplace_back(k, false);
      for (size_t b = 0; b < k; ++b) {
        std::vector<bool> one(k, false);
        one[b] = true;
        choices.push_back(one);
        std::vector<bool> prefix(k, false);  // the first b kept
        for (size_t r = b; r < k; ++r) prefix[r] = true;
        choices.push_back(prefix);
      }
      // The seed depends only on the point, so a run repeats the same choices.
      std::mt19937 rng(static_cast<unsigned>(point) * 7919U + 17U);
      for (int r = 0; r < 12; ++r) {
        std::vector<bool> drop(k);
        for (size_t b = 0; b < k; ++b) drop[b] = (rng() & 1) != 0;
        choices.push_back(drop);
      }
    }
    for (const auto &drop : choices) {
      CrashState st;
      st.point = point;
      st.last = point == calls.size();
      // Each state rebuilds from the tree before the work, applying the calls not dropped in
      // order.
      st.tree = before;
      std::vector<bool> skip(point, false);
      for (size_t b = 0; b < k; ++b)
        if (drop[b]) {
          skip[loose[b]] = true;
          st.dropped.push_back(loose[b]);
        }
      for (size_t i = 0; i < point; ++i)
        if (!skip[i]) apply(st.tree, calls[i]);
      // A tree already checked is skipped; the "L" or "M" prefix keeps a final state apart from
      // the same tree in the middle.
      if (!seen.insert((st.last ? "L" : "M") + canonical(st.tree)).second) continue;
      ++checked;
      // The first failing check stops the walk; the count returned includes it.
      if (!check(st)) return checked;
    }
  }
  return checked;
}

std::string describe(const CrashState &s, const std::vector<Call> &calls) {
  std::string d;
  if (s.point == 0) {
    d = "crash before the first of " + std::to_string(calls.size()) + " calls";
  } else {
    // Calls are numbered from 1: "crash after call 3 of 5 (write ...)".
    d = "crash after call " + std::to_string(s.point) + " of " + std::to_string(calls.size()) + " (" +
        calls[s.point - 1].what + ")";
  }
  if (s.last) d += ", the operation having returned";
  if (s.dropped.empty()) return d + "; every call on disk";
  d += "; unforced calls dropped:";
  for (size_t i : s.dropped) d += " #" + std::to_string(i + 1) + " " + calls[i].what + ";";
  // Removes the ';' after the last dropped call.
  d.pop_back();
  return d;
}

}  // namespace tola_test::fsmodel
