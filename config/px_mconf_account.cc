// px_mconf_account: what kind of configuration is made and for which
// processor: demonstration or real, directory and name, processor,
// merchant number, phone numbers, duplicates, ACH codes, demonstration
// delays.
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "px_config.h"
#include "px_fields.h"
#include "px_fsm_conn.h"
#include "px_mconf.h"
#include "px_mconf_util.h"
#include "wbz_fdlib.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

struct Protocol {
  int category;  // 1 credit cards, 2 check verification, 3 ACH, 0 none
  const char *keyword;
  wbz::Literal name;
};

// Indexed by processor number.
constexpr Protocol kProtocols[] = {
    {0, "", "No protocol"},
    {1, "ETC+", "ETC PLUS (FDR7/ETC7/FDR \"Omaha\"): First Data Corporation"},
    {1, "MAPP", "MAPP: Global Payment Systems \"St. Louis\""},
    {2, "SCAN", "SCAN: ArJay Data Corporation"},
    {2, "TeleCheck", "TeleCheck: TeleCheck International"},
    {1, "demo", "Credit card demo protocol"},
    {1, "VITAL", "VITAL (Visa 2nd generation, K format): Visa / Total System Services"},
    {3, "SWACH", "SWACH: Southwestern Merchant Services"},
    {1, "RBank", "Royal Bank of Canada"},
    {1, "UTF", "UTF: Paymentech Inc."},
    {0, "foo", "foo: Communications test module"},
    {1, "TPS", "TPS4: BancTec Payment Systems"},
    {1, "NOVA", "NOVA: NOVA Information Systems"},
    {1, "NDC", "NDC: Global Payment Systems \"Atlanta\" / NDC"},
    {1, "NOVA-TCP", "NOVA TCP/IP: NOVA Information Systems"},
    {1, "SouthP", "South Platform (FDR \"Nabanco\"): First Data Corporation"},
    {1, "NorthP", "North Platform (FDR \"CES\", \"CardNet\"): First Data Corporation"},
    {1, "Nashville", "Envoy (FDR \"Nashville\"): First Data Corporation"},
    {1, "dialdemo", "Credit card dial-up demo protocol"},
};
constexpr int kProtocolRows = sizeof kProtocols / sizeof kProtocols[0];

struct MenuEntry {
  int row;
  int variant;
};
// The processors this system offers, in the menu's order.
constexpr MenuEntry kMenu[] = {{1, 0}, {15, 0}, {2, 0}, {13, 0}, {6, 0}, {9, 0}, {12, 0}};
constexpr int kMenuEntries = sizeof kMenu / sizeof kMenu[0];

wbz::Literal shown_name(int row, int variant) {
  if (row == 5 && (variant & PX_MCONF_VARIANT_DEMC)) return "Check demo protocol";
  if (row == 6 && variant == 1) return "VITAL TCP/IP (Visa 2nd generation, K format): Visa / Total System Services";
  if (row < 0 || row >= kProtocolRows) return "";
  return kProtocols[row].name;
}

struct MerchantQuestion {
  const char *protocol;  // null: any other
  wbz::Literal text;
};
constexpr MerchantQuestion kMerchantQuestions[] = {
    {"MAPP", "What is your MAPP Terminal ID? This will generally be the letters \"PC\" followed by a string of digits.\n"},
    {"NDC", "What is your NDC merchant ID? This will be a number, between two and fifteen digits long.\n"},
    {"NOVA",
     "What is your NOVA terminal ID? This will be a number, up to sixteen digits long. (It can be found on your "
     "NOVA merchant tear sheet, near the bottom left, under the heading \"Terminalid\".)\n"},
    {"NOVA-TCP",
     "What is your NOVA terminal ID? This will be a number, up to sixteen digits long. (It can be found on your "
     "NOVA merchant tear sheet, near the bottom left, under the heading \"Terminalid\".)\n"},
    {"Nashville", "What is your Merchant ID? This will be a number, up to eleven digits long.\n"},
    {"ETC+", "What is your ETC+ merchant number?\n"},
    {"VITAL",
     "What is your VITAL terminal ID? This will be a twelve-digit number. (This is *not* the same as your "
     "four-digit terminal *number*.)\n"},
    {"RBank", "What is your Royal Bank Merchant ID? This will be a thirteen-digit number.\n"},
    {"UTF", "What is your Paymentech Merchant Number? This will be a twelve-digit number.\n"},
    {"SCAN", "What is your SCAN terminal ID? This will generally be a eight-digit number.\n"},
    {"TeleCheck",
     "What is your TeleCheck terminal ID? This will generally be a eight-digit number. Do not enter \"B-\" at "
     "the beginning.\n"},
    {"SWACH", "What is your ACH merchant number? This will generally be a nine-digit number.\n"},
    {nullptr, "What is the number of your merchant account?\n"},
};

constexpr const char *kDefaultDir = "/var/local/tola";
constexpr const char *kDefaultName = "tola";
constexpr size_t kNameMax = 64;

// The directory may hold the configuration: not the installation directory,
// and a file can be created in it (a uniquely named one, made exclusively
// and removed again).
bool directory_ok(const std::string &dir) {
  struct stat st;
  const std::string probe = dir + "/tola_configure";
  if (lstat(probe.c_str(), &st) == 0) {
    px_mconf_printstr(
        "That directory seems to be the installation directory, not the configuration directory. You must enter "
        "the same configuration directory you used when you installed TOLA.\n");
    return false;
  }
  // errno is read only after lstat has failed. ENOENT is the expected case: the probe is absent.
  // Any other error, such as EACCES or ENOTDIR, means the directory itself cannot be examined. The
  // code copies errno into e before printing, so the printing cannot change the reported code.
  if (errno != ENOENT) {
    const int e = errno;
    wbz::say(stdout, "The directory %s cannot be accessed.\n", dir);
    wbz::say(stdout, "(Error code %d: %s.)\n", e, strerror(e));
    return false;
  }
  // mkostemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer.
  // It creates the file exclusively, so no existing file is opened or truncated. O_CLOEXEC keeps
  // the descriptor out of any child program.
  std::string test = dir + "/testfile.XXXXXX";
  const int fd = mkostemp(test.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    wbz::say(stdout, "The directory %s cannot be written to.\n", dir);
    wbz::say(stdout, "(Error code %d: %s.)\n", e, strerror(e));
    return false;
  }
  // The test file is closed and removed at once, because only the ability to create a file matters
  // here.
  close(fd);
  unlink(test.c_str());
  return true;
}

// The directory named from the root: a relative answer is taken from the
// current directory ("." components and doubled slashes dropped), so that
// every program of the configuration finds the same queues wherever it is
// started.  "" when the current directory cannot be had.
std::string absolute_dir(const std::string &dir) {
  // An absolute answer is returned unchanged, even when it has "." parts. An empty answer reads
  // the string's terminating null here, so it goes on to become the current directory itself.
  if (dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return "";
  std::string out = cwd;
  // When the current directory is the root, out is cleared so that joining gives "/q" rather than
  // "//q". An empty result is turned back into "/" at the end.
  if (out == "/") out.clear();
  // The loop runs while at <= dir.size() so the part after the last slash is also taken. Example:
  // the current directory is "/home/u" and the answer is "./q//r/". The parts are ".", "q", "",
  // "r" and "", which gives "/home/u/q/r". A ".." part is kept as typed.
  for (size_t at = 0; at <= dir.size();) {
    size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    const std::string part = dir.substr(at, slash - at);
    if (!part.empty() && part != ".") out += "/" + part;
    at = slash + 1;
  }
  return out.empty() ? "/" : out;
}

// A path in a command shown to be typed: quoted for the shell unless it
// holds only characters that need none (its control bytes are refused
// before; any other byte not UTF-8 is shown escaped all the same).
wbz::Text shell_word(const std::string &path) {
  // The character test runs on the shown form of the path. A path such as /var/local/x goes out
  // bare, while one with a space goes out single-quoted.
  if (wbz::shown(path).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%") == std::string::npos)
    return wbz::value(path);
  wbz::Text out = wbz::text("'");
  // Each single quote in the path ends the quoted run, adds an escaped quote and reopens the run.
  // Example: it's gives 'it'\''s', which a shell reads back as the same word.
  for (size_t at = 0;;) {
    const size_t quote = path.find('\'', at);
    out += wbz::value(std::string_view(path).substr(at, quote == std::string::npos ? std::string::npos : quote - at));
    if (quote == std::string::npos) break;
    out += wbz::text("'\\''");
    at = quote + 1;
  }
  return out + wbz::text("'");
}

// The login name of a user, or its number when it has none.
std::string user_name(uid_t uid) {
  // getpwuid returns null when the user has no password entry, so the number itself is shown
  // instead.
  const struct passwd *pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

// Programs that root starts read a configuration only as px_init judges
// it as root: every symbolic link the walk to its directory goes through
// belongs to root or to the user, and so does the directory, which no one
// else may write (px_config_dir_trust).  When `dir` fails that rule, says
// so and what to change.  The dialogue goes on all the same: a
// configuration that only the user's own programs use needs none.
void tell_roots_rule(const std::string &dir) {
  wbz::Walked walked;
  std::vector<wbz::Link> links;
  struct stat st;
  // If the walk or the fstat of its final descriptor fails, nothing is said, because no verdict
  // can be reached.
  if (wbz::walk(dir.c_str(), walked, links) != 0 || fstat(walked.end.get(), &st) != 0) return;
  const uid_t me = getuid();
  const std::string user = user_name(me);
  bool told = false;
  for (const wbz::Link &link : links) {
    // A link owned by root or by the current user passes. Each other link gets its own message.
    // The message uses chown -h, which changes the owner of the link itself rather than of its
    // target.
    if (link.owner == 0 || link.owner == me) continue;
    wbz::say(stdout,
             "Programs that root starts will not use a configuration in %s: it is reached through the link %s, "
             "which belongs to %s, neither root nor %s.\nTo let them, have root run: chown -h %s %s\n",
             dir, link.path, user_name(link.owner), user, user, shell_word(link.path));
    told = true;
  }
  // When the walk ends at something other than a directory, it is counted as trusted, so only a
  // directory's verdict can produce advice below.
  const int trust = S_ISDIR(st.st_mode) ? px_config_dir_trust(&st, me) : PX_CONFIG_DIR_TRUSTED;
  if (trust == PX_CONFIG_DIR_OWNER) {
    // Whether its mode alone is refused too, once its owner is right.
    struct stat owned = st;
    // A copy of the stat with the user as owner is judged again. The chmod advice is added only
    // when the mode would still be refused after the suggested chown.
    owned.st_uid = me;
    const bool writable = px_config_dir_trust(&owned, me) == PX_CONFIG_DIR_WRITABLE;
    wbz::say(stdout,
             "Programs that root starts will not use a configuration in %s: it belongs to %s, neither root nor "
             "%s.\nTo let them, have root run: chown %s %s\n",
             dir, user_name(st.st_uid), user, user, shell_word(dir));
    if (writable) wbz::say(stdout, "and then run: chmod go-w %s\n", shell_word(dir));
    told = true;
  } else if (trust == PX_CONFIG_DIR_WRITABLE) {
    wbz::say(stdout,
             "Programs that root starts will not use a configuration in %s: its group or others may write it "
             "(mode %04o).\nTo let them, run: chmod go-w %s\n",
             dir, static_cast<unsigned>(st.st_mode & 07777), shell_word(dir));
    told = true;
  }
  // The blank line separating the advice from what follows is printed only when some advice was
  // given.
  if (told) wbz::say(stdout, "\n");
}

// Rules are checked in order, and the first failing rule's message is returned; an empty Text
// means the name is accepted. Example: "..x" is refused for beginning with a dot, and "a..b" for
// containing "..". The size limit counts bytes, so a multibyte character counts more than once
// toward 64.
wbz::Text check_name(std::string &name) {
  // The name is a file name that shows on terminals.
  if (wbz_util_has_control(name)) return wbz::text("A configuration name cannot hold control characters.\n");
  if (name.find('/') != std::string::npos) return wbz::text("You cannot use slashes in a configuration name.\n");
  if (name.size() > kNameMax) return wbz::text("A configuration name cannot be more than 64 characters.\n");
  if (name[0] == '.') return wbz::text("A configuration name cannot begin with a dot.\n");
  if (name.find("..") != std::string::npos) return wbz::text("A configuration name cannot contain \"..\".\n");
  return {};
}

wbz::Text check_phone(std::string &number) {
  // px_fsm_dialable alone decides whether the number is accepted. The message only describes the
  // rule to the user.
  if (px_fsm_dialable(number)) return {};
  return wbz::text(
      "A phone number can hold at most 32 characters: digits and the dialing characters - , ( ) * # W P T.\n");
}

// Only "NN" or "NN/NN" is accepted. The size test runs first, so two(at) never reads past the end.
// Example: "27/37" and "27" pass, but "27 / 37" (size 7) and "7" are refused. Spaces are not
// stripped here.
wbz::Text check_achcodes(std::string &codes) {
  auto two = [&](size_t at) { return isdigit(static_cast<unsigned char>(codes[at])) && isdigit(static_cast<unsigned char>(codes[at + 1])); };
  if ((codes.size() == 2 && two(0)) || (codes.size() == 5 && two(0) && codes[2] == '/' && two(3))) return {};
  return wbz::text("You must enter a two-digit number, or two two-digit numbers separated by a slash.\n");
}

// The field strings are in milliseconds, as written into the configuration. dial and hangup hold
// one value, and transaction holds "min,max". Example: the dial-up row's "20000" is the 20 seconds
// shown in times.
struct Speed {
  const char *name;
  const char *times;
  const char *dial;
  const char *transaction;
  const char *hangup;
};
// The last entry asks.
constexpr Speed kSpeeds[] = {
    {"Dial-up", "20 / 4-6 / 10", "20000", "4000,6000", "10000"},
    {"Leased Line", " 0 / 4-6 / 0", "0", "4000,6000", "0"},
    {"Instantaneous", " 0 / 0 / 0 (unrealistic, but possibly handy)", "", "", ""},
    {"Customize delays", "", nullptr, nullptr, nullptr},
};
// px_mconf_ask_demodelays treats the last entry as the custom choice through choice <
// kSpeedEntries. That entry must stay last, because its null fields are never written.
constexpr int kSpeedEntries = sizeof kSpeeds / sizeof kSpeeds[0];

// Even indexes ask for a minimum and odd indexes for the maximum of the same delay; secs uses the
// same layout.
constexpr wbz::Literal kDelayPrompts[] = {
    "How long should the minimum dial-connect delay be, in seconds?",
    "How long should the maximum dial-connect delay be?",
    "How long should the minimum transaction delay be?",
    "How long should the maximum transaction delay be?",
    "How long should the minimum hangup delay be?",
    "How long should the maximum hangup delay be?",
};

// The six custom delays in seconds; false when "." at the first one.
bool ask_custom_delays(int secs[6]) {
  // i advances only on an accepted answer. A "." steps back and asks the previous question again.
  // At the first question it ends the dialogue instead.
  for (int i = 0; i < 6;) {
    px_mconf_printstr(wbz::Text(kDelayPrompts[i]));
    wbz::say(stdout, "\n");
    px_mconf_printstr(i % 2 == 0 ? wbz::text("(The default is zero.)\n")
                                 : wbz::text("(The default is the same as the minimum.)\n"));
    std::string answer = px_mconf_readline("Enter number, or Return for default, or . by itself to back up.");
    // The answer is cut to the length px_packnonwhite returns before any comparison.
    answer.resize(static_cast<size_t>(px_packnonwhite(answer.data())));
    if (answer == ".") {
      if (i == 0) return false;
      --i;
      continue;
    }
    long v;
    if (answer.empty()) {
      // A Return on a maximum copies the minimum just given. secs[i - 1] is always set here,
      // because an odd i is reached only after its even predecessor was accepted.
      v = i % 2 == 0 ? 0 : secs[i - 1];
    } else {
      // strtol stops at the first non-digit, so "5s" gives 5 and "abc" gives 0.
      v = strtol(answer.c_str(), nullptr, 10);
      if (v < 0) {
        wbz::say(stdout, "The delay must be zero or greater.\n");
        continue;
      }
      // Kept in milliseconds in an int by the library.
      if (v > INT_MAX / 1000) {
        // With a 32-bit int the limit is 2147483 seconds. Keeping to it lets the millisecond
        // products in px_mconf_ask_demodelays stay in range.
        wbz::say(stdout, "The delay cannot be more than %d seconds.\n", INT_MAX / 1000);
        continue;
      }
    }
    secs[i] = static_cast<int>(v);
    wbz::say(stdout, "\n");
    ++i;
  }
  return true;
}

// Gives "4-6" for a range, or a single number such as "0" when both ends are equal, matching the
// style of the menu's times.
std::string span(int lo, int hi) {
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

}  // namespace

void px_mconf_print_protocol(int row, int variant) { wbz::say(stdout, wbz::Text(shown_name(row, variant))); }

void px_mconf_ask_demo() {
  px_mconf_printstr("Do you want to configure TOLA for the free demo, or a working merchant account?");
  wbz::say(stdout, "\n");
  const int yes = px_mconf_yesorno("Enter Y to use the demo configuration, N for a real configuration, or . to exit:");
  wbz::say(stdout, "\n");
  // A negative answer from px_mconf_yesorno is the ".", which goes back through px_mconf_backup
  // without recording anything.
  if (yes < 0) return px_mconf_backup();
  px_mconf_record(PX_MCONF_DEMO, yes ? "1" : "0");
}

void px_mconf_ask_location() {
  // The directory and the name are each asked only while unanswered, so re-entering this function
  // asks only what is still missing.
  if (!px_mconf_answered(PX_MCONF_DIR)) {
    px_mconf_printstr(
        "Where do you want to place the TOLA configuration files and transaction queues? This should be a "
        "directory name which is writable by the current user.\n");
    wbz::say(stdout, "The default is \"%s\".\n", kDefaultDir);
    for (;;) {
      auto dir = px_mconf_ask_value({"Enter directory, or Return for default value, or . by itself to back up.",
                                     kDefaultDir});
      if (!dir) return;
      // When absolute_dir returns "", the errno reported is the one left by its failed getcwd.
      const std::string full = absolute_dir(*dir);
      if (full.empty()) {
        const int e = errno;
        wbz::say(stdout, "The directory %s cannot be accessed.\n", *dir);
        wbz::say(stdout, "(Error code %d: %s.)\n", e, strerror(e));
        continue;
      }
      // Its name goes into the file as one line, read back as it was.
      if (wbz_util_has_control(full)) {
        wbz::say(stdout,
                 "The name of the directory %s holds control characters; a configuration cannot name it. Please "
                 "choose another directory.\n",
                 full);
        continue;
      }
      // The check runs on the name as typed, while the full name is what gets recorded and advised
      // on.
      if (!directory_ok(*dir)) continue;
      if (full != *dir)
        wbz::say(stdout, "The full name of the directory %s is %s; the configuration uses it.\n", *dir, full);
      wbz::say(stdout, "The directory %s seems to be ok.\n\n", full);
      // The advice about programs started by root is only printed. The directory is recorded
      // either way.
      tell_roots_rule(full);
      px_mconf_record(PX_MCONF_DIR, full);
      break;
    }
  }
  if (!px_mconf_answered(PX_MCONF_NAME)) {
    px_mconf_printstr("What do you want to name this configuration? This should be a short name.\n");
    wbz::say(stdout, "The default is \"%s\".\n", kDefaultName);
    px_mconf_question q{"Enter name, or Return for default value, or . by itself to back up.", kDefaultName};
    q.check = check_name;
    auto name = px_mconf_ask_value(q);
    if (!name) return;
    wbz::say(stdout, "The configuration shall be named %s.\n\n", *name);
    px_mconf_record(PX_MCONF_NAME, *name);
  }
}

void px_mconf_ask_protocol() {
  // A demo configuration sets the protocol to "demo" with variant 0, without showing the menu.
  if (config_data.demo) {
    config_data.variant = 0;
    px_mconf_setfield(PX_CONFIG_CLEARINGPROTOCOL, "demo");
    return;
  }
  px_mconf_printstr("Which protocol and merchant processor will you be using?\n\n");
  int category = 0;
  // A heading is printed whenever an entry's category differs from the previous entry's. Entries
  // of one category must therefore stay adjacent to share one heading. kHeadings is indexed by
  // category, 0 to 3.
  for (int i = 0; i < kMenuEntries; ++i) {
    const int c = kProtocols[kMenu[i].row].category;
    if (c != category) {
      static constexpr wbz::Literal kHeadings[] = {"", "Credit card clearing protocols:\n",
                                                   "Check verification protocols:\n",
                                                   "Automatic Clearing House protocols:\n"};
      wbz::say(stdout, wbz::Text(kHeadings[c]));
      category = c;
    }
    // The numbers shown are menu positions, not rows of kProtocols. Example: entry 2 is row 15.
    wbz::say(stdout, "  %d: ", i + 1);
    px_mconf_print_protocol(kMenu[i].row, kMenu[i].variant);
    wbz::say(stdout, "\n");
  }
  wbz::say(stdout, "\n");
  const int choice = px_mconf_menu(kMenuEntries);
  if (choice == 0) return px_mconf_backup();
  const MenuEntry &e = kMenu[choice - 1];
  config_data.variant = e.variant;
  // The keyword recorded here is the spelling that px_mconf_protocol_is is later asked about
  // throughout this file.
  px_mconf_record(PX_CONFIG_CLEARINGPROTOCOL, kProtocols[e.row].keyword);
  px_mconf_print_protocol(e.row, e.variant);
  wbz::say(stdout, ".\n\n");
}

void px_mconf_ask_merchantno() {
  if (config_data.demo) return px_mconf_setfield(PX_CONFIG_MERCHANTNO, "demo");
  const MerchantQuestion *q = kMerchantQuestions;
  while (q->protocol && !px_mconf_protocol_is(q->protocol)) ++q;
  px_mconf_printstr(wbz::Text(q->text));
  auto number = px_mconf_ask_value({"Enter number, or . by itself to back up."});
  if (!number) return;
  px_mconf_record(PX_CONFIG_MERCHANTNO, *number);
  wbz::say(stdout, "\n");
}

void px_mconf_ask_phone() {
  // Without a modem, the phone field gets the marker "NoModem" and the settlement number is left
  // empty.
  if (config_data.demo || config_data.tcp) {
    px_mconf_setfield(PX_CONFIG_PHONENUMBER, "NoModem");
    px_mconf_setfield(PX_CONFIG_PHONENUMBERSETTLE, "");
    return;
  }
  // The group starts with the first number also when a back-up cleared
  // only the second: the first is asked afresh, and a "." there goes back
  // to the question before the group.
  if (px_mconf_answered(PX_CONFIG_PHONENUMBER)) px_mconf_forget(PX_CONFIG_PHONENUMBER);
  // Only VITAL asks for a second, settlement number. Every other protocol records an empty one.
  const bool vital = px_mconf_protocol_is("VITAL");
  px_mconf_printstr(vital ? wbz::text("What is the authorization phone number of your merchant processor? (You "
                                      "should have two, one for authorization and one for settlement; enter the "
                                      "first.)\n")
                          : wbz::text("What is the phone number of your merchant processor?\n"));
  px_mconf_question q{"Enter number, or . by itself to back up."};
  q.check = check_phone;
  auto number = px_mconf_ask_value(q);
  if (!number) return;
  px_mconf_record(PX_CONFIG_PHONENUMBER, *number);
  wbz::say(stdout, "\n");
  if (!vital) return px_mconf_setfield(PX_CONFIG_PHONENUMBERSETTLE, "");
  px_mconf_printstr("What is the settlement phone number of your merchant processor?\n");
  // The same question, with the same phone check, is reused for the settlement number.
  auto settle = px_mconf_ask_value(q);
  if (!settle) return;
  px_mconf_record(PX_CONFIG_PHONENUMBERSETTLE, *settle);
  wbz::say(stdout, "\n");
}

void px_mconf_ask_duplicates() {
  // Only MAPP and NDC ask about duplicates; any other protocol gets FORCE set to "True" without a
  // question.
  if (!px_mconf_protocol_is("MAPP") && !px_mconf_protocol_is("NDC"))
    return px_mconf_setfield(PX_CONFIG_FORCE, "True");
  px_mconf_printstr(
      "Do you want your credit card processor to accept duplicate transactions (same value, same card number)? "
      "If you answer \"yes\", it is possible that you will encounter more chargebacks. If you answer \"no\", it "
      "is possible that you will lose some charges, because the acquirer rejects apparent duplicates as "
      "erroneous.\n");
  const int yes = px_mconf_yesorno("Enter Y or N, or . to back up:");
  wbz::say(stdout, "\n");
  if (yes < 0) return px_mconf_backup();
  px_mconf_record(PX_CONFIG_FORCE, yes ? "True" : "False");
  px_mconf_printstr(yes ? wbz::text("Duplicate transactions will always be accepted.\n\n")
                        : wbz::text("Duplicate transactions will be considered errors.\n\n"));
}

void px_mconf_ask_ach() {
  // For any protocol but SWACH, both ACH fields are cleared.
  if (!px_mconf_protocol_is("SWACH")) {
    px_mconf_setfield(PX_CONFIG_TRANSACTIONCODE, "");
    px_mconf_setfield(PX_CONFIG_TAXPAYERID, "");
    return;
  }
  if (!px_mconf_answered(PX_CONFIG_TRANSACTIONCODE)) {
    px_mconf_printstr(
        "What ACH transaction codes will you be performing? If you are doing transactions on both demand-deposit "
        "and savings accounts, enter both numbers separated by a slash. (For example, \"27/37\" if you will be "
        "doing debits on DDA/savings accounts.)\n");
    px_mconf_question q{"Enter number(s), or . by itself to back up."};
    q.check = check_achcodes;
    auto codes = px_mconf_ask_value(q);
    if (!codes) return;
    px_mconf_record(PX_CONFIG_TRANSACTIONCODE, *codes);
    wbz::say(stdout, "\n");
  }
  if (!px_mconf_answered(PX_CONFIG_TAXPAYERID)) {
    px_mconf_printstr("What is your business's taxpayer ID?\n");
    auto id = px_mconf_ask_value({"Enter number, or . by itself to back up."});
    if (!id) return;
    px_mconf_record(PX_CONFIG_TAXPAYERID, *id);
    wbz::say(stdout, "\n");
  }
}

void px_mconf_ask_demodelays() {
  // Delays are asked only for a demo whose variant has the DELAYS bit. Otherwise all three delay
  // fields are cleared.
  if (!config_data.demo || !(config_data.variant & PX_MCONF_VARIANT_DELAYS)) {
    px_mconf_setfield(PX_CONFIG_DEMODELAYDIAL, "");
    px_mconf_setfield(PX_CONFIG_DEMODELAYTRANSACTION, "");
    px_mconf_setfield(PX_CONFIG_DEMODELAYHANGUP, "");
    return;
  }
  px_mconf_printstr(
      "The demo configuration will mimic the speed of a real connection, by introducing appropriate delays. What "
      "sort of connection do you wish to mimic?\n\n");
  px_mconf_printstr("(Times shown are in seconds: dial-connect time / time per transaction / hangup time.)\n\n");
  for (int i = 0; i < kSpeedEntries; ++i)
    wbz::say(stdout, "%d: %-14s %s\n", i + 1, kSpeeds[i].name, kSpeeds[i].times);
  wbz::say(stdout, "\n");
  const int choice = px_mconf_menu(kSpeedEntries);
  if (choice == 0) return px_mconf_backup();
  const Speed &s = kSpeeds[choice - 1];
  wbz::say(stdout, "%s.\n\n", s.name);
  // A fixed row writes its strings as they stand. The group is then registered with
  // px_mconf_pushundo under its first field, as the custom path also does.
  if (choice < kSpeedEntries) {
    px_mconf_setfield(PX_CONFIG_DEMODELAYDIAL, s.dial);
    px_mconf_setfield(PX_CONFIG_DEMODELAYTRANSACTION, s.transaction);
    px_mconf_setfield(PX_CONFIG_DEMODELAYHANGUP, s.hangup);
    return px_mconf_pushundo(PX_CONFIG_DEMODELAYDIAL);
  }
  int secs[6] = {0, 0, 0, 0, 0, 0};
  // A "." at the first custom delay returns without writing any field.
  if (!ask_custom_delays(secs)) return;
  wbz::say(stdout,
           "The dial-connect delay is %s seconds;\nthe transaction delay is %s seconds;\nthe hangup delay is %s "
           "seconds.\n\n",
           span(secs[0], secs[1]), span(secs[2], secs[3]), span(secs[4], secs[5]));
  const int codes[] = {PX_CONFIG_DEMODELAYDIAL, PX_CONFIG_DEMODELAYTRANSACTION, PX_CONFIG_DEMODELAYHANGUP};
  for (int k = 0; k < 3; ++k) {
    // Each field gets "min,max" in milliseconds. Example: secs {20, 20, 4, 6, 10, 10} gives
    // "20000,20000", "4000,6000" and "10000,10000". The products fit in int because each value was
    // capped at INT_MAX / 1000.
    const std::string ms = std::to_string(secs[2 * k] * 1000) + "," + std::to_string(secs[2 * k + 1] * 1000);
    px_mconf_setfield(codes[k], ms.c_str());
  }
  px_mconf_pushundo(PX_CONFIG_DEMODELAYDIAL);
}
