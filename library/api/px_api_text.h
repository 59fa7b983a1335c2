/* px_api_text: the session's result text (`apitext`, PX_APITEXT_SIZE bytes),
 * the one channel through which every API call explains what it did.
 *
 * The text is a sequence of pairs, each a key, one blank and the value in
 * braces ("text {no such transaction}"), pairs separated by one blank.
 * The functions below copy keys and values as they are given: they are the
 * writer's sink, reached through px_text (at the end), which shows every
 * value first.
 *
 * Every writer below is bounded: what does not fit is cut at the end of the
 * buffer, and the text is always NUL-terminated.  Each returns 1 when all
 * of its output fit, 0 when it was cut or the session is null.  A null key,
 * value or text counts as empty.
 *
 *   px_apitext_clear(s)            text := ""
 *   px_apitext_set(s, k, v)        text := "k {v}"          (refusals)
 *   px_apitext_add(s, k, v)        append "k {v}", preceded by one blank
 *                                  unless the text is empty or already
 *                                  ends with a blank
 *   px_apitext_append(s, t)        append t verbatim (bare texts, trailing
 *                                  blanks, report lines)
 */
#ifndef PX_API_TEXT_H
#define PX_API_TEXT_H

#include "px_session.h"
#include "tola.h"

#ifdef __cplusplus
extern "C" {
#endif

/* px_textvalue(vsess) and px_errortext(vsess), declared in tola.h, return
 * the session's result text, or null for a null session. */

int px_apitext_clear(px_session sess);
int px_apitext_set(px_session sess, const char *key, const char *value);
int px_apitext_add(px_session sess, const char *key, const char *value);
int px_apitext_append(px_session sess, const char *text);

#ifdef __cplusplus
}

#include <cstring>
#include <string_view>

#include "wbz_out.h"

/* The same through the one writer (wbz_out): the key a literal, the value
 * formatted with every text argument shown and its braces escaped. */
namespace px_text {

/* The text emptied. */
inline int clear(px_session s) { return px_apitext_clear(s); }

inline int set(px_session s, wbz::Literal key, const wbz::Text &value) {
  return px_apitext_set(s, key.s.data(), value.c_str());
}
template <class... A>
int set(px_session s, wbz::Literal key, wbz::Format<A...> format, const A &...args) {
  return set(s, key, wbz::in_pair<A...>(format, args...));
}
inline int add(px_session s, wbz::Literal key, const wbz::Text &value) {
  return px_apitext_add(s, key.s.data(), value.c_str());
}
template <class... A>
int add(px_session s, wbz::Literal key, wbz::Format<A...> format, const A &...args) {
  return add(s, key, wbz::in_pair<A...>(format, args...));
}
/* "key {what}" for a call that failed for a system reason, or "key {what:
 * why}" when there is a reason. */
inline int set_failed(px_session s, wbz::Literal key, wbz::Literal what, std::string_view why) {
  return why.empty() ? set(s, key, wbz::Text(what)) : set(s, key, "%s: %s", wbz::Text(what), why);
}
inline int set_failed(px_session s, wbz::Literal key, wbz::Literal what, int err) {
  return set_failed(s, key, what, err ? strerror(err) : "");
}
/* Appended as it is made: a bare text, a report line. */
inline int append(px_session s, const wbz::Text &text) { return px_apitext_append(s, text.c_str()); }
template <class... A>
int append(px_session s, wbz::Format<A...> format, const A &...args) {
  return append(s, wbz::text<A...>(format, args...));
}

/* The session's result text, and px_initerror: made by this writer, shown
 * as they are. */
wbz::Text of(px_session s);
wbz::Text init_error();

/* Appends a line the programs stored after the writer made it (a status
 * report read back): as it is, but with its card numbers masked, and shown
 * whole as a value when it holds a control byte or no valid UTF-8 (a file
 * that someone else put there). */
int append_stored(px_session s, std::string_view line);

}  // namespace px_text
#endif

#endif
