/* px_minst: pxinstall, the installation program.
 *
 * Run by root in the directory that holds the distribution archive, it asks
 * for the user TOLA runs as and for the installation and data directories,
 * creates "tola" below each, unpacks the archive into the installation one,
 * and gives both trees to the user (the data tree mode 0700 throughout).
 *
 * Nothing of the archive may land outside the installation tree: every
 * member is placed through descriptors of real directories opened one
 * component at a time without following links, so a symbolic link in the
 * tree (planted, or unpacked a moment before) is never gone through.
 * Absolute names, ".." components, symbolic links that lead out, hard links
 * to anything but a file of the tree, devices, FIFOs and sockets are
 * refused; set-user, set-group and sticky bits are dropped.  Ownership and
 * modes are changed on the links themselves, never through them.  No shell
 * and no other program is started. */
#ifndef PX_MINST_H
#define PX_MINST_H

#include <sys/types.h>

#include <optional>
#include <string>

/* The archive's name in the starting directory ("tola-3.3.tar"). */
std::string px_minst_archive_name();

/* 1 when the real user id is 0. */
int px_minst_isroot();

/* The login name of `user`, given as a login name or as the exact decimal
 * rendering of a user id; *uid its id.  Nothing when no entry matches
 * (*uid is then 0). */
std::optional<std::string> px_minst_finduser(const std::string &user, uid_t *uid);

/* Removes, below the directory open as `rootfd`, the file of each archive
 * member's name (directories and missing names passed over).  false when
 * the archive cannot be read (the reason printed on standard error). */
bool px_minst_remove_old(int rootfd, const char *archive);

/* What unpacking an archive came to. */
struct PxMinstUnpacked {
  bool read = false;  // the archive was read to its end
  int members = 0;    // members found
  int bad = 0;        // members refused or not written (each reported)
};

/* Unpacks the archive below `rootfd` (an unreadable archive is reported on
 * standard error).  A symbolic link must lead to a place inside the tree as
 * the system would follow it, through the tree's own links; one that leads
 * out only through links of later members is removed again at the end. */
PxMinstUnpacked px_minst_unpack(int rootfd, const char *archive);

/* Makes `uid` the owner of the directory open as `treefd` (shown as
 * `path`) and of everything below it (groups kept), and with `mode` >= 0
 * sets that mode on everything but symbolic links.  Every entry is reached
 * from the descriptor of the directory that holds it, never by a path;
 * links are changed themselves, never what they name; a file with more
 * than one name is left as it is; an entry replaced during the walk is
 * left as it is and is a failure.
 * false when any change failed (each reported on standard error). */
bool px_minst_own(int treefd, const std::string &path, uid_t uid, int mode);

/* The whole program. */
int px_minst_main(int argc, char **argv);

#endif
