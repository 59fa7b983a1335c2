// tola_viewconf: prints configuration files in clear.
//
// Needs only the standard library and the configuration codec; nothing is
// verified, so a damaged file is shown as it decodes.
#include <cstdio>

#include "px_config_codec.h"

int main(int argc, char **argv) {
  const char *prog = argc > 0 ? argv[0] : "tola_viewconf";
  if (argc < 2) {
    fprintf(stderr, "usage: %s file file file...\n", prog);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    FILE *f = fopen(argv[i], "rb");
    if (!f) {
      fprintf(stderr, "%s: %s unreadable.\n", prog, argv[i]);
      continue;
    }
    if (getc(f) != PX_CONFIG_MARK) {
      fprintf(stderr, "%s: %s is not an encoded config file.\n", prog, argv[i]);
      fclose(f);
      continue;
    }
    for (int k = 0; k < PX_CONFIG_HEADER_LEN - 1 && getc(f) != EOF; ++k) {
    }
    unsigned char key = px_config_key_start();
    int c;
    while ((c = getc(f)) != EOF) {
      putchar(static_cast<unsigned char>(c) ^ key);
      key = px_config_key_next(key);
    }
    fclose(f);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
