// The class factory of every in-process COM server in the tree (the driver, the virtual DAC,
// the test servers). What differs between them is the server's own part:
//
//   struct my_server_t {
//       // Makes one object and answers riid on it; *ppv is null on entry, aggregation has
//       // been refused already. Exceptions are caught and become E_OUTOFMEMORY.
//       static HRESULT create(REFIID riid, void** ppv);
//       // A factory comes (+1) or goes (-1): servers that count factories among their live
//       // objects for DllCanUnloadNow do it here.
//       static void countFactory(int delta);
//       // LockServer(TRUE) is +1, LockServer(FALSE) -1.
//       static void lockServer(int delta);
//   };
#pragma once

#include <atomic>
#include <new>

#include "platform/win_types.h"

namespace plat {

template <typename Server> class class_factory_t final : public IClassFactory {
  public:
    class_factory_t() { Server::countFactory(+1); }
    ~class_factory_t() { Server::countFactory(-1); }
    class_factory_t(const class_factory_t&) = delete;
    class_factory_t& operator=(const class_factory_t&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decision rests on the value the decrement produced, never on a second read.
        const ULONG count = refs_.fetch_sub(1) - 1;
        if (count == 0) delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        try {
            return Server::create(riid, ppv);
        } catch (...) {
            // Nothing may escape into the host.
            *ppv = nullptr;
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        Server::lockServer(lock ? +1 : -1);
        return S_OK;
    }

    // DllGetClassObject of a server of the one class own: a new factory answering iid.
    static HRESULT getClassObject(REFCLSID clsid, REFCLSID own, REFIID iid, void** result) {
        if (!result) return E_POINTER;
        *result = nullptr;
        if (clsid != own) return CLASS_E_CLASSNOTAVAILABLE;
        auto* factory = new (std::nothrow) class_factory_t();
        if (!factory) return E_OUTOFMEMORY;
        factory->AddRef();
        const HRESULT hr = factory->QueryInterface(iid, result);
        factory->Release();  // gone again unless iid was answered
        return hr;
    }

  private:
    std::atomic<ULONG> refs_{0};
};

}  // namespace plat
