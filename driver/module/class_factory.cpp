#include "driver/module/class_factory.h"

#include <new>

#include "driver/co_asio.h"
#include "platform/platform.h"

CoASIOClassFactory::CoASIOClassFactory() { plat::InterlockedIncrement(&g_object_count); }

CoASIOClassFactory::~CoASIOClassFactory() { plat::InterlockedDecrement(&g_object_count); }

HRESULT CoASIOClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CoASIOClassFactory::AddRef() { return ref_count_.fetch_add(1) + 1; }

ULONG CoASIOClassFactory::Release() {
    // The decision rests on the value the decrement produced, never on a second read.
    const ULONG count = ref_count_.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
}

HRESULT CoASIOClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT hr = E_UNEXPECTED;
    CoASIO* object = nullptr;
    try {
        object = new (std::nothrow) CoASIO(nullptr, &hr);
    } catch (...) {
        // Nothing may escape into the host; a construction that threw left nothing behind.
        return E_OUTOFMEMORY;
    }
    if (!object) return E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
        hr = object->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr)) return hr;
    }
    // The object never had a reference: destroy it directly.
    delete object;
    return hr;
}

HRESULT CoASIOClassFactory::LockServer(BOOL lock) {
    if (lock)
        plat::InterlockedIncrement(&g_lock_count);
    else
        plat::InterlockedDecrement(&g_lock_count);
    return S_OK;
}
