// sim_dialdemo: the dialdemo host: message layouts and the per-call script.
#include "sim_dialdemo.h"

namespace sim::dialdemo {

namespace {

// FS as a char, so it can start each tagged field when concatenated.
constexpr char kFs = static_cast<char>(FS);

}  // namespace

// Builds a framed request: "@", the kind, then amount, card and expiry each tagged with a letter
// after FS; the D approval field appears only when an approval is given.
std::string request(char kind, std::string_view amount, std::string_view card, std::string_view expiry,
                    std::string_view approval) {
  std::string body = "@";
  body += kind;
  body += kFs + std::string("A") + std::string(amount);
  body += kFs + std::string("B") + std::string(card);
  body += kFs + std::string("C") + std::string(expiry);
  if (!approval.empty()) body += kFs + std::string("D") + std::string(approval);
  return frame(body);
}

// Unlike a request, a reply body always has its B field, even when approval is empty, and is
// returned without framing.
std::string reply_body(std::string_view code, std::string_view text, std::string_view approval) {
  return "@" + std::string(code) + kFs + "A" + std::string(text) + kFs + "B" + std::string(approval);
}

// Inverts request(): 4 or 5 fields, the first exactly "@" plus the kind, and each later field
// starting with A, B, C, D in order; any other shape throws a Failure showing the whole frame in
// hex. A fifth field only "D" still sets has_approval with an empty approval.
Request parse(std::string_view f) {
  std::string_view body = unframe(f, "request");
  std::vector<std::string> fields = split(body);
  if (fields.size() < 4 || fields.size() > 5 || fields[0].size() != 2 || fields[0][0] != '@')
    throw Failure("host: malformed request: " + hex(f));
  const char letters[] = {'A', 'B', 'C', 'D'};
  for (size_t i = 1; i < fields.size(); ++i)
    if (fields[i].empty() || fields[i][0] != letters[i - 1]) throw Failure("host: malformed request: " + hex(f));
  Request q;
  q.kind = fields[0][1];
  q.amount = fields[1].substr(1);
  q.card = fields[2].substr(1);
  q.expiry = fields[3].substr(1);
  if (fields.size() == 5) {
    q.has_approval = true;
    q.approval = fields[4].substr(1);
  }
  q.frame = std::string(f);
  return q;
}

// Runs the ENQ dialogue with parse, the test's decide function and a reply builder, ending each
// call with ack_then_eot; the unary plus turns the capture-less lambda into a function pointer.
Script host(Decide decide, std::shared_ptr<Log> log) {
  return enq::host<Request, Answer>(
      parse, std::move(decide), +[](const Answer &a) { return reply_body(a.code, a.text, a.approval); }, std::move(log), enq::ack_then_eot<Request>);
}

}  // namespace sim::dialdemo
