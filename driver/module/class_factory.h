// The module's COM surface: the class factory that makes CoASIO objects and the two counters
// that decide whether the module may be unloaded.
#pragma once

#include "driver/process_globals.h"
#include "platform/class_factory.h"
#include "platform/win_types.h"

// The driver's part of its class factory: CoASIO objects, factories counted in
// g_object_count, LockServer in g_lock_count.
struct coasio_server_t {
    static HRESULT create(REFIID riid, void** ppv);
    static void countFactory(int delta);
    static void lockServer(int delta);
};

using CoASIOClassFactory = plat::class_factory_t<coasio_server_t>;

// The four exports (defined in exports.cpp); declared here so the tests call them directly.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* result);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
