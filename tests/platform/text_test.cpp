// GUID text, code page conversion, module lookup, lower-casing and local time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/process.h"

namespace {

// Checks the platform layer's text and lookup calls: GUIDs to and from text, conversion between
// narrow and wide strings, module paths, lower-casing and local time. The GUID tests share one
// value and its text, so formatting and parsing are held to the same pair. Parsing runs once per
// table row through both the narrow and the wide call, while the other tests stand alone and pin
// return counts as well as contents.
const GUID kGuid = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
const char kGuidText[] = "{01234567-89AB-CDEF-FEDC-BA9876543210}";

// Widens byte by byte, which is right for the ASCII rows here but decodes no UTF-8. The step
// through unsigned char keeps a byte of 0x80 or more from being sign-extended.
std::u16string wide(const char* s) {
    std::u16string w;
    for (; *s; ++s) w += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return w;
}

TEST(GuidText, FormatsBracedUpperCaseBothWays) {
    char text[39];
    ASSERT_TRUE(plat::guidToString(kGuid, text));
    EXPECT_STREQ(text, kGuidText);
    LPOLESTR w = nullptr;
    ASSERT_EQ(plat::StringFromCLSID(kGuid, &w), S_OK);
    char narrow[100];
    // The count is 38 characters, braces and dashes included, plus the NUL that a length of -1
    // takes in.
    ASSERT_EQ(plat::WideCharToMultiByte(CP_ACP, 0, w, -1, narrow, sizeof narrow, nullptr, nullptr),
              39);
    // The string was allocated for the caller, who has to free it with the COM task allocator.
    plat::CoTaskMemFree(w);
    EXPECT_STREQ(narrow, kGuidText);
}

struct ParseRow {
    const char* text;
    bool ok;
};

// The first two rows differ in letter case alone and must give the same GUID. Each of the others
// breaks one rule of the form, so a failure names the rule that slipped.
const ParseRow kParseRows[] = {
    {"{01234567-89AB-CDEF-FEDC-BA9876543210}", true},
    {"{01234567-89ab-cdef-fedc-ba9876543210}", true},
    {"01234567-89AB-CDEF-FEDC-BA9876543210", false},     // no braces
    {"{01234567-89AB-CDEF-FEDC-BA9876543210", false},    // no closing brace
    {"{01234567-89AB-CDEF-FEDC-BA9876543210}x", false},  // trailing character
    {"{0123456-89AB-CDEF-FEDC-BA9876543210}", false},    // short group
    {"{01234567-89AB-CDEF-FEDCBA-9876543210}", false},   // dash misplaced
    {"{01234567-89AB-CDEF-FEDC-BA987654321G}", false},   // not hex
    {"{01234567-89AB-CDEF-FEDC-BA98765432 0}", false},   // blank inside
    {"{+1234567-89AB-CDEF-FEDC-BA9876543210}", false},   // sign
    {"", false},
    {"{", false},
};

class GuidParse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(GuidParse, AcceptsOnlyTheBracedForm) {
    const ParseRow& row = GetParam();
    GUID g = GUID_NULL;
    EXPECT_EQ(plat::guidFromString(row.text, &g), row.ok);
    // Starting from GUID_NULL makes a partial write visible: a parser that stored fields as it
    // read them would fail on the row ending in G, where the error is the last digit.
    EXPECT_TRUE(g == (row.ok ? kGuid : GUID_NULL));  // untouched on failure

    CLSID c = GUID_NULL;
    const std::u16string w = wide(row.text);
    const HRESULT hr = plat::CLSIDFromString(reinterpret_cast<LPCOLESTR>(w.c_str()), &c);
    EXPECT_EQ(SUCCEEDED(hr), row.ok) << std::hex << hr;
    // After a failed wide call the content of c is left unchecked, unlike that of the narrow one.
    if (row.ok) {
        EXPECT_TRUE(c == kGuid);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, GuidParse, ::testing::ValuesIn(kParseRows));

TEST(GuidText, NullArgumentsFail) {
    GUID g;
    EXPECT_FALSE(plat::guidFromString(nullptr, &g));
    EXPECT_FALSE(plat::guidFromString(kGuidText, nullptr));
}

TEST(CodePage, SizeQueryExactFitAndShortBuffer) {
    const char* text = "kestrel_link";
    EXPECT_EQ(plat::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 13);  // with the NUL
    // With an explicit length the NUL is neither converted nor counted: 7 characters in, 7 out.
    EXPECT_EQ(plat::MultiByteToWideChar(CP_ACP, 0, text, 7, nullptr, 0), 7);
    WCHAR w[13];
    EXPECT_EQ(plat::MultiByteToWideChar(CP_ACP, 0, text, -1, w, 13), 13);
    EXPECT_EQ(w[12], 0);
    EXPECT_EQ(w[0], 'k');
    // One short of the 13 needed, so the text would fit but its NUL would not. The call must
    // report 0 rather than cut the string.
    WCHAR small[12];
    EXPECT_EQ(plat::MultiByteToWideChar(CP_ACP, 0, text, -1, small, 12), 0);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char back[13];
    EXPECT_EQ(plat::WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr), 13);
    EXPECT_EQ(plat::WideCharToMultiByte(CP_ACP, 0, w, -1, back, 13, nullptr, nullptr), 13);
    EXPECT_STREQ(back, text);
    EXPECT_EQ(plat::WideCharToMultiByte(CP_ACP, 0, w, -1, back, 5, nullptr, nullptr), 0);
}

TEST(CodePage, Utf8RoundTrip) {
    const char text[] = "\xE2\x82\xAC \xF0\x9F\x8E\xB5 \xC3\xA9";  // euro, a note, e acute
    WCHAR w[16];
    const int n = plat::MultiByteToWideChar(CP_UTF8, 0, text, -1, w, 16);
    // Euro 1, blank 1, note 2, blank 1, e acute 1 and the NUL 1 make 7 units from 12 bytes.
    ASSERT_EQ(n, 7);  // the note needs a surrogate pair
    EXPECT_EQ(w[0], 0x20AC);
    // The note is U+1F3B5. Less 0x10000 that leaves 0xF3B5, whose upper ten bits, 0x3C, added to
    // 0xD800 give the high surrogate.
    EXPECT_EQ(w[2], 0xD83C);
    char back[32];
    ASSERT_EQ(plat::WideCharToMultiByte(CP_UTF8, 0, w, -1, back, sizeof back, nullptr, nullptr),
              static_cast<int>(sizeof text));
    EXPECT_STREQ(back, text);
}

TEST(Module, ProgramHandleAndPath) {
    HMODULE self = plat::GetModuleHandleA(nullptr);
    ASSERT_NE(self, nullptr);
    char path[512];
    const DWORD n = plat::GetModuleFileNameA(nullptr, path, sizeof path);
    ASSERT_GT(n, 0u);
    // The returned length leaves out the NUL when the path fits.
    EXPECT_EQ(n, strlen(path));
    EXPECT_EQ(std::string(path), kl_test::selfPath());
    char same[512];
    EXPECT_EQ(plat::GetModuleFileNameA(self, same, sizeof same), n);
    EXPECT_STREQ(same, path);
    // A buffer too small gets a cut, terminated path and the buffer size.
    char cut[6];
    // Filled with a non-zero byte so that the NUL found at the end must have come from the call.
    memset(cut, 'x', sizeof cut);
    // Returns 6 although just 5 path characters fit before the NUL, so a result equal to the
    // buffer size is the sign of a cut path.
    EXPECT_EQ(plat::GetModuleFileNameA(nullptr, cut, sizeof cut), sizeof cut);
    EXPECT_EQ(cut[5], 0);
    EXPECT_EQ(std::string(cut), std::string(path, 5));
    EXPECT_EQ(plat::GetModuleHandleA("no_such_module_anywhere.dll"), nullptr);
}

TEST(Text, CharLowerChangesLettersInPlace) {
    char path[] = "C:\\Program Files\\KESTREL\\Kestrel_Link_x64.DLL";
    // The result is the argument itself, so the text has to be a writable array, not a literal.
    EXPECT_EQ(plat::CharLowerA(path), path);
    EXPECT_STREQ(path, "c:\\program files\\kestrel\\kestrel_link_x64.dll");
}

TEST(Time, LocalTimeFieldsAreInRange) {
    // Zeroed first, so a call that filled in nothing would fail the lower bounds on year, month
    // and day.
    SYSTEMTIME t{};
    plat::GetLocalTime(&t);
    EXPECT_GE(t.wYear, 2020);
    EXPECT_GE(t.wMonth, 1);
    EXPECT_LE(t.wMonth, 12);
    EXPECT_GE(t.wDay, 1);
    EXPECT_LE(t.wDay, 31);
    EXPECT_LT(t.wDayOfWeek, 7);
    EXPECT_LT(t.wHour, 24);
    EXPECT_LT(t.wMinute, 60);
    EXPECT_LT(t.wSecond, 60);
    EXPECT_LT(t.wMilliseconds, 1000);
}

}  // namespace
