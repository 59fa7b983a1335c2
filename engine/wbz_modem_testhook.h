/* Test hook of wbz_modem, kept out of the production header: the directory
 * that holds the port locks.  Null restores the system's "/var/lock". */
#ifndef WBZ_MODEM_TESTHOOK_H
#define WBZ_MODEM_TESTHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

void wbz_modem_testhook_lockdir(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
