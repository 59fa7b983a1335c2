// The processor and modem simulators for tests: one include for all.
//   sim_link.h     host scripts, framing helpers (sim::frame), sim::Link
//   sim_memline.h  in-memory line with a virtual clock (engine comm functions)
//   sim_memcalls.h a fresh in-memory line for each call the engine places
//   sim_pty.h      pseudo-terminal reached as /dev/ttyTOLA<unique>
//   sim_modem.h    Hayes modem and SprintNet PAD on a pseudo-terminal
//   sim_tcp.h      host on 127.0.0.1, 7-bit even parity or raw
//   sim_enq.h      the ENQ-invited request and reply dialogue of a host
//   sim_dialdemo.h the dialdemo processor's host script
//   sim_utf.h      the UTF processor's host script
//   sim_vital.h    the VITAL processor's host script
//   sim_rbank.h    the Royal Bank host script
//   sim_mapp.h     the MAPP processor's host script
//   sim_ndc.h      the NDC processor's host script
//   sim_swach.h    the SWACH processor's host script
//   sim_southp.h   the South Platform processor's host script
//   sim_etc.h      the ETC+ processor's host script
//   sim_stale.h    replies that outlive their request, around any host
#ifndef SIM_H
#define SIM_H

#include "sim_dialdemo.h"
#include "sim_enq.h"
#include "sim_etc.h"
#include "sim_fdlink.h"
#include "sim_link.h"
#include "sim_memcalls.h"
#include "sim_mapp.h"
#include "sim_memline.h"
#include "sim_modem.h"
#include "sim_ndc.h"
#include "sim_pty.h"
#include "sim_southp.h"
#include "sim_stale.h"
#include "sim_rbank.h"
#include "sim_swach.h"
#include "sim_tcp.h"
#include "sim_utf.h"
#include "sim_vital.h"

#endif
