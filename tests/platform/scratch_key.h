// A registry key of the test's own: natively in a fresh hive, under Wine a per-process
// key below HKEY_CURRENT_USER\Software, removed with everything below it at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/platform.h"
#include "tests/platform/process.h"

namespace kl_test {

// Deletes key\name and all its subkeys, children first.
inline void deleteTree(HKEY parent, const std::string& name) {
    plat::unique_hkey key;
    if (plat::RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS)
        return;
    std::vector<std::string> children;
    char sub[256];
    for (DWORD i = 0; plat::RegEnumKeyA(key.get(), i, sub, sizeof sub) == ERROR_SUCCESS; ++i)
        children.push_back(sub);
    for (const auto& c : children) deleteTree(key.get(), c);
    key.reset();
    plat::RegDeleteKeyA(parent, name.c_str());
}

class ScratchKey : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::nativeRegistryReset();
        path_ = "Software\\kestrel_platform_test_" + std::to_string(currentProcessId());
        deleteTree(HKEY_CURRENT_USER, path_);
        ASSERT_EQ(plat::RegCreateKeyA(HKEY_CURRENT_USER, path_.c_str(), root_.put()),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        root_.reset();
        deleteTree(HKEY_CURRENT_USER, path_);
    }
    HKEY root() const { return root_.get(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    plat::unique_hkey root_;
};

}  // namespace kl_test
