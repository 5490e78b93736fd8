// The native hive's REGEDIT4 file: what goes out comes back byte for byte, and the reader
// takes what regedit writes and refuses what it cannot read whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/platform.h"
#include "tests/platform/process.h"

namespace {

using Bytes = std::vector<BYTE>;

#ifdef _WIN32
// GTEST_SKIP returns from the function it stands in, so the macro belongs in the test body itself,
// before the first call that touches the hive.
#define NATIVE_ONLY() GTEST_SKIP() << "the Windows build uses the real registry"
#else
#define NATIVE_ONLY() (void)0
#endif

// The pid keeps test programs that run at the same time apart, and the tag keeps the files of one
// process apart: pid 41 and "first" give /tmp/kl_platform_41_first.reg.
std::string tempFile(const char* tag) {
    return "/tmp/kl_platform_" + std::to_string(kl_test::currentProcessId()) + "_" + tag + ".reg";
}

// A file that cannot be opened reads as an empty string, and two such files would compare equal.
// Callers therefore assert that the save succeeded before they compare contents.
std::string readAll(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Binary mode leaves the CR LF of a row as written. The stream closes when the function returns,
// so the text is in the file before a load opens it.
void writeAll(const std::string& file, const std::string& text) {
    std::ofstream f(file, std::ios::binary);
    f << text;
}

// Type and bytes of root\path value, or type 0xFFFFFFFF when it is missing.
std::pair<DWORD, Bytes> valueOf(HKEY root, const char* path, const char* name) {
    plat::unique_hkey k;
    if (plat::RegOpenKeyA(root, path, k.put()) != ERROR_SUCCESS) return {0xFFFFFFFF, {}};
    DWORD type = 0, size = 0;
    // The first query passes no buffer and only learns the size; the second one fetches that many
    // bytes.
    if (plat::RegQueryValueExA(k.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return {0xFFFFFFFF, {}};
    Bytes b(size);
    if (plat::RegQueryValueExA(k.get(), name, nullptr, &type, b.data(), &size) != ERROR_SUCCESS)
        return {0xFFFFFFFF, {}};
    // A value without bytes returns its real type and an empty vector, so it stays distinct from a
    // missing value, whose type is 0xFFFFFFFF.
    return {type, b};
}

bool keyExists(HKEY root, const char* path) {
    plat::unique_hkey k;
    return plat::RegOpenKeyA(root, path, k.put()) == ERROR_SUCCESS;
}

// Bytes of a literal with its terminating NUL, and without it.
template <size_t N> Bytes z(const char (&s)[N]) { return Bytes(s, s + N); }
// raw("abc") has 3 bytes where z("abc") has 4. With inner NULs the array length still counts, so
// z("a\0b") is the four bytes a, 0, b, 0.
template <size_t N> Bytes raw(const char (&s)[N]) { return Bytes(s, s + N - 1); }

// One value below HKEY_CURRENT_USER. The bytes in data are stored and expected back exactly,
// whether or not they suit the type.
struct StoredValue {
    const char* key;
    const char* name;  // nullptr: the default value
    DWORD type;
    Bytes data;
};

// Each row holds something a text format can lose: quotes and backslashes, line breaks in data or
// names, a REG_DWORD of three bytes, a string without its NUL or without any bytes, a type number
// without a name, or a blob of 280 bytes. The last row puts brackets into the key name, where the
// key line has its own.
const StoredValue kHostile[] = {
    {"Software\\ASIO\\kestrel_link", "BaseDevice", REG_SZ, z("Some DAC (USB) \"v2\"")},
    {"Software\\ASIO\\kestrel_link", "DebugFile", REG_SZ, z("C:\\logs\\trace.txt")},
    {"Software\\ASIO\\kestrel_link", "TransitionTime", REG_DWORD, Bytes{7, 0, 0, 0}},
    {"Software\\ASIO\\kestrel_link", "ShortDword", REG_DWORD, Bytes{1, 2, 3}},
    {"Software\\ASIO\\kestrel_link", "Unterminated", REG_SZ, raw("abc")},
    {"Software\\ASIO\\kestrel_link", "InnerNul", REG_SZ, z("a\0b")},
    {"Software\\ASIO\\kestrel_link", "Lines", REG_SZ, z("one\ntwo\r\n")},
    {"Software\\ASIO\\kestrel_link", "EmptyString", REG_SZ, Bytes{}},
    {"Software\\ASIO\\kestrel_link", "EmptyBinary", REG_BINARY, Bytes{}},
    {"Software\\ASIO\\kestrel_link", "Expand", REG_EXPAND_SZ, z("%TEMP%\\x")},
    {"Software\\ASIO\\kestrel_link", "Multi", REG_MULTI_SZ, z("a\0b\0")},
    {"Software\\ASIO\\kestrel_link", "Odd \"=name]\\", 0x1234, Bytes{0xFF, 0}},
    {"Software\\ASIO\\kestrel_link", "UTF-8 \xC3\xA9", REG_SZ, z("\xE2\x82\xAC")},
    {"Software\\ASIO\\kestrel_link", "a\nb", REG_SZ, z("line feed in the name")},
    {"Software\\ASIO\\kestrel_link", "c\rd\te", REG_DWORD, Bytes{1, 0, 0, 0}},
    {"Software\\ASIO\\kestrel_link", nullptr, REG_SZ, z("default")},
    {"Software\\ASIO\\kestrel_link\\My DAC [x]", "BaseDeviceConfig", REG_BINARY, Bytes(280, 0xA5)},
};

TEST(RegistryFile, HostileValuesSurviveARoundTrip) {
    NATIVE_ONLY();
    plat::nativeRegistryReset();
    for (const StoredValue& v : kHostile) {
        plat::unique_hkey k;
        // Most rows share one key, so after the first of them this call opens the existing key and
        // the values gather there.
        ASSERT_EQ(plat::RegCreateKeyA(HKEY_CURRENT_USER, v.key, k.put()), ERROR_SUCCESS);
        ASSERT_EQ(plat::RegSetValueExA(k.get(), v.name, 0, v.type, v.data.data(),
                                       static_cast<DWORD>(v.data.size())),
                  ERROR_SUCCESS);
    }
    // A key without values has no value line to imply it, so it must be written for its own sake.
    // It is created through HKEY_CLASSES_ROOT and looked for below HKEY_LOCAL_MACHINE after the
    // load.
    plat::unique_hkey empty;
    ASSERT_EQ(plat::RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{Empty}", empty.put()), ERROR_SUCCESS);
    const BYTE on_root[] = {4, 3, 2, 1};
    // This value sits directly on a predefined root; valueOf reads it back with an empty path.
    ASSERT_EQ(plat::RegSetValueExA(HKEY_USERS, "OnTheRoot", 0, REG_BINARY, on_root, 4),
              ERROR_SUCCESS);
    const std::string first = tempFile("first"), second = tempFile("second");
    ASSERT_TRUE(plat::nativeRegistrySave(first.c_str()));
    // Emptied first, so that what is found afterwards can only have come from the file.
    plat::nativeRegistryReset();
    ASSERT_TRUE(plat::nativeRegistryLoad(first.c_str()));
    for (const StoredValue& v : kHostile) {
        SCOPED_TRACE(v.name ? v.name : "(default)");
        const auto [type, data] = valueOf(HKEY_CURRENT_USER, v.key, v.name);
        EXPECT_EQ(type, v.type);
        EXPECT_EQ(data, v.data);
    }
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{Empty}"));
    EXPECT_EQ(valueOf(HKEY_USERS, "", "OnTheRoot").second, (Bytes{4, 3, 2, 1}));
    // Saving the loaded hive again must give the same text, which also pins the order and the
    // spelling of the entries and not just their values.
    ASSERT_TRUE(plat::nativeRegistrySave(second.c_str()));
    EXPECT_EQ(readAll(first), readAll(second));
    // rfind with start position 0 can match only at the beginning, so this checks that the file
    // starts with the header.
    EXPECT_EQ(readAll(first).rfind("REGEDIT4\n", 0), 0u);
    remove(first.c_str());
    remove(second.c_str());
}

// A key line has no escape: a key name with a line break is refused, and the keys and
// values already there still reach the next process.
TEST(RegistryFile, KeyNamesWithLineBreaksAreRefused) {
    NATIVE_ONLY();
    plat::nativeRegistryReset();
    plat::unique_hkey kept;
    ASSERT_EQ(plat::RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Kept", kept.put()), ERROR_SUCCESS);
    const BYTE one[] = {1, 0, 0, 0};
    ASSERT_EQ(plat::RegSetValueExA(kept.get(), "V", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    // A line feed, a carriage return, and a break at the very end of a name below a key that
    // exists: the refusal must not depend on the position of the break or on the parent.
    for (const char* bad : {"Software\\a\nb", "Software\\c\rd", "Software\\Kept\\e\n"}) {
        SCOPED_TRACE(bad);
        plat::unique_hkey k;
        EXPECT_EQ(plat::RegCreateKeyA(HKEY_CURRENT_USER, bad, k.put()), ERROR_INVALID_PARAMETER);
        // A refused create must not hand out a handle either.
        EXPECT_FALSE(k);
    }
    const std::string file = tempFile("keybreak");
    // Had one of the refused names entered the hive, its broken key line would show up here, when
    // the saved file is loaded again.
    ASSERT_TRUE(plat::nativeRegistrySave(file.c_str()));
    plat::nativeRegistryReset();
    ASSERT_TRUE(plat::nativeRegistryLoad(file.c_str()));
    EXPECT_EQ(valueOf(HKEY_CURRENT_USER, "Software\\Kept", "V").second, (Bytes{1, 0, 0, 0}));
    remove(file.c_str());
}

// Every escape the reader knows, in a value name and in string data, read, written and read
// again: the second file is the first, and every name and string is what the first said.
TEST(RegistryFile, EveryEscapeSurvivesARoundTrip) {
    NATIVE_ONLY();
    const std::string escapes =
        "\\\\ \\\" \\n \\r \\0 \\q";  // backslash, quote, LF, CR, NUL, any other
    // The length is given because the text holds a NUL, at which the constructor would otherwise
    // stop: six characters and five spaces make 11.
    const std::string meant("\\ \" \n \r \0 q", 11);
    // The leading n and d make the name and the data differ, so a mix-up of the two cannot pass.
    const std::string text =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\Escapes]\n\"n" + escapes + "\"=\"d" + escapes + "\"\n";
    const std::string given = tempFile("escapes"), first = tempFile("escapes1"),
                      second = tempFile("escapes2");
    writeAll(given, text);
    plat::nativeRegistryReset();
    ASSERT_TRUE(plat::nativeRegistryLoad(given.c_str()));
    ASSERT_TRUE(plat::nativeRegistrySave(first.c_str()));
    plat::nativeRegistryReset();
    // On failure the message shows the file that the writer produced and the reader refused.
    ASSERT_TRUE(plat::nativeRegistryLoad(first.c_str())) << readAll(first);
    ASSERT_TRUE(plat::nativeRegistrySave(second.c_str()));
    EXPECT_EQ(readAll(first), readAll(second));
    plat::unique_hkey k;
    ASSERT_EQ(plat::RegOpenKeyA(HKEY_CURRENT_USER, "Escapes", k.put()), ERROR_SUCCESS);
    char name[64] = {};
    BYTE data[64] = {};
    // On entry the sizes give the room in the buffers; after the call name_size is the length
    // without the NUL, while data_size counts all stored bytes.
    DWORD name_size = sizeof name, type = 0, data_size = sizeof data;
    ASSERT_EQ(plat::RegEnumValueA(k.get(), 0, name, &name_size, nullptr, &type, data, &data_size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, name_size), "n" + meant);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // String data read from a file gets its terminating NUL stored too: one letter, the 11
    // characters and the NUL make 13 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), data_size),
              "d" + meant + std::string(1, '\0'));
    for (const std::string& f : {given, first, second}) remove(f.c_str());
}

// One file text, the result its load must give, and one value to look up afterwards. A row with
// type 0xFFFFFFFF has empty data, because valueOf returns that pair for a missing key or value.
struct ParseRow {
    const char* what;
    const char* text;
    bool ok;
    HKEY root;
    const char* key;
    const char* name;
    DWORD type;  // 0xFFFFFFFF: the value must not exist
    Bytes data;
};

// A dword is written as a number and stored with its low byte first, so dword:0000002a becomes 2A
// 00 00 00, that is 42. The number in hex(2) is the value type, here REG_EXPAND_SZ. The removal
// rows load successfully although their value is missing at the end; the refused rows have ok
// false, such as the dword with seven digits instead of eight.
const ParseRow kParseRows[] = {
    {"plain string", "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"V\"=\"x\"\n", true, HKEY_CURRENT_USER,
     "A", "V", REG_SZ, z("x")},
    {"regedit 5 header, CRLF lines",
     "Windows Registry Editor Version "
     "5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"V\"=dword:0000002a\r\n",
     true, HKEY_CURRENT_USER, "A", "V", REG_DWORD, Bytes{42, 0, 0, 0}},
    {"escapes in name and data", "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\\\"b\"=\"C:\\\\x\\\"\"\n",
     true, HKEY_CURRENT_USER, "A", "a\"b", REG_SZ, z("C:\\x\"")},
    {"hex continued on the next line",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"V\"=hex:01,02,\\\n  03,04\n", true, HKEY_CURRENT_USER,
     "A", "V", REG_BINARY, Bytes{1, 2, 3, 4}},
    {"typed hex", "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n@=hex(2):25,00\n", true, HKEY_CURRENT_USER,
     "A", nullptr, REG_EXPAND_SZ, Bytes{0x25, 0}},
    {"comments and blank lines",
     "; made by hand\nREGEDIT4\n\n; a key\n[HKEY_CURRENT_USER\\A]\n\n\"V\"=hex:\n", true,
     HKEY_CURRENT_USER, "A", "V", REG_BINARY, Bytes{}},
    {"classes root alias", "REGEDIT4\n[HKEY_CLASSES_ROOT\\CLSID\\{A}]\n@=\"n\"\n", true,
     HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{A}", nullptr, REG_SZ, z("n")},
    {"key removed later in the file",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A\\B]\n\"V\"=\"x\"\n[-HKEY_CURRENT_USER\\A\\B]\n\"W\"=\"y\"\n",
     true,
     HKEY_CURRENT_USER,
     "A\\B",
     "V",
     0xFFFFFFFF,
     {}},
    {"value removed later in the file",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"V\"=\"x\"\n\"V\"=-\n",
     true,
     HKEY_CURRENT_USER,
     "A",
     "V",
     0xFFFFFFFF,
     {}},
    {"no header",
     "[HKEY_CURRENT_USER\\A]\n\"V\"=\"x\"\n",
     false,
     HKEY_CURRENT_USER,
     "A",
     "V",
     0xFFFFFFFF,
     {}},
    {"bad hex digit",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"V\"=hex:0g\n",
     false,
     HKEY_CURRENT_USER,
     "A",
     "V",
     0xFFFFFFFF,
     {}},
    {"short dword",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"V\"=dword:1234567\n",
     false,
     HKEY_CURRENT_USER,
     "A",
     "V",
     0xFFFFFFFF,
     {}},
    {"unknown root",
     "REGEDIT4\n[HKEY_NOWHERE\\A]\n\"V\"=\"x\"\n",
     false,
     HKEY_CURRENT_USER,
     "A",
     "V",
     0xFFFFFFFF,
     {}},
    {"value before any key",
     "REGEDIT4\n\"V\"=\"x\"\n",
     false,
     HKEY_CURRENT_USER,
     "A",
     "V",
     0xFFFFFFFF,
     {}},
    {"unterminated string",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"V\"=\"x\n",
     false,
     HKEY_CURRENT_USER,
     "A",
     "V",
     0xFFFFFFFF,
     {}},
    {"unclosed key line",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A\n",
     false,
     HKEY_CURRENT_USER,
     "A",
     nullptr,
     0xFFFFFFFF,
     {}},
};

class RegistryFileParse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(RegistryFileParse, LoadsWholeOrNothing) {
    NATIVE_ONLY();
    const ParseRow& row = GetParam();
    const std::string file = tempFile("parse");
    writeAll(file, row.text);
    plat::nativeRegistryReset();
    // This key is in the hive before the load and in none of the files, so it tells replacing the
    // hive from merging into it.
    plat::unique_hkey left;
    ASSERT_EQ(plat::RegCreateKeyA(HKEY_USERS, "Before", left.put()), ERROR_SUCCESS);
    EXPECT_EQ(plat::nativeRegistryLoad(file.c_str()), row.ok);
    // The file replaces the hive, whole, or leaves it empty.
    EXPECT_FALSE(keyExists(HKEY_USERS, "Before"));
    // For a refused row this shows that lines read before the bad one left nothing behind.
    const auto [type, data] = valueOf(row.root, row.key, row.name);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(data, row.data);
    remove(file.c_str());
}

// The generator builds test names from the row descriptions, since googletest accepts only
// letters, digits and underscores: "typed hex" becomes "typed_hex". Two descriptions that differ
// only in punctuation would give the same name, which googletest rejects.
INSTANTIATE_TEST_SUITE_P(Rows, RegistryFileParse, ::testing::ValuesIn(kParseRows),
                         [](const auto& info) {
                             std::string n = info.param.what;
                             // The cast matters because isalnum is undefined for negative char
                             // values.
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// A path that cannot be opened, a null path and a directory that does not exist are reported as
// false.
TEST(RegistryFile, MissingFileIsNoLoad) {
    NATIVE_ONLY();
    plat::nativeRegistryReset();
    EXPECT_FALSE(plat::nativeRegistryLoad(tempFile("absent").c_str()));
    EXPECT_FALSE(plat::nativeRegistryLoad(nullptr));
    EXPECT_FALSE(plat::nativeRegistrySave("/nonexistent-dir/x.reg"));
}

}  // namespace
