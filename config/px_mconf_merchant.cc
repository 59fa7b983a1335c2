// px_mconf_merchant: what each processor needs to know about the merchant
// beyond the merchant number, chosen by the stored ClearingProtocol; then
// entry capabilities, tax exemption, the merchant comment (Royal Bank's
// receipt text, South Platform's qualification code) and South Platform's
// issuer numbers.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "px_ctype.h"
#include "px_fields.h"
#include "px_mconf.h"
#include "px_mconf_util.h"
#include "wbz_out.h"

namespace {

// Shared prompt lines; kNumberDefault goes with fields that have a default.
constexpr wbz::Literal kNumber = "Enter number, or . by itself to back up.";
constexpr wbz::Literal kNumberDefault = "Enter number, or Return for default, or . by itself to back up.";
constexpr wbz::Literal kLetter = "Enter letter, or . by itself to back up.";

// The longest receipt text the session keeps.
constexpr size_t kCommentMax = 256;

using Check = wbz::Text (*)(std::string &);

// One merchant question. The defaults give non-white packing, no default value and the plain
// number prompt. Setting meaning both prints the default line and has the default announced when
// it is taken.
struct Field {
  int field;
  wbz::Literal text;
  px_mconf_clean clean = px_mconf_clean::packnonwhite;
  const char *dflt = nullptr;
  const char *meaning = nullptr;  // of the default, shown with it
  Check check = nullptr;
  wbz::Literal prompt = kNumber;
};

// Presets the merchant-data fields a group does not ask.
void preset_others(std::initializer_list<int> asked) {
  // Each merchant field not in `asked` that has no answer yet is set to "", so it counts as
  // answered and the dispatcher's merchant row stops being due once the asked fields are done. An
  // empty list presets them all.
  for (int f : px_mconf_merchant_fields) {
    bool mine = false;
    for (int a : asked) mine = mine || a == f;
    if (!mine && !px_mconf_answered(f)) px_mconf_setfield(f, "");
  }
}

// Asks one field: false after a back-up.
bool ask(const Field &f) {
  // Prints the question, builds the px_mconf_question from the field's prompt, default and
  // cleaning, and returns false when px_mconf_ask_value gives nullopt.
  px_mconf_printstr(wbz::Text(f.text));
  if (f.dflt && f.meaning) wbz::say(stdout, "The default is \"%s\" (%s).\n", f.dflt, f.meaning);
  px_mconf_question q{f.prompt, f.dflt, f.clean};
  q.announce_default = f.meaning != nullptr;
  q.check = f.check;
  auto answer = px_mconf_ask_value(q);
  if (!answer) return false;
  // Recording pushes the field, so the next back-up can pop this answer.
  px_mconf_record(f.field, *answer);
  wbz::say(stdout, "\n");
  return true;
}

// Asks the first unanswered field of `fields` (one a run).
template <size_t N>
void ask_first(const Field (&fields)[N]) {
  // Only one question per dispatcher call. The next call finds the next unanswered field, so the
  // array order is the asking order, and the result of ask is not needed.
  for (const Field &f : fields) {
    if (!px_mconf_answered(f.field)) {
      ask(f);
      return;
    }
  }
}

// A one-letter answer: its first character upper-cased must be one of
// `allowed`; the rest stays as typed.
wbz::Text letter(std::string &a, const char *allowed, wbz::Literal refusal) {
  // a is never empty here, because px_mconf_ask_value re-asks on an empty answer or uses the
  // default before any check. Only the first character is tested: "retail" becomes "Retail" and is
  // taken as R.
  a[0] = static_cast<char>(toupper(static_cast<unsigned char>(a[0])));
  return strchr(allowed, a[0]) ? wbz::Text() : wbz::Text(refusal);
}

wbz::Text check_utf_segment(std::string &a) { return letter(a, "RD", "You must enter R, or D.\n"); }
wbz::Text check_nova_segment(std::string &a) { return letter(a, "GIM", "You must enter G, I, or M.\n"); }
wbz::Text check_southp_segment(std::string &a) { return letter(a, "RD", "You must enter R or D.\n"); }
wbz::Text check_taxexempt(std::string &a) { return letter(a, "YNU", "You must enter Y, N, or U.\n"); }

wbz::Text check_vital_phone(std::string &a) {
  // Needs exactly 11 characters with a hyphen at index 3 and digits elsewhere. Example:
  // "555-1234567" passes, while "5551234567" (10 characters) and "555 1234567" are refused.
  bool ok = a.size() == 11 && a[3] == '-';
  for (size_t i = 0; ok && i < a.size(); ++i) ok = i == 3 || isdigit(static_cast<unsigned char>(a[i]));
  return ok ? wbz::Text() : wbz::text("The phone number must be three digits, a hyphen, and then seven more digits.\n");
}

// Shared by kVital and kRbank as the field-28 question.
constexpr wbz::Literal kBusinessName =
    "Enter the name of your business (as provided to your processor.) This will appear on the credit account "
    "statements of your customers.\n";

// Asked in this order by ask_vital. The 17 and 18 entries carry a default and a meaning, so both
// show the default line and announce the default when Return is pressed.
const Field kVital[] = {
    {28, kBusinessName, px_mconf_clean::trimnonwhite},
    {26,
     "Enter your business's customer service telephone number, in the format \"AAA-BBBCCCC\". This will appear on "
     "the credit account statements of your customers.\n",
     px_mconf_clean::trimnonwhite, nullptr, nullptr, check_vital_phone},
    {27, "Enter the two-letter abbrevation of the state you are located in. (Both letters must be upper-case.)\n"},
    {19, "Enter the ZIP code of the city you are located in. (5 or 9 digits.)\n"},
    {20, "Enter the time zone differential code of your location. (Eastern US is 705; Pacific US is 708.)\n"},
    {17, "Enter the currency code for the currency you will be working with.\n", px_mconf_clean::packnonwhite, "840",
     "US dollars", nullptr, kNumberDefault},
    {18, "Enter the country code of the country you will be doing business in.\n", px_mconf_clean::packnonwhite,
     "840", "USA", nullptr, kNumberDefault},
    {21,
     "Enter the merchant category code of your business. (Also called Standard Industry Code or MCC/SIC. Four "
     "digits.)\n"},
    {23, "Enter your bank ID number (the \"BIN\", six digits).\n"},
    {24, "Enter your agent bank number (six digits).\n"},
    {25, "Enter your agent chain number (six digits).\n"},
    {10, "Enter the store number provided for this installation (four digits).\n"},
    {9, "Enter the terminal number provided for this installation (four digits).\n"},
};

// Asked one per dispatcher call through ask_first; the three text fields keep inner spaces because
// they are only trimmed.
const Field kRbank[] = {
    {28, kBusinessName, px_mconf_clean::trimnonwhite},
    {33,
     "Enter the street address of your business (do not include city, state/province, or postal code).\n",
     px_mconf_clean::trimnonwhite},
    {26, "Enter the name of the city you are located in.\n", px_mconf_clean::trimnonwhite},
    {27, "Enter the two-letter abbrevation of the state/province you are located in.\n"},
    {19,
     "Enter the postal/ZIP code of the city you are located in. (5 or 9 digits for US addresses; 6 characters "
     "for Canadian addresses.)\n"},
    {9, "Enter your Royal Bank Terminal ID (eight digits).\n"},
};

// Field 21 takes a one-letter answer checked by check_utf_segment.
const Field kUtf[] = {
    {9, "Enter your Paymentech Terminal Number. This will be a three-digit number.\n"},
    {10, "Enter your Paymentech Client Number. This will be a four-digit number.\n"},
    {21,
     "Enter your market segment (a single letter -- R for retail, D for direct marketing (mail/telephone "
     "order)).\n",
     px_mconf_clean::packnonwhite, nullptr, nullptr, check_utf_segment, kLetter},
};

// Asks the market segment first, then the BIN, then the merchant ID.
const Field kNova[] = {
    {21,
     "Enter your market segment (a single letter -- G for general retail, I for Internet order, M for "
     "mail/telephone order).\n",
     px_mconf_clean::packnonwhite, nullptr, nullptr, check_nova_segment, kLetter},
    {23,
     "Enter your bank ID number (the \"BIN\" or \"Term Bin\", six digits. On the tear sheet, it is to the left of "
     "the terminal ID.).\n"},
    {9,
     "Enter your NOVA merchant ID. (This will be a number, from 6 to 16 digits long. It is labelled \"MID\" in "
     "the upper left corner of the tear sheet.)\n"},
};

const Field kNdc[] = {{23, "Enter your bank ID number (the \"BIN\", six digits).\n"}};

// With digit packing, the back-up dot is recognised only as the raw line ".".
const Field kNashville[] = {
    {9, "Enter your Terminal ID number (up to eleven digits).\n", px_mconf_clean::packdigits}};

// Field 9 has default "99" but no meaning, so neither the default line nor the "Using" notice is
// printed; the question text explains it.
const Field kSouthp[] = {
    {21, "Enter your market segment (a single letter -- R for retail, D for mail/telephone order).\n",
     px_mconf_clean::packnonwhite, nullptr, nullptr, check_southp_segment, kLetter},
    {9,
     "Enter your terminal ID. (This will be a two-digit number; the default is 99. You should use the default "
     "unless you have more than one configuration for this merchant number. If you do have more than one, use 99 "
     "for the first, 98 for the second, 97 for the third, and so on.)\n",
     px_mconf_clean::packnonwhite, "99", nullptr, nullptr,
     "Enter number, or Return for the default, or . by itself to back up."},
};

// Unlike ask_first, this asks every remaining field in a single call and stops at the first
// back-up.
void ask_vital() {
  preset_others({28, 26, 27, 19, 20, 17, 18, 21, 23, 24, 25, 10, 9});
  for (const Field &f : kVital)
    if (!px_mconf_answered(f.field) && !ask(f)) return;
}

void ask_etc() {
  // Presets every merchant field except 9, so the merchant row ends after the device ID is
  // recorded.
  preset_others({9});
  px_mconf_printstr(
      "Enter your ETC+ Device ID. This is a four-character alphanumeric string of your choice. If you are going "
      "to use a single TOLA configuration, the device ID does not matter, and you should use the default. If you "
      "are installing several TOLA configurations, each for a single merchant ID, you should still use the "
      "default. However, if you are installing several TOLA configurations that use the same merchant ID, you "
      "must give each a different device ID.\n");
  auto id = px_mconf_ask_value({kNumberDefault, "TOLA"});
  if (!id) return;
  wbz::say(stdout, "Device ID \"%s\".\n", *id);
  px_mconf_record(PX_CONFIG_DEVICEID, *id);
  wbz::say(stdout, "\n");
}

// Decodes a stored receipt text: backslash-n a newline, a backslash before
// any other character that character.
std::string decoded(const std::string &text) {
  // A backslash at the very end is kept as it is. Example: stored `a\nb` gives "a", a newline,
  // "b", and stored `x\\n` gives `x\n` with a literal backslash.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

void ask_receipt() {
  px_mconf_printstr(
      "Enter extra information to be printed on every customer receipt. Royal Bank requires that this include "
      "your home page URL and a statement of your refund/return policy.\n\n");
  // Lines are kept escaped: each backslash is doubled, and lines after the first are joined with
  // backslash-n. Example: "Hi" then `a\b` gives `Hi\na\\b`, 8 characters.
  std::string text;
  for (;;) {
    std::string line =
        px_mconf_readline(text.empty() ? wbz::text("Enter the information, one line at a time. Enter . by itself when "
                                                   "finished.")
                                       : wbz::text(""));
    line.resize(static_cast<size_t>(px_trimnonwhite(line.data())));
    if (line == ".") break;
    std::string piece = text.empty() ? "" : "\\n";
    for (char c : line) {
      if (c == '\\') piece += '\\';
      piece += c;
    }
    // Blank lines before the first text are skipped; later blank lines still add a line break.
    if (text.empty() && line.empty()) continue;
    // The limit counts the escaped text, so each backslash typed uses two of the 256 characters.
    if (text.size() + piece.size() > kCommentMax) {
      wbz::say(stdout,
               "That line would make the text longer than the %zu characters a receipt can hold; it was not "
               "taken.\n",
               kCommentMax);
      continue;
    }
    text += piece;
  }
  // A "." before any text backs up instead of storing an empty receipt.
  if (text.empty()) return px_mconf_backup();
  // Line by line: the receipt's own line ends end the lines shown.
  const std::string receipt = decoded(text);
  wbz::say(stdout, "\n");
  for (size_t at = 0;;) {
    const size_t nl = receipt.find('\n', at);
    // With no newline left, substr with npos prints the rest of the receipt.
    wbz::say(stdout, "%s\n", std::string_view(receipt).substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  px_mconf_printstr("\nIs this the text you want?\n");
  const int yes = px_mconf_yesorno("Enter Y to accept, N to change, . to back up.");
  if (yes < 0) return px_mconf_backup();
  // On N nothing is recorded, so the field stays unanswered and the dispatcher runs this question
  // again from the start.
  if (yes == 0) return;
  // The escaped form is what is stored, not the decoded text shown.
  px_mconf_record(PX_CONFIG_MERCHANTCOMMENT, text);
  px_mconf_printstr("Ok.\n\n");
}

void ask_qualcode() {
  px_mconf_printstr(
      "Enter your FDMS Qual Code. This will be a five-digit number; it should have been supplied with your "
      "merchant account information.\n\n");
  auto code = px_mconf_ask_value({"Enter the number, or . by itself to back up.", nullptr, px_mconf_clean::packdigits});
  if (!code) return;
  px_mconf_record(PX_CONFIG_MERCHANTCOMMENT, *code);
  px_mconf_printstr("Ok.\n\n");
}

}  // namespace

// Each branch presets the fields it does not ask before asking, so the merchant row can finish. A
// protocol that matches no branch presets every field, and the row ends in one call.
void px_mconf_ask_merchantdata() {
  if (px_mconf_protocol_is("VITAL")) return ask_vital();
  if (px_mconf_protocol_is("RBank")) {
    preset_others({28, 33, 26, 27, 19, 9});
    return ask_first(kRbank);
  }
  if (px_mconf_protocol_is("UTF")) {
    preset_others({9, 10, 21});
    return ask_first(kUtf);
  }
  if (px_mconf_protocol_is("NOVA") || px_mconf_protocol_is("NOVA-TCP")) {
    preset_others({21, 23, 9});
    return ask_first(kNova);
  }
  if (px_mconf_protocol_is("ETC+")) return ask_etc();
  if (px_mconf_protocol_is("NDC")) {
    preset_others({23});
    return ask_first(kNdc);
  }
  if (px_mconf_protocol_is("Nashville")) {
    preset_others({9});
    return ask_first(kNashville);
  }
  if (px_mconf_protocol_is("SouthP")) {
    preset_others({21, 9});
    return ask_first(kSouthp);
  }
  preset_others({});
}

void px_mconf_ask_entrycaps() {
  if (!px_mconf_protocol_is("Nashville") && !px_mconf_protocol_is("SouthP"))
    return px_mconf_setfield(PX_CONFIG_ENTRYCAPABILITIES, "");
  px_mconf_printstr(
      "Will you have a magnetic-stripe reader attached to the machine that will be running TOLA? (If unsure, "
      "enter \"no\".)\n");
  const int yes = px_mconf_yesorno("Enter Y, N, or . to back up.");
  if (yes < 0) return px_mconf_backup();
  // yes is 0 or 1 here: Y stores "S" and N stores "M".
  px_mconf_record(PX_CONFIG_ENTRYCAPABILITIES, yes ? "S" : "M");
  wbz::say(stdout, "\n");
}

void px_mconf_ask_taxexempt() {
  // Outside the one protocol tested, "" is stored unrecorded; otherwise one letter is taken
  // through check_taxexempt.
  if (!px_mconf_protocol_is("Nashville")) return px_mconf_setfield(PX_CONFIG_TAXEXEMPT, "");
  ask({PX_CONFIG_TAXEXEMPT, "Is your merchant account tax-exempt?\n", px_mconf_clean::packnonwhite, nullptr,
       nullptr, check_taxexempt,
       "Enter Y if you are tax-exempt, N if not, U if you are not sure, or . by itself to back up."});
}

void px_mconf_ask_comment() {
  if (px_mconf_protocol_is("RBank")) return ask_receipt();
  if (px_mconf_protocol_is("SouthP")) return ask_qualcode();
  // Both asking branches record their answer; every other protocol stores an unrecorded "".
  px_mconf_setfield(PX_CONFIG_MERCHANTCOMMENT, "");
}

void px_mconf_ask_issuermagic() {
  if (!px_mconf_protocol_is("SouthP")) return px_mconf_setfield(PX_CONFIG_ISSUERMAGIC, "");
  static constexpr int kTypes[] = {PX_CTYPE_AMEX, PX_CTYPE_JCB, PX_CTYPE_DC, PX_CTYPE_CB, PX_CTYPE_DISCOVER};
  constexpr int kAsked = sizeof kTypes / sizeof kTypes[0];
  std::string slot[PX_CTYPE_COUNT];
  // Asks the five card types in kTypes order. "." at the first one backs up; later it steps back
  // one type, and that answer is asked again and overwritten. i advances only when an answer is
  // taken.
  for (int i = 0; i < kAsked;) {
    px_mconf_printstr("Enter the SE Number for %s.\n(This will be a ten-digit number.)\n\n", px_ctype_name[kTypes[i]]);
    std::string answer = px_mconf_readline("Enter the number, or Return if you have none, or . by itself to back up.");
    if (answer == ".") {
      if (i == 0) return px_mconf_backup();
      --i;
      continue;
    }
    // Non-digits are packed away and the result is cut to ten digits; an empty answer means the
    // type has no number.
    answer.resize(static_cast<size_t>(px_packdigits(answer.data())));
    // An SE number is ten digits; more are not kept.
    if (answer.size() > 10) answer.resize(10);
    slot[kTypes[i]] = answer;
    ++i;
  }
  wbz::say(stdout, "\n");
  // The listing follows card-type numbering, not the order asked, and shows the number before the
  // name.
  for (int t = 0; t < PX_CTYPE_COUNT; ++t)
    if (!slot[t].empty()) wbz::say(stdout, "%s: %s\n", slot[t], px_ctype_name[t]);
  px_mconf_printstr("Are these values correct?\n\n");
  const int yes = px_mconf_yesorno("Enter Y or N:");
  wbz::say(stdout, "\n");
  // Anything but Y stores nothing, so the next dispatcher call asks all five numbers again.
  if (yes != 1) return;
  std::string magic;
  for (int t = 0; t < PX_CTYPE_COUNT; ++t) {
    if (slot[t].empty()) continue;
    // Non-empty slots are joined as short name, "=", number, separated by ";". Example: two
    // numbers "123" and "456" give "S1=123;S2=456", where S1 and S2 are the short names.
    magic += (magic.empty() ? "" : ";") + std::string(px_ctype_shortname[t]) + "=" + slot[t];
  }
  px_mconf_record(PX_CONFIG_ISSUERMAGIC, magic);
  px_mconf_printstr("Ok.\n\n");
}
