// px_config_codec: scrambling and check header of configuration files.
#include "px_config_codec.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "wbz_fdlib.h"

namespace {

// Each body byte is XORed with a key that starts here and advances by kKeyStep per byte, wrapping
// at 256; encoding and decoding run the same key sequence, so the same XOR undoes itself.
constexpr unsigned char kKeyStart = 0x5A;
constexpr unsigned char kKeyStep = 0x3B;
constexpr unsigned char kKeyMask = 0xFF;
// The header stores the body length and the byte sum, each XORed with one of these constants and
// cut to 16 bits.
constexpr unsigned kLenConst = 0xA5C3;
constexpr unsigned kSumConst = 0x3C96;

// Loops because write may take fewer bytes than asked; an interrupted call is retried, and any
// other error returns false with errno left from write.
bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The directory to fsync after a rename: "a/b.conf" gives "a", "/b.conf" gives "/", and a bare
// "b.conf" gives ".".
std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes a descriptor, keeping errno.
struct FdCloser {
  int fd;
  ~FdCloser() {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
};

}  // namespace

// The header starts as zeros and is filled after the loop, once the length and the sum are known;
// the sum is over the plain bytes, which is what px_config_decode adds up after unscrambling.
std::string px_config_encode(std::string_view body) {
  std::string image(PX_CONFIG_HEADER_LEN, '\0');
  image.reserve(PX_CONFIG_HEADER_LEN + body.size());
  unsigned char key = px_config_key_start();
  unsigned long sum = 0;
  for (char c : body) {
    unsigned char b = static_cast<unsigned char>(c);
    sum += b;
    image.push_back(static_cast<char>(b ^ key));
    key = px_config_key_next(key);
  }
  image[0] = PX_CONFIG_MARK;
  px_config_letters(px_config_datalen(body.size()), &image[1]);
  px_config_letters(px_config_checksum(sum), &image[5]);
  return image;
}

// Returns PX_CONFIG_READ_OK with the whole file in image, or another READ code with image empty;
// st is filled only once a descriptor is open. With links the name is walked and each link
// recorded, otherwise it is opened directly.
int px_config_read_file(const char *path, std::string &image, struct stat *st, std::vector<wbz::Link> *links,
                        wbz::WalkDir *dir) {
  image.clear();
  struct stat seen;
  const int fd = links ? wbz::open_regular_walked(path, PX_CONFIG_FILE_MAX, &seen, *links, dir)
                       : wbz_fdlib_open_regular(path, WBZ_FDLIB_FOLLOW | WBZ_FDLIB_PROBE, PX_CONFIG_FILE_MAX, &seen);
  if (fd == WBZ_FDLIB_NOTREG) return PX_CONFIG_READ_KIND;
  if (fd == WBZ_FDLIB_TOOBIG) return PX_CONFIG_READ_SIZE;
  if (fd < 0) return PX_CONFIG_READ_OPEN;
  FdCloser closer{fd};
  if (st) *st = seen;
  // One byte past the bound tells a file that grew since.
  image.resize(PX_CONFIG_FILE_MAX + 1);
  size_t got = 0;
  // Reads until end of file or until one byte more than the bound has arrived; short reads just
  // continue.
  while (got < image.size()) {
    const ssize_t r = read(fd, &image[got], image.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      image.clear();
      return PX_CONFIG_READ_IO;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  image.resize(got);
  // A file of exactly PX_CONFIG_FILE_MAX bytes passes; one that grew past the bound after it was
  // opened is refused here.
  if (got > PX_CONFIG_FILE_MAX) {
    image.clear();
    return PX_CONFIG_READ_SIZE;
  }
  return PX_CONFIG_READ_OK;
}

extern "C" {

const char *px_config_read_refusal(int how) {
  switch (how) {
    case PX_CONFIG_READ_KIND: return "is not a regular file";
    case PX_CONFIG_READ_SIZE: return "is longer than a configuration file can be";
    default: return nullptr;
  }
}

unsigned char px_config_key_start(void) { return kKeyStart; }

unsigned char px_config_key_next(unsigned char key) {
  return static_cast<unsigned char>((key + kKeyStep) & kKeyMask);
}

unsigned px_config_datalen(unsigned long nbytes) { return (static_cast<unsigned>(nbytes) ^ kLenConst) & 0xFFFF; }

unsigned px_config_checksum(unsigned long sum) { return (static_cast<unsigned>(sum) ^ kSumConst) & 0xFFFF; }

// Writes four letters, high nibble first, each 'A' plus that nibble: 0x12F0 becomes "BCPA".
void px_config_letters(unsigned value, char out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>('A' + ((value >> (12 - 4 * i)) & 0xF));
}

// Masking with 15 turns any byte into a nibble, so a header of other characters still yields a
// value and fails the length or sum comparison rather than here.
unsigned px_config_unletters(const char in[4]) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 4) | ((static_cast<unsigned>(static_cast<unsigned char>(in[i])) - 'A') & 15);
  return v;
}

int px_config_write_body(const char *path, const char *body, size_t len) {
  if (!path || (!body && len)) {
    errno = EINVAL;
    return -1;
  }
  return px_config_write_checked(path, std::string_view(body ? body : "", len), nullptr);
}

// Builds one "name: value" line per pair, a null name or value written as empty.
int px_config_write_pairs(const char *path, const char *const *names, const char *const *values, int n) {
  try {
    std::string body;
    for (int i = 0; i < n; ++i) {
      body += names[i] ? names[i] : "";
      body += ": ";
      body += values[i] ? values[i] : "";
      body += '\n';
    }
    return px_config_write_body(path, body.data(), body.size());
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

// Returns 0 with a malloc'd body the caller frees, 1 when the mark is missing, 2 on a length
// mismatch, 3 on a sum mismatch, and 4 for missing arguments, a file shorter than the header, or
// no memory; on any nonzero result *plain stays null.
int px_config_decode(const unsigned char *file, size_t len, char **plain, size_t *plain_len) {
  if (!plain || !plain_len) return 4;
  *plain = nullptr;
  *plain_len = 0;
  if (!file || len < 1) return 4;
  if (file[0] != PX_CONFIG_MARK) return 1;
  if (len < PX_CONFIG_HEADER_LEN) return 4;
  unsigned datalen = px_config_unletters(reinterpret_cast<const char *>(file + 1));
  unsigned checksum = px_config_unletters(reinterpret_cast<const char *>(file + 5));
  size_t n = len - PX_CONFIG_HEADER_LEN;
  char *out = static_cast<char *>(malloc(n + 1));
  if (!out) return 4;
  unsigned char key = px_config_key_start();
  unsigned long sum = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = file[PX_CONFIG_HEADER_LEN + i] ^ key;
    sum += b;
    out[i] = static_cast<char>(b);
    key = px_config_key_next(key);
  }
  // The extra NUL lets callers use the body as a C string; plain_len does not count it.
  out[n] = '\0';
  int r = 0;
  // Length is compared before the sum, so a truncated file reports 2 even when its sum differs
  // too.
  if (px_config_datalen(n) != datalen)
    r = 2;
  else if (px_config_checksum(sum) != checksum)
    r = 3;
  if (r) {
    free(out);
    return r;
  }
  *plain = out;
  *plain_len = n;
  return 0;
}

}  // extern "C"

// Returns 0 once the file is replaced, 1 when check refuses the written temporary file and nothing
// is replaced, and -1 with errno otherwise.
int px_config_write_checked(const char *path, std::string_view body, const std::function<bool(const char *)> &check) {
  if (body.size() > PX_CONFIG_BODY_MAX) {
    errno = EFBIG;
    return -1;
  }
  try {
    const std::string image = px_config_encode(body);
    std::string tmp = std::string(path) + ".tmp." + std::to_string(getpid());
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // at the temporary name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = write_all(fd, image.data(), image.size()) && fsync(fd) == 0;
    int saved = errno;
    // A close error counts only when writing succeeded, so errno keeps the first failure.
    if (close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    // What the reader makes of the file on disk decides, before it
    // replaces anything.
    if (ok && check && !check(tmp.c_str())) {
      unlink(tmp.c_str());
      return 1;
    }
    // rename replaces the target in one step, so a reader sees either the old file or the complete
    // new one; on failure the temporary file is removed and the saved errno restored.
    if (!ok || rename(tmp.c_str(), path) != 0) {
      if (ok) saved = errno;
      unlink(tmp.c_str());
      errno = saved;
      return -1;
    }
    // Syncing the directory makes the rename itself durable; a failure here is ignored and the
    // call still returns 0.
    int dfd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    return 0;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}
