// One run never sends one item twice: the real pxupload and pxuploader
// against the dialdemo host over loopback TCP, each request counted there.
//
//  - An item whose key line is no invoice key ("k1xxxxxx", "K1 XXXXX",
//    control bytes), or not the invoice key its record holds, is damaged:
//    pxupload stops before it sends anything, naming it as the README says;
//    the daemon steps over it; it stays, with its key files, and no key
//    file is written for it.
//  - A filing that cannot find or remove its source item (its key file
//    gone, or a directory in its place, while its request is on the line)
//    ends the run non-zero, naming the queue, the file and the reason, its
//    answer kept in the journal; nothing more is sent, and the next runs
//    settle the rest once -- also when the engine is killed at the steps
//    after the answer.
//  - A filing removes only the item it sent: one removed, or replaced by
//    other bytes at its number, or by a new sale of its invoice filed
//    through the API while its request is on the line, stays as it is; the
//    run ends non-zero naming both (the daemon logs it and goes on), and
//    the next runs send the new one once.
//  - An item filed with its answer that stands in its queue again in the
//    same run is not sent again.
//
// The host answers an amount at most twice, then drops the line: a program
// that would send one item without end ends instead.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "px_api_upload.h"
#include "px_session.h"
#include "px_sinit.h"
#include "px_xaction.h"
#include "sim.h"
#include "tola.h"
#include "tola_env.h"
#include "tola_queue_fixture.h"
#include "tola_test.h"

namespace {

namespace dd = sim::dialdemo;
using tola_test::Background;
using tola_test::card_xaction;
using tola_test::eventually;
using Invoices = std::vector<std::string>;

constexpr auto kHang = std::chrono::seconds(60);  // only a hang gets near it
const char kCard[] = "4111111111111111";
constexpr int kK1 = 101, kK2 = 102;  // the amounts of K1 and K2, in cents
constexpr int kOther = 555;          // of what is put in K1's place
constexpr int kNew = 9999;           // of a new sale K1

std::string dollars(int cents) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d.%02d", cents / 100, cents % 100);
  return buf;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The key files of a queue directory.
std::set<std::string> key_files(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strncmp(e->d_name, "i_", 2) == 0) out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// An item file as a writer of the queue writes it: key line, size line,
// the record packed.
std::string item_file(const std::string &key, px_xaction_rec x) {
  std::string buf(static_cast<size_t>(px_xaction_packed_max()), '\0');
  const int n = px_xaction_pack(buf.data(), &x, static_cast<int>(buf.size()));
  EXPECT_GT(n, 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return key + "\n" + std::to_string(buf.size()) + "\n" + buf;
}

// Puts `content` at `path` in one rename, as a writer would.
void replace_file(const std::string &path, const std::string &content) {
  tola_test::write_file(path + ".new", content);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0) << path;
}

// Files a transaction through the API, as a merchant's program does:
// `move` is px_sale (into ready) or px_auth (into unauth).
void file_new(const std::string &config, const char *inv, int cents, int (*move)(void *, const char *)) {
  void *s = px_init(config.c_str());
  ASSERT_NE(s, nullptr) << px_initerror;
  EXPECT_EQ(px_new(s, inv), 0) << px_textvalue(s);
  const std::pair<int, std::string> fields[] = {
      {PX_ARG_AMOUNT, dollars(cents)}, {PX_ARG_CARDNUM, kCard}, {PX_ARG_EXPDATE, "12/30"}, {PX_ARG_ACODE, "123456"}};
  for (const auto &[arg, value] : fields) EXPECT_EQ(px_add(s, inv, arg, value.c_str()), 0) << px_textvalue(s);
  EXPECT_EQ(move(s, inv), 0) << px_textvalue(s);
  px_done(s);
}

class SentOnce : public testing::Test {
 protected:
  void SetUp() override {
    cfg.set("ConfigConnection", "TCP");
    cfg.set("ModemPort", host.endpoint());
    cfg.write();
  }
  void TearDown() override { host.stop(); }

  // K1 and K2 in `queue`: sales in ready, authorizations in unauth.
  void file_two(const std::string &queue) {
    queue_ = queue;
    tola_test::with_session(cfg.name(), [&](px_session s) {
      px_queue q = px_session_queue(s, px_str2stat(queue.c_str()));
      for (const auto &[inv, cents] : {std::pair{"K1", kK1}, std::pair{"K2", kK2}}) {
        px_xaction_rec x = card_xaction(inv, kCard, cents, queue == "ready" ? PX_CODE_SALE : PX_CODE_AUTH);
        if (queue == "ready") snprintf(x.authcode, sizeof x.authcode, "%s", "123456");
        if (std::string(inv) == "K1") k1 = x;
        tola_test::queue_put(q, x);
      }
      px_queue_item qi = px_queue_find_item(q, "K1");
      ASSERT_NE(qi, nullptr);
      item = qi->fname;
      number = qi->indexno;
      px_queue_item_close(q, qi);
    });
    keyfile = cfg.queue(queue) + "/i_K1XXXXXX";
  }
  // What arrives at the host for `cents`.
  int requests(int cents) const {
    int n = 0;
    for (const auto &e : log->entries()) n += e.request.amount == dollars(cents);
    return n;
  }
  Invoices in(const char *queue) const { return tola_test::queue_invoices(cfg.name(), queue); }
  int logged(const std::string &text) const {
    int n = 0;
    for (const auto &l : programs.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string journal(const char *queue) const {
    const std::string j = tola_test::read_file(cfg.datadir() + "/" + queue + ".move");
    return j.find_first_not_of('\0') == std::string::npos ? "" : j;
  }
  // Runs `f` at the host as the request for `cents` arrives, before it is
  // answered (on the host's thread: the program waits for the answer).
  void when_asked(int cents, std::function<void()> f) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_.push_back({dollars(cents), std::move(f)});
  }

  tola_test::ProgramLog programs;  // before any program starts
  tola_test::ConfigDir cfg{"dialdemo"};
  std::string queue_, item, keyfile;
  unsigned long number = 0;
  px_xaction_rec k1{};

 private:
  dd::Answer decide(const dd::Request &q) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto &h : hooks_)
        if (h.amount == q.amount && h.f) f = std::exchange(h.f, nullptr);
    }
    if (f) f();
    // An amount asked for a third time: the line drops, so that a run that
    // sends without end fails its passes and ends.
    if (requests_of(q.amount) > 2) return dd::Answer{sim::Fault::drop};
    return dd::Answer{};
  }
  int requests_of(const std::string &amount) const {
    int n = 0;
    for (const auto &e : log->entries()) n += e.request.amount == amount;
    return n;
  }

  struct Hook {
    std::string amount;
    std::function<void()> f;
  };
  std::mutex mu_;
  std::vector<Hook> hooks_;

 protected:
  std::shared_ptr<dd::Log> log = std::make_shared<dd::Log>();
  sim::TcpHost host{dd::host([this](const dd::Request &q, int) { return decide(q); }, log), sim::Parity::even7};
};

// ---- a key line that is no invoice key, or not its record's -------------

struct KeyLine {
  const char *name;
  std::string key;      // the item's key line
  std::string invoice;  // what its record holds as invoice
  std::string keyfile;  // the key file that names it ("": none)
  const char *cause;
  const char *shown;  // what the line says of its invoice
};
void PrintTo(const KeyLine &k, std::ostream *os) { *os << k.name; }

const KeyLine kKeyLines[] = {
    // As a foreign writer or damage leaves it: its key file still the right one.
    {"lower_case", "k1xxxxxx", "k1xxxxxx", "i_K1XXXXXX", "key line not an invoice key", "invoice K1XXXXXX"},
    {"blank", "K1 XXXXX", "K1 XXXXX", "i_K1XXXXXX", "key line not an invoice key", "invoice K1XXXXXX"},
    {"control_bytes", std::string("K1\x01XXXXX"), std::string("K1\x01XXXXX"), "i_K1XXXXXX",
     "key line not an invoice key", "invoice K1XXXXXX"},
    {"another_invoice", "K1XXXXXX", "K3XXXXXX", "i_K1XXXXXX", "key line not its record's invoice",
     "invoice K1XXXXXX"},
    // As the earlier repair left it: a key file named after the key line.
    {"named_after_its_line", "k1xxxxxx", "k1xxxxxx", "i_k1xxxxxx", "key line not an invoice key",
     "no key file names it"},
    {"no_key_file", "k1xxxxxx", "k1xxxxxx", "", "key line not an invoice key", "no key file names it"},
};

// Where the item is, and which program meets it.
struct Run {
  const char *queue, *program;
};
const Run kRuns[] = {{"ready", "pxupload"}, {"unauth", "pxupload"}, {"unauth", "pxuploader"}};

class KeyLineDamage : public SentOnce, public testing::WithParamInterface<std::tuple<KeyLine, Run>> {
 protected:
  // K1's item rewritten with the row's key line and invoice, named by the
  // row's key file alone.
  void damage(const KeyLine &k) {
    px_xaction_rec x = k1;
    memset(x.data.retail.invoice, 0, sizeof x.data.retail.invoice);
    memcpy(x.data.retail.invoice, k.invoice.data(), std::min(k.invoice.size(), sizeof x.data.retail.invoice - 1));
    ASSERT_NO_FATAL_FAILURE(replace_file(item, item_file(k.key, x)));
    const std::string dir = cfg.queue(queue_);
    if (k.keyfile != "i_K1XXXXXX") {
      ASSERT_EQ(unlink(keyfile.c_str()), 0);
    }
    if (!k.keyfile.empty() && k.keyfile != "i_K1XXXXXX")
      tola_test::write_file(dir + "/" + k.keyfile, std::to_string(number) + "\n");
    content = tola_test::read_file(item);
    keys = k1_keys();
  }
  // The key files but K2's, which goes with its authorization.
  std::set<std::string> k1_keys() const {
    std::set<std::string> k = key_files(cfg.queue(queue_));
    k.erase("i_K2XXXXXX");
    return k;
  }
  // As the repair names it.
  std::string said(const KeyLine &k) const {
    const bool named = std::string(k.shown) != "no key file names it";
    return "item '" + item + "' of the \"" + queue_ + "\" queue (" + k.shown + ") is damaged (" + k.cause +
           "); it stays" + (named ? ", with its key file, and the invoice stays in use" : "");
  }
  void expect_left_alone(const KeyLine &k) {
    EXPECT_EQ(tola_test::read_file(item), content) << "the item stays as it is";
    EXPECT_EQ(k1_keys(), keys) << "no key file is written or removed";
    if (std::string(k.shown) == "invoice K1XXXXXX") {
      void *s = px_init(cfg.name().c_str());
      ASSERT_NE(s, nullptr) << px_initerror;
      EXPECT_EQ(px_new(s, "K1"), -3) << "the invoice stays in use";
      px_done(s);
    }
  }

  std::string content;
  std::set<std::string> keys;
};

TEST_P(KeyLineDamage, NeverSentLeftInPlace) {
  const auto &[k, run] = GetParam();
  const std::string queue = run.queue, program = run.program;
  file_two(queue);
  ASSERT_NO_FATAL_FAILURE(damage(k));
  if (program == "pxupload") {
    // It stops before it settles anything, naming the item once.
    const auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Unfixable problem in the \"" + queue + "\" queue; upload aborted.\n" +
                         said(k) + "\nPlease contact Orvane technical support.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(logged("NonFatal error: queue_sanitize: " + said(k)), 1) << programs.dump();
    EXPECT_EQ(requests(kK1) + requests(kK2), 0);
  } else {
    // The daemon authorizes K2 and steps over K1, pass after pass.
    Background daemon({"pxuploader", cfg.name()});
    EXPECT_TRUE(eventually([&] { return in("auth") == Invoices{"K2XXXXXX"}; }, kHang)) << daemon.err();
    const int calls = host.calls();
    EXPECT_TRUE(eventually([&] { return host.calls() >= calls + 2; }, kHang));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for(kHang), 0) << daemon.err();
    EXPECT_EQ(requests(kK1), 0);
    EXPECT_EQ(requests(kK2), 1);
    EXPECT_EQ(logged("px_upload: unauth item " + std::to_string(number) + " cannot be loaded; left in place"), 1)
        << programs.dump();
  }
  expect_left_alone(k);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyLineDamage,
    testing::Combine(testing::ValuesIn(kKeyLines), testing::ValuesIn(kRuns)), [](const auto &i) {
      return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).queue + "_" +
             std::get<1>(i.param).program;
    });

// ---- a filing that cannot find or remove its source item ----------------

// What becomes of K1's source item while its request is on the line.  (The
// daemon holds its item: one whose key file went is removed all the same.)
struct SourceFault {
  const char *name;
  void (*apply)(const std::string &item, const std::string &keyfile);
  bool damaged;  // the item stays damaged: the operator takes it out
};
const SourceFault kKeyFileGone{"key_file_gone", [](const std::string &, const std::string &k) { unlink(k.c_str()); },
                               false};
const SourceFault kDirectory{"directory_in_its_place",
                             [](const std::string &i, const std::string &) {
                               unlink(i.c_str());
                               mkdir(i.c_str(), 0700);
                             },
                             true};
// Its item file removed: the invoice is free then.
const SourceFault kItemGone{"item_removed", [](const std::string &i, const std::string &) { unlink(i.c_str()); },
                            false};
// Another K1 at its number, as a writer of the queue puts it.
const SourceFault kReplaced{"replaced_in_place",
                            [](const std::string &i, const std::string &) {
                              const bool ready = i.find("/ready/") != std::string::npos;
                              px_xaction_rec x = card_xaction("K1", kCard, kOther, ready ? PX_CODE_SALE : PX_CODE_AUTH);
                              if (ready) snprintf(x.authcode, sizeof x.authcode, "%s", "123456");
                              replace_file(i, item_file("K1XXXXXX", x));
                            },
                            false};

// Why it stands, after "but ": %q the queue, %s the item file, %k the key
// file.  pxupload files a sale it looks up by its invoice; the daemon an
// authorization whose item it holds.
const char kNotFound[] = "no item of it is found in '%q' by its key file '%k'";
const char kNotRemoved[] = "its item '%s' cannot be removed from '%q': it is no longer the item that was sent";
const char kGone[] = "its item '%s' is gone from '%q'";

class SourceStands : public SentOnce {
 protected:
  void arm(const std::string &queue, const SourceFault &f) {
    file_two(queue);
    when_asked(kK1, [this, &f] { f.apply(item, keyfile); });
  }
  std::string stands(const char *why_text) const {
    const std::string target = queue_ == "ready" ? "done" : "auth";
    std::string why = why_text;
    for (auto [mark, with] : {std::pair{"%q", queue_}, std::pair{"%s", item}, std::pair{"%k", keyfile}})
      if (const size_t at = why.find(mark); at != std::string::npos) why.replace(at, 2, with);
    return "'K1XXXXXX' is filed in '" + target + "', but " + why + "; its answer stays in '" + cfg.datadir() + "/" +
           queue_ + ".move'";
  }
  // The next run: K2 is settled, nothing twice.  A damaged item left in
  // ready beside K1's copy filed in done is set aside, named with it.
  void settle_rest(const SourceFault &f) {
    const auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (f.damaged) {
      const std::string aside = cfg.datadir() + "/damaged/ready." + item.substr(item.rfind('/') + 1);
      struct stat st;
      EXPECT_EQ(lstat(item.c_str(), &st), -1) << "left in ready";
      EXPECT_TRUE(lstat(aside.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "not set aside as it stood";
      EXPECT_EQ(logged("'K1XXXXXX' stood in 'ready' (item '" + item + "') and in 'done' (item '"), 1) << programs.dump();
      EXPECT_EQ(logged("): the one in 'done', the later state, stands; the one in 'ready' is no whole record (its file "
                       "is damaged), and the one in 'ready' is set aside as '" + aside + "'"),
                1)
          << programs.dump();
    }
    EXPECT_EQ(requests(kK1), 1);
    EXPECT_EQ(requests(kK2), 1);
    EXPECT_TRUE(in("ready").empty());
    EXPECT_EQ(in("done"), (Invoices{"K1XXXXXX", "K2XXXXXX"}));
    EXPECT_EQ(journal("ready"), "");
  }
};

struct Filing {
  SourceFault fault;
  const char *program;  // pxupload (ready) or pxuploader (unauth)
  const char *why;
};
void PrintTo(const Filing &f, std::ostream *os) { *os << f.fault.name << " " << f.program; }

class SourceStandsAfterFiling : public SourceStands, public testing::WithParamInterface<Filing> {};

TEST_P(SourceStandsAfterFiling, SaidOnceNothingMoreSentFromThere) {
  const Filing &f = GetParam();
  const bool daemon = std::string(f.program) == "pxuploader";
  arm(daemon ? "unauth" : "ready", f.fault);
  const std::string line = stands(f.why);
  if (!daemon) {
    // The run ends there.
    const auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(line + ", and nothing more is sent"), std::string::npos) << r.err;
    EXPECT_EQ(requests(kK2), 0) << "nothing more is sent";
    EXPECT_EQ(in("done"), Invoices{"K1XXXXXX"});
    EXPECT_NE(journal("ready"), "") << "the answer stays in the journal";
  } else {
    // Its next pass completes the filing from the journal, steps over
    // what stands, and goes on.
    Background d({"pxuploader", cfg.name()});
    EXPECT_TRUE(eventually([&] { return in("auth") == (Invoices{"K1XXXXXX", "K2XXXXXX"}); }, kHang)) << d.err();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_for(kHang), 0) << d.err();
    EXPECT_EQ(requests(kK2), 1);
  }
  EXPECT_EQ(logged("px_upload: " + line + ", and nothing more is sent from '" + queue_ + "'"), 1) << programs.dump();
  EXPECT_EQ(requests(kK1), 1);
  if (!daemon) settle_rest(f.fault);
}

INSTANTIATE_TEST_SUITE_P(Faults, SourceStandsAfterFiling,
                         testing::Values(Filing{kKeyFileGone, "pxupload", kNotFound},
                                         Filing{kDirectory, "pxupload", kNotFound},
                                         Filing{kDirectory, "pxuploader", kNotRemoved},
                                         Filing{kItemGone, "pxupload", kGone},
                                         Filing{kItemGone, "pxuploader", kGone},
                                         Filing{kReplaced, "pxupload", kNotRemoved},
                                         Filing{kReplaced, "pxuploader", kNotRemoved}),
                         [](const auto &i) { return std::string(i.param.fault.name) + "_" + i.param.program; });

// Killed at a step once the answer is written down, while the source
// cannot be removed or found by its key: the next runs send K1 never
// again.  Killed before the put, the journal's settling finds the item by
// its number and completes the filing.
struct Kill {
  SourceFault fault;
  const char *point;
};
void PrintTo(const Kill &k, std::ostream *os) { *os << k.fault.name << " " << k.point; }

const char *g_point = nullptr;
bool g_armed = false;
void kill_after_answer(const char *point) {
  if (strcmp(point, "answer:written") == 0) g_armed = true;
  if (g_armed && strcmp(point, g_point) == 0) raise(SIGKILL);
}

void engine_child(void *p) {
  auto *k = static_cast<std::pair<const tola_test::ConfigDir *, const char *> *>(p);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  px_session s = px_sinit(k->first->name().c_str());
  if (!s) _exit(3);
  s->prophase = PX_PHASE_UPLOAD;
  g_point = k->second;
  tola_test::on_fault(kill_after_answer);
  px_upload(s, PX_UPLOAD_OFFLINE);
  _exit(10);  // the point never came
}

std::vector<Kill> kills() {
  std::vector<Kill> out;
  for (const SourceFault &f : {kKeyFileGone, kDirectory, kReplaced})
    for (const char *p : {"answer:written", "put:key-written", "put:done", "settle:stored"}) out.push_back({f, p});
  // An item removed by hand leaves nothing to file its answer from once
  // the engine dies before the put (said as lost): only the steps after.
  for (const char *p : {"put:key-written", "put:done", "settle:stored"}) out.push_back({kItemGone, p});
  return out;
}

class SourceStandsKilled : public SourceStands, public testing::WithParamInterface<Kill> {};

TEST_P(SourceStandsKilled, SentOnceFiledOnce) {
  const Kill &k = GetParam();
  arm("ready", k.fault);
  std::pair<const tola_test::ConfigDir *, const char *> arg{&cfg, k.point};
  ASSERT_EQ(tola_test::run_child(engine_child, &arg), 128 + SIGKILL);
  EXPECT_EQ(requests(kK1), 1);
  EXPECT_EQ(requests(kK2), 0);
  settle_rest(k.fault);
}

INSTANTIATE_TEST_SUITE_P(Points, SourceStandsKilled, testing::ValuesIn(kills()), [](const auto &i) {
  return std::string(i.param.fault.name) + "_" + tola_test::point_name(i.param.point);
});

// ---- a new sale of the invoice in the place of the one sent ------------

// While K1's answer is awaited, its item file goes (which frees the
// invoice) and a new sale K1 of 99.99 is filed through the API.  The
// approval of the one sent is filed in done; the new sale stays as it is,
// the run ends naming both, and the next run sends the new sale once.
TEST_F(SourceStands, ANewSaleInItsPlaceStaysAndIsSentOnce) {
  file_two("ready");
  when_asked(kK1, [this] {
    unlink(item.c_str());
    file_new(cfg.name(), "K1", kNew, px_sale);
  });
  const auto r = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string now;
  tola_test::with_session(cfg.name(), [&](px_session s) {
    px_queue_item qi = px_queue_find_item(s->ready, "K1");
    ASSERT_NE(qi, nullptr);
    now = qi->fname;
    px_queue_item_close(s->ready, qi);
    const auto waiting = tola_test::queue_get(s->ready, "K1");
    const auto filed = tola_test::queue_get(s->done, "K1");
    ASSERT_TRUE(waiting && filed);
    EXPECT_EQ(waiting->amount, kNew) << "the new sale stays as it is";
    EXPECT_EQ(filed->amount, kK1);
  });
  const std::string line = "'K1XXXXXX' is filed in 'done', but its item '" + item + "' is gone from 'ready', and " +
                           "its key file '" + keyfile + "' names '" + now + "', another item, which stays; its " +
                           "answer stays in '" + cfg.datadir() + "/ready.move'";
  EXPECT_NE(r.err.find(line + ", and nothing more is sent"), std::string::npos) << r.err;
  EXPECT_EQ(logged("px_upload: " + line + ", and nothing more is sent from 'ready'"), 1) << programs.dump();
  EXPECT_EQ(requests(kK2), 0) << "nothing more is sent";

  const auto next = tola_test::run_program({"pxupload", cfg.name()});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(requests(kK1), 1);
  EXPECT_EQ(requests(kNew), 1);
  EXPECT_EQ(requests(kK2), 1);
  EXPECT_TRUE(in("ready").empty());
  EXPECT_EQ(in("done"), (Invoices{"K2XXXXXX", "K1XXXXXX"})) << "the new sale filed after K2";
  tola_test::with_session(cfg.name(), [&](px_session s) {
    const auto filed = tola_test::queue_get(s->done, "K1");
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->amount, kNew);
  });
  EXPECT_EQ(journal("ready"), "");
}

// The same under the daemon: a new authorization K1 filed while the one
// sent is on the line stays; the daemon logs it, goes on, and authorizes
// the new one once on a later pass.
TEST_F(SourceStands, ANewAuthorizationInItsPlaceStaysUnderTheDaemon) {
  file_two("unauth");
  when_asked(kK1, [this] {
    unlink(item.c_str());
    file_new(cfg.name(), "K1", kNew, px_auth);
  });
  Background daemon({"pxuploader", cfg.name()});
  const auto amount_in_auth = [&] {
    int amount = -1;
    tola_test::with_session(cfg.name(), [&](px_session s) {
      if (const auto x = tola_test::queue_get(s->auth, "K1")) amount = x->amount;
    });
    return amount;
  };
  EXPECT_TRUE(eventually([&] { return requests(kNew) == 1 && amount_in_auth() == kNew; }, kHang)) << daemon.err();
  EXPECT_TRUE(eventually([&] { return in("auth").size() == 2; }, kHang)) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for(kHang), 0) << daemon.err();
  const std::string said = "px_upload: 'K1XXXXXX' is filed in 'auth', but its item '" + item +
                           "' is gone from 'unauth', and its key file '" + keyfile + "' names '" + cfg.queue("unauth") +
                           "/";
  EXPECT_EQ(logged(said), 1) << programs.dump();
  EXPECT_EQ(requests(kK1), 1);
  EXPECT_EQ(requests(kK2), 1);
  EXPECT_TRUE(in("unauth").empty());
}

// ---- an item filed in this run that stands in its queue again ----------

class ItemBack : public SentOnce, public testing::WithParamInterface<const char *> {
 protected:
  // As K2 is asked for, K1 -- filed by then -- is back under its number,
  // as a writer of the queue puts it; one stamp differs, so that no later
  // queue holds its filed copy.
  void arm() {
    when_asked(kK2, [this] {
      px_xaction_rec x = k1;
      ++x.time.creat;
      replace_file(item, item_file("K1XXXXXX", x));
      tola_test::write_file(keyfile, std::to_string(number) + "\n");
    });
  }
  const std::string said = "'K1XXXXXX' was answered and filed out of '";
};

TEST_P(ItemBack, NotSentAgain) {
  const std::string queue = GetParam();
  file_two(queue);
  arm();
  const std::string line = said + cfg.queue(queue) + "' in this run; met there again, it is not sent again";
  if (queue == "ready") {
    const auto r = tola_test::run_program({"pxupload", cfg.name()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(said + "ready' in this run; met there again, it is not sent again"), std::string::npos)
        << r.err;
    EXPECT_EQ(in("done"), (Invoices{"K1XXXXXX", "K2XXXXXX"}));
  } else {
    // The daemon steps over it, pass after pass.
    Background daemon({"pxuploader", cfg.name()});
    EXPECT_TRUE(eventually([&] { return in("auth") == (Invoices{"K1XXXXXX", "K2XXXXXX"}); }, kHang)) << daemon.err();
    EXPECT_TRUE(eventually([&] { return logged(line) == 1; }, kHang)) << programs.dump();
    const int calls = host.calls();
    EXPECT_TRUE(eventually([&] { return host.calls() >= calls + 2; }, kHang));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for(kHang), 0) << daemon.err();
  }
  EXPECT_EQ(logged(line), 1) << programs.dump();
  EXPECT_EQ(requests(kK1), 1);
  EXPECT_EQ(requests(kK2), 1);
  EXPECT_TRUE(exists(item)) << "it stays where it was put back";
}

INSTANTIATE_TEST_SUITE_P(Queues, ItemBack, testing::Values("ready", "unauth"));

}  // namespace
