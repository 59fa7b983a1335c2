// px_mconf_line: how the engine reaches the processor: the TCP/IP address
// and port, or the serial ports of one modem or a pool (each tested on the
// spot), the modem strings and the line speed.
//
// Values that the engine's connection set-up would refuse are refused here,
// with the reason, instead of being written into the file: a port name of
// more than 63 characters or with a '/', modem strings longer than their
// fields once escaped, a TCP port outside 1..65535.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "px_debug_serial.h"
#include "px_fields.h"
#include "px_fsm_conn.h"
#include "px_mconf.h"
#include "px_mconf_util.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_tcp.h"

namespace {

// Each row holds the suggested strings for one modem. Every null column is filled from the last
// row by or_last, so each column of the last row must be non-null.
struct Modem {
  const char *name;
  const char *init;       // null: the last row's
  const char *swachinit;  // null: the last row's
  const char *dial;
  const char *hangup;
};
// The last row is the one without a complete suggestion.
constexpr Modem kModems[] = {
    {"USR Sportster/Courier", "\\r~~~\\rAT E0 L0 M1 V1 X4 &K0 &M0 +FCLASS=0 ", nullptr, nullptr, nullptr},
    {"Hayes Optima", "\\r~~~\\rAT &D3 X4 E0 &K0 &Q0 ", nullptr, nullptr, nullptr},
    {"Chase Research PCI-RAS", "\\r~~~\\rAT E0 %C0 \\\\N0 ", nullptr, nullptr, nullptr},
    {"None of the above", "", "", "ATDT", "~~~+++~~~~~~~~~\\rATH0\\r~~~"},
};
constexpr int kModemEntries = sizeof kModems / sizeof kModems[0];

// col is a pointer to member that picks the column. A null entry falls back to the last row's
// value. Example: any listed modem's dial string becomes "ATDT".
const char *or_last(const char *Modem::*col, int entry) {
  const char *v = kModems[entry].*col;
  return v ? v : kModems[kModemEntries - 1].*col;
}

// Longest escaped strings the connection set-up takes: a command and its
// CR fit 255 bytes, a dial command with a 32-character number too, and the
// hang-up string fits its 64-byte field with the NUL.
constexpr size_t kInitMax = PX_FSM_DIAL_COMMAND - 1;
constexpr size_t kDialMax = PX_FSM_DIAL_COMMAND - 1 - PX_FSM_NUMBER_MAX;
constexpr size_t kHangupMax = PX_FSM_MODEM_FIELD - 1;
// A port name shares the modem field's size: up to kPortMax bytes plus the NUL.
constexpr size_t kPortMax = PX_FSM_MODEM_FIELD - 1;

// Reads one modem string as typed; the suggestion for an empty answer.
std::string ask_string(wbz::Literal prompt, const std::string &suggested, size_t max, wbz::Literal what) {
  // The loop repeats until the escaped length fits. An empty answer takes the suggestion, and that
  // is also measured. The length counts after px_fsm_modem_escape, but the string is returned as
  // typed.
  for (;;) {
    std::string s = px_mconf_readline(prompt);
    if (s.empty()) s = suggested;
    const size_t escaped = px_fsm_modem_escape(s).size();
    if (escaped <= max) return s;
    wbz::say(stdout,
             "The %s string is %zu characters long once its escapes are taken, more than the %zu the modem "
             "commands can hold. Please enter a shorter one.\n",
             wbz::Text(what), escaped, max);
  }
}

wbz::Text check_port_number(std::string &port) {
  // The checker rewrites port to the packed digits, so the packed form is what gets recorded. The
  // 16-digit cap keeps strtoull within range. Example: "80" passes, "0" is refused as not a
  // number, and "70000" is over the limit.
  port.resize(static_cast<size_t>(px_packdigits(port.data())));
  if (port.empty() || port.size() > 16 || strtoull(port.c_str(), nullptr, 10) == 0)
    return wbz::text("You must enter a number.\n");
  if (strtoull(port.c_str(), nullptr, 10) > 65535) return wbz::text("A port number cannot be more than 65535.\n");
  return {};
}

wbz::Text check_baud(std::string &rate) {
  rate.resize(static_cast<size_t>(px_packdigits(rate.data())));
  // The 9-digit cap keeps atol within a long. Only the six rates listed are accepted.
  if (rate.empty() || rate.size() > 9 || atol(rate.c_str()) == 0) return wbz::text("You must enter a number.\n");
  switch (atol(rate.c_str())) {
    case 110:
    case 300:
    case 1200:
    case 2400:
    case 9600:
    case 19200: return {};
    default: return wbz::text("The standard baud rates are 110, 300, 1200, 2400, 9600, and 19200.\n");
  }
}

// The reason a port name cannot be used, or an empty text.
wbz::Text port_refused(const std::string &name, const std::vector<std::string> &list) {
  // Commas are refused because accepted names are joined with commas into one field. Duplicates
  // are checked before the slash rule, which also refuses "..".
  if (name.find(',') != std::string::npos) return wbz::text("You cannot have commas in a serial port name.\n\n");
  for (const std::string &p : list)
    if (p == name) return wbz::text("You have already entered that serial port name.\n\n");
  if (name.find('/') != std::string::npos || name == "..")
    return wbz::text("A serial port name cannot hold a slash; leave out the \"/dev/\" prefix.\n\n");
  if (name.size() > kPortMax) return wbz::text("A serial port name cannot be more than %zu characters.\n\n", kPortMax);
  return {};
}

std::string joined(const std::vector<std::string> &list) {
  std::string out;
  // Example: {"ttyS0", "ttyS1"} gives "ttyS0,ttyS1". A single port is written alone, without a
  // comma.
  for (const std::string &p : list) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

void px_mconf_ask_port() {
  if (config_data.tcp)
    px_mconf_ask_tcpaddress();
  else
    px_mconf_ask_serialports();
}

void px_mconf_ask_tcpaddress() {
  // The default TCP port depends on the protocol: 8100 for NOVA-TCP, 23 for any other.
  const char *dflt = px_mconf_protocol_is("NOVA-TCP") ? "8100" : "23";
  px_mconf_printstr(
      "What is the IP address you will be connecting to? (This will be four integers separated by dots; for "
      "example, \"127.0.0.1\".)\n");
  std::string address;
  for (;;) {
    std::string a = px_mconf_readline("Enter the address, or . by itself to back up.");
    a.resize(static_cast<size_t>(px_packnonwhite(a.data())));
    if (a == ".") return px_mconf_backup();
    struct in_addr in;
    if (a.empty()) {
      wbz::say(stdout, "You must enter an address.\n");
    } else if (a.size() >= 80 || !wbz_inet_aton(a.c_str(), &in)) {
      wbz::say(stdout, "That is not a valid IP address.\n");
    } else {
      address = a;
      break;
    }
  }
  wbz::say(stdout, "\n");
  px_mconf_printstr("What port number will you be connecting to, at that IP address?\n");
  wbz::say(stdout, "The default port number is %s.\n", dflt);
  px_mconf_question q{"Enter number, or Return for default value, or . by itself to back up.", dflt};
  // With dot_backs_up off, a "." at the port question does not call px_mconf_backup past the
  // address question.
  q.dot_backs_up = false;
  q.check = check_port_number;
  auto port = px_mconf_ask_value(q);
  if (!port) return;  // the address is asked again
  px_mconf_record(PX_CONFIG_MODEMPORT, address + ":" + *port);
  wbz::say(stdout, "\n");
}

void px_mconf_ask_serialports() {
  if (config_data.demo) return px_mconf_setfield(PX_CONFIG_MODEMPORT, "NoModem");
  px_mconf_printstr(
      "Do you want to configure a pool of several modems? (If you answer yes, all the modems must be exactly the "
      "same make and model. If you want to use just one modem, answer no.)\n");
  const int pool = px_mconf_yesorno("Enter Y or N, or . to back up:");
  wbz::say(stdout, "\n");
  if (pool < 0) return px_mconf_backup();
  // A single modem is a pool of one, so the port loop below serves both cases.
  long count = 1;
  if (pool) {
    px_mconf_printstr(px_mconf_skip_porttest ? wbz::text("How many modems do you have?\n\n")
                                             : wbz::text("How many modems do you have? They should all be ready and "
                                                         "connected now, so that the serial ports can be tested.\n\n"));
    for (;;) {
      std::string n = px_mconf_readline("Enter the number, or . by itself to back up.");
      n.resize(static_cast<size_t>(px_packnonwhite(n.data())));
      // A "." here returns without recording. The pool question before it uses px_mconf_backup
      // instead.
      if (n == ".") return;
      if (n.empty()) continue;
      // errno is cleared first so that ERANGE marks an overflow. Text that is not a number parses
      // as 0 and is refused by the same test.
      errno = 0;
      count = strtol(n.c_str(), nullptr, 10);
      if (count < 1 || errno == ERANGE) {
        wbz::say(stdout, "You must enter a positive number.\n\n");
        continue;
      }
      break;
    }
    wbz::say(stdout, "Pool of %ld modems.\n\n", count);
  }

  std::vector<std::string> ports;
  // i advances only once a port passes its checks and its test. A "." drops the last accepted port
  // and asks for it again; at the first port it returns.
  for (long i = 0; i < count;) {
    if (!pool) {
      px_mconf_printstr(
          "What serial port is your modem connected to? (Do not include the \"/dev/\" prefix.) The default is "
          "ttyS0.\n");
      if (!px_mconf_skip_porttest)
        px_mconf_printstr("The modem should be connected and ready now, so that the serial port can be tested.\n");
      wbz::say(stdout, "\n");
    } else if (i == 0) {
      if (!px_mconf_skip_porttest)
        px_mconf_printstr("The modem should be connected and ready now, so that the serial port can be tested.\n");
      wbz::say(stdout, "\n");
      px_mconf_printstr(
          "What serial port is the first modem connected to? (Do not include the \"/dev/\" prefix.) The default "
          "is ttyS0.\n");
    } else {
      px_mconf_printstr("What serial port is modem %ld connected to? The default is ttyS%ld.\n\n", i + 1, i);
    }
    std::string name = px_mconf_readline("Enter port name, or Return for default value, or . by itself to back up.");
    name.resize(static_cast<size_t>(px_packnonwhite(name.data())));
    if (name == ".") {
      if (--i < 0) return;  // the pool question again
      ports.pop_back();
      continue;
    }
    // The default follows the position: modem i + 1 defaults to ttyS followed by i, as the prompt
    // states.
    if (name.empty()) name = "ttyS" + std::to_string(i);
    const wbz::Text refused = port_refused(name, ports);
    if (!refused.empty()) {
      wbz::say(stdout, refused);
      continue;
    }
    // A failed test asks for the same port again; px_mconf_testport has already printed the
    // reason.
    if (!px_mconf_testport(name.c_str())) continue;
    if (!px_mconf_skip_porttest) wbz::say(stdout, "The serial port \"%s\" seems to work correctly.\n\n", name);
    ports.push_back(name);
    ++i;
  }
  if (pool) {
    wbz::say(stdout, "Your list of serial ports is:\n");
    wbz::say(stdout, "%s\n\n", joined(ports));
  }
  px_mconf_record(PX_CONFIG_MODEMPORT, joined(ports));
}

void px_mconf_ask_modemstrings() {
  if (config_data.demo || config_data.tcp) {
    px_mconf_setfield(PX_CONFIG_MODEMINIT, "NoModem");
    px_mconf_setfield(PX_CONFIG_MODEMDIALSTRING, "NoModem");
    px_mconf_setfield(PX_CONFIG_MODEMHANGUP, "NoModem");
    return;
  }
  px_mconf_printstr(
      "What type of modem do you have? This information makes it possible to suggest modem configuration "
      "strings. If your modem is not listed, you can choose \"none of the above\"; but you will then have to "
      "create your own configuration strings, which is a difficult process.\n\n");
  for (int i = 0; i < kModemEntries; ++i) wbz::say(stdout, "  %d: %s\n", i + 1, kModems[i].name);
  wbz::say(stdout, "\n");
  const int choice = px_mconf_menu(kModemEntries);
  if (choice == 0) return px_mconf_backup();
  const int entry = choice - 1;
  wbz::say(stdout, "%s.\n\n", kModems[entry].name);
  // The last row gives no initialization suggestion, so its prompts show a warning instead of a
  // suggested string.
  const bool last = entry == kModemEntries - 1;
  const std::string init_s = or_last(px_mconf_protocol_is("SWACH") ? &Modem::swachinit : &Modem::init, entry);
  const std::string dial_s = or_last(&Modem::dial, entry);
  const std::string hangup_s = or_last(&Modem::hangup, entry);
  // Answering N asks for all three strings again, each offered with the same suggestion as before.
  for (;;) {
    if (last)
      px_mconf_printstr(
          "We cannot suggest all the configuration strings for your modem. It is important that these strings "
          "work correctly, or TOLA will not work.\n\n");
    px_mconf_printstr(
        "The modem initialization string should turn off all compression and error correction, and reset your "
        "modem for normal usage. What string do you want to use?\n");
    if (!last) {
      px_mconf_printstr("A string which works for your modem is:\n");
      wbz::say(stdout, "   %s\n", init_s);
    }
    const std::string init =
        last ? ask_string("Enter string.", init_s, kInitMax, "initialization")
             : ask_string("Enter string, or Return for suggested value.", init_s, kInitMax, "initialization");
    wbz::say(stdout, "\n");
    px_mconf_printstr(
        "The modem dial string should dial the modem. (Do not include a phone number.) What string do you want "
        "to use?\n");
    px_mconf_printstr(last ? wbz::text("A string which works for many modems is:\n")
                           : wbz::text("A string which works for your modem is:\n"));
    wbz::say(stdout, "   %s\n", dial_s);
    const std::string dial = ask_string("Enter string, or Return for suggested value.", dial_s, kDialMax, "dial");
    wbz::say(stdout, "\n");
    px_mconf_printstr(
        "The modem hang-up string should hang the modem up if it's connected. What string do you want to use?\n");
    px_mconf_printstr(last ? wbz::text("A string which works for many modems is:\n")
                           : wbz::text("A string which works for your modem is:\n"));
    wbz::say(stdout, "   %s\n", hangup_s);
    const std::string hangup =
        ask_string("Enter string, or Return for suggested value.", hangup_s, kHangupMax, "hang-up");
    wbz::say(stdout, "\n");
    wbz::say(stdout, "\nInitialize: %s\nDial: %s\nHang up: %s\n", init, dial, hangup);
    px_mconf_printstr("Are these the values you want?\n");
    const int yes = px_mconf_yesorno("Enter Y to accept, N to change, . to back up.");
    wbz::say(stdout, "\n");
    // A "." leaves all three fields unwritten.
    if (yes < 0) return;  // the modem menu again
    if (yes == 0) continue;
    px_mconf_setfield(PX_CONFIG_MODEMINIT, init.c_str());
    px_mconf_setfield(PX_CONFIG_MODEMDIALSTRING, dial.c_str());
    px_mconf_setfield(PX_CONFIG_MODEMHANGUP, hangup.c_str());
    px_mconf_printstr("Ok.\n\n");
    // The three fields are registered together with px_mconf_pushundo under their first field.
    return px_mconf_pushundo(PX_CONFIG_MODEMINIT);
  }
}

void px_mconf_ask_baudrate() {
  // Without a modem the rate is fixed at 1200, and SWACH's default of 9600 applies only when
  // asking.
  if (config_data.demo || config_data.tcp) return px_mconf_setfield(PX_CONFIG_BAUDRATE, "1200");
  const char *dflt = px_mconf_protocol_is("SWACH") ? "9600" : "1200";
  px_mconf_printstr(
      "What baud rate do you want to use? You should use the default unless you have explicit information that "
      "another value is appropriate.\n");
  wbz::say(stdout, "The default baud rate is %s.\n", dflt);
  px_mconf_question q{"Enter rate, or Return for default value, or . by itself to back up.", dflt};
  q.check = check_baud;
  auto rate = px_mconf_ask_value(q);
  if (!rate) return;
  wbz::say(stdout, "Baud rate will be %s.\n\n", *rate);
  px_mconf_record(PX_CONFIG_BAUDRATE, *rate);
}

// Returns 1 when the port answered, or when testing is skipped, and 0 after printing why it
// failed. px_debug_serial's result 0 means success, and 1 to 6 index kWhy. Any other nonzero
// result prints only the general line. A nonzero error is shown through px_debug_strerror.
int px_mconf_testport(const char *port) {
  if (px_mconf_skip_porttest) {
    px_mconf_printstr("\nSkipping the serial port test.\n\n");
    return 1;
  }
  px_mconf_printstr("\nTesting the port... this may take up to 30 seconds if the port does not respond.\n");
  // strstr matches "cua" anywhere in the name, so the warning is only printed; the test itself
  // still runs.
  if (strstr(port, "cua"))
    px_mconf_printstr(
        "Warning: The \"cua\" ports do not follow standard POSIX behavior. You should use one of the ttyS serial "
        "ports.\n");
  int error = 0;
  const int r = px_debug_serial(&error, port, "\\rAT");
  if (r == 0) return 1;
  wbz::say(stdout, "The serial port \"%s\" does not appear to work.\n", port);
  static constexpr wbz::Literal kWhy[] = {
      "",
      "The lock file could not be created.\n",
      "The serial port could not be opened.\n",
      "The serial port was not writable.\n",
      "The serial port was not readable.\n",
      "The modem did not respond.\n",
      "The serial port seems to be in use by another program; the port is already locked.\n",
  };
  if (r >= 1 && r <= 6) px_mconf_printstr(wbz::Text(kWhy[r]));
  if (error != 0) wbz::say(stdout, "(Error code %d: %s.)\n", error, px_debug_strerror(error));
  wbz::say(stdout, "\n");
  return 0;
}
