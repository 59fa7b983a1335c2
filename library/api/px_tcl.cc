// px_tcl: the Tcl binding of tola.so.  `load tola.so` runs Tola_Init,
// which registers fifteen commands named after the library's calls.  Each
// turns its words into one library call and the call's code and result
// text into a Tcl result and completion code.
//
// One session per interpreter lives in a cell shared by the interpreter's
// commands.  The cell is freed with the last of its commands; the session
// is closed when px_init is deleted (and so when the interpreter is), and
// when a second px_init replaces it.  Tcl symbols come from the loading
// interpreter; nothing here links libtcl.  No exception leaves a command.
#include <tcl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "px_api.h"
#include "tola.h"
#include "wbz_log.h"
#include "wbz_out.h"
#include "wbz_util.h"

extern "C" {

// The session cell of one interpreter.  `refs` counts the commands that
// hold the cell as client data; the last one to be deleted frees it.
typedef struct _px_tclData {
  void *sess;
  int refs;
} *px_tclData;

}  // extern "C"

namespace {

// Log identity of a Tcl session; wbz_log_ident points here after px_init.
char tcl_ident[256];

using Argv = const char **;

// Made while the library loads: said also when no memory is left.
const wbz::Text kOutOfMemory{wbz::Literal("status {error} text {out of memory}")};
const wbz::Text kLoaded{wbz::Literal("TOLA 3.3 2000/03/27 Tcl interface loaded.")};
const wbz::Text kNotLoaded{wbz::Literal("TOLA 3.3 failed to initialize.")};

// The interpreter's result: the one place a result is set.  Every value in
// it was shown by the writer.  TCL_VOLATILE has Tcl copy the text.
void result(Tcl_Interp *interp, const wbz::Text &text) {
  Tcl_SetResult(interp, const_cast<char *>(text.c_str()), TCL_VOLATILE);
}

// The session's result text, empty without a session.
wbz::Text text_of(px_tclData cell) { return px_text::of(static_cast<px_session>(cell->sess)); }

// Runs one command's body; nothing thrown reaches the interpreter.
template <class F>
int guarded(Tcl_Interp *interp, F &&body) {
  try {
    Tcl_ResetResult(interp);
    return body();
  } catch (...) {
    result(interp, kOutOfMemory);
    return TCL_ERROR;
  }
}

void usage(Tcl_Interp *interp, const char *name, wbz::Literal rest) {
  result(interp, wbz::text("usage: %s%s", name, rest));
}

void not_initialized(Tcl_Interp *interp) { result(interp, wbz::text("TOLA must be initialized before use.")); }

void close_session(px_tclData cell) {
  void *sess = cell->sess;
  cell->sess = nullptr;
  if (sess) px_done(sess);
}

void release(px_tclData cell) {
  if (--cell->refs == 0) std::unique_ptr<_px_tclData> owner(cell);
}

// "status {ok|error} invoice {INV} " and the text: px_new, px_add,
// px_delete.  `soft`: an error that still completes with TCL_OK.
int invoice_result(Tcl_Interp *interp, px_tclData cell, const char *invoice, int code, bool soft) {
  const wbz::Text inv = wbz::in_pair("%s", invoice);
  result(interp, code == 0 ? wbz::text("status {ok} invoice {%s} %s", inv, text_of(cell))
                           : wbz::text("status {error} invoice {%s} %s", inv, text_of(cell)));
  return code == 0 || soft ? TCL_OK : TCL_ERROR;
}

// The four moves that report the unknown-error form.
struct Move {
  int (*call)(void *, const char *);
  wbz::Literal type;  // "sale", ...
};

int move(Tcl_Interp *interp, px_tclData cell, int argc, Argv argv, const Move &m) {
  if (!cell->sess) {
    not_initialized(interp);
    return TCL_ERROR;
  }
  if (argc != 2) {
    usage(interp, argv[0], " invoice");
    return TCL_ERROR;
  }
  int code = m.call(cell->sess, argv[1]);
  const wbz::Text invoice = wbz::in_pair("%s", argv[1]);
  if (code == 0) {
    result(interp, wbz::text("type {%s} status {ok} invoice {%s}", m.type, invoice));
    return TCL_OK;
  }
  if (code == -2 || code == -3 || code == -4) {
    result(interp, wbz::text("invoice {%s} type {%s} status {error} %s", invoice, m.type, text_of(cell)));
    return TCL_OK;
  }
  result(interp, wbz::text("invoice {%s} type {%s} status {error} text {unknown error %d}", invoice, m.type, code));
  return TCL_ERROR;
}

// "status {error} text {<system error>}": code 128 of px_report and px_command.
void system_error(Tcl_Interp *interp, int error) {
  result(interp, wbz::text("status {error} text {%s}", wbz::in_pair("%s", px_debug_strerror(error))));
}

// A single state bit 1..128 for one of the eight state words, else 0.
int single_state(const char *word) {
  int s = px_str2stat(word);
  return s > 0 && s <= PX_STATE_BAD && (s & (s - 1)) == 0 ? s : 0;
}

// The decimal value at the start of a word (0 when none), within int.
int leading_int(const char *word) {
  long v = strtol(word, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

extern "C" {

static void px_tcl_cleanup(ClientData data) {
  auto cell = static_cast<px_tclData>(data);
  try {
    close_session(cell);
  } catch (...) {
  }
  release(cell);
}

static void px_tcl_release(ClientData data) { release(static_cast<px_tclData>(data)); }

static int px_tcl_init(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 2) {
      usage(interp, argv[0], " configname");
      return TCL_ERROR;
    }
    // A session already held is closed first: its effective user and
    // queues are given back before the new one is opened.
    close_session(cell);
    const char *name = argv[1];
    // Cleared first: a failure that leaves no reason shows no earlier one.
    px_initerror[0] = '\0';
    cell->sess = px_init(name);
    if (!cell->sess) {
      const wbz::Text why = px_text::init_error();
      result(interp, wbz::text("Unable to use configuration named '%s'.%s%s", name, why.empty() ? "" : " ", why));
      return TCL_ERROR;
    }
    wbz::copy(tcl_ident, wbz::text("TCL TOLA(%s)", name).str());
    wbz_log_ident = tcl_ident;
    result(interp, text_of(cell));
    return TCL_OK;
  });
}

static int px_tcl_done(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 1) {
      usage(interp, argv[0], "");
      return TCL_ERROR;
    }
    close_session(cell);
    return TCL_OK;
  });
}

static int px_tcl_new(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 2) {
      usage(interp, argv[0], " invoice");
      return TCL_ERROR;
    }
    int code = px_new(cell->sess, argv[1]);
    return invoice_result(interp, cell, argv[1], code, code == -3 || code == -4);
  });
}

static int px_tcl_add(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 4) {
      usage(interp, argv[0], " invoice argtype argval");
      return TCL_ERROR;
    }
    int code = px_add(cell->sess, argv[1], px_str2arg(argv[2]), argv[3]);
    return invoice_result(interp, cell, argv[1], code, code == -3);
  });
}

static int px_tcl_delete(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 2) {
      usage(interp, argv[0], " invoice");
      return TCL_ERROR;
    }
    int code = px_delete(cell->sess, argv[1]);
    return invoice_result(interp, cell, argv[1], code, code == -4);
  });
}

static int px_tcl_dauth(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 2) {
      usage(interp, argv[0], " invoice");
      return TCL_ERROR;
    }
    if (px_auth(cell->sess, argv[1]) == 0) {
      result(interp, wbz::text("type {auth} status {ok}"));
      return TCL_OK;
    }
    result(interp, wbz::text("invoice {%s} type {auth} status {error} %s", wbz::in_pair("%s", argv[1]), text_of(cell)));
    return TCL_ERROR;
  });
}

static int px_tcl_reverse(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] { return move(interp, cell, argc, argv, {px_reverse, "reverse"}); });
}

static int px_tcl_sale(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] { return move(interp, cell, argc, argv, {px_sale, "sale"}); });
}

static int px_tcl_return(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] { return move(interp, cell, argc, argv, {px_return, "return"}); });
}

static int px_tcl_void(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] { return move(interp, cell, argc, argv, {px_void, "void"}); });
}

static int px_tcl_status(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 2) {
      result(interp, wbz::text("usage: px_status invoice"));
      return TCL_ERROR;
    }
    if (!cell->sess) {
      not_initialized(interp);
      return TCL_ERROR;
    }
    px_status(cell->sess, argv[1]);
    result(interp, wbz::text("type {status} %s", text_of(cell)));
    return TCL_OK;
  });
}

static int px_tcl_count(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (!cell->sess) {
      not_initialized(interp);
      return TCL_ERROR;
    }
    if (argc == 1) {
      int total = px_count(cell->sess, PX_STATE_ALL);
      result(interp, wbz::text("type {count} total {%d} %s", total, text_of(cell)));
      return TCL_OK;
    }
    int mask = 0;
    for (int i = 1; i < argc; ++i) {
      int s = px_str2stat(argv[i]);
      if (s != PX_STATE_ALL && !single_state(argv[i])) {
        usage(interp, argv[0], " [[new|auth|ready|done|unauth|denied|review|bad|all]...]");
        return TCL_ERROR;
      }
      mask |= s;
    }
    result(interp, wbz::text("%d", px_count(cell->sess, mask)));
    return TCL_OK;
  });
}

static int px_tcl_lookup(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (!cell->sess) {
      not_initialized(interp);
      return TCL_ERROR;
    }
    if (argc != 3) {
      result(interp, wbz::text("usage: px_lookup type number"));
      return TCL_ERROR;
    }
    int state = single_state(argv[1]);
    if (!state) {
      usage(interp, argv[0], " auth|ready|done|unauth|denied|review|bad n");
      return TCL_ERROR;
    }
    int code = px_lookup(cell->sess, state, leading_int(argv[2]));
    result(interp, text_of(cell));
    return code == 0 ? TCL_OK : TCL_ERROR;
  });
}

static int px_tcl_report(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 2) {
      usage(interp, argv[0], "reptype");
      return TCL_ERROR;
    }
    int code = px_report(cell->sess, px_str2rep(argv[1]));
    int error = px_debug_error();  // before anything else can change errno
    if (code == 0) {
      result(interp, wbz::text("status {ok} %s", text_of(cell)));
      return TCL_OK;
    }
    if (code == PX_SYSTEM_ERROR) {
      system_error(interp, error);
      return TCL_OK;
    }
    if (code == -2) {
      result(interp, wbz::text("status {error} text {invalid report type}"));
      return TCL_OK;
    }
    result(interp, wbz::text("status {error} %s", text_of(cell)));
    return TCL_ERROR;
  });
}

static int px_tcl_command(ClientData data, Tcl_Interp *interp, int argc, Argv argv) {
  auto cell = static_cast<px_tclData>(data);
  return guarded(interp, [&] {
    if (argc != 3) {
      usage(interp, argv[0], "cmd argval");
      return TCL_ERROR;
    }
    const char *arg = argv[2][0] ? argv[2] : nullptr;  // an empty word: no argument
    int code = px_command(cell->sess, px_str2cmd(argv[1]), arg);
    int error = px_debug_error();
    if (code == 0) {
      result(interp, text_of(cell));
      return TCL_OK;
    }
    if (code == PX_SYSTEM_ERROR) {
      system_error(interp, error);
      return TCL_OK;
    }
    result(interp, wbz::text("status {error} %s", text_of(cell)));
    return TCL_ERROR;
  });
}

int Tola_Init(Tcl_Interp *interp) {
  struct Entry {
    const char *name;
    Tcl_CmdProc *proc;
  };
  static const Entry kCommands[] = {
      {"px_init", px_tcl_init},       {"px_done", px_tcl_done},     {"px_new", px_tcl_new},
      {"px_add", px_tcl_add},         {"px_delete", px_tcl_delete}, {"px_auth", px_tcl_dauth},
      {"px_reverse", px_tcl_reverse}, {"px_sale", px_tcl_sale},     {"px_return", px_tcl_return},
      {"px_void", px_tcl_void},       {"px_status", px_tcl_status}, {"px_count", px_tcl_count},
      {"px_lookup", px_tcl_lookup},   {"px_report", px_tcl_report}, {"px_command", px_tcl_command},
  };
  px_tclData cell = nullptr;
  try {
    cell = std::make_unique<_px_tclData>(_px_tclData{nullptr, 0}).release();
  } catch (...) {
    result(interp, kNotLoaded);
    return TCL_ERROR;
  }
  for (const Entry &e : kCommands) {
    // Only px_init closes the session when deleted; every command gives
    // back its hold on the cell.
    Tcl_CmdDeleteProc *del = e.proc == px_tcl_init ? px_tcl_cleanup : px_tcl_release;
    ++cell->refs;
    Tcl_CreateCommand(interp, e.name, e.proc, cell, del);
  }
  result(interp, kLoaded);
  return TCL_OK;
}

}  // extern "C"
