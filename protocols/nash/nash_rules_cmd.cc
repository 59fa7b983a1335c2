// nash_rules_cmd: the Envoy "phonenum" command — shows or changes the two dial
// numbers kept in the globals record PHONENUM (an empty number means the
// configured PhoneNumber).
//
// A number set here is dialled later by the engine, so only dialable text is
// accepted: digits and the modem's dial characters, at most 32 of them after
// the cut below.  Anything else is refused before the record is touched.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "px_api_text.h"
#include "px_cmd.h"
#include "px_dll.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

constexpr size_t kNumberMax = 32;

// The configured PhoneNumber, or a mark when there is none.
std::string configured(px_session sess) {
  char *v = px_config_get_by_code(sess->config_context, PX_CONFIG_PHONENUMBER);
  std::string s = v && *v ? v : "(none)";
  free(v);
  return s;
}

bool has_digit(std::string_view s) {
  for (char ch : s) {
    if (ch >= '0' && ch <= '9') return true;
  }
  return false;
}

// A part of the argument as it will be stored: its first 32 characters.
// Every character of the part is checked, so nothing hides past the cut.
enum class Check { Ok, NoDigits, NotDialable };
Check check_number(std::string_view part, std::string &out) {
  out.assign(part.substr(0, kNumberMax));
  for (char ch : part) {
    const char one[2] = {ch, '\0'};
    if (ch == '\0' || !px_nash_dll_dialable(one)) return Check::NotDialable;
  }
  return has_digit(out) ? Check::Ok : Check::NoDigits;
}

px_outcome refuse(px_session sess, Check why) {
  if (why == Check::NoDigits) {
    px_text::set(sess, "text", "invalid phone number -- no digits");
  } else {
    px_text::set(sess, "text", "invalid phone number -- not dialable");
  }
  wbz::log(3, "phonenum: refused a number that cannot be dialled");
  return px_outcome::syntax;
}

px_outcome store(px_session sess) {
  sess->dll.phonenum.valid = PX_DLL_STORE;
  if (px_nash_dllsync_phonenum(sess) != 0) {
    px_text::set(sess, "text", "unable to store the phone numbers");
    sess->dll.phonenum.valid = PX_DLL_LOAD;
    return px_outcome::not_done;
  }
  return px_outcome::ok;
}

px_outcome phonenum(px_session sess, const char *argval) {
  _dll_phonenum &p = sess->dll.phonenum;
  p.valid = PX_DLL_LOAD;
  p.primary[0] = '\0';
  p.secondary[0] = '\0';
  if (px_nash_dllsync_phonenum(sess) != 0) {
    px_text::set(sess, "text", "unable to read the stored phone numbers");
    return px_outcome::not_done;
  }

  if (!argval) {
    const std::string dflt = configured(sess);
    px_text::set(sess, "text", "primary %s, secondary %s", p.primary[0] ? wbz::view(p.primary) : dflt,
                 p.secondary[0] ? wbz::view(p.secondary) : dflt);
    return px_outcome::ok;
  }

  if (wbz_util_strcasecmp(argval, "reset") == 0) {
    p.primary[0] = '\0';
    p.secondary[0] = '\0';
    if (px_outcome r = store(sess); !px_ok(r)) return r;
    px_text::set(sess, "text", "reset phone numbers to configured defaults");
    wbz::log(2, "phonenum: phone numbers reset to the configured default");
    return px_outcome::ok;
  }

  std::string_view arg(argval);
  if (!has_digit(arg)) return refuse(sess, Check::NoDigits);

  // The first ',' separates the primary number from the secondary.
  size_t comma = arg.find(',');
  bool set_primary = comma != 0;
  bool set_secondary = comma != std::string_view::npos && comma + 1 < arg.size();
  std::string primary, secondary;
  if (set_primary) {
    Check c = check_number(arg.substr(0, comma), primary);
    if (c != Check::Ok) return refuse(sess, c);
  }
  if (set_secondary) {
    Check c = check_number(arg.substr(comma + 1), secondary);
    if (c != Check::Ok) return refuse(sess, c);
  }
  if (!set_primary && !set_secondary) return refuse(sess, Check::NoDigits);

  if (set_primary) wbz::copy(p.primary, primary);
  if (set_secondary) wbz::copy(p.secondary, secondary);
  if (px_outcome r = store(sess); !px_ok(r)) return r;
  if (set_primary && set_secondary) {
    px_text::set(sess, "text", "set primary to %s, secondary to %s", wbz::view(p.primary), wbz::view(p.secondary));
    wbz::log(2, "phonenum: primary number set to %s, secondary number set to %s", wbz::view(p.primary),
             wbz::view(p.secondary));
  } else if (set_primary) {
    px_text::set(sess, "text", "set primary to %s", wbz::view(p.primary));
    wbz::log(2, "phonenum: primary number set to %s", wbz::view(p.primary));
  } else {
    px_text::set(sess, "text", "set secondary to %s", wbz::view(p.secondary));
    wbz::log(2, "phonenum: secondary number set to %s", wbz::view(p.secondary));
  }
  return px_outcome::ok;
}

}  // namespace

extern "C" int px_cmd_nash_phonenum(px_session sess, int cmd, const char *argval) {
  return px_cmd_serve(sess, cmd, argval, PX_CMD_PHONENUM, sess->dll.phonenumhandlerslot, "phonenum", phonenum);
}
