// px_queue_journal_form: a move journal's blocks, written and read.
#include "px_queue_journal_form.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "wbz_util.h"

namespace px_journal_form {

namespace {

constexpr std::string_view kEnd = "end ";
// Far above any record: a size line beyond it is damage.
constexpr long kMaxData = 1L << 24;

std::string hex(unsigned long long v) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", v);
  return buf;
}

// The check of a block's text: the first block's alone, a later one's after
// the check before it.
std::string check_of(std::string_view text, const std::string &prev) {
  return hex(prev.empty() ? wbz::fnv1a(text) : wbz::fnv1a(text, wbz::fnv1a(prev)));
}

// The next line of `s` from `pos` (without its newline); false when none.
bool line(std::string_view s, size_t &pos, std::string_view &out) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  out = s.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

bool number(std::string_view s, long &v) {
  if (s.empty() || s.size() > 10) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// A signed number of at most 19 digits.
bool signed_number(std::string_view s, long long &v) {
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  return true;
}

// 16 lower-case hex digits (*v, optional, gets their value).
bool hex16(std::string_view s, unsigned long long *v = nullptr) {
  if (s.size() != 16 || s.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  unsigned long long r = 0;
  for (char c : s) r = r * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
  if (v) *v = r;
  return true;
}

bool one_line(const std::string &s) { return s.find('\n') == std::string::npos; }

bool storable(const px_queue_journal_entry &e) {
  if (!one_line(e.target) || !one_line(e.key) || e.key.empty() || e.data.size() > static_cast<size_t>(kMaxData))
    return false;
  if (e.target == kRequest || e.target == kHeld) return false;
  return true;
}

// An entry as its target line tells it: a request, a held record, or a
// record to be filed.  A ruled entry is written as what it held.
std::string target_line(const px_queue_journal_entry &e) {
  if (!e.target.empty() && !e.rule) return e.target;
  return std::string(e.data.empty() ? kRequest : kHeld);
}

void add_entries(const std::vector<px_queue_journal_entry> &entries, std::string &text) {
  text += std::to_string(entries.size()) + "\n";
  for (const auto &e : entries) {
    text += target_line(e) + "\n" + e.key + "\n" + std::to_string(e.source < 0 ? 0 : e.source) +
            (e.check ? " " + hex(e.check) : std::string()) + "\n" + std::to_string(e.data.size()) + "\n";
    text += e.data;
  }
}

void close_block(std::string &text, size_t from, const std::string &prev, std::string &check) {
  check = check_of(std::string_view(text).substr(from), prev);
  text += std::string(kEnd) + check + "\n";
}

bool fits(const std::vector<px_queue_journal_entry> &entries) {
  if (entries.empty() || entries.size() > static_cast<size_t>(PX_QUEUE_JOURNAL_ENTRIES)) return false;
  for (const auto &e : entries)
    if (!storable(e)) return false;
  return true;
}

// "1-3,7" of 0-based places, counted from 1.
std::string ranges(const std::vector<size_t> &given) {
  // A batch's places come in order: sorted only when they do not.
  std::vector<size_t> copy;
  if (!std::is_sorted(given.begin(), given.end())) {
    copy = given;
    std::sort(copy.begin(), copy.end());
  }
  const std::vector<size_t> &places = copy.empty() ? given : copy;
  std::string s;
  for (size_t i = 0; i < places.size();) {
    size_t j = i;
    while (j + 1 < places.size() && places[j + 1] <= places[j] + 1) ++j;
    s += (s.empty() ? "" : ",") + std::to_string(places[i] + 1);
    if (places[j] != places[i]) s += "-" + std::to_string(places[j] + 1);
    i = j + 1;
  }
  return s;
}

// The places "1-3,7" names, 0-based, each below `count`; false when it is
// no such list.
bool places_of(std::string_view s, size_t count, std::vector<size_t> &out) {
  if (s.empty()) return false;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view part = s.substr(pos, comma - pos);
    const size_t dash = part.find('-');
    long lo = 0, hi = 0;
    if (!number(part.substr(0, dash), lo)) return false;
    hi = lo;
    if (dash != std::string_view::npos && !number(part.substr(dash + 1), hi)) return false;
    if (lo < 1 || hi < lo || static_cast<size_t>(hi) > count) return false;
    for (long p = lo; p <= hi; ++p) out.push_back(static_cast<size_t>(p - 1));
    pos = comma + 1;
  }
  return true;
}

// Reads the entries of a block body at `pos` into `out`, as written; ""
// or what is wrong, `out` then holding what could be read (an entry whose
// key is known is shown, whatever follows).  In the first block (`first`)
// requests may stand and every key is new.  `whose`: "its" for the first
// block, else "block N's".
std::string read_entries(std::string_view s, size_t &pos, std::vector<px_queue_journal_entry> &out, bool first,
                         bool old, const std::string &whose) {
  std::string_view l;
  long count = 0;
  if (!line(s, pos, l)) return "it is cut short before " + whose + " count of entries";
  if (!number(l, count)) return whose + " count of entries is no number";
  if (count < 1 || count > PX_QUEUE_JOURNAL_ENTRIES)
    return whose + " count of entries, " + std::to_string(count) + ", is not one from 1 to " +
           std::to_string(PX_QUEUE_JOURNAL_ENTRIES);
  const std::string of_block = first ? "" : " of " + whose.substr(0, whose.size() - 2);
  std::unordered_map<std::string_view, bool> keys;
  out.reserve(out.size() + static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    // Named only where something is wrong with it.
    const auto which = [&] { return "entry " + std::to_string(i + 1) + " of " + std::to_string(count) + of_block; };
    const auto cut = [&](const std::string &at) { return "it is cut short in " + which() + ", " + at; };
    px_queue_journal_entry e;
    long size = 0;
    if (!line(s, pos, l)) return cut("before its target");
    if (l.empty()) return which() + " has no target";
    const bool request = l == kRequest, held = l == kHeld;
    if (request && old) return which() + " has no target, which only the engine's form may have";
    if (request && !first) return which() + " has no target, which only a journal's first block may have";
    if (held && old) return which() + " holds a record for an answer to come, which only the engine's form may";
    if (!request && !held) e.target = l;
    if (!line(s, pos, l)) return cut("before its key");
    if (l.empty()) return which() + " has no key";
    if (!keys.emplace(l, true).second) return which() + " names the key of an entry before it";
    e.key = l;
    out.push_back(std::move(e));
    px_queue_journal_entry &at = out.back();
    if (!line(s, pos, l)) return cut("before its item's number");
    const size_t blank = l.find(' ');
    if (!number(l.substr(0, blank), at.source)) return "the item's number of " + which() + " is no number";
    if (blank != std::string_view::npos && (!hex16(l.substr(blank + 1), &at.check) || at.check == 0))
      return "the item's check of " + which() + " is no check";
    if (!line(s, pos, l)) return cut("before its record's size");
    if (!number(l, size) || size > kMaxData) return "the record's size of " + which() + " is no size";
    if (held && size == 0) return which() + " holds no record";
    if (s.size() - pos < static_cast<size_t>(size))
      return cut("in its record (" + std::to_string(size) + " bytes, " + std::to_string(s.size() - pos) + " there)");
    at.data = s.substr(pos, static_cast<size_t>(size));
    pos += static_cast<size_t>(size);
  }
  return "";
}

// A later block's entries, each in place of its key's (a new key added):
// an entry that could not look its item up (0) keeps the number and check
// written before, and one of the same number without a check, the check.
void apply_entries(std::vector<px_queue_journal_entry> &block, State &st,
                   std::unordered_map<std::string, size_t> &where) {
  for (auto &e : block) {
    auto [it, added] = where.emplace(e.key, st.entries.size());
    if (added) {
      st.entries.push_back(std::move(e));
      continue;
    }
    px_queue_journal_entry &at = st.entries[it->second];
    const long source = at.source;
    const unsigned long long check = at.check;
    at = std::move(e);
    if (at.source == 0) at.source = source;
    if (at.source == source && at.check == 0) at.check = check;
  }
}

std::string read_rule(std::string_view s, size_t &pos, size_t count, px_queue_journal_rule &rule,
                      std::vector<size_t> &places, const std::string &block) {
  std::string_view l;
  const auto cut = [&](const char *at) { return "it is cut short in " + block + ", " + at; };
  const auto target = [&](std::string_view t) { return !t.empty() && t != kRequest && t != kHeld; };
  if (!line(s, pos, l)) return cut("before its target");
  if (!target(l)) return block + " has no target";
  rule.accepted = l;
  if (!line(s, pos, l)) return cut("before its target for a refusal");
  if (!target(l)) return block + " has no target for a refusal";
  rule.refused_to = l;
  if (!line(s, pos, l)) return cut("before its refusal");
  if (l != "0" && l != "1") return block + "'s refusal is neither 0 nor 1";
  rule.refused = l == "1";
  long long v = 0;
  if (!line(s, pos, l)) return cut("before its batch number");
  if (!signed_number(l, v) || v < -1 || v > 0x7fffffffLL) return block + "'s batch number is no number";
  rule.bnum = static_cast<long>(v);
  if (!line(s, pos, l)) return cut("before its time");
  if (!signed_number(l, v)) return block + "'s time is no number";
  rule.time = v;
  if (!line(s, pos, l)) return cut("before the entries it decides");
  if (!places_of(l, count, places)) return block + " names entries the journal does not hold";
  long size = 0;
  if (!line(s, pos, l)) return cut("before its answer's size");
  if (!number(l, size) || size > kMaxData) return block + "'s answer's size is no size";
  if (s.size() - pos < static_cast<size_t>(size)) return cut("in its answer");
  rule.answer = s.substr(pos, static_cast<size_t>(size));
  pos += static_cast<size_t>(size);
  return "";
}

// The check line of the block begun at `from`; "" or what is wrong.
std::string read_check(std::string_view s, size_t &pos, size_t from, const std::string &prev, std::string &check,
                       const std::string &whose) {
  std::string_view l;
  const size_t body = pos;
  if (pos == s.size()) return "it is cut short before " + whose + " check";
  if (s.size() - pos < kEnd.size() && kEnd.starts_with(s.substr(pos))) return "it is cut short in " + whose + " check";
  if (!s.substr(pos).starts_with(kEnd)) return whose + " check line is missing";
  if (!line(s, pos, l)) return "it is cut short in " + whose + " check";
  if (l.size() != kEnd.size() + 16) return whose + " check line holds no check";
  check = check_of(s.substr(from, body - from), prev);
  return l.substr(kEnd.size()) == check ? "" : whose + " check does not match its content";
}

bool zeros(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

}  // namespace

bool first_block(const std::vector<px_queue_journal_entry> &entries, std::string &text, std::string &check) {
  if (!fits(entries)) return false;
  text = kFirst;
  add_entries(entries, text);
  close_block(text, 0, "", check);
  return text.size() <= static_cast<size_t>(PX_QUEUE_JOURNAL_MAX);
}

bool more_block(const std::vector<px_queue_journal_entry> &entries, const std::string &prev, std::string &text,
                std::string &check) {
  if (!fits(entries)) return false;
  for (const auto &e : entries)
    if (e.target.empty() && e.data.empty()) return false;  // no request after the first block
  text = kMore;
  add_entries(entries, text);
  close_block(text, 0, prev, check);
  return true;
}

bool rule_block(const px_queue_journal_rule &rule, const std::vector<size_t> &places, const std::string &prev,
                std::string &text, std::string &check) {
  if (places.empty() || rule.accepted.empty() || rule.refused_to.empty() || !one_line(rule.accepted) ||
      !one_line(rule.refused_to) || rule.accepted == kRequest || rule.accepted == kHeld ||
      rule.refused_to == kRequest || rule.refused_to == kHeld || rule.bnum < -1)
    return false;
  text = kRule;
  text += rule.accepted + "\n" + rule.refused_to + "\n" + (rule.refused ? "1" : "0") + "\n" +
          std::to_string(rule.bnum) + "\n" + std::to_string(rule.time) + "\n" + ranges(places) + "\n" +
          std::to_string(rule.answer.size()) + "\n" + rule.answer;
  close_block(text, 0, prev, check);
  return true;
}

namespace {

// Plays the later blocks from `pos` onto `st`, whose last check is
// st.check: "" when they end where the zeros begin (or the file ends), else
// what is wrong with the first that does not read whole, `st.broken`
// holding what can be read of it.
std::string play_later(std::string_view s, size_t pos, State &st) {
  std::unordered_map<std::string, size_t> where;
  for (size_t i = 0; i < st.entries.size(); ++i) where.emplace(st.entries[i].key, i);
  for (int n = 2;; ++n) {
    if (pos == s.size() || s[pos] == '\0') {
      if (zeros(s.substr(pos))) return "";
      return "after its block " + std::to_string(n - 1) + " it holds what no block begins with";
    }
    const std::string block = "block " + std::to_string(n);
    const size_t from = pos;
    std::vector<px_queue_journal_entry> more;
    auto rule = std::make_shared<px_queue_journal_rule>();
    std::vector<size_t> places;
    std::string what;
    const bool is_rule = s.substr(pos).starts_with(kRule);
    if (s.substr(pos).starts_with(kMore)) {
      pos += kMore.size();
      what = read_entries(s, pos, more, false, false, block + "'s");
    } else if (is_rule) {
      pos += kRule.size();
      what = read_rule(s, pos, st.entries.size(), *rule, places, block);
    } else {
      what = block + R"( begins with neither "more" nor "rule")";
    }
    std::string check;
    if (what.empty()) what = read_check(s, pos, from, st.check, check, block + "'s");
    if (!what.empty()) {
      st.broken = std::move(more);
      return what;
    }
    if (is_rule) {
      for (size_t p : places) {
        st.entries[p].target.clear();
        st.entries[p].rule = rule;
      }
    } else {
      apply_entries(more, st, where);
    }
    st.check = check;
    st.end = pos;
  }
}

}  // namespace

std::string parse(std::string_view s, State &st, bool *trusted) {
  st = State{};
  if (trusted) *trusted = false;
  const bool old = s.starts_with(kOld);
  if (!old && !s.starts_with(kFirst)) return R"(it begins with neither "move" nor "sent")";
  size_t pos = kFirst.size();
  if (std::string what = read_entries(s, pos, st.entries, true, old, "its"); !what.empty()) return what;
  if (old) {
    st.old = true;
    st.end = pos;
    return pos == s.size() ? "" : "it goes on past its last entry (" + std::to_string(s.size() - pos) + " bytes)";
  }
  const size_t body = pos;
  if (std::string what = read_check(s, pos, 0, "", st.check, "its"); !what.empty()) {
    // What the blocks after it would add is shown too, as far as they read
    // on from its check: the one its content gives (its check line was
    // hit), or the one it holds (its content was).
    std::string_view l;
    size_t at = body;
    if (line(s, at, l) && l.size() == kEnd.size() + 16) {
      State computed = st, held = st;
      computed.end = held.end = at;
      held.check = l.substr(kEnd.size());
      play_later(s, at, computed);
      if (hex16(held.check)) play_later(s, at, held);
      st.entries = std::move(computed.end >= held.end ? computed : held).entries;
    }
    return what;
  }
  st.end = pos;
  std::string what = play_later(s, pos, st);
  if (!what.empty() && trusted) *trusted = true;
  return what;
}

std::string parse_first(std::string_view s, State &st) {
  // The old form is one block without a check: read as a whole.
  if (s.starts_with(kOld)) return parse(s, st);
  st = State{};
  if (!s.starts_with(kFirst)) return R"(it begins with neither "move" nor "sent")";
  size_t pos = kFirst.size();
  if (std::string what = read_entries(s, pos, st.entries, true, false, "its"); !what.empty()) return what;
  if (std::string what = read_check(s, pos, 0, "", st.check, "its"); !what.empty()) return what;
  st.end = pos;
  return "";
}

bool cut_short(const std::string &what) { return what.starts_with("it is cut short"); }

}  // namespace px_journal_form
