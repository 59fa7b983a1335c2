// pxinstall run as root on a terminal, in temporary directories (the
// defaults in a mount namespace of the test's own): the questions and their
// refusals, the unpacked trees with their owner and modes, a reinstall over
// planted links and one racing the user's own swaps, hostile archive
// members, a missing or empty archive; nothing is ever written outside the
// installation directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "px_mconf_fixture.h"
#include "px_minst.h"
#include "tola_terminal.h"
#include "tola_test.h"

namespace {

namespace fs = std::filesystem;
using px_mconf_test::dialogue_user;
using px_mconf_test::RunAs;

// One archive member.
struct Member {
  std::string name;
  char type = 'f';      // f file, d directory, l symbolic link, h hard link, c device, p FIFO
  std::string content;  // a file's data, a link's target
  int mode = 0644;
};

// Writes a tar archive of `members` (by hand: whatever names they have).
void write_tar(const std::string &path, const std::vector<Member> &members) {
  archive *a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member &m : members) {
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    archive_entry_set_size(e, 0);
    switch (m.type) {
      case 'f':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
    if (m.type == 'f' && !m.content.empty()) {
      ASSERT_EQ(archive_write_data(a, m.content.data(), m.content.size()), static_cast<la_ssize_t>(m.content.size()));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Everything below `dir` (links not followed) but what is below the
// directories `skip`: name to type and content.
std::map<std::string, std::string> tree(const std::string &dir, const std::vector<std::string> &skip = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    const std::string rel = p.lexically_relative(dir).string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    lstat(p.c_str(), &st);
    std::string &d = out[rel];
    d = "uid " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode))
      d += "link " + fs::read_symlink(p).string();
    else if (S_ISDIR(st.st_mode))
      d += "dir";
    else
      d += "file " + tola_test::read_file(p.string());
  }
  return out;
}

struct Stat {
  uid_t uid;
  mode_t mode;  // permission and set-id bits
  mode_t type;
};
Stat stat_of(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0, 0};
  return {st.st_uid, st.st_mode & 07777, st.st_mode & S_IFMT};
}

// As tar writes a directory's contents: the directory itself first.
const std::vector<Member> kDistribution = {
    {"./", 'd', "", 0755},
    {"./sbin/", 'd', "", 0755},
    {"sbin/tola_configure", 'f', "configure program", 0755},
    {"bin/pxupload", 'f', "settlement program", 0755},
    {"lib/libtola.a", 'f', "library", 0644},
    {"setup.txt", 'f', "worksheet", 0644},
};

// A place for one installation: the starting directory with the archive,
// the installation and data directories, and a directory beside them
// that must stay as it is.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "pxinstall runs as root";
    if (!user.found) GTEST_SKIP() << "no user other than root";
    for (const char *d : {"cwd", "inst", "data", "outside"}) ASSERT_EQ(mkdir((root / d).c_str(), 0755), 0);
    tola_test::write_file(root / "outside/secret", "keep me");
    ASSERT_EQ(mkdir((root / "outside/dir").c_str(), 0755), 0);
  }
  std::string archive() const { return root / "cwd/tola-3.3.tar"; }
  std::string inst() const { return root / "inst"; }
  std::string data() const { return root / "data"; }

  // Runs pxinstall in cwd with every answer typed at once.
  int run(const std::string &input, tola_test::TerminalOptions opt = {}) {
    opt.cwd = root / "cwd";
    tola_test::Terminal t({px_mconf_test::reachable_program("pxinstall")}, opt);
    t.send(input);
    const int status = t.wait();
    out = t.seen();
    return status;
  }
  // The answers that install into inst and data as `who`.
  std::string answers(const std::string &who) const { return "y\n" + who + "\n" + inst() + "\n" + data() + "\ny\n"; }
  bool said(const std::string &text) const { return out.find(text) != std::string::npos; }
  // Nothing but the two trees has changed.
  void outside_untouched(const std::map<std::string, std::string> &before) { EXPECT_EQ(snapshot(), before); }
  std::map<std::string, std::string> snapshot() { return tree(root.path(), {"inst/tola", "data/tola"}); }

  RunAs user = dialogue_user();
  tola_test::TempDir root;
  std::string out;
};

TEST_F(Install, UnpacksAndGivesBothTreesToTheUser) {
  write_tar(archive(), kDistribution);
  tola_test::write_file(data() + "/keep", "");  // beside the data tree: not touched
  const auto before = snapshot();
  ASSERT_EQ(run(answers(user.name)), 0) << out;
  EXPECT_TRUE(said("Installation Program for TOLA 3.3"));
  EXPECT_TRUE(said("TOLA user will be \"" + user.name + "\"."));
  EXPECT_TRUE(said("Finished.\r\n\r\n  ------\r\n\r\nTOLA is now installed, running as user \"" + user.name + "\"."));
  EXPECT_TRUE(said(" " + inst() + "/tola/sbin/tola_configure\r\n"));
  EXPECT_EQ(tola_test::read_file(inst() + "/tola/bin/pxupload"), "settlement program");
  for (const char *p : {"", "/sbin", "/sbin/tola_configure", "/bin", "/lib/libtola.a"})
    EXPECT_EQ(stat_of(inst() + "/tola" + p).uid, user.uid) << p;
  EXPECT_EQ(stat_of(inst() + "/tola/sbin/tola_configure").mode, 0755u);
  EXPECT_EQ(stat_of(inst() + "/tola/setup.txt").mode, 0644u);
  EXPECT_EQ(stat_of(data() + "/tola").uid, user.uid);
  EXPECT_EQ(stat_of(data() + "/tola").mode, 0700u);
  outside_untouched(before);
}

// A reinstall removes and unpacks the archive's files again, keeps what
// the archive does not name, and never writes through links planted in
// the tree; the data tree's contents are made the user's and closed.
TEST_F(Install, ReinstallOverPlantedLinks) {
  write_tar(archive(), kDistribution);
  ASSERT_EQ(run(answers(user.name)), 0) << out;
  tola_test::write_file(inst() + "/tola/local.conf", "mine");
  ASSERT_EQ(unlink((inst() + "/tola/bin/pxupload").c_str()), 0);
  ASSERT_EQ(symlink((root / "outside/secret").c_str(), (inst() + "/tola/bin/pxupload").c_str()), 0);
  ASSERT_EQ(unlink((inst() + "/tola/setup.txt").c_str()), 0);
  ASSERT_EQ(link((root / "outside/secret").c_str(), (inst() + "/tola/setup.txt").c_str()), 0);
  ASSERT_EQ(symlink((root / "outside/secret").c_str(), (data() + "/tola/link").c_str()), 0);
  ASSERT_EQ(link((root / "outside/secret").c_str(), (data() + "/tola/hardlink").c_str()), 0);
  ASSERT_EQ(link((root / "outside/secret").c_str(), (inst() + "/tola/hardlink").c_str()), 0);
  tola_test::write_file(data() + "/tola/queue", "q");
  ASSERT_EQ(chmod((data() + "/tola/queue").c_str(), 0644), 0);
  const auto before = snapshot();

  ASSERT_EQ(run(answers(user.name)), 0) << out;
  EXPECT_EQ(tola_test::read_file(inst() + "/tola/bin/pxupload"), "settlement program");
  EXPECT_EQ(stat_of(inst() + "/tola/bin/pxupload").type, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(tola_test::read_file(inst() + "/tola/setup.txt"), "worksheet");
  EXPECT_EQ(tola_test::read_file(inst() + "/tola/local.conf"), "mine");
  EXPECT_EQ(stat_of(data() + "/tola/queue").mode, 0700u);
  EXPECT_EQ(stat_of(data() + "/tola/queue").uid, user.uid);
  EXPECT_EQ(stat_of(data() + "/tola/link").uid, user.uid);  // the link itself
  outside_untouched(before);  // the owner and mode of what the links name included
}

// A process of `u` that swaps each pair of names in the directory open as
// `dirfd` (a directory of the user's and a link out), over and over, until
// it is killed.
pid_t start_swapper(int dirfd, const RunAs &u, const std::string &a, const std::string &b) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // System calls only: the test may have threads.  It ends with the test.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
  if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, u.gid) != 0 || syscall(SYS_setuid, u.uid) != 0)
    _exit(1);
  for (;;) renameat2(dirfd, a.c_str(), dirfd, b.c_str(), RENAME_EXCHANGE);
}

// Swappers, killed when it goes.
struct Swappers {
  std::vector<pid_t> pids;
  ~Swappers() {
    for (const pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The complaints (lines from pxinstall) in `text` that name no entry of
// `dir` called d<n> or l<n>.
std::vector<std::string> complaints_not_about_swaps(const std::string &text, const std::string &dir, int *complaints) {
  std::vector<std::string> stray;
  std::istringstream lines(text);
  std::string line;
  *complaints = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("pxinstall: ", 0) != 0) continue;
    ++*complaints;
    if (line.find(dir + "/d") == std::string::npos && line.find(dir + "/l") == std::string::npos)
      stray.push_back(line);
  }
  return stray;
}

// A reinstall while the user keeps swapping directories of the data tree
// for links to a directory outside, which holds a file of root's: the
// owner and mode of nothing outside change, and an entry swapped under the
// walk is reported as a failure.  A swap seldom lands between two steps of
// one walk, so the walk alone is then repeated until one does.
TEST_F(Install, ReinstallRacingTheUsersSwaps) {
  write_tar(archive(), kDistribution);
  ASSERT_EQ(run(answers(user.name)), 0) << out;
  // The user's directories hold files named as root's outside.
  constexpr int kFiles = 32, kPairs = 2;
  for (int f = 0; f < kFiles; ++f) {
    const std::string p = root / ("outside/dir/f" + std::to_string(f));
    tola_test::write_file(p, "root's");
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  }
  const std::string dtree = data() + "/tola";
  for (int i = 0; i < kPairs; ++i) {
    const std::string d = dtree + "/d" + std::to_string(i), l = dtree + "/l" + std::to_string(i);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(d.c_str(), user.uid, user.gid), 0);
    for (int f = 0; f < kFiles; ++f) {
      const std::string p = d + "/f" + std::to_string(f);
      tola_test::write_file(p, "the user's");
      ASSERT_EQ(chown(p.c_str(), user.uid, user.gid), 0);
    }
    ASSERT_EQ(symlink((root / "outside/dir").c_str(), l.c_str()), 0);
    ASSERT_EQ(lchown(l.c_str(), user.uid, user.gid), 0);
  }
  const auto before = snapshot();
  const int treefd = open(dtree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(treefd, 0);
  Swappers swappers;
  for (int i = 0; i < kPairs; ++i)
    swappers.pids.push_back(start_swapper(treefd, user, "d" + std::to_string(i), "l" + std::to_string(i)));

  const int status = run(answers(user.name));
  outside_untouched(before);
  int complaints = 0;
  EXPECT_EQ(complaints_not_about_swaps(out, dtree, &complaints), std::vector<std::string>{});
  EXPECT_EQ(status, complaints > 0 ? 1 : 0) << out;
  if (complaints > 0) {
    EXPECT_TRUE(said("TOLA is not installed:\r\n  the owner or the mode of the trees could not be set.")) << out;
  }

  bool caught = false;
  testing::internal::CaptureStderr();
  for (int walk = 0; walk < 100000 && !caught; ++walk) caught = !px_minst_own(treefd, dtree, user.uid, 0700);
  const std::string said_walking = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(caught) << "no swap came between two steps of a walk";
  EXPECT_EQ(complaints_not_about_swaps(said_walking, dtree, &complaints), std::vector<std::string>{});
  EXPECT_NE(said_walking.find("was replaced while its owner was being set; it is left as it is."),
            std::string::npos)
      << said_walking;
  outside_untouched(before);
  close(treefd);
}

// A directory of the tree replaced by a link, or the tree itself a link:
// nothing goes through it, and the installation says it failed.
TEST_F(Install, LinkedDirectoriesAreNotGoneThrough) {
  write_tar(archive(), kDistribution);
  ASSERT_EQ(run(answers(user.name)), 0) << out;
  fs::remove_all(inst() + "/tola/lib");
  ASSERT_EQ(symlink((root / "outside/dir").c_str(), (inst() + "/tola/lib").c_str()), 0);
  auto before = snapshot();
  EXPECT_EQ(run(answers(user.name)), 1) << out;
  EXPECT_TRUE(said("\"lib/libtola.a\": its directory is not a plain directory of the tree"));
  EXPECT_TRUE(said("TOLA is not installed:\r\n  1 member(s) of the archive were not installed."));
  EXPECT_FALSE(said("TOLA is now installed"));
  outside_untouched(before);

  fs::remove_all(inst() + "/tola");
  ASSERT_EQ(symlink((root / "outside/dir").c_str(), (inst() + "/tola").c_str()), 0);
  before = snapshot();
  EXPECT_EQ(run(answers(user.name)), 1) << out;
  EXPECT_TRUE(said(inst() + "/tola is not a directory: it is a symbolic link")) << out;
  outside_untouched(before);
}

TEST_F(Install, HostileMembersAreRefused) {
  const std::string abs = root / "outside/abs";
  const std::vector<Member> hostile = {
      {"bin/ok", 'f', "fine", 0644},
      {"../escaped", 'f', "out"},
      {abs, 'f', "out"},
      {"bin/../../escaped2", 'f', "out"},
      {"up", 'l', "../outside"},
      {"sub/", 'd', "", 0755},
      {"in", 'l', "sub"},
      {"in/x", 'f', "through a link"},
      {"hard", 'h', "../outside/secret"},
      {"hard2", 'h', root / "outside/secret"},
      {"null", 'c', "", 0666},
      {"fifo", 'p', "", 0644},
  };
  write_tar(archive(), hostile);
  const auto before = snapshot();
  EXPECT_EQ(run(answers(user.name)), 1) << out;
  struct Refusal {
    std::string name, why;
  };
  const Refusal refusals[] = {
      {"../escaped", "refused: its name leads outside the installation directory"},
      {abs, "refused: its name leads outside the installation directory"},
      {"bin/../../escaped2", "refused: its name leads outside the installation directory"},
      {"up", "refused: it is a symbolic link that leads outside the installation directory"},
      {"in/x", "its directory is not a plain directory of the tree"},
      {"hard", "refused: it is a hard link to a file outside the installation directory"},
      {"hard2", "refused: it is a hard link to a file outside the installation directory"},
      {"null", "refused: devices, FIFOs and sockets are not installed"},
      {"fifo", "refused: devices, FIFOs and sockets are not installed"},
  };
  for (const Refusal &r : refusals) EXPECT_TRUE(said("\"" + r.name + "\" " + r.why) || said("\"" + r.name + "\": " + r.why)) << r.name << "\n" << out;
  EXPECT_TRUE(said("9 member(s) of the archive were not installed."));
  EXPECT_EQ(tola_test::read_file(inst() + "/tola/bin/ok"), "fine");
  EXPECT_EQ(fs::read_symlink(inst() + "/tola/in").string(), "sub");  // a link that stays inside
  EXPECT_FALSE(fs::exists(inst() + "/tola/sub/x"));
  outside_untouched(before);
}

// Links whose targets are harmless as text but lead out through other
// links of the archive (one, two or three of them), also when the link
// they pass through comes later in the archive, are refused; links that
// pass through links and stay inside are kept.
TEST_F(Install, LinksLeadingOutThroughLinksAreRefused) {
  const std::vector<Member> members = {
      {"late", 'l', "sub2/back/../../outside/dir"},  // before what it passes through
      {"sub/", 'd', "", 0755},
      {"sub/back", 'l', ".."},
      {"sub2/", 'd', "", 0755},
      {"sub2/back", 'l', ".."},
      {"a/b/c/", 'd', "", 0755},
      {"a/b/hop", 'l', "../../sub/back"},
      {"a/b/c/hop2", 'l', "../../../a/b/hop"},
      {"esc1", 'l', "sub/back/../../outside/dir"},      // through sub/back
      {"esc2", 'l', "a/b/hop/../../outside/dir"},       // through a/b/hop and sub/back
      {"esc3", 'l', "a/b/c/hop2/../../outside/dir"},    // through hop2, hop and back
      {"lib/libx.so.1.2", 'f', "library"},
      {"lib/libx.so.1", 'l', "libx.so.1.2"},
      {"lib/libx.so", 'l', "libx.so.1"},
      {"bin/lib", 'l', "../lib"},
      {"bin/x", 'l', "lib/libx.so"},
      {"top", 'l', "a/b/c/hop2/."},  // the tree itself, through three links
  };
  write_tar(archive(), members);
  const auto before = snapshot();
  EXPECT_EQ(run(answers(user.name)), 1) << out;
  for (const char *name : {"late", "esc1", "esc2", "esc3"}) {
    EXPECT_TRUE(said(std::string("\"") + name +
                     "\" refused: it is a symbolic link that leads outside the installation directory"))
        << name << "\n" << out;
    EXPECT_FALSE(fs::is_symlink(inst() + "/tola/" + name)) << name;
  }
  EXPECT_TRUE(said("TOLA is not installed:\r\n  4 member(s) of the archive were not installed."));
  EXPECT_EQ(tola_test::read_file(inst() + "/tola/bin/x"), "library");
  for (const char *name : {"sub/back", "sub2/back", "a/b/hop", "a/b/c/hop2", "top"})
    EXPECT_TRUE(fs::is_symlink(inst() + "/tola/" + name)) << name;
  // Whatever is left resolves inside the tree.
  const fs::path inside = fs::canonical(inst() + "/tola");
  for (const auto &e : fs::recursive_directory_iterator(inside)) {
    if (!e.is_symlink()) continue;
    std::error_code ec;
    const fs::path to = fs::weakly_canonical(e.path(), ec);
    EXPECT_FALSE(ec) << e.path();
    EXPECT_EQ(to.string().rfind(inside.string(), 0), 0u) << e.path() << " -> " << to;
  }
  outside_untouched(before);
}

// Installing nothing is no installation: an archive without members,
// written as tar writes one (its end blocks only) or of no blocks at all.
TEST_F(Install, ArchiveWithoutMembersIsNotInstalled) {
  for (const bool end_blocks : {true, false}) {
    SCOPED_TRACE(end_blocks ? "end blocks only" : "no blocks");
    if (end_blocks)
      write_tar(archive(), {});
    else
      tola_test::write_file(archive(), "");
    EXPECT_EQ(run(answers(user.name)), 1) << out;
    EXPECT_TRUE(said("TOLA is not installed:\r\n  the archive " + archive() + " holds no members.")) << out;
    EXPECT_FALSE(said("TOLA is now installed"));
  }
}

// Set-user and set-group bits are dropped; names that a shell would take
// for commands are only names.
TEST_F(Install, SetIdBitsDroppedAndNamesAreOnlyNames) {
  const std::string marker = root / "cwd/ran";
  const std::vector<Member> members = {
      {"bin/suid", 'f', "x", 04755},
      {"bin/sgid", 'f', "x", 02755},
      {"x; touch " + marker, 'f', "semicolon"},
      {"$(touch " + marker + ")", 'f', "dollar"},
      {"`touch " + marker + "`", 'f', "backquote"},
  };
  write_tar(archive(), members);
  ASSERT_EQ(run(answers(user.name)), 0) << out;
  EXPECT_EQ(stat_of(inst() + "/tola/bin/suid").mode, 0755u);
  EXPECT_EQ(stat_of(inst() + "/tola/bin/sgid").mode, 0755u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(tola_test::read_file(inst() + "/tola/x; touch " + marker), "semicolon");
}

TEST_F(Install, MissingArchiveIsNotReportedAsInstalled) {
  EXPECT_EQ(run(answers(user.name)), 1) << out;
  EXPECT_TRUE(said("the archive " + archive() + " cannot be read"));
  EXPECT_TRUE(said("TOLA is not installed:\r\n  the archive " + archive() + " could not be unpacked."));
  EXPECT_FALSE(said("Finished."));
}

// The user by name or by number; root, id 0, unknown names and numbers
// with a leading zero are refused; the data directory may not overlap the
// installation directory.
TEST_F(Install, QuestionsAndTheirRefusals) {
  write_tar(archive(), kDistribution);
  const std::string id = std::to_string(user.uid);
  const std::string input = "y\n0\nroot\n0" + id + "\nno-such-user\n" + id + "\n" + inst() + "\n" + inst() + "\n" +
                            inst() + "/data\n" + inst() + "data\n" + root.path() + "\n" + data() + "\ny\n";
  ASSERT_EQ(run(input), 0) << out;
  EXPECT_TRUE(said("The default is \"tola\"."));
  EXPECT_TRUE(said("The default is \"/usr/local\"."));
  EXPECT_TRUE(said("The default is \"/var/local\"."));
  size_t at = 0, roots = 0;
  while ((at = out.find("TOLA cannot be run as root.", at)) != std::string::npos) ++roots, ++at;
  EXPECT_EQ(roots, 2u);
  EXPECT_TRUE(said("User \"0" + id + "\" not found."));  // a leading zero: a name
  EXPECT_TRUE(said("User \"no-such-user\" not found."));
  EXPECT_TRUE(said("TOLA user will be \"" + user.name + "\".\r\n"));
  EXPECT_TRUE(said("The data directory cannot be the same as the installation directory."));
  at = 0;
  size_t contained = 0;
  while ((at = out.find("The data directory cannot be contained in the installation", at)) != std::string::npos)
    ++contained, ++at;
  EXPECT_EQ(contained, 3u);  // inside it, sharing its beginning, and holding it
  EXPECT_EQ(stat_of(inst() + "/tola").uid, user.uid);
}

TEST_F(Install, StoppingEarlyCreatesNothing) {
  write_tar(archive(), kDistribution);
  const std::string cases[] = {
      "n\n",                                                          // at the introduction
      "y\n.\n",                                                       // at the user
      "y\n" + user.name + "\n.\n",                                    // at the installation directory
      "y\n" + user.name + "\n" + inst() + "\n" + data() + "\nn\n",  // at the confirmation
      "y\n" + user.name + "\n\x04",                                   // the input ends
  };
  for (const std::string &input : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(run(input), 1) << out;
    EXPECT_TRUE(said("Installation cancelled."));
    EXPECT_TRUE(tola_test::names_in(inst()).empty());
    EXPECT_TRUE(tola_test::names_in(data()).empty());
  }
}

TEST_F(Install, RefusedToOtherUsers) {
  tola_test::TerminalOptions opt;
  opt.uid = user.uid;
  opt.gid = user.gid;
  EXPECT_EQ(run("y\n", opt), 1);
  EXPECT_TRUE(said("TTTTTTT"));
  EXPECT_TRUE(said("This installer must be run as root. Please su to root and run the program")) << out;
  EXPECT_FALSE(said("Have you done these things?"));
}

// All defaults: user "tola", /usr/local and /var/local, in a mount
// namespace where those are directories of the test's own and the
// password database has a user tola: the test's own, in place of any that
// the machine has (TOLA may be installed here for real).
struct Namespace {
  std::string usr_local, var_local, passwd;
};
bool enter_namespace(const void *arg) {
  const auto *ns = static_cast<const Namespace *>(arg);
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(ns->usr_local.c_str(), "/usr/local", nullptr, MS_BIND, nullptr) == 0 &&
         mount(ns->var_local.c_str(), "/var/local", nullptr, MS_BIND, nullptr) == 0 &&
         mount(ns->passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(Install, Defaults) {
  const uid_t tola_uid = 48213;
  Namespace ns{root / "usr_local", root / "var_local", root / "passwd"};
  ASSERT_EQ(mkdir(ns.usr_local.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(ns.var_local.c_str(), 0755), 0);
  std::string passwd;
  std::istringstream machine(tola_test::read_file("/etc/passwd"));
  for (std::string line; std::getline(machine, line);)
    if (line.rfind("tola:", 0) != 0) passwd += line + "\n";
  tola_test::write_file(ns.passwd, passwd + "tola:x:" + std::to_string(tola_uid) + ":" + std::to_string(tola_uid) +
                                       "::/nonexistent:/usr/sbin/nologin\n");
  ASSERT_EQ(chmod(ns.passwd.c_str(), 0644), 0);
  write_tar(archive(), kDistribution);
  tola_test::TerminalOptions opt;
  opt.prepare = enter_namespace;
  opt.prepare_arg = &ns;
  const int status = run("y\n\n\n\ny\n", opt);
  if (status == 126) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(said("TOLA user will be \"tola\".\r\nTOLA install directory will be \"/usr/local\".\r\n"
                   "TOLA data directory will be \"/var/local\"."));
  EXPECT_TRUE(said(" /usr/local/tola/sbin/tola_configure\r\n"));
  EXPECT_EQ(tola_test::read_file(ns.usr_local + "/tola/sbin/tola_configure"), "configure program");
  EXPECT_EQ(stat_of(ns.usr_local + "/tola/sbin/tola_configure").uid, tola_uid);
  EXPECT_EQ(stat_of(ns.var_local + "/tola").uid, tola_uid);
  EXPECT_EQ(stat_of(ns.var_local + "/tola").mode, 0700u);
}

}  // namespace
