/* px_queue_journal_form: the bytes of a move journal, read and written
 * (internal to px_queue_journal; C++).
 *
 * A journal is a chain of blocks.  Each block is a magic line, a body and
 * a check line "end %016llx\n": the FNV-1a of the block's text before its
 * check line, the first block's alone, every later block's preceded by the
 * 16 hex digits of the check before it, so that no block counts but where
 * it was written.  The chain ends where the file ends or where its zeros
 * begin (the room the engine reserved and has not written yet).
 *
 *   "sent\n"  the first block: the number of entries "%d\n", then per entry
 *             its target "\n", its key "\n", the number of its source item
 *             "%ld\n" (0: none), or "%ld %016llx\n" with the check of
 *             that item's bytes (earlier releases wrote the number
 *             alone), the record's size "%d\n" and that many bytes.
 *             Targets: a queue's name, the record to be filed
 *             there; "-" a request whose answer is not yet in; "+" a
 *             record held as it stands, for an answer to come (no move).
 *   "more\n"  a later block: more entries, in the same form, each in place
 *             of the one of its key (a key not seen before is added); no
 *             request.
 *   "rule\n"  a later block: one answer that files many records the same
 *             way, in one small write whatever their number: the target
 *             for a record accepted "\n", the target for one refused
 *             "\n", whether every one is refused "0\n" or "1\n", the batch
 *             number each takes "%ld\n" (-1: its own), the done time
 *             "%lld\n", the entries it decides, by their place in the
 *             journal ("1-250,300\n", counted from 1 in the order their
 *             keys first appear), and a record "%d\n" and its bytes (size
 *             0: none) whose answer each takes.  Each record decided is
 *             the one its entry last held (or, holding none, its source
 *             item's), changed as px_queue_journal_apply says.
 *
 *   "move\n"  the first and only block of earlier releases' merchant
 *             moves: "sent" without its check, and so without a way to
 *             tell damage from what was written.  Read as it stands.
 *
 * Every writer writes the first block whole and forced before anything it
 * describes is done, and a later block whole and forced before anything
 * more goes on the line; so a first block that fails its check is damage
 * (or a write cut short: nothing it names was done), and a later block
 * that fails its check ends what was written down. */
#ifndef PX_QUEUE_JOURNAL_FORM_H
#define PX_QUEUE_JOURNAL_FORM_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "px_queue_journal.h"

namespace px_journal_form {

constexpr std::string_view kFirst = "sent\n";
constexpr std::string_view kMore = "more\n";
constexpr std::string_view kRule = "rule\n";
constexpr std::string_view kOld = "move\n";
constexpr std::string_view kRequest = "-";
constexpr std::string_view kHeld = "+";

/* What a journal holds, its blocks played in order. */
struct State {
  std::vector<px_queue_journal_entry> entries;  // in the order their keys first appear
  size_t end = 0;      // the length of the chain
  std::string check;   // the last block's check, 16 hex digits ("" for the old form)
  bool old = false;    // the old, unchecked form
  std::vector<px_queue_journal_entry> broken;  // what can be read of a later block that fails
};

/* The first block of `entries` (a request has target "" and no data, a
 * held record target "" and its data; a ruled entry is written as what it
 * held); false when one cannot be written down. */
bool first_block(const std::vector<px_queue_journal_entry> &entries, std::string &text, std::string &check);

/* A later block of entries, after the block whose check is `prev`. */
bool more_block(const std::vector<px_queue_journal_entry> &entries, const std::string &prev, std::string &text,
                std::string &check);

/* A rule block deciding the entries at `places` (0-based), after `prev`. */
bool rule_block(const px_queue_journal_rule &rule, const std::vector<size_t> &places, const std::string &prev,
                std::string &text, std::string &check);

/* Reads `s`: "" when it is a journal whole, `state` then holding it; else
 * what is wrong, with `state.entries` holding what could be read before the
 * fault.  `*trusted` (optional) tells that the fault lies in a later block:
 * what the blocks before it say stands (`state.entries`, `state.end` where
 * they end), and `state.broken` holds what can be read of that block. */
std::string parse(std::string_view s, State &state, bool *trusted = nullptr);

/* Reads only the first block of `s` (the old form: all of it): "" when it
 * is whole, `state.entries` holding it and `state.end` where it ends; else
 * what is wrong, as parse says it. */
std::string parse_first(std::string_view s, State &state);

/* Whether what parse or parse_first found wrong is that the text ended
 * before the block did: more of the file may make it whole. */
bool cut_short(const std::string &what);

}  // namespace px_journal_form

#endif
