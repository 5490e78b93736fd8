// The module's COM surface: the class factory that makes CoASIO objects and the two counters
// that decide whether the module may be unloaded.
#pragma once

#include <atomic>

#include "driver/process_globals.h"
#include "platform/win_types.h"

class CoASIOClassFactory final : public IClassFactory {
public:
    CoASIOClassFactory();   // count 0, raises g_object_count
    ~CoASIOClassFactory();  // lowers g_object_count
    CoASIOClassFactory(const CoASIOClassFactory&) = delete;
    CoASIOClassFactory& operator=(const CoASIOClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    std::atomic<ULONG> ref_count_{0};
};

// The four exports (defined in exports.cpp); declared here so the tests call them directly.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* result);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();
