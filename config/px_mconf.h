/* px_mconf: tola_configure, the configuration dialogue.
 *
 * Every answer is kept as text in `config_data`, field n being the setting
 * of code n (1..42, px_config.h) or one of the dialogue's own fields (43
 * name, 44 directory, 46 demo choice).  A field counts as answered as soon
 * as it holds a text, also the empty one: groups that do not apply preset
 * their fields to "" and the writer leaves empty fields out.
 *
 * The dispatcher runs the first question group whose fields are not all
 * answered.  A group returns having done one of four things: recorded its
 * fields (set and pushed on the back-up stack), preset them (set, not
 * pushed), backed up (px_mconf_backup), or left a field unanswered, so
 * that the dispatcher runs it again.  "." backs up: the last pushed field
 * and every field after it in the back-up chain are cleared, and the
 * dispatcher asks from there again.
 *
 * The groups are split by subject: px_mconf_account.cc (demo, place and
 * name, processor, merchant number, phone numbers, duplicates, ACH codes,
 * demonstration delays), px_mconf_line.cc (TCP/IP address, serial ports,
 * modem strings, line speed, the port test), px_mconf_merchant.cc (each
 * processor's merchant data, entry capabilities, tax exemption, comment,
 * issuer numbers); px_mconf_write.cc writes the file. */
#ifndef PX_MCONF_H
#define PX_MCONF_H

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "px_config.h"
#include "wbz_out.h"

/* The dialogue's own fields besides the setting codes. */
inline constexpr int PX_MCONF_NAME = 43;
inline constexpr int PX_MCONF_DIR = 44;
inline constexpr int PX_MCONF_DEMO = 46;
inline constexpr int PX_MCONF_FIELDS = 47;

/* Protocol variant bits. */
inline constexpr int PX_MCONF_VARIANT_DEMC = 1;    /* "demo" entry stores "demc" */
inline constexpr int PX_MCONF_VARIANT_DELAYS = 2;  /* demonstration delays asked */

struct px_mconf_data {
  int demo = 0;     /* field 46 holds "1" */
  int variant = 0;  /* of the chosen menu entry; 0 in demo mode */
  int tcp = 0;      /* the processor is reached over TCP/IP */
  std::array<std::optional<std::string>, PX_MCONF_FIELDS> field;
};
extern px_mconf_data config_data;

/* argv[0], for messages; the port-test flag (-p skips the tests). */
extern const char *px_mconf_progname;
extern bool px_mconf_skip_porttest;

/* ---- the record and the back-up chain (px_mconf_main.cc) ------------- */

/* Stores a copy of `value` (null: unanswered).  Field 14 turns "demo" into
 * "demc" under the check-demo variant and sets the TCP flag; field 46 sets
 * the demo flag. */
void px_mconf_setfield(int field, const char *value);
void px_mconf_pushundo(int field);
/* Clears a field and takes it off the back-up stack: for a group that
 * asks an answered field again from the start. */
void px_mconf_forget(int field);
/* Sets and pushes. */
void px_mconf_record(int field, const std::string &value);
/* Undoes the last answered question; ends the program (status 1) when
 * nothing is left to undo. */
void px_mconf_backup();

bool px_mconf_answered(int field);
/* The field's text; "" while unanswered. */
const std::string &px_mconf_value(int field);
/* The stored ClearingProtocol is `keyword`. */
bool px_mconf_protocol_is(std::string_view keyword);

/* Runs the next question group and returns 0, or sets ConfigConnection and
 * returns 1 when every field is answered. */
int px_mconf_nextquestion();
void px_mconf_set_connection();
/* 1 when the user may go on (Uname is then set), 0 when refused. */
int px_mconf_checkuser();
/* The whole program. */
int px_mconf_main(int argc, char **argv);
/* Its usage line, as a wrong command line gets it. */
wbz::Text px_mconf_usage(const char *prog);

/* ---- value questions and menus ---------------------------------------- */

enum class px_mconf_clean { packnonwhite, trimnonwhite, packdigits, none };

struct px_mconf_question {
  wbz::Literal prompt;
  const char *dflt = nullptr;  /* taken for an empty answer; null: none */
  px_mconf_clean clean = px_mconf_clean::packnonwhite;
  /* "." calls px_mconf_backup; otherwise the group handles it. */
  bool dot_backs_up = true;
  /* Print "Using \"%s\".\n" when the default is taken. */
  bool announce_default = false;
  /* The check of an answer (which it may change): an empty text accepts,
   * any other is printed and the question asked again. */
  wbz::Text (*check)(std::string &answer) = nullptr;
};

/* Reads answers until one passes; nothing after "." (backed up already
 * when the question says so). */
std::optional<std::string> px_mconf_ask_value(const px_mconf_question &q);

/* Reads a menu choice of 1..entries (at most 9); 0 for a back-up answer. */
int px_mconf_menu(int entries);

/* ---- question groups -------------------------------------------------- */

void px_mconf_ask_demo();
void px_mconf_ask_location();
void px_mconf_ask_protocol();
void px_mconf_ask_merchantno();
void px_mconf_ask_phone();
void px_mconf_ask_duplicates();
void px_mconf_ask_ach();
void px_mconf_ask_demodelays();
void px_mconf_print_protocol(int row, int variant);

void px_mconf_ask_port();
void px_mconf_ask_tcpaddress();
void px_mconf_ask_serialports();
void px_mconf_ask_modemstrings();
void px_mconf_ask_baudrate();
/* 1 when the port passed its test or the test is skipped, else 0. */
int px_mconf_testport(const char *port);

/* The merchant-data group of the stored ClearingProtocol. */
void px_mconf_ask_merchantdata();
void px_mconf_ask_entrycaps();
void px_mconf_ask_taxexempt();
void px_mconf_ask_comment();
void px_mconf_ask_issuermagic();
/* The merchant-data fields, in the dispatcher's order. */
inline constexpr int px_mconf_merchant_fields[] = {28, 26, 33, 27, 19, 20, 17, 18, 21, 23, 24, 25, 10, 9};

/* ---- the writer (px_mconf_write.cc) ----------------------------------- */

/* The key of a field number; "ERROR: Unknown field" for any other. */
const char *px_mconf_fieldname(int field);
/* The plain body of the file: an empty line, then "Key: value\n" for each
 * setting 0..42 that holds a text (TOLAPath and MerchantNo always). */
std::string px_mconf_writefields();
/* 1 when the file was written, 0 otherwise (the reason is printed): a
 * setting that holds a control byte, or a file that the library's reader
 * would read otherwise, is not written, and the previous file stays. */
int px_mconf_writeconfig();

#endif
