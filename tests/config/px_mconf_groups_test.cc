// The dialogue's question groups run in-process (in a child, with standard
// input and output on files) from a prepared record of answers: the groups
// of processors that the menu of this system does not offer (Royal Bank,
// Envoy, NOVA and VITAL over TCP/IP, SWACH, the check demonstration and
// its delays), and the word wrap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "px_mconf.h"
#include "px_mconf_fixture.h"
#include "px_mconf_util.h"
#include "px_session.h"
#include "px_sinit.h"
#include "tola.h"
#include "tola_test.h"

namespace {

struct Dialog {
  int status = -1;
  std::string out;                            // what the groups printed
  std::map<std::string, std::string> wrote;   // the file's settings, when the dialogue ended
};

// Runs `prepare`, then the dispatcher until every field is answered, with
// `input` as standard input; the settings of the file it would write (and,
// with `write`, writes it as tola_configure does).
Dialog run(const std::function<void()> &prepare, const std::string &input, bool write = false) {
  tola_test::TempDir io;
  tola_test::write_file(io / "in", input);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open((io / "in").c_str(), O_RDONLY);
    const int out = open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
    prepare();
    while (px_mconf_nextquestion() == 0) {
    }
    if (write && !px_mconf_writeconfig()) _exit(1);
    printf("\n=====");
    fputs(px_mconf_writefields().c_str(), stdout);
    fflush(stdout);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Dialog r;
  r.status = tola_test::exit_status(st);
  const std::string all = tola_test::read_file(io / "out");
  const size_t cut = all.find("\n=====");
  r.out = all.substr(0, cut);
  if (cut != std::string::npos)
    for (const auto &[key, value] : px_mconf_test::settings_of(all.substr(cut + 6))) r.wrote[key] = value;
  return r;
}

void set(int field, const char *value) { px_mconf_setfield(field, value); }

// A real configuration for `protocol` with every field before the groups
// under test preset: the merchant number recorded (so that a back-up has
// somewhere to go), the line answered unless `line` is false.
void real(const char *protocol, bool line = true, int variant = 0) {
  set(PX_MCONF_DEMO, "0");
  set(PX_MCONF_DIR, "/tmp/x");
  set(PX_MCONF_NAME, "shop");
  config_data.variant = variant;
  set(PX_CONFIG_CLEARINGPROTOCOL, protocol);
  px_mconf_record(PX_CONFIG_MERCHANTNO, "42");
  if (!line) return;
  set(PX_CONFIG_PHONENUMBER, "5551212");
  set(PX_CONFIG_PHONENUMBERSETTLE, "");
  set(PX_CONFIG_FORCE, "True");
  set(PX_CONFIG_MODEMPORT, "ttyS0");
  set(PX_CONFIG_MODEMINIT, "ATZ");
  set(PX_CONFIG_MODEMDIALSTRING, "ATDT");
  set(PX_CONFIG_MODEMHANGUP, "ATH");
  set(PX_CONFIG_BAUDRATE, "2400");
}

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

TEST(MconfGroups, RoyalBankMerchantDataAndReceipt) {
  const Dialog r = run([] { real("RBank"); },
                    " Maple  Shop \n1 Main St\nToronto \nON\nM5V 2T6\n12345678\n"
                    "a\\b\n  refunds within 30 days  \n\n.\ny\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.wrote.at("MerchantName"), "Maple  Shop");
  EXPECT_EQ(r.wrote.at("MerchantStreet"), "1 Main St");
  EXPECT_EQ(r.wrote.at("MerchantCity"), "Toronto");
  EXPECT_EQ(r.wrote.at("MerchantZIP"), "M5V2T6");
  EXPECT_EQ(r.wrote.at("DeviceID"), "12345678");
  // a, two backslashes, b; backslash n; the second line; backslash n (the empty line).
  EXPECT_EQ(r.wrote.at("MerchantComment"), "a\\\\b\\nrefunds within 30 days\\n");
  EXPECT_TRUE(has(r.out, "> \na\\b\nrefunds within 30 days\n\n\nIs this the text you want?")) << r.out;
  EXPECT_EQ(r.wrote.count("IssuerMagic"), 0u);
}

TEST(MconfGroups, ReceiptTextIsHeldToWhatTheSessionKeeps) {
  const std::string line(100, 'r');
  const Dialog r = run([] { real("RBank"); },
                    "n\ns\nc\nON\nZ\n1\n" + line + "\n" + line + "\n" + line + "\n" + std::string(50, 's') +
                        "\n.\ny\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "That line would make the text longer than the 256 characters a receipt can hold"));
  EXPECT_EQ(r.wrote.at("MerchantComment"), line + "\\n" + line + "\\n" + std::string(50, 's'));
}

TEST(MconfGroups, EmptyReceiptBacksUp) {
  const Dialog r = run([] { real("RBank"); }, "n\ns\nc\nON\nZ\n1\n.\n");
  EXPECT_EQ(r.status, 1);  // back to the terminal ID, then the input ends: out step by step
  EXPECT_TRUE(has(r.out, "Enter your Royal Bank Terminal ID (eight digits).\nEnter number, or . by itself to "
                         "back up.\n> \nEnter extra information"));
  EXPECT_TRUE(has(r.out, "TOLA configuration cancelled."));
}

TEST(MconfGroups, EnvoyTerminalIdEntryAndTaxExemption) {
  const Dialog r = run([] { real("Nashville"); }, " .\n12-34\nn\nx\nu\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "You must enter a value.\n"));  // " ." is no back-up here: no digits
  EXPECT_EQ(r.wrote.at("DeviceID"), "1234");
  EXPECT_EQ(r.wrote.at("EntryCapabilities"), "M");
  EXPECT_TRUE(has(r.out, "You must enter Y, N, or U.\n"));
  EXPECT_EQ(r.wrote.at("TaxExempt"), "U");
  EXPECT_EQ(r.wrote.at("ConfigConnection"), "DirectDialDyn");
}

TEST(MconfGroups, NovaOverTcpAsksTheAddress) {
  const Dialog r = run([] { real("NOVA-TCP", false); },
                    "\n10.1.2\n10.1.2.3\nabc\n70000\n.\n10.1.2.3\n\ng\n123456\n654321\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "You must enter an address.\n"));
  EXPECT_TRUE(has(r.out, "That is not a valid IP address.\n"));
  EXPECT_TRUE(has(r.out, "The default port number is 8100.\n"));
  EXPECT_TRUE(has(r.out, "You must enter a number.\n"));
  EXPECT_TRUE(has(r.out, "A port number cannot be more than 65535.\n"));
  EXPECT_EQ(r.wrote.at("ModemPort"), "10.1.2.3:8100");
  EXPECT_EQ(r.wrote.at("PhoneNumber"), "NoModem");
  EXPECT_EQ(r.wrote.at("ModemInit"), "NoModem");
  EXPECT_EQ(r.wrote.at("ModemDialString"), "NoModem");
  EXPECT_EQ(r.wrote.at("ModemHangUp"), "NoModem");
  EXPECT_EQ(r.wrote.at("BaudRate"), "1200");
  EXPECT_EQ(r.wrote.at("ConfigConnection"), "RTCP");
  EXPECT_EQ(r.wrote.at("MerchantIndustry"), "G");
  EXPECT_FALSE(has(r.out, "modem"));
}

TEST(MconfGroups, VitalOverTcpTakesTheDigitsOfThePort) {
  const Dialog r = run([] { real("VITAL", false, 1); }, "127.0.0.1\n80a\n");
  // The VITAL merchant data follows; the input ends there and backs out.
  EXPECT_TRUE(has(r.out, "The default port number is 23.\n"));
  EXPECT_EQ(r.status, 1);
  const Dialog whole = run([] { real("VITAL", false, 1); },
                        "127.0.0.1\n80a\nShop\n800-5551212\nCA\n12345\n705\n\n\n5999\n1\n2\n3\n4\n5\n");
  ASSERT_EQ(whole.status, 0) << whole.out;
  EXPECT_EQ(whole.wrote.at("ModemPort"), "127.0.0.1:80");
  EXPECT_EQ(whole.wrote.at("ConfigConnection"), "TCP");
}

TEST(MconfGroups, SwachAchCodesModemAndSpeed) {
  const Dialog r = run(
      [] {
        real("SWACH", false);
        set(PX_CONFIG_PHONENUMBER, "5551212");
        set(PX_CONFIG_PHONENUMBERSETTLE, "");
        set(PX_CONFIG_FORCE, "True");
        set(PX_CONFIG_MODEMPORT, "ttyS0");
      },
      "2\n\n\n\ny\n\n27-37\n2737\n7\n27/37\n12-3456789\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "A string which works for your modem is:\n   \n"));  // Hayes Optima: none for SWACH
  EXPECT_EQ(r.wrote.count("ModemInit"), 0u);
  EXPECT_TRUE(has(r.out, "The default baud rate is 9600.\n"));
  EXPECT_EQ(r.wrote.at("BaudRate"), "9600");
  size_t refusals = 0;
  for (size_t at = 0; (at = r.out.find("You must enter a two-digit number", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 3u);
  EXPECT_EQ(r.wrote.at("TransactionCode"), "27/37");
  EXPECT_EQ(r.wrote.at("TaxpayerID"), "12-3456789");
}

void delays_demo() {
  set(PX_MCONF_DEMO, "1");
  set(PX_MCONF_DIR, "/tmp/x");
  set(PX_MCONF_NAME, "demo");
  // No menu entry of this system asks the delays; the variant would.
  config_data.variant = PX_MCONF_VARIANT_DELAYS | PX_MCONF_VARIANT_DEMC;
  set(PX_CONFIG_CLEARINGPROTOCOL, "demo");
  px_mconf_record(PX_CONFIG_MERCHANTNO, "demo");
}

TEST(MconfGroups, DemonstrationDelays) {
  struct Case {
    std::string input;
    const char *dial, *transaction, *hangup;
    const char *summary;
  };
  const Case cases[] = {
      {"1\n", "20000", "4000,6000", "10000", nullptr},
      {"3\n", nullptr, nullptr, nullptr, nullptr},
      {"4\n\n\n\n\n\n\n", "0,0", "0,0", "0,0", "The dial-connect delay is 0 seconds;\nthe transaction delay is 0"},
      {"4\n5\n.\n3\n7\n-1\n1\n\n2\n4\n", "3000,7000", "1000,1000", "2000,4000",
       "The dial-connect delay is 3-7 seconds;\nthe transaction delay is 1 seconds;\nthe hangup delay is 2-4 "
       "seconds.\n"},
      {"4\n.\n2\n", "0", "4000,6000", "0", nullptr},  // "." at the first delay: the menu again
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    const Dialog r = run(delays_demo, c.input);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.wrote.at("ClearingProtocol"), "demc");
    auto value = [&](const char *key) { return r.wrote.count(key) ? r.wrote.at(key).c_str() : nullptr; };
    EXPECT_STREQ(value("DemoDelayDial"), c.dial);
    EXPECT_STREQ(value("DemoDelayTransaction"), c.transaction);
    EXPECT_STREQ(value("DemoDelayHangup"), c.hangup);
    if (c.summary) {
      EXPECT_TRUE(has(r.out, c.summary)) << r.out;
    }
  }
  const Dialog negative = run(delays_demo, "4\n-1\n");
  EXPECT_TRUE(has(negative.out, "The delay must be zero or greater.\n"));
}

// The dial-up demonstration processor has no menu entry; a dialogue whose
// record names it asks the line like any dial-up processor, and the file
// it writes opens with the library and with the engine.
TEST(MconfGroups, DialUpDemonstrationOpensWithTheLibraryAndTheEngine) {
  tola_test::TempDir dir;
  const Dialog r = run(
      [&] {
        real("dialdemo", false);
        set(PX_MCONF_DIR, dir.path().c_str());
        set(PX_MCONF_NAME, "dial");
        set(PX_CONFIG_UNAME, tola_test::current_user().c_str());
        px_mconf_skip_porttest = true;
      },
      "555-1212\nn\nttyS3\n4\n\n\n\ny\n2400\n", true);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.wrote.at("ClearingProtocol"), "dialdemo");
  EXPECT_EQ(r.wrote.at("ModemPort"), "ttyS3");
  EXPECT_EQ(r.wrote.at("ModemDialString"), "ATDT");
  EXPECT_EQ(r.wrote.at("BaudRate"), "2400");
  EXPECT_EQ(r.wrote.at("ConfigConnection"), "DirectDial");
  EXPECT_EQ(r.wrote.count("ModemInit"), 0u);

  tola_test::ScopedEnv confdir("TOLA_CONFIG_DIR", dir.path());
  void *v = px_init("dial");
  ASSERT_NE(v, nullptr) << px_initerror;
  px_done(v);
  px_session s = px_sinit("dial");
  ASSERT_NE(s, nullptr) << px_initerror;
  px_done(s);
}

TEST(MconfUtil, WordWrap) {
  const std::string long_word(90, 'w');
  const Dialog r = run(
      [&] {
        px_mconf_printstr("short %s tail\n%s b\n  indented  words", long_word, std::string(79, 'a'));
        fflush(stdout);
        _exit(0);
      },
      "");
  EXPECT_EQ(r.out, "short \n" + long_word + "\ntail\n" + std::string(79, 'a') + "\nb\n  indented  words");
}

}  // namespace
