/* southp_codec_fields: what the South Platform encoders share (internal, C++
 * only): the frame's header and numbered fields, and the values computed
 * the same way in several messages (entry mode, expiry, date and time). */
#ifndef PX_SOUTHP_FIELDS_H
#define PX_SOUTHP_FIELDS_H

#include <ctime>
#include <string>
#include <string_view>

#include "px_ctype.h"
#include "px_kit.h"
#include "px_xaction.h"
#include "wbz_util.h"

namespace px_southp {

inline constexpr std::string_view kOnlineHeader = "33312020";
inline constexpr std::string_view kBatchHeader = "33321020";

/* One field: FS, its two-character number, the value (which must not hold
 * a control byte). */
inline px_kit_writer &field(px_kit_writer &w, std::string_view number, std::string_view value) {
  return w.fs().text(number).plain(value);
}

/* STX, "NB.", the merchant number and device id, fields "00" and "01". */
inline px_kit_writer &begin(px_kit_writer &w, const px_session_rec &s, std::string_view header, std::string_view type) {
  w.stx().text("NB.").plain(wbz::view(s.mercid)).plain(wbz::view(s.devid));
  field(w, "00", header);
  return field(w, "01", type);
}

/* The terminal reads cards: EntryCapabilities begins with 'S'. */
inline bool swipes(const px_session_rec &s) { return s.entrycap[0] == 'S'; }

inline bool has_track(const px_xaction_rec &x) { return x.track1[0] != '\0' || x.track2[0] != '\0'; }

/* Field "16": swiped or keyed, mail or telephone order, the terminal. */
inline std::string entry_mode(const px_session_rec &s, const px_xaction_rec &x) {
  std::string m(4, '0');
  m[0] = swipes(s) && has_track(x) ? '2' : '1';
  m[1] = s.industry[0] == 'D' ? '8' : '0';
  m[3] = swipes(s) ? '2' : '9';
  return m;
}

/* Field "09": the expiry MMYY as YYMM; false unless it is four digits. */
inline bool expiry(const px_xaction_rec &x, std::string *out) {
  const std::string_view e = wbz::view(x.acc.card.edate);
  if (e.size() != 4) return false;
  for (char c : e)
    if (c < '0' || c > '9') return false;
  *out = std::string(e.substr(2, 2)) + std::string(e.substr(0, 2));
  return true;
}

/* Fields "17" (MMDDYY) and "18" (hhmmss) of `t` in local time; nothing
 * when the local time cannot be made. */
inline px_kit_writer &date_time(px_kit_writer &w, time_t t, bool with_time = true) {
  std::string date, hms;
  if (!px_kit_date(t, "%m%d%y", &date) || !px_kit_date(t, "%H%M%S", &hms)) return w;
  field(w, "17", date);
  if (with_time) field(w, "18", hms);
  return w;
}

/* Cents, "%03d"; false for a negative amount. */
inline bool cents(long long amount, std::string *out) {
  if (amount < 0) return false;
  *out = std::to_string(amount);
  if (out->size() < 3) out->insert(0, 3 - out->size(), '0');
  return true;
}

inline int card_type(const px_xaction_rec &x) { return px_util_issuer(x.acc.card.num); }

}  // namespace px_southp

#endif
