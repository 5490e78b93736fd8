// Who the driver is to COM, to hosts and to the registry.
#pragma once

#include "config/driver_settings.h"  // kDriverName, the key of our settings too
#include "platform/win_types.h"

// The class identifier of the driver; hosts also use it as the interface identifier of IASIO.
extern const CLSID driver_clsid;

inline constexpr char kModuleFileName[] = "kestrel_link_x64.dll";
