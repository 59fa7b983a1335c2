// What stands at a queue's move journal that is no regular file within its
// bound -- a FIFO, a link, a dangling link, a directory, an oversize file --
// at "new.move", "unauth.move" and "ready.move": px_init refuses the
// configuration naming the file, pxlist, pxstatus, the daemon pxuploader
// and the settlement program pxupload refuse to start with that reason, a
// link's target is neither read nor written, and nothing reaches the
// dialdemo host.  A FIFO swapped in while a program waits on the queue's
// lock holds nothing up: the program ends, and says why where it reports
// errors.  Swapped in under a running daemon, it stops every send out of
// unauth, the daemon says why and runs on, and sends once it is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "px_queue_journal.h"
#include "px_session.h"
#include "px_xaction.h"
#include "sim.h"
#include "tola.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace dd = sim::dialdemo;
using tola_test::Background;
using tola_test::eventually;
using tola_test::NotAJournal;
using tola_test::program;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kCard[] = "4111111111111111";
// One transaction in each queue a journal is tried at, by amount.
struct Waiting {
  const char *queue, *invoice;
  int cents;
  int code;
};
constexpr Waiting kWaiting[] = {
    {"new", "JNEW", 101, PX_CODE_AUTH}, {"unauth", "JUNAUTH", 102, PX_CODE_AUTH}, {"ready", "JREADY", 103, PX_CODE_SALE}};
const char *const kQueues[] = {"new", "unauth", "ready"};

// A journal left by a mover, kept elsewhere: what a link leads to.
const std::string kOtherJournal = "move\n1\ndone\nJREADYXX\n1\n2\nxy";

// What stands at a path, to tell that nothing replaced or changed it.
std::string what_stands(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino);
}

// A FIFO in place of whatever stands at `path`, in one rename.
void swap_in_fifo(const std::string &path) {
  const std::string tmp = path + ".fifo";
  if (mkfifo(tmp.c_str(), 0600) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot swap a FIFO in at " + path);
}

// Holds a queue's lock from a child process (fcntl locks belong to the
// process) until release().
class HeldQueueLock {
 public:
  explicit HeldQueueLock(const std::string &lockfile) {
    int up[2], down[2];
    // Close-on-exec: the programs the test starts keep no end of them.
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      alarm(120);
      close(up[0]);
      close(down[1]);
      const int fd = open(lockfile.c_str(), O_RDWR | O_NOFOLLOW);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0) _exit(1);
      char c = 'h';
      if (write(up[1], &c, 1) != 1) _exit(2);
      if (read(down[0], &c, 1) != 1) _exit(3);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    release_ = down[1];
    char c;
    const bool held = read(up[0], &c, 1) == 1;
    close(up[0]);
    if (!held) throw std::runtime_error("cannot hold " + lockfile);
  }
  ~HeldQueueLock() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      tola_test::wait_child(pid_, kHang);
    }
    if (release_ >= 0) close(release_);
  }
  HeldQueueLock(const HeldQueueLock &) = delete;
  HeldQueueLock &operator=(const HeldQueueLock &) = delete;
  // Lets the lock go: the holder's exit status.
  int release() {
    const char c = 'r';
    if (write(release_, &c, 1) != 1) return -1;
    close(release_);
    release_ = -1;
    const int st = tola_test::wait_child(pid_, kHang);
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class JournalScene : public testing::Test {
 protected:
  void SetUp() override {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", host.endpoint());
    cfg.write();
    ASSERT_EQ(mkdir(elsewhere().c_str(), 0700), 0);
    tola_test::write_file(target(), kOtherJournal);
    tola_test::with_session(cfg.name(), [](px_session s) {
      for (const Waiting &w : kWaiting)
        tola_test::queue_put(px_session_queue(s, px_str2stat(w.queue)),
                             tola_test::card_xaction(w.invoice, kCard, w.cents, w.code));
    });
  }
  void TearDown() override { host.stop(); }

  std::string elsewhere() const { return cfg.path() + "/elsewhere"; }
  std::string target() const { return elsewhere() + "/journal"; }
  std::string journal(const std::string &q) const { return cfg.queue(q) + ".move"; }
  std::string why(const std::string &q, const char *what = "is not a regular file") const {
    return "move journal '" + journal(q) + "' " + what;
  }
  // What reached the host: requests, by amount in dollars.
  int requests() const { return static_cast<int>(log->entries().size()); }
  int requests(const std::string &amount) const {
    int n = 0;
    for (const auto &e : log->entries()) n += e.request.amount == amount;
    return n;
  }
  // Whether a waiting transaction's key file stands in its queue (without
  // a session, which the damage refuses).
  bool in_place(const Waiting &w) const {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(w.invoice, key);
    struct stat st;
    return lstat((cfg.queue(w.queue) + "/i_" + key).c_str(), &st) == 0;
  }
  // A link's target is never written, and nothing is made through a
  // dangling one.
  void nothing_through_links() const {
    EXPECT_EQ(tola_test::read_file(target()), kOtherJournal);
    EXPECT_EQ(tola_test::names_in(elsewhere()), std::vector<std::string>{"journal"});
  }

  std::shared_ptr<dd::Log> log = std::make_shared<dd::Log>();
  sim::TcpHost host{dd::host(nullptr, log), sim::Parity::even7};
  tola_test::ConfigDir cfg{"dialdemo"};
};

// px_init in a child that a hang cannot keep: 0, or what was wrong.
struct InitArg {
  const tola_test::ConfigDir *cfg;
  std::string want;
};
void init_child(void *arg) {
  auto *a = static_cast<InitArg *>(arg);
  alarm(10);
  tola_test::LogCapture cap;
  if (px_init(a->cfg->name().c_str())) _exit(1);
  if (px_initerror != a->want) {
    fprintf(stderr, "px_initerror: '%s'\nwant:         '%s'\n", px_initerror, a->want.c_str());
    _exit(2);
  }
  if (!cap.contains(a->want.substr(a->want.find("move journal")))) _exit(3);
  _exit(0);
}

// Planted before any program starts.
class PlantedJournal : public JournalScene,
                       public testing::WithParamInterface<std::tuple<NotAJournal, const char *>> {};

TEST_P(PlantedJournal, EveryProgramRefusesToStartNamingIt) {
  const auto &[kind, queue] = GetParam();
  const std::string path = journal(queue);
  tola_test::make_not_a_journal(path, kind, target());
  const std::string before = what_stands(path);
  const std::string refusal = "Cannot use queue directory '" + cfg.queue(queue) + "': " + why(queue, kind.why);

  InitArg arg{&cfg, refusal};
  EXPECT_EQ(tola_test::run_child(init_child, &arg), 0)
      << "1: opened, 2: another reason, 3: not logged, 142: hung";

  const std::string tool_line = ": Unable to initialize with configuration '" + cfg.name() + "'.\n";
  const struct {
    std::vector<std::string> argv;
    std::string err;
  } programs[] = {
      {{"pxlist", "-C", cfg.name(), queue}, program("pxlist") + tool_line + refusal + "\n"},
      {{"pxstatus", "-C", cfg.name(), "JUNAUTH"}, program("pxstatus") + tool_line + refusal + "\n"},
      {{"pxuploader", cfg.name()}, "Can't use configuration " + cfg.name() + ".\n" + refusal + "\n"},
      {{"pxupload", cfg.name()},
       program("pxupload") + ": Unable to process configuration '" + cfg.name() + "'.\n" + refusal + "\n"},
  };
  for (const auto &p : programs) {
    SCOPED_TRACE(p.argv[0]);
    tola_test::ProgramLog log;
    Background run(p.argv);
    EXPECT_EQ(run.wait_for(kHang), 1);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(run.err(), p.err);
    // Its cause said once, with the reason; no line without one.
    int naming = 0;
    for (const auto &l : log.lines()) naming += l.find(path) != std::string::npos;
    EXPECT_EQ(naming, 1) << log.dump();
    EXPECT_TRUE(log.contains("NonFatal error: " + refusal)) << log.dump();
    EXPECT_FALSE(log.contains("unable to open")) << log.dump();
  }
  EXPECT_EQ(host.calls(), 0);
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(what_stands(path), before);
  nothing_through_links();
  for (const Waiting &w : kWaiting) EXPECT_TRUE(in_place(w)) << w.invoice;

  // The README's step for what stands there, no program running; then
  // every program starts again, and a link's target is as it was.
  const std::string k = kind.kind;
  if (k == "oversize") {
    ASSERT_EQ(truncate(path.c_str(), 0), 0);  // truncate -s 0
  } else if (k == "directory") {
    ASSERT_EQ(rename(path.c_str(), (cfg.path() + "/moved").c_str()), 0);  // mv to elsewhere
  } else {
    ASSERT_EQ(unlink(path.c_str()), 0);  // rm: the FIFO, or the link itself
  }
  const auto r = tola_test::run_program({"pxlist", "-C", cfg.name(), queue});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const Waiting &w : kWaiting)
    if (std::string(w.queue) == queue) {
      char key[PX_INVOICE_KEY_LEN + 1];
      px_queue_invoicekey(w.invoice, key);
      EXPECT_EQ(r.out, std::string(key) + "\n");
    }
  nothing_through_links();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedJournal, testing::Combine(testing::ValuesIn(tola_test::kNotAJournal), testing::ValuesIn(kQueues)),
    [](const testing::TestParamInfo<std::tuple<NotAJournal, const char *>> &i) {
      return std::string(std::get<0>(i.param).kind) + "_at_" + std::get<1>(i.param);
    });

// Swapped in while a program waits on the queue's lock, after it opened
// the configuration: the program never blocks in an open, ends, and says
// why where it reports errors; nothing reaches the host.
struct SwapCase {
  const char *name;
  const char *queue;  // whose lock is held, whose journal becomes a FIFO
  std::vector<std::string> argv;
  std::string input;  // pxcli's lines
  const char *names;  // a journal that names this key stands before ("": none)
  int status;
  std::string out;  // "%w" the reason
  std::string err;  // "%w" the reason
};
void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

const SwapCase kSwaps[] = {
    {"pxlist_new", "new", {"pxlist", "-C", "test", "new"}, "", "", 0, "JNEWXXXX\n", ""},
    {"pxlist_unauth", "unauth", {"pxlist", "-C", "test", "unauth"}, "", "", 0, "JUNAUTHX\n", ""},
    {"pxlist_ready", "ready", {"pxlist", "-C", "test", "ready"}, "", "", 0, "JREADYXX\n", ""},
    {"pxstatus", "unauth", {"pxstatus", "-C", "test", "JUNAUTH"}, "", "JUNAUTHX", 0,
     "status: unauth\ninvoice: JUNAUTHX\namount: 1.02\n", ""},
    {"pxcli_count", "unauth", {"pxcli", "-q", "-c", "test"}, "count unauth\n", "", 1, "1\n", ""},
    {"pxcli_auth", "new", {"pxcli", "-c", "test"}, "auth JNEW\n", "", 251,
     "result: data problem\ntext {unable to complete an earlier move: %w}\n", ""},
    {"pxupload", "ready", {"pxupload", "test"}, "", "", 1, "",
     "cannot record answers out of 'ready': %w\nBatch failed.\nError processing configuration test.\n"},
};

std::string fill(std::string text, const std::string &why) {
  for (size_t at; (at = text.find("%w")) != std::string::npos;) text.replace(at, 2, why);
  return text;
}

class SwappedWhileWaiting : public JournalScene, public testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedWhileWaiting, EndsAndSaysWhy) {
  const SwapCase &c = GetParam();
  const std::string path = journal(c.queue);
  if (*c.names) tola_test::write_file(path, "move\n1\nauth\n" + std::string(c.names) + "\n999\n2\nxy");
  tola_test::ProgramLog programs;
  HeldQueueLock held(cfg.queue(c.queue) + "/.lock");
  Background run(c.argv);
  if (!c.input.empty()) run.send(c.input);
  ASSERT_TRUE(eventually([&] { return tola_test::lock_waiter(run.pid()) || !run.running(); }, kHang));
  ASSERT_TRUE(run.running()) << "ended before the lock: " << run.err();
  swap_in_fifo(path);
  EXPECT_EQ(held.release(), 0);
  const int status = run.wait_for(kHang);
  const std::string why = this->why(c.queue);
  EXPECT_EQ(status, c.status) << run.out() << run.err();
  // The lines that do not change from run to run.
  EXPECT_EQ(run.out().substr(0, run.out().find("newtime: ")), fill(c.out, why)) << run.err();
  EXPECT_EQ(run.err(), fill(c.err, why));
  EXPECT_TRUE(programs.contains(why)) << programs.dump();
  EXPECT_EQ(requests(), 0);
  struct stat st;
  EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Programs, SwappedWhileWaiting, testing::ValuesIn(kSwaps),
                         [](const testing::TestParamInfo<SwapCase> &i) { return std::string(i.param.name); });

// Put in at "unauth.move" under a running daemon: nothing goes out of
// unauth, the daemon says why once while it lasts and runs on; once the
// FIFO is gone it goes on by itself and sends the transaction once.
TEST_F(JournalScene, DaemonStopsSendingWhileTheJournalIsNoFile) {
  // Nothing waits when it starts.
  tola_test::with_session(cfg.name(), [](px_session s) { ASSERT_EQ(px_cancel(s, "JUNAUTH"), 0); });
  tola_test::ProgramLog programs;
  Background d({"pxuploader", cfg.name()});
  ASSERT_TRUE(eventually([&] { return tola_test::read_file(cfg.datadir() + ".dstat").starts_with("task {idle}"); },
                         kHang))
      << d.err();
  // A session opened before: the queues opened since refuse the FIFO.
  void *s = px_init(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  const std::string path = journal("unauth");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(px_create(s, "JLATE", PX_ARG_AMOUNT, "1.04", PX_ARG_CARDNUM, kCard, PX_ARG_EXPDATE, "1230", 0), 0)
      << px_textvalue(s);
  ASSERT_EQ(px_auth(s, "JLATE"), 0) << px_textvalue(s);

  const std::string refusal = "px_upload: answers out of '" + cfg.queue("unauth") +
                              "' cannot be recorded: " + why("unauth") + "; nothing is sent from there";
  auto naming = [&] {
    int n = 0;
    for (const auto &l : programs.lines()) n += l.find(why("unauth")) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return programs.contains(refusal); }, kHang)) << programs.dump();
  // Later passes, refused as well (each replaces the status report), find
  // the journal unreadable again and say nothing more of it.
  const int seen = naming();
  struct timespec last = {};
  int reports = 0;
  EXPECT_TRUE(eventually(
      [&] {
        struct stat st;
        if (stat((cfg.datadir() + ".dstat").c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec != last.tv_sec || st.st_mtim.tv_nsec != last.tv_nsec)) {
          last = st.st_mtim;
          ++reports;
        }
        return reports > 3;
      },
      kHang));
  EXPECT_EQ(naming(), seen) << programs.dump();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(px_status(s, "JLATE"), PX_STATE_UNAUTH);

  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return px_status(s, "JLATE") == PX_STATE_AUTH; }, kHang));
  px_done(s);
  d.signal(SIGHUP);
  EXPECT_EQ(d.wait_for(kHang), 0) << d.err();
  EXPECT_EQ(requests("1.04"), 1);
  EXPECT_EQ(requests(), 1);
  int times = 0;
  for (const auto &l : programs.lines()) times += l.find(refusal) != std::string::npos;
  EXPECT_EQ(times, 1) << programs.dump();
  EXPECT_TRUE(programs.contains("px_upload: answers out of '" + cfg.queue("unauth") + "' can be recorded again"))
      << programs.dump();
}

/* ---- a journal damaged in what it holds -------------------------------- */

// A journal at "unauth.move" that cannot be used as written: the first
// program to take the queue's lock (pxlist) logs it once at error level,
// naming the file, what is wrong, and every key and answer that can still
// be read (no card data), and empties it; pxstatus and the daemon after it
// say nothing more of it.  What stands in unauth is then sent once, as
// after a crash before the answer.  A journal longer than any the engine
// writes is refused by every program on its size alone, naming the file,
// and never read.
struct Damage {
  const char *name;
  const char *key;     // the key of its one entry
  const char *target;  // where that entry files it
  // The journal from the one written whole.
  std::string (*spoil)(const std::string &whole);
  const char *what;  // "" for the oversize file
  bool answer_shown;
};
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

std::string as_is(const std::string &whole) { return whole; }
const Damage kDamages[] = {
    {"garbage", "JUNAUTHX", "auth", [](const std::string &) { return std::string("\x7f" "ELF\x02\x01\x01 noise"); },
     R"(it begins with neither "move" nor "sent")", false},
    // The answer's block, after the requests', cut short or changed: what
    // it shows is said, and not filed.
    {"cut_short", "JUNAUTHX", "auth", [](const std::string &w) { return w.substr(0, w.rfind("end ")); },
     "it is cut short before block 2's check", true},
    {"wrong_check", "JUNAUTHX", "auth",
     [](const std::string &w) {
       std::string t = w;
       char &digit = t[t.rfind("end ") + 4];
       digit = digit == 'f' ? 'e' : 'f';
       return t;
     },
     "block 2's check does not match its content", true},
    // The first block's check changed: nothing in it is filed, what the
    // blocks after it hold is shown.
    {"first_check", "JUNAUTHX", "auth",
     [](const std::string &w) {
       std::string t = w;
       char &digit = t[t.find("end ") + 4];
       digit = digit == 'f' ? 'e' : 'f';
       return t;
     },
     "its check does not match its content", true},
    {"unknown_key", "JGHOSTXX", "auth", as_is,
     "'JGHOSTXX' names no item of 'unauth', and no queue holds it (its answer is lost)", true},
    {"unknown_target", "JUNAUTHX", "nowhere", as_is,
     "the target 'nowhere' of 'JUNAUTHX' is no queue (its answer is dropped; what stands in 'unauth' stays there)",
     true},
    // The size of the issue's sparse file: below the old bound of 1 GiB.
    {"oversize_sparse", "JUNAUTHX", "auth", as_is, "", true},
};

class DamagedJournal : public JournalScene, public testing::WithParamInterface<Damage> {
 protected:
  // The journal as the engine leaves it with the host's approval of `key`
  // written over its request and not yet filed.
  std::string whole(const Damage &d) {
    std::string text;
    tola_test::with_session(cfg.name(), [&](px_session s) {
      px_xaction_rec x = tola_test::approved_sale(d.key, kCard, 102);
      snprintf(x.result.text, sizeof x.result.text, "APPROVED 123456");
      std::string rec(static_cast<size_t>(px_xaction_packed_max()), '\0');
      rec.resize(static_cast<size_t>(px_xaction_pack(rec.data(), &x, static_cast<int>(rec.size()))));
      long n = 0;
      if (px_queue_item it = px_queue_find_item(s->unauth, d.key)) {
        n = static_cast<long>(it->indexno);
        px_queue_item_close(s->unauth, it);
      }
      ASSERT_EQ(px_queue_lockqueue(s->unauth), 0);
      ASSERT_EQ(px_queue_journal_reserve(s->unauth, {{"", d.key, n, ""}}, 8192), 0);
      ASSERT_EQ(px_queue_journal_write(s->unauth, {{d.target, d.key, n, rec}}), 0);
      ASSERT_EQ(px_queue_journal_release(s->unauth), 0);
      px_queue_unlockqueue(s->unauth);
      text = tola_test::read_file(journal("unauth"));
    });
    return text;
  }
  // The programs' lines that say the journal cannot be used.
  std::vector<std::string> said(const tola_test::ProgramLog &programs) const {
    std::vector<std::string> out;
    for (const auto &l : programs.lines())
      if (l.find("move journal '" + journal("unauth") + "' cannot be used") != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_P(DamagedJournal, IsSaidOnceWithWhatItShowsThenEmptied) {
  const Damage &d = GetParam();
  const std::string path = journal("unauth");
  const std::string text = d.spoil(whole(d));
  tola_test::write_file(path, text);
  tola_test::ProgramLog programs;
  if (!*d.what) {
    ASSERT_EQ(truncate(path.c_str(), 900L << 20), 0);
    const auto r = tola_test::run_program({"pxlist", "-C", cfg.name(), "unauth"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(why("unauth", "is too long")), std::string::npos) << r.err;
    EXPECT_TRUE(programs.contains(why("unauth", "is too long"))) << programs.dump();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 900L << 20) << "changed";
    EXPECT_LT(st.st_blocks * 512L, 1L << 20) << "written through";
    EXPECT_EQ(requests(), 0);
    return;
  }

  const auto first = tola_test::run_program({"pxlist", "-C", cfg.name(), "unauth"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "JUNAUTHX\n");
  std::vector<std::string> lines = said(programs);
  ASSERT_EQ(lines.size(), 1u) << programs.dump();
  const std::string &line = lines[0];
  EXPECT_NE(line.find("NonFatal error: move journal '" + path + "' cannot be used: " + d.what + "; "),
            std::string::npos)
      << line;
  const std::string shown = "'" + std::string(d.key) + "' to '" + d.target +
                            "', approved (response code '00', text 'APPROVED 123456', approval code '123456')";
  EXPECT_EQ(line.find(shown) != std::string::npos, d.answer_shown) << line;
  if (!d.answer_shown) {
    EXPECT_NE(line.find("nothing in it can be read"), std::string::npos) << line;
  }
  EXPECT_EQ(tola_test::card_data_in(programs.lines(), {kCard}), std::vector<std::string>{});
  EXPECT_EQ(tola_test::read_file(path), "");

  EXPECT_EQ(tola_test::run_program({"pxstatus", "-C", cfg.name(), "JUNAUTH"}).status, 0);
  Background daemon({"pxuploader", cfg.name()});
  EXPECT_TRUE(eventually(
      [&] { return tola_test::queue_invoices(cfg.name(), "auth") == std::vector<std::string>{"JUNAUTHX"}; }, kHang))
      << programs.dump();
  daemon.signal(SIGHUP);
  EXPECT_EQ(daemon.wait_for(kHang), 0) << daemon.err();
  EXPECT_EQ(said(programs).size(), 1u) << programs.dump();
  EXPECT_EQ(requests("1.02"), 1);
  EXPECT_EQ(requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedJournal, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

/* ---- card numbers in what a journal holds -------------------------------- */

// A journal at "unauth.move" whose keys, targets and answer texts hold card
// numbers, plain and with '.', ' ', '-' and '/' between their groups:
// whichever program meets it first -- pxlist, pxstatus, pxcancel, the
// daemon, pxupload, or a merchant's program through the API -- logs what
// it shows with only the first six and the last four digits of each, and
// nothing it logs or prints holds a card number in full.  Damaged (cut
// short before its check, logged and emptied) or whole (its entries that
// name no queue or no transaction logged, the rest completed).
const char *const kCardForms[] = {"4111111111111111", "4111.1111.1111.1111", "4111 1111 1111 1111",
                                  "4111-1111-1111-1111", "4111/1111/1111/1111"};
// How each shows: six and four.
const char *const kMaskedForms[] = {"411111******1111", "4111.11**.****.1111", "4111 11** **** 1111",
                                    "4111-11**-****-1111", "4111/11**/****/1111"};

struct CardMeeting {
  const char *name;
  std::vector<std::string> argv;  // "%c": the configuration; empty: through the API, in this process
  bool daemon;
};
void PrintTo(const CardMeeting &m, std::ostream *os) { *os << m.name; }

const CardMeeting kCardMeetings[] = {
    {"pxlist", {"pxlist", "-C", "%c", "unauth"}, false},
    {"pxstatus", {"pxstatus", "-C", "%c", "JUNAUTH"}, false},
    {"pxcancel", {"pxcancel", "-C", "%c", "JUNAUTH"}, false},
    {"pxupload", {"pxupload", "%c"}, false},
    {"pxuploader", {"pxuploader", "%c"}, true},
    {"api", {}, false},
};

class CardsInAJournal : public JournalScene, public testing::WithParamInterface<std::tuple<CardMeeting, bool>> {
 protected:
  // The engine's journal of unauth with an answer for each entry: keys that
  // are card numbers, targets that are, and answer texts that hold them.
  std::string planted() {
    std::string text;
    tola_test::with_session(cfg.name(), [&](px_session s) {
      const auto record = [](const std::string &key, const std::string &said) {
        px_xaction_rec x = tola_test::approved_sale(key, kCard, 102);
        snprintf(x.result.text, sizeof x.result.text, "%s", said.c_str());
        std::string rec(static_cast<size_t>(px_xaction_packed_max()), '\0');
        rec.resize(static_cast<size_t>(px_xaction_pack(rec.data(), &x, static_cast<int>(rec.size()))));
        return rec;
      };
      long n = 0;
      if (px_queue_item it = px_queue_find_item(s->unauth, "JUNAUTHX")) {
        n = static_cast<long>(it->indexno);
        px_queue_item_close(s->unauth, it);
      }
      const std::vector<px_queue_journal_entry> answers = {
          {"auth", kCardForms[0], 0, record("JGHOST1", "APPROVED")},
          {"auth", kCardForms[1], 0, record("JGHOST2", std::string("PAN ") + kCardForms[2])},
          {"auth", kCardForms[2], 0, record("JGHOST3", "OK")},
          {kCardForms[3], "JGHOST4X", 0, record("JGHOST4", "OK")},
          {kCardForms[4], "JGHOST5X", 0, record("JGHOST5", "OK")},
          {"auth", "JUNAUTHX", n, record("JUNAUTH", std::string("APPROVED ") + kCardForms[1])},
      };
      std::vector<px_queue_journal_entry> requests;
      for (const auto &a : answers) requests.push_back({"", a.key, a.source, ""});
      ASSERT_EQ(px_queue_lockqueue(s->unauth), 0);
      ASSERT_EQ(px_queue_journal_reserve(s->unauth, requests, 65536), 0) << px_queue_journal_error();
      ASSERT_EQ(px_queue_journal_write(s->unauth, answers), 0) << px_queue_journal_error();
      ASSERT_EQ(px_queue_journal_release(s->unauth), 0);
      px_queue_unlockqueue(s->unauth);
      text = tola_test::read_file(journal("unauth"));
    });
    return text;
  }
};

TEST_P(CardsInAJournal, NeverShowInFull) {
  const auto &[meeting, damaged] = GetParam();
  const std::string whole = planted();
  ASSERT_NE(whole.find("end "), std::string::npos);
  // Damaged: the block of the answers cut short before its check.
  tola_test::write_file(journal("unauth"), damaged ? whole.substr(0, whole.rfind("end ")) : whole);
  tola_test::ProgramLog programs;
  std::vector<std::string> said;  // what the log and the program show
  if (meeting.argv.empty()) {
    tola_test::LogCapture cap;
    void *s = px_init(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    said.push_back(px_textvalue(s));
    px_status(s, "JUNAUTH");
    said.push_back(px_textvalue(s));
    px_new(s, "JAPI");
    said.push_back(px_textvalue(s));
    px_done(s);
    for (const auto &l : cap.lines()) said.push_back(l.line);
  } else {
    std::vector<std::string> argv = meeting.argv;
    for (auto &a : argv)
      if (a == "%c") a = cfg.name();
    Background run(argv);
    if (meeting.daemon) {
      EXPECT_TRUE(eventually(
          [&] { return tola_test::read_file(cfg.datadir() + ".dstat").starts_with("task {idle}"); }, kHang))
          << run.err();
      EXPECT_TRUE(eventually([&] { return tola_test::read_file(journal("unauth")).empty(); }, kHang));
      run.signal(SIGHUP);
    }
    EXPECT_GE(run.wait_for(kHang), 0);
    said.push_back(run.out());
    said.push_back(run.err());
  }
  for (const auto &l : programs.lines()) said.push_back(l);
  std::string all;
  for (const auto &l : said) all += l + "\n";
  // It was met, and each card number shows masked.
  EXPECT_NE(all.find("move journal '" + journal("unauth") + "' cannot be used: "), std::string::npos) << all;
  for (const char *m : kMaskedForms) EXPECT_NE(all.find(m), std::string::npos) << m << "\n" << all;
  EXPECT_NE(all.find(std::string("APPROVED ") + kMaskedForms[1]), std::string::npos) << all;
  std::vector<std::string> secrets(std::begin(kCardForms), std::end(kCardForms));
  EXPECT_EQ(tola_test::card_data_in(said, secrets), std::vector<std::string>{});
  EXPECT_EQ(tola_test::read_file(journal("unauth")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CardsInAJournal, testing::Combine(testing::ValuesIn(kCardMeetings), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<CardMeeting, bool>> &i) {
      return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_damaged" : "_whole");
    });

/* ---- who says a damaged journal ---------------------------------------- */

// A garbage journal at any queue is said once and emptied by the first
// program that meets it: pxstatus of an invoice it does not name, and a
// merchant's px_new through the API, at their px_init; px_status in a
// session opened before the damage, at its search.
enum class Meeter { pxstatus, api_new, api_status_later };
const char *const kMeeterNames[] = {"pxstatus", "api_new", "api_status_later"};
const char *const kJournalQueues[] = {"new", "unauth", "ready", "auth"};

class GarbageJournal : public JournalScene, public testing::WithParamInterface<std::tuple<Meeter, const char *>> {};

TEST_P(GarbageJournal, IsSaidOnceAndEmptiedByTheFirstToMeetIt) {
  const auto &[meeter, queue] = GetParam();
  const std::string path = journal(queue);
  const std::string garbage = "\x7f" "ELF\x02\x01\x01 noise";
  tola_test::ProgramLog programs;
  std::vector<std::string> lines;
  if (meeter == Meeter::pxstatus) {
    tola_test::write_file(path, garbage);
    const auto r = tola_test::run_program({"pxstatus", "-C", cfg.name(), "JNEW"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("invoice")), "status: new\n");
    lines = programs.lines();
  } else {
    tola_test::LogCapture cap;
    if (meeter == Meeter::api_new) tola_test::write_file(path, garbage);
    void *s = px_init(cfg.name().c_str());
    ASSERT_NE(s, nullptr) << px_initerror;
    if (meeter == Meeter::api_new) {
      EXPECT_EQ(px_new(s, "JFRESH"), 0) << px_textvalue(s);
    } else {
      tola_test::write_file(path, garbage);
      EXPECT_EQ(px_status(s, "JREADY"), PX_STATE_READY) << px_textvalue(s);
    }
    px_done(s);
    for (const auto &l : cap.lines()) lines.push_back(l.line);
  }
  int said = 0;
  for (const auto &l : lines)
    said += l.find("NonFatal error: move journal '" + path + R"(' cannot be used: it begins with neither "move" nor "sent"; it is emptied, and each transaction stays where it stands, to be sent again from there; nothing in it can be read)") != std::string::npos;
  EXPECT_EQ(said, 1) << programs.dump();
  EXPECT_EQ(tola_test::read_file(path), "");
  EXPECT_EQ(requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Meeters, GarbageJournal,
    testing::Combine(testing::Values(Meeter::pxstatus, Meeter::api_new, Meeter::api_status_later),
                     testing::ValuesIn(kJournalQueues)),
    [](const testing::TestParamInfo<std::tuple<Meeter, const char *>> &i) {
      return std::string(kMeeterNames[static_cast<int>(std::get<0>(i.param))]) + "_at_" + std::get<1>(i.param);
    });

}  // namespace
