// The native hive: an in-memory tree with the rules of the Windows registry that the driver
// relies on, optionally backed by a REGEDIT4 file so the Linux tools can be configured and
// can see what a registration wrote.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// Keeps registry keys and values in one in-process tree and answers the Reg calls from it. A call
// takes the single lock through Locked, whose first use may load a backing file, then turns its
// handle into a node with resolve and walks the subkey path from there. After an edit, the create,
// set and delete calls run changed, which rewrites the backing file; if that fails they undo the
// edit and return the error. The wide calls convert to UTF-8 and work on the same tree. The lock
// is not re-entrant, so it must not be held across another public call.
struct HKEY__;

namespace plat {
namespace {

// Both limits count bytes of the stored UTF-8 text, not characters: a key name of 255 bytes passes
// and one of 256 is refused.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// Folds ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 characters pass
// through unchanged, so two names that differ in the case of an accented letter are different
// names. Every map lookup and insertion must go through this, or a name stored in one case is not
// found in another.
std::string upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// The data is the raw bytes as they were set. A string type may lack its terminating NUL or hold
// several, so code must go by the size of the vector and not treat the bytes as a C string.
struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Node {
    // The spelling used at creation. Lookup goes by the upper-case map key, while enumeration and
    // the file show this one.
    std::string name;
    Node* parent = nullptr;  // valid while !deleted: a key with children cannot be deleted
    std::map<std::string, std::shared_ptr<Node>> children;  // by upper-case name
    std::map<std::string, Value> values;                    // by upper-case name
    bool deleted = false;
};

}  // namespace
}  // namespace plat

// An open key: a heap object that keeps its node alive, so a handle to a deleted key fails
// cleanly instead of pointing into freed memory.
struct HKEY__ {
    std::shared_ptr<plat::Node> node;
};

namespace plat {
namespace {

struct Hive {
    std::mutex mutex;
    bool initialised = false;
    std::string file;  // empty: not backed by a file
    std::shared_ptr<Node> hklm, hkcu, hku;
    // Membership is tested by pointer value before a handle is dereferenced, which is how a closed
    // or foreign handle can be refused without reading its memory.
    std::set<HKEY__*> handles;  // every handle we gave out and that is not closed yet
    // nativeRegistryFailChange: changes still to pass before one fails, -1 for none.
    long fail_after = -1;
    // Returned by changed when the countdown in fail_after runs out.
    LONG fail_error = ERROR_SUCCESS;

    Hive() { clear(); }

    // Marks the whole subtree, because an open handle may hold any node in it and keep that node
    // alive after the tree has dropped it. The flag is also what tells such a holder that the raw
    // parent pointer must no longer be followed.
    static void markDeleted(Node& n) {
        n.deleted = true;
        for (auto& [k, c] : n.children) markDeleted(*c);
    }
    // Old nodes are marked before they are dropped, so handles opened earlier report
    // ERROR_KEY_DELETED from now on. The handle set is left alone: those handles still have to be
    // closed by their owners. Also run by the constructor, when there are no old roots to mark.
    void clear() {
        for (auto* root : {&hklm, &hkcu, &hku}) {
            if (*root) markDeleted(**root);
            *root = std::make_shared<Node>();
        }
        hklm->name = "HKEY_LOCAL_MACHINE";
        hkcu->name = "HKEY_CURRENT_USER";
        hku->name = "HKEY_USERS";
    }
};

Hive& hive() {
    static Hive* h = new Hive;  // never destroyed: handles may outlive static destruction
    return *h;
}

// ------------------------------------------------------------------ tree operations

std::shared_ptr<Node> child(Node& n, std::string_view name) {
    auto it = n.children.find(upper(name));
    return it == n.children.end() ? nullptr : it->second;
}

// The caller must have checked with child that the name is free. With a duplicate, emplace would
// keep the old entry and this would return a node that is not in the tree.
std::shared_ptr<Node> addChild(Node& n, std::string_view name) {
    auto c = std::make_shared<Node>();
    c->name = std::string(name);
    c->parent = &n;
    n.children.emplace(upper(name), c);
    return c;
}

// Splits a subkey path; empty components (doubled or trailing backslashes) are skipped.
LONG splitPath(LPCSTR sub_key, std::vector<std::string_view>* parts) {
    // The parts are views into sub_key, so that string has to outlive them. A null or empty path
    // gives success with no parts, which callers take as the key itself.
    parts->clear();
    if (!sub_key || !*sub_key) return ERROR_SUCCESS;
    if (*sub_key == '\\') return ERROR_BAD_PATHNAME;
    std::string_view s(sub_key);
    size_t start = 0;
    // The last component ends at s.size(), which moves start to size + 1 and ends the loop. For
    // "A\\B\" the components found are "A", an empty one, "B" and an empty one; just "A" and "B"
    // are kept.
    while (start <= s.size()) {
        size_t end = s.find('\\', start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) {
            if (end - start > kMaxKeyName) return ERROR_INVALID_PARAMETER;
            // The hive file has one key per line and no escape for key names: a line break
            // in one would make the whole file unreadable for the next process.
            if (s.substr(start, end - start).find_first_of("\r\n") != std::string_view::npos)
                return ERROR_INVALID_PARAMETER;
            parts->push_back(s.substr(start, end - start));
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// HKEY_CLASSES_ROOT has no tree of its own: it is SOFTWARE\Classes below HKEY_LOCAL_MACHINE, so a
// key written through one root is visible through the other. Missing levels are made here, even
// for a plain open. That does not count as a change, so they reach the file with the next save.
std::shared_ptr<Node> classesRoot(Hive& h) {
    auto sw = child(*h.hklm, "SOFTWARE");
    if (!sw) sw = addChild(*h.hklm, "SOFTWARE");
    auto cl = child(*sw, "Classes");
    if (!cl) cl = addChild(*sw, "Classes");
    return cl;
}

// The node behind a handle (a root or an open key), null when the handle is not ours.
std::shared_ptr<Node> resolve(Hive& h, HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return h.hklm;
    if (key == HKEY_CURRENT_USER) return h.hkcu;
    if (key == HKEY_USERS) return h.hku;
    if (key == HKEY_CLASSES_ROOT) return classesRoot(h);
    // The set is consulted before key->node is touched; the order matters, because a stale handle
    // points to freed memory.
    if (!key || !h.handles.count(key)) return nullptr;
    return key->node;
}

bool isRoot(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_USERS ||
           key == HKEY_CLASSES_ROOT;
}

// Returns null when the allocation fails. The handle has to be entered in the set here, since
// resolve refuses one it does not find there.
HKEY newHandle(Hive& h, std::shared_ptr<Node> n) {
    auto* k = new (std::nothrow) HKEY__{std::move(n)};
    if (k) h.handles.insert(k);
    return k;
}

// ------------------------------------------------------------------ REGEDIT4 files

// Every escape that readQuoted undoes: a line feed must never reach the file raw (the line
// would end there), and a carriage return or NUL read back must go out as it came in.
void writeQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    out += '"';
}

// A REG_SZ that a quoted string reproduces byte for byte: one terminating NUL, no other,
// nothing that would break the line.
bool plainString(const Value& v) {
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    for (size_t i = 0; i + 1 < v.data.size(); ++i)
        if (v.data[i] < 0x20) return false;
    return true;
}

// Picks the most readable form that parseValueLine can turn back into the same type and bytes. The
// default value has an empty name and is written as a bare @, without quotes.
void writeValue(std::string& out, const Value& v) {
    if (v.name.empty()) out += '@';
    else writeQuoted(out, v.name);
    out += '=';
    char buf[32];
    if (plainString(v)) {
        // The terminating NUL is left out here and put back by parseValueLine.
        writeQuoted(
            out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // Put together byte by byte as little-endian, whatever the byte order of the machine: 01
        // 02 00 00 gives 0x00000201 and is written as dword:00000201.
        uint32_t d = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                     uint32_t(v.data[3]) << 24;
        snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
    } else {
        if (v.type == REG_BINARY) out += "hex:";
        else {
            // The type number is in hex, as the parser expects. REG_MULTI_SZ, type 7, becomes
            // "hex(7):" followed by its bytes.
            snprintf(buf, sizeof buf, "hex(%x):", v.type);
            out += buf;
        }
        for (size_t i = 0; i < v.data.size(); ++i) {
            snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.data[i]);
            out += buf;
        }
    }
    out += '\n';
}

void writeKey(std::string& out, const Node& n, const std::string& path) {
    out += "[" + path + "]\n";
    for (const auto& [vk, v] : n.values) writeValue(out, v);
    out += '\n';
}

// A parent is written before its children, and a key without values still gets its line, so empty
// keys survive a reload. The path is built from the original spelling, not from the upper-case map
// key.
void writeTree(std::string& out, const Node& n, const std::string& path) {
    for (const auto& [k, c] : n.children) {
        const std::string p = path + "\\" + c->name;
        writeKey(out, *c, p);
        writeTree(out, *c, p);
    }
}

void writeRoot(std::string& out, const Node& root) {
    if (!root.values.empty()) writeKey(out, root, root.name);  // values on the root itself
    writeTree(out, root, root.name);
}

// What a failed write of the file tells the caller, as Windows would name it.
LONG saveError(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_WRITE_FAULT;
    }
}

// Writes the complete hive each time, not just what changed. The caller holds the lock. On failure
// the previous file is still in place, and error, if given, holds a registry error code.
bool saveTo(Hive& h, const std::string& file, LONG* error = nullptr) {
    std::string out = "REGEDIT4\n\n";
    writeRoot(out, *h.hklm);
    writeRoot(out, *h.hkcu);
    writeRoot(out, *h.hku);
    // A hive file made read-only stays as it is: the rename below would replace it anyway.
    if (access(file.c_str(), F_OK) == 0 && access(file.c_str(), W_OK) != 0) {
        if (error) *error = saveError(errno);
        return false;
    }
    // A reader never sees half a file: write aside, then rename over.
    const std::string tmp = file + ".tmp" + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        if (error) *error = saveError(errno);
        return false;
    }
    // Cleared so that a short write which sets no errno maps to ERROR_WRITE_FAULT instead of to
    // some older error.
    errno = 0;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    // Kept at once, since fclose and remove below may overwrite errno; the first failure is the
    // one reported.
    int cause = errno;
    // Buffered bytes may not reach the disk until fclose, so a full disk can first show up here.
    // The rename must wait for this result, or a truncated file could replace a good one.
    if (fclose(f) != 0 && ok) ok = false, cause = errno;
    if (ok && rename(tmp.c_str(), file.c_str()) != 0) ok = false, cause = errno;
    if (!ok) {
        remove(tmp.c_str());
        if (error) *error = saveError(cause);
        return false;
    }
    return true;
}

// After every change, before the call returns: ERROR_SUCCESS when the change is kept. On a
// failure the caller puts the hive back as it was and returns the error, so a write that
// never reached the file is never reported as done.
LONG changed(Hive& h) {
    // The counter drops by one per change and the failure fires once. With fail_after at 2, two
    // changes pass (2 to 1, 1 to 0) and the third fails and leaves -1, which disarms it. The
    // failing change returns before the file is written.
    if (h.fail_after >= 0 && h.fail_after-- == 0) return h.fail_error;
    LONG error = ERROR_WRITE_FAULT;
    if (!h.file.empty() && !saveTo(h, h.file, &error)) {
        fprintf(stderr, "kestrel: cannot write the registry file %s\n", h.file.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted string starting at s[*pos] == '"'; *pos ends after the closing quote.
bool readQuoted(std::string_view s, size_t* pos, std::string* out) {
    out->clear();
    size_t i = *pos + 1;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            if (++i >= s.size()) return false;
            c = s[i];
            if (c == 'n') c = '\n';
            else if (c == 'r') c = '\r';
            else if (c == '0') c = 0;
        }
        *out += c;
    }
    return false;
}

// Reads two-digit bytes separated by commas, with blanks allowed around them. Nothing after the
// colon is valid and means a value with no bytes. A single digit or a trailing comma is an error:
// "01,02" gives two bytes, "01,02," fails.
bool readHex(std::string_view s, std::vector<BYTE>* out) {
    out->clear();
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    skipSpace();
    if (i == s.size()) return true;
    for (;;) {
        skipSpace();
        if (i + 2 > s.size()) return false;
        const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<BYTE>(hi << 4 | lo));
        i += 2;
        skipSpace();
        if (i == s.size()) return true;
        if (s[i++] != ',') return false;
    }
}

// Expects a line that is not empty and starts with a quote or @. Returns false if the line is
// malformed or if no key line came before it; the value is stored only after all of it has parsed.
bool parseValueLine(std::string_view line, Node* key) {
    std::string name;
    size_t pos = 0;
    if (line[0] == '@') pos = 1;
    else if (!readQuoted(line, &pos, &name)) return false;
    if (pos >= line.size() || line[pos] != '=') return false;
    std::string_view data = line.substr(pos + 1);
    if (!key) return false;
    // A bare minus sign deletes the value, and deleting one that does not exist is fine.
    if (data == "-") {
        key->values.erase(upper(name));
        return true;
    }
    Value v;
    v.name = name;
    if (!data.empty() && data[0] == '"') {
        std::string text;
        size_t p = 0;
        // Text after the closing quote makes the line invalid, so p must have reached the end of
        // the data.
        if (!readQuoted(data, &p, &text) || p != data.size()) return false;
        v.type = REG_SZ;
        v.data.assign(text.begin(), text.end());
        v.data.push_back(0);
    } else if (data.substr(0, 6) == "dword:") {
        std::string_view d = data.substr(6);
        if (d.size() != 8) return false;
        uint32_t x = 0;
        for (char c : d) {
            const int h = hexDigit(c);
            if (h < 0) return false;
            x = x << 4 | static_cast<uint32_t>(h);
        }
        v.type = REG_DWORD;
        v.data = {BYTE(x), BYTE(x >> 8), BYTE(x >> 16), BYTE(x >> 24)};
    } else if (data.substr(0, 4) == "hex:") {
        v.type = REG_BINARY;
        if (!readHex(data.substr(4), &v.data)) return false;
    } else if (data.substr(0, 4) == "hex(") {
        const size_t close = data.find("):");
        // The four characters of "hex(" put the first digit at index 4. For "hex(7):" close is 5;
        // a close of 4 means no digits, and 12 allows eight digits, the most that fit in 32 bits.
        if (close == std::string_view::npos || close == 4 || close > 12) return false;
        uint32_t t = 0;
        for (char c : data.substr(4, close - 4)) {
            const int h = hexDigit(c);
            if (h < 0) return false;
            t = t << 4 | static_cast<uint32_t>(h);
        }
        v.type = t;
        if (!readHex(data.substr(close + 2), &v.data)) return false;
    } else {
        return false;
    }
    // A later line for the same name, in whatever case, replaces the earlier one and its spelling.
    key->values[upper(name)] = std::move(v);
    return true;
}

// Key line "[ROOT\path]" or "[-ROOT\path]"; returns the node (created) or null for a
// deletion. False on a malformed line or an unknown root.
bool parseKeyLine(Hive& h, std::string_view line, Node** key) {
    // The caller has checked both brackets, so the line has at least two characters and the
    // subtraction cannot wrap.
    std::string_view path = line.substr(1, line.size() - 2);
    const bool remove = !path.empty() && path[0] == '-';
    if (remove) path.remove_prefix(1);
    // Without a backslash slash is npos: the whole text is then the root name and rest stays
    // empty, so the line names the root itself.
    const size_t slash = path.find('\\');
    const std::string root = upper(path.substr(0, slash));
    std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
    std::shared_ptr<Node> n;
    if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") n = h.hklm;
    else if (root == "HKEY_CURRENT_USER" || root == "HKCU") n = h.hkcu;
    else if (root == "HKEY_USERS" || root == "HKU") n = h.hku;
    else if (root == "HKEY_CLASSES_ROOT" || root == "HKCR") n = classesRoot(h);
    else return false;
    std::vector<std::string_view> parts;
    // The parts point into rest, which is why it is a named string that lives to the end of the
    // function.
    if (splitPath(rest.c_str(), &parts) != ERROR_SUCCESS) return false;
    *key = nullptr;
    if (remove) {
        // A key that is not there needs no deletion. The line still counts as valid, and *key
        // stays null so that the values below it are skipped.
        for (auto p : parts)
            if (!(n = child(*n, p))) return true;
        // The three hive roots have no parent and are left in place. Otherwise the whole subtree
        // goes, unlike RegDeleteKeyA, which refuses a key with subkeys. The local n keeps the node
        // alive while its own name is used for the erase.
        if (n->parent) {
            Hive::markDeleted(*n);
            n->parent->children.erase(upper(n->name));
        }
        return true;
    }
    for (auto p : parts) {
        auto c = child(*n, p);
        n = c ? c : addChild(*n, p);
    }
    *key = n.get();
    return true;
}

bool parseInto(Hive& h, const std::string& text);

// Replaces the hive by the file; a file that does not parse leaves the hive empty.
bool loadFrom(Hive& h, const std::string& file) {
    FILE* f = fopen(file.c_str(), "rb");
    // The hive is untouched when the file cannot be opened; clear runs only once the text has been
    // read.
    if (!f) return false;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    // A UTF-8 byte order mark would otherwise stick to the header line and make the comparison in
    // parseInto fail.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    h.clear();
    if (parseInto(h, text)) return true;
    h.clear();
    return false;
}

bool parseInto(Hive& h, const std::string& text) {
    std::vector<std::string> lines;
    {
        size_t start = 0;
        std::string pending;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            size_t lead = 0;
            if (!pending.empty())
                while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
            pending += line.substr(lead);
            // Hex data may continue on the next line after a trailing backslash.
            if (!pending.empty() && pending.back() == '\\' &&
                pending.find("=hex") != std::string::npos) {
                pending.pop_back();
                continue;
            }
            lines.push_back(std::move(pending));
            pending.clear();
        }
        if (!pending.empty()) lines.push_back(std::move(pending));
    }
    bool header = false;
    // Points into the tree without owning the node. Each accepted key line sets it again, to null
    // for a deletion, so a node removed by such a line is not used afterwards.
    Node* key = nullptr;
    bool skipping = false;  // values of a deleted key
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == ';') continue;
        if (!header) {
            if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00") return false;
            header = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']' || !parseKeyLine(h, line, &key)) return false;
            skipping = key == nullptr;
            continue;
        }
        if (skipping) continue;
        if (line[0] != '"' && line[0] != '@') return false;
        if (!parseValueLine(line, key)) return false;
    }
    // A text with no header line, an empty one included, counts as unreadable.
    return header;
}

// First use: the environment decides whether a file backs the hive.
void initialise(Hive& h) {
    if (h.initialised) return;
    h.initialised = true;
    const char* file = getenv("KESTREL_REGISTRY");
    // With no file name the hive lives in memory only, and changed has nothing to write.
    if (!file || !*file) return;
    if (access(file, F_OK) != 0) {
        h.file = file;  // made by the first change
        return;
    }
    if (loadFrom(h, file)) {
        // Set only after a successful load. While h.file is empty, changed cannot write over the
        // file that failed to parse.
        h.file = file;
    } else {
        // Never overwrite a file we could not read: it may hold someone's settings.
        h.clear();
        fprintf(stderr, "kestrel: cannot read the registry file %s; using an empty hive\n", file);
    }
}

// Holds the hive lock for its lifetime. The member order matters: h is set before g locks its
// mutex, and initialise runs with the lock already held. The functions that take a Hive& rely on
// the caller holding one of these.
struct Locked {
    Hive& h;
    std::lock_guard<std::mutex> g;
    Locked() : h(hive()), g(h.mutex) { initialise(h); }
};

LONG openOrCreate(HKEY key, LPCSTR sub_key, PHKEY result, bool create, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Locked l;
    auto n = resolve(l.h, key);
    if (!n) return ERROR_INVALID_HANDLE;
    if (n->deleted) return ERROR_KEY_DELETED;
    std::vector<std::string_view> parts;
    if (LONG r = splitPath(sub_key, &parts); r != ERROR_SUCCESS) return r;
    // Everything made later in the walk lies below this key, so it is enough to undo the call. If
    // A exists and A\B\C is created, this is B, and erasing B takes C with it.
    std::shared_ptr<Node> first_made;  // the topmost key this call made
    for (auto p : parts) {
        auto c = child(*n, p);
        if (!c) {
            if (!create) return ERROR_FILE_NOT_FOUND;
            c = addChild(*n, p);
            if (!first_made) first_made = c;
        }
        n = c;
    }
    auto unmake = [&] {
        if (!first_made) return;
        Hive::markDeleted(*first_made);
        first_made->parent->children.erase(upper(first_made->name));
    };
    // The handle is made before the file is written, so running out of memory cannot leave a saved
    // key that the caller was told does not exist.
    HKEY k = newHandle(l.h, n);
    if (!k) {
        unmake();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (first_made) {
        // One save covers all levels of the path; an open that made nothing skips it. On failure
        // the handle is dropped as well, and as *result is not yet set, no caller has seen it.
        if (const LONG r = changed(l.h); r != ERROR_SUCCESS) {
            unmake();
            l.h.handles.erase(k);
            delete k;
            return r;
        }
    }
    *result = k;
    if (disposition) *disposition = first_made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// The node of an open, living key for a value or enumeration call.
LONG liveNode(Hive& h, HKEY key, std::shared_ptr<Node>* n) {
    *n = resolve(h, key);
    if (!*n) return ERROR_INVALID_HANDLE;
    if ((*n)->deleted) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// Whole or nothing: ERROR_MORE_DATA with the size when the bytes do not fit.
LONG giveData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD size) {
    // With a null data pointer this only reports the size. When data is given size must be too,
    // which the callers check before they get here.
    const DWORD need = static_cast<DWORD>(bytes.size());
    if (data && *size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    if (data && need) memcpy(data, bytes.data(), need);
    if (size) *size = need;
    return ERROR_SUCCESS;
}

// The index follows the order of the upper-case names, not the order of creation, so adding or
// deleting a key between calls shifts the ones after it. The size passed in counts the terminating
// NUL and the one returned does not: "Run" needs 4 and reports 3.
LONG enumKey(HKEY key, DWORD index, LPSTR name, DWORD* name_size) {
    if (!name || !name_size) return ERROR_INVALID_PARAMETER;
    Locked l;
    std::shared_ptr<Node> n;
    if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
    if (index >= n->children.size()) return ERROR_NO_MORE_ITEMS;
    auto it = n->children.begin();
    std::advance(it, index);
    const std::string& s = it->second->name;
    if (s.size() + 1 > *name_size) return ERROR_MORE_DATA;
    memcpy(name, s.c_str(), s.size() + 1);
    *name_size = static_cast<DWORD>(s.size());
    return ERROR_SUCCESS;
}

}  // namespace

// ------------------------------------------------------------------ the calls

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM, PHKEY result) {
    return openOrCreate(key, sub_key, result, false, nullptr);
}

LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
    return openOrCreate(key, sub_key, result, false, nullptr);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    return openOrCreate(key, sub_key, result, true, disposition);
}

LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
    return openOrCreate(key, sub_key, result, true, nullptr);
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    Locked l;
    std::shared_ptr<Node> n;
    if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
    // A null name and an empty one both mean the default value of the key.
    auto it = n->values.find(upper(value_name ? value_name : ""));
    if (it == n->values.end()) return ERROR_FILE_NOT_FOUND;
    // Set before the data is copied, so the caller learns the type even when the answer is
    // ERROR_MORE_DATA.
    if (type) *type = it->second.type;
    return giveData(it->second.data, data, size);
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    const char* name = value_name ? value_name : "";
    // Looks at no more than one byte past the limit, so a very long name is refused without
    // scanning all of it.
    if (strnlen(name, kMaxValueName + 1) > kMaxValueName) return ERROR_INVALID_PARAMETER;
    Locked l;
    std::shared_ptr<Node> n;
    if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
    Value v;
    v.name = name;
    v.type = type;
    v.data.assign(data, data + size);
    const std::string id = upper(name);
    auto old = n->values.find(id);
    const bool had = old != n->values.end();
    // The old value is kept, spelling and type included, so that a failed save can put it back
    // exactly. Without an old value the undo is to erase the new entry.
    Value before = had ? std::move(old->second) : Value{};
    n->values[id] = std::move(v);
    if (const LONG r = changed(l.h); r != ERROR_SUCCESS) {
        if (had) n->values[id] = std::move(before);
        else n->values.erase(id);
        return r;
    }
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPSTR klass, LPDWORD class_size, void* last_write_time) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    const LONG r = enumKey(key, index, name, name_size);
    if (r == ERROR_SUCCESS) {
        // Nodes store neither a class nor a write time, so the caller gets an empty class and
        // eight zero bytes.
        if (klass && class_size && *class_size) *klass = 0;
        if (class_size) *class_size = 0;
        if (last_write_time) memset(last_write_time, 0, 8);
    }
    return r;
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size) {
    // The size is a local copy here, so the resulting length is not passed on; the caller relies
    // on the terminating NUL.
    return enumKey(key, index, name, &name_size);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (reserved || !name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    Locked l;
    std::shared_ptr<Node> n;
    if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
    if (index >= n->values.size()) return ERROR_NO_MORE_ITEMS;
    auto it = n->values.begin();
    std::advance(it, index);
    const Value& v = it->second;
    const DWORD stored = static_cast<DWORD>(v.data.size());
    // Name and data are checked together before anything is copied, so on ERROR_MORE_DATA neither
    // buffer has been touched. Only the data size is reported; *name_size keeps the caller's
    // value.
    if (v.name.size() + 1 > *name_size || (data && *data_size < stored)) {
        if (data_size) *data_size = stored;
        return ERROR_MORE_DATA;
    }
    memcpy(name, v.name.c_str(), v.name.size() + 1);
    *name_size = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    if (data && stored) memcpy(data, v.data.data(), stored);
    if (data_size) *data_size = stored;
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
    if (!sub_key) return ERROR_INVALID_PARAMETER;
    Locked l;
    std::shared_ptr<Node> n;
    if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
    std::vector<std::string_view> parts;
    if (LONG r = splitPath(sub_key, &parts); r != ERROR_SUCCESS) return r;
    // An empty path leaves n at the key of the handle itself, so a handle can be used to delete
    // its own key.
    for (auto p : parts)
        if (!(n = child(*n, p))) return ERROR_FILE_NOT_FOUND;
    // A root (or HKEY_CLASSES_ROOT's own key) is not ours to delete; a key with subkeys
    // fails as it does on Windows.
    if (!n->parent || (parts.empty() && isRoot(key))) return ERROR_ACCESS_DENIED;
    if (!n->children.empty()) return ERROR_ACCESS_DENIED;
    // Other handles to this key share the node and report ERROR_KEY_DELETED from here on. The
    // local n keeps it alive, so after a failed save the same node goes back and those handles
    // work again.
    n->deleted = true;
    Node* parent = n->parent;
    parent->children.erase(upper(n->name));
    if (const LONG r = changed(l.h); r != ERROR_SUCCESS) {
        n->deleted = false;
        parent->children.emplace(upper(n->name), n);
        return r;
    }
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY key, LPCSTR value_name) {
    Locked l;
    std::shared_ptr<Node> n;
    if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
    auto it = n->values.find(upper(value_name ? value_name : ""));
    if (it == n->values.end()) return ERROR_FILE_NOT_FOUND;
    Value before = std::move(it->second);
    n->values.erase(it);
    if (const LONG r = changed(l.h); r != ERROR_SUCCESS) {
        // The map key is worked out before the value is moved away, since it comes from the name
        // inside it.
        const std::string id = upper(before.name);
        n->values.emplace(id, std::move(before));
        return r;
    }
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    // The predefined roots are constants that were never allocated, so closing one does nothing.
    if (isRoot(key)) return ERROR_SUCCESS;
    Locked l;
    // Taking the handle out of the set first makes a second close fail here instead of deleting
    // twice. The key may have been deleted meanwhile; its handle still closes normally.
    if (!key || l.h.handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

// Takes the mutex directly instead of through Locked, so the environment is not read, and with
// initialised set it will not be read later either. The hive ends up empty and without a backing
// file, and an armed failure is cancelled.
void nativeRegistryReset() {
    Hive& h = hive();
    std::lock_guard<std::mutex> g(h.mutex);
    h.initialised = true;
    h.file.clear();
    h.fail_after = -1;
    h.clear();
}

// Replaces the contents but not the backing file: h.file stays as it was, and the loaded keys are
// written there with the next change.
bool nativeRegistryLoad(const char* reg_file) {
    if (!reg_file) return false;
    Locked l;
    return loadFrom(l.h, reg_file);
}

// Writes a copy to the given path and leaves the backing file setting alone. It does not go
// through changed, so it does not use up a step of the failure countdown.
bool nativeRegistrySave(const char* reg_file) {
    if (!reg_file) return false;
    Locked l;
    return saveTo(l.h, reg_file);
}

void nativeRegistryFailChange(unsigned after, LONG error) {
    Locked l;
    // ERROR_SUCCESS disarms the countdown. Otherwise the given number of changes pass first, so 0
    // makes the very next one fail.
    l.h.fail_after = error == ERROR_SUCCESS ? -1 : static_cast<long>(after);
    l.h.fail_error = error;
}

// ------------------------------------------------------------------ wide calls
// The hive keeps narrow (UTF-8) text: names and string data are converted on the way.

namespace {

// Only these types are converted between UTF-16 and UTF-8; the bytes of other types pass through
// the wide calls unchanged.
bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Converts in two calls, one for the length and one for the text. The explicit length makes
// embedded and final NULs part of the text, which the lists in REG_MULTI_SZ need. Gives an empty
// string when the conversion fails.
std::string narrowed(const WCHAR* s, size_t n) {
    std::string out;
    if (n == 0) return out;
    const int len = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr,
                                        nullptr);
    if (len <= 0) return out;
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    return out;
}

std::u16string widened(const char* s, size_t n) {
    std::u16string out;
    if (n == 0) return out;
    const int len = MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0);
    if (len <= 0) return out;
    out.resize(static_cast<size_t>(len));
    MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len);
    return out;
}

std::string narrowName(LPCWSTR name) {
    if (!name) return {};
    size_t n = 0;
    while (name[n]) ++n;
    return narrowed(name, n);
}

// The bytes a wide caller sees of a stored value.
std::vector<BYTE> wideData(DWORD type, const std::vector<BYTE>& stored) {
    if (!isStringType(type)) return stored;
    const std::u16string w = widened(reinterpret_cast<const char*>(stored.data()), stored.size());
    const auto* b = reinterpret_cast<const BYTE*>(w.data());
    return std::vector<BYTE>(b, b + w.size() * sizeof(char16_t));
}

}  // namespace

LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> stored;
    DWORD t = 0;
    {
        Locked l;
        std::shared_ptr<Node> n;
        if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
        auto it = n->values.find(upper(narrowName(value_name)));
        if (it == n->values.end()) return ERROR_FILE_NOT_FOUND;
        t = it->second.type;
        stored = it->second.data;
    }
    if (type) *type = t;
    return giveData(wideData(t, stored), data, size);
}

LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    const std::string name = narrowName(value_name);
    // No lock is held in this function: RegSetValueExA takes it, and taking it twice on one thread
    // would hang.
    if (!isStringType(type)) return RegSetValueExA(key, name.c_str(), reserved, type, data, size);
    // The size is in bytes, so it is halved to get characters. Copying with memcpy avoids reading
    // the caller's byte pointer as char16_t, for which it may not be aligned.
    std::u16string wide(size / sizeof(char16_t), u'\0');
    if (!wide.empty()) memcpy(wide.data(), data, wide.size() * sizeof(char16_t));
    const std::string text = narrowed(wide.data(), wide.size());
    return RegSetValueExA(key, name.c_str(), reserved, type,
                          reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size()));
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (reserved || !name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    Value v;
    {
        Locked l;
        std::shared_ptr<Node> n;
        if (LONG r = liveNode(l.h, key, &n); r != ERROR_SUCCESS) return r;
        if (index >= n->values.size()) return ERROR_NO_MORE_ITEMS;
        auto it = n->values.begin();
        std::advance(it, index);
        v = it->second;
    }
    const std::u16string wide_name = widened(v.name.data(), v.name.size());
    const std::vector<BYTE> bytes = wideData(v.type, v.data);
    // The name size counts characters and the data size counts bytes. Both are checked before
    // anything is written, so giveData at the end cannot run short.
    if (wide_name.size() + 1 > *name_size || (data && *data_size < bytes.size())) {
        if (data_size) *data_size = static_cast<DWORD>(bytes.size());
        return ERROR_MORE_DATA;
    }
    std::copy(wide_name.begin(), wide_name.end(), name);
    name[wide_name.size()] = 0;
    *name_size = static_cast<DWORD>(wide_name.size());
    if (type) *type = v.type;
    return giveData(bytes, data, data_size);
}

}  // namespace plat
