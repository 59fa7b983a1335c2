/* px_ident: whose rights the process acts with for a session.
 *
 * A process that could act as root (its real, effective or saved user id
 * is 0) acts for a session with exactly the rights of the session's TOLA
 * user: its user id, its group and its supplementary groups.  Only root
 * may set groups, so every switch goes through root.  The process's own
 * rights (those it had before the library first switched it, its saved
 * user among them) are given back by px_done.  A process whose effective
 * user alone is 0 would leave no way back to root by lowering it: while
 * a session's user is in place, its saved user is 0.  Every call on a session puts that session's user in
 * place first (px_ident_enter): with two sessions of two users open, each
 * call acts as its own session's user.
 *
 * A process that cannot become root never switches anything here: it may
 * only open configurations of its own user (px_init's seteuid fails for
 * another).  Credentials belong to the whole process: sessions of one
 * process are not used from two threads at once. */
#ifndef PX_IDENT_H
#define PX_IDENT_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _px_session;

/* A session's rights; all zero when the process does not switch. */
typedef struct _px_ident {
  int active; /* switched through root for this session */
  unsigned long serial;
  uid_t uid;
  uid_t suid; /* saved user while in place; (uid_t)-1: left as it is */
  gid_t gid;
  int ngroups;
  gid_t *groups;
} px_ident;

/* Whether the real, effective or saved user id is 0. */
int px_ident_could_be_root(void);

/* Puts the session's user in place when the process switches and another
 * is in place: 0, or -1 (errno) when it could not be put in place. */
int px_ident_enter(struct _px_session *sess);

/* The answer of a call whose session's user could not be put in place:
 * PX_SYSTEM_ERROR, with the reason in the result text. */
int px_ident_refused(struct _px_session *sess);

/* Frees a session's px_ident. */
void px_ident_free(px_ident *id);

#ifdef __cplusplus
}

#include <pwd.h>

#include <vector>

/* The rights a process acts with: effective user and group, and groups;
 * and its saved user, the way back to root. */
struct px_ident_creds {
  uid_t euid;
  uid_t suid;
  gid_t egid;
  std::vector<gid_t> groups;
};

/* One px_init's handling of the process's rights.  Made at its start:
 * when the process switches and another session's user is in place, the
 * process's own rights are put back for reading the configuration.
 * become() switches to the user of `pw` (its group and groups too); a
 * px_init that fails before keep() gives back the rights the process had
 * when it began. */
class px_ident_init {
 public:
  px_ident_init();
  ~px_ident_init();
  px_ident_init(const px_ident_init &) = delete;
  px_ident_init &operator=(const px_ident_init &) = delete;
  /* Whether the process switches through root (and so trusts a
   * configuration only from root or its user). */
  bool privileged() const { return privileged_; }
  /* 0 when the process now acts as the user of `pw`, or -1. */
  int become(const struct passwd &pw);
  /* The session keeps the rights become() put in place. */
  void keep(px_ident *id);

 private:
  bool privileged_;
  bool kept_ = false;
  px_ident_creds before_;
  unsigned long installed_before_;
  px_ident id_{};
};

/* px_done's part: gives back the process's own rights when the session
 * had switched them (else the effective user becomes the real one), and
 * frees the session's px_ident. */
void px_ident_done(px_ident *id);

#endif

#endif
