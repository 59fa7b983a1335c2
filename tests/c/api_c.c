/* A plain C merchant program: includes only the public header (and the
 * configuration codec to write its configuration) and links libtola.a. */
#define _GNU_SOURCE
#include <ftw.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "px_config_codec.h"
#include "tola.h"

/* Count of failed checks; main exits with 1 when any check failed and 0 when all passed. */
static int failures = 0;

/* Callback for nftw. Because the walk uses FTW_DEPTH, each directory's entries come before the
   directory itself, so remove works on a directory that is already empty. A nonzero return stops
   the walk. */
static int remove_one(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* sess may be NULL before a session exists; then the message shows empty text instead of calling
   px_textvalue. */
static void check(int ok, const char *what, void *sess) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s (text: %s)\n", what, sess ? px_textvalue(sess) : "");
    ++failures;
  }
}

int main(void) {
  /* mkdtemp rewrites the XXXXXX in place, so the name must be a writable array, not a pointer to a
     literal. */
  char dir[] = "/tmp/tola-c-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  char conf[256], data[256];
  snprintf(conf, sizeof conf, "%s/shop.conf", dir);
  snprintf(data, sizeof data, "%s/data", dir);
  struct passwd *pw = getpwuid(geteuid());
  const char *names[] = {"TOLAPath", "Uname", "MerchantNo", "ClearingProtocol", "ModemPort"};
  /* Uname falls back to "root" when getpwuid has no entry for the effective user. */
  const char *values[] = {data, pw ? pw->pw_name : "root", "123", "demo", "ttyS0"};
  if (px_config_write_pairs(conf, names, values, 5) != 0) return 2;
  /* Set before the library is first called, so px_init("shop") runs with it in place. */
  setenv("TOLA_CONFIG_DIR", dir, 1);

  /* A NULL session must be refused with PX_UNINITIALIZED before any session exists. */
  check(px_new(NULL, "X") == PX_UNINITIALIZED, "null session", NULL);
  void *s = px_init("shop");
  if (!s) {
    fprintf(stderr, "px_init: %s\n", px_initerror);
    return 1;
  }
  check(strcmp(px_textvalue(s), "release {3.3 2000/03/27}") == 0, "release text", s);
  check(px_new(s, "C-1") == PX_OK, "px_new", s);
  check(px_add(s, "C-1", px_str2arg("amount"), "12.50") == PX_OK, "amount", s);
  check(px_add(s, "C-1", PX_ARG_CARDNUM, "4111111111111111") == PX_OK, "cardnum", s);
  check(px_add(s, "C-1", PX_ARG_EXPDATE, "1229") == PX_OK, "expdate", s);
  check(px_auth(s, "C-1") == PX_OK, "px_auth", s);
  check(px_status(s, "C-1") == PX_STATE_UNAUTH, "px_status", s);
  /* Only the first 48 characters, up to the amount's value, are compared, so anything after them
     is not checked. */
  check(strncmp(px_textvalue(s), "status {unauth} invoice {C1XXXXXX} amount {12.50}", 48) == 0, "status text", s);
  /* px_create takes alternating argument and value pairs, closed by PX_ARG_END. */
  check(px_create(s, "C-2", PX_ARG_AMOUNT, "1.00", PX_ARG_CARDNUM, "4111111111111111", PX_ARG_EXPDATE, "1229",
                  PX_ARG_END) == PX_OK,
        "px_create", s);
  /* Two invoices, C-1 and C-2, exist in any state. */
  check(px_count(s, PX_STATE_ALL) == 2, "px_count", s);
  check(strcmp(px_stat2str(px_str2stat("unauth")), "unauth") == 0, "state words", s);
  /* C-1 is still unauthorized, so a sale on it is refused. */
  check(px_sale(s, "C-1") == PX_BAD_INVOICE, "px_sale from unauth", s);
  check(strcmp(px_textvalue(s), "text {awaiting authorization}") == 0, "sale refusal text", s);
  px_done(s);

  /* FTW_PHYS keeps the walk from following links out of the temporary tree; 16 caps the
     descriptors nftw holds open. */
  nftw(dir, remove_one, 16, FTW_DEPTH | FTW_PHYS);
  return failures ? 1 : 0;
}
