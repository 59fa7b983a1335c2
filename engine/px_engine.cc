// px_engine: the stop flag shared by the engine and the programs.
#include "px_engine.h"

#include "px_engine_testhook.h"

extern "C" {

volatile sig_atomic_t px_engine_stop = 0;
px_engine_testhook_fn px_engine_testhook = nullptr;

void px_engine_request_stop(void) { px_engine_stop = 1; }

}  // extern "C"
