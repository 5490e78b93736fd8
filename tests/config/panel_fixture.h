// A clean registry for a test of the control panel's model: natively a fresh hive per test,
// under Wine the driver's keys removed before and after, and the machine-wide driver
// entries a test adds removed again (only those it made).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_registry.h"

namespace settings_test {

class panel_fixture_t : public ::testing::Test {
  protected:
    void SetUp() override { resetRegistry(); }
    void TearDown() override { cleanUp(); }

    void resetRegistry() {
        cleanUp();
#ifndef _WIN32
        plat::nativeRegistryReset();
#endif
    }

    void cleanUp() {
        deleteTree(HKEY_CURRENT_USER, kOwnKey);
        deleteIfLeaf(HKEY_CURRENT_USER, kMachineAsio);
        for (const std::string& name : made_)
            deleteTree(HKEY_LOCAL_MACHINE, std::string(kMachineAsio) + "\\" + name);
        made_.clear();
        if (made_machine_list_) deleteIfLeaf(HKEY_LOCAL_MACHINE, kMachineAsio);
        made_machine_list_ = false;
    }

    // An installed ASIO driver: its machine-wide entry with a "CLSID" text (none when
    // clsid is empty).
    void install(const std::string& name, const std::string& clsid) {
        const std::string path = std::string(kMachineAsio) + "\\" + name;
        if (!keyExists(HKEY_LOCAL_MACHINE, kMachineAsio)) made_machine_list_ = true;
        if (!keyExists(HKEY_LOCAL_MACHINE, path)) made_.push_back(name);
        HKEY key = nullptr;
        ASSERT_EQ(plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        plat::RegCloseKey(key);
        if (!clsid.empty()) {
            ASSERT_TRUE(putValue(HKEY_LOCAL_MACHINE, path, "CLSID", REG_SZ, sz(clsid)));
        }
    }

    std::string ownKey(const std::string& sub = "") const {
        return sub.empty() ? std::string(kOwnKey) : std::string(kOwnKey) + "\\" + sub;
    }

    std::vector<std::string> made_;
    bool made_machine_list_ = false;
};

}  // namespace settings_test
