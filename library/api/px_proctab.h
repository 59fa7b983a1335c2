/* px_proctab: the library's table of processors — the ClearingProtocol
 * name and its validation set-up — and the processor numbers, named once.
 * The table is the library's column of the one list of processors
 * (px_processors.h); the engine's table of engine set-ups (px_engtab.h) is
 * made from the same list, and this one never names an engine symbol, so
 * a program that links only the library never reaches the engine. */
#ifndef PX_PROCTAB_H
#define PX_PROCTAB_H

#include "px_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Processor numbers (the session's `protocol`).  NOVA over TCP/IP and foo
 * have numbers of their own in the engine's set-ups; the library's
 * validation set-ups give them NOVA's and demo's. */
enum px_protocol_number {
  PX_PROTO_ETC = 1,
  PX_PROTO_MAPP = 2,
  PX_PROTO_SCAN = 3,
  PX_PROTO_TELECHECK = 4,
  PX_PROTO_DEMO = 5, /* demo and demc */
  PX_PROTO_VITAL = 6,
  PX_PROTO_SWACH = 7,
  PX_PROTO_RBANK = 8,
  PX_PROTO_UTF = 9,
  PX_PROTO_FOO = 10, /* engine only */
  PX_PROTO_NOVA = 12,
  PX_PROTO_NDC = 13,
  PX_PROTO_NOVATCP = 14, /* engine only */
  PX_PROTO_SOUTHP = 15,
  PX_PROTO_NASH = 17,
  PX_PROTO_DIALDEMO = 18
};

typedef void (*px_setup_fn)(px_session sess);

typedef struct px_processor {
  const char *name;      /* ClearingProtocol value, compared ignoring case */
  px_setup_fn val_setup; /* validators and command handlers */
} px_processor;

/* The first row whose name matches, or null. */
const px_processor *px_processor_find(const char *name);

/* Row i of the table (0 ..), or null past its end. */
const px_processor *px_processor_at(int i);

#ifdef __cplusplus
}
#endif

#endif
