// Envoy's reply decoder, answering each request that has a reply; a batch
// open's dial numbers go into a session.
#include "nash/nash_codec.h"
#include "px_fsm_conn.h"
#include "reply_fuzz.h"

namespace {

// One pending request to answer: its code, and the rtype set on the transaction before its reply
// is decoded.
struct Request {
  int code, rtype;
};
constexpr Request kRequests[] = {{PX_CODE_AUTH, 0},  {PX_CODE_AUTH, 7},  {PX_CODE_SALE, 0}, {PX_CODE_RETURN, 0},
                                 {PX_CODE_OPEN, 0}, {PX_CODE_PARAM, 0}, {PX_CODE_CLOSE, 0}};

// One session is shared by every request and every run, and only its dial numbers are reset, so
// its other fields carry over between decodes.
px_session_rec session;

// An empty dial number passes; a non-empty one must end inside its field and pass px_fsm_dialable.
void check_session() {
  const auto &p = session.dll.phonenum;
  tola_fuzz::require(tola_fuzz::terminated(p.primary) && tola_fuzz::terminated(p.secondary),
                     "a kept dial number is not ended");
  tola_fuzz::require((!p.primary[0] || px_fsm_dialable(p.primary)) && (!p.secondary[0] || px_fsm_dialable(p.secondary)),
                     "a kept dial number is not dialable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (const Request &q : kRequests) {
    px_xaction_rec &x = tola_fuzz::request(q.code);
    x.rtype = q.rtype;
    // Clearing the dial numbers means any number checked below came from this reply.
    session.dll.phonenum = {};
    tola_fuzz::reply(
        data, size, [&x](std::string_view f, px_result r) { return px_nash_decode_frame(f, &x, r, &session); },
        [&x](const char *b, px_result r, px_session) { return px_nash_decode(b, &x, r, &session); },
        PX_NASH_FRAME_SIZE);
    // This runs after both decoder forms, so it checks what the later decode left in the session.
    check_session();
  }
  return 0;
}
