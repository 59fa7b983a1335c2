/* vital_codec_fields: what the VITAL encoders and decoders share (internal,
 * C++ only): fields cut from a frame without reading past it, and decoded
 * text checked before it is kept. */
#ifndef PX_VITAL_FIELDS_H
#define PX_VITAL_FIELDS_H

#include <string_view>

#include "px_ascii.h"
#include "px_kit.h"
#include "px_xaction.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace px_vital {

/* `n` bytes of `s` from `pos` (fewer at its end; none past it). */
inline std::string_view slice(std::string_view s, size_t pos, size_t n) {
  return pos >= s.size() ? std::string_view() : s.substr(pos, n);
}

/* Text that may go back to the host in a later record and be shown in a
 * result text: no control bytes, no braces. */
inline bool readable(std::string_view v) {
  return px_kit_plain(v) && v.find_first_of("{}") == std::string_view::npos;
}

/* The byte at `pos` as a one-character code ('\0' when missing or not
 * readable). */
inline char code_at(std::string_view msg, size_t pos) {
  if (pos >= msg.size()) return '\0';
  const char c = msg[pos];
  return readable(std::string_view(&c, 1)) ? c : '\0';
}

/* Keeps a decoded field, cut to its array; one that is not readable text
 * is dropped and logged as "<who>: the <what> is not readable text". */
template <size_t N>
void keep(char (&dst)[N], std::string_view v, const char *who, const char *what) {
  if (!readable(v)) {
    wbz::log(4, "%s: the %s is not readable text; dropped", who, what);
    dst[0] = '\0';
    return;
  }
  wbz::copy(dst, v);
}

/* Mail, telephone or electronic-commerce data to send: a transaction type
 * other than none (0) and retail (6), encryption, or a merchant
 * certificate. */
inline bool moto_wanted(const px_xaction_rec &x) {
  return (x.rtype != 0 && x.rtype != 6) || x.encryption != 0 || x.set_merchant[0] != '\0';
}

/* A log line's format for a byte: its value ("0x%02X") and px_ascii name. */
using ByteFormat = wbz::Format<unsigned, const char *>;

/* Logs `fmt` (level 4) with a byte's value and px_ascii name. */
inline void log_byte(ByteFormat fmt, char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  wbz::log(4, fmt, static_cast<unsigned>(u), px_ascii[u]);
}

/* The frame up to (not including) its first ETX; the whole frame when it
 * has none (logged as "<who> got ... when expecting ETX" with its last
 * byte). */
inline std::string_view up_to_etx(std::string_view frame, ByteFormat fmt) {
  const size_t etx = frame.find(static_cast<char>(PX_ETX));
  if (etx == std::string_view::npos) {
    if (!frame.empty()) log_byte(fmt, frame.back());
    return frame;
  }
  return frame.substr(0, etx);
}

/* A reply handed over as a C text: from its STX through its ETX, or up to
 * a NUL byte or `cap` bytes when no ETX comes first. */
inline std::string_view frame_of(const char *buffer, size_t cap) {
  if (!buffer) return std::string_view();
  size_t n = 0;
  while (n < cap && buffer[n] != static_cast<char>(PX_ETX) && buffer[n] != '\0') ++n;
  if (n < cap && buffer[n] == static_cast<char>(PX_ETX)) ++n;
  return std::string_view(buffer, n);
}

}  // namespace px_vital

#endif
