// The registry guarantees the settings store and self-registration rely on, on both
// builds: reads that fit or copy nothing, the stored type, opening and creating paths,
// enumeration, deletion and case rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/platform.h"
#include "tests/platform/scratch_key.h"

namespace {

using Bytes = std::vector<BYTE>;

// Bytes of a literal with its terminating NUL, and without it.
template <size_t N> Bytes z(const char (&s)[N]) { return Bytes(s, s + N); }
// raw("abc") gives 3 bytes and z("abc") gives 4. Both take the array length, so inner NULs are
// kept: raw("a\0b\0") has 4 bytes.
template <size_t N> Bytes raw(const char (&s)[N]) { return Bytes(s, s + N - 1); }

// Buffers are filled with this before a call; a byte that still holds it afterwards counts as not
// written.
constexpr BYTE kSentinel = 0xCD;

// One stored value, one query for it and the outcome. size_out is the stored size on success and
// on ERROR_MORE_DATA alike, so a caller can learn from a failed query how much room it needs.
struct QueryRow {
    const char* what;
    DWORD type;      // stored type
    Bytes stored;    // stored bytes, exactly
    bool null_data;  // query with data == nullptr (a size query)
    DWORD buffer;    // buffer size offered
    LONG result;
    DWORD size_out;  // *size afterwards
};

// The bytes run 1, 38, 75 and wrap at 256, so b[7] = 260 becomes 4. As 37 is odd, the first 256
// bytes all differ, and a shifted or partly copied blob does not compare equal.
const Bytes kConfigBlob = [] {
    Bytes b(280);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<BYTE>(i * 37 + 1);
    return b;
}();

// With its NUL "abc" takes 4 bytes: a buffer of 4 succeeds, a buffer of 3 copies nothing and
// reports 4. Without the NUL it takes 3, and a buffer of 4 must come back with size 3 and its
// fourth byte untouched. The type does not change the rule: a REG_DWORD of three bytes or a type
// without a name is returned as stored.
const QueryRow kQueryRows[] = {
    {"string, buffer fits exactly", REG_SZ, z("abc"), false, 4, ERROR_SUCCESS, 4},
    {"string, one byte short", REG_SZ, z("abc"), false, 3, ERROR_MORE_DATA, 4},
    {"string, roomy buffer", REG_SZ, z("abc"), false, 64, ERROR_SUCCESS, 4},
    {"string, size query", REG_SZ, z("abc"), true, 0, ERROR_SUCCESS, 4},
    // Stored without its NUL (and a NUL right behind it in memory, which Windows' narrow
    // call would take along): read back exactly, nothing added to the caller's buffer.
    {"string without terminator, roomy buffer", REG_SZ, raw("abc"), false, 64, ERROR_SUCCESS, 3},
    {"string without terminator, room for a NUL", REG_SZ, raw("abc"), false, 4, ERROR_SUCCESS, 3},
    {"string without terminator, exact", REG_SZ, raw("abc"), false, 3, ERROR_SUCCESS, 3},
    {"string without terminator, one short", REG_SZ, raw("abc"), false, 2, ERROR_MORE_DATA, 3},
    {"string without terminator, size query", REG_SZ, raw("abc"), true, 0, ERROR_SUCCESS, 3},
    {"expandable string without terminator", REG_EXPAND_SZ, raw("%x%"), false, 8, ERROR_SUCCESS, 3},
    {"string with inner NULs", REG_SZ, raw("a\0b\0"), false, 16, ERROR_SUCCESS, 4},
    {"string of NULs only", REG_SZ, raw("\0\0\0"), false, 16, ERROR_SUCCESS, 3},
    {"empty string value (no bytes)", REG_SZ, Bytes{}, false, 16, ERROR_SUCCESS, 0},
    {"empty value, zero buffer", REG_BINARY, Bytes{}, false, 0, ERROR_SUCCESS, 0},
    {"string, zero-byte buffer", REG_SZ, z("x"), false, 0, ERROR_MORE_DATA, 2},
    {"expandable string is not expanded", REG_EXPAND_SZ, z("%PATH%\\x"), false, 9, ERROR_SUCCESS,
     9},
    {"multi string kept as stored", REG_MULTI_SZ, raw("a\0bc\0\0"), false, 6, ERROR_SUCCESS, 6},
    {"device table blob exact", REG_BINARY, kConfigBlob, false, 280, ERROR_SUCCESS, 280},
    {"device table blob one short", REG_BINARY, kConfigBlob, false, 279, ERROR_MORE_DATA, 280},
    {"blob longer than the table buffer", REG_BINARY, Bytes(290, 7), false, 280, ERROR_MORE_DATA,
     290},
    {"blob shorter than the table buffer", REG_BINARY, Bytes(100, 9), false, 280, ERROR_SUCCESS,
     100},
    {"dword into 4 bytes", REG_DWORD, Bytes{1, 2, 3, 4}, false, 4, ERROR_SUCCESS, 4},
    {"dword into 2 bytes", REG_DWORD, Bytes{1, 2, 3, 4}, false, 2, ERROR_MORE_DATA, 4},
    {"dword-typed value of 3 bytes", REG_DWORD, Bytes{1, 2, 3}, false, 4, ERROR_SUCCESS, 3},
    {"string stored as binary", REG_BINARY, z("ABC"), false, 4, ERROR_SUCCESS, 4},
    {"binary stored with a string type", REG_SZ, Bytes{0x41, 0x00, 0x7F, 0x01}, false, 4,
     ERROR_SUCCESS, 4},
    {"unusual type kept as bytes", 0x40, Bytes{9, 8, 7}, false, 3, ERROR_SUCCESS, 3},
    {"type none", REG_NONE, Bytes{5}, false, 1, ERROR_SUCCESS, 1},
};

// The first base supplies the key that root() returns, the second the row that GetParam() returns.
class RegistryQuery : public kl_test::ScratchKey, public ::testing::WithParamInterface<QueryRow> {};

TEST_P(RegistryQuery, CopiesAllOrNothingAndReportsTypeAndSize) {
    const QueryRow& row = GetParam();
    ASSERT_EQ(plat::RegSetValueExA(root(), "Value", 0, row.type, row.stored.data(),
                                   static_cast<DWORD>(row.stored.size())),
              ERROR_SUCCESS);
    // Eight bytes more than the call is told of, to catch writes past the offered size. They also
    // keep data() non-null when the offered size is 0, so those rows test a zero-byte buffer and
    // not a size query.
    Bytes buf(row.buffer + 8, kSentinel);
    // The start value of type matches no row, so a type that the call leaves unset is noticed,
    // also when it returns ERROR_MORE_DATA.
    DWORD type = 0xDEAD, size = row.buffer;
    const LONG r = plat::RegQueryValueExA(root(), "Value", nullptr, &type,
                                          row.null_data ? nullptr : buf.data(), &size);
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(size, row.size_out);
    EXPECT_EQ(type, row.type);
    // A size query succeeds but copies nothing, so it expects 0 bytes here just as a failure does.
    const size_t copied = r == ERROR_SUCCESS && !row.null_data ? row.stored.size() : 0;
    // With copied at 0 the range is empty and this holds trivially; the check below then covers
    // the whole buffer.
    EXPECT_TRUE(std::equal(row.stored.begin(), row.stored.begin() + copied, buf.begin()));
    // Nothing beyond the stored bytes, and nothing at all on failure.
    EXPECT_TRUE(
        std::all_of(buf.begin() + copied, buf.end(), [](BYTE b) { return b == kSentinel; }));
}

// Test names may hold only letters, digits and underscores, so every other character of the
// description is replaced: "type none" becomes "type_none". Descriptions must still differ after
// that.
INSTANTIATE_TEST_SUITE_P(Rows, RegistryQuery, ::testing::ValuesIn(kQueryRows),
                         [](const auto& info) {
                             std::string n = info.param.what;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

using Registry = kl_test::ScratchKey;

TEST_F(Registry, MissingValueFailsAndCopiesNothing) {
    BYTE buf[8];
    memset(buf, kSentinel, sizeof buf);
    DWORD size = sizeof buf, type = 0;
    EXPECT_EQ(plat::RegQueryValueExA(root(), "Absent", nullptr, &type, buf, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(std::all_of(buf, buf + 8, [](BYTE b) { return b == kSentinel; }));
    // A size query for a missing value must fail as well and not succeed with size 0, which would
    // look like an empty value.
    size = 0;
    EXPECT_EQ(plat::RegQueryValueExA(root(), "Absent", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ValueIsReplacedWholeAndNamesIgnoreCase) {
    const BYTE long_data[] = "a long first value";
    const BYTE dword[] = {1, 0, 0, 0};
    ASSERT_EQ(plat::RegSetValueExA(root(), "Mixed", 0, REG_SZ, long_data, sizeof long_data),
              ERROR_SUCCESS);
    // The second write shortens the value from 19 bytes to 4 and changes its type. The query below
    // must show neither the old type nor a leftover tail, under a third spelling of the name.
    ASSERT_EQ(plat::RegSetValueExA(root(), "MIXED", 0, REG_DWORD, dword, 4), ERROR_SUCCESS);
    BYTE buf[64];
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(plat::RegQueryValueExA(root(), "mixed", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
}

// Null and the empty string name the same value. The test crosses them: set by null, read by "",
// deleted by "", then looked for by null.
TEST_F(Registry, DefaultValueByNullOrEmptyName) {
    const BYTE text[] = "default";
    ASSERT_EQ(plat::RegSetValueExA(root(), nullptr, 0, REG_SZ, text, sizeof text), ERROR_SUCCESS);
    char buf[16] = {};
    DWORD size = sizeof buf;
    ASSERT_EQ(
        plat::RegQueryValueExA(root(), "", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
        ERROR_SUCCESS);
    EXPECT_STREQ(buf, "default");
    EXPECT_EQ(plat::RegDeleteValueA(root(), ""), ERROR_SUCCESS);
    // Only the size is asked for; the missing name decides the result, so the old content of size
    // does not matter.
    EXPECT_EQ(plat::RegQueryValueExA(root(), nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegDeleteValueA(root(), "Absent"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, EmptySubkeyOpensTheParentAgain) {
    // The cast gives both list elements the type const char*, which a bare nullptr would not allow
    // to be deduced.
    for (const char* sub : {static_cast<const char*>(nullptr), ""}) {
        plat::unique_hkey again;
        ASSERT_EQ(plat::RegOpenKeyExA(root(), sub, 0, KEY_READ | KEY_SET_VALUE, again.put()),
                  ERROR_SUCCESS);
        ASSERT_TRUE(again);
        // It must be a handle of its own: the wrapper closes it at the end of the pass, and root()
        // has to stay usable.
        EXPECT_NE(again.get(), root());
        const BYTE one[] = {1, 0, 0, 0};
        // A value written through the new handle and found through root() proves that both lead to
        // the same key.
        ASSERT_EQ(plat::RegSetValueExA(again.get(), "Seen", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
        DWORD size = 0;
        EXPECT_EQ(plat::RegQueryValueExA(root(), "Seen", nullptr, nullptr, nullptr, &size),
                  ERROR_SUCCESS);
        // Removed so that the second pass cannot find the value left by the first.
        plat::RegDeleteValueA(root(), "Seen");
    }
    plat::unique_hkey again;
    ASSERT_EQ(plat::RegOpenKeyA(root(), "", again.put()), ERROR_SUCCESS);
    EXPECT_TRUE(again);
}

TEST_F(Registry, OpeningAMissingKeyFailsAndLeavesNoHandle) {
    struct Row {
        // The missing part is the only name, a parent in the middle of the path, or the last name
        // below a key that exists.
        const char* path;
    } rows[] = {{"Absent"}, {"Absent\\Deeper"}, {"Exists\\Absent"}};
    plat::unique_hkey made;
    ASSERT_EQ(plat::RegCreateKeyA(root(), "Exists", made.put()), ERROR_SUCCESS);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // A non-null start value, so the check for nullptr below shows that the failed open really
        // cleared the output. A caller that ignores the result then holds no stale handle.
        HKEY k = reinterpret_cast<HKEY>(static_cast<intptr_t>(0x1234));
        EXPECT_EQ(plat::RegOpenKeyExA(root(), row.path, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(k, nullptr);
        EXPECT_NE(plat::RegOpenKeyA(root(), row.path, &k), ERROR_SUCCESS);
    }
}

TEST_F(Registry, CreateMakesEveryMissingKeyAndReportsWhetherItDid) {
    plat::unique_hkey k;
    DWORD disposition = 0;
    // One call has to make three keys. The disposition speaks of the last one in the path, which
    // is new here.
    ASSERT_EQ(plat::RegCreateKeyExA(root(), "One\\Two\\Three", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_SET_VALUE, nullptr, k.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The two parents must be real keys that open on their own; the third path shows that case is
    // ignored at each level.
    for (const char* p : {"One", "One\\Two", "one\\TWO\\three"}) {
        plat::unique_hkey o;
        EXPECT_EQ(plat::RegOpenKeyExA(root(), p, 0, KEY_READ, o.put()), ERROR_SUCCESS) << p;
    }
    // The same path in another spelling, so the call opens the key made above and overwrites
    // disposition with the other value.
    ASSERT_EQ(plat::RegCreateKeyExA(root(), "ONE\\two", 0, nullptr, 0, KEY_CREATE_SUB_KEY, nullptr,
                                    k.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    plat::unique_hkey c;
    EXPECT_EQ(plat::RegCreateKeyA(root(), "One\\Two", c.put()), ERROR_SUCCESS);
}

// Collects subkey names by asking for index 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS. Another
// error is recorded as a test failure and ends the loop with the names found so far.
std::vector<std::string> enumerateEx(HKEY k) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[1024];
        // Set anew in each pass, because the call replaces the buffer size with the length of the
        // name without its NUL.
        DWORD size = sizeof name;
        const LONG r = plat::RegEnumKeyExA(k, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // EXPECT and not ASSERT, as an ASSERT can only stand in a function that returns void; the
        // next line does the stopping.
        EXPECT_EQ(r, ERROR_SUCCESS);
        // The limit on i ends the loop when an enumeration never reports its end.
        if (r != ERROR_SUCCESS || i > 100) break;
        EXPECT_EQ(size, strlen(name));
        names.push_back(name);
    }
    return names;
}

TEST_F(Registry, EnumerationListsSubkeysInTheirCaseAndFailsPastTheLast) {
    for (const char* n : {"Gamma", "alpha", "Beta"}) {
        plat::unique_hkey k;
        ASSERT_EQ(plat::RegCreateKeyA(root(), n, k.put()), ERROR_SUCCESS);
    }
    plat::unique_hkey k;
    // Opens "alpha" instead of adding a fourth key, and must not change the spelling under which
    // that key is listed.
    ASSERT_EQ(plat::RegCreateKeyA(root(), "ALPHA", k.put()), ERROR_SUCCESS);  // the same key
    std::vector<std::string> names = enumerateEx(root());
    // Sorted so that the test does not depend on the enumeration order. The comparison is by byte
    // value, which puts the capitals first and "alpha" last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Gamma", "alpha"}));

    char name[16];
    // Three keys have the indexes 0 to 2, so 3 is the first one past the end; the largest DWORD
    // below checks that a huge index does not wrap round to a valid one.
    EXPECT_EQ(plat::RegEnumKeyA(root(), 3, name, sizeof name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(plat::RegEnumKeyA(root(), 0xFFFFFFFF, name, sizeof name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(plat::RegEnumKeyA(root(), 0, name, sizeof name), ERROR_SUCCESS);
    // A name buffer too small for the name and its NUL is no success.
    DWORD small = 5;
    // Five bytes are one too few for "alpha" or "Gamma" with the NUL but would hold "Beta", so
    // this step counts on one of the longer names at index 0.
    EXPECT_NE(plat::RegEnumKeyExA(root(), 0, name, &small, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Four bytes are too few for each of the three names.
    EXPECT_NE(plat::RegEnumKeyA(root(), 0, name, 4), ERROR_SUCCESS);

    plat::unique_hkey empty;
    ASSERT_EQ(plat::RegCreateKeyA(root(), "Empty", empty.put()), ERROR_SUCCESS);
    // A key without subkeys reports the end at index 0 already.
    EXPECT_EQ(plat::RegEnumKeyA(empty.get(), 0, name, sizeof name), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, DeleteRemovesOnlyKeysWithoutSubkeys) {
    plat::unique_hkey k;
    ASSERT_EQ(plat::RegCreateKeyA(root(), "Parent\\Child", k.put()), ERROR_SUCCESS);
    // The handle is closed before the deletes, so that they act on keys that this test no longer
    // holds open; deleting an open key has a test of its own.
    k.reset();
    EXPECT_NE(plat::RegDeleteKeyA(root(), "Parent"), ERROR_SUCCESS);
    // The refused delete must have left the child in place and not have removed it on the way.
    EXPECT_EQ(plat::RegOpenKeyA(root(), "Parent\\Child", k.put()), ERROR_SUCCESS);
    k.reset();
    // Once the child is gone, found here under another spelling, the same call on the parent
    // succeeds, and repeating it reports a missing key.
    EXPECT_EQ(plat::RegDeleteKeyA(root(), "PARENT\\child"), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegOpenKeyA(root(), "Parent\\Child", k.put()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegDeleteKeyA(root(), "Parent"), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegOpenKeyA(root(), "Parent", k.put()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegDeleteKeyA(root(), "Parent"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HandleToADeletedKeyFailsEveryCall) {
    plat::unique_hkey doomed, parent;
    ASSERT_EQ(plat::RegCreateKeyA(root(), "Doomed", doomed.put()), ERROR_SUCCESS);
    // The key is deleted while doomed is still open, which leaves a handle that refers to no
    // existing key.
    ASSERT_EQ(plat::RegDeleteKeyA(root(), "Doomed"), ERROR_SUCCESS);
    const BYTE one[] = {1, 0, 0, 0};
    DWORD size = 4;
    char name[16];
    plat::unique_hkey sub;
    // Setting, querying, enumerating and creating below the key must each fail; the exact error
    // code is left open.
    EXPECT_NE(plat::RegSetValueExA(doomed.get(), "V", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    EXPECT_NE(plat::RegQueryValueExA(doomed.get(), "V", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_NE(plat::RegEnumKeyA(doomed.get(), 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_NE(plat::RegCreateKeyA(doomed.get(), "Sub", sub.put()), ERROR_SUCCESS);
    EXPECT_FALSE(sub);
    // The handle itself is still valid for closing. release() takes it out of the wrapper, which
    // would otherwise close it a second time.
    EXPECT_EQ(plat::RegCloseKey(doomed.release()), ERROR_SUCCESS);
    // A new key of the same name is a different key.
    ASSERT_EQ(plat::RegCreateKeyA(root(), "Doomed", parent.put()), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegSetValueExA(parent.get(), "V", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
}

TEST_F(Registry, KeyNamesKeepTheirCaseThroughTheFullPath) {
    plat::unique_hkey k;
    // Created by its full path from HKEY_CURRENT_USER and then listed through root(), so the test
    // also shows that path() and root() name the same key.
    ASSERT_EQ(plat::RegCreateKeyA(HKEY_CURRENT_USER, (path() + "\\CamelCase").c_str(), k.put()),
              ERROR_SUCCESS);
    char name[32];
    ASSERT_EQ(plat::RegEnumKeyA(root(), 0, name, sizeof name), ERROR_SUCCESS);
    EXPECT_STREQ(name, "CamelCase");
    plat::unique_hkey upper;
    // Opening ignores case along the same path, although the listing above kept the spelling.
    EXPECT_EQ(plat::RegOpenKeyExA(HKEY_CURRENT_USER, (path() + "\\CAMELCASE").c_str(), 0, KEY_READ,
                                  upper.put()),
              ERROR_SUCCESS);
}

#ifndef _WIN32
// Natively HKEY_CLASSES_ROOT is the view of HKEY_LOCAL_MACHINE\SOFTWARE\Classes, and the
// roots start empty; under Wine these are the prefix's shared keys, not ours to write.
TEST_F(Registry, ClassesRootIsTheMachineClassesKey) {
    plat::unique_hkey k, seen;
    ASSERT_EQ(plat::RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}", k.put()), ERROR_SUCCESS);
    // The key made through one root is opened through the other, in a different case.
    EXPECT_EQ(plat::RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\classes\\clsid\\{x}", seen.put()),
              ERROR_SUCCESS);
    // Deleting through the alias must make the key vanish below HKEY_LOCAL_MACHINE too, as there
    // is one key and not a copy.
    EXPECT_EQ(plat::RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{X}", seen.put()),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ForeignAndClosedHandlesFailWithoutCrashing) {
    // A plain HKEY and not a wrapper, because the value is needed after the close and must not be
    // closed again at the end of the scope.
    HKEY closed = nullptr;
    ASSERT_EQ(plat::RegCreateKeyA(root(), "K", &closed), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegCloseKey(closed), ERROR_SUCCESS);
    int not_a_key = 0;
    // A handle that was valid once, the address of an object that never was a key, and null. Each
    // must be recognised and answered with ERROR_INVALID_HANDLE by close, open and query.
    for (HKEY bad : {closed, reinterpret_cast<HKEY>(&not_a_key), static_cast<HKEY>(nullptr)}) {
        DWORD size = 0;
        HKEY out = nullptr;
        EXPECT_EQ(plat::RegCloseKey(bad), ERROR_INVALID_HANDLE);
        EXPECT_EQ(plat::RegOpenKeyA(bad, "x", &out), ERROR_INVALID_HANDLE);
        EXPECT_EQ(plat::RegQueryValueExA(bad, "x", nullptr, nullptr, nullptr, &size),
                  ERROR_INVALID_HANDLE);
    }
}

TEST_F(Registry, ResetEmptiesTheHive) {
    plat::unique_hkey k;
    ASSERT_EQ(plat::RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\dev", k.put()),
              ERROR_SUCCESS);
    plat::nativeRegistryReset();
    // k was opened before the reset, so its key is gone and the write must fail and not bring the
    // key back.
    EXPECT_NE(plat::RegSetValueExA(k.get(), "V", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
              ERROR_SUCCESS);
    char name[16];
    // No subkey is left at index 0, so the parents SOFTWARE and ASIO went along with the key
    // itself.
    EXPECT_EQ(plat::RegEnumKeyA(HKEY_LOCAL_MACHINE, 0, name, sizeof name), ERROR_NO_MORE_ITEMS);
}
#endif

}  // namespace
