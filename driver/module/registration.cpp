#include "driver/module/registration.h"

#include <cstdio>
#include <cstring>
#include <string>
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

// Only a key the registry says is not there counts as one this call makes: a key we may not
// open could be someone else's, and an undo must never delete it.
bool keyMissing(HKEY root, const char* path) {
    Key key;
    return plat::RegOpenKeyA(root, path, key.put()) == ERROR_FILE_NOT_FOUND;
}

LONG setString(HKEY key, const char* value_name, const char* text) {
    // The NUL is part of the stored size.
    return plat::RegSetValueExA(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                static_cast<DWORD>(std::strlen(text) + 1));
}

size_t wideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

bool wideEqual(const WCHAR* a, const WCHAR* b) {
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

LONG setWideString(HKEY key, const WCHAR* text) {
    return plat::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                static_cast<DWORD>((wideLength(text) + 1) * sizeof(WCHAR)));
}

// What the common start of both operations yields. The path is wide: a folder name outside
// the ANSI code page would reach the registry with '?' in it, and no host could load us.
struct module_identity_t {
    WCHAR path[kModulePathSize];
    char clsid_text[kClsidTextSize];
};

int32_t identify(REFCLSID clsid, const char* module_file_name, module_identity_t* id) {
    HMODULE module = plat::GetModuleHandleA(module_file_name);
    if (!module) return kRegModuleNotFound;
    std::memset(id->path, 0, sizeof(id->path));
    const DWORD length = plat::GetModuleFileNameW(module, id->path, kModulePathSize);
    // A path cut short at the buffer's end would register a file that does not exist.
    if (length == 0 || length >= kModulePathSize || id->path[0] == 0) return kRegEmptyModulePath;
    id->path[kModulePathSize - 1] = 0;
    plat::CharLowerW(id->path);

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
bool readStoredPath(const char* inproc_path, WCHAR (&path)[kModulePathSize]) {
    Key key;
    if (plat::RegOpenKeyA(HKEY_CLASSES_ROOT, inproc_path, key.put()) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD size = 0;
    if (plat::RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    if (size > sizeof(path)) return false;  // a longer path is not read back
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::memset(path, 0, sizeof(path));
    size = static_cast<DWORD>(sizeof(path));
    if (plat::RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path),
                               &size) != ERROR_SUCCESS)
        return false;
    // No NUL inside the buffer means no string we could compare.
    bool terminated = false;
    for (const WCHAR c : path) terminated = terminated || c == 0;
    if (!terminated) return false;
    plat::CharLowerW(path);
    return true;
}

// The registry itself stops at 512 levels; a hive that claims more is not walked further.
constexpr int kMaxDepth = 512;

// A key of the tree with the handle its children were opened through; parent is the handle
// of an entry further on in the list (or the caller's), which outlives this one.
struct key_entry_t {
    HKEY parent;
    Key self;
    char name[kSubkeyNameSize];
};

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

// Deletes parent_path\name below root, children before parents. The first refused deletion
// is the result; the rest are still tried, and a key already gone is no failure.
LONG deleteTree(HKEY root, const char* parent_path, const char* name, bool* deleted_any) {
    *deleted_any = false;
    Key parent;
    if (const LONG r = plat::RegOpenKeyA(root, parent_path, parent.put()); r != ERROR_SUCCESS)
        return r;
    std::vector<key_entry_t> list;
    collectTree(parent.get(), name, 0, list);
    // Every key stands after its descendants, and its parent's handle stays open until the
    // parent's own entry comes.
    LONG first_error = ERROR_SUCCESS;
    for (key_entry_t& entry : list) {
        entry.self.reset();
        const LONG r = plat::RegDeleteKeyA(entry.parent, entry.name);
        if (r == ERROR_SUCCESS) *deleted_any = true;
        else if (r != ERROR_FILE_NOT_FOUND && first_error == ERROR_SUCCESS) first_error = r;
    }
    return first_error;
}

// A copy of a key tree, to be put back when a later step fails. Values go through the wide
// calls so that a path outside the code page comes back as it was.
struct value_copy_t {
    std::vector<WCHAR> name;  // with its NUL
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct key_copy_t {
    std::string name;
    std::vector<value_copy_t> values;
    std::vector<key_copy_t> children;
};

constexpr DWORD kMaxValueName = 16384;  // characters with the NUL, the registry's own limit

LONG copyTree(HKEY parent, const char* name, int depth, key_copy_t* copy) {
    if (depth > kMaxDepth) return ERROR_SUCCESS;
    Key self;
    if (const LONG r = plat::RegOpenKeyExA(parent, name, 0, KEY_READ, self.put());
        r != ERROR_SUCCESS)
        return r;
    copy->name = name;
    std::vector<WCHAR> value_name(kMaxValueName);
    for (DWORD index = 0;; ++index) {
        value_copy_t value;
        DWORD name_size = kMaxValueName;
        DWORD data_size = 0;
        LONG r = plat::RegEnumValueW(self.get(), index, value_name.data(), &name_size, nullptr,
                                     &value.type, nullptr, &data_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) return r;
        value.data.resize(data_size);
        name_size = kMaxValueName;
        r = plat::RegEnumValueW(self.get(), index, value_name.data(), &name_size, nullptr,
                                &value.type, value.data.data(), &data_size);
        if (r != ERROR_SUCCESS) return r;
        value.data.resize(data_size);
        value.name.assign(value_name.begin(), value_name.begin() + name_size);
        value.name.push_back(0);
        copy->values.push_back(std::move(value));
    }
    for (DWORD index = 0;; ++index) {
        char child[kSubkeyNameSize] = {};
        const LONG r =
            plat::RegEnumKeyA(self.get(), index, child, static_cast<DWORD>(sizeof(child)));
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) return r;
        copy->children.emplace_back();
        if (const LONG c = copyTree(self.get(), child, depth + 1, &copy->children.back());
            c != ERROR_SUCCESS)
            return c;
    }
    return ERROR_SUCCESS;
}

// Puts a copied tree back below parent (keys that are still there are opened and filled).
void restoreTree(HKEY parent, const key_copy_t& copy) {
    Key self;
    if (plat::RegCreateKeyA(parent, copy.name.c_str(), self.put()) != ERROR_SUCCESS) return;
    for (const value_copy_t& value : copy.values) {
        const WCHAR* name = value.name.size() > 1 ? value.name.data() : nullptr;
        plat::RegSetValueExW(self.get(), name, 0, value.type, value.data.data(),
                             static_cast<DWORD>(value.data.size()));
    }
    for (const key_copy_t& child : copy.children) restoreTree(self.get(), child);
}

// What one registration or unregistration changed, undone newest first when a later step
// fails, so that a refused write leaves the registry as this call found it.
class change_log_t {
  public:
    // Opens root\path, making what is missing along it; the topmost key made goes on the log.
    LONG createKey(HKEY root, const std::string& path, Key& key) {
        std::string first_made;
        for (size_t end = 0; end != std::string::npos;) {
            end = path.find('\\', end + 1);
            const std::string prefix = path.substr(0, end);
            if (keyMissing(root, prefix.c_str())) {
                first_made = prefix;
                break;
            }
        }
        const LONG r = plat::RegCreateKeyA(root, path.c_str(), key.put());
        if (!first_made.empty()) {
            // Logged even when the call failed: it may have made part of the path.
            const size_t slash = first_made.rfind('\\');
            step_t step;
            step.root = root;
            step.parent = slash == std::string::npos ? "" : first_made.substr(0, slash);
            step.name = slash == std::string::npos ? first_made : first_made.substr(slash + 1);
            step.made = true;
            steps_.push_back(std::move(step));
        }
        return r;
    }

    // Deletes root\parent\name with everything below it, keeping a copy to put back.
    LONG deleteKeyTree(HKEY root, const char* parent, const char* name) {
        step_t step;
        step.root = root;
        step.parent = parent;
        step.name = name;
        Key parent_key;
        if (const LONG r = plat::RegOpenKeyA(root, parent, parent_key.put()); r != ERROR_SUCCESS)
            return r;
        if (const LONG r = copyTree(parent_key.get(), name, 0, &step.copy); r != ERROR_SUCCESS)
            return r;
        steps_.push_back(std::move(step));
        bool deleted_any = false;
        return deleteTree(root, parent, name, &deleted_any);
    }

    void rollBack() {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            if (step->made) {
                bool deleted_any = false;
                deleteTree(step->root, step->parent.c_str(), step->name.c_str(), &deleted_any);
                continue;
            }
            Key parent;
            if (plat::RegOpenKeyA(step->root, step->parent.c_str(), parent.put()) ==
                ERROR_SUCCESS)
                restoreTree(parent.get(), step->copy);
        }
        steps_.clear();
    }

  private:
    struct step_t {
        HKEY root = nullptr;
        std::string parent;  // path below root; empty: root itself
        std::string name;
        bool made = false;  // made by this call (undo: delete), else deleted (undo: restore)
        key_copy_t copy;
    };
    std::vector<step_t> steps_;
};

std::string join(std::initializer_list<const char*> parts) {
    std::string path;
    for (const char* part : parts) {
        if (!path.empty()) path += '\\';
        path += part;
    }
    return path;
}

LONG registerModule(const module_identity_t& id, change_log_t& log) {
    const std::string clsid_path = join({"CLSID", id.clsid_text});
    const std::string inproc_path = join({"CLSID", id.clsid_text, "InprocServer32"});
    const std::string driver_path = join({"SOFTWARE", "ASIO", kDriverName});

    // Our own earlier registration from the same path is left as it is.
    bool same_path = false;
    if (keyExists(HKEY_CLASSES_ROOT, clsid_path.c_str())) {
        WCHAR stored[kModulePathSize];
        same_path = readStoredPath(inproc_path.c_str(), stored) && wideEqual(stored, id.path);
        if (!same_path) {
            if (const LONG r = log.deleteKeyTree(HKEY_CLASSES_ROOT, "CLSID", id.clsid_text))
                return r;
        }
    }
    if (!same_path) {
        Key clsid_key;
        if (const LONG r = log.createKey(HKEY_CLASSES_ROOT, clsid_path, clsid_key)) return r;
        if (const LONG r = setString(clsid_key.get(), nullptr, kDriverName)) return r;
        Key inproc_key;
        if (const LONG r = log.createKey(HKEY_CLASSES_ROOT, inproc_path, inproc_key)) return r;
        if (const LONG r = setWideString(inproc_key.get(), id.path)) return r;
        if (const LONG r = setString(inproc_key.get(), "ThreadingModel", "Apartment")) return r;
    }

    // The driver's entry always starts afresh; the list itself is made when missing.
    if (keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO") &&
        keyExists(HKEY_LOCAL_MACHINE, driver_path.c_str())) {
        if (const LONG r = log.deleteKeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", kDriverName))
            return r;
    }
    Key driver_key;
    if (const LONG r = log.createKey(HKEY_LOCAL_MACHINE, driver_path, driver_key)) return r;
    if (const LONG r = setString(driver_key.get(), "CLSID", id.clsid_text)) return r;
    return setString(driver_key.get(), "Description", kDriverName);
}

LONG unregisterModule(const module_identity_t& id, change_log_t& log) {
    const std::string clsid_path = join({"CLSID", id.clsid_text});
    const std::string driver_path = join({"SOFTWARE", "ASIO", kDriverName});
    if (keyExists(HKEY_CLASSES_ROOT, clsid_path.c_str())) {
        if (const LONG r = log.deleteKeyTree(HKEY_CLASSES_ROOT, "CLSID", id.clsid_text)) return r;
    }
    if (!keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO")) return ERROR_SUCCESS;
    if (keyExists(HKEY_LOCAL_MACHINE, driver_path.c_str()))
        return log.deleteKeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", kDriverName);
    return ERROR_SUCCESS;
}

// Runs one operation as a whole: on the first refused step (or no memory for the copies)
// everything it did is undone and the registry's error is the result.
template <typename Operation>
int32_t runWhole(REFCLSID clsid, const char* module_file_name, Operation operation) {
    module_identity_t id;
    if (const int32_t error = identify(clsid, module_file_name, &id)) return error;
    change_log_t log;
    LONG result = ERROR_SUCCESS;
    try {
        result = operation(id, log);
    } catch (...) {
        result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result != ERROR_SUCCESS) {
        try {
            log.rollBack();
        } catch (...) {
        }
    }
    // Registry errors are positive; anything else would be mistaken for a start-up code.
    return result > 0 ? result : result == ERROR_SUCCESS ? 0 : ERROR_WRITE_FAULT;
}

}  // namespace

int32_t register_driver_module(REFCLSID clsid, const char* module_file_name) {
    return runWhole(clsid, module_file_name, registerModule);
}

int32_t unregister_driver_module(REFCLSID clsid, const char* module_file_name) {
    return runWhole(clsid, module_file_name, unregisterModule);
}

int32_t register_driver(REFCLSID clsid) { return register_driver_module(clsid, kModuleFileName); }

int32_t unregister_driver(REFCLSID clsid) {
    return unregister_driver_module(clsid, kModuleFileName);
}

HRESULT registrationResult(int32_t result) {
    if (result == 0) return S_OK;
    return result > 0 ? HRESULT_FROM_WIN32(result) : E_UNEXPECTED;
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
    bool deleted_any = false;
    deleteTree(root, parent_path, name, &deleted_any);
    return deleted_any ? 0 : -1;
}
