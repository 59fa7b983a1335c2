// Shared fixture of the API call tests: an open demo session with a card
// record kind, and helpers that file, read and inspect records directly in
// the queues, around the API under test.
#ifndef PX_API_FIXTURE_H
#define PX_API_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "px_api_text.h"
#include "px_queue.h"
#include "px_session.h"
#include "px_xaction.h"
#include "tola.h"
#include "tola_test.h"

namespace px_api_test {

// A validator that accepts everything, as the processors' do.
inline int accept(px_session sess, px_xaction) {
  px_apitext_clear(sess);
  return 1;
}

inline const char *queue_name(int bit) {
  switch (bit) {
    case 1: return "new";
    case 2: return "auth";
    case 4: return "ready";
    case 8: return "done";
    case 16: return "unauth";
    case 32: return "denied";
    case 64: return "review";
    case 128: return "bad";
    default: return "";
  }
}

constexpr int kAllStates[] = {1, 2, 4, 8, 16, 32, 64, 128};

// A card record under `invoice` with `cents`, as px_new and px_add make it.
inline px_xaction_rec card(const char *invoice, long cents = 1250) {
  px_xaction_rec x;
  memset(&x, 0, sizeof x);
  px_xaction_retail_init(&x);
  px_xaction_retail_setinvoice(&x, invoice);
  if (cents > 0) px_xaction_setamount(&x, cents);
  return x;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.write();
    vsess = px_init(cfg.name().c_str());
    ASSERT_NE(vsess, nullptr) << px_initerror;
    sess = static_cast<px_session>(vsess);
    sess->dbtype = PX_DBTYPE_CARD;
  }
  void TearDown() override { px_done(vsess); }

  void accept_all() {
    sess->val.px_auth = accept;
    sess->val.px_sale = accept;
    sess->val.px_return = accept;
    sess->val.px_void = accept;
    sess->val.px_reverse = accept;
  }

  std::string text() const { return px_textvalue(vsess); }

  px_queue queue(int bit) const { return px_session_queue(sess, bit); }

  // Files a record straight into a state's queue.
  void file(int bit, const px_xaction_rec &x) {
    char buf[10240];
    px_xaction_rec copy = x;
    int len = px_xaction_pack(buf, &copy, sizeof buf);
    ASSERT_GT(len, 0);
    ASSERT_GE(px_queue_put(queue(bit), buf, len, copy.data.retail.invoice), 1);
  }
  // Files raw bytes under an invoice's key.
  void file_raw(int bit, const char *invoice, const std::string &bytes) {
    char key[PX_INVOICE_KEY_LEN + 1];
    px_queue_invoicekey(invoice, key);
    ASSERT_GE(px_queue_put(queue(bit), bytes.data(), static_cast<int>(bytes.size()), key), 1);
  }

  // Whether a state's queue holds the invoice.
  bool holds(int bit, const char *invoice) const {
    px_queue_item qi = px_queue_find_item(queue(bit), invoice);
    if (!qi) return false;
    px_queue_item_close(queue(bit), qi);
    return true;
  }

  // The stored bytes of the invoice's item in a state ("" when missing).
  std::string stored(int bit, const char *invoice) const {
    px_queue_item qi = px_queue_find_item(queue(bit), invoice);
    if (!qi) return "";
    std::string s(qi->buf, static_cast<size_t>(qi->size));
    px_queue_item_close(queue(bit), qi);
    return s;
  }

  // The record stored under the invoice in a state (all zero when missing
  // or unreadable; `ok` tells).
  px_xaction_rec record(int bit, const char *invoice, bool *ok = nullptr) const {
    px_xaction_rec x;
    memset(&x, 0, sizeof x);
    std::string s = stored(bit, invoice);
    bool good = !s.empty() && px_xaction_unpack(s.data(), &x, static_cast<int>(s.size())) == 1;
    if (ok) *ok = good;
    return x;
  }

  // Every file of a queue directory but the lock files, by name.
  std::map<std::string, std::string> snapshot(int bit) const {
    std::map<std::string, std::string> files;
    std::string dir = cfg.queue(queue_name(bit));
    DIR *d = opendir(dir.c_str());
    if (!d) return files;
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name.ends_with(".lock") || name == ".dblock") continue;
      files[name] = tola_test::read_file(dir + "/" + name);
    }
    closedir(d);
    return files;
  }

  // Runs `api` while another process holds the queue's lock, and lets that
  // process run `meddle` on the queue once `api` waits for the lock: after
  // the call's state search, before its locked find.  Returns api's result.
  int race_after_search(int bit, const std::function<int()> &api, const std::function<void(px_queue)> &meddle) {
    px_queue q = queue(bit);
    int ready[2];
    if (pipe(ready) != 0) return 999;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      if (fcntl(q->lockfd, F_SETLKW, &fl) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      // Wait until the parent's lock request is queued behind ours.
      while (!tola_test::lock_waiter(parent)) usleep(1000);
      meddle(q);
      _exit(0);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) c = 0;
    close(ready[0]);
    int r = api();
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return r;
  }

  tola_test::ConfigDir cfg;
  void *vsess = nullptr;
  px_session sess = nullptr;
};

}  // namespace px_api_test

#endif
