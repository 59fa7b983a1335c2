// px_init and px_done: open a named configuration as the configured user.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "px_cmd.h"
#include "px_config.h"
#include "px_ident.h"
#include "px_move.h"
#include "px_proctab.h"
#include "px_queue.h"
#include "px_session.h"
#include "px_val.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_util.h"

extern "C" {
char px_initerror[1024];
}

namespace {

constexpr const char *kRelease = "3.3 2000/03/27";
char ident_text[256];

// Logs the failure and keeps it in px_initerror for the caller, as the
// writer made it (px_text::init_error shows it as it is).
void fail(const wbz::Text &why) {
  wbz::log(4, why);
  wbz::copy(px_initerror, why.str());
}
void fail(wbz::Literal why) { fail(wbz::Text(why)); }

struct Config {
  px_config_config_data *cd;
  ~Config() { px_config_destroy_config(cd); }
  px_config_config_data *release() {
    auto *p = cd;
    cd = nullptr;
    return p;
  }
};

// Why the effective user cannot use a directory (list it, read and write
// in it), as "Cannot use <what> '<path>': <system error>"; "" when it can.
// A queue directory's index files are checked with it.  A path that is
// missing, or a queue's that is not a directory, is left to the code that
// makes or refuses it.
std::string unusable(const char *what, const std::string &path, bool queue) {
  struct stat st;
  int err = 0;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    if (!queue) err = ENOTDIR;
  } else if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    err = errno;
  } else if (queue) {
    for (const char *name : {"/.index", "/.head"}) {
      const std::string file = path + name;
      if (faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        err = errno;
        break;
      }
    }
  }
  if (err == 0) return "";
  return std::string("Cannot use ") + what + " '" + std::string(path) + "': " + strerror(err);
}

// Why the session holds no `name` queue, as "Cannot use queue directory
// '<path>': <reason>"; "" when it holds it, or when a second attempt opens
// it (which then takes its place).  The reason is that attempt's: the
// session has opened every queue by now.  Neither open logs: the caller
// says it, once.  The globals queue, which is no state, is optional.
std::string unopened(px_session sess, const char *name) {
  px_queue *slot = px_session_queue_slot(sess, px_str2stat(name));
  if (!slot || *slot) return "";
  *slot = px_queue_open(name, PX_QUEUE_OPEN_QUIET, sess->qdir);
  if (*slot) return "";
  return "Cannot use queue directory '" + std::string(sess->qdir) + "/" + name +
         "': " + px_queue_open_error();
}

// The data directory, made when missing (0700), then checked.
std::string unusable_datadir(const char *dir) {
  if (mkdir(dir, 0700) != 0 && errno != EEXIST)
    return "Cannot use data directory '" + std::string(dir) + "': " + strerror(errno);
  return unusable("data directory", dir, false);
}

// The login name of a user, or its number when it has none.
std::string user_name(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

// Root acts on a configuration only when no one but root and the user it
// names could have written it: its file belongs to one of them and neither
// its group nor others may write it.  Otherwise whoever wrote it would
// choose the user root becomes and the files root then touches.  The same
// holds for every link the walk to the file went through: whoever owns one
// chooses which file is read; and for the directory that holds the file's
// name, where the walk ended: whoever may write it puts any file there,
// another user's hard link among them.  All of it is judged on what the
// walk held, by its descriptors.  Why it is not trusted, naming the link,
// the file or the directory; "" when it is.
std::string untrusted_by_root(const struct passwd &pw) {
  struct stat st, dir_st;
  const char *path = px_config_source(&st);
  const char *dir = px_config_source_dir(&dir_st);
  if (!path || !dir) return "No configuration file was read; not trusted as root.";
  const std::string file = "Configuration file " + std::string(path);
  const std::string not_theirs =
      pw.pw_uid == 0 ? ", not root" : ", neither root nor " + std::string(pw.pw_name);
  const char *const kNotTrusted = "; not trusted as root.";
  uid_t owner;
  for (int i = 0; const char *link = px_config_source_link(i, &owner); ++i) {
    if (owner == 0 || owner == pw.pw_uid) continue;
    return file + " is reached through link " + std::string(link) + ", owned by " +
           std::string(user_name(owner)) + not_theirs + kNotTrusted;
  }
  if (st.st_uid != 0 && st.st_uid != pw.pw_uid)
    return file +
           (pw.pw_uid == 0 ? " is not owned by root" : " is owned by neither root nor " + std::string(pw.pw_name)) +
           kNotTrusted;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return file + " may be written by others than its owner" + kNotTrusted;
  const std::string in_dir = file + " is in directory " + std::string(dir);
  switch (px_config_dir_trust(&dir_st, pw.pw_uid)) {
    case PX_CONFIG_DIR_OWNER:
      return in_dir + ", owned by " + std::string(user_name(dir_st.st_uid)) + not_theirs + kNotTrusted;
    case PX_CONFIG_DIR_WRITABLE: {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(dir_st.st_mode & 07777));
      return in_dir + " of mode " + mode + ", which others than its owner may write" + kNotTrusted;
    }
    default: return "";
  }
}

void *init(const char *name) {
  snprintf(ident_text, sizeof ident_text, "%s", wbz::text("TOLA(%s)", name ? name : "").c_str());
  wbz_log_ident = ident_text;
  if (!name) name = "";

  if (strncmp(name, "x-rtola://", 10) == 0) {
    fail("The tola library cannot handle remote configurations");
    return nullptr;
  }

  // Made first: another session's user, if one is in place, gives way to
  // the process's own rights while the configuration is read and judged.
  px_ident_init ident;
  // A process that could be root resolves the links itself, to judge them.
  Config cfg{ident.privileged() ? px_config_init_walk(name) : px_config_init(name)};
  if (!cfg.cd) {
    // A file refused for what it is says so.
    const char *why = px_config_refusal();
    const wbz::Text text = *why ? wbz::text("Unable to read in configuration '%s': %s", name, why)
                                : wbz::text("Unable to read in configuration '%s'", name);
    wbz::log(4, text);
    wbz::copy(px_initerror, (text + wbz::Text(".")).str());
    return nullptr;
  }

  char *uname = px_config_get_by_code(cfg.cd, PX_CONFIG_UNAME);
  if (!uname) {
    fail("Unable to read TOLA user from config file.");
    return nullptr;
  }
  struct passwd *pw = getpwnam(uname);
  if (!pw) {
    const wbz::Text why = wbz::text("Unable to look up UID for TOLA user %s.", uname);
    free(uname);
    fail(why);
    return nullptr;
  }
  free(uname);
  // Whenever the process could act as root, whatever its effective user
  // is now: a process that keeps root in its real or saved user can take
  // it back at any time.
  if (ident.privileged()) {
    const std::string why = untrusted_by_root(*pw);
    if (!why.empty()) {
      fail(wbz::value(why));
      return nullptr;
    }
  }
  if (ident.become(*pw) != 0) {
    fail(wbz::text("Not running as TOLA user '%s'.", pw->pw_name));
    return nullptr;
  }

  bool has_port = false;
  {
    char *port = px_config_get_by_code(cfg.cd, PX_CONFIG_MODEMPORT);
    has_port = port != nullptr;
    free(port);
  }
  // A data directory or queue that this user cannot read or write would
  // make every query say "none": refused here, with the reason.
  if (const char *dir = px_config_peek(cfg.cd, PX_CONFIG_TOLAPATH); dir && has_port) {
    const std::string why = unusable_datadir(dir);
    if (!why.empty()) {
      fail(wbz::value(why));
      return nullptr;
    }
  }
  px_session sess = px_session_create(cfg.cd);
  if (!sess) {
    // A missing port is reported to the caller; other reasons are in the log.
    if (!has_port) wbz::copy(px_initerror, "Can't set communications port.");
    return nullptr;
  }
  cfg.release();
  for (const char *q : {"new", "auth", "ready", "done", "unauth", "denied", "review", "bad", "globals"}) {
    std::string why = unusable("queue directory", std::string(sess->qdir) + "/" + q, true);
    if (why.empty()) why = unopened(sess, q);
    if (!why.empty()) {
      px_session_destroy(sess);
      fail(wbz::value(why));
      return nullptr;
    }
  }

  sess->val.px_auth = px_val_never;
  sess->val.px_reverse = px_val_never;
  sess->val.px_sale = px_val_never;
  sess->val.px_return = px_val_never;
  sess->val.px_void = px_val_never;

  char *proto = px_config_get_by_code(sess->config_context, PX_CONFIG_CLEARINGPROTOCOL);
  if (!proto) {
    px_session_destroy(sess);
    fail("Couldn't determine clearing house protocol.");
    return nullptr;
  }
  sess->commandhandler = px_cmd_defaulthandler;
  const px_processor *p = px_processor_find(proto);
  free(proto);
  if (p && p->val_setup) p->val_setup(sess);

  // A journal damaged while no program held its queue is said and emptied
  // now, not left to the first move out of that queue.
  px_move_settle_damaged(sess);
  snprintf(sess->apitext, sizeof sess->apitext, "release {%s}", kRelease);
  ident.keep(&sess->ident);
  return sess;
}

}  // namespace

extern "C" {

void *px_init(const char *initfilename) {
  try {
    return init(initfilename);
  } catch (...) {
    fail("px_init: out of memory");
    return nullptr;
  }
}

void px_done(void *vsess) {
  if (!vsess) return;
  auto sess = static_cast<px_session>(vsess);
  // Closed as its user, then the process's own rights come back.
  px_ident_enter(sess);
  px_ident id = sess->ident;
  sess->ident = px_ident{};
  px_session_destroy(sess);
  px_ident_done(&id);
}

}  // extern "C"
