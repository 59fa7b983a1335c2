// nova_codec_encode: the NOVA requests and batch records (nova_codec.h).
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "px_batch.h"
#include "px_kit.h"
#include "nova_codec.h"
#include "wbz_env.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// Detail records carry at most this many characters of the purchase order.
constexpr size_t kPurchaseOrderMax = 17;
// auth_time copies characters 2-9 of such a stamp, the month-day-hour-minute part.
constexpr size_t kStampLen = 12;  // YYMMDDhhmmss

// The length stops at the first NUL or at N, so an array that fills its whole size is never read
// past its end.
template <size_t N>
std::string_view stored(const char (&a)[N]) {
  return std::string_view(a, strnlen(a, N));
}

// Space, control bytes and DEL are all rejected.
bool printable(char c) { return c > 0x20 && c < 0x7F; }

// STX, or the TCP/IP header of `type` with its length still 0.
void head(px_kit_writer &w, int framing, uint16_t type = PX_NOVA_TYPE_REQUEST) {
  if (framing != PX_NOVA_TCPIP) {
    w.stx();
    return;
  }
  // A 14-byte header: AA 55, a zero length that tail fills in, the little-endian type, then 8 zero
  // bytes.
  w.byte(0xAA).byte(0x55).le16(0).le16(type);
  for (int i = 0; i < 8; ++i) w.byte(0);
}

// ETX (and its length into the header), or on the dial-up line ETX or ETB
// and the LRC.  The frame's length, 0 when it failed.
int tail(px_kit_writer &w, int framing, bool last) {
  // The length field gets the total size minus the two start bytes. With 14 header bytes, a
  // 50-byte body and ETX, the total is 65 and the field is 63. The field is written only while the
  // writer is still good.
  if (framing == PX_NOVA_TCPIP) {
    w.byte(PX_ETX);
    if (w.ok()) w.put_le16(2, static_cast<uint16_t>(w.size() - 2));
  } else {
    // Detail and header records end with ETB; authorizations, trailers and keepalives end with
    // ETX.
    w.end(last ? PX_ETX : PX_ETB);
  }
  return static_cast<int>(w.size());
}

// The identification block of every request.
void block(px_kit_writer &w, const px_session_rec &s, const char *kind) {
  // The kind is 02 or 03 for an authorization (swiped or keyed), 92 for a batch header, 94 for a
  // detail and 96 for a trailer.
  w.text("NV").text("0000").text(kind).text("0NB").text("57").byte('V');
  // A non-printable industry byte fails the writer, so the whole request is not built.
  if (printable(s.industry[0]))
    w.byte(static_cast<unsigned char>(s.industry[0]));
  else
    w.fail();
  w.byte('T').byte(' ').plain(s.bankid).plain(s.mercid);
}

int authorization(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s, int framing) {
  const auto &retail = x.data.retail;
  const bool track = x.track1[0] || x.track2[0];
  head(w, framing);
  // '#' marks a transaction with more to follow on the call, '*' a lone one.
  w.byte(x.multi ? '#' : '*').byte('A');
  block(w, s, track ? "02" : "03");
  w.fs();
  // Track 1 is preferred over track 2; without either, the keyed card number and expiry are joined
  // by '='.
  if (x.track1[0])
    w.plain(x.track1);
  else if (x.track2[0])
    w.plain(x.track2);
  else
    w.plain(x.acc.card.num).byte('=').plain(x.acc.card.edate);
  w.fs().dec(x.amount).fs().text("000").fs().text("    ").plain(retail.invoice).fs().byte(PX_RS);
  // With no AVS the flag is '0'. With AVS it is '1' when an address is present, '3' when it is
  // empty, and the zip follows either way.
  if (!retail.avsflag) {
    w.byte('0');
  } else {
    w.byte(retail.addr[0] ? '1' : '3');
    w.plain(retail.addr).fs().plain(retail.zip);
  }
  w.byte(PX_RS);
  return tail(w, framing, true);
}

// Month, day, hour and minute of the authorization: from its stamp, or of
// `now` when it has none.
void auth_time(px_kit_writer &w, const px_xaction_rec &x, time_t now) {
  const std::string_view stamp = stored(x.datestamp);
  if (stamp.size() >= kStampLen) {
    w.plain(stamp.substr(2, 8));
    return;
  }
  std::string t;
  // When formatting the current time fails or gives other than 8 characters, a fixed text is
  // written instead.
  w.text(px_kit_date(now, "%m%d%H%M", &t) && t.size() == 8 ? t : std::string("07311200"));
}

int detail(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s, int framing, time_t now) {
  const auto &retail = x.data.retail;
  const bool ret = x.subtype.code == PX_CODE_RETURN;
  head(w, framing);
  w.byte('@').byte('E');
  block(w, s, "94");
  w.fs().byte(PX_RS).byte(ret ? '6' : '5');
  auth_time(w, x, now);
  w.byte(x.track1[0] ? '1' : x.track2[0] ? '2' : '0');
  // A return always sends '9'. A sale sends the authorization source kept from its reply when
  // printable, else 'E'.
  w.byte(ret ? '9' : printable(retail.authsrcchar) ? retail.authsrcchar : 'E');
  w.byte(!ret && printable(retail.avs_code) ? retail.avs_code : '0');
  w.byte(' ').byte(retail.avsflag ? 'N' : '@');
  w.plain(x.acc.card.num).byte('=').plain(x.acc.card.edate);
  // The item number is mapped into 1..9999 and zero-padded: for a non-negative inum, 41 gives
  // "0042" and 9999 gives "0001".
  w.fs().zeros(static_cast<uint64_t>(x.inum % 9999 + 1), 4);
  w.fs();
  const std::string_view approval = stored(x.authcode).substr(0, 6);
  // A return, or a sale with no approval code, sends six spaces; a shorter code is padded with
  // zero bytes to six.
  if (ret || approval.empty()) {
    w.text("      ");
  } else {
    w.plain(approval);
    for (size_t i = approval.size(); i < 6; ++i) w.byte(0);
  }
  w.fs().text("    ").plain(retail.invoice);
  w.fs().dec(x.amount).fs().dec(x.amount);
  w.fs().plain(x.cookie1).fs();
  // The purchase-order and tax block is added only when either one is present.
  if (x.tax != 0 || x.purchaseorder[0])
    w.text("001").plain(stored(x.purchaseorder).substr(0, kPurchaseOrderMax)).fs().dec(x.tax);
  return tail(w, framing, false);
}

int header(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s, int framing) {
  // A header needs its batch record: without it nothing is written and 0 is returned.
  const auto *b = static_cast<const px_batch_rec *>(x.data.open.vbatch);
  if (!b) {
    wbz::log(4, "nova_encode: batch header without its batch");
    return 0;
  }
  head(w, framing);
  w.byte('@').byte('E');
  block(w, s, "92");
  // inum is widened before 2 is added so the sum cannot wrap.
  w.fs().fs().dec(static_cast<int64_t>(b->inum) + 2).fs().dec(x.data.open.amount).fs().byte('0');
  return tail(w, framing, false);
}

int trailer(px_kit_writer &w, const px_xaction_rec &x, const px_session_rec &s, int framing, time_t now) {
  const closebat &c = x.data.close;
  head(w, framing);
  w.byte('@').byte('E');
  block(w, s, "96");
  std::string day;
  w.fs().fs().text(px_kit_date(now, "%m%d", &day) && day.size() == 4 ? day : std::string("0731"));
  w.fs().dec(static_cast<int64_t>(c.inum) + 2);
  // Sale and return totals are summed in 64 bits.
  w.fs().dec(static_cast<int64_t>(c.amountsale) + c.amountreturn);
  w.fs().dec(x.amount);
  return tail(w, framing, true);
}

int encode(char *buffer, const px_xaction_rec &x, const px_session_rec &s, int framing, time_t now) {
  if (x.dbtype != PX_DBTYPE_CARD) {
    wbz::log(4, "nova_encode: This is not a credit-card transaction");
    return 0;
  }
  // The writer is bounded by the request buffer's size, so an overlong field fails the writer
  // rather than overrunning the buffer.
  px_kit_writer w(buffer, PX_NOVA_REQUEST_SIZE);
  int n = 0;
  switch (x.subtype.code) {
    case PX_CODE_CLOSE: n = trailer(w, x, s, framing, now); break;
    case PX_CODE_RETURN:
    case PX_CODE_SALE: n = detail(w, x, s, framing, now); break;
    case PX_CODE_AUTH:
    // A reversal is encoded exactly like an authorization.
    case PX_CODE_REVERSE: n = authorization(w, x, s, framing); break;
    case PX_CODE_OPEN: n = header(w, x, s, framing); break;
    default: wbz::log(4, "nova_encode: Unknown code type (%d)", x.subtype.code); return 0;
  }
  // A record that could not be built is logged with its invoice for tracing, and the zero is
  // passed on.
  if (n <= 0)
    wbz::log(4, "nova_encode: '%s' holds a value that cannot go into a request",
             x.data.retail.invoice);
  return n;
}

}  // namespace

int px_nova_encode_at(char *buffer, px_xaction x, px_session sess, int framing, time_t now) {
  if (!buffer || !x || !sess) return 0;
  return encode(buffer, *x, *sess, framing, now);
}

extern "C" {

int px_nova_encode(char *buffer, px_xaction x, px_session sess, int framing) {
  // Uses the wall clock; px_nova_encode_at takes the time explicitly.
  return px_nova_encode_at(buffer, x, sess, framing, wbz::wall());
}

int px_nova_encode_keepalive(char *buffer, px_session) {
  if (!buffer) return 0;
  // Room for exactly the header and ETX: the keepalive has no body, so its length field comes out
  // as 13.
  px_kit_writer w(buffer, PX_NOVA_TCP_HEADER + 1);
  head(w, PX_NOVA_TCPIP, PX_NOVA_TYPE_KEEPALIVE);
  return tail(w, PX_NOVA_TCPIP, true);
}

}  // extern "C"
