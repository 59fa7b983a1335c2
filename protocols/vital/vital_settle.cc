// vital_settle: VITAL settlement hooks (vital_settle.h).
#include "vital_settle.h"

#include <string>
#include <utility>
#include <vector>

#include "px_bathan.h"
#include "px_engine.h"
#include "px_kit.h"
#include "px_session_server.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

bool refused(px_result r) { return r->rcode != 0 || r->acode != 0; }

// The call is lost: nothing of the batch may be filed.
px_result lost(px_session s, px_result res) {
  px_result_destroy(res);
  px_session_hangup(s);
  return nullptr;
}

// A stop asked for between records: the call is ended politely (DLE EOT)
// and the batch is lost.
px_result stopped(px_session s, px_result res) {
  wbz::log(2, "settlement stopped at request in the middle of a batch");
  static const char kDleEot[] = {static_cast<char>(PX_DLE), static_cast<char>(PX_EOT)};
  px_kit_send(px_kit_line_of(s), kDleEot, sizeof kDleEot);
  return lost(s, res);
}

// Sends one batch-control record on the batch's call; its answer, or null.
px_result send_control(px_session s, px_batch b, int (*init)(px_xaction), int (*set)(px_xaction, px_batch)) {
  px_xaction x = px_xaction_create();
  if (!x) return nullptr;
  init(x);
  x->multi = 1;
  px_result r = set(x, b) ? px_session_transact(s, x) : nullptr;
  px_xaction_destroy(x);
  return r;
}

px_result send_trailer(px_session s, px_batch b) {
  px_xaction x = px_xaction_create();
  if (!x) return nullptr;
  px_xaction_close_init(x);
  x->multi = 0;
  px_result r = px_xaction_close_setbatch(s, x, b) ? px_session_transact(s, x) : nullptr;
  px_xaction_destroy(x);
  return r;
}

// The detail that went out as record `record` (detail k is record k + 2):
// one of those the host received, the sent ones and the one it refused.
px_xaction sent_as(px_batch b, px_xaction refusing, int record) {
  const int inum = record - 2;
  if (refusing && refusing->inum == inum) return refusing;
  for (int i = 0; i < b->snum; ++i)
    if (b->sent[i] && b->sent[i]->inum == inum) return b->sent[i];
  return nullptr;
}

// The detail a refusal names, or null when it names none.
px_xaction named_detail(px_batch b, px_xaction refusing, px_result res) {
  const bool names_detail = res->cookie1[0] == 'D' && res->icookie1 > 2;
  return names_detail ? sent_as(b, refusing, res->icookie1) : nullptr;
}

// What the refusal `r` files, decided here alone, as it comes and again as
// it is filed: the detail it names alone; a refusal that names no detail,
// every detail the host received (the sent list as it stands, then the
// refusing detail, never held, whole with its answer).  Each goes to bad
// with the refusal as its answer; details never sent stay in ready.
void refusal(px_session s, px_batch b, px_xaction refusing, px_result r, px_filing_decision &out) {
  const px_xaction named = named_detail(b, refusing, r);
  px_filing_rule rule = px_bathan_rule(s, true);
  rule.take_answer = true;
  if (!named)
    rule.lists = {{b->sent, b->snum}};
  else if (named != refusing)
    rule.records.push_back(named);
  if (!rule.empty()) out.rules.push_back(std::move(rule));
  if (refusing && (!named || named == refusing)) {
    px_xaction_rec bad = *refusing;
    px_xaction_retail_ready2done(&bad, r);
    px_bathan_file_as(s, &bad, 1, out.entries);
  }
}

// The refusal filed, by its decision, in one filing.
void file_refusal(px_session s, px_batch b, px_xaction refusing, px_result res) {
  px_filing_decision d;
  refusal(s, b, refusing, res, d);
  std::vector<std::string> invoices;
  for (const px_filing_rule &rule : d.rules)
    rule.each([&invoices](px_xaction x) { invoices.emplace_back(x->data.retail.invoice); });
  for (const px_filing_entry &f : d.entries) invoices.emplace_back(f.x.data.retail.invoice);
  if (px_bathan_file_decision(s, b, d, res) != 0) return;
  for (const std::string &invoice : invoices)
    wbz::log(3, "vital: batch %d refused; '%s' filed as bad", b->bnum, invoice);
}

// What an answer files, written down as it arrives: a refusal, as above;
// else as any batch.
void decide(px_session s, px_batch b, px_xaction sent, px_result r, px_filing_decision &out) {
  if (!refused(r)) {
    px_bathan_decide(s, b, sent, r, out);
    return;
  }
  refusal(s, b, px_bathan_pending_in(b, sent) ? sent : nullptr, r, out);
}

px_result perform(px_session s, px_batch b) {
  if (b->inum == 0 && b->snum == 0) {
    wbz::log(4, "Attempted to close empty batch!");
    return nullptr;
  }
  px_bathan_rules(s, decide);
  px_result res = send_control(s, b, px_xaction_open_init, px_xaction_open_setbatch);
  if (!res) return lost(s, nullptr);
  bool no = refused(res);
  if (!no) {
    px_result_destroy(res);
    res = send_control(s, b, px_xaction_oparam_init, px_xaction_oparam_setbatch);
    if (!res) return lost(s, nullptr);
    no = refused(res);
  }
  px_xaction refusing = nullptr;
  for (int i = 0; !no && i < b->pnum; ++i) {
    px_xaction x = b->items[i];
    if (!x) continue;
    if (px_engine_stop) return stopped(s, res);
    x->bnum = b->bnum;
    x->inum = b->snum + 1;
    x->multi = 1;
    px_result_destroy(res);
    res = px_session_transact(s, x);
    if (!res) return lost(s, nullptr);
    px_xaction_retail_ready2done(x, res);
    if (refused(res)) {
      no = true;
      refusing = x;
    } else if (!px_batch_mark_sent(b, i)) {
      wbz::log(4, "Couldn't mark transaction %d as sent.", i);
      return lost(s, res);
    }
  }
  if (!no) {
    if (px_engine_stop) return stopped(s, res);
    px_result_destroy(res);
    res = send_trailer(s, b);
    if (!res) return lost(s, nullptr);
    no = refused(res);
  }
  px_session_hangup(s);
  if (no) file_refusal(s, b, refusing, res);
  return res;
}

}  // namespace

extern "C" {

int px_bathan_vital_initbatch(px_session s, px_batch b, int *) {
  if (!s || !b) return -1;
  const int n = px_bathan_seq_batchnumber(s, 1, 999);
  if (n < 0) {
    px_bathan_no_result(s);
    return -1;
  }
  b->bnum = n;
  return 0;
}

px_result px_bathan_vital_performbatch(px_session s, px_batch b) {
  if (!s || !b) return nullptr;
  try {
    return perform(s, b);
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    px_session_hangup(s);
    return nullptr;
  }
}

}  // extern "C"
