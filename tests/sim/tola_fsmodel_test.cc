// The crash-state model on small programs of known calls: what it records
// and which states it lets a power loss leave.  A model that forced too
// much would let every crash-state test pass.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tola_fsmodel.h"
#include "tola_test.h"
#include "tola_trace.h"

namespace {

namespace fsm = tola_test::fsmodel;

// "name=content" of every file, sorted, one state.
std::string files(const fsm::Tree &t) {
  std::string s;
  for (const auto &[dir, names] : t.dirs)
    for (const auto &[name, ino] : names)
      s += (s.empty() ? "" : " ") + (dir.empty() ? name : dir + "/" + name) + "=" + t.inodes.at(ino).data;
  return s;
}

bool put(const std::string &path, const std::string &data, bool sync) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && (!sync || fsync(fd) == 0);
  return close(fd) == 0 && ok;
}

bool sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct Case {
  const char *name;
  const char *before;  // content of "f" before the work ("" for no file)
  bool (*work)(const std::string &dir);
  std::set<std::string> last;  // the states once the work returned
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    // Neither the data nor the name forced.
    {"create_unforced", "", [](const std::string &d) { return put(d + "/g", "abc", false); }, {"", "g=", "g=abc"}},
    // The name forced, the data not.
    {"create_entry_forced", "",
     [](const std::string &d) { return put(d + "/g", "abc", false) && sync_dir(d); }, {"g=", "g=abc"}},
    // The data forced, the name not.
    {"create_data_forced", "", [](const std::string &d) { return put(d + "/g", "abc", true); }, {"", "g=abc"}},
    // A forced temporary file renamed over an older one, the rename not
    // forced: the older or the newer content, never a torn one.
    {"replace_by_rename", "old",
     [](const std::string &d) { return put(d + "/t", "new", true) && rename((d + "/t").c_str(), (d + "/f").c_str()) == 0; },
     {"f=old", "f=old t=new", "f=new"}},
    // A rewrite in place, forced.
    {"rewrite_forced", "old", [](const std::string &d) { return put(d + "/f", "newer", true); }, {"f=newer"}},
    // A hard link made, the old name removed, the directory forced.
    {"link_then_unlink", "abc",
     [](const std::string &d) {
       return link((d + "/f").c_str(), (d + "/h").c_str()) == 0 && unlink((d + "/f").c_str()) == 0 && sync_dir(d);
     },
     {"h=abc"}},
    // A directory made, a file in it forced, the parent not forced: the
    // file stands only where the directory does.
    {"mkdir_unforced", "",
     [](const std::string &d) {
       return mkdir((d + "/sub").c_str(), 0700) == 0 && put(d + "/sub/g", "x", true) && sync_dir(d + "/sub");
     },
     {"", "sub/g=x"}},
};

class FsModel : public testing::TestWithParam<Case> {};

TEST_P(FsModel, StatesAPowerLossMayLeave) {
  const Case &c = GetParam();
  tola_test::TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  if (*c.before) {
    ASSERT_TRUE(put(root + "/f", c.before, true));
  }
  fsm::Recorder rec(root);
  ASSERT_TRUE(tola_test::trace_child([] { return true; }, [&] { return c.work(root); }, [&](pid_t) { rec.start(); },
                                     [&](const tola_test::SyscallStop &s) { rec.on_stop(s); }));
  ASSERT_EQ(rec.error(), "");
  std::string err;
  EXPECT_EQ(fsm::canonical(rec.after()), fsm::canonical(fsm::read_tree(root, &err))) << err;

  std::set<std::string> last;
  fsm::each_state(rec.before(), rec.calls(), [&](const fsm::CrashState &st) {
    if (st.last) last.insert(files(st.tree));
    return true;
  });
  EXPECT_EQ(last, c.last);

  // A state written out reads back as the same tree, hard links included.
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_TRUE(fsm::write_tree(rec.after(), out));
  EXPECT_EQ(fsm::canonical(fsm::read_tree(out, &err)), fsm::canonical(rec.after()));
}

INSTANTIATE_TEST_SUITE_P(Calls, FsModel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Two names of one inode stay one inode when written out and read back.
TEST(FsModelTree, HardLinksSurviveWriteAndRead) {
  tola_test::TempDir dir;
  fsm::Tree t;
  t.dirs[""] = {{"a", 1}, {"b", 1}, {"c", 2}};
  t.inodes[1].data = "same";
  t.inodes[2].data = "other";
  ASSERT_TRUE(fsm::write_tree(t, dir.path()));
  struct stat a, b;
  ASSERT_EQ(stat((dir / "a").c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_mode & 0777, 0600u);
  std::string err;
  EXPECT_EQ(fsm::canonical(fsm::read_tree(dir.path(), &err)), fsm::canonical(t));
  EXPECT_EQ(err, "");
}

}  // namespace
