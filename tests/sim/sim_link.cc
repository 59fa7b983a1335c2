// sim_link: framing and expectation helpers shared by every simulated line.
#include "sim_link.h"

#include <cstdio>

namespace sim {

namespace {

// The LRC covers the body and the terminator but not the STX; for body "A" (0x41) and ETX (0x03)
// it is 0x41 ^ 0x03 = 0x42.
unsigned char lrc_of(std::string_view body, unsigned char term) {
  unsigned char sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return static_cast<unsigned char>(sum ^ term);
}

}  // namespace

// Body "A" gives the four bytes 02 41 03 42; an empty body gives 02 03 03, since the LRC of the
// terminator alone is the terminator.
std::string frame(std::string_view body, unsigned char term) {
  std::string f(1, static_cast<char>(STX));
  f += body;
  f += static_cast<char>(term);
  f += static_cast<char>(lrc_of(body, term));
  return f;
}

std::string bad_frame(std::string_view body, unsigned char term) {
  std::string f = frame(body, term);
  // XOR with a nonzero mask always changes the byte, so the LRC is wrong whatever the body.
  f.back() = static_cast<char>(f.back() ^ 0x5A);
  return f;
}

std::string hex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (char c : bytes) {
    // Two hex digits and the terminating NUL fit in `b`; a space goes only between bytes, so an
    // empty input gives "".
    snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

std::string_view unframe(std::string_view f, const char *what) {
  // The smallest frame is STX, ETX, LRC; the ETX must sit just before the last byte.
  if (f.size() < 3 || static_cast<unsigned char>(f[0]) != STX ||
      static_cast<unsigned char>(f[f.size() - 2]) != ETX)
    throw Failure(std::string("host: not a ") + what + ": " + hex(f));
  // The body drops the STX at the front and the ETX and LRC at the end.
  std::string_view body = f.substr(1, f.size() - 3);
  // Rebuilding the frame from the body and comparing it whole checks the LRC. The separate search
  // rejects an ETX inside the body, which the position check above would let through.
  if (body.find(static_cast<char>(ETX)) != std::string_view::npos || frame(body) != f)
    throw Failure(std::string("host: ") + what + " with a bad LRC: " + hex(f));
  return body;
}

std::vector<std::string> split(std::string_view body, unsigned char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = body.find(static_cast<char>(sep), start);
    // n separators give n + 1 fields: "a\x1cb\x1c" gives "a", "b" and a trailing "", and an empty
    // body gives one empty field.
    out.emplace_back(body.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// read_until returns the bytes through the ETX; the next byte is taken as the LRC without checking
// it.
std::string rest_of_frame(Link &l, int ms) {
  std::string f(1, static_cast<char>(STX));
  f += l.read_until(ETX, ms);
  f += static_cast<char>(l.read_byte(ms));
  return f;
}

bool next_or_hangup(Link &l, unsigned char *c, int ms) {
  try {
    do {
      // A time-out is a Failure, not false; only LineGone ends the loop with false. Each '+' is
      // skipped, so "++" followed by a hang-up also returns false.
      if (!l.read(c, ms)) throw Failure("host: nothing more from the terminal");
    } while (*c == '+');
    return true;
  } catch (const LineGone &) {
    return false;
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "0" and "120" pass; "05" and "" fail.
bool cents_ok(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool play(Link &l, Fault fault, const std::string &request, std::string_view reply,
          const std::function<void(const std::string &)> &again) {
  // Returning true leaves sending the reply to the caller, after any bytes this sent first.
  switch (fault) {
    case Fault::none:
    case Fault::eot_after: return true;
    case Fault::acks:
      l.send_byte(ACK);
      l.send_byte(ACK);
      return true;
    case Fault::noise:
      l.send_byte(ACK);
      l.send("?");
      return true;
    case Fault::nak:
    case Fault::enq: {
      // `again` runs before the comparison, so a resent request is logged even when it differs and
      // the script then fails.
      l.send_byte(fault == Fault::nak ? NAK : ENQ);
      l.expect_byte(STX);
      const std::string f = rest_of_frame(l);
      if (again) again(f);
      if (f != request) throw Failure("host: the resent request differs: " + hex(f));
      return true;
    }
    case Fault::bad_lrc:
      // The caller sends the good frame after the engine's NAK.
      l.send_bad_frame(reply);
      l.expect_byte(NAK);
      return true;
    case Fault::eot: l.send_byte(EOT); return false;
    case Fault::silent: return false;
    case Fault::half:
    case Fault::drop: {
      // Integer halving: a 7-byte frame sends its first 3 bytes.
      const std::string whole = frame(reply);
      l.send(whole.substr(0, whole.size() / 2));
      if (fault == Fault::drop) l.drop();
      return false;
    }
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// MemLine's HostLink overrides this; FdLink does not, so a script using it on a real line fails.
void Link::inject_read_error(int) { throw Failure("read errors are injected on the in-memory line only"); }

void Link::send_byte(unsigned char c) { write(std::string(1, static_cast<char>(c))); }

unsigned char Link::read_byte(int ms) {
  unsigned char c;
  if (!read(&c, ms)) throw Failure("host: time-out waiting for a byte");
  return c;
}

void Link::expect_byte(unsigned char c, int ms) {
  unsigned char got;
  // A time-out and a wrong byte give different messages, so a failure shows which happened.
  if (!read(&got, ms)) throw Failure("host: time-out waiting for " + hex(std::string(1, static_cast<char>(c))));
  if (got != c)
    throw Failure("host: expected " + hex(std::string(1, static_cast<char>(c))) + ", got " +
                  hex(std::string(1, static_cast<char>(got))));
}

// Each byte gets its own `ms`, so the whole wait can take up to golden.size() × ms. On a mismatch,
// `got` ends with the wrong byte.
void Link::expect(std::string_view golden, int ms) {
  std::string got;
  for (size_t i = 0; i < golden.size(); ++i) {
    unsigned char c;
    if (!read(&c, ms))
      throw Failure("host: time-out after " + hex(got) + "; expected " + hex(golden));
    got += static_cast<char>(c);
    if (static_cast<unsigned char>(golden[i]) != c)
      throw Failure("host: mismatch at byte " + std::to_string(i) + ": got " + hex(got) +
                    "; expected " + hex(golden));
  }
}

// The result includes `stop`; there is no cap on its length, only the per-byte time-out.
std::string Link::read_until(unsigned char stop, int ms) {
  std::string got;
  for (;;) {
    unsigned char c;
    if (!read(&c, ms)) throw Failure("host: time-out after " + hex(got));
    got += static_cast<char>(c);
    if (c == stop) return got;
  }
}

// Bytes before the STX are discarded and do not stop the wait. ETB ends the frame as well as ETX,
// and the LRC byte is read but not checked.
std::string Link::read_frame(int ms) {
  unsigned char c;
  do c = read_byte(ms);
  while (c != STX);
  std::string f(1, static_cast<char>(STX));
  do {
    c = read_byte(ms);
    f += static_cast<char>(c);
  } while (c != ETX && c != ETB);
  f += static_cast<char>(read_byte(ms));
  return f;
}

// A hang-up during the wait counts as silence, not a failure.
void Link::expect_silence(int ms) {
  unsigned char c;
  bool got;
  try {
    got = read(&c, ms);
  } catch (const LineGone &) {
    return;  // the engine is gone: nothing more will come
  }
  if (got) throw Failure("host: expected silence, got " + hex(std::string(1, static_cast<char>(c))));
}

// Every byte restarts the `ms` window, so only `ms` of silence without a hang-up fails.
void Link::expect_hangup(int ms) {
  try {
    unsigned char c;
    while (read(&c, ms)) {
    }
  } catch (const LineGone &) {
    return;
  }
  throw Failure("host: the engine did not hang up");
}

// Only std::exception and its subclasses (Failure, LineGone) become text; anything else propagates
// out of the script's thread.
std::string run_script(const Script &script, Link &link) {
  if (!script) return "";
  try {
    script(link);
    return "";
  } catch (const std::exception &e) {
    return e.what();
  }
}

}  // namespace sim
