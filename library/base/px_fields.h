/* px_fields: field formats and checks for the text a merchant application
 * passes: money text to cents, state abbreviations to the check processors'
 * state codes, in-place character filters, and the Luhn and ABA check-digit
 * tests.  Letters, digits and white space are those of the POSIX locale. */
#ifndef PX_FIELDS_H
#define PX_FIELDS_H

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the state table; a null code is one the processor lacks. */
typedef struct state_entry_struct {
  const char *abbrev;
  const char *scancode;
  const char *telecheckcode;
  const char *name;
} state_entry_struct;

#define PX_STATE_ENTRIES 74
extern const state_entry_struct state_entry[PX_STATE_ENTRIES];

/* Cents of a dollar text ("12", "12.", " $ 12.34 "), or -1 when the text is
 * not money or its cents do not fit a 32-bit int. */
long px_parsemoney(const char *ms);

/* The state code that the session's processor uses for a state abbreviation
 * (any case): SCAN codes for SCAN (3) and the demonstration processors (5),
 * TeleCheck codes for TeleCheck (4).  Null for any other processor, an
 * unknown abbreviation, a code the processor lacks, or a null session. */
const char *px_statecode(void *vsess, const char *str);

/* Keeps in place the first `length` letters, digits, blanks, '-', ',' and
 * '.' of `string`, letters upper-cased; returns 0. */
int px_etc_alphanum(char *string, int length);

/* In-place filters; each returns the new length. */
int px_packdigits(char *num);    /* keeps digits */
int px_packalnums(char *num);    /* keeps letters and digits */
int px_packnonwhite(char *num);  /* drops white space */
int px_trimnonwhite(char *cx);   /* drops trailing, then leading white space */

/* 1 when the digits of `s` pass the Luhn (mod 10) test, else 0; other
 * characters are skipped.  A text without digits is not valid. */
int px_luhn(const char *s);

/* 1 when `s` is exactly nine digits passing the ABA check (weights 3 7 1). */
int px_abacheck(const char *s);

#ifdef __cplusplus
}
#endif

#endif
