// px_cli_batchscan: pxbatch's input scanner.
#include "px_cli_batchscan.h"

#include <string_view>

namespace px_cli_batch {

namespace {

struct CommandWord {
  const char *word;
  Command command;
};
// Matching is exact and case-sensitive; the order matters only in that the first word that fits
// wins, and no word here is a prefix of another.
constexpr CommandWord kWords[] = {
    {"auth", CMD_AUTH}, {"sale", CMD_SALE}, {"both", CMD_BOTH}, {"return", CMD_RETURN}, {"status", CMD_STATUS}};

bool is_word_prefix(const std::string &s) {
  for (const auto &w : kWords)
    if (std::string_view(w.word).starts_with(s)) return true;
  return false;
}

const CommandWord *word(const std::string &s) {
  for (const auto &w : kWords)
    if (s == w.word) return &w;
  return nullptr;
}

void append(Line &line, char c) {
  if (line.too_many) return;
  std::string &f = line.fields.back();
  // A character past kMaxFieldLen is not stored; the line is only marked, and process() skips it
  // whole.
  if (f.size() >= kMaxFieldLen)
    line.too_long = true;
  else
    f += c;
}

}  // namespace

bool Scanner::next(Line &line) {
  // Each call starts from a fresh Line (one empty field, CMD_NONE) and clears the pending blanks,
  // so nothing carries over between lines.
  line = Line();
  blanks_.clear();
  after_comma_ = false;
  content_ = false;
  int c = read_command_word(line);
  for (;; c = getc(in_)) {
    if (c == EOF) {
      // The line in progress is discarded; dropped is set only if it had any character, so input
      // ending in a newline reports nothing.
      dropped = content_;
      return false;
    }
    content_ = true;
    if (c == '\n') {
      flush_blanks(line);
      return true;
    }
    feed(line, static_cast<char>(c));
  }
}

// Matches a command word at the start of a line.  Returns the first
// character not yet handled (EOF at the end).
int Scanner::read_command_word(Line &line) {
  std::string head;
  int c;
  for (;;) {
    c = getc(in_);
    if (c == EOF || c == '\n') break;
    std::string next = head + static_cast<char>(c);
    // For "authorize,...": head grows to "auth", which is a word, but 'o' follows instead of a
    // comma, so "auth" becomes field text, 'o' is returned and the command stays CMD_NONE.
    if (!is_word_prefix(next)) break;
    head = next;
    content_ = true;
    if (const CommandWord *w = word(head)) {
      // The word counts only before optional blanks and a comma.
      std::string ws;
      while ((c = getc(in_)) == ' ' || c == '\t') ws += static_cast<char>(c);
      if (c == ',') {
        line.command = w->command;
        head.clear();
      } else {
        head += ws;
      }
      break;
    }
  }
  for (char h : head) feed(line, h);
  return c;
}

void Scanner::feed(Line &line, char c) {
  switch (c) {
    // Blanks right after a comma are dropped; the others wait in blanks_ and reach the field only
    // when text or a newline follows, so blanks before a comma vanish but blanks before the
    // newline stay.
    case ' ':
    case '\t':
      if (!after_comma_) blanks_ += c;  // kept unless a comma follows
      return;
    case ',':
      blanks_.clear();
      after_comma_ = true;
      // Past kMaxFields no field is added and append ignores the rest of the line.
      if (line.fields.size() >= kMaxFields)
        line.too_many = true;
      else
        line.fields.emplace_back();
      return;
    // The quote itself is dropped but counts as text for the blanks before it, which are flushed.
    case '"':
      flush_blanks(line);
      after_comma_ = false;
      return;
    default:
      flush_blanks(line);
      after_comma_ = false;
      append(line, c);
      return;
  }
}

void Scanner::flush_blanks(Line &line) {
  for (char b : blanks_) append(line, b);
  blanks_.clear();
}

}  // namespace px_cli_batch
