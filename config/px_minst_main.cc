// px_minst_main: pxinstall's frame: banner, root check, introduction, the
// questions, the installation steps and the closing message.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "px_fields.h"
#include "px_mconf_util.h"
#include "px_minst.h"
#include "wbz_env.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

// These defaults stand in for an empty answer (see ask); the install and data defaults are neither
// equal nor one a prefix of the other, so pressing Return twice passes both checks in ask_all.
constexpr const char *kDefaultUser = "tola";
constexpr const char *kDefaultInstall = "/usr/local";
constexpr const char *kDefaultData = "/var/local";

// Filled by ask_all; once it returns 1, uid is never 0, and install and data are neither equal nor
// one a textual prefix of the other.
struct Answers {
  std::string user;
  uid_t uid = 0;
  std::string install;
  std::string data;
};

// One answer cleaned of white space; nothing after ".".
bool ask(wbz::Literal prompt, const char *dflt, std::string *out) {
  // px_mconf_readline already returns "." at the end of input, so a dialogue fed from a file that
  // runs out cancels here rather than looping.
  std::string a = px_mconf_readline(prompt);
  // The buffer is reworked in place and cut to the length px_packnonwhite returns, so the "." and
  // empty tests below see the cleaned text.
  a.resize(static_cast<size_t>(px_packnonwhite(a.data())));
  if (a == ".") return false;
  *out = a.empty() ? dflt : a;
  return true;
}

// The flush makes the progress line appear before the one-second pause and before any error the
// step then prints on standard error.
void step(wbz::Literal text) {
  px_mconf_printstr(wbz::Text(text));
  fflush(stdout);
  wbz::sleep_ms(1000);
}

int intro() {
  px_mconf_printstr(
      "This program creates the directories for the TOLA binaries, libraries, and data files.\n\nBefore you "
      "continue, you must first do the following:\n");
  px_mconf_printstr(
      "  1: Decide which user TOLA will run as, and make sure the user exists. This may not be root. All software "
      "that directly accesses TOLA must run as this user. It must have access to the serial devices and serial "
      "lock directory on your system.\n");
  px_mconf_printstr(
      "  2: Decide which directory TOLA will be installed in, and which directory the software's data will be "
      "written in. You should make sure that those directories exist. The data directory must go on a local "
      "filesystem that is not shared over the network.\n");
  px_mconf_printstr(
      "     (Note that if you choose locations other than the defaults, TOLA programs will have to be run with "
      "command-line switches or environment variables to specify the nondefault directories.)\n\n");
  px_mconf_printstr("Have you done these things?\n");
  // px_mconf_yesorno gives 1 only for Y or y; N, '.', ESC, Ctrl-D and the end of input all cancel
  // below.
  const int yes = px_mconf_yesorno("Enter Y to continue, or N to stop here:");
  wbz::say(stdout, "\n");
  if (yes == 1) return 1;
  px_mconf_printstr("Installation cancelled.\n\n");
  return 0;
}

// 0 when any answer is "." or the final confirmation is not Y; 1 only when the user confirms.
int ask_all(Answers *a) {
  px_mconf_printstr("What user do you want to run TOLA as? This may not be root.\n");
  wbz::say(stdout, "The default is \"%s\".\n", kDefaultUser);
  for (;;) {
    std::string answer;
    if (!ask("Enter user, or Return for default value, or . by itself to exit.", kDefaultUser, &answer)) return 0;
    uid_t uid = 0;
    // By name or by exact decimal id: "1001" looks up uid 1001, while "01001" is looked up as a
    // login name.
    const auto login = px_minst_finduser(answer, &uid);
    if (!login) {
      wbz::say(stdout, "User \"%s\" not found.\n", answer);
      continue;
    }
    // Neither id 0 nor the name root may own the installation.
    if (uid == 0 || *login == "root") {
      wbz::say(stdout, "TOLA cannot be run as root.\n");
      continue;
    }
    // The login name from the password entry is kept, not the answer, so an id typed in is shown
    // and used as its name.
    a->user = *login;
    a->uid = uid;
    break;
  }
  wbz::say(stdout, "TOLA user will be \"%s\".\n\n", a->user);

  px_mconf_printstr("Where do you want to install the TOLA binaries?\n");
  wbz::say(stdout, "The default is \"%s\".\n", kDefaultInstall);
  if (!ask("Enter directory, or Return for default value, or . by itself to exit.", kDefaultInstall, &a->install))
    return 0;
  wbz::say(stdout, "\n");

  px_mconf_printstr("Where do you want to install the TOLA data files and transaction queues?\n");
  wbz::say(stdout, "The default is \"%s\".\n", kDefaultData);
  for (;;) {
    if (!ask("Enter directory, or Return for default value, or . by itself to exit.", kDefaultData, &a->data))
      return 0;
    // Equality is tested first only to give its own message; the prefix test below would refuse it
    // as well.
    if (a->data == a->install) {
      px_mconf_printstr("The data directory cannot be the same as the installation directory.\n");
      continue;
    }
    // The test is on the text, not on path components, so install "/opt" also refuses data
    // "/opt2".
    if (a->data.compare(0, a->install.size(), a->install) == 0 ||
        a->install.compare(0, a->data.size(), a->data) == 0) {
      px_mconf_printstr("The data directory cannot be contained in the installation directory, or vice versa.\n");
      continue;
    }
    break;
  }
  wbz::say(stdout, "\n");

  wbz::say(stdout, "TOLA user will be \"%s\".\n", a->user);
  wbz::say(stdout, "TOLA install directory will be \"%s\".\n", a->install);
  wbz::say(stdout, "TOLA data directory will be \"%s\".\n", a->data);
  px_mconf_printstr("\nAre these the correct choices?\n");
  const int yes = px_mconf_yesorno("Enter Y to install, or N to stop here:");
  wbz::say(stdout, "\n");
  return yes == 1;
}

// Makes `dir` (one level) unless it is there; a link or a file standing in
// its place is not taken for it.  The directory open, or -1 (reported).
int make_dir(const std::string &dir, mode_t mode) {
  // EEXIST is accepted so a rerun reuses the tree; the open below then makes sure what exists is a
  // real directory.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    wbz::say(stderr, "pxinstall: the directory %s cannot be created: %s.\n", dir, strerror(errno));
    return -1;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // errno is saved first because lstat, used only to word the message, may overwrite it.
    const bool link = lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    wbz::say(stderr, "pxinstall: %s is not a directory: %s.\n", dir, link ? "it is a symbolic link" : strerror(err));
  }
  return fd;
}

// The installation steps; false when any failed (each reported).
bool install(const Answers &a, std::vector<wbz::Text> *what_failed) {
  char cwd[4096];
  // If getcwd fails, the archive name is relative to ".".
  const std::string archive =
      std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + px_minst_archive_name();
  const std::string install_tree = a.install + "/tola";
  const std::string data_tree = a.data + "/tola";

  step("Creating install and data directories...\n");
  // The modes passed to mkdir are reduced by the umask; the data tree gets 0700 explicitly later
  // in px_minst_own.
  const int rootfd = make_dir(install_tree, 0755);
  const int datafd = make_dir(data_tree, 0700);
  // Later steps still run; each one uses only the descriptor that did open, and every failure adds
  // one line to the summary.
  if (rootfd < 0 || datafd < 0) what_failed->push_back(wbz::text("the directories could not be created"));

  step("Removing any old files from previous installations...\n");
  px_mconf_printstr("(Ignore any errors here)\n");
  // The result is not recorded; the printed notice tells the user to disregard these errors.
  if (rootfd >= 0) px_minst_remove_old(rootfd, archive.c_str());

  step("Installing binaries from tar file...\n");
  PxMinstUnpacked unpacked;
  if (rootfd >= 0) unpacked = px_minst_unpack(rootfd, archive.c_str());
  // unpacked.read stays false when the install tree could not be opened, so that case is also
  // listed as the archive not being unpacked.
  if (!unpacked.read)
    what_failed->push_back(wbz::text("the archive %s could not be unpacked", archive));
  else if (unpacked.members == 0)
    what_failed->push_back(wbz::text("the archive %s holds no members", archive));
  else if (unpacked.bad > 0)
    what_failed->push_back(wbz::text("%d member(s) of the archive were not installed", unpacked.bad));

  step("Setting correct permissions and ownership of directories...\n");
  // -1 keeps the archive's modes in the install tree; a tree that could not be opened counts as
  // owned, since it was already reported.
  bool owned = rootfd < 0 || px_minst_own(rootfd, install_tree, a.uid, -1);
  if (datafd >= 0 && !px_minst_own(datafd, data_tree, a.uid, 0700)) owned = false;
  if (!owned) what_failed->push_back(wbz::text("the owner or the mode of the trees could not be set"));
  if (rootfd >= 0) close(rootfd);
  if (datafd >= 0) close(datafd);
  return what_failed->empty();
}

void finish(const Answers &a) {
  wbz::say(stdout, "  ------\n\n");
  wbz::say(stdout, "TOLA is now installed, running as user \"%s\".\n\n", a.user);
  px_mconf_printstr(
      "You must now configure TOLA. Please switch to that user, and run the configuration program, which is:\n");
  wbz::say(stdout, " %s/tola/sbin/tola_configure\n", a.install);
  wbz::say(stdout, "\n");
}

}  // namespace

std::string px_minst_archive_name() {
  // With release 3.3 this gives "tola-3.3.tar".
  return "tola-" + std::to_string(PX_MCONF_MAJOR) + "." + std::to_string(PX_MCONF_MINOR) + ".tar";
}

// The real user id is checked, so a set-user-id root binary run by another user is refused.
int px_minst_isroot() { return getuid() == 0; }

std::optional<std::string> px_minst_finduser(const std::string &user, uid_t *uid) {
  *uid = 0;
  // An id only when the answer is exactly how its number is written.
  errno = 0;
  char *end = nullptr;
  const long long n = strtoll(user.c_str(), &end, 10);
  // to_string comparison rejects forms such as "+5", " 5" or "05"; those are then matched as login
  // names.
  const bool by_id = errno == 0 && !user.empty() && *end == '\0' && std::to_string(n) == user;
  std::optional<std::string> found;
  // setpwent rewinds the database; the first matching entry wins, and endpwent is called on every
  // path out of the loop.
  setpwent();
  while (struct passwd *pw = getpwent()) {
    if (by_id ? static_cast<long long>(pw->pw_uid) == n : user == pw->pw_name) {
      found = pw->pw_name;
      *uid = pw->pw_uid;
      break;
    }
  }
  endpwent();
  return found;
}

int px_minst_main(int, char **) {
  px_mconf_print_banner(wbz::text("   Installation Program for TOLA %d.%d\n", PX_MCONF_MAJOR, PX_MCONF_MINOR));
  if (!px_minst_isroot()) {
    px_mconf_printstr("This installer must be run as root. Please su to root and run the program again.\n\n");
    return 1;
  }
  if (!intro()) return 1;
  Answers a;
  if (!ask_all(&a)) {
    px_mconf_printstr("Installation cancelled.\n\n");
    return 1;
  }
  std::vector<wbz::Text> what_failed;
  // Each failure recorded by install is listed here, after the detailed reasons already printed
  // during the steps.
  if (!install(a, &what_failed)) {
    wbz::say(stdout, "\nTOLA is not installed:\n");
    for (const wbz::Text &w : what_failed) wbz::say(stdout, "  %s.\n", w);
    wbz::say(stdout, "The reasons are given above.\n\n");
    return 1;
  }
  px_mconf_printstr("Finished.\n\n");
  // finish is reached only after every step succeeded.
  finish(a);
  return 0;
}
