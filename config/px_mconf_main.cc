// px_mconf_main: tola_configure's frame: command line, banner,
// introduction, user check, the record of answers, the back-up chain, the
// dispatcher, ConfigConnection and the end of the run.
#include "px_mconf.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "px_fields.h"
#include "px_mconf_util.h"
#include "wbz_util.h"

// The session's one record of answers, indexed by field number, with the derived flags variant,
// tcp and demo kept beside the fields by px_mconf_setfield and clear_field.
px_mconf_data config_data;
// Replaced by argv[0] in px_mconf_main when one is given, and used in the usage text and the
// passwd lookup message.
const char *px_mconf_progname = "tola_configure";
// Set only by the -p argument in px_mconf_main.
bool px_mconf_skip_porttest = false;

namespace {

// The back-up stack holds at most kUndoRoom field numbers; px_mconf_pushundo ends the run rather
// than overflow it, and undo_count is the number of live entries.
constexpr size_t kUndoRoom = 40;
int undo_stack[kUndoRoom];
size_t undo_count = 0;

// The order in which a back-up clears: the popped field and all after it.
constexpr int kChain[] = {46, 44, 43, 14, 8,  4,  31, 16, 7,  1,  2,  3,  15, 29, 30, 28, 33, 26, 27,
                          19, 20, 17, 18, 21, 23, 24, 25, 10, 9,  38, 39, 40, 36, 37, 34, 41, 13};

// The numbers that questions push.
bool pushable(int f) {
  // Fields that a question group records itself; together with the merchant-data fields, these are
  // the only numbers px_mconf_backup accepts as the popped entry.
  static constexpr int kPushed[] = {46, 44, 43, 14, 8, 4, 31, 16, 7, 1, 15, 29, 30, 38, 36, 37, 34, 41};
  return std::find(std::begin(kPushed), std::end(kPushed), f) != std::end(kPushed) ||
         std::find(std::begin(px_mconf_merchant_fields), std::end(px_mconf_merchant_fields), f) !=
             std::end(px_mconf_merchant_fields);
}

// A lasting empty string, so px_mconf_value can return a reference even for a field with no
// answer.
const std::string kEmpty;

// True as soon as one listed field has no answer; an empty list gives false.
bool any_unanswered(std::initializer_list<int> fields) {
  for (int f : fields)
    if (!px_mconf_answered(f)) return true;
  return false;
}

// One dispatcher entry: a predicate saying the group still has work and the function that asks it.
// The captureless lambdas in kRows convert to these plain function pointers.
struct Row {
  bool (*due)();
  void (*group)();
};

// The dispatcher's table: the first row that is due runs.
const Row kRows[] = {
    {[] { return any_unanswered({46}); }, px_mconf_ask_demo},
    {[] { return any_unanswered({44, 43}); }, px_mconf_ask_location},
    {[] { return any_unanswered({14}); }, px_mconf_ask_protocol},
    {[] { return any_unanswered({8}); }, px_mconf_ask_merchantno},
    {[] { return any_unanswered({4, 31}); }, px_mconf_ask_phone},
    {[] { return any_unanswered({16}); }, px_mconf_ask_duplicates},
    {[] { return any_unanswered({7}); }, px_mconf_ask_port},
    {[] { return any_unanswered({1, 2, 3}); }, px_mconf_ask_modemstrings},
    {[] { return any_unanswered({15}); }, px_mconf_ask_baudrate},
    {[] { return any_unanswered({29, 30}); }, px_mconf_ask_ach},
    {[] {
       // Due while any merchant-data field lacks an answer; the merchant groups preset the fields
       // they do not ask to "" so this row can finish.
       for (int f : px_mconf_merchant_fields)
         if (!px_mconf_answered(f)) return true;
       return false;
     },
     px_mconf_ask_merchantdata},
    {[] { return any_unanswered({38, 39, 40}); }, px_mconf_ask_demodelays},
    {[] { return any_unanswered({36}); }, px_mconf_ask_entrycaps},
    {[] { return any_unanswered({37}); }, px_mconf_ask_taxexempt},
    {[] { return any_unanswered({34}); }, px_mconf_ask_comment},
    {[] { return any_unanswered({41}); }, px_mconf_ask_issuermagic},
};

void banner() {
  // The version numbers come from the PX_MCONF_MAJOR and PX_MCONF_MINOR macros.
  px_mconf_print_banner(wbz::text("   Configuration Program for TOLA %d.%d\n", PX_MCONF_MAJOR, PX_MCONF_MINOR));
}

void intro() {
  px_mconf_printstr(
      "This program creates the configuration file for TOLA functions. Before you continue, you will require the "
      "following information:\n"
      "  1: The clearing protocol you will be using. This may be MAPP, ETC+, or any of the other protocols which "
      "TOLA supports. There is also a demo protocol; if you have downloaded the free demo of TOLA, you will be "
      "using the demo protocol.\n"
      "  2: The unique number which identifies you to the clearing house. This may be your merchant account "
      "number or a terminal id number, depending on what protocol you will be using. This number will be "
      "supplied when you set up your merchant account.\n"
      "  3: Your modem type, and the serial port your modem is attached to. You will also need modem "
      "configuration strings. (We can supply modem configuration strings for many popular modems.)\n"
      "  4: The location of your data directory. This is where the configuration file and data directories "
      "will be placed.\n"
      "  5: Other information as needed for particular protocols. This information will generally be supplied "
      "when you set up your merchant account.\n"
      "\n"
      "We supply a worksheet which you can use to organize all this information, including the details for "
      "each protocol. See the file \"setup.txt\" in the TOLA installation directory.\n\n");
}

// Clears one answer together with the flags derived from it, so a back-up over the protocol or
// demo question leaves no stale variant, tcp or demo value behind.
void clear_field(int f) {
  config_data.field[static_cast<size_t>(f)].reset();
  if (f == PX_CONFIG_CLEARINGPROTOCOL) {
    config_data.variant = 0;
    config_data.tcp = 0;
  }
  if (f == PX_MCONF_DEMO) config_data.demo = 0;
}

}  // namespace

void px_mconf_setfield(int field, const char *value) {
  // Numbers outside 0 to PX_MCONF_FIELDS-1 are ignored silently; a null value clears the slot.
  if (field < 0 || field >= PX_MCONF_FIELDS) return;
  auto &slot = config_data.field[static_cast<size_t>(field)];
  if (!value) {
    slot.reset();
  } else if (field == PX_CONFIG_CLEARINGPROTOCOL && (config_data.variant & PX_MCONF_VARIANT_DEMC) &&
             strcmp(value, "demo") == 0) {
    // With the DEMC variant bit set, a "demo" protocol answer is stored as "demc"; any other text
    // is stored as given.
    slot = "demc";
  } else {
    slot = value;
  }
  // tcp is recomputed only when a protocol value is stored, not when it is cleared. Example:
  // "VITAL" with variant 1 gives tcp true, but "VITAL" with variant 3 gives false, because the
  // variant is compared with 1 as a whole.
  if (field == PX_CONFIG_CLEARINGPROTOCOL && slot)
    config_data.tcp = *slot == "NOVA-TCP" || (*slot == "VITAL" && config_data.variant == 1);
  // demo becomes true only for the exact text "1"; null or any other text gives false.
  if (field == PX_MCONF_DEMO) config_data.demo = value && strcmp(value, "1") == 0;
}

// Entries are not de-duplicated, so answering a field twice takes two slots; the 41st push prints
// the error and ends the process with status 1.
void px_mconf_pushundo(int field) {
  if (undo_count == kUndoRoom) {
    px_mconf_printstr(
        "Internal error: This configuration has gotten too complicated. Please contact Orvane technical "
        "support for help.\n\n");
    exit(1);
  }
  undo_stack[undo_count++] = field;
}

void px_mconf_forget(int field) {
  // std::remove drops every copy of the field and keeps the other entries in order, so the back-up
  // chain still pops them newest first.
  int *end = std::remove(undo_stack, undo_stack + undo_count, field);
  undo_count = static_cast<size_t>(end - undo_stack);
  px_mconf_setfield(field, nullptr);
}

// The answer is stored before it is pushed, so a back-up that pops this field always finds an
// answer to clear.
void px_mconf_record(int field, const std::string &value) {
  px_mconf_setfield(field, value.c_str());
  px_mconf_pushundo(field);
}

void px_mconf_backup() {
  // An empty stack means there is nothing left to undo, so backing up from the first question
  // cancels the whole run.
  if (undo_count == 0) {
    px_mconf_printstr("TOLA configuration cancelled.\n\n");
    exit(1);
  }
  // Pops the newest entry and finds it in kChain. Everything from that position to the end is
  // cleared, so for example popping 15 clears 15, 29, 30, 28 and every later chain field down to
  // 13, and the dispatcher asks again from there. Fields earlier in the chain keep their answers.
  const int f = undo_stack[--undo_count];
  const int *at = std::find(std::begin(kChain), std::end(kChain), f);
  // The popped number must be in 1 to 46, pushable and in kChain; any other value ends the run
  // instead of guessing what to clear.
  if (f < 1 || f > 46 || !pushable(f) || at == std::end(kChain)) {
    px_mconf_printstr("Internal error: I don't know how to undo that last choice. Please run this program again.\n");
    exit(1);
  }
  for (; at != std::end(kChain); ++at) clear_field(*at);
}

// Out-of-range numbers count as unanswered. An empty-string answer counts as answered, which is
// how preset fields stop rows from being due.
bool px_mconf_answered(int field) {
  return field >= 0 && field < PX_MCONF_FIELDS && config_data.field[static_cast<size_t>(field)].has_value();
}

// The reference points into config_data, or at kEmpty, and is valid only until that field is set
// or cleared again.
const std::string &px_mconf_value(int field) {
  if (!px_mconf_answered(field)) return kEmpty;
  return *config_data.field[static_cast<size_t>(field)];
}

bool px_mconf_protocol_is(std::string_view keyword) {
  // The comparison is exact and case-sensitive; with no protocol answer it is false.
  return px_mconf_answered(PX_CONFIG_CLEARINGPROTOCOL) && px_mconf_value(PX_CONFIG_CLEARINGPROTOCOL) == keyword;
}

// With tcp set, the connection is always overwritten with RTCP or TCP. Without tcp, an existing
// answer is kept, and only an empty slot gets DirectDialDyn or DirectDial, chosen by protocol.
void px_mconf_set_connection() {
  if (config_data.tcp) {
    px_mconf_setfield(PX_CONFIG_CONFIGCONNECTION, px_mconf_protocol_is("NOVA-TCP") ? "RTCP" : "TCP");
  } else if (!px_mconf_answered(PX_CONFIG_CONFIGCONNECTION)) {
    px_mconf_setfield(PX_CONFIG_CONFIGCONNECTION, px_mconf_protocol_is("Nashville") ? "DirectDialDyn" : "DirectDial");
  }
}

// Runs at most one group per call and returns 0 even when that group backed up. Because kRows is
// scanned from the top, clearing an earlier field makes its row the next one asked. Only when no
// row is due is the connection filled in and 1 returned.
int px_mconf_nextquestion() {
  for (const Row &row : kRows) {
    if (row.due()) {
      row.group();
      return 0;
    }
  }
  px_mconf_set_connection();
  return 1;
}

int px_mconf_checkuser() {
  const uid_t uid = getuid();
  // Only uid 0 is refused; any other uid goes on to the passwd lookup.
  if (uid == 0) {
    px_mconf_printstr(
        "The configuration program may not be run as root. You must run this as the same user which the actual "
        "TOLA software will run as. (We recommend creating a special user account for just this purpose.)\n");
    return 0;
  }
  std::string login;
  bool found = false;
  // The database is rewound first and closed after the scan, and the scan stops at the first entry
  // with a matching uid.
  setpwent();
  while (struct passwd *pw = getpwent()) {
    if (pw->pw_uid == uid) {
      login = pw->pw_name;
      found = true;
      break;
    }
  }
  endpwent();
  if (!found) {
    wbz::say(stdout, "%s could not find the current uid (%d) in the passwd database.\n", px_mconf_progname,
             static_cast<int>(uid));
    return 0;
  }
  // The login is stored without an undo push, so no back-up ever clears it.
  px_mconf_setfield(PX_CONFIG_UNAME, login.c_str());
  wbz::say(stdout, "The configuration program is running as user \"%s\".\n", login);
  px_mconf_printstr(
      "It is important that this be the same user which the actual TOLA software will run as. (We recommend "
      "creating a special user account for just this purpose.)\n\n");
  wbz::say(stdout, "Do you wish to continue configuring TOLA as user \"%s\"?\n", login);
  const int yes = px_mconf_yesorno("Enter Y to continue, or N to stop here:");
  wbz::say(stdout, "\n");
  // px_mconf_yesorno gives -1 for '.', Esc or Ctrl-D, so anything but Y cancels the run here.
  if (yes != 1) {
    px_mconf_printstr("Configuration cancelled.\n\n");
    return 0;
  }
  return 1;
}

// Loops until an answer passes every test, or until a back-up returns nullopt. A refused or empty
// answer with no default prints a reason and asks again, so callers see only accepted text or
// nullopt.
std::optional<std::string> px_mconf_ask_value(const px_mconf_question &q) {
  for (;;) {
    const std::string raw = px_mconf_readline(q.prompt);
    std::string answer = raw;
    // The digits-only questions take only the bare "." as a back-up.
    bool dot = raw == ".";
    switch (q.clean) {
      case px_mconf_clean::packnonwhite:
        answer.resize(static_cast<size_t>(px_packnonwhite(answer.data())));
        // For the two non-white cleanings, the back-up dot is tested on the cleaned text rather
        // than the raw line.
        dot = answer == ".";
        break;
      case px_mconf_clean::trimnonwhite:
        answer.resize(static_cast<size_t>(px_trimnonwhite(answer.data())));
        dot = answer == ".";
        break;
      case px_mconf_clean::packdigits:
        answer.resize(static_cast<size_t>(px_packdigits(answer.data())));
        break;
      case px_mconf_clean::none: break;
    }
    if (dot) {
      // When dot_backs_up is false, nothing is cleared here; the caller only sees nullopt and
      // decides what to do.
      if (q.dot_backs_up) px_mconf_backup();
      return std::nullopt;
    }
    if (answer.empty()) {
      if (!q.dflt) {
        wbz::say(stdout, "You must enter a value.\n");
        continue;
      }
      // A default goes through the same check and control-byte test as typed text.
      answer = q.dflt;
      if (q.announce_default) wbz::say(stdout, "Using \"%s\".\n", answer);
    }
    if (q.check) {
      // The check takes the answer by reference and may rewrite it before it is stored, for
      // example by upper-casing its first letter. A non-empty result is the refusal text.
      const wbz::Text refused = q.check(answer);
      if (!refused.empty()) {
        wbz::say(stdout, refused);
        continue;
      }
    }
    // A control byte would not read back from the file as it was typed.
    if (wbz_util_has_control(answer)) {
      wbz::say(stdout, "The answer \"%s\" holds control characters; it was not taken.\n", answer);
      continue;
    }
    return answer;
  }
}

int px_mconf_menu(int entries) {
  for (;;) {
    const int c = px_mconf_readchar(wbz::text("[Enter a number, or . by itself to back up:] "));
    wbz::say(stdout, "\n");
    // '.', Esc (27) and Ctrl-D (4) all mean back up, and 0 reports that. px_mconf_readchar also
    // gives '.' at end of input.
    if (c == '.' || c == 27 || c == 4) return 0;
    // Returns the digit's value. Example: with entries 3, '1' to '3' give 1 to 3 and '4' is
    // refused; one character can select at most nine entries.
    if (c >= '1' && c < '1' + entries) return c - '0';
    wbz::say(stdout, "Please press a number from 1 to %d.\n", entries);
  }
}

wbz::Text px_mconf_usage(const char *prog) { return wbz::text("Usage: %s [ -p ]\n", prog); }

int px_mconf_main(int argc, char **argv) {
  // Unknown arguments are all reported before the usage text; the run then returns -1 without
  // asking anything.
  if (argc > 0 && argv[0]) px_mconf_progname = argv[0];
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-p") == 0) {
      px_mconf_skip_porttest = true;
    } else {
      wbz::say(stdout, "Unknown argument: %s\n", argv[i]);
      bad = true;
    }
  }
  if (bad) {
    wbz::say(stdout, px_mconf_usage(px_mconf_progname));
    return -1;
  }
  // The record and the stack are reset, so every call starts a fresh session.
  config_data = px_mconf_data{};
  undo_count = 0;
  banner();
  intro();
  if (!px_mconf_checkuser()) return 1;
  // Each pass asks one group. A back-up from an empty stack exits inside px_mconf_backup, so the
  // loop ends here only once every row is answered.
  while (px_mconf_nextquestion() == 0) {
  }
  // A failed write returns 1 without printing the success line.
  if (!px_mconf_writeconfig()) return 1;
  px_mconf_printstr("The TOLA system is now configured.\n\n");
  return 0;
}
