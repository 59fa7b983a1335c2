/* px_ctype: card issuer classification.  A card number (or a whole track:
 * reading stops at '=' or '^') is classified by its first 16 digits against
 * fixed POSIX extended regular expressions. */
#ifndef PX_CTYPE_H
#define PX_CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int px_cardtype;

enum {
  PX_CTYPE_BAD = 0,
  PX_CTYPE_VISA = 1,
  PX_CTYPE_MC = 2,
  PX_CTYPE_AMEX = 3,
  PX_CTYPE_DC = 4,
  PX_CTYPE_DISCOVER = 5,
  PX_CTYPE_ENROUTE = 6,
  PX_CTYPE_JCB = 7,
  PX_CTYPE_CB = 8,
  PX_CTYPE_UNKNOWN = 9
};
#define PX_CTYPE_COUNT 10

enum { PX_CTYPE_CAT_NORMAL = 0, PX_CTYPE_CAT_PURCHASE = 1, PX_CTYPE_CAT_BUSINESS = 2, PX_CTYPE_CAT_CORPORATE = 3 };
#define PX_CTYPE_CATCOUNT 4

/* Display names, short names (those of the IssuerMagic setting), category
 * names, and the type patterns, indexed by type or category. */
extern const char *const px_ctype_name[PX_CTYPE_COUNT];
extern const char *const px_ctype_shortname[PX_CTYPE_COUNT];
extern const char *const px_ctype_catname[PX_CTYPE_CATCOUNT];
extern const char *const px_ctype_rx[PX_CTYPE_COUNT];

/* The card type 1..9 (0 when the text holds no digit), or -1 when a pattern
 * cannot be compiled. */
px_cardtype px_util_issuer(const char *cardnum);

/* 0 normal, 1 purchasing, 2 business card, or -1 when a pattern cannot be
 * compiled. */
int px_util_issuercategory(const char *cardnum);

#ifdef __cplusplus
}
#endif

#endif
