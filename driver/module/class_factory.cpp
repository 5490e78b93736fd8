#include "driver/module/class_factory.h"

#include <new>

#include "driver/co_asio.h"
#include "platform/platform.h"

HRESULT coasio_server_t::create(REFIID riid, void** ppv) {
    HRESULT hr = E_UNEXPECTED;
    // A construction that threw left nothing behind; the factory turns it into E_OUTOFMEMORY.
    CoASIO* object = new (std::nothrow) CoASIO(nullptr, &hr);
    if (!object) return E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
        hr = object->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr)) return hr;
    }
    // The object never had a reference: destroy it directly.
    delete object;
    return hr;
}

void coasio_server_t::countFactory(int delta) {
    if (delta > 0) plat::InterlockedIncrement(&g_object_count);
    else plat::InterlockedDecrement(&g_object_count);
}

void coasio_server_t::lockServer(int delta) {
    if (delta > 0) plat::InterlockedIncrement(&g_lock_count);
    else plat::InterlockedDecrement(&g_lock_count);
}
