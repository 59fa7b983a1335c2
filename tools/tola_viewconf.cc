// tola_viewconf: prints configuration files in clear.
//
// Needs only the standard library and the configuration codec; nothing is
// verified, so a damaged file is shown as it decodes, each line a value of
// the writer: plain text, backslashes included, shows as it was written
// (typed back into tola_configure it gives the same file); control bytes
// and bytes that are no UTF-8 show escaped.  What is not a regular file of a configuration's size
// (a FIFO, a device, a directory) is refused without being read.
#include <cstdio>
#include <string>
#include <string_view>

#include "px_cli_about.h"
#include "px_config_codec.h"
#include "wbz_out.h"

int main(int argc, char **argv) {
  const char *prog = argc > 0 ? argv[0] : "tola_viewconf";
  const wbz::Text usage = wbz::text("usage: %s file file file...\n", prog);
  if (int status = px_cli_about(argc, argv, "tola_viewconf", usage,
                                wbz::text("Prints configuration files in clear, one setting a line.\n"));
      status >= 0)
    return status;
  if (argc < 2) {
    wbz::say(stderr, usage);
    return 1;
  }
  std::string image;
  for (int i = 1; i < argc; ++i) {
    const int how = px_config_read_file(argv[i], image);
    if (const char *why = px_config_read_refusal(how)) {
      wbz::say(stderr, "%s: %s %s.\n", prog, argv[i], why);
      continue;
    }
    if (how != PX_CONFIG_READ_OK) {
      wbz::say(stderr, "%s: %s unreadable.\n", prog, argv[i]);
      continue;
    }
    if (image.empty() || image[0] != PX_CONFIG_MARK) {
      wbz::say(stderr, "%s: %s is not an encoded config file.\n", prog, argv[i]);
      continue;
    }
    std::string plain;
    unsigned char key = px_config_key_start();
    for (size_t k = PX_CONFIG_HEADER_LEN; k < image.size(); ++k) {
      plain += static_cast<char>(static_cast<unsigned char>(image[k]) ^ key);
      key = px_config_key_next(key);
    }
    // Line by line, each a value: one that another user wrote carries no
    // terminal control and starts no line of its own.
    for (size_t at = 0; at < plain.size();) {
      size_t nl = plain.find('\n', at);
      const bool ended = nl != std::string::npos;
      if (!ended) nl = plain.size();
      const std::string_view line = std::string_view(plain).substr(at, nl - at);
      if (ended)
        wbz::say(stdout, "%s\n", line);
      else
        wbz::say(stdout, "%s", line);
      at = nl + 1;
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
