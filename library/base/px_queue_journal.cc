// px_queue_journal: the moves under way out of a queue, in its ".move" file.
#include "px_queue_journal.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "px_queue_testhook.h"
#include "wbz_fdlib.h"
#include "wbz_log.h"

namespace {

constexpr std::string_view kSuffix = ".move";
constexpr std::string_view kMagic = "move\n";
// Far above any record: a size line beyond it is damage.
constexpr long kMaxData = 1L << 24;

// Beside the queue's directory, so that the directory holds only what it
// always held.
std::string path_of(px_queue q) { return std::string(q->qdpath) + std::string(kSuffix); }

std::string parent_of(px_queue q) {
  std::string d(q->qdpath);
  size_t slash = d.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
}

// The next line of `s` from `pos` (without its newline); false when none.
bool line(std::string_view s, size_t &pos, std::string_view &out) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  out = s.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

bool number(std::string_view s, long &v) {
  if (s.empty() || s.size() > 10) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

bool parse(std::string_view s, std::vector<px_queue_journal_entry> &entries) {
  if (!s.starts_with(kMagic)) return false;
  size_t pos = kMagic.size();
  std::string_view l;
  long count = 0;
  if (!line(s, pos, l) || !number(l, count) || count < 1) return false;
  for (long i = 0; i < count; ++i) {
    px_queue_journal_entry e;
    long size = 0;
    if (!line(s, pos, l) || l.empty()) return false;
    e.target = l;
    if (!line(s, pos, l) || l.empty()) return false;
    e.key = l;
    if (!line(s, pos, l) || !number(l, e.source)) return false;
    if (!line(s, pos, l) || !number(l, size) || size > kMaxData || s.size() - pos < static_cast<size_t>(size))
      return false;
    e.data = s.substr(pos, static_cast<size_t>(size));
    pos += static_cast<size_t>(size);
    entries.push_back(std::move(e));
  }
  return pos == s.size();
}

}  // namespace

int px_queue_journal_write(px_queue q, const std::vector<px_queue_journal_entry> &entries) {
  std::string text(kMagic);
  text += std::to_string(entries.size()) + "\n";
  for (const auto &e : entries) {
    if (e.target.find('\n') != std::string::npos || e.key.find('\n') != std::string::npos ||
        e.target.empty() || e.key.empty() || e.data.size() > static_cast<size_t>(kMaxData)) {
      wbz_logf(4, "px_queue: %s: a move that cannot be written down", q->qdpath);
      return -1;
    }
    text += e.target + "\n" + e.key + "\n" + std::to_string(e.source < 0 ? 0 : e.source) + "\n" +
            std::to_string(e.data.size()) + "\n";
    text += e.data;
  }
  const std::string path = path_of(q);
  bool created = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    created = fd >= 0;
  }
  wbz::Fd f(fd);
  // Opened afresh, so written from offset 0.
  bool ok = f.ok() && wbz_fdlib_writeall(f.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            wbz_fdlib_ftruncate(f.get(), static_cast<off_t>(text.size())) == 0 && wbz_fdlib_fsync(f.get()) == 0 &&
            (!created || wbz_fdlib_fsyncdir(parent_of(q).c_str()) == 0);
  if (!ok) {
    wbz_log_err(4, path.c_str());
    // Whatever part was written must not be taken for a move.
    if (f.ok()) wbz_fdlib_ftruncate(f.get(), 0);
    return -1;
  }
  if (px_queue_testhook) px_queue_testhook("journal:written");
  return 0;
}

int px_queue_journal_read(px_queue q, std::vector<px_queue_journal_entry> &entries) {
  entries.clear();
  const std::string path = path_of(q);
  wbz::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return errno == ENOENT ? 0 : -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (st.st_size == 0) return 0;
  if (st.st_size > kMaxData * 64) return -1;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (wbz_fdlib_readall(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  if (!parse(text, entries)) {
    entries.clear();
    return 0;
  }
  return 1;
}

int px_queue_journal_clear(px_queue q) {
  wbz::Fd fd(::open(path_of(q).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return errno == ENOENT ? 0 : -1;
  return wbz_fdlib_ftruncate(fd.get(), 0) == 0 ? 0 : -1;
}

bool px_queue_journal_pending(px_queue q) {
  struct stat st;
  return q && lstat(path_of(q).c_str(), &st) == 0 && st.st_size > 0;
}
