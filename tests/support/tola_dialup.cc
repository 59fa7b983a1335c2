/*
 * Support for dial-up end-to-end tests. ModemHost runs a host script behind a simulated Hayes
 * modem, writes the settings that make a configuration dial it, and counts and checks its
 * hang-ups. leaked and expect_no_card_data search log text for card numbers, tracks and CVV2
 * values. DialupTest ties these together: dial puts the host on the line and writes cfg; merchant
 * and create file transactions through the API; pass runs one upload and hangs up; finish stops
 * the modem and checks its calls. TearDown then checks everything the programs logged.
 */
#include "tola_dialup.h"

#include <sys/stat.h>

#include "px_api_upload.h"
#include "px_session.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_queue_fixture.h"

namespace tola_test {

namespace {

// Recorded with a trailing CR when it shows up as raw hang-up bytes, and bare when it shows up as
// a modem command line.
const char kHangupText[] = "+++ATH0";

}  // namespace

ModemHost::ModemHost(sim::Script host) : modem_(std::move(host)) {}

void ModemHost::configure(ConfigDir &cfg) const {
  cfg.set("ConfigConnection", "DirectDial");
  cfg.set("ModemPort", modem_.port());
  cfg.set("ModemInit", "ATZ");
  cfg.set("ModemDialString", "ATDT");
  cfg.set("ModemHangUp", "~+++~ATH0\\r");
  cfg.set("PhoneNumber", "5551212");
  cfg.set("BaudRate", "2400");
}

// Counts both ways a hang-up is recorded. One hang-up online and one after a lost carrier make 2,
// which expect_hung_up requires to equal the number of calls.
int ModemHost::hangups() const {
  int seen = 0;
  for (const sim::Hangup &h : modem_.hangups())
    if (h.bytes == std::string(kHangupText) + "\r") ++seen;
  for (const std::string &c : modem_.commands())
    if (c == kHangupText) ++seen;
  return seen;
}

void ModemHost::expect_hung_up() const {
  for (const sim::Hangup &h : modem_.hangups()) EXPECT_EQ(h.bytes, std::string(kHangupText) + "\r");
  EXPECT_EQ(hangups(), modem_.calls());
  for (const auto &d : modem_.dials()) EXPECT_EQ(d, "T5551212");
  struct stat st;
  // A nonzero lstat means the lock file for the port is gone.
  EXPECT_NE(lstat(("/var/lock/LCK.." + modem_.port()).c_str(), &st), 0) << "port lock left behind";
}

std::string leaked(const std::string &text, const Secrets &s) {
  for (const std::string &card : s.cards) {
    // For a longer number such as "4111111111111111", the pieces sought are "4111111" and "11111":
    // one digit more than a log may show at either end.
    if (card.size() < 11) continue;
    for (const std::string &piece : {card.substr(0, 7), card.substr(card.size() - 5)})
      if (text.find(piece) != std::string::npos) return piece;
  }
  for (const std::string &track : s.tracks) {
    // What follows the card number: the name, the expiry, the rest.
    const size_t sep = track.find_first_of("^=");
    // The tail begins at the first '^' or '=': for "4111111111111111^NAME^..." it is "^NAME^...".
    // A track with neither separator is sought whole.
    const std::string tail = sep == std::string::npos ? track : track.substr(sep);
    if (text.find(tail) != std::string::npos) return tail;
  }
  for (const std::string &v : s.cvv2)
    if (text.find(v) != std::string::npos) return v;
  return "";
}

void expect_no_card_data(const ProgramLog &log, const Secrets &s) {
  const std::vector<std::string> lines = log.lines();
  for (const std::string &line : lines) {
    // "<ident>[<pid>] <priority> <message>": the pid is no secret.
    size_t start = 0;
    // Skips "<ident>[<pid>] <priority> " so that the pid's digits are not taken for card data:
    // "pxd[1234] 6 sent" leaves "sent". A line without "] " is checked whole, and one with no
    // blank after the priority leaves an empty message.
    if (const size_t close = line.find("] "); close != std::string::npos) {
      const size_t blank = line.find(' ', close + 2);
      start = blank == std::string::npos ? line.size() : blank + 1;
    }
    const std::string message = line.substr(start);
    EXPECT_EQ(leaked(message, s), "") << line;
  }
  // card_data_in looks at the whole lines, which the per-line check above does not.
  EXPECT_EQ(card_data_in(lines), std::vector<std::string>{}) << log.dump();
}

void create(void *sess, const char *invoice, const std::vector<std::pair<int, std::string>> &fields) {
  ASSERT_EQ(px_new(sess, invoice), 0) << px_textvalue(sess);
  for (const auto &[type, value] : fields)
    EXPECT_EQ(px_add(sess, invoice, type, value.c_str()), 0) << invoice << " " << type << ": " << px_textvalue(sess);
}

void DialupTest::SetUp() {
  // Skipped, not failed, where sim::Pty is not available.
  if (!sim::Pty::available()) GTEST_SKIP() << "needs root for /dev links";
}

void DialupTest::TearDown() {
  expect_no_card_data(programs, secrets);
}

void DialupTest::dial(sim::Script host) {
  // Replaces any earlier line. cfg is written only after configure, so the file holds the modem
  // settings.
  line = std::make_unique<ModemHost>(std::move(host));
  line->configure(cfg);
  cfg.write();
}

void DialupTest::merchant(const std::function<void(void *)> &f) {
  void *s = px_init(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  f(s);
  px_done(s);
}

int DialupTest::pass(int flags, const Secrets &secrets) {
  px_session s = px_sinit(cfg.name().c_str());
  EXPECT_NE(s, nullptr) << px_initerror;
  // -100 reports a session that never started, as distinct from anything px_upload returns.
  if (!s) return -100;
  // The daemon phase for online uploads, the upload phase otherwise.
  s->prophase = (flags & PX_UPLOAD_ONLINE) ? PX_PHASE_DAEMON : PX_PHASE_UPLOAD;
  LogCapture capture;
  const int rc = px_upload(s, flags);
  // The hang-up runs before px_done, so the modem records it for this call; expect_hung_up later
  // counts it.
  if (s->fsm.hangup) s->fsm.hangup(s, nullptr, nullptr);
  px_done(s);
  // Only this process's log lines are captured here; those of other programs are checked in
  // TearDown.
  EXPECT_EQ(leaked(capture.dump(), secrets), "");
  return rc;
}

std::vector<std::string> DialupTest::in(const char *queue) const { return queue_invoices(cfg.name(), queue); }

void DialupTest::finish(int calls) {
  line->stop();
  EXPECT_EQ(line->failures(), "");
  EXPECT_EQ(line->calls(), calls);
  line->expect_hung_up();
}

void DialupTest::settle_across_a_lost_call(const char *card, const Secrets &secrets) {
  merchant([card](void *s) {
    for (const char *inv : {"S1", "S2"}) {
      // The amount comes from the invoice's second character: S1 is 1.00 and S2 is 2.00.
      create(s, inv,
             {{PX_ARG_AMOUNT, inv[1] == '1' ? "1.00" : "2.00"},
              {PX_ARG_CARDNUM, card},
              {PX_ARG_EXPDATE, "1230"},
              {PX_ARG_ACODE, "555666"}});
      EXPECT_EQ(px_sale(s, inv), 0) << px_textvalue(s);
    }
  });
  EXPECT_EQ(pass(PX_UPLOAD_OFFLINE, secrets), 0);
  // The queues list their keys as the invoice followed by X's. After the lost call, only S1 is
  // done.
  EXPECT_EQ(in("done"), std::vector<std::string>{"S1XXXXXX"});
  EXPECT_EQ(in("ready"), std::vector<std::string>{"S2XXXXXX"});
  EXPECT_EQ(pass(PX_UPLOAD_OFFLINE, secrets), 0);
  finish(2);
  EXPECT_EQ(in("done"), (std::vector<std::string>{"S1XXXXXX", "S2XXXXXX"}));
  EXPECT_TRUE(in("ready").empty());
}

}  // namespace tola_test
