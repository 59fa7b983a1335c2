/* px_report: one-line status reports of the two processing programs,
 * written beside the data directory ("<qdir>.dstat", "<qdir>.ustat") and
 * replaced whole by a rename, so a reader sees the old line or the new. */
#ifndef PX_REPORT_H
#define PX_REPORT_H

/* The longest report file that is read (a report is one line of some
 * hundred bytes): a longer one, like a FIFO, a device or a link at the
 * name, is refused unread. */
#define PX_REPORT_FILE_MAX (1 << 20)

#ifdef __cplusplus
extern "C" {
#endif

/* Suffixes by kind: 0 "debug", 1 "dstat", 2 "ustat". */
extern const char *const px_repname[3];

/* Removes the temporary files "<qdir>.<pid>" that report writers killed
 * before their rename left beside the data directory: only regular files
 * of that name, of the session's user, whose process is gone; never
 * through a link (a link, a directory or another's file at such a name
 * stays).  Each is logged.  For the daemon at its start.  The number
 * removed, or -1 when the directory cannot be read. */
int px_report_sweep(void *vsess);

#ifdef __cplusplus
}
#endif

#endif
