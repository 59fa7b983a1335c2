/* px_dialogue: the ENQ-invited request and reply dialogue that dial-up
 * processors share, as state handlers parameterised by the processor's
 * codecs.  A processor's handlers call these with its px_dialogue.
 *
 *   state 2  awaitenq  waits for the host's ENQ (other bytes are ignored)
 *   state 3  xmit      discards stale input, sends the request in one write
 *   state 7  xmit      the next request of the call, at once
 *   state 11 awaitrepl STX: read the reply; ENQ or NAK: send it again;
 *                      ACK: wait again; EOT: hang up and leave the state
 *                      the hang-up left (0: the driver calls again and
 *                      sends the same request); other bytes are logged
 *   state 5  recv      reads the framed reply; good LRC: decode, ACK, EOT
 *                      when no transaction follows (`multi` 0), state 7;
 *                      bad LRC: NAK, state 11
 *
 * Bounds: every byte is awaited `tenths`() at most (a silent host fails the
 * exchange; the transaction stays queued); a reply must end within
 * PX_DIALOGUE_REPLY_SIZE bytes; a byte waiter reads past at most 4096
 * bytes; the request is sent again at most PX_KIT_MAX_RESENDS times in one
 * exchange (host NAKs and ENQs, and replies refused for a bad LRC,
 * together).  A failed or short write of the request ends the call: it is
 * never counted as sent.  Every failure hangs up and leaves state 10.
 *
 * Log lines name the processor: "<name>_awaitenq:read: <error>",
 * "<name>_awaitrepl: expected ACK or NAK, got 0x%02X [<byte name>]",
 * "<name>_recv:read(lrc): <error>", and so on.
 *
 * Internal to the engine: C++ only. */
#ifndef PX_DIALOGUE_H
#define PX_DIALOGUE_H

#include <string>
#include <string_view>

#include "px_session.h"

inline constexpr size_t PX_DIALOGUE_REQUEST_SIZE = 1024;  // the largest request
inline constexpr size_t PX_DIALOGUE_REPLY_SIZE = 1024;    // a reply from its STX

struct px_dialogue {
  const char *name;  // the processor's prefix in log lines
  int (*tenths)();   // wait for one byte, in tenths of a second
  /* Builds the request into a buffer of PX_DIALOGUE_REQUEST_SIZE bytes:
   * its length, or -1 with the reason in *why when the transaction cannot
   * be put into a request intact. */
  int (*encode)(char *buf, px_xaction x, px_session s, std::string *why);
  /* Decodes a reply frame (STX through LRC) into `r`. */
  int (*decode)(std::string_view frame, px_result r);
  /* A request that cannot be built: true answers the transaction here as
   * refused (rcode 1, "not sent: <reason>", state 7, the call stays up) so
   * that it is filed and the ones behind it go on; false ends the call
   * (state 10) and leaves it queued. */
  bool answer_unsendable;
};

int px_dialogue_awaitenq(const px_dialogue &d, px_session s, px_xaction x, px_result r);
int px_dialogue_xmit(const px_dialogue &d, px_session s, px_xaction x, px_result r);
int px_dialogue_awaitrepl(const px_dialogue &d, px_session s, px_xaction x, px_result r);
int px_dialogue_recv(const px_dialogue &d, px_session s, px_xaction x, px_result r);

#endif
