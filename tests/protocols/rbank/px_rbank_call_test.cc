// A Royal Bank call as a whole: the set-up, the terminal initialisation on
// a fresh data directory and the records it leaves, the re-initialisation
// schedule, and the two use locks held from connect to hang-up, seen from
// other processes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "wbz_env.h"
#include "px_bathan.h"
#include "px_dll.h"
#include "px_fsm_conn.h"
#include "px_fsm_rbank_fixture.h"
#include "tola_test.h"
#include "wbz_fdlib.h"

namespace {

using tola_test::bytes;

using namespace rbank_test;
using tola_test::LogCapture;
namespace rb = sim::rbank;

TEST(RbankSetup, InstallsHandlersOverridesAndDefaults) {
  tola_test::ConfigDir cfg("RBank");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->protocol, 8);
  EXPECT_EQ(s->dbtype, PX_DBTYPE_CARD);
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_serial_init);
  EXPECT_EQ(s->fsm.f[PX_FSM_INITIALIZED], &px_fsm_rbank_connectoverride);
  EXPECT_EQ(s->dll.connectslot, &px_fsm_dial_connect);
  EXPECT_EQ(s->fsm.hangup, &px_fsm_rbank_hangupoverride);
  EXPECT_EQ(s->dll.hangupslot, &px_fsm_serial_hangup);
  EXPECT_EQ(s->fsm.f[PX_FSM_CONNECTED], &px_fsm_rbank_awaitenq);
  EXPECT_EQ(s->fsm.f[PX_FSM_SENDONLINE], &px_fsm_rbank_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_ONLINEDONE], &px_fsm_rbank_xmit);
  EXPECT_EQ(s->fsm.f[PX_FSM_AWAITACKONLINE], &px_fsm_rbank_awaitrepl);
  EXPECT_EQ(s->fsm.f[PX_FSM_RECVONLINE], &px_fsm_rbank_recv);
  EXPECT_EQ(s->fsm.f[PX_FSM_CLEAREDBATCH], &px_fsm_serial_hangup);
  EXPECT_EQ(s->upload.batchhandler, &px_bathan_oldstyle);
  ASSERT_NE(s->upload.style, nullptr);
  EXPECT_EQ(s->upload.style->batchnumber, &px_rbank_batchnumber);
  EXPECT_EQ(s->upload.style->last_single, 1);
  EXPECT_EQ(s->upload.style->keep_sent, 1);
  EXPECT_EQ(s->upload.style->limit, 0);
  EXPECT_EQ(s->upload.findrange, &px_rbank_dll_findrange);
  const _dll &d = s->dll;
  EXPECT_EQ(d.general_lockfd, -1);
  EXPECT_EQ(d.flags.needs_init_lockfd, -1);
  EXPECT_EQ(d.flags.needs_init, 0);
  EXPECT_EQ(d.counters.batchnum, 1);
  EXPECT_EQ(d.counters.transnum, 1);
  EXPECT_EQ(d.timeouts.enq, 30);
  EXPECT_EQ(d.timeouts.rsp, 90);
  EXPECT_EQ(d.timeouts.eot, 4);
  px_done(s);
}

TEST(RbankSetup, WithoutDiallingTheCallIsHeldFromTheLineOpening) {
  tola_test::ConfigDir cfg("RBank");
  cfg.set("ConfigConnection", "TCP");
  cfg.set("ModemPort", "127.0.0.1:1");
  cfg.write();
  px_session s = px_sinit(cfg.name().c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(s->fsm.f[PX_FSM_UNINITIALIZED], &px_fsm_rbank_connectoverride);
  EXPECT_EQ(s->dll.connectslot, &px_fsm_tcp_init);
  EXPECT_EQ(s->dll.hangupslot, &px_fsm_tcp_hangup);
  px_done(s);
}

// The host for a first call and the call after it.
sim::Script two_calls(std::shared_ptr<rb::Host> h) {
  return [h](sim::Link &l) {
    for (int call = 0; call < 2; ++call) {
      l.set_call(call);
      h->run(l);
    }
  };
}

TEST_F(Rbank, AFirstCallInitialisesRedialsAndSendsTheTransaction) {
  auto host = std::make_shared<rb::Host>();
  line.start(two_calls(host));
  px_xaction_rec x = tola_test::card_xaction("AUTH1", "4111111111111111", 1234, PX_CODE_AUTH);
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rcode, 0);
  px_result_destroy(r);
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(line.finish(), "");
  EXPECT_EQ(g.dials, 2);

  const auto got = host->requests();
  ASSERT_EQ(got.size(), 5u);
  const rb::Kind kinds[] = {rb::Kind::init90, rb::Kind::init90, rb::Kind::init95, rb::Kind::init50,
                            rb::Kind::transaction};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].request.kind, kinds[i]) << i;
  EXPECT_EQ(got[0].request.value('V'), "00100000000000");  // the first phase's codes
  EXPECT_EQ(got[1].request.value('V'), "00250000000000");  // the host's
  EXPECT_EQ(got[0].request.dial(), '1');
  EXPECT_EQ(got[3].request.dial(), '1');
  EXPECT_EQ(got[3].call, 0);
  EXPECT_EQ(got[4].call, 1);
  EXPECT_EQ(got[4].request.dial(), '2');  // the second dial of the exchange
  EXPECT_EQ(got[4].request.op, "OP1   ");
  EXPECT_EQ(got[4].request.value('h'), "0010010010");

  // What the call stored, byte for byte.
  const struct {
    const char *key;
    std::string data;
  } records[] = {
      {"INITREQF", bytes("4\0" "0\0")},
      {"INITSTAT", "25"},
      {"NETTIMEF", bytes("00\0" "0\0")},
      {"TIMEOUTS", bytes("30\0" "90\0" "4\0")},
      {"TRANSNUM", bytes("2\0")},
      {"BATCHNUM", bytes("1\0")},
      {"MERCHANT", bytes("4500012345\0" "ROYAL TEST MERCHANT\0" "11")},
      {"SERVICES", bytes("2\0" "V \0" "4\0" "5\0" "M \0" "51\0" "56\0")},
  };
  for (const auto &rec : records) EXPECT_EQ(sim::hex(stored(rec.key)), sim::hex(rec.data)) << rec.key;

  // ... and another program's call reads them back.
  px_session other = px_sinit(cfg.name().c_str());
  ASSERT_NE(other, nullptr);
  other->dll.connectslot = stub_dial;
  other->dll.hangupslot = stub_hangup;
  px_fsm_rbank_connectoverride(other, nullptr, nullptr);
  const _dll &d = other->dll;
  EXPECT_EQ(d.flags.needs_init, 4);
  EXPECT_EQ(d.init_state.access_code, '2');
  EXPECT_EQ(d.init_state.processing_code, '5');
  EXPECT_EQ(d.timeouts.rsp, 90);
  EXPECT_EQ(d.counters.transnum, 2);
  EXPECT_STREQ(d.merchant.id, "4500012345");
  EXPECT_EQ(d.merchant.returnallowed, 1);
  ASSERT_EQ(d.ranges.numranges, 2);
  EXPECT_STREQ(d.ranges.s[1].prefixhigh, "56");
  other->fsm.hangup(other, nullptr, nullptr);
  for (const auto &rec : records) EXPECT_EQ(sim::hex(stored(rec.key)), sim::hex(rec.data)) << rec.key;
  px_done(other);
}

TEST_F(Rbank, AnUnexpectedInitialisationAnswerEndsTheCallWithThePhaseReached) {
  struct Case {
    std::vector<std::string> answers;  // codes for the requests, in order
    const char *phase;
  } cases[] = {
      {{"999"}, "<none>"},
      {{"881", "999"}, "1"},
      {{"880", "999"}, "2"},
      {{"880", "007", "999"}, "3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.phase);
    tola_test::ConfigDir fresh("RBank");
    fresh.set("DeviceID", "12345678");
    fresh.write();
    px_session t = px_sinit(fresh.name().c_str());
    ASSERT_NE(t, nullptr);
    t->fsm.f[PX_FSM_UNINITIALIZED] = stub_open;
    t->dll.connectslot = stub_dial;
    t->dll.hangupslot = stub_hangup;
    sim::MemLine ml;
    g.line = &ml;
    ml.start([&](sim::Link &l) {
      l.send_byte(sim::ENQ);
      for (const std::string &code : c.answers) {
        const std::string f = l.read_frame();
        const rb::Request q = rb::parse(f, "12345678");
        l.send_frame(rb::reply_body(q, kStamp, code, {}));
      }
      l.expect_hangup(1000);
    });
    px_xaction_rec x = sale_record();
    EXPECT_EQ(px_session_transact(t, &x), nullptr);
    EXPECT_EQ(ml.finish(), "");
    auto raw = tola_test::queue_get_raw(t->globals, "INITREQF");
    EXPECT_EQ(raw ? std::string(1, (*raw)[0]) : "<none>", c.phase);
    px_done(t);
  }
}

TEST(RbankReinit, DueAtTheNextThreeOClock) {
  const char *old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t day = 954115200;  // 27 March 2000, 00:00 UTC
  struct Case {
    int at, due;  // seconds into the day
  } cases[] = {
      {2 * 3600 + 59 * 60, 3 * 3600},    // 02:59: the same day
      {3 * 3600, 27 * 3600},             // 03:00: the next day
      {23 * 3600 + 59 * 60, 27 * 3600},  // 23:59: the next day
      {0, 3 * 3600},
  };
  for (const Case &c : cases) EXPECT_EQ(px_rbank_reinit_due(day + c.at), day + c.due) << c.at;
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(Rbank, AReinitialisationIsHeldUntilItIsDue) {
  initialised();
  auto host = std::make_shared<rb::Host>(rb::Options{}, [](const rb::Request &, int) {
    rb::Answer a;
    a.status = "0D1";  // please initialise again
    return a;
  });
  line.start(rb::script(host));
  px_xaction_rec x = sale_record();
  px_result r = transact(x);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "APPROVED* PLEASE RE-INITIALIZE");
  px_result_destroy(r);
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(line.finish(), "");
  const std::string rec = stored("INITREQF");
  ASSERT_GE(rec.size(), 3u);
  EXPECT_EQ(rec[0], '5');
  EXPECT_GT(atol(rec.c_str() + 2), static_cast<long>(wbz::wall()));

  // Once due, the next send starts the initialisation on that call.
  tola_test::queue_put_raw(s->globals, "INITREQF", bytes("5\0" "1\0"));
  sim::MemLine later;
  g.line = &later;
  later.start(two_calls(host));
  x = sale_record();
  r = transact(x);
  ASSERT_NE(r, nullptr);
  px_result_destroy(r);
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(later.finish(), "");
  const auto got = host->requests();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].request.kind, rb::Kind::init90);
  EXPECT_EQ(got[4].request.kind, rb::Kind::init50);
  EXPECT_EQ(got[5].request.kind, rb::Kind::transaction);
  EXPECT_EQ(stored("INITREQF")[0], '5');  // the host asked again in its last reply
}

/* ---- the use locks, seen from other processes -------------------------- */

int connected(px_session s, px_xaction, px_result) {
  s->state = PX_FSM_CONNECTED;
  return s->state;
}

// 1 for each of the two lock files that another process could lock now.
int free_locks(const std::string &datadir) {
  struct Arg {
    std::string dir;
  } arg{datadir};
  return tola_test::run_child(
      [](void *p) {
        const std::string &dir = static_cast<Arg *>(p)->dir;
        int code = 0;
        const char *names[] = {"INITREQF.use.lock", "globals.use.lock"};
        for (int i = 0; i < 2; ++i) {
          int fd = wbz_fdlib_createlockfile((dir + "/" + names[i]).c_str());
          if (fd >= 0 && wbz_fdlib_lockfd(fd, WBZ_FDLIB_EXCLUSIVE, WBZ_FDLIB_NOWAIT) == 0) code |= 1 << i;
        }
        _exit(code);
      },
      &arg);
}

class UseLocks : public Rbank {
 protected:
  // A call of this process, up between connect and hang-up (no line needed).
  void hold() {
    s->dll.connectslot = connected;
    ASSERT_EQ(px_fsm_rbank_connectoverride(s, nullptr, nullptr), PX_FSM_CONNECTED);
  }
  // A sale of an initialised terminal whose call cannot take the use
  // locks: never dialled, nothing written.  What was logged, line by line.
  std::string refused_call() {
    initialised();
    line.start([](sim::Link &) {});
    LogCapture log;
    px_xaction_rec x = sale_record();
    EXPECT_EQ(transact(x), nullptr);
    EXPECT_EQ(line.finish(), "");
    EXPECT_EQ(g.dials, 0);
    EXPECT_EQ(line.written(), "");
    return log.dump();
  }
};

TEST_F(UseLocks, BothAreHeldFromConnectToHangUp) {
  EXPECT_EQ(free_locks(cfg.datadir()), 3);
  hold();
  EXPECT_EQ(free_locks(cfg.datadir()), 0);
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(free_locks(cfg.datadir()), 3);
  EXPECT_EQ(s->dll.general_lockfd, -1);
  EXPECT_EQ(s->dll.flags.needs_init_lockfd, -1);
}

TEST_F(UseLocks, InitializeWaitsForACall) {
  hold();
  s->dll.flags.needs_init = 4;  // what this call will store
  s->dll.flags.needs_init_valid = PX_DLL_STORE;
  tola_test::Background cli({"pxcli", "-q", "-c", cfg.name()});
  cli.send("command initialize\n");
  cli.close_input();
  EXPECT_TRUE(tola_test::eventually([&] { return tola_test::lock_waiter(cli.pid()); }));
  EXPECT_TRUE(cli.running());
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(cli.wait(), 0) << cli.err();
  // The command's reset came after the call's store, not under it.
  EXPECT_EQ(sim::hex(stored("INITREQF")), sim::hex(bytes("0\0" "0\0")));
}

TEST_F(UseLocks, ASecondCallWaitsForTheFirst) {
  hold();
  const std::string name = cfg.name();
  pid_t pid = fork();
  if (pid == 0) {
    px_session t = px_sinit(name.c_str());
    if (!t) _exit(2);
    t->dll.connectslot = connected;
    int st = px_fsm_rbank_connectoverride(t, nullptr, nullptr);
    const bool holds = t->dll.general_lockfd >= 0 && t->dll.flags.needs_init_lockfd >= 0;
    // It loads what the first call stored.
    const bool loaded = t->dll.counters.transnum == 77;
    t->fsm.hangup(t, nullptr, nullptr);
    _exit(st == PX_FSM_CONNECTED && holds && loaded ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(tola_test::eventually([&] { return tola_test::lock_waiter(pid); }));
  s->dll.counters.transnum = 77;
  s->dll.counters.transvalid = PX_DLL_STORE;
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(tola_test::wait_child(pid, std::chrono::seconds(30)), 0);
}

// A lock file that cannot be opened as one -- a directory, a link (nothing
// is made at its target), a FIFO -- keeps the call from going on.
TEST_F(UseLocks, ACallWithoutBothLocksDoesNotGoOn) {
  const struct {
    const char *name;
    int other;  // free_locks' bit of the other lock file
  } cases[] = {{"INITREQF.use.lock", 2}, {"globals.use.lock", 1}};
  const std::string elsewhere = cfg.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  for (const auto &c : cases) {
    for (const char *kind : tola_test::kNotALockFile) {
      SCOPED_TRACE(std::string(c.name) + " " + kind);
      const std::string path = cfg.datadir() + "/" + c.name;
      tola_test::make_not_a_lockfile(path, kind, elsewhere);
      const std::string logged = refused_call();
      EXPECT_NE(logged.find("Lock file '" + path + "' is not a regular file; refused."), std::string::npos) << logged;
      EXPECT_NE(logged.find("rbank_connectoverride: cannot create " + path + " file."), std::string::npos) << logged;
      EXPECT_EQ(s->dll.general_lockfd, -1);
      EXPECT_EQ(s->dll.flags.needs_init_lockfd, -1);
      EXPECT_EQ(free_locks(cfg.datadir()) & c.other, c.other);  // nothing left held
      EXPECT_EQ(tola_test::names_in(elsewhere), std::vector<std::string>{});
      std::filesystem::remove_all(path);
    }
  }
}

// A data directory named with control bytes: the lines that name a lock
// file show it escaped, each on its own line.
class OddDataDirectory : public UseLocks {
 protected:
  void SetUp() override {
    cfg.set("TOLAPath", data);
    UseLocks::SetUp();
  }
  const std::string data = cfg.path() + "/data\x1b[2J\r\xc2\x9b" "1m\x9b\xff";
  const std::string shown = cfg.path() + "/data\\x1b[2J\\x0d\\xc2\\x9b1m\\x9b\\xff";
};

TEST_F(OddDataDirectory, LockFileLinesShowItEscaped) {
  ASSERT_EQ(mkdir((data + "/INITREQF.use.lock").c_str(), 0700), 0);
  const std::string logged = refused_call();
  EXPECT_NE(logged.find("rbank_connectoverride: cannot create " + shown + "/INITREQF.use.lock file."),
            std::string::npos)
      << logged;
  EXPECT_FALSE(tola_test::raw_control(logged)) << logged;
}

TEST_F(UseLocks, AHangUpWithoutACallStoresNothing) {
  s->dll.counters.transnum = 55;
  s->dll.counters.transvalid = PX_DLL_STORE;
  s->fsm.hangup(s, nullptr, nullptr);
  EXPECT_EQ(stored("TRANSNUM"), "<none>");
  // The change is not lost: the next call stores it under the locks.
  hold();
  EXPECT_EQ(stored("TRANSNUM"), bytes("55\0"));
  s->fsm.hangup(s, nullptr, nullptr);
}

}  // namespace
