// px_session: builds the session record from a loaded configuration.
#include "px_session.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "px_ctype.h"
#include "px_line.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_util.h"

namespace {

// A configuration value, owned.
struct Value {
  char *p;
  // The buffer comes from px_config_get_by_code and is released with free when the Value goes out
  // of scope, so p must not be used after that; copying is deleted so the buffer is freed only
  // once.
  Value(px_config_config_data *cd, int code) : p(px_config_get_by_code(cd, code)) {}
  ~Value() { free(p); }
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;
  explicit operator bool() const { return p != nullptr; }
};

// Copies the configured value, or `dflt` when the code has none. In every call below, maxlen is
// one less than the field's size (taxid[10] takes 9, mercomment[257] takes 256).
template <size_t N>
void fill(char (&field)[N], px_config_config_data *cd, int code, size_t maxlen, const char *dflt) {
  Value v(cd, code);
  wbz::copy_n(field, v ? v.p : dflt, maxlen);
}

// The name runs from p to the next '=' even across a ';', so "X;VI=4" yields the name "X;VI",
// which matches no card type. A value is cut to 10 characters to fit magic[11]. The last pair may
// omit the ';'. Names that match no short name are ignored.
void parse_issuers(px_session s, const char *magic) {
  // "NAME=value;NAME=value": short card-type names compare case-sensitively.
  const char *p = magic;
  for (;;) {
    const char *eq = strchr(p, '=');
    if (!eq) return;
    std::string name(p, static_cast<size_t>(eq - p));
    const char *val = eq + 1;
    const char *semi = strchr(val, ';');
    size_t vlen = semi ? static_cast<size_t>(semi - val) : strlen(val);
    for (int t = 0; t < PX_CARDTYPES; ++t) {
      if (name == px_ctype_shortname[t]) wbz::copy_n(s->issuer[t].magic, val, vlen < 10 ? vlen : 10);
    }
    if (!semi) return;
    p = semi + 1;
  }
}

// "10,20" sets lo 10 and hi 20; "15" sets both to 15. A missing value leaves both as they were,
// which is zero from calloc. atoi turns a non-number into 0.
void parse_delay(px_config_config_data *cd, int code, int &lo, int &hi) {
  Value v(cd, code);
  if (!v) return;
  const char *comma = strchr(v.p, ',');
  lo = atoi(v.p);
  hi = comma ? atoi(comma + 1) : lo;
}

struct QueueSlot {
  const char *name;
  px_queue _px_session::*slot;
};

// create opens the nine queues from this table, and destroy closes them from it.
constexpr QueueSlot kQueues[] = {
    {"new", &_px_session::new_},       {"auth", &_px_session::auth},     {"ready", &_px_session::ready},
    {"done", &_px_session::done},      {"unauth", &_px_session::unauth}, {"denied", &_px_session::denied},
    {"review", &_px_session::review},  {"bad", &_px_session::bad},       {"globals", &_px_session::globals},
};

}  // namespace

extern "C" {

px_session px_session_create(px_config_config_data *cd) {
  if (!cd) return nullptr;
  // calloc zeroes every field, so a partly built session can be passed to px_session_destroy. The
  // descriptors below are then set to -1 because zero is a valid descriptor.
  auto s = static_cast<px_session>(calloc(1, sizeof(px_session_rec)));
  if (!s) return nullptr;
  s->line = new (std::nothrow) px_line_state();
  if (!s->line) {
    free(s);
    return nullptr;
  }
  s->config_context = cd;
  s->prophase = PX_PHASE_LIBRARY;
  s->fd = -1;
  s->track.meterfd = -1;
  s->dll.general_lockfd = -1;
  s->dll.flags.needs_init_lockfd = -1;

  s->port = px_config_get_by_code(cd, PX_CONFIG_MODEMPORT);
  if (!s->port) {
    // The caller reports this; a library never ends its host process.
    wbz::log(5, "Can't set communications port.");
    // On every failure path config_context is cleared before destroy, so the caller keeps the
    // configuration. On success the session owns it, and px_session_destroy destroys it.
    s->config_context = nullptr;
    px_session_destroy(s);
    return nullptr;
  }
  {
    Value path(cd, PX_CONFIG_TOLAPATH);
    if (!path) {
      wbz::log(4, "can't read data path");
      s->config_context = nullptr;
      px_session_destroy(s);
      return nullptr;
    }
    // A path that does not fit is refused rather than shortened, since qdir also names the queues
    // opened below.
    if (strlen(path.p) >= sizeof s->qdir) {
      wbz::log(4, "data path too long");
      s->config_context = nullptr;
      px_session_destroy(s);
      return nullptr;
    }
    wbz::copy(s->qdir, path.p);
  }
  {
    Value merc(cd, PX_CONFIG_MERCHANTNO);
    if (!merc) {
      wbz::log(4, "can't read merchant number");
      s->config_context = nullptr;
      px_session_destroy(s);
      return nullptr;
    }
    wbz::copy_n(s->mercid, merc.p, 32);
  }
  fill(s->taxid, cd, PX_CONFIG_TAXPAYERID, 9, "");
  fill(s->devid, cd, PX_CONFIG_DEVICEID, 32, "");
  fill(s->opid, cd, PX_CONFIG_OPERATORID, 4, "");
  fill(s->version, cd, PX_CONFIG_VERSION, 8, "");
  fill(s->serialnum, cd, PX_CONFIG_SERIALNUMBER, 8, "");
  fill(s->transtype, cd, PX_CONFIG_TRANSACTIONCODE, 5, "");

  fill(s->bankid, cd, PX_CONFIG_BANKID, 6, "000000");
  fill(s->agentbank, cd, PX_CONFIG_AGENTBANK, 6, "000000");
  fill(s->agentchain, cd, PX_CONFIG_AGENTCHAIN, 6, "000000");
  fill(s->mercname, cd, PX_CONFIG_MERCHANTNAME, 25, "");
  fill(s->currency, cd, PX_CONFIG_CURRENCY, 3, "840");
  fill(s->streetname, cd, PX_CONFIG_MERCHANTSTREET, 80, "");
  fill(s->cityname, cd, PX_CONFIG_MERCHANTCITY, 13, "");
  fill(s->statename, cd, PX_CONFIG_MERCHANTSTATE, 2, "");
  fill(s->country, cd, PX_CONFIG_MERCHANTCOUNTRY, 3, "840");
  fill(s->citycode, cd, PX_CONFIG_MERCHANTZIP, 9, "");
  fill(s->timezone, cd, PX_CONFIG_MERCHANTTIMEZONE, 3, "705");
  fill(s->industry, cd, PX_CONFIG_MERCHANTINDUSTRY, 4, "5999");
  fill(s->entrycap, cd, PX_CONFIG_ENTRYCAPABILITIES, 1, "U");
  fill(s->taxexempt, cd, PX_CONFIG_TAXEXEMPT, 1, "U");
  fill(s->mercomment, cd, PX_CONFIG_MERCHANTCOMMENT, 256, "");
  // Pads the code with spaces to exactly nine characters: "12345" becomes "12345" followed by four
  // spaces.
  for (size_t i = strlen(s->citycode); i < 9; ++i) s->citycode[i] = ' ';
  s->citycode[9] = '\0';

  if (Value magic(cd, PX_CONFIG_ISSUERMAGIC); magic) parse_issuers(s, magic.p);
  {
    Value force(cd, PX_CONFIG_FORCE);
    // True only for "always" or "true" in any case; a missing or other value gives 0.
    s->force = force && (wbz_util_strcasecmp(force.p, "always") == 0 || wbz_util_strcasecmp(force.p, "true") == 0);
  }
  parse_delay(cd, PX_CONFIG_DEMODELAYDIAL, s->dll.delays.dialmin, s->dll.delays.dialmax);
  parse_delay(cd, PX_CONFIG_DEMODELAYTRANSACTION, s->dll.delays.transmin, s->dll.delays.transmax);
  parse_delay(cd, PX_CONFIG_DEMODELAYHANGUP, s->dll.delays.hangupmin, s->dll.delays.hangupmax);

  // A queue that cannot be opened is said by px_init, which refuses the
  // session for it with the reason: once.
  for (const auto &q : kQueues) s->*q.slot = px_queue_open(q.name, PX_QUEUE_OPEN_QUIET, s->qdir);
  return s;
}

// Null queue slots are skipped, so sessions abandoned midway by px_session_create are also
// released here.
void px_session_destroy(px_session sess) {
  if (!sess) return;
  px_config_destroy_config(sess->config_context);
  free(sess->modem);
  free(sess->port);
  px_ident_free(&sess->ident);
  for (const auto &q : kQueues) {
    if (sess->*q.slot) px_queue_close(sess->*q.slot, 0);
  }
  delete sess->line;
  free(sess);
}

// Only single bits map to a queue; combined bits and other values give null. The globals queue has
// no bit.
px_queue *px_session_queue_slot(px_session sess, int statebit) {
  if (!sess) return nullptr;
  switch (statebit) {
    case 1: return &sess->new_;
    case 2: return &sess->auth;
    case 4: return &sess->ready;
    case 8: return &sess->done;
    case 16: return &sess->unauth;
    case 32: return &sess->denied;
    case 64: return &sess->review;
    case 128: return &sess->bad;
    default: return nullptr;
  }
}

px_queue px_session_queue(px_session sess, int statebit) {
  px_queue *slot = px_session_queue_slot(sess, statebit);
  return slot ? *slot : nullptr;
}

px_queue px_session_queue_named(px_session sess, const char *name) {
  // Walks the state bits by doubling from PX_STATE_NEW up to PX_STATE_BAD, so only queues
  // reachable through px_session_queue are compared. A null name returns null.
  for (int bit = PX_STATE_NEW; name && bit <= PX_STATE_BAD; bit <<= 1) {
    px_queue q = px_session_queue(sess, bit);
    if (q && q->qname && strcmp(q->qname, name) == 0) return q;
  }
  return nullptr;
}

}  // extern "C"
