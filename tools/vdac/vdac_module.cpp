/*
 * Creates driver objects for COM, counts what keeps the module loaded, and writes or removes its
 * registry entries. The class factory template takes vdac_server_t as its policy: create makes a
 * driver, while countFactory and lockServer move the two global counters that vdacCanUnload reads.
 * Registration goes through small helpers that turn registry results into bools, and a failure
 * part way is undone through vdacUnregister.
 */
#include "tools/vdac/vdac_module.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/class_factory.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "tools/vdac/vdac_api.h"
#include "tools/vdac/vdac_driver.h"

std::atomic<long> g_vdac_objects{0};
std::atomic<long> g_vdac_locks{0};

namespace {

// The driver object counted for DllCanUnloadNow.
class counted_vdac_t : public CoVirtualDAC {
  public:
    // The count rises in the body, after the base constructor has finished, so a constructor that
    // throws leaves it unchanged.
    explicit counted_vdac_t(const vdac_settings_t& s) : CoVirtualDAC(s) { ++g_vdac_objects; }
    ~counted_vdac_t() override { --g_vdac_objects; }
};

struct vdac_server_t {
    static HRESULT create(REFIID riid, void** ppv) {
        // Settings are read once, when the object is made.
        auto* dac = new (std::nothrow) counted_vdac_t(vdac_settings_t::loadUser());
        if (!dac) return E_OUTOFMEMORY;
        // If the interface is refused, the creation reference is the only one, so the Release
        // below ends the object and the caller gets just the error.
        const HRESULT hr = dac->QueryInterface(riid, ppv);
        dac->Release();  // the creation reference; QueryInterface holds its own
        return hr;
    }
    // Factories share the counter of the driver objects, so a host that holds only a factory still
    // keeps the module loaded.
    static void countFactory(int delta) { g_vdac_objects += delta; }
    static void lockServer(int delta) { g_vdac_locks += delta; }
};

bool setText(HKEY key, const char* name, const char* value) {
    // The size of a REG_SZ counts its NUL: "Apartment" is stored as 10 bytes. A null name sets the
    // key's default value.
    return plat::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                static_cast<DWORD>(std::strlen(value) + 1)) == ERROR_SUCCESS;
}

bool setWideText(HKEY key, const WCHAR* value) {
    size_t n = 0;
    while (value[n]) ++n;
    return plat::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                static_cast<DWORD>((n + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

bool createKey(HKEY root, const std::string& path, plat::unique_hkey& key) {
    return plat::RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, key.put(), nullptr) == ERROR_SUCCESS;
}

bool deleteKey(HKEY root, const std::string& path) {
    const LONG r = plat::RegDeleteKeyA(root, path.c_str());
    // The rollback in vdacRegister may ask for keys that were never written, so a missing key
    // counts as deleted.
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

}  // namespace

HRESULT vdacGetClassObject(REFCLSID clsid, REFIID iid, void** result) {
    return plat::class_factory_t<vdac_server_t>::getClassObject(clsid, kVdacClsid, iid, result);
}

bool vdacCanUnload() { return g_vdac_objects.load() == 0 && g_vdac_locks.load() == 0; }

namespace {

// Stops at the first failure and leaves earlier keys in place for vdacRegister to remove. The ASIO
// entry comes last, so the device is listed only once its class can be found.
bool writeRegistration(const WCHAR* module_path) {
    const std::string clsid_key = std::string("CLSID\\") + kVdacClsidText;
    plat::unique_hkey key;
    if (!createKey(HKEY_CLASSES_ROOT, clsid_key, key) || !setText(key.get(), nullptr, kVdacName))
        return false;
    if (!createKey(HKEY_CLASSES_ROOT, clsid_key + "\\InprocServer32", key) ||
        !setWideText(key.get(), module_path) ||
        !setText(key.get(), "ThreadingModel", "Apartment"))
        return false;
    if (!createKey(HKEY_LOCAL_MACHINE, kVdacAsioKey, key) ||
        !setText(key.get(), "CLSID", kVdacClsidText) ||
        !setText(key.get(), "Description", kVdacName))
        return false;
    return true;
}

}  // namespace

bool vdacRegister(const WCHAR* module_path) {
    // Refused before the registry is touched, so an existing registration survives a bad path.
    if (!module_path || !*module_path) return false;
    if (writeRegistration(module_path)) return true;
    // Half a registration would list a device no host can open.
    vdacUnregister();
    return false;
}

bool vdacUnregister() {
    const std::string clsid_key = std::string("CLSID\\") + kVdacClsidText;
    // RegDeleteKey does not remove a key that has subkeys, so InprocServer32 goes before its
    // parent. Below, each call stands left of "&& ok", so a failure does not skip the remaining
    // deletions.
    bool ok = deleteKey(HKEY_CLASSES_ROOT, clsid_key + "\\InprocServer32");
    ok = deleteKey(HKEY_CLASSES_ROOT, clsid_key) && ok;
    ok = deleteKey(HKEY_LOCAL_MACHINE, kVdacAsioKey) && ok;
    return ok;
}
