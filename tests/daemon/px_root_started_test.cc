// Root starts the daemon, the loader, the settlement program and the tools
// on a configuration of the TOLA user's own: everything works end to end on
// the demonstration processor, each program acts with that user's id, group
// and groups alone, and every file made belongs to that user and group.
// Needs root; the TOLA user is nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tola_test.h"

namespace {

using tola_test::run_program;

// The numbers of a "Uid:" or "Gid:" line of /proc/PID/status: real,
// effective, saved, file system; or of the "Groups:" line.
std::vector<long> status_numbers(pid_t pid, const std::string &key) {
  std::istringstream in(tola_test::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  std::vector<long> out;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream nums(line.substr(key.size() + 1));
    for (long n; nums >> n;) out.push_back(n);
  }
  return out;
}

// Names below `dir` (itself included) not owned by uid:gid.
void foreign(const std::string &dir, uid_t uid, gid_t gid, std::vector<std::string> &out) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return;
  if (st.st_uid != uid || st.st_gid != gid) out.push_back(dir);
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string &name : tola_test::names_in(dir)) foreign(dir + "/" + name, uid, gid, out);
}

TEST(RootStarted, ProgramsOnTheUsersOwnConfiguration) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd *pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  ASSERT_GE(getgrouplist(pw->pw_name, gid, groups.data(), &n), 0);
  groups.resize(static_cast<size_t>(n));

  tola_test::TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
  // The user's home holds the data directory and the status reports.
  const std::string home = top / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
  tola_test::ConfigDir cfg("demo", "shop");
  cfg.set("Uname", "nobody");
  cfg.set("TOLAPath", home + "/data");
  cfg.set("DemoDelayTransaction", "10");
  cfg.write();
  const std::string conf = cfg.path() + "/shop.conf";
  ASSERT_EQ(chmod(cfg.path().c_str(), 0711), 0);
  ASSERT_EQ(chown(conf.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  tola_test::ScopedEnv name("TOLA_CONFIG_NAME", "shop");

  tola_test::Background daemon({"pxuploader", "shop"});
  ASSERT_TRUE(tola_test::eventually([&] {
    const auto ids = status_numbers(daemon.pid(), "Uid");
    return ids.size() == 4 && ids[1] == static_cast<long>(uid);
  })) << daemon.err();
  // Effective and file-system group: the user's; groups: only the user's.
  const auto gids = status_numbers(daemon.pid(), "Gid");
  ASSERT_EQ(gids.size(), 4u);
  EXPECT_EQ(gids[1], static_cast<long>(gid));
  EXPECT_EQ(gids[3], static_cast<long>(gid));
  for (long g : status_numbers(daemon.pid(), "Groups"))
    EXPECT_NE(std::find(groups.begin(), groups.end(), static_cast<gid_t>(g)), groups.end()) << "group " << g;

  const auto loaded = run_program({"pxbatch", "-O", "status,amount"},
                                  "both,B1,11.00,4111111111111111,1229\n"
                                  "auth,A2,12.00,4111111111111111,1229\n"
                                  "both,D3,13.00,4111111111111112,1229\n");
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "B1, ready, 11.00\nA2, auth, 12.00\nD3, denied, 13.00\n");
  const auto settled = run_program({"pxupload", "shop"});
  EXPECT_EQ(settled.status, 0) << settled.out << settled.err;
  const auto done = run_program({"pxlist", "done"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "B1XXXXXX\n");
  const auto status = run_program({"pxstatus", "A2"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.rfind("status: auth\n", 0), 0u) << status.out;
  const auto report = run_program({"pxreport", "server"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.out.rfind("REPORT: server\ntask: ", 0), 0u) << report.out;

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  std::vector<std::string> odd;
  foreign(home, uid, gid, odd);
  EXPECT_EQ(odd, std::vector<std::string>{});
}

}  // namespace
