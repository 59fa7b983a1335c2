// What a power loss may leave of a directory tree after the file-system
// calls of one operation.
//
// The calls that change something below a root are recorded from a traced
// child (tola_trace.h), each in terms of inodes: which inode a write or a
// truncation changes, which inode a create, link, rename or unlink puts
// under or takes from a name.  Replayed on the tree as it stood before the
// operation, any subset of them gives a state of the disk:
//
//   - writes and truncations of an inode are forced by an fsync or
//     fdatasync of that inode;
//   - entry changes of a directory (create, link, rename, unlink, mkdir and
//     rmdir in it; a rename between two directories changes both) are
//     forced by an fsync of that directory;
//   - a call that a later fsync forces is on disk; any other call before
//     the crash may or may not be.
//
// The states are built here, independent of what order the file system
// under the test keeps.
#ifndef TOLA_FSMODEL_H
#define TOLA_FSMODEL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tola_trace.h"

namespace tola_test::fsmodel {

using InodeId = int;

struct Inode {
  std::string data;
  mode_t mode = 0600;
};

// Directories by path relative to the root ("" is the root), each a map of
// names to inodes; several names of one inode are hard links.
struct Tree {
  std::map<std::string, std::map<std::string, InodeId>> dirs;
  std::map<InodeId, Inode> inodes;
};

struct Call {
  enum Kind { Write, Truncate, Create, Link, Rename, Unlink, Mkdir, Rmdir, Sync, SyncDir, SyncAll } kind;
  InodeId ino = -1;          // Write, Truncate, Create, Link, Rename, Unlink, Sync
  std::string dir, name;     // the entry changed (Mkdir, Rmdir: in its parent); SyncDir: dir
  std::string dir2, name2;   // Rename: the new entry
  uint64_t off = 0;          // Write
  std::string bytes;         // Write
  uint64_t len = 0;          // Truncate
  std::string what;          // for messages: "rename q/.tmp.9 -> q/.tmp.put"
};

// The tree below `root` as it is on disk now; `error` gets what cannot be
// modelled (symbolic links, special files).
Tree read_tree(const std::string &root, std::string *error);
// Writes `t` into the directory `dir` (emptied first): directories 0700,
// files with their modes, one file per inode and hard links for its other
// names.  False when a file cannot be written.
bool write_tree(const Tree &t, const std::string &dir);
// A text that two trees share exactly when they hold the same names, the
// same contents and the same hard links.
std::string canonical(const Tree &t);

// Records the calls of a traced child below `root`.
class Recorder {
 public:
  explicit Recorder(const std::string &root);
  // The tree before the operation: call while the child stands stopped
  // before its work.
  void start();
  void on_stop(const SyscallStop &s);
  const Tree &before() const { return before_; }
  // The tree with every recorded call applied: the disk as the process
  // left it.
  const Tree &after() const { return now_; }
  const std::vector<Call> &calls() const { return calls_; }
  // What the recorder could not follow ("" when nothing).
  const std::string &error() const { return error_; }

 private:
  struct Pending;
  std::string rel(const std::string &abs) const;
  std::string resolve(pid_t pid, int64_t dirfd, const std::string &path) const;
  InodeId file_of(pid_t pid, int fd, std::string *dirpath, std::string *name) const;
  InodeId named(const std::string &relpath) const;
  void add(Call c);
  void fail(const std::string &what);

  std::vector<std::string> roots_;  // the root as given and as resolved
  Tree before_, now_;
  std::vector<Call> calls_;
  std::map<std::pair<dev_t, ino_t>, InodeId> real_;  // disk inode -> model inode
  InodeId next_ = 1;
  std::string error_;
  // The entry stop's findings, for its exit.
  struct Entry {
    uint64_t nr = 0;
    bool tracked = false;
    std::string path, path2;  // relative
    InodeId ino = -1, ino2 = -1;
    bool dir = false;         // the descriptor is a directory
    int64_t flags = 0;
    uint64_t off = 0;
  } entry_;
};

// One state that a crash may leave.
struct CrashState {
  size_t point = 0;                 // the calls before the crash: calls[0 .. point)
  bool last = false;                // after the last call: the operation returned
  std::vector<size_t> dropped;      // unforced calls not on disk (indices)
  Tree tree;
};

// Every state, once each, for every crash point (before the first call,
// after each call): the forced calls applied; of the unforced ones every
// subset when there are at most `all_subsets_up_to`, else each dropped
// alone, each prefix kept and a few seeded random subsets.  `check`
// returns false to stop.  The number of states checked.
size_t each_state(const Tree &before, const std::vector<Call> &calls,
                  const std::function<bool(const CrashState &)> &check, size_t all_subsets_up_to = 10);

// "crash after call 7 of 15 (link q/.tmp.put -> q/5); unforced calls
// dropped: #3 write ..., #9 ..." for a failure message.
std::string describe(const CrashState &s, const std::vector<Call> &calls);

}  // namespace tola_test::fsmodel

#endif
