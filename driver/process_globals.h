// Everything the driver keeps per process, in one place. The trace log and the current
// logging wrapper are the diagnostics' own (debug/).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win_types.h"

// Live class factories plus live driver objects; changed only by interlocked operations.
extern volatile LONG g_object_count;
// LockServer(TRUE) minus LockServer(FALSE).
extern volatile LONG g_lock_count;

// The output mode of the last start in this process (transition arming).
extern int32_t g_last_out_mode;

class asio_proxy_t;
// The proxy whose own buffers exist, null otherwise. ASIO callbacks carry no context, so
// the proxy's callbacks find their object here; one object streams at a time.
extern std::atomic<asio_proxy_t*> g_current_proxy;

// A companion that went quiet under a stream of this process (it announces its stream but
// writes nothing): every driver object of the process leaves it alone, and plays the host's
// own audio, until its ring's fill moves away from what it was then. Known by the name of
// its control block; host threads only (the loss reaches them through companion_lost).
void rememberQuietCompanion(const char* control_name, int32_t fill);
// True, with the fill of then, while the companion of that name is remembered as quiet.
bool quietCompanion(const char* control_name, int32_t* fill);
void forgetQuietCompanion(const char* control_name);
