// Writes that do not last, and the wide calls registration uses for its module path.
// Natively a change the hive file cannot keep fails the call that made it and leaves the hive
// as before; on both builds a path outside the ANSI code page goes through the wide calls
// and comes back as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/platform.h"
#include "tests/platform/process.h"
#include "tests/platform/scratch_key.h"

namespace {

using Bytes = std::vector<BYTE>;

// "c:\program files\Ωmega 音\kestrel_link_x64.dll" in UTF-16 (no L"" in portable code).
const WCHAR kWidePath[] = {'c',    ':', '\\', 'p',  'r', 'o', 'g', 'r', 'a', 'm', ' ', 'f',
                           'i',    'l', 'e',  's',  '\\', 0x03A9, 'm', 'e', 'g', 'a', ' ',
                           0x97F3, '\\', 'k', '.',  'd', 'l', 'l', 0};
// The same in UTF-8, the native narrow text.
const char kUtf8Path[] = "c:\\program files\\\xCE\xA9mega \xE9\x9F\xB3\\k.dll";

Bytes wideBytes(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    const auto* b = reinterpret_cast<const BYTE*>(s);
    return Bytes(b, b + (n + 1) * sizeof(WCHAR));
}

class RegistryWide : public kl_test::ScratchKey {};

TEST_F(RegistryWide, APathOutsideTheCodePageComesBackAsItWas) {
    const Bytes stored = wideBytes(kWidePath);
    ASSERT_EQ(plat::RegSetValueExW(root(), nullptr, 0, REG_SZ, stored.data(),
                                   static_cast<DWORD>(stored.size())),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(plat::RegQueryValueExW(root(), nullptr, nullptr, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, stored.size());
    // One byte short: nothing copied, the size told.
    Bytes buffer(stored.size() + 8, 0xCD);
    DWORD short_size = static_cast<DWORD>(stored.size() - 1);
    EXPECT_EQ(plat::RegQueryValueExW(root(), nullptr, nullptr, &type, buffer.data(), &short_size),
              ERROR_MORE_DATA);
    EXPECT_EQ(short_size, stored.size());
    EXPECT_EQ(buffer[0], 0xCD);
    size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(plat::RegQueryValueExW(root(), nullptr, nullptr, &type, buffer.data(), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), stored);

    // Enumerated as well, with the name and the data unchanged.
    const WCHAR name[] = {'P', 'a', 't', 'h', 0};
    ASSERT_EQ(plat::RegSetValueExW(root(), name, 0, REG_EXPAND_SZ, stored.data(),
                                   static_cast<DWORD>(stored.size())),
              ERROR_SUCCESS);
    bool found = false;
    for (DWORD index = 0;; ++index) {
        WCHAR got_name[32];
        DWORD name_size = 32, data_size = static_cast<DWORD>(buffer.size());
        const LONG r = plat::RegEnumValueW(root(), index, got_name, &name_size, nullptr, &type,
                                           buffer.data(), &data_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        if (name_size != 4 || std::memcmp(got_name, name, sizeof name) != 0) continue;
        found = true;
        EXPECT_EQ(type, REG_EXPAND_SZ);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + data_size), stored);
    }
    EXPECT_TRUE(found);
    // A DWORD passes the wide call untouched.
    const Bytes dword{1, 2, 3, 4};
    ASSERT_EQ(plat::RegSetValueExW(root(), name, 0, REG_DWORD, dword.data(), 4), ERROR_SUCCESS);
    size = static_cast<DWORD>(buffer.size());
    ASSERT_EQ(plat::RegQueryValueExW(root(), name, nullptr, &type, buffer.data(), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), dword);
#ifndef _WIN32
    // Natively the hive keeps UTF-8, which the narrow calls and the hive file carry.
    char narrow[128] = {};
    size = sizeof narrow;
    ASSERT_EQ(plat::RegQueryValueExA(root(), nullptr, nullptr, &type,
                                     reinterpret_cast<BYTE*>(narrow), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(narrow, kUtf8Path);
#endif
}

TEST(ModuleWide, PathAndLowerCaseAgreeWithTheNarrowCalls) {
    char narrow[512];
    const DWORD n = plat::GetModuleFileNameA(nullptr, narrow, sizeof narrow);
    ASSERT_GT(n, 0u);
    WCHAR wide[512];
    const DWORD w = plat::GetModuleFileNameW(nullptr, wide, 512);
    ASSERT_GT(w, 0u);
    char back[1024] = {};
    ASSERT_GT(plat::WideCharToMultiByte(CP_ACP, 0, wide, -1, back, sizeof back, nullptr, nullptr),
              0);
    EXPECT_STREQ(back, narrow);  // the build tree's path is plain ASCII
    // A buffer too small: cut, terminated, the buffer size.
    WCHAR cut[6];
    EXPECT_EQ(plat::GetModuleFileNameW(nullptr, cut, 6), 6u);
    EXPECT_EQ(cut[5], 0);
    EXPECT_EQ(std::memcmp(cut, wide, 5 * sizeof(WCHAR)), 0);

    WCHAR mixed[] = {'C', ':', '\\', 'K', 'L', '_', 'x', '6', '4', '.', 'D', 'L', 'L', 0};
    const WCHAR lowered[] = {'c', ':', '\\', 'k', 'l', '_', 'x', '6', '4', '.', 'd', 'l', 'l', 0};
    EXPECT_EQ(plat::CharLowerW(mixed), mixed);
    EXPECT_EQ(std::memcmp(mixed, lowered, sizeof lowered), 0);
}

#ifndef _WIN32

std::string hiveText() {
    const std::string file =
        "/tmp/kl_platform_" + std::to_string(kl_test::currentProcessId()) + "_write.reg";
    EXPECT_TRUE(plat::nativeRegistrySave(file.c_str()));
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::remove(file.c_str());
    return s.str();
}

// Every kind of change, refused as a failed save of the hive file refuses it.
TEST(RegistryFailedWrite, TheCallFailsAndTheHiveIsAsBefore) {
    const Bytes old_value{'o', 'l', 'd', 0};
    const Bytes new_value{'n', 'e', 'w', 0};
    struct Row {
        const char* what;
        std::function<LONG(HKEY)> change;  // on the key Software\kl_write
    };
    const Row rows[] = {
        {"create a key",
         [](HKEY k) {
             HKEY made = reinterpret_cast<HKEY>(1);
             const LONG r = plat::RegCreateKeyA(k, "New", &made);
             EXPECT_EQ(made, r == ERROR_SUCCESS ? made : nullptr) << "no handle on failure";
             if (r == ERROR_SUCCESS) plat::RegCloseKey(made);
             return r;
         }},
        {"create a path of three keys",
         [](HKEY k) {
             plat::unique_hkey made;
             return plat::RegCreateKeyExA(k, "A\\B\\C", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                          made.put(), nullptr);
         }},
        {"set a new value",
         [&](HKEY k) {
             return plat::RegSetValueExA(k, "Fresh", 0, REG_SZ, new_value.data(), 4);
         }},
        {"replace a value",
         [&](HKEY k) { return plat::RegSetValueExA(k, "Kept", 0, REG_SZ, new_value.data(), 4); }},
        {"replace a value wide",
         [&](HKEY k) {
             const WCHAR name[] = {'K', 'e', 'p', 't', 0};
             const WCHAR text[] = {'n', 'e', 'w', 0};
             return plat::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                         sizeof text);
         }},
        {"delete a key", [](HKEY k) { return plat::RegDeleteKeyA(k, "Child"); }},
        {"delete a value", [](HKEY k) { return plat::RegDeleteValueA(k, "Kept"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        plat::nativeRegistryReset();
        plat::unique_hkey key;
        ASSERT_EQ(plat::RegCreateKeyA(HKEY_CURRENT_USER, "Software\\kl_write", key.put()),
                  ERROR_SUCCESS);
        ASSERT_EQ(plat::RegSetValueExA(key.get(), "Kept", 0, REG_SZ, old_value.data(), 4),
                  ERROR_SUCCESS);
        plat::unique_hkey child;
        ASSERT_EQ(plat::RegCreateKeyA(key.get(), "Child", child.put()), ERROR_SUCCESS);
        const std::string before = hiveText();

        plat::nativeRegistryFailChange(0, ERROR_DISK_FULL);
        EXPECT_EQ(row.change(key.get()), ERROR_DISK_FULL);
        EXPECT_EQ(hiveText(), before);
        // The refusal is spent: the same change now lasts.
        EXPECT_EQ(row.change(key.get()), ERROR_SUCCESS);
        EXPECT_NE(hiveText(), before);
    }
    plat::nativeRegistryReset();
}

// A change after the given number of others fails; reads never count.
TEST(RegistryFailedWrite, TheRefusalComesAfterTheChangesAskedFor) {
    plat::nativeRegistryReset();
    plat::unique_hkey key;
    ASSERT_EQ(plat::RegCreateKeyA(HKEY_CURRENT_USER, "Software\\kl_write", key.put()),
              ERROR_SUCCESS);
    const BYTE one[] = {'1', 0};
    plat::nativeRegistryFailChange(2, ERROR_ACCESS_DENIED);
    DWORD size = 0;
    EXPECT_EQ(plat::RegQueryValueExA(key.get(), "A", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::RegSetValueExA(key.get(), "A", 0, REG_SZ, one, 2), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegSetValueExA(key.get(), "B", 0, REG_SZ, one, 2), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegSetValueExA(key.get(), "C", 0, REG_SZ, one, 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::RegSetValueExA(key.get(), "C", 0, REG_SZ, one, 2), ERROR_SUCCESS);
    // Error 0 clears a refusal still pending.
    plat::nativeRegistryFailChange(0, ERROR_ACCESS_DENIED);
    plat::nativeRegistryFailChange(0, ERROR_SUCCESS);
    EXPECT_EQ(plat::RegSetValueExA(key.get(), "D", 0, REG_SZ, one, 2), ERROR_SUCCESS);
    plat::nativeRegistryReset();
}

#endif

}  // namespace
