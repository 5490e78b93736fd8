/*
 * Forwards the query for the calling thread's active window to user32.
 */
#include "platform/platform.h"

namespace plat {

HWND GetActiveWindow() { return ::GetActiveWindow(); }

}  // namespace plat
