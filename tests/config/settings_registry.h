// Raw registry access for the settings tests: put values of any type and size where the
// store looks for them, read back what it wrote, and clean up. Natively the in-memory hive
// starts empty for every test; under Wine the tests use the driver's real keys inside the
// build tree's own prefix and remove what they made.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace settings_test {

inline const char* const kOwnKey = "SOFTWARE\\ASIO\\kestrel_link";
inline const char* const kMachineAsio = "SOFTWARE\\ASIO";

inline std::string bytes(const char* text, size_t size) { return std::string(text, size); }
inline std::string sz(const std::string& text) { return text + std::string(1, '\0'); }

inline bool keyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (plat::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    plat::RegCloseKey(key);
    return true;
}

inline bool putValue(HKEY root, const std::string& path, const char* name, DWORD type,
                     const std::string& data) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr) != ERROR_SUCCESS)
        return false;
    // Windows adds the NUL to a string whose count forgot it when a NUL follows in memory;
    // a non-NUL byte after the data keeps an unterminated string unterminated.
    const std::string guarded = data + '\x7f';
    const LONG rc =
        plat::RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(guarded.data()),
                             static_cast<DWORD>(data.size()));
    plat::RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

inline bool putDword(HKEY root, const std::string& path, const char* name, int32_t value) {
    return putValue(root, path, name, REG_DWORD,
                    std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
}

struct stored_t {
    bool found = false;
    DWORD type = REG_NONE;
    std::string data;
};

inline stored_t getValue(HKEY root, const std::string& path, const char* name) {
    stored_t out;
    HKEY key = nullptr;
    if (plat::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
    std::vector<char> buffer(4096);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (plat::RegQueryValueExA(key, name, nullptr, &out.type,
                               reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS) {
        out.found = true;
        out.data.assign(buffer.data(), size);
    }
    plat::RegCloseKey(key);
    return out;
}

// Removes a key with everything beneath it; a missing key is fine.
inline void deleteTree(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (plat::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    std::vector<std::string> children;
    for (DWORD i = 0;; ++i) {
        char name[1024];
        DWORD size = sizeof(name);
        if (plat::RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        children.emplace_back(name, size);
    }
    plat::RegCloseKey(key);
    for (const std::string& child : children) deleteTree(root, path + "\\" + child);
    const size_t cut = path.rfind('\\');
    HKEY parent = nullptr;
    const std::string parent_path = cut == std::string::npos ? std::string() : path.substr(0, cut);
    const std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
    if (plat::RegOpenKeyExA(root, parent_path.c_str(), 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS)
        return;
    plat::RegDeleteKeyA(parent, leaf.c_str());
    plat::RegCloseKey(parent);
}

// Deletes a key only when it has no subkeys (for shared parents such as SOFTWARE\ASIO).
inline void deleteIfLeaf(HKEY root, const std::string& path) {
    const size_t cut = path.rfind('\\');
    HKEY parent = nullptr;
    if (plat::RegOpenKeyExA(root, path.substr(0, cut).c_str(), 0, KEY_ALL_ACCESS, &parent) !=
        ERROR_SUCCESS)
        return;
    plat::RegDeleteKeyA(parent, path.substr(cut + 1).c_str());
    plat::RegCloseKey(parent);
}

}  // namespace settings_test
