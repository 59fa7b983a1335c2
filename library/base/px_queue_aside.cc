// px_queue_aside: an item taken out of its queue and kept, not removed --
// the copy of a transaction that stands in two queues and is not the one
// that counts (px_move_one_state) -- and the invoice keys a queue holds.
//
// The item file is renamed into the directory "damaged" beside the queues,
// under the exclusive index lock, before its key file goes:
//
//   item file renamed to          crash: the key file names a number
//   "<data>/damaged/<queue>.<n>",  with no file (as after a delete cut
//   both directories forced        short): the invoice is not in the queue
//   key file removed while it
//   names n, then "<n>.lock";
//   the queue's directory forced
//
// So at every instant the item is either in its queue, whole, or out of
// it and kept; its bytes are never written again.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "px_queue.h"
#include "px_queue_impl.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

using namespace pxq;

std::string parent_of(const std::string &dir) {
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
}

// The aside directory, opened (made 0700 first when missing, its parent
// forced then); never through a link.
wbz::Fd open_aside(const std::string &dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (wbz_fdlib_fsyncdir(parent_of(dir).c_str()) != 0) return wbz::Fd(-1);
  } else if (errno != EEXIST) {
    return wbz::Fd(-1);
  }
  return wbz::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int set_aside_locked(px_queue q, long n, const std::string &key, std::string &to) {
  const std::string kpath = key_path(q, key);
  if (kpath.empty() || read_keyfile(kpath) != n) {
    errno = ESTALE;
    return -1;
  }
  const std::string dir = px_queue_aside_dir(q);
  wbz::Fd adir = open_aside(dir);
  const int qdir = dir_fd(q);
  if (!adir.ok() || qdir < 0) return -1;
  const std::string item = std::to_string(n);
  std::string name = std::string(q->qname) + "." + item;
  struct stat st;
  // Numbers start again at 1 once a queue is empty: an earlier item of the
  // same number may stand there.
  for (int k = 2; fstatat(adir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++k)
    name = std::string(q->qname) + "." + item + "." + std::to_string(k);
  if (errno != ENOENT) return -1;
  if (::renameat(qdir, item.c_str(), adir.get(), name.c_str()) != 0) return -1;
  to = dir + "/" + name;
  // Moved now.  Should a power loss undo an unforced rename, the item is
  // back in its queue whole, to be set aside again.
  if (wbz_fdlib_fsync(adir.get()) != 0 || sync_dir(q) != 0) wbz::log_err(4, "%s", to);
  stop("aside:moved");
  // Named no more, the key file is stale: left, it would hold nothing.
  if (read_keyfile(kpath) == n) ::unlink(kpath.c_str());
  ::unlink(in_dir(q, item + ".lock").c_str());
  stop("aside:key-removed");
  if (sync_dir(q) != 0) wbz::log_err(4, "%s", q->qdpath);
  return 0;
}

}  // namespace

long px_queue_named_item(px_queue qid, const char *context) {
  clear_system();
  if (!qid) return 0;
  try {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(context ? context : "", key);
    return locked(qid, WBZ_FDLIB_SHARED, -1L, [&] { return named_item(qid, key); });
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

bool px_queue_invoice_keys(px_queue qid, std::vector<std::string> &keys) {
  keys.clear();
  if (!qid) return true;
  std::vector<std::string> names;
  if (!list_dir(qid, names)) return false;
  for (const auto &name : names)
    if (name.starts_with("i_") && px_queue_is_invoicekey(name.c_str() + 2)) keys.push_back(name.substr(2));
  std::sort(keys.begin(), keys.end());
  return true;
}

std::string px_queue_aside_dir(px_queue qid) { return parent_of(qid->qdpath) + "/damaged"; }

int px_queue_set_aside(px_queue qid, unsigned long n, const char *key, std::string &to) {
  to.clear();
  if (!qid || !key || n == 0) {
    errno = EINVAL;
    return -1;
  }
  try {
    return locked(qid, WBZ_FDLIB_EXCLUSIVE, -1,
                  [&] { return set_aside_locked(qid, static_cast<long>(n), key, to); });
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}
