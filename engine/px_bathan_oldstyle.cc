// px_bathan_oldstyle: the default settlement handler.  As the processor's
// style says (px_bathan_style): one offline exchange per ready item,
// numbered from the sequence record (each number chosen once and stored
// with its item before the first send) or not; or one numbered batch of
// details closed by a batch-control record, opened by an open and a
// parameter record first where the style asks for them.
#include <cstring>
#include <vector>

#include "px_api_text.h"
#include "px_bathan.h"
#include "px_engine.h"
#include "px_pass.h"
#include "px_session_server.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

namespace {

constexpr int kBufSize = 10240;  // one stored transaction

const px_bathan_style kPerItem = {};

const px_bathan_style &style_of(px_session sess) {
  return sess->upload.style ? *sess->upload.style : kPerItem;
}

// Reserves `*count` numbers from the next free one, modulo `modulus`.
struct Reserve {
  long modulus;
  int count;
};
long reserve(long current, int, void *arg) {
  auto *r = static_cast<Reserve *>(arg);
  long n = current < 0 ? 0 : current;
  return (n + r->count) % r->modulus;
}

// An item's number, once chosen, is kept with it: `sent` marks it.
bool has_number(const px_xaction_rec &x, long modulus) { return x.sent && x.inum >= 0 && x.inum < modulus; }

// Stores the item with its number in place of its ready copy, before it is
// sent: a crash or a lost reply from here on resends the same number.
int keep_number(px_session sess, px_xaction x) {
  std::vector<char> buf(kBufSize);
  const int len = px_xaction_pack(buf.data(), x, kBufSize);
  if (len <= 0) {
    wbz::log(5, "px_upload: can't pack data");
    return -6;
  }
  if (px_queue_change(sess->ready, buf.data(), len, x->data.retail.invoice) < 1) {
    wbz::log(4, "px_upload: couldn't keep the sequence number of '%s'; it is not sent",
             x->data.retail.invoice);
    return -5;
  }
  return 0;
}

// One transaction per item.  Numbered items take the next numbers of a
// block reserved in the sequence record (as many as items are ready), each
// kept with its item before the item is first sent.
int per_item(px_session sess) {
  const long modulus = style_of(sess).item_modulus;
  long seq = -1, end = -1;
  for (;;) {
    int count = px_queue_count(sess->ready);
    if (count < 0) {
      wbz::log(4, "problem counting 'ready' queue items");
      return -5;
    }
    if (count == 0) return 0;
    if (px_engine_stop) return 4;
    px_xaction x = nullptr;
    int took = px_bathan_take(sess, 1, count, &x);
    if (took == 0) continue;
    if (took < 0) return -6;
    if (modulus <= 0) {
      x->inum = 0;
    } else if (!has_number(*x, modulus)) {
      if (seq < 0 || seq >= end) {
        Reserve r{modulus, count};
        long first = 0;
        if (px_bathan_seq_update(sess, reserve, &r, &first, nullptr) != 0) {
          px_xaction_destroy(x);
          return -5;
        }
        seq = first < 0 ? 0 : first % modulus;
        end = seq + count;
      }
      x->inum = static_cast<int>(seq % modulus);
      x->sent = 1;
      ++seq;
      if (int rc = keep_number(sess, x); rc != 0) {
        px_xaction_destroy(x);
        return rc;
      }
    }
    x->multi = px_queue_count_limited(sess->ready, 2) > 1 ? 1 : 0;
    const int rc = px_bathan_send_one(sess, x, px_session_transact);
    if (rc <= 0) return rc;
  }
}

int batch(px_session sess) {
  const px_bathan_style &style = style_of(sess);
  int bnum = style.batchnumber(sess);
  if (bnum < 0) {
    px_bathan_no_result(sess);
    return -1;
  }
  px_batch b = px_batch_create(bnum);
  if (!b) {
    wbz::log(5, "px_upload: unable to create batch");
    return -6;
  }
  px_pass_batch run(sess, sess->ready, b, px_bathan_decide);
  if (!px_ok(run.lock())) return -5;

  const bool one_batch = style.one_batch != 0;
  const int limit = style.limit > 0 && style.limit < PX_BATCH_MAX ? style.limit : PX_BATCH_MAX;
  int count = px_queue_count_limited(sess->ready, limit);
  if (count < 0) {
    wbz::log(4, "problem counting 'ready' queue items");
    return -5;
  }
  bool have_first = false, dropped = false;
  int first_bnum = 0;
  for (int n = 1; n <= count;) {
    px_xaction x = nullptr;
    int took = px_bathan_take(sess, n, count, &x);
    if (took == 0) {  // a leftover left the queue: the next item moved up
      --count;
      dropped = true;
      continue;
    }
    if (took < 0) break;
    ++n;
    if (one_batch) {
      if (!have_first) {
        have_first = true;
        first_bnum = x->bnum;
      } else if (x->bnum != first_bnum) {
        px_xaction_destroy(x);
        continue;
      }
    }
    if (!(x->sent ? px_batch_sent(b, x) : px_batch_pending(b, x))) {
      wbz::log(4, "px_upload: batch cannot grow");
      px_xaction_destroy(x);
      break;
    }
  }
  if (one_batch && first_bnum != 0) b->bnum = first_bnum;
  if (dropped && b->inum == 0 && b->snum == 0)
    return px_queue_count_limited(sess->ready, 1) > 0 ? 4 : 0;
  if (b->snum > 0 && style.details_kept && style.details_kept(sess, b) != 0) return -5;
  if (!px_ok(run.reserve())) return -5;

  px_result res = px_bathan_oldstyle_performbatch(sess, b);
  if (!res) {
    px_bathan_no_result(sess);
    return -1;
  }
  px_bathan_keep_result(sess, res);
  const int acode = res->acode, rcode = res->rcode;
  px_result_destroy(res);

  // A batch refused whole, where the style files it, goes into bad with
  // its pending records (px_bathan_filing).
  bool refused = false;
  if (acode != 0) {
    if (!one_batch || rcode != 0) return one_batch ? 1 : 2;
    refused = true;
  } else if (rcode != 0) {
    return 1;
  }
  if (int rc = px_bathan_file_sent(sess, b, refused); rc != 0) return rc;
  if (refused) return 2;
  return px_queue_count_limited(sess->ready, 1) > 0 ? 4 : 0;
}

// Sends one batch-control record built by `init` and `set`.
px_result send_control(px_session sess, px_batch b, int (*init)(px_xaction), int (*set)(px_xaction, px_batch),
                       px_bathan_sender send) {
  px_xaction x = px_xaction_create();
  if (!x) return nullptr;
  init(x);
  x->multi = 1;
  px_result r = set(x, b) ? send(sess, x) : nullptr;
  px_xaction_destroy(x);
  return r;
}

}  // namespace

extern "C" {

int px_bathan_oldstyle(px_session sess) {
  if (!sess) return -7;
  px_apitext_clear(sess);
  try {
    return style_of(sess).batchnumber ? batch(sess) : per_item(sess);
  } catch (...) {
    wbz::log(5, "px_upload: out of memory");
    return -6;
  }
}

px_result px_bathan_oldstyle_performbatch(px_session sess, px_batch b) {
  if (!sess || !b) return nullptr;
  if (b->inum == 0 && b->snum == 0) {
    wbz::log(4, "Attempted to close empty batch!");
    return nullptr;
  }
  const px_bathan_style &style = style_of(sess);
  // A batch opened by an open record lives on the open's call: the host
  // takes its records only after that open, so none is sent on a new call.
  const px_bathan_sender send = style.open_first ? px_bathan_send_on_call : px_bathan_send;
  if (style.open_first) {
    px_result r = send_control(sess, b, px_xaction_open_init, px_xaction_open_setbatch, px_bathan_send);
    if (!r) {
      px_session_hangup(sess);
      return nullptr;
    }
    if (r->rcode != 0 || r->acode != 0) {
      px_session_hangup(sess);
      return r;
    }
    px_result_destroy(r);
    // A parameter record without an answer does not stop the batch by
    // itself; the details then find the call lost.
    r = send_control(sess, b, px_xaction_oparam_init, px_xaction_oparam_setbatch, send);
    if (r && (r->rcode != 0 || r->acode != 0)) {
      px_session_hangup(sess);
      return r;
    }
    px_result_destroy(r);
  }
  px_result res = nullptr;
  if (px_bathan_send_pending_by(sess, b, style.last_single, send, &res) != 0) return nullptr;
  px_result_destroy(res);
  px_xaction close = px_xaction_create();
  if (!close) {
    px_session_hangup(sess);
    return nullptr;
  }
  px_xaction_close_init(close);
  // The close's answer is written down as it comes, like every other.
  const bool recordable = px_bathan_reserve_close(sess);
  res = recordable && px_xaction_close_setbatch(sess, close, b) ? send(sess, close) : nullptr;
  px_xaction_destroy(close);
  px_session_hangup(sess);
  return res;
}

}  // extern "C"
