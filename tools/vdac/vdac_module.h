// The COM side of the virtual DAC: class factory, object counts and self-registration.
// The module's four exports (vdac_exports.cpp) are thin calls into these.
#pragma once

#include <atomic>

#include "platform/win_types.h"

extern std::atomic<long> g_vdac_objects;  // live driver objects and factories
extern std::atomic<long> g_vdac_locks;    // IClassFactory::LockServer

// DllGetClassObject for our class id only.
HRESULT vdacGetClassObject(REFCLSID clsid, REFIID iid, void** result);
bool vdacCanUnload();

// Writes HKCR\CLSID\{clsid} (InprocServer32 = module_path, ThreadingModel "Apartment")
// and HKLM\SOFTWARE\ASIO\kestrel_vdac (CLSID, Description). False when a key cannot be
// written; what was written is then removed again. The path is wide text, so a folder
// outside the ANSI code page reaches the registry as it is.
bool vdacRegister(const WCHAR* module_path);
// Removes what vdacRegister wrote; keys that are already gone are no failure.
bool vdacUnregister();
