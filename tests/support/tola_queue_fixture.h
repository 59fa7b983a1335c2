// Test helpers that put transactions straight into queues and read them
// back, without the API's moves.
#ifndef TOLA_QUEUE_FIXTURE_H
#define TOLA_QUEUE_FIXTURE_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "px_queue.h"
#include "px_session.h"
#include "px_xaction.h"

namespace tola_test {

// A card transaction as px_sale leaves it in ready (ptype 3, type 2, code 3),
// or with `code` 4 as px_auth leaves it in unauth (ptype 1, type 0).
px_xaction_rec card_xaction(const std::string &invoice, const std::string &cardnum = "4111111111111111",
                            int amount = 1234, int code = PX_CODE_SALE);
// A card sale as the online pass leaves it in ready after an approval:
// approval code "123456", result "00" of 12 April 2007 15:30, transaction
// identifier "012345678901234", authorization characters 'A' and '5'.
px_xaction_rec approved_sale(const std::string &invoice, const std::string &cardnum, int amount);
// A check transaction (code 3 in ready, 4 in unauth).
px_xaction_rec check_xaction(const std::string &invoice, const std::string &checknum, int code = PX_CODE_SALE);

// An ACH debit as px_sale leaves it in ready (code 3): routing number
// 011000015, `acctype` 1 checking or 2 savings.
px_xaction_rec ach_xaction(const std::string &invoice, const std::string &account = "12345678", int amount = 1234,
                           int acctype = 1, const std::string &name = "JOHN Q PUBLIC");

// Stores a transaction in a queue under its invoice; throws on failure.
void queue_put(px_queue q, const px_xaction_rec &x);
// Stores raw bytes under a key; throws on failure.
void queue_put_raw(px_queue q, const std::string &key, const std::string &bytes);
// The stored transaction of an invoice, if the queue holds it.
std::optional<px_xaction_rec> queue_get(px_queue q, const std::string &invoice);
// The raw bytes stored under a key, if any.
std::optional<std::string> queue_get_raw(px_queue q, const std::string &key);
// Opens the configuration `config` in this process for a moment and runs
// `f` with its session; throws when it cannot be opened.
void with_session(const std::string &config, const std::function<void(px_session)> &f);
// The invoices of a queue, oldest first.
std::vector<std::string> queue_invoices(px_queue q);
// The same for the queue named `queue` ("ready", "done", ...) of the
// configuration `config`, opened for the moment; throws when it cannot be.
std::vector<std::string> queue_invoices(const std::string &config, const std::string &queue);

}  // namespace tola_test

#endif
