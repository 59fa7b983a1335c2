// Shared fixture of the command-line tool tests: a demo configuration named
// by TOLA_CONFIG_NAME with a session open in the test process, transactions
// filed in any state, programs run in the background or on a terminal, and
// a stand-in for the authorization daemon.
#ifndef PX_CLI_FIXTURE_H
#define PX_CLI_FIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "px_queue.h"
#include "px_session.h"
#include "px_xaction.h"
#include "tola.h"
#include "tola_terminal.h"
#include "tola_test.h"

namespace px_cli_test {

constexpr const char *kCard = "4111111111111111";
constexpr const char *kExp = "1299";

// `ms` of the tests' (virtual) time.
inline void sleep_ms(int ms) { tola_test::let_time_pass(ms); }

using tola_test::Background;
using tola_test::eventually;
using tola_test::lock_waiter;

// Moves a queue's oldest item to another queue, as the daemon files an
// answer: under both queue locks, put first, then delete.  The record gets
// an approval code.  False when the source queue is empty.
inline bool move_oldest(px_session s, int from, int to) {
  px_queue src = px_session_queue(s, from);
  px_queue dst = px_session_queue(s, to);
  if (px_queue_lockqueue(src) != 0) return false;
  bool moved = false;
  if (px_queue_item qi = px_queue_nth_item(src, 1)) {
    px_xaction_rec x;
    memset(&x, 0, sizeof x);
    std::string bytes(qi->buf, static_cast<size_t>(qi->size));
    if (px_xaction_unpack(bytes.data(), &x, static_cast<int>(bytes.size())) == 1) {
      snprintf(x.authcode, sizeof x.authcode, "%s", "A12345");
      x.time.auth = time(nullptr);
      char buf[10240];
      int len = px_xaction_pack(buf, &x, sizeof buf);
      if (len > 0 && px_queue_lockqueue(dst) == 0) {
        moved = px_queue_put(dst, buf, len, x.data.retail.invoice) >= 1;
        px_queue_unlockqueue(dst);
      }
    }
    if (moved)
      px_queue_item_delete(src, qi);
    else
      px_queue_item_close(src, qi);
  }
  px_queue_unlockqueue(src);
  return moved;
}

// Forks a child that cancels `invoice` of the configuration `config`
// `delay_ms` after it first finds it in unauth.  The child exits 0 when the
// cancel succeeded; 2 without the configuration, 3 when the transaction
// never reached unauth, 4 when the cancel failed.
inline pid_t cancel_when_unauth(const std::string &config, const char *invoice, int delay_ms) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  void *v = px_init(config.c_str());
  if (!v) _exit(2);
  if (!eventually([&] { return px_status(v, invoice) == PX_STATE_UNAUTH; })) _exit(3);
  sleep_ms(delay_ms);
  _exit(px_cancel(v, invoice) == 0 ? 0 : 4);
}

// A stand-in for pxuploader: a child process that files every transaction
// that reaches unauth, oldest first, as authorized, or as denied when its
// invoice key is in `deny`, each `delay_ms` after it first saw one waiting.
// Stops by itself after a minute; the destructor ends it sooner.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string &config, std::set<std::string> deny = {}, int delay_ms = 0) {
    pid_ = fork();
    if (pid_ != 0) return;
    void *v = px_init(config.c_str());
    if (!v) _exit(3);
    auto s = static_cast<px_session>(v);
    for (int i = 0; i < 6000; ++i) {
      if (px_queue_count(s->unauth) > 0) {
        sleep_ms(delay_ms);
        std::string key;
        if (px_queue_item qi = px_queue_nth_item(s->unauth, 1)) {
          key = qi->primary_key ? qi->primary_key : "";
          px_queue_item_close(s->unauth, qi);
        }
        move_oldest(s, PX_STATE_UNAUTH, deny.count(key) ? PX_STATE_DENIED : PX_STATE_AUTH);
        continue;
      }
      sleep_ms(10);
    }
    _exit(0);
  }
  ~FakeDaemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  FakeDaemon(const FakeDaemon &) = delete;
  FakeDaemon &operator=(const FakeDaemon &) = delete;

 private:
  pid_t pid_ = -1;
};

// A program on a pseudo-terminal.
using OnTerminal = tola_test::Terminal;

// A demo configuration named by TOLA_CONFIG_NAME, with a session open here.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.write();
    setenv("TOLA_CONFIG_NAME", cfg.name().c_str(), 1);
    vsess = px_init(cfg.name().c_str());
    ASSERT_NE(vsess, nullptr) << px_initerror;
    sess = static_cast<px_session>(vsess);
  }
  void TearDown() override {
    px_done(vsess);
    unsetenv("TOLA_CONFIG_NAME");
  }

  // px_initerror for a configuration `name` without a file in cfg's directory.
  std::string unopened(const std::string &name) const {
    return "Unable to read in configuration '" + name + "': " + cfg.path() + "/" + name +
           ".conf cannot be opened: " + strerror(ENOENT) + ".";
  }

  // A card transaction of 12.50 in state `bit`: through the API for new,
  // unauth and ready, filed straight into the queue for the others.
  void make(const char *invoice, int bit) {
    if (bit == PX_STATE_NEW || bit == PX_STATE_UNAUTH || bit == PX_STATE_READY) {
      ASSERT_EQ(px_create(vsess, invoice, PX_ARG_AMOUNT, "12.50", PX_ARG_CARDNUM, kCard, PX_ARG_EXPDATE, kExp, 0), 0)
          << px_textvalue(vsess);
      if (bit == PX_STATE_UNAUTH) {
        ASSERT_EQ(px_auth(vsess, invoice), 0) << px_textvalue(vsess);
      }
      if (bit == PX_STATE_READY) {
        ASSERT_EQ(px_sale(vsess, invoice), 0) << px_textvalue(vsess);
      }
      return;
    }
    px_xaction_rec x;
    memset(&x, 0, sizeof x);
    px_xaction_retail_init(&x);
    px_xaction_retail_setinvoice(&x, invoice);
    px_xaction_setamount(&x, 1250);
    px_xaction_setcardnum(&x, kCard);
    px_xaction_setedate(&x, kExp);
    char buf[10240];
    int len = px_xaction_pack(buf, &x, sizeof buf);
    ASSERT_GT(len, 0);
    ASSERT_GE(px_queue_put(px_session_queue(sess, bit), buf, len, x.data.retail.invoice), 1);
  }

  int state(const char *invoice) { return px_status(vsess, invoice); }

  tola_test::ConfigDir cfg;
  void *vsess = nullptr;
  px_session sess = nullptr;
};

}  // namespace px_cli_test

#endif
