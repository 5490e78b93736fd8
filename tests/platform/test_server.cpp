// A COM in-process server of one class, ITestThing, with self-registration under
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 like a driver's.
#include <cstring>
#include <new>

#include "platform/class_factory.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "tests/platform/test_server.h"

namespace {

// Serves one COM class from a loadable library and writes its own registry entry. A host asks
// DllGetClassObject for a factory, the factory template calls test_server_t::create, and each
// Thing lives by its own reference count. Constructor and destructor keep g_objects, which
// DllCanUnloadNow reads to answer whether the library may go. Registration and removal build the
// same key path through clsidKey.
volatile LONG g_objects = 0;

class Thing : public ITestThing {
  public:
    Thing() { plat::InterlockedIncrement(&g_objects); }
    virtual ~Thing() { plat::InterlockedDecrement(&g_objects); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (iid == IID_IUnknown || iid == kTestThingIid) {
            *ppv = static_cast<ITestThing*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return plat::InterlockedIncrement(&refs_); }
    // The result comes from the local n, since refs_ is gone once the object has deleted itself.
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = plat::InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }
    int STDMETHODCALLTYPE magic() override { return kTestThingMagic; }
    HRESULT STDMETHODCALLTYPE selfRegister() override;

  private:
    // A new object starts with one reference, which belongs to its creator.
    volatile LONG refs_ = 1;
};

// Only the objects count for DllCanUnloadNow, not the factories.
struct test_server_t {
    // The creator's reference is dropped after the query. On success the count goes 1, 2, 1 and
    // the caller holds the last one; for an unknown interface it goes 1, 0 and the object is
    // deleted here.
    static HRESULT create(REFIID iid, void** ppv) {
        auto* t = new (std::nothrow) Thing;
        if (!t) return E_OUTOFMEMORY;
        const HRESULT hr = t->QueryInterface(iid, ppv);
        t->Release();
        return hr;
    }
    static void countFactory(int) {}
    static void lockServer(int) {}
};

// The text takes 6 characters for the prefix, 38 for the braced GUID and a NUL, 45 of the 64.
bool clsidKey(char (&path)[64]) {
    char text[39];
    plat::guidToString(kTestServerClsid, text);
    strcpy(path, "CLSID\\");
    strcat(path, text);
    return true;
}

}  // namespace

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    return plat::class_factory_t<test_server_t>::getClassObject(clsid, kTestServerClsid, iid, ppv);
}

extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT STDMETHODCALLTYPE DllRegisterServer() {
    // Looked up by file name, because a null module would give the program's path instead of the
    // library's.
    HMODULE self = plat::GetModuleHandleA(KL_TEST_SERVER_FILE);
    char path[360];
    if (!self || !plat::GetModuleFileNameA(self, path, sizeof path)) return E_UNEXPECTED;
    char key_path[64];
    clsidKey(key_path);
    plat::unique_hkey key, server;
    if (plat::RegCreateKeyA(HKEY_CLASSES_ROOT, key_path, key.put()) != ERROR_SUCCESS ||
        plat::RegCreateKeyA(key.get(), "InprocServer32", server.put()) != ERROR_SUCCESS)
        return E_UNEXPECTED;
    const char both[] = "Both";
    if (plat::RegSetValueExA(server.get(), nullptr, 0, REG_SZ, reinterpret_cast<BYTE*>(path),
                             static_cast<DWORD>(strlen(path) + 1)) != ERROR_SUCCESS ||
        plat::RegSetValueExA(server.get(), "ThreadingModel", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(both), sizeof both) != ERROR_SUCCESS)
        return E_UNEXPECTED;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Thing::selfRegister() { return DllRegisterServer(); }

extern "C" HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
    char key_path[64];
    clsidKey(key_path);
    plat::unique_hkey key;
    // A key that can't be opened counts as already removed, so unregistering twice succeeds.
    if (plat::RegOpenKeyA(HKEY_CLASSES_ROOT, key_path, key.put()) != ERROR_SUCCESS) return S_OK;
    // The subkey goes first, as RegDeleteKeyA refuses a key that still has children, and the
    // handle is closed before its key is deleted.
    plat::RegDeleteKeyA(key.get(), "InprocServer32");
    key.reset();
    return plat::RegDeleteKeyA(HKEY_CLASSES_ROOT, key_path) == ERROR_SUCCESS ? S_OK : E_UNEXPECTED;
}
