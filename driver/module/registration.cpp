#include "driver/module/registration.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "driver/driver_identity.h"
#include "platform/handles.h"
#include "platform/platform.h"

namespace {

using Key = plat::unique_hkey;

bool keyExists(HKEY root, const char* path) {
    Key key;
    return plat::RegOpenKeyA(root, path, key.put()) == ERROR_SUCCESS;
}

void setString(HKEY key, const char* value_name, const char* text) {
    // The NUL is part of the stored size.
    plat::RegSetValueExA(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                         static_cast<DWORD>(std::strlen(text) + 1));
}

// What the common start of both operations yields.
struct module_identity_t {
    char path[kModulePathSize];
    char clsid_text[kClsidTextSize];
};

int32_t identify(REFCLSID clsid, const char* module_file_name, module_identity_t* id) {
    HMODULE module = plat::GetModuleHandleA(module_file_name);
    if (!module) return kRegModuleNotFound;
    std::memset(id->path, 0, sizeof(id->path));
    const DWORD length =
        plat::GetModuleFileNameA(module, id->path, static_cast<DWORD>(sizeof(id->path)));
    // A path cut short at the buffer's end would register a file that does not exist.
    if (length == 0 || length >= sizeof(id->path) || id->path[0] == '\0')
        return kRegEmptyModulePath;
    id->path[sizeof(id->path) - 1] = '\0';
    plat::CharLowerA(id->path);

    LPOLESTR wide = nullptr;
    if (FAILED(plat::StringFromCLSID(clsid, &wide)) || !wide) return kRegClsidNotRendered;
    const int converted =
        plat::WideCharToMultiByte(CP_ACP, 0, wide, -1, id->clsid_text,
                                  static_cast<int>(sizeof(id->clsid_text)), nullptr, nullptr);
    plat::CoTaskMemFree(wide);
    if (converted <= 0) return kRegClsidNotConverted;
    id->clsid_text[sizeof(id->clsid_text) - 1] = '\0';
    return 0;
}

// The module path stored under InprocServer32, lower-cased; false when it cannot be read.
// It is outside input: only a string value that fits our buffer with its NUL is taken.
bool readStoredPath(const char* inproc_path, char (&path)[kModulePathSize]) {
    Key key;
    if (plat::RegOpenKeyA(HKEY_CLASSES_ROOT, inproc_path, key.put()) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD size = 0;
    if (plat::RegQueryValueExA(key.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    if (size > kModulePathSize) return false;  // a longer path is not read back
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::memset(path, 0, sizeof(path));
    size = static_cast<DWORD>(sizeof(path));
    if (plat::RegQueryValueExA(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path),
                               &size) != ERROR_SUCCESS)
        return false;
    // No NUL inside the buffer means no string we could compare.
    if (std::memchr(path, '\0', sizeof(path)) == nullptr) return false;
    plat::CharLowerA(path);
    return true;
}

// A key of the tree with the handle its children were opened through; parent is the handle
// of an entry further on in the list (or the caller's), which outlives this one.
struct key_entry_t {
    HKEY parent;
    Key self;
    char name[kSubkeyNameSize];
};

// The registry itself stops at 512 levels; a hive that claims more is not walked further.
constexpr int kMaxDepth = 512;

void collectTree(HKEY parent, const char* name, int depth, std::vector<key_entry_t>& list) {
    if (depth > kMaxDepth) return;
    Key self;
    if (plat::RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, self.put()) != ERROR_SUCCESS) return;
    // Nothing is deleted while collecting, so the indices stay valid.
    for (DWORD index = 0;; ++index) {
        char child[kSubkeyNameSize] = {};
        if (plat::RegEnumKeyA(self.get(), index, child, static_cast<DWORD>(sizeof(child))) !=
            ERROR_SUCCESS)
            break;
        child[sizeof(child) - 1] = '\0';
        collectTree(self.get(), child, depth + 1, list);
    }
    key_entry_t entry{parent, std::move(self), {}};
    std::snprintf(entry.name, sizeof(entry.name), "%s", name);
    list.push_back(std::move(entry));
}

int32_t registerModule(const module_identity_t& id) {
    char clsid_path[kSubkeyNameSize];
    char inproc_path[kSubkeyNameSize];
    char driver_path[kSubkeyNameSize];
    std::snprintf(clsid_path, sizeof(clsid_path), "%s\\%s", "CLSID", id.clsid_text);
    std::snprintf(inproc_path, sizeof(inproc_path), "%s\\%s\\%s", "CLSID", id.clsid_text,
                  "InprocServer32");
    std::snprintf(driver_path, sizeof(driver_path), "%s\\%s\\%s", "SOFTWARE", "ASIO", kDriverName);

    // Our own earlier registration from the same path is left as it is.
    bool same_path = false;
    if (keyExists(HKEY_CLASSES_ROOT, clsid_path)) {
        char stored[kModulePathSize];
        same_path = readStoredPath(inproc_path, stored) && std::strcmp(stored, id.path) == 0;
        if (!same_path) delete_key_tree(HKEY_CLASSES_ROOT, "CLSID", id.clsid_text);
    }
    if (!same_path) {
        Key clsid_key;
        if (plat::RegCreateKeyA(HKEY_CLASSES_ROOT, clsid_path, clsid_key.put()) == ERROR_SUCCESS)
            setString(clsid_key.get(), nullptr, kDriverName);
        Key inproc_key;
        if (plat::RegCreateKeyA(HKEY_CLASSES_ROOT, inproc_path, inproc_key.put()) ==
            ERROR_SUCCESS) {
            setString(inproc_key.get(), nullptr, id.path);
            setString(inproc_key.get(), "ThreadingModel", "Apartment");
        }
    }

    // The driver's entry always starts afresh.
    if (!keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO")) {
        create_subkey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    } else if (keyExists(HKEY_LOCAL_MACHINE, driver_path)) {
        delete_key_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", kDriverName);
    }
    Key driver_key;
    if (plat::RegCreateKeyA(HKEY_LOCAL_MACHINE, driver_path, driver_key.put()) == ERROR_SUCCESS) {
        setString(driver_key.get(), "CLSID", id.clsid_text);
        setString(driver_key.get(), "Description", kDriverName);
    }
    return 0;
}

int32_t unregisterModule(const module_identity_t& id) {
    char clsid_path[kSubkeyNameSize];
    char driver_path[kSubkeyNameSize];
    std::snprintf(clsid_path, sizeof(clsid_path), "%s\\%s", "CLSID", id.clsid_text);
    std::snprintf(driver_path, sizeof(driver_path), "%s\\%s\\%s", "SOFTWARE", "ASIO", kDriverName);
    if (keyExists(HKEY_CLASSES_ROOT, clsid_path))
        delete_key_tree(HKEY_CLASSES_ROOT, "CLSID", id.clsid_text);
    if (!keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO")) return 0;
    if (keyExists(HKEY_LOCAL_MACHINE, driver_path))
        delete_key_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", kDriverName);
    return 0;
}

}  // namespace

int32_t register_driver_module(REFCLSID clsid, const char* module_file_name) {
    module_identity_t id;
    if (const int32_t error = identify(clsid, module_file_name, &id)) return error;
    return registerModule(id);
}

int32_t unregister_driver_module(REFCLSID clsid, const char* module_file_name) {
    module_identity_t id;
    if (const int32_t error = identify(clsid, module_file_name, &id)) return error;
    return unregisterModule(id);
}

int32_t register_driver(REFCLSID clsid) { return register_driver_module(clsid, kModuleFileName); }

int32_t unregister_driver(REFCLSID clsid) {
    return unregister_driver_module(clsid, kModuleFileName);
}

int32_t create_subkey(HKEY root, const char* parent_path, const char* name) {
    char path[2 * kSubkeyNameSize];
    std::snprintf(path, sizeof(path), "%s\\%s", parent_path, name);
    if (keyExists(root, path)) return 0;
    Key parent;
    if (plat::RegOpenKeyA(root, parent_path, parent.put()) != ERROR_SUCCESS) return -1;
    Key child;
    if (plat::RegCreateKeyA(parent.get(), name, child.put()) != ERROR_SUCCESS) return -1;
    return 0;
}

int32_t delete_key_tree(HKEY root, const char* parent_path, const char* name) {
    Key parent;
    if (plat::RegOpenKeyA(root, parent_path, parent.put()) != ERROR_SUCCESS) return -1;
    std::vector<key_entry_t> list;
    collectTree(parent.get(), name, 0, list);
    // Every key stands after its descendants, and its parent's handle stays open until the
    // parent's own entry comes.
    for (key_entry_t& entry : list) {
        entry.self.reset();
        plat::RegDeleteKeyA(entry.parent, entry.name);
    }
    return list.empty() ? -1 : 0;
}
