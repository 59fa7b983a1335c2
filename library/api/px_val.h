/* px_val: validators — the rules a transaction must meet before it moves,
 * and the processors' validation set-ups that install them.
 *
 * A validator takes the session and the unpacked record and returns 1 to
 * accept or 0 to refuse.  Unless noted, it first empties the result text;
 * a refusal leaves one pair "text {...}" saying why, an acceptance by a
 * validator that a set-up installs leaves the text empty.  Validators only
 * read the record and the session, and never past the end of a field,
 * whether or not the field holds its terminating NUL.  A null session or
 * record is refused. */
#ifndef PX_VAL_H
#define PX_VAL_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Refuses every request: "text {invalid operation for this protocol}". */
int px_val_never(px_session sess, px_xaction x);

/* Generic rules.  px_val_cardnum, px_val_track1 and px_val_track2 do not
 * empty the text first and leave it alone when they accept. */
int px_val_cardnum(px_session sess, px_xaction x);
int px_val_track1(px_session sess, px_xaction x);
int px_val_track2(px_session sess, px_xaction x);
int px_val_expdate(px_session sess, px_xaction x);
int px_val_ccard(px_session sess, px_xaction x);
int px_val_ccsale(px_session sess, px_xaction x);
int px_val_luhn(px_session sess, px_xaction x);
int px_val_abacheck(px_session sess, px_xaction x);

/* ETC+ */
int px_val_etc(px_session sess, px_xaction x);
void px_val_etc_setup(px_session sess);

/* MAPP */
int px_val_mapp(px_session sess, px_xaction x);
int px_val_mappsale(px_session sess, px_xaction x);
void px_val_mapp_setup(px_session sess);

/* NDC */
int px_val_ndc_auth(px_session sess, px_xaction x);
int px_val_ndc_sale(px_session sess, px_xaction x);
int px_val_ndc_return(px_session sess, px_xaction x);
void px_val_ndc_setup(px_session sess);

/* VITAL */
int px_val_vital_ccard(px_session sess, px_xaction x);
int px_val_vital(px_session sess, px_xaction x);
int px_val_vital_sale(px_session sess, px_xaction x);
void px_val_vital_setup(px_session sess);

/* Royal Bank */
int px_val_rbank_ccard(px_session sess, px_xaction x);
int px_val_rbank(px_session sess, px_xaction x);
int px_val_rbank_sale(px_session sess, px_xaction x);
int px_val_rbank_void(px_session sess, px_xaction x);
void px_val_rbank_setup(px_session sess);

/* UTF (Paymentech) */
int px_val_utf_ccard(px_session sess, px_xaction x);
int px_val_utf(px_session sess, px_xaction x);
int px_val_utf_sale(px_session sess, px_xaction x);
int px_val_utf_reverse(px_session sess, px_xaction x);
void px_val_utf_setup(px_session sess);

/* NOVA and NOVA over TCP/IP */
int px_val_nova_ccard(px_session sess, px_xaction x);
int px_val_nova(px_session sess, px_xaction x);
int px_val_nova_sale(px_session sess, px_xaction x);
void px_val_nova_setup(px_session sess);

/* South Platform */
int px_val_southp_ccard(px_session sess, px_xaction x);
int px_val_southp(px_session sess, px_xaction x);
int px_val_southp_sale(px_session sess, px_xaction x);
void px_val_southp_setup(px_session sess);

/* Envoy (Nashville) */
int px_val_nash_ccard(px_session sess, px_xaction x);
int px_val_nash(px_session sess, px_xaction x);
int px_val_nash_return(px_session sess, px_xaction x);
int px_val_nash_sale(px_session sess, px_xaction x);
void px_val_nash_setup(px_session sess);

/* SCAN, TeleCheck and the demonstration check processor (checks) */
int px_val_scan(px_session sess, px_xaction x);
void px_val_scan_setup(px_session sess);
int px_val_telecheck(px_session sess, px_xaction x);
void px_val_telecheck_setup(px_session sess);
int px_val_dummycheck(px_session sess, px_xaction x);
void px_val_demc_setup(px_session sess);

/* SWACH (ACH) */
int px_val_swach(px_session sess, px_xaction x);
void px_val_swach_setup(px_session sess);

/* Dial-up demonstration processor; demo and foo */
int px_val_dialdemo_sale(px_session sess, px_xaction x);
void px_val_dialdemo_setup(px_session sess);
void px_val_demo_setup(px_session sess);

#ifdef __cplusplus
}
#endif

#endif
