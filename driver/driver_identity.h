// Who the driver is to COM, to hosts and to the registry.
#pragma once

#include "config/driver_settings.h"  // kDriverName, the key of our settings too
#include "platform/win_types.h"

// The class identifier of the driver; hosts also use it as the interface identifier of IASIO.
extern const CLSID driver_clsid;

// 32-bit hosts load a 32-bit module of its own name, installed beside the 64-bit one.
#if defined(_WIN32) && !defined(_WIN64)
inline constexpr char kModuleFileName[] = "kestrel_link_x86.dll";
#else
inline constexpr char kModuleFileName[] = "kestrel_link_x64.dll";
#endif
