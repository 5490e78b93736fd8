// Self-registration against the registry. The static library has no module of its own in a
// test program, so the program registers itself (module name null: the program's own
// module); the fixed module name is checked separately.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <functional>

#include "driver/co_asio.h"
#include "driver/module/class_factory.h"
#include "driver/module/registration.h"
#include "fake_base_driver.h"
#include "platform/platform.h"

namespace {

// Registers and unregisters the test program and compares the keys left in the registry with what
// COM and ASIO hosts look up. Each test prepares the registry, calls the code through registerSelf
// or unregisterSelf, and reads back the server entry below HKEY_CLASSES_ROOT and the driver entry
// below HKEY_LOCAL_MACHINE. Further tests map error codes to HRESULTs, refuse one write after
// another to check the rollback, and try the key helpers alone. The registry outlives a test, so
// the fixture clears the driver keys before and after each one that uses it.
constexpr char kClsidKey[] = "CLSID\\{A28D4E39-087D-47DD-A913-7AC27E29A860}";
constexpr char kInprocKey[] = "CLSID\\{A28D4E39-087D-47DD-A913-7AC27E29A860}\\InprocServer32";
constexpr char kDriverKey[] = "SOFTWARE\\ASIO\\kestrel_link";
// Spelled out instead of converted from driver_clsid, so the tests also check the conversion to
// text, braces and capitals included. If the id changes, the two key paths above must change with
// it.
constexpr char kClsidText[] = "{A28D4E39-087D-47DD-A913-7AC27E29A860}";

// Gives the path in the system's own spelling. Registration stores it in lower case, so
// comparisons pass it through lower() first.
std::string programPath() {
    char path[1024] = {};
    plat::GetModuleFileNameA(plat::GetModuleHandleA(nullptr), path, sizeof(path));
    return path;
}

std::string lower(std::string s) {
    // The cast matters for bytes above 127: where char is signed they would be negative, which
    // tolower does not accept.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Both return 0 or an error number, not an HRESULT; registrationResult makes that conversion.
int32_t registerSelf() { return register_driver_module(driver_clsid, nullptr); }
int32_t unregisterSelf() { return unregister_driver_module(driver_clsid, nullptr); }

class RegistrationTest : public testing::Test {
  protected:
    void SetUp() override { clean_driver_keys(); }
    void TearDown() override { clean_driver_keys(); }
};

TEST_F(RegistrationTest, WritesServerAndDriverEntry) {
    ASSERT_EQ(registerSelf(), 0);
    // A null value name means the key's default value, where COM expects the class name here and
    // the server's path below InprocServer32.
    EXPECT_EQ(read_string_value(HKEY_CLASSES_ROOT, kClsidKey, nullptr), "kestrel_link");
    EXPECT_EQ(read_string_value(HKEY_CLASSES_ROOT, kInprocKey, nullptr), lower(programPath()));
    EXPECT_EQ(read_string_value(HKEY_CLASSES_ROOT, kInprocKey, "ThreadingModel"), "Apartment");
    EXPECT_EQ(read_string_value(HKEY_LOCAL_MACHINE, kDriverKey, "CLSID"), kClsidText);
    EXPECT_EQ(read_string_value(HKEY_LOCAL_MACHINE, kDriverKey, "Description"), "kestrel_link");
    // The per-user settings are none of registration's business.
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link"));
}

// Registering again: the server entry is kept when it names us (in any letter case) and
// replaced whole otherwise; the driver entry always starts afresh.
TEST_F(RegistrationTest, RegisteringOverAnEarlierEntry) {
    const std::string ours = lower(programPath());
    // Comes to 3 + 400 + 21 = 424 characters, well past the 360 bytes of the row's name. Such a
    // path must count as a different one and be replaced, not make the call fail.
    const std::string long_path = "c:\\" + std::string(400, 'a') + "\\kestrel_link_x64.dll";
    struct {
        const char* what;
        std::string stored_path;
        DWORD type;
        bool kept;
    } const rows[] = {
        {"same path", ours, REG_SZ, true},
        {"same path in capitals", upper(ours), REG_SZ, true},
        {"another path", "c:\\elsewhere\\kestrel_link_x64.dll", REG_SZ, false},
        {"a path longer than 360 bytes", long_path, REG_SZ, false},
        {"our path stored as binary", ours, REG_BINARY, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        clean_driver_keys();
        // The first registration makes a complete entry; the row then changes just the stored
        // path, so that path and its type alone decide between keeping and replacing.
        ASSERT_EQ(registerSelf(), 0);
        HKEY inproc = nullptr;
        ASSERT_EQ(plat::RegOpenKeyA(HKEY_CLASSES_ROOT, kInprocKey, &inproc), ERROR_SUCCESS);
        // Written with the raw call because the row chooses the type. In the binary row the bytes
        // equal our path, yet without REG_SZ the value does not count as naming us. The length
        // includes the closing NUL.
        plat::RegSetValueExA(inproc, nullptr, 0, row.type,
                             reinterpret_cast<const BYTE*>(row.stored_path.c_str()),
                             static_cast<DWORD>(row.stored_path.size() + 1));
        plat::RegCloseKey(inproc);
        // Things others added below our keys.
        set_string_value(HKEY_CLASSES_ROOT, kInprocKey, "Extra", "x");
        // These additions are the markers: they survive if the server entry was left alone and
        // vanish if its whole tree was deleted and written anew.
        set_string_value(HKEY_CLASSES_ROOT, (std::string(kClsidKey) + "\\Added\\Deeper").c_str(),
                         "Extra", "x");
        set_string_value(HKEY_LOCAL_MACHINE, kDriverKey, "Extra", "x");
        set_string_value(HKEY_LOCAL_MACHINE, (std::string(kDriverKey) + "\\Sub").c_str(), "X", "x");

        ASSERT_EQ(registerSelf(), 0);
        EXPECT_EQ(
            key_exists(HKEY_CLASSES_ROOT, (std::string(kClsidKey) + "\\Added\\Deeper").c_str()),
            row.kept);
        EXPECT_EQ(read_string_value(HKEY_CLASSES_ROOT, kInprocKey, "Extra"),
                  row.kept ? "x" : "<no value>");
        // In a kept row the stored path may still be in capitals, so the exact comparison with the
        // lower-case path is made for replaced entries only.
        if (!row.kept) {
            EXPECT_EQ(read_string_value(HKEY_CLASSES_ROOT, kInprocKey, nullptr), ours);
            EXPECT_EQ(read_string_value(HKEY_CLASSES_ROOT, kInprocKey, "ThreadingModel"),
                      "Apartment");
            EXPECT_EQ(read_string_value(HKEY_CLASSES_ROOT, kClsidKey, nullptr), "kestrel_link");
        }
        // Checked in every row: even when the server entry is kept, the driver entry loses its
        // added value and subkey.
        EXPECT_EQ(read_string_value(HKEY_LOCAL_MACHINE, kDriverKey, "Extra"), "<no value>");
        EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, (std::string(kDriverKey) + "\\Sub").c_str()));
        EXPECT_EQ(read_string_value(HKEY_LOCAL_MACHINE, kDriverKey, "CLSID"), kClsidText);
    }
}

TEST_F(RegistrationTest, OtherDriversStayListed) {
    // A neighbour in the same ASIO list. Both calls work below SOFTWARE\ASIO and must touch no
    // entry but their own.
    set_string_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kl_fake_base", "CLSID", "{x}");
    ASSERT_EQ(registerSelf(), 0);
    ASSERT_EQ(unregisterSelf(), 0);
    EXPECT_EQ(read_string_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kl_fake_base", "CLSID"),
              "{x}");
}

TEST_F(RegistrationTest, UnregisterRemovesNestedTrees) {
    ASSERT_EQ(registerSelf(), 0);
    // Gives the tree depth and branches: A holds both B and B2. RegDeleteKey on Windows refuses a
    // key that still has subkeys, so the removal has to reach the leaves first.
    set_string_value(HKEY_CLASSES_ROOT, (std::string(kClsidKey) + "\\A\\B\\C").c_str(), "v", "1");
    set_string_value(HKEY_CLASSES_ROOT, (std::string(kClsidKey) + "\\A\\B2").c_str(), "v", "1");
    set_string_value(HKEY_LOCAL_MACHINE, (std::string(kDriverKey) + "\\One\\Two\\Three").c_str(),
                     "v", "1");
    ASSERT_EQ(unregisterSelf(), 0);
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClsidKey));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kDriverKey));
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO")) << "the list itself stays";
    // Nothing registered: still success.
    EXPECT_EQ(unregisterSelf(), 0);
}

TEST_F(RegistrationTest, FixedModuleNameIsRequired) {
    // This program is not kestrel_link_x64.dll: the exports fail and write nothing.
    EXPECT_EQ(DllRegisterServer(), E_UNEXPECTED);
    // The module is looked up before anything is written, so the two key checks below find
    // nothing.
    EXPECT_EQ(register_driver_module(driver_clsid, "not_loaded_here.dll"), kRegModuleNotFound);
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, kClsidKey));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, kDriverKey));
    // A real registration, so that the failing unregister below has something it could wrongly
    // remove.
    ASSERT_EQ(registerSelf(), 0);
    EXPECT_EQ(DllUnregisterServer(), E_UNEXPECTED);
    EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, kClsidKey)) << "a failed unregister removes nothing";
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, kDriverKey));
}

TEST(RegistrationResult, RegistryErrorsBecomeWin32HResults) {
    // A Win32 error becomes 0x80070000 plus its low 16 bits: 1021 is 0x3FD, hence 0x800703FD. The
    // two kReg codes are not Win32 errors and would make misleading HRESULTs that way, so they
    // turn into E_UNEXPECTED; 0 stays S_OK.
    struct {
        int32_t result;
        HRESULT hr;
    } const rows[] = {
        {0, S_OK},
        {ERROR_ACCESS_DENIED, static_cast<HRESULT>(0x80070005)},
        {1021, static_cast<HRESULT>(0x800703FD)},  // a lasting key below a volatile one
        {ERROR_NOT_ENOUGH_MEMORY, static_cast<HRESULT>(0x80070008)},
        {kRegModuleNotFound, E_UNEXPECTED},
        {kRegClsidNotConverted, E_UNEXPECTED},
    };
    for (const auto& row : rows) EXPECT_EQ(registrationResult(row.result), row.hr) << row.result;
}

#ifndef _WIN32
// The whole hive as its file would hold it.
std::string hiveText() {
    // The process id keeps test programs running side by side from overwriting each other's file.
    const std::string file = "/tmp/kl_registration_test_" + std::to_string(getpid()) + ".reg";
    EXPECT_TRUE(plat::nativeRegistrySave(file.c_str()));
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // The stream still has the file open, which POSIX allows when unlinking; the text is already
    // in memory.
    std::remove(file.c_str());
    return s.str();
}

// Whichever write the registry refuses, the call reports that refusal and the registry is
// exactly as the call found it: nothing half-written, nothing of an earlier registration
// (or of others below our keys) lost.
TEST_F(RegistrationTest, ARefusedWriteAtAnyStepUndoesTheWholeCall) {
    // Puts other people's data beside and below our keys. The Sub key is written first because
    // that also creates the driver key, which the RegOpenKeyA below needs.
    const auto others = [] {
        set_string_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kl_fake_base", "CLSID", "{x}");
        set_string_value(HKEY_CLASSES_ROOT, (std::string(kClsidKey) + "\\Added\\Deeper").c_str(),
                         "Extra", "x");
        set_string_value(HKEY_LOCAL_MACHINE, (std::string(kDriverKey) + "\\Sub").c_str(), "X", "x");
        HKEY binary = nullptr;
        ASSERT_EQ(plat::RegOpenKeyA(HKEY_LOCAL_MACHINE, kDriverKey, &binary), ERROR_SUCCESS);
        // Zero bytes and 0xFF in a binary value: a rollback that restored values as strings would
        // cut it at the first NUL or change its type, and the hive comparison would show it.
        const BYTE bytes[] = {0, 1, 2, 0xFF};
        plat::RegSetValueExA(binary, "Blob", 0, REG_BINARY, bytes, sizeof bytes);
        plat::RegCloseKey(binary);
    };
    struct {
        const char* what;
        std::function<void()> before;
        bool unregister;
        unsigned min_steps;  // changes the call makes at least
    } const rows[] = {
        {"register into an empty registry", [] {}, false, 6},
        {"register over our entry from another path, others' keys below it",
         [&] {
             set_string_value(HKEY_CLASSES_ROOT, kInprocKey, nullptr, "c:\\elsewhere\\k.dll");
             set_string_value(HKEY_CLASSES_ROOT, kInprocKey, "ThreadingModel", "Both");
             set_string_value(HKEY_LOCAL_MACHINE, kDriverKey, "CLSID", "{old}");
             others();
         },
         false, 10},
        {"register again from the same path",
         [&] {
             ASSERT_EQ(registerSelf(), 0);
             others();
         },
         false, 3},
        {"unregister",
         [&] {
             ASSERT_EQ(registerSelf(), 0);
             others();
         },
         true, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        unsigned refused = 0;
        // Each round starts from the same state and refuses one change later than the round
        // before, until the call gets through. A call making six changes fails in rounds 0 to 5
        // and succeeds in round 6, which leaves refused at 6.
        for (unsigned step = 0;; ++step) {
            SCOPED_TRACE("refused change " + std::to_string(step));
            clean_driver_keys();
            HKEY classes = nullptr;  // there on every Windows machine
            ASSERT_EQ(plat::RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID", &classes), ERROR_SUCCESS);
            plat::RegCloseKey(classes);
            row.before();
            // The snapshot comes after the row's preparation and before the refusal is armed. The
            // preparation writes to the registry too, and with the refusal already armed it would
            // use up the counted changes.
            const std::string before = hiveText();
            plat::nativeRegistryFailChange(step, ERROR_ACCESS_DENIED);
            const int32_t result = row.unregister ? unregisterSelf() : registerSelf();
            // ERROR_SUCCESS switches the refusal off. In the last round it was never reached and
            // is still pending, so it would otherwise strike the cleanup or the next row's
            // preparation.
            plat::nativeRegistryFailChange(0, ERROR_SUCCESS);
            if (result == 0) break;
            ++refused;
            EXPECT_EQ(result, ERROR_ACCESS_DENIED);
            EXPECT_EQ(hiveText(), before);
            // Ends the test if the call never succeeds, since the loop has no bound of its own.
            ASSERT_LT(step, 100u);
        }
        // Guards against an empty pass: if the refusals did not take effect, the first round would
        // succeed and the loop would end without having checked any rollback.
        EXPECT_GE(refused, row.min_steps);
        // And once nothing is refused, the call did its work.
        EXPECT_EQ(key_exists(HKEY_LOCAL_MACHINE, kDriverKey), !row.unregister);
        EXPECT_EQ(key_exists(HKEY_CLASSES_ROOT, kClsidKey), !row.unregister);
    }
}
#endif

TEST_F(RegistrationTest, DeleteKeyTree) {
    // Unused slots of keys are null and skipped. A null in gone or stays means there is nothing to
    // check on that side. In the sibling row, A2 begins with the deleted name A, so a match by
    // prefix would wrongly take it along.
    struct {
        const char* what;
        const char* keys[4];  // made below HKCU\Software\kl_tree_test
        const char* parent;
        const char* name;
        int32_t result;
        const char* gone;  // checked afterwards (below the test root)
        const char* stays;
    } const rows[] = {
        {"single key", {"A"}, "Software\\kl_tree_test", "A", 0, "A", nullptr},
        {"three levels, two branches",
         {"A\\B\\C", "A\\B2", "A\\B\\C2\\D"},
         "Software\\kl_tree_test",
         "A",
         0,
         "A",
         nullptr},
        {"a sibling survives", {"A\\B", "A2\\B"}, "Software\\kl_tree_test", "A", 0, "A", "A2\\B"},
        {"a subtree below a deeper parent",
         {"A\\B\\C\\D"},
         "Software\\kl_tree_test\\A",
         "B",
         0,
         "A\\B",
         "A"},
        {"missing key", {"A"}, "Software\\kl_tree_test", "Missing", -1, nullptr, "A"},
        {"missing parent", {"A"}, "Software\\kl_tree_test\\Nope", "A", -1, nullptr, "A"},
    };
    const std::string root = "Software\\kl_tree_test";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts each row from nothing; a key left by the row before could hide a failed deletion
        // or make a missing key exist.
        remove_tree(HKEY_CURRENT_USER, root.c_str());
        for (const char* key : row.keys)
            if (key) set_string_value(HKEY_CURRENT_USER, (root + "\\" + key).c_str(), "v", "1");
        EXPECT_EQ(delete_key_tree(HKEY_CURRENT_USER, row.parent, row.name), row.result);
        // Both names count from the test root, not from the row's parent: the deeper row deletes B
        // below A, so A\B must be gone while A stays.
        if (row.gone) {
            EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, (root + "\\" + row.gone).c_str()));
        }
        if (row.stays) {
            EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, (root + "\\" + row.stays).c_str()));
        }
    }
    remove_tree(HKEY_CURRENT_USER, root.c_str());
}

TEST_F(RegistrationTest, CreateSubkey) {
    const std::string root = "Software\\kl_subkey_test";
    remove_tree(HKEY_CURRENT_USER, root.c_str());
    // Writing a value is the way to make the parent key, which create_subkey requires to exist.
    set_string_value(HKEY_CURRENT_USER, root.c_str(), "v", "1");
    EXPECT_EQ(create_subkey(HKEY_CURRENT_USER, root.c_str(), "New"), 0);
    EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, (root + "\\New").c_str()));
    EXPECT_EQ(create_subkey(HKEY_CURRENT_USER, root.c_str(), "New"), 0) << "existing key";
    // RegCreateKey would make the missing levels on its own. This helper must answer -1 instead,
    // and the next check makes sure the absent parent was not created on the way.
    EXPECT_EQ(create_subkey(HKEY_CURRENT_USER, (root + "\\Missing").c_str(), "X"), -1);
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, (root + "\\Missing").c_str()));
    remove_tree(HKEY_CURRENT_USER, root.c_str());
}

}  // namespace
