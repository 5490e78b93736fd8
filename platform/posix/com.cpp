// Native COM: just enough of it for in-process servers. A class is found first among the
// class objects registered in this process, then through
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, whose default value names a shared library
// that exports DllGetClassObject, as a Windows host finds a driver.
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#include "platform/guid_text.h"
#include "platform/handles.h"
#include "platform/platform.h"

namespace plat {
namespace {

constexpr HRESULT kModNotFound = static_cast<HRESULT>(0x8007007E);  // from ERROR_MOD_NOT_FOUND
constexpr size_t kMaxLibraryPath = 4096;

struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    IUnknown* factory;
    DWORD flags;
};

struct ClassTable {
    std::mutex mutex;
    std::vector<ClassEntry> entries;
    DWORD next_cookie = 1;
};

ClassTable& classes() {
    static ClassTable* t = new ClassTable;  // lives as long as any registered factory
    return *t;
}

thread_local int t_com_inits = 0;

// The registered factory for clsid with one reference for the caller, or null.
IUnknown* registeredFactory(REFCLSID clsid) {
    ClassTable& t = classes();
    std::lock_guard<std::mutex> g(t.mutex);
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
        if (it->clsid != clsid) continue;
        IUnknown* f = it->factory;
        if (it->flags == REGCLS_SINGLEUSE) {
            t.entries.erase(it);  // its table reference goes to the caller
        } else {
            f->AddRef();
        }
        return f;
    }
    return nullptr;
}

// Windows finds a file whatever the case of its name, and a driver's registration stores
// its module path lower-cased: a stored path that does not exist as written is found folder
// by folder, each name compared without ASCII case (the first match). Unchanged when some
// folder holds no such name.
std::string resolveAnyCase(const char* path) {
    if (path[0] != '/') return path;
    std::string out;
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        const char* end = std::strchr(p, '/');
        if (!end) end = p + std::strlen(p);
        if (end == p) break;
        const std::string part(p, end);
        std::string next = out + "/" + part;
        struct stat st;
        if (stat(next.c_str(), &st) != 0) {
            DIR* dir = opendir(out.empty() ? "/" : out.c_str());
            if (!dir) return path;
            bool found = false;
            while (const dirent* e = readdir(dir)) {
                if (strcasecmp(e->d_name, part.c_str()) == 0) {
                    next = out + "/" + e->d_name;
                    found = true;
                    break;
                }
            }
            closedir(dir);
            if (!found) return path;
        }
        out = next;
        p = end;
    }
    return out.empty() ? path : out;
}

HRESULT libraryFactory(REFCLSID clsid, IClassFactory** factory) {
    char text[39];
    guidToString(clsid, text);
    char path[64];
    memcpy(path, "CLSID\\", 6);
    memcpy(path + 6, text, 38);
    memcpy(path + 44, "\\InprocServer32", 16);
    unique_hkey key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    std::vector<char> library(kMaxLibraryPath + 1, 0);
    DWORD type = 0, size = kMaxLibraryPath;
    if (RegQueryValueExA(key.get(), nullptr, nullptr, &type,
                         reinterpret_cast<BYTE*>(library.data()), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || library[0] == 0)
        return REGDB_E_CLASSNOTREG;
    // Libraries stay loaded for the life of the process: objects they made may still be
    // alive anywhere, and DllCanUnloadNow is not worth the risk here.
    void* lib = dlopen(library.data(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const std::string found = resolveAnyCase(library.data());
        if (found != library.data()) lib = dlopen(found.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!lib) return kModNotFound;
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto entry = reinterpret_cast<GetClassObject>(dlsym(lib, "DllGetClassObject"));
    if (!entry) return CO_E_ERRORINDLL;
    void* f = nullptr;
    HRESULT hr = entry(clsid, IID_IClassFactory, &f);
    if (FAILED(hr)) return hr;
    if (!f) return E_UNEXPECTED;
    *factory = static_cast<IClassFactory*>(f);
    return S_OK;
}

}  // namespace

HRESULT CoInitialize(LPVOID) { return t_com_inits++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
    if (t_com_inits > 0) --t_com_inits;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD cls_context, REFIID iid,
                         LPVOID* result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (!(cls_context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    IClassFactory* factory = nullptr;
    if (IUnknown* registered = registeredFactory(clsid)) {
        void* f = nullptr;
        HRESULT hr = registered->QueryInterface(IID_IClassFactory, &f);
        registered->Release();
        if (FAILED(hr) || !f) return FAILED(hr) ? hr : E_NOINTERFACE;
        factory = static_cast<IClassFactory*>(f);
    } else if (HRESULT hr = libraryFactory(clsid, &factory); FAILED(hr)) {
        return hr;
    }
    HRESULT hr = factory->CreateInstance(outer, iid, result);
    factory->Release();
    if (FAILED(hr)) *result = nullptr;
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD, DWORD flags,
                              LPDWORD cookie) {
    if (!factory || !cookie) return E_INVALIDARG;
    ClassTable& t = classes();
    factory->AddRef();
    std::lock_guard<std::mutex> g(t.mutex);
    *cookie = t.next_cookie++;
    t.entries.push_back({*cookie, clsid, factory, flags});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown* f = nullptr;
    {
        ClassTable& t = classes();
        std::lock_guard<std::mutex> g(t.mutex);
        for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
            if (it->cookie == cookie) {
                f = it->factory;
                t.entries.erase(it);
                break;
            }
    }
    if (!f) return CO_E_OBJNOTREG;
    f->Release();  // outside the lock: the factory may run anything on its last release
    return S_OK;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text) return E_INVALIDARG;
    auto* s = static_cast<OLECHAR*>(malloc(sizeof(OLECHAR) * (detail::kGuidTextLength + 1)));
    *text = s;
    if (!s) return E_OUTOFMEMORY;
    detail::formatGuid(clsid, [&](int i, char c) { s[i] = static_cast<OLECHAR>(c); });
    s[detail::kGuidTextLength] = 0;
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid) return E_INVALIDARG;
    if (!text) {  // as ole32 does
        *clsid = GUID_NULL;
        return S_OK;
    }
    size_t len = 0;
    while (len <= static_cast<size_t>(detail::kGuidTextLength) && text[len]) ++len;
    GUID g;
    if (!detail::parseGuid(
            [&](int i) -> OLECHAR { return static_cast<size_t>(i) < len ? text[i] : 0; }, &g))
        return CO_E_CLASSSTRING;
    *clsid = g;
    return S_OK;
}

void CoTaskMemFree(LPVOID p) { free(p); }

LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }

}  // namespace plat
