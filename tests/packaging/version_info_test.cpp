// The version resources of both modules, read back the way Explorer and installers read
// them: the project's version in the fixed part and in the strings, and the product name.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "kl_version.h"

namespace {

struct module_row {
    const char* path;
    const char* file_name;
};

// Each build's modules by the names 64-bit and 32-bit hosts find them under.
#ifdef _WIN64
const module_row kModules[] = {
    {KL_DRIVER_DLL, "kestrel_link_x64.dll"},
    {KL_VDAC_DLL, "kestrel_vdac_x64.dll"},
};
#else
const module_row kModules[] = {
    {KL_DRIVER_DLL, "kestrel_link_x86.dll"},
    {KL_VDAC_DLL, "kestrel_vdac_x86.dll"},
};
#endif

std::string stringValue(std::vector<char>& block, const char* name) {
    char* text = nullptr;
    UINT size = 0;
    // The middle part selects one string table: 0409 is US English and 04b0 is code page 1200,
    // Unicode. Strings stored under another pair would come back as missing.
    const std::string path = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &size) ||
        !text)
        return "(missing)";
    // The text points into the caller's block, so it is copied here and the result can outlive
    // that buffer.
    return std::string(text);
}

TEST(VersionInfo, BothModulesCarryTheProjectVersion) {
    for (const module_row& m : kModules) {
        SCOPED_TRACE(m.file_name);
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeA(m.path, &handle);
        ASSERT_GT(size, 0u) << "no version resource in " << m.path;
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoA(m.path, 0, size, block.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT fixed_size = 0;
        // Asserted, not just expected, because the fields are read through this pointer right
        // below.
        ASSERT_TRUE(
            VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size));
        ASSERT_EQ(fixed_size, sizeof(VS_FIXEDFILEINFO));
        // Major sits in the high word and minor in the low one: 2.5 would be 0x00020005. Below,
        // patch takes the high word and the low word must be zero.
        EXPECT_EQ(fixed->dwFileVersionMS, DWORD(KL_VERSION_MAJOR << 16 | KL_VERSION_MINOR));
        EXPECT_EQ(fixed->dwFileVersionLS, DWORD(KL_VERSION_PATCH << 16));
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));

        EXPECT_EQ(stringValue(block, "FileVersion"), KL_VERSION_TEXT);
        EXPECT_EQ(stringValue(block, "ProductVersion"), KL_VERSION_TEXT);
        EXPECT_EQ(stringValue(block, "ProductName"), "kestrel_link");
        EXPECT_EQ(stringValue(block, "OriginalFilename"), m.file_name);
        EXPECT_NE(stringValue(block, "FileDescription"), "(missing)");
    }
}

}  // namespace
