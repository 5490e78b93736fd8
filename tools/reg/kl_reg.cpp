// kl_reg: read and edit the native hive kept in the file named by KESTREL_REGISTRY, with the
// commands and output of Windows' reg, so native script tests read the hive as Windows
// tests use "wine reg query".
//
//   kl_reg query  <key> [<value> | /v <value> | /ve]
//   kl_reg add    <key> [/v <value> | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d
//   <data>] [/f] kl_reg delete <key> [/v <value> | /ve] [/f]
//
// Exit 0 on success, 1 when the key or value is missing or the change failed, 2 on usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/platform.h"

namespace {

// Turns one command line into a single lookup, change or deletion in the registry, through the
// plat:: calls. main splits the key into a root handle and a subkey path, gathers the options,
// then hands both to query, add or remove, whose result becomes the exit code. A null value name
// means the key as a whole and an empty one means its default value, a distinction every command
// relies on. Value data travels as raw bytes: parseData builds them from text for add, and
// readValue and printValue turn them back into text for query.
constexpr int kOk = 0, kMissing = 1, kUsage = 2;

int usage() {
    fprintf(stderr,
            "usage: kl_reg query  <key> [<value> | /v <value> | /ve]\n"
            "       kl_reg add    <key> [/v <value> | /ve] [/t <type>] [/d <data>] [/f]\n"
            "       kl_reg delete <key> [/v <value> | /ve] [/f]\n");
    return kUsage;
}

// Accepts either prefix and any letter case, so "/VE" and "-ve" both match "ve". An empty argument
// fails the prefix test, so arg + 1 is never read past its end.
bool isOption(const char* arg, const char* name) {
    return (arg[0] == '/' || arg[0] == '-') && strcasecmp(arg + 1, name) == 0;
}

struct KeyPath {
    HKEY root = nullptr;
    std::string root_name;  // as reg prints it
    // Path below the root without a leading or trailing backslash; empty means the root itself,
    // which remove refuses to delete as a tree.
    std::string sub;
};

// Splits at the first backslash and matches the part before it, in upper case, against the short
// and long root names. For example "hklm\Software\Foo\" gives root_name "HKEY_LOCAL_MACHINE" and
// sub "Software\Foo". An unknown root returns false and leaves k untouched.
bool parseKey(const std::string& text, KeyPath* k) {
    const size_t slash = text.find('\\');
    // Without a backslash, slash is npos and substr takes the whole text, so a bare "HKCU" is a
    // valid key with an empty sub.
    std::string root = text.substr(0, slash);
    for (char& c : root) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Root {
        const char* a;
        const char* b;
        HKEY key;
    } roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                 {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                 {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                 {"HKU", "HKEY_USERS", HKEY_USERS}};
    for (const Root& r : roots)
        if (root == r.a || root == r.b) {
            k->root = r.key;
            k->root_name = r.b;
            k->sub = slash == std::string::npos ? "" : text.substr(slash + 1);
            while (!k->sub.empty() && k->sub.back() == '\\') k->sub.pop_back();
            return true;
        }
    return false;
}

const char* typeName(DWORD t) {
    switch (t) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "REG_UNKNOWN";
    }
}

// Prints one line for a value, with the data format chosen by type. A DWORD that isn't exactly
// four bytes long falls through to the hex dump, as do the types without a case of their own, so
// odd data is still shown in full.
void printValue(const char* name, DWORD type, const std::vector<BYTE>& data) {
    printf("    %s    %s    ", *name ? name : "(Default)", typeName(type));
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Stored strings may or may not end in a zero, so the scan stops at the first zero or at
        // the end of the data, whichever comes first.
        size_t n = 0;
        while (n < data.size() && data[n]) ++n;
        fwrite(data.data(), 1, n, stdout);
    } else if (type == REG_MULTI_SZ) {
        // Strings joined by the literal "\0", as reg shows them.
        size_t i = 0;
        bool first = true;
        // An empty string ends the list: the bytes of "a", "b" and the closing zero print as a\0b.
        // The size check also ends the loop when the last string has no terminator, since i then
        // steps past the end.
        while (i < data.size() && data[i]) {
            size_t n = 0;
            while (i + n < data.size() && data[i + n]) ++n;
            if (!first) fputs("\\0", stdout);
            fwrite(data.data() + i, 1, n, stdout);
            first = false;
            i += n + 1;
        }
    } else if (type == REG_DWORD && data.size() == 4) {
        // The bytes are stored lowest first, so 10 00 00 00 prints as 0x10.
        printf("0x%x", unsigned(data[0]) | unsigned(data[1]) << 8 | unsigned(data[2]) << 16 |
                           unsigned(data[3]) << 24);
    } else {
        for (BYTE b : data) printf("%02X", b);
    }
    putchar('\n');
}

// Asks twice, first with no buffer to learn the size, then for the data itself. Returns false if
// either call fails, so a missing value and an unreadable one look the same to the caller.
bool readValue(HKEY key, const char* name, DWORD* type, std::vector<BYTE>* data) {
    DWORD size = 0;
    if (plat::RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    data->assign(size, 0);
    if (plat::RegQueryValueExA(key, name, nullptr, type, data->data(), &size) != ERROR_SUCCESS)
        return false;
    // The second call sets size to what it really delivered, so the vector is trimmed to that.
    data->resize(size);
    return true;
}

std::string fullName(const KeyPath& k) {
    return k.sub.empty() ? k.root_name : k.root_name + "\\" + k.sub;
}

// With a value name, prints that value alone or fails with kMissing; with null, lists the key's
// values and then the full paths of its direct subkeys, without descending into them.
int query(const KeyPath& k, const char* value) {
    plat::unique_hkey key;
    if (plat::RegOpenKeyExA(k.root, k.sub.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        fprintf(stderr,
                "ERROR: The system was unable to find the specified registry key or value.\n");
        return kMissing;
    }
    if (value) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (!readValue(key.get(), value, &type, &data)) {
            fprintf(stderr,
                    "ERROR: The system was unable to find the specified registry key or value.\n");
            return kMissing;
        }
        printf("\n%s\n", fullName(k).c_str());
        printValue(value, type, data);
        printf("\n");
        return kOk;
    }
    printf("\n%s\n", fullName(k).c_str());
    for (DWORD i = 0;; ++i) {
        // Value names are limited to 16383 characters, so this holds the longest one with its
        // terminator.
        char name[16384];
        // name_size must be set anew on each pass, because the call overwrites it with the length
        // of the name it returned.
        DWORD name_size = sizeof name, type = 0, size = 0;
        if (plat::RegEnumValueA(key.get(), i, name, &name_size, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            break;
        std::vector<BYTE> data;
        if (readValue(key.get(), name, &type, &data)) printValue(name, type, data);
    }
    printf("\n");
    for (DWORD i = 0;; ++i) {
        // Key names are limited to 255 characters, plus the terminator.
        char name[256];
        if (plat::RegEnumKeyA(key.get(), i, name, sizeof name) != ERROR_SUCCESS) break;
        printf("%s\\%s\n", fullName(k).c_str(), name);
    }
    return kOk;
}

// Converts the /d text to the bytes stored for the type. Returns false for text that doesn't fit
// the type and for types it can't build, which add reports as a usage error.
bool parseData(DWORD type, const char* text, std::vector<BYTE>* out) {
    out->clear();
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // The terminating zero is stored with the string, so "ab" becomes three bytes.
        out->assign(text, text + strlen(text) + 1);
        return true;
    }
    if (type == REG_DWORD) {
        char* end = nullptr;
        // Base 0 takes the notation from the prefix: "16" and "0x10" both store 10 00 00 00, while
        // "010" is octal and means 8.
        const unsigned long v = strtoul(text, &end, 0);
        // Empty text needs its own test, since strtoul leaves *end at zero there and the result
        // would pass as 0.
        if (!*text || *end || v > 0xFFFFFFFFul) return false;
        *out = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
        return true;
    }
    if (type == REG_BINARY) {
        const size_t n = strlen(text);
        // Two digits make a byte: "0aff" gives 0A FF, while "abc" is refused. Empty text passes
        // and gives a value with no data.
        if (n % 2) return false;
        for (size_t i = 0; i < n; i += 2) {
            char pair[3] = {text[i], text[i + 1], 0};
            char* end = nullptr;
            const unsigned long v = strtoul(pair, &end, 16);
            if (*end) return false;
            out->push_back(static_cast<BYTE>(v));
        }
        return true;
    }
    return false;
}

// Opens the key or creates it if absent, then sets the value if one was named. Without /t the type
// is REG_SZ, and without /d a DWORD gets 0 and the other types get empty data.
int add(const KeyPath& k, const char* value, const char* type_name, const char* data) {
    plat::unique_hkey key;
    if (plat::RegCreateKeyA(k.root, k.sub.c_str(), key.put()) != ERROR_SUCCESS) return kMissing;
    if (!value) return kOk;
    DWORD type = REG_SZ;
    struct T {
        const char* n;
        DWORD t;
    } types[] = {{"REG_SZ", REG_SZ},
                 {"REG_EXPAND_SZ", REG_EXPAND_SZ},
                 {"REG_DWORD", REG_DWORD},
                 {"REG_BINARY", REG_BINARY}};
    if (type_name) {
        bool known = false;
        for (const T& t : types)
            if (strcasecmp(type_name, t.n) == 0) type = t.t, known = true;
        if (!known) return usage();
    }
    std::vector<BYTE> bytes;
    if (!parseData(type, data ? data : (type == REG_DWORD ? "0" : ""), &bytes)) return usage();
    return plat::RegSetValueExA(key.get(), value, 0, type, bytes.data(),
                                static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS
               ? kOk
               : kMissing;
}

// Deletes depth first, because a key that still has subkeys can't be deleted. In the outermost
// call name may be a path of several parts; in the recursion it is a single child name. A failure
// stops the walk at once, and children deleted by then stay deleted.
bool deleteTree(HKEY parent, const std::string& name) {
    plat::unique_hkey key;
    if (plat::RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS)
        return false;
    char sub[256];
    // Always the first child: each one is gone before the next is read.
    while (plat::RegEnumKeyA(key.get(), 0, sub, sizeof sub) == ERROR_SUCCESS)
        if (!deleteTree(key.get(), sub)) return false;
    // Our own handle is closed before the key it refers to is deleted.
    key.reset();
    return plat::RegDeleteKeyA(parent, name.c_str()) == ERROR_SUCCESS;
}

// Deletes one value and keeps its key, or, when value is null, the key with everything below it.
int remove(const KeyPath& k, const char* value) {
    if (value) {
        plat::unique_hkey key;
        if (plat::RegOpenKeyExA(k.root, k.sub.c_str(), 0, KEY_SET_VALUE, key.put()) !=
            ERROR_SUCCESS)
            return kMissing;
        return plat::RegDeleteValueA(key.get(), value) == ERROR_SUCCESS ? kOk : kMissing;
    }
    if (k.sub.empty()) return usage();  // never a whole root
    return deleteTree(k.root, k.sub) ? kOk : kMissing;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    KeyPath k;
    if (!parseKey(argv[2], &k)) return usage();
    const char* value = nullptr;
    const char* type = nullptr;
    const char* data = nullptr;
    for (int i = 3; i < argc; ++i) {
        // The default value is the one with an empty name, so /ve needs no flag of its own.
        // Options that take an argument consume the next word whatever it looks like, and when
        // that word is absent they end in usage. A bare word is accepted only by query, and only
        // while no value has been named.
        if (isOption(argv[i], "ve")) value = "";
        else if (isOption(argv[i], "f")) continue;
        else if (isOption(argv[i], "v") && i + 1 < argc) value = argv[++i];
        else if (isOption(argv[i], "t") && i + 1 < argc) type = argv[++i];
        else if (isOption(argv[i], "d") && i + 1 < argc) data = argv[++i];
        else if (command == "query" && !value && argv[i][0] != '/') value = argv[i];
        else return usage();
    }
    // Goes to stderr, so the output that tests compare is unchanged, and the command still runs.
    if (!getenv("KESTREL_REGISTRY"))
        fprintf(stderr, "kl_reg: KESTREL_REGISTRY is not set; the hive is empty and not kept\n");
    if (command == "query") return query(k, value);
    if (command == "add") return add(k, value, type, data);
    if (command == "delete") return remove(k, value);
    return usage();
}
