/* px_outcome: what a step inside the library and the engine came to, by
 * name.  A step returns a px_outcome, never a bare number; px_code alone
 * turns one into the number a caller of the C API sees (tola.h), and
 * px_outcome_of takes such a number back where an API call is made inside.
 *
 * Several names may share one API number: a transaction that this run has
 * filed already (sent_before) and an invoice the merchant may not use
 * (bad_invoice) are both PX_BAD_INVOICE to a caller, but never one thing
 * inside.
 *
 * Internal: C++ only. */
#ifndef PX_OUTCOME_H
#define PX_OUTCOME_H

#include "tola.h"

enum class [[nodiscard]] px_outcome {
  ok,             // done
  declined,       // the processor said no
  no_answer,      // the line failed or the host gave no answer: nothing filed, to be sent again
  syntax,         // a command or value that cannot be read
  duplicate,      // an invoice already in use
  bad_invoice,    // an invoice that cannot be used, or is not there
  sent_before,    // this run filed the item with an answer already: it is never sent again
  unrecordable,   // an answer cannot be made sure of or filed: nothing more is sent from there
  unpackable,     // a record that cannot be read or packed
  uninitialized,  // a session not set up
  no_resource,    // no memory, descriptor or other resource
  system,         // the operating system failed
};

/* The API's number for `s`. */
constexpr int px_code(px_outcome s) {
  switch (s) {
    case px_outcome::ok: return PX_OK;
    case px_outcome::declined: return PX_NEGATIVE;
    case px_outcome::no_answer: return PX_COMM_ERROR;
    case px_outcome::syntax: return PX_SYNTAX_ERROR;
    case px_outcome::duplicate: return PX_DUPLICATE_INVOICE;
    case px_outcome::bad_invoice: return PX_BAD_INVOICE;
    case px_outcome::sent_before: return PX_BAD_INVOICE;
    case px_outcome::unrecordable: return PX_DATA_PROBLEM;
    case px_outcome::unpackable: return PX_OS_BUG;
    case px_outcome::uninitialized: return PX_UNINITIALIZED;
    case px_outcome::no_resource: return PX_NO_RESOURCE;
    case px_outcome::system: return PX_SYSTEM_ERROR;
  }
  return PX_SYSTEM_ERROR;
}

/* The status an API number stands for (PX_BAD_INVOICE: bad_invoice); a
 * number the API does not give: system. */
constexpr px_outcome px_outcome_of(int code) {
  switch (code) {
    case PX_OK: return px_outcome::ok;
    case PX_NEGATIVE: return px_outcome::declined;
    case PX_COMM_ERROR: return px_outcome::no_answer;
    case PX_SYNTAX_ERROR: return px_outcome::syntax;
    case PX_DUPLICATE_INVOICE: return px_outcome::duplicate;
    case PX_BAD_INVOICE: return px_outcome::bad_invoice;
    case PX_DATA_PROBLEM: return px_outcome::unrecordable;
    case PX_OS_BUG: return px_outcome::unpackable;
    case PX_UNINITIALIZED: return px_outcome::uninitialized;
    case PX_NO_RESOURCE: return px_outcome::no_resource;
    default: return px_outcome::system;
  }
}

constexpr bool px_ok(px_outcome s) { return s == px_outcome::ok; }

#endif
