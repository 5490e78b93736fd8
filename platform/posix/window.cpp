#include "platform/platform.h"

namespace plat {

// No window system natively: dialogs have no owner.
HWND GetActiveWindow() { return nullptr; }

}  // namespace plat
