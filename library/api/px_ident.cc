// px_ident: the process's rights for a session (px_ident.h).
//
// Order of a switch, always through root: effective user 0 first (allowed
// while the real or saved user is 0), then the groups, then the effective
// group, and the effective user last, since after it nothing else may be
// set.  Only what differs is set: root's own sessions change nothing.
// Read back afterwards: a switch that did not take is a failure, and the
// caller does not go on with the wrong rights.
//
// The way back is a real or saved user 0.  A process whose effective user
// alone is 0 (real and saved users another's) has none once it lowers its
// effective user, and the kernel then drops its capabilities for good: such
// a switch sets the saved user to 0 along with the effective user, and the
// process's own saved user comes back with the rest of its rights.
#include "px_ident.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include "px_api_text.h"
#include "px_session.h"
#include "tola.h"
#include "wbz_log.h"

namespace {

// What the library has done to the process's rights.
struct Process {
  // The rights the process had before the library first switched them,
  // while a switched session lives (or a px_init runs).
  bool home_valid = false;
  px_ident_creds home;
  // The px_ident in place (its serial); 0: the process's own rights.
  unsigned long installed = 0;
  unsigned long next_serial = 0;
  // Sessions that switched and are not done.
  int live = 0;
} proc;

// A saved user to leave as it is.
constexpr uid_t kKeep = static_cast<uid_t>(-1);

px_ident_creds current() {
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0) {
    e = geteuid();
    s = kKeep;
  }
  px_ident_creds c{e, s, getegid(), {}};
  for (int tries = 0; tries < 4; ++tries) {
    const int n = getgroups(0, nullptr);
    if (n < 0) break;
    c.groups.resize(static_cast<size_t>(n));
    const int got = getgroups(n, c.groups.data());
    if (got >= 0) {
      c.groups.resize(static_cast<size_t>(got));
      break;
    }
  }
  return c;
}

// The groups whose rights a process has: its groups and its effective group.
std::vector<gid_t> rights_of(std::vector<gid_t> g, gid_t egid) {
  g.push_back(egid);
  std::sort(g.begin(), g.end());
  g.erase(std::unique(g.begin(), g.end()), g.end());
  return g;
}

// Puts the rights in place through root, setting only what differs (a
// saved user kKeep is left as it is): 0, or -1 with errno.
int put(uid_t uid, uid_t suid, gid_t gid, const gid_t *groups, size_t n) {
  const px_ident_creds now = current();
  const bool same_groups =
      now.egid == gid && rights_of(now.groups, now.egid) == rights_of(std::vector<gid_t>(groups, groups + n), gid);
  const bool same_saved = suid == kKeep || now.suid == suid;
  if (now.euid == uid && same_saved && now.egid == gid && same_groups) return 0;
  if (now.euid != 0 && seteuid(0) != 0) return -1;
  if (!same_groups && setgroups(n, groups) != 0) return -1;
  if (now.egid != gid && setegid(gid) != 0) return -1;
  if ((uid != 0 || !same_saved) && setresuid(kKeep, uid, same_saved ? kKeep : suid) != 0) return -1;
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0 || e != uid || (suid != kKeep && s != suid) || getegid() != gid) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

int put(const px_ident_creds &c) { return put(c.euid, c.suid, c.egid, c.groups.data(), c.groups.size()); }

int put(const px_ident &id) { return put(id.uid, id.suid, id.gid, id.groups, static_cast<size_t>(id.ngroups)); }

// The saved user while `uid` is in place: 0 when the process's way back to
// root is its effective user alone, else left as it is.
uid_t saved_for(uid_t uid) {
  uid_t r, e, s;
  if (uid == 0 || getresuid(&r, &e, &s) != 0 || r == 0 || s == 0) return kKeep;
  return 0;
}

void forget_home_when_idle() {
  if (proc.live == 0) {
    proc.home_valid = false;
    proc.home.groups.clear();
  }
}

// The user's group and the groups the group database gives the user.
bool fill(px_ident &id, const struct passwd &pw) {
  int n = 16;
  for (int tries = 0; tries < 8; ++tries) {
    auto *groups = static_cast<gid_t *>(calloc(static_cast<size_t>(n), sizeof(gid_t)));
    if (!groups) return false;
    int want = n;
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups, &want) >= 0) {
      id.uid = pw.pw_uid;
      id.gid = pw.pw_gid;
      id.groups = groups;
      id.ngroups = want;
      return true;
    }
    free(groups);
    // -1: the list holds `want` groups.
    n = want > n ? want : n * 2;
  }
  return false;
}

}  // namespace

extern "C" {

int px_ident_could_be_root(void) {
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0) return geteuid() == 0 || getuid() == 0;
  return r == 0 || e == 0 || s == 0;
}

int px_ident_enter(struct _px_session *sess) {
  if (!sess || !sess->ident.active) return 0;
  const px_ident &id = sess->ident;
  if (proc.installed == id.serial && geteuid() == id.uid && getegid() == id.gid) return 0;
  if (put(id) != 0) {
    wbz::log_sys(4, "Unable to act as TOLA user %lu", static_cast<unsigned long>(id.uid));
    proc.installed = 0;
    return -1;
  }
  proc.installed = id.serial;
  return 0;
}

int px_ident_refused(struct _px_session *sess) {
  px_text::set(sess, "text", "unable to act as the TOLA user");
  return PX_SYSTEM_ERROR;
}

void px_ident_free(px_ident *id) {
  if (!id) return;
  free(id->groups);
  *id = px_ident{};
}

}  // extern "C"

px_ident_init::px_ident_init() : privileged_(px_ident_could_be_root() != 0), installed_before_(proc.installed) {
  if (!privileged_) {
    before_.euid = geteuid();
    return;
  }
  before_ = current();
  if (!proc.home_valid) {
    proc.home = before_;
    proc.home_valid = true;
  }
  // Another session's user is in place: the configuration is read, and
  // judged, with the process's own rights.
  if (proc.installed != 0) {
    if (put(proc.home) != 0) wbz::log_err(4, "px_init: giving back the process's own rights");
    proc.installed = 0;
  }
}

px_ident_init::~px_ident_init() {
  if (kept_) return;
  px_ident_free(&id_);
  if (!privileged_) {
    if (geteuid() != before_.euid && seteuid(before_.euid) != 0) wbz::log_err(4, "seteuid");
    return;
  }
  if (put(before_) != 0) wbz::log_err(4, "px_init: giving back the process's rights");
  proc.installed = installed_before_;
  forget_home_when_idle();
}

int px_ident_init::become(const struct passwd &pw) {
  if (!privileged_) {
    // Only the process's own user, or a user it may already switch to.
    if (geteuid() != pw.pw_uid && seteuid(pw.pw_uid) != 0) return -1;
    return geteuid() == pw.pw_uid ? 0 : -1;
  }
  px_ident_free(&id_);
  if (!fill(id_, pw)) return -1;
  id_.active = 1;
  id_.suid = saved_for(id_.uid);
  id_.serial = ++proc.next_serial;
  proc.installed = 0;
  if (put(id_) != 0) return -1;
  proc.installed = id_.serial;
  return 0;
}

void px_ident_init::keep(px_ident *id) {
  *id = id_;
  id_ = px_ident{};
  kept_ = true;
  if (id->active) ++proc.live;
}

void px_ident_done(px_ident *id) {
  if (id->active) {
    --proc.live;
    if (proc.home_valid && put(proc.home) != 0) wbz::log_err(4, "px_done: giving back the process's own rights");
    proc.installed = 0;
    forget_home_when_idle();
  } else if (seteuid(getuid()) != 0) {
    wbz::log_err(4, "seteuid");
  }
  px_ident_free(id);
}
