/* px_outcome: what a step inside the library and the engine came to, by
 * name.  A step returns a px_outcome, never a bare number; px_code alone
 * turns one into the number a caller of the C API sees (tola.h), and
 * px_outcome_of takes such a number back where an API call is made inside.
 *
 * Several names may share one API number: a transaction that this run has
 * filed already (sent_before), an invoice the merchant may not use
 * (bad_invoice), one that names no transaction (no_such) and a transaction
 * in a state the call does not act on (wrong_state) are all PX_BAD_INVOICE
 * to a caller, but never one thing inside.
 *
 * Internal: C++ only. */
#ifndef PX_OUTCOME_H
#define PX_OUTCOME_H

#include "tola.h"

enum class [[nodiscard]] px_outcome {
  ok,             // done
  declined,       // the processor said no
  not_done,       // a command began but could not be completed
  refused,        // a validator refused the request; its text says why
  not_served,     // a command that the processor does not serve
  nothing_to_do,  // a command that found nothing to act on
  no_answer,      // the line failed or the host gave no answer: nothing filed, to be sent again
  syntax,         // a command or value that cannot be read
  bad_value,      // a value that its field refuses, where the API has always said PX_SYSTEM_ERROR
  duplicate,      // an invoice already in use
  bad_invoice,    // an invoice that cannot be used, or is not there
  no_such,        // no transaction under the invoice
  source_stands,  // a move's record is put, but its source item cannot be removed, or is not the one sent
  wrong_state,    // the transaction is in a state that the call does not act on
  not_voidable,   // a void of a transaction that is in no voidable state (the API's -PX_SYSTEM_ERROR)
  sent_before,    // this run filed the item with an answer already: it is never sent again
  unrecordable,   // an answer cannot be made sure of or filed: nothing more is sent from there
  unpackable,     // a record that cannot be read or packed
  damaged,        // a stored record that cannot be unpacked (the API's PX_SYSTEM_ERROR)
  queue_failed,   // a queue could not be locked, read or written: nothing changed
  uninitialized,  // a session not set up
  no_resource,    // no memory, descriptor or other resource
  system,         // the operating system failed
};

/* The API's number for `s`. */
constexpr int px_code(px_outcome s) {
  switch (s) {
    case px_outcome::ok: return PX_OK;
    case px_outcome::declined: return PX_NEGATIVE;
    case px_outcome::not_done: return PX_NOT_DONE;
    case px_outcome::refused: return PX_INVALID_REQUEST;
    case px_outcome::not_served: return PX_INVALID_REQUEST;
    case px_outcome::nothing_to_do: return PX_INVALID_REQUEST;
    case px_outcome::no_answer: return PX_COMM_ERROR;
    case px_outcome::syntax: return PX_SYNTAX_ERROR;
    case px_outcome::bad_value: return PX_SYSTEM_ERROR;
    case px_outcome::duplicate: return PX_DUPLICATE_INVOICE;
    case px_outcome::bad_invoice: return PX_BAD_INVOICE;
    case px_outcome::no_such: return PX_BAD_INVOICE;
    case px_outcome::source_stands: return PX_BAD_INVOICE;
    case px_outcome::wrong_state: return PX_BAD_INVOICE;
    case px_outcome::not_voidable: return -PX_SYSTEM_ERROR;
    case px_outcome::sent_before: return PX_BAD_INVOICE;
    case px_outcome::unrecordable: return PX_DATA_PROBLEM;
    case px_outcome::unpackable: return PX_OS_BUG;
    case px_outcome::damaged: return PX_SYSTEM_ERROR;
    case px_outcome::queue_failed: return PX_DATA_PROBLEM;
    case px_outcome::uninitialized: return PX_UNINITIALIZED;
    case px_outcome::no_resource: return PX_NO_RESOURCE;
    case px_outcome::system: return PX_SYSTEM_ERROR;
  }
  return PX_SYSTEM_ERROR;
}

/* The status an API number stands for (PX_BAD_INVOICE: bad_invoice,
 * PX_DATA_PROBLEM: unrecordable); a number the API does not give: system. */
constexpr px_outcome px_outcome_of(int code) {
  switch (code) {
    case PX_OK: return px_outcome::ok;
    case PX_NEGATIVE: return px_outcome::declined;
    case PX_NOT_DONE: return px_outcome::not_done;
    case PX_INVALID_REQUEST: return px_outcome::refused;
    case PX_COMM_ERROR: return px_outcome::no_answer;
    case PX_SYNTAX_ERROR: return px_outcome::syntax;
    case PX_DUPLICATE_INVOICE: return px_outcome::duplicate;
    case PX_BAD_INVOICE: return px_outcome::bad_invoice;
    case PX_DATA_PROBLEM: return px_outcome::unrecordable;
    case PX_OS_BUG: return px_outcome::unpackable;
    case PX_UNINITIALIZED: return px_outcome::uninitialized;
    case PX_NO_RESOURCE: return px_outcome::no_resource;
    case -PX_SYSTEM_ERROR: return px_outcome::not_voidable;
    default: return px_outcome::system;
  }
}

constexpr bool px_ok(px_outcome s) { return s == px_outcome::ok; }

// A code passed on by name comes back as itself: every number that an
// internal step can give (all but PX_ACTION_REQUIRED and PX_AVS_FAILURE,
// which only the engine's results carry).
static_assert([] {
  const int codes[] = {PX_OK,           PX_NEGATIVE,          PX_NOT_DONE,    PX_INVALID_REQUEST, PX_COMM_ERROR,
                       PX_SYNTAX_ERROR, PX_DUPLICATE_INVOICE, PX_BAD_INVOICE, PX_DATA_PROBLEM,    PX_OS_BUG,
                       PX_UNINITIALIZED, PX_NO_RESOURCE,      PX_SYSTEM_ERROR, -PX_SYSTEM_ERROR};
  for (int c : codes)
    if (px_code(px_outcome_of(c)) != c) return false;
  return true;
}());

#endif
