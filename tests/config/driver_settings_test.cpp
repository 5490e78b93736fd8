// The settings store against the registry: defaults, hostile values, the device table blob,
// the CLSID lookup, saving into an empty registry and the driver list.
#include "config/driver_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "config/asio_config.h"
#include "settings_registry.h"

using namespace settings_test;

namespace {

// The same class id twice, as the structure a load must yield and as the braced text a
// registration holds. The last eight bytes of the structure are the text's final two groups, 1234
// and 56789ABCDEF0. Tests store the text and compare with the structure, so a change to one needs
// the same change to the other.
const GUID kDeviceClsid = {
    0x12345678, 0x9ABC, 0xDEF0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};
const char kDeviceClsidText[] = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}";

// An empty argument gives the key itself without a trailing backslash; own("cfg dev") gives the
// subkey in which that base device's table is kept.
std::string own(const std::string& sub = "") {
    return sub.empty() ? std::string(kOwnKey) : std::string(kOwnKey) + "\\" + sub;
}
std::string machine(const std::string& sub) { return std::string(kMachineAsio) + "\\" + sub; }

// The four bytes as they lie in memory, without a type. The type is passed separately to the
// registry, so a test can store a sound number under a wrong type.
std::string dword(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A default row is not all zeros: its input rate is the fixed one of its position, and the other
// four fields are 0.
bool isDefaultRow(const rate_config_t& row, size_t i) {
    return row.input_rate == default_input_rates[i] && row.output_rate == 0 && row.converter == 0 &&
           row.sample_hold == 0 && row.dsd_mode == 0;
}

// A stored table whose rows carry recognisable values and wrong input rates (0, 768000, -1),
// which the store must replace by the fixed rate of each position.
std::vector<rate_config_t> storedRows() {
    // The three wrong rates repeat down the table, so row 0 holds 0, row 1 holds 768000 and row
    // 13, with 13 % 3 = 1, holds 768000 again.
    static const int32_t wrong_rates[3] = {0, 768000, -1};
    std::vector<rate_config_t> rows;
    // The fields of a row lie a thousand apart and the rows one apart, so a value taken from the
    // wrong row or field shows itself. Row 13 becomes {768000, 1013, 2013, 3013, 4013}.
    for (int32_t i = 0; i < 14; ++i)
        rows.push_back({wrong_rates[i % 3], 1000 + i, 2000 + i, 3000 + i, 4000 + i});
    return rows;
}

// The first size bytes of the table as a registry value would hold them. A row is five 32-bit
// fields, 20 bytes, so 14 rows make 280 bytes. A size of 28 gives row 0 and two fields of row 1;
// 281 gives the whole table and one filler byte.
std::string blobOf(const std::vector<rate_config_t>& rows, size_t size) {
    std::string all(reinterpret_cast<const char*>(rows.data()),
                    rows.size() * sizeof(rate_config_t));
    // The string is lengthened before it is cut, never shortened here, so the cut below has enough
    // bytes for sizes beyond the table. The filler is not zero, so a reader that took it as a
    // field would not end up with a default by chance.
    all.resize(std::max(size, all.size()), '\x55');
    return all.substr(0, size);
}

// Gives a test a registry without the driver's own settings and takes back what the test added.
// SetUp runs once for a whole test, so tests that loop over cases call resetRegistry or cleanUp
// themselves; otherwise a value of one case would still be there in the next.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { resetRegistry(); }
    void TearDown() override { cleanUp(); }

    // Natively every case starts from an empty hive; under Wine the driver's keys are
    // removed (and the machine entries this test made).
    void resetRegistry() {
#ifndef _WIN32
        // The whole native registry is dropped at once, so there are no single entries left to
        // remove and the list of names is just forgotten.
        plat::nativeRegistryReset();
        made_.clear();
#else
        cleanUp();
#endif
    }

    // Runs at the end of a test, from resetRegistry under Wine, and between the cases of the
    // driver list test. It clears its own records as it goes, so a second call finds no machine
    // entries left to delete.
    void cleanUp() {
        deleteTree(HKEY_CURRENT_USER, kOwnKey);
        // The settings live under the same SOFTWARE\ASIO path in the user's hive as the drivers do
        // in the machine's. This parent comes after our own key, which would otherwise still be
        // its child.
        deleteIfLeaf(HKEY_CURRENT_USER, kMachineAsio);
        for (const std::string& name : made_) deleteTree(HKEY_LOCAL_MACHINE, machine(name));
        made_.clear();
        // The entries above are deleted before their parent, so that it can be a leaf by now. A
        // list that existed before the test leaves the flag false and is not touched.
        if (made_machine_list_) deleteIfLeaf(HKEY_LOCAL_MACHINE, kMachineAsio);
        made_machine_list_ = false;
    }

    // A machine-wide driver entry; removed afterwards only when this test made it.
    void addDriver(const std::string& name) {
        // Both checks must come before the key is created, since afterwards it would look as if it
        // had been there already and would stay behind. A second call for the same name finds the
        // key, so the name is recorded once.
        if (!keyExists(HKEY_LOCAL_MACHINE, kMachineAsio)) made_machine_list_ = true;
        if (!keyExists(HKEY_LOCAL_MACHINE, machine(name))) made_.push_back(name);
        HKEY key = nullptr;
        // RegCreateKeyExA opens the key if it exists, so repeated calls for one driver do no harm.
        // The fatal assertion is also why this helper returns void, which googletest requires.
        ASSERT_EQ(plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, machine(name).c_str(), 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        plat::RegCloseKey(key);
    }
    // The value is given as a raw type and raw bytes, so a test can register a driver with a CLSID
    // that must be refused, such as text without its NUL.
    void addDriver(const std::string& name, DWORD type, const std::string& clsid) {
        addDriver(name);
        ASSERT_TRUE(putValue(HKEY_LOCAL_MACHINE, machine(name), "CLSID", type, clsid));
    }

    // Plain driver names without the path, which cleanUp puts in front again.
    std::vector<std::string> made_;
    bool made_machine_list_ = false;
};

// The constructor already runs the loads, so the fields are checked first. The explicit loads then
// show that the defaults came from missing values: they answer false, which a stored default would
// not.
TEST_F(SettingsTest, WithoutAnyKeysEverySettingIsItsDefault) {
    driver_settings_t s;
    EXPECT_STREQ(s.base_device, "");
    EXPECT_EQ(s.base_device_clsid, GUID_NULL);
    for (size_t i = 0; i < 14; ++i) EXPECT_TRUE(isDefaultRow(s.device_config[i], i)) << i;
    EXPECT_EQ(s.transition_time, 0);
    EXPECT_EQ(transition_seconds_for(s.transition_time), 0.0);
    EXPECT_EQ(s.debug_mode, 0);
    EXPECT_STREQ(s.debug_file, "");
    EXPECT_EQ(s.upsampling_filter, kUpsamplingLinear);

    EXPECT_FALSE(s.load_base_device());
    EXPECT_FALSE(s.load_device_config());
    EXPECT_FALSE(s.load_transition_time());
    EXPECT_FALSE(s.load_debug_output());
    EXPECT_FALSE(s.load_upsampling_filter());
}

// "UpsamplingFilter" is outside input too: only a DWORD of a known code is taken; anything
// else is the linear filter of a table that never stored one.
TEST_F(SettingsTest, UpsamplingFilterTakesOnlyKnownDwordCodes) {
    struct row_t {
        const char* what;
        DWORD type;
        std::string data;
        int32_t filter;
        // What the load answers. It is what tells a stored code 0, which is accepted, from a
        // refused value, since both leave the linear filter.
        bool loaded;
    };
    // The data contains NUL bytes, so its length is passed along; a plain C string would end at
    // the first of them.
    const row_t rows[] = {
        {"sinc", REG_DWORD, bytes("\1\0\0\0", 4), kUpsamplingSinc, true},
        {"linear", REG_DWORD, bytes("\0\0\0\0", 4), kUpsamplingLinear, true},
        {"unknown code", REG_DWORD, bytes("\2\0\0\0", 4), kUpsamplingLinear, false},
        {"negative", REG_DWORD, bytes("\xff\xff\xff\xff", 4), kUpsamplingLinear, false},
        {"text", REG_SZ, sz("1"), kUpsamplingLinear, false},
        {"short blob", REG_BINARY, bytes("\1\0", 2), kUpsamplingLinear, false},
    };
    for (const row_t& r : rows) {
        // The value is overwritten from row to row, type included, so this loop needs no reset of
        // the registry.
        ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "UpsamplingFilter", r.type, r.data));
        driver_settings_t s;
        EXPECT_EQ(s.upsampling_filter, r.filter) << r.what;
        EXPECT_EQ(s.load_upsampling_filter(), r.loaded) << r.what;
    }
    driver_settings_t s;
    // The loop leaves a two-byte binary value behind. The save has to replace its type as well as
    // its bytes, or the new object below would refuse it and fall back to linear.
    s.upsampling_filter = kUpsamplingSinc;
    ASSERT_TRUE(s.save_upsampling_filter());
    EXPECT_EQ(driver_settings_t().upsampling_filter, kUpsamplingSinc);
}

// One registry with every setting stored, read by nothing but construction. The table sits in the
// subkey named by "BaseDevice", so finding it also shows that the device name is loaded before the
// table.
TEST_F(SettingsTest, ConstructionLoadsEveryStoredSetting) {
    const std::vector<rate_config_t> rows = storedRows();
    ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "BaseDevice", REG_SZ, sz("cfg dev")));
    ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own("cfg dev"), "BaseDeviceConfig", REG_BINARY,
                         blobOf(rows, 280)));
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, own(), "TransitionTime", 9));
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, own(), "DebugMode", 3));
    ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "DebugFile", REG_SZ, sz("C:\\logs\\kl.txt")));
    addDriver("cfg dev", REG_SZ, sz(kDeviceClsidText));

    asio_config_t config;
    const driver_settings_t& s = config.settings;
    EXPECT_STREQ(s.base_device, "cfg dev");
    EXPECT_EQ(s.base_device_clsid, kDeviceClsid);
    // Row 13 was stored with the input rate 768000 and comes back with the fixed rate of its
    // position, while its DSD mode 4000 + 13 is taken as stored.
    EXPECT_EQ(s.device_config[13].input_rate, 22579200);
    EXPECT_EQ(s.device_config[13].dsd_mode, 4013);
    EXPECT_EQ(s.transition_time, 9);
    // The stored number is an index into a table of times, not a time: index 9 stands for 2.00
    // seconds.
    EXPECT_EQ(transition_seconds_for(s.transition_time), 2.00);
    EXPECT_EQ(s.debug_mode, 3);
    EXPECT_STREQ(s.debug_file, "C:\\logs\\kl.txt");
    EXPECT_EQ(config.runDialog(nullptr), ASE_OK);
}

// Every stored setting against every kind of value a registry editor can leave: only its own
// type, of its own size and in its own range, is taken; anything else leaves the default of a
// registry that never held it. Each row is one raw value beside what the setting becomes.
constexpr DWORD kMissing = 0xFFFFFFFF;  // the row stores nothing

// Eight raw bytes. On the little-endian builds qword(7) begins with the bytes of dword(7), so a
// reader that ignored type and length would get a plausible 7 where the rows expect the default.
std::string qword(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Chooses the key a raw value is written to. The first two lie under HKEY_CURRENT_USER, the third
// under HKEY_LOCAL_MACHINE; the test below turns them into a root and a path.
enum class where_t { own, device, machine };

// Describes a setting well enough for one test body to drive them all. The fields have different
// types, so they are compared as text. Two settings may share a load, and then its answer need not
// speak of the setting under test.
struct setting_t {
    const char* name;
    where_t where;  // our key, our key's subkey of the base device "Dev", or Dev's registration
    std::string (*field)(const driver_settings_t&);  // what the setting became, as text
    bool (driver_settings_t::*load)();
};

const setting_t kBaseDevice = {
    "BaseDevice", where_t::own,
    [](const driver_settings_t& s) { return std::string(s.base_device); },
    &driver_settings_t::load_base_device};
// The CLSID has no load of its own and comes in with the base device. The third result, "other",
// is in no expected row, so an id parsed halfway fails the test instead of passing for none.
const setting_t kClsid = {"CLSID", where_t::machine,
                          [](const driver_settings_t& s) {
                              return std::string(s.base_device_clsid == kDeviceClsid ? "Dev's"
                                                 : s.base_device_clsid == GUID_NULL  ? "none"
                                                                                     : "other");
                          },
                          &driver_settings_t::load_base_device};
// The table becomes its 14 output rates with a space after each, the same form outputRates builds,
// so a single comparison covers all rows.
const setting_t kDeviceConfig = {"BaseDeviceConfig", where_t::device,
                                 [](const driver_settings_t& s) {
                                     std::string out;
                                     for (const rate_config_t& row : s.device_config)
                                         out += std::to_string(row.output_rate) + " ";
                                     return out;
                                 },
                                 &driver_settings_t::load_device_config};
const setting_t kTransitionTime = {
    "TransitionTime", where_t::own,
    [](const driver_settings_t& s) { return std::to_string(s.transition_time); },
    &driver_settings_t::load_transition_time};
// Shares its load with the debug file below, and that load answers for the file. A mode that was
// taken therefore still goes with false as long as no file is stored.
const setting_t kDebugMode = {
    "DebugMode", where_t::own,
    [](const driver_settings_t& s) { return std::to_string(s.debug_mode); },
    &driver_settings_t::load_debug_output};
const setting_t kDebugFile = {"DebugFile", where_t::own,
                              [](const driver_settings_t& s) { return std::string(s.debug_file); },
                              &driver_settings_t::load_debug_output};
const setting_t kUpsampling = {
    "UpsamplingFilter", where_t::own,
    [](const driver_settings_t& s) { return std::to_string(s.upsampling_filter); },
    &driver_settings_t::load_upsampling_filter};

struct raw_case_t {
    // Points to one of the constants above. The test compares these addresses to decide what else
    // to put in the registry, so a copy of a setting would not be recognised.
    const setting_t* setting;
    const char* kind;
    DWORD type;  // kMissing: nothing stored
    std::string data;
    // Must be written exactly as the setting's field function prints it: "0" for a number, "none"
    // for a missing class id, a space after each rate of the table.
    std::string field;  // the setting afterwards
    bool loaded;        // what its load answers
};

// Row 0 of the stored tables asks 1000 as output rate, the others 1001 ... 1013.
std::string outputRates(size_t rows_taken) {
    // outputRates(3) gives "1000 1001 1002 " followed by eleven times "0 ", which is what a value
    // of 60 bytes, three rows of 20, must leave.
    std::string out;
    for (size_t i = 0; i < 14; ++i) out += (i < rows_taken ? std::to_string(1000 + i) : "0") + " ";
    return out;
}

// The list is built at the first call and shared afterwards. The first three characters of a row's
// kind are a key for the coverage check at the end of the test, so a new row may add words after
// "DWORD" or "out of range" but must keep that beginning.
const std::vector<raw_case_t>& rawCases() {
    const std::string table = blobOf(storedRows(), 280);
    const std::string kAll = outputRates(14), kNone = outputRates(0);
    // Wrong types mostly carry bytes that would be sound under the right one, such as the text
    // "Dev" stored as binary, so the type alone must cause the refusal. The sizes sit just past a
    // limit: 1024 letters and a NUL make 1025 bytes for a buffer of 1024, and 281 bytes are one
    // more than the table.
    static const std::vector<raw_case_t> cases = {
        {&kBaseDevice, "DWORD", REG_DWORD, dword(0x00766544), "", false},
        {&kBaseDevice, "BINARY", REG_BINARY, sz("Dev"), "", false},
        {&kBaseDevice, "SZ", REG_SZ, sz("Dev"), "Dev", true},
        {&kBaseDevice, "QWORD", REG_QWORD, bytes("Dev\0\0\0\0\0", 8), "", false},
        {&kBaseDevice, "missing", kMissing, "", "", false},
        {&kBaseDevice, "out of range: 1025 bytes", REG_SZ, sz(std::string(1024, 'D')), "", false},
        {&kBaseDevice, "unterminated", REG_SZ, "Dev", "", false},

        {&kClsid, "DWORD", REG_DWORD, dword(0x12345678), "none", false},
        {&kClsid, "BINARY", REG_BINARY, sz(kDeviceClsidText), "none", false},
        {&kClsid, "SZ", REG_SZ, sz(kDeviceClsidText), "Dev's", true},
        {&kClsid, "QWORD", REG_QWORD, qword(0x12345678), "none", false},
        {&kClsid, "missing", kMissing, "", "none", false},
        {&kClsid, "out of range: 65 bytes", REG_SZ, sz(kDeviceClsidText + std::string(25, ' ')),
         "none", false},
        {&kClsid, "not braced", REG_SZ, sz("12345678-9ABC-DEF0-1234-56789ABCDEF0"), "none", false},

        {&kDeviceConfig, "DWORD", REG_DWORD, table, kNone, false},
        {&kDeviceConfig, "BINARY", REG_BINARY, table, kAll, true},
        {&kDeviceConfig, "SZ", REG_SZ, table, kNone, false},
        {&kDeviceConfig, "QWORD", REG_QWORD, table.substr(0, 8), kNone, false},
        {&kDeviceConfig, "missing", kMissing, "", kNone, false},
        {&kDeviceConfig, "out of range: 281 bytes", REG_BINARY, blobOf(storedRows(), 281), kNone,
         false},
        {&kDeviceConfig, "BINARY of 3 rows", REG_BINARY, table.substr(0, 60), outputRates(3), true},

        {&kTransitionTime, "DWORD", REG_DWORD, dword(7), "7", true},
        {&kTransitionTime, "BINARY", REG_BINARY, dword(7), "0", false},
        {&kTransitionTime, "SZ", REG_SZ, sz("7"), "0", false},
        {&kTransitionTime, "QWORD", REG_QWORD, qword(7), "0", false},
        {&kTransitionTime, "missing", kMissing, "", "0", false},
        {&kTransitionTime, "out of range: 11", REG_DWORD, dword(11), "0", false},
        {&kTransitionTime, "out of range: -1", REG_DWORD, dword(-1), "0", false},
        {&kTransitionTime, "DWORD of 1 byte", REG_DWORD, bytes("\x07", 1), "0", false},
        {&kTransitionTime, "big-endian DWORD", REG_DWORD_BIG_ENDIAN, dword(7), "0", false},

        // The debug output's result is that of "DebugFile", which these rows do not store.
        {&kDebugMode, "DWORD", REG_DWORD, dword(3), "3", false},
        {&kDebugMode, "BINARY", REG_BINARY, dword(1), "0", false},
        {&kDebugMode, "SZ", REG_SZ, sz("1"), "0", false},
        {&kDebugMode, "QWORD", REG_QWORD, qword(1), "0", false},
        {&kDebugMode, "missing", kMissing, "", "0", false},
        {&kDebugMode, "out of range: 4", REG_DWORD, dword(4), "0", false},
        {&kDebugMode, "out of range: -1", REG_DWORD, dword(-1), "0", false},

        {&kDebugFile, "DWORD", REG_DWORD, dword(0x00766544), "", false},
        {&kDebugFile, "BINARY", REG_BINARY, sz("C:\\t.log"), "", false},
        {&kDebugFile, "SZ", REG_SZ, sz("C:\\t.log"), "C:\\t.log", true},
        {&kDebugFile, "QWORD", REG_QWORD, bytes("C:\\t.lo\0", 8), "", false},
        {&kDebugFile, "missing", kMissing, "", "", false},
        {&kDebugFile, "out of range: 1025 bytes", REG_SZ, sz(std::string(1024, 'f')), "", false},

        {&kUpsampling, "DWORD", REG_DWORD, dword(kUpsamplingSinc), "1", true},
        {&kUpsampling, "BINARY", REG_BINARY, dword(kUpsamplingSinc), "0", false},
        {&kUpsampling, "SZ", REG_SZ, sz("1"), "0", false},
        {&kUpsampling, "QWORD", REG_QWORD, qword(kUpsamplingSinc), "0", false},
        {&kUpsampling, "missing", kMissing, "", "0", false},
        {&kUpsampling, "out of range: 2", REG_DWORD, dword(2), "0", false},
    };
    return cases;
}

// Each row gets a fresh registry in which one value is odd. The setting is then read twice, by the
// constructor and by its own load, and at the end the rows are checked to cover every pair of
// setting and kind.
TEST_F(SettingsTest, EverySettingTakesOnlyItsOwnTypeInRange) {
    std::set<std::string> covered;
    for (const raw_case_t& c : rawCases()) {
        // A reference and not a copy, because the lines below compare addresses.
        const setting_t& setting = *c.setting;
        SCOPED_TRACE(std::string(setting.name) + ", " + c.kind);
        resetRegistry();
        // Around each setting the others are sound: "Dev" is the base device and registered.
        if (&setting != &kBaseDevice) {
            // Skipped when the base device itself is under test, so that its "missing" row really
            // finds no value.
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "BaseDevice", REG_SZ, sz("Dev")));
        }
        if (&setting != &kClsid) addDriver("Dev", REG_SZ, sz(kDeviceClsidText));
        // The driver's key is made without a CLSID, so the "missing" row is a registered driver
        // that lacks the value. The other rows add theirs below.
        if (&setting == &kClsid) addDriver("Dev");
        if (c.type != kMissing) {
            const HKEY root =
                setting.where == where_t::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
            // The device subkey is that of "Dev", the name stored above. With another name there
            // the load would look elsewhere and the row would test a missing value.
            const std::string path = setting.where == where_t::own      ? own()
                                     : setting.where == where_t::device ? own("Dev")
                                                                        : machine("Dev");
            ASSERT_TRUE(putValue(root, path, setting.name, c.type, c.data));
        }
        driver_settings_t s;
        EXPECT_EQ(setting.field(s), c.field);
        // Called between two identical checks: the first sees what construction left, the second
        // shows that loading again neither spoils a good value nor lets a refused one in.
        EXPECT_EQ((s.*setting.load)(), c.loaded);
        EXPECT_EQ(setting.field(s), c.field);
        // "DWORD of 1 byte" and "DWORD" both shorten to "DWO", and the set keeps one of them.
        // Extra rows therefore do not disturb the count of 1 expected below.
        covered.insert(std::string(setting.name) + " " + std::string(c.kind).substr(0, 3));
    }
    // Every setting meets all six kinds of value.
    for (const setting_t* setting : {&kBaseDevice, &kClsid, &kDeviceConfig, &kTransitionTime,
                                     &kDebugMode, &kDebugFile, &kUpsampling})
        for (const char* kind : {"DWO", "BIN", "SZ", "QWO", "mis", "out"})
            EXPECT_EQ(covered.count(std::string(setting->name) + " " + kind), 1u)
                << setting->name << " " << kind;
}

// Every text setting ("BaseDevice", "DebugFile") is outside input with the same rules.
struct text_case_t {
    const char* label;
    DWORD type;
    std::string data;
    // Whether the text itself is taken. The debug file's load answers exactly this; the base
    // device's load also needs a registered driver, so that test looks at the text alone.
    bool accepted;
    std::string text;  // what the field holds afterwards
};

// The limit is the field's 1024 bytes including the NUL: 1023 letters fit, 1024 do not. A value
// without any bytes counts as empty text, while a non-empty one must bring its own NUL and is
// otherwise refused whole, not cut short.
const std::vector<text_case_t>& textCases() {
    static const std::vector<text_case_t> cases = {
        {"plain", REG_SZ, sz("Dev"), true, "Dev"},
        {"expandable, taken literally", REG_EXPAND_SZ, sz("%TEMP%\\x"), true, "%TEMP%\\x"},
        {"no bytes at all", REG_SZ, "", true, ""},
        {"only the NUL", REG_SZ, sz(""), true, ""},
        {"embedded NUL ends the text", REG_SZ, bytes("ab\0cd\0", 6), true, "ab"},
        {"1023 bytes and NUL fill the buffer exactly", REG_SZ, sz(std::string(1023, 'a')), true,
         std::string(1023, 'a')},
        {"no trailing NUL", REG_SZ, "Dev", false, ""},
        {"1024 bytes without NUL", REG_SZ, std::string(1024, 'a'), false, ""},
        {"1025 bytes are longer than the buffer", REG_SZ, sz(std::string(1024, 'a')), false, ""},
        {"binary type", REG_BINARY, sz("Dev"), false, ""},
        {"dword type", REG_DWORD, dword(0x00766544), false, ""},
    };
    return cases;
}

// No "DebugMode" is stored here, which does not matter to the answer: it follows the file.
TEST_F(SettingsTest, DebugFileFollowsTheStringRules) {
    for (const text_case_t& c : textCases()) {
        SCOPED_TRACE(c.label);
        resetRegistry();
        ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "DebugFile", c.type, c.data));
        driver_settings_t s;
        EXPECT_EQ(s.load_debug_output(), c.accepted);
        EXPECT_EQ(std::string(s.debug_file), c.text);
    }
}

// The name and the class id are judged apart. An accepted name stays in the field even though the
// load answers false and the class id remains null.
TEST_F(SettingsTest, BaseDeviceFollowsTheStringRules) {
    for (const text_case_t& c : textCases()) {
        SCOPED_TRACE(c.label);
        resetRegistry();
        ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "BaseDevice", c.type, c.data));
        driver_settings_t s;
        EXPECT_FALSE(s.load_base_device());  // no driver of that name is installed
        EXPECT_EQ(std::string(s.base_device), c.text);
        EXPECT_EQ(s.base_device_clsid, GUID_NULL);
    }
}

// The base driver's "CLSID" under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<base device>.
struct clsid_case_t {
    const char* label;
    bool registered;  // the driver's key exists
    // Separate from the key, so that a registered driver without a CLSID can be told from one that
    // is not registered.
    bool has_value;
    DWORD type;
    std::string data;
    bool ok;
};

TEST_F(SettingsTest, BaseDeviceClsidIsTakenOnlyInItsBracedForm) {
    // The braced text is 38 characters, 39 bytes with its NUL. The 25 further NULs bring it to 64
    // bytes, the longest value still taken, and show that what follows the first NUL does not
    // count.
    const std::string padded = sz(kDeviceClsidText) + std::string(64 - 39, '\0');
    const std::vector<clsid_case_t> cases = {
        {"upper-case braced", true, true, REG_SZ, sz(kDeviceClsidText), true},
        {"lower-case braced", true, true, REG_SZ, sz("{12345678-9abc-def0-1234-56789abcdef0}"),
         true},
        {"expandable string type", true, true, REG_EXPAND_SZ, sz(kDeviceClsidText), true},
        {"NULs up to exactly 64 bytes", true, true, REG_SZ, padded, true},
        {"driver not registered", false, false, REG_SZ, "", false},
        {"registration without CLSID", true, false, REG_SZ, "", false},
        {"no opening brace", true, true, REG_SZ, sz("12345678-9ABC-DEF0-1234-56789ABCDEF0"), false},
        {"garbage in braces", true, true, REG_SZ, sz("{not a class id}"), false},
        {"no closing brace", true, true, REG_SZ, sz("{12345678-9ABC-DEF0-1234-56789ABCDEF0"),
         false},
        {"empty", true, true, REG_SZ, sz(""), false},
        {"no trailing NUL", true, true, REG_SZ, kDeviceClsidText, false},
        {"longer than 64 bytes", true, true, REG_SZ, sz(kDeviceClsidText + std::string(30, ' ')),
         false},
        {"binary type", true, true, REG_BINARY, sz(kDeviceClsidText), false},
    };
    for (const clsid_case_t& c : cases) {
        SCOPED_TRACE(c.label);
        resetRegistry();
        ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "BaseDevice", REG_SZ, sz("cfg dev")));
        if (c.registered) addDriver("cfg dev");
        // For a driver with a value this is the second call for the same name. It finds the key
        // just made and only adds the CLSID.
        if (c.has_value) addDriver("cfg dev", c.type, c.data);
        driver_settings_t s;
        EXPECT_EQ(s.load_base_device(), c.ok);
        EXPECT_STREQ(s.base_device, "cfg dev");  // the name stays whatever the CLSID gave
        // A refused text must leave the null id, not the part that could be read, for example when
        // just the closing brace is missing.
        EXPECT_EQ(s.base_device_clsid, c.ok ? kDeviceClsid : GUID_NULL);
    }
}

// Our own entry as the base device would make the driver create itself without end.
TEST_F(SettingsTest, OwnDriverEntryIsNeverTakenAsBaseDevice) {
    // Under Wine the driver under test may really be installed. Its entry then serves as it is,
    // and since addDriver is not called, it is neither overwritten nor removed afterwards.
    const bool registered = keyExists(HKEY_LOCAL_MACHINE, machine("kestrel_link"));
    // The entry gets a well-formed CLSID, so the refusal below can come from the name and not from
    // a bad registration.
    if (!registered) addDriver("kestrel_link", REG_SZ, sz(kDeviceClsidText));
    // Registry key names ignore letter case, so all three spellings open the same entry and must
    // be refused alike.
    for (const char* name : {"kestrel_link", "KESTREL_LINK", "Kestrel_Link"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "BaseDevice", REG_SZ, sz(name)));
        driver_settings_t s;
        EXPECT_FALSE(s.load_base_device());
        // As with any other failed lookup the stored name stays in the field; it is the class id
        // that is withheld.
        EXPECT_STREQ(s.base_device, name);
        EXPECT_EQ(s.base_device_clsid, GUID_NULL);
    }
}

// "BaseDeviceConfig" of every size: what fits is laid over the default rows from the
// start, a longer value is not read at all; the input rates are always the fixed ones.
struct blob_case_t {
    const char* label;
    DWORD type;
    size_t size;
    size_t full_rows;       // rows taken whole
    // For 28 bytes this is 2: after the 20 bytes of row 0, eight more hold the input and output
    // rate of row 1. The input rate gives way to the fixed one, so of the two just the output rate
    // 1001 is seen.
    size_t partial_fields;  // leading fields taken of the next row
    bool result;
};

TEST_F(SettingsTest, DeviceTableOverlaysWhatFitsAndKeepsFixedRates) {
    // An empty value and a refused one leave the same default rows and differ in the answer: zero
    // bytes of the right type were read, 281 bytes were not.
    const std::vector<blob_case_t> cases = {
        {"whole table", REG_BINARY, 280, 14, 0, true},
        {"100 bytes fill rows 0 to 4", REG_BINARY, 100, 5, 0, true},
        {"290 bytes are ignored", REG_BINARY, 290, 0, 0, false},
        {"281 bytes are ignored", REG_BINARY, 281, 0, 0, false},
        {"28 bytes: one row and two fields", REG_BINARY, 28, 1, 2, true},
        {"empty value", REG_BINARY, 0, 0, 0, true},
        {"other type that fits is not taken", REG_DWORD, 100, 0, 0, false},
        {"other type, whole table", REG_NONE, 280, 0, 0, false},
    };
    const std::vector<rate_config_t> rows = storedRows();
    for (const blob_case_t& c : cases) {
        SCOPED_TRACE(c.label);
        resetRegistry();
        // The driver is not registered here, yet the table is expected to load: it depends on the
        // device's name, not on its class id.
        ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "BaseDevice", REG_SZ, sz("cfg dev")));
        ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own("cfg dev"), "BaseDeviceConfig", c.type,
                             blobOf(rows, c.size)));
        driver_settings_t s;
        EXPECT_EQ(s.load_device_config(), c.result);
        for (size_t i = 0; i < 14; ++i) {
            SCOPED_TRACE(i);
            const rate_config_t& got = s.device_config[i];
            EXPECT_EQ(got.input_rate, default_input_rates[i]);
            // Both rows are walked as five 32-bit numbers in a line, so the fields of
            // rate_config_t must stay int32_t and in this order. A field added to it changes the
            // 20-byte row and with it the sizes in these tests.
            const int32_t* stored = &rows[i].input_rate;
            const int32_t* fields = &got.input_rate;
            // With 28 bytes row 0 gives 5, row 1 gives 2 and the rest 0. In row 1 field 1 must
            // then be the stored 1001 and fields 2 to 4 must be 0. Field 0 is the fixed input
            // rate, checked above, so the loop starts at 1.
            const size_t taken = i < c.full_rows ? 5 : i == c.full_rows ? c.partial_fields : 0;
            for (size_t f = 1; f < 5; ++f) EXPECT_EQ(fields[f], f < taken ? stored[f] : 0) << f;
        }
    }
}

// The rates 768000, 0 and -1 stand in the stored rows and still find nothing, which shows that the
// lookup goes by the fixed rates. 44101 shows that it does not settle for a near one.
TEST_F(SettingsTest, RowForMatchesTheInputRateExactly) {
    ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(""), "BaseDeviceConfig", REG_BINARY,
                         blobOf(storedRows(), 280)));
    driver_settings_t s;
    const struct {
        int32_t rate;
        int32_t output_rate;  // 0 with an all-zero row
    } cases[] = {{44100, 1000}, {705600, 1008}, {1411200, 1009}, {22579200, 1013},
                 {768000, 0},   {44101, 0},     {0, 0},          {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const rate_config_t row = s.rowFor(c.rate);
        EXPECT_EQ(row.output_rate, c.output_rate);
        if (c.output_rate == 0) {
            // A rate without a row gives a row of zeros, input rate included. That zero is how it
            // differs from a default row, which carries its own input rate.
            EXPECT_EQ(row.input_rate, 0);
            EXPECT_EQ(row.converter | row.sample_hold | row.dsd_mode, 0);
        } else {
            EXPECT_EQ(row.input_rate, c.rate);
            // The stored rows hold 1000 + i as output rate and 4000 + i as DSD mode, so the two
            // lie 3000 apart when they come from the same row.
            EXPECT_EQ(row.dsd_mode, c.output_rate + 3000);
        }
    }
}

// With no base device the device table lives directly in our own key.
TEST_F(SettingsTest, EmptyBaseDeviceUsesTheOwnKey) {
    driver_settings_t s;
    ASSERT_STREQ(s.base_device, "");
    s.device_config[2].output_rate = 5644800;
    s.device_config[2].dsd_mode = 2;
    ASSERT_TRUE(s.save_device_config());

    // Read straight from the registry and not through the class, so a save and a load that were
    // wrong in the same way could not hide each other.
    const stored_t stored = getValue(HKEY_CURRENT_USER, own(), "BaseDeviceConfig");
    ASSERT_TRUE(stored.found);
    EXPECT_EQ(stored.type, DWORD(REG_BINARY));
    ASSERT_EQ(stored.data.size(), 280u);
    // The stored value is the array's memory as it stands, 14 rows of 20 bytes. Changing the
    // layout of a row would therefore change the meaning of tables already saved.
    EXPECT_EQ(std::memcmp(stored.data.data(), s.device_config, 280), 0);

    driver_settings_t again;
    EXPECT_EQ(again.device_config[2].output_rate, 5644800);
    EXPECT_EQ(again.device_config[2].dsd_mode, 2);
}

// Switches from device A to B and back. The name in the field picks the subkey, so it must be set
// before the table is saved or loaded.
TEST_F(SettingsTest, EachBaseDeviceKeepsItsOwnTable) {
    driver_settings_t s;
    std::strcpy(s.base_device, "cfg dev A");
    s.device_config[0].output_rate = 2822400;
    ASSERT_TRUE(s.save_device_config());

    // A base device change as the control panel does it.
    std::strcpy(s.base_device, "cfg dev B");
    ASSERT_TRUE(s.save_base_device());
    // The answer is not used: neither device is registered, so the class id cannot be found, and
    // the table does not need it.
    s.load_base_device();
    // B has no table yet. The load must answer false and also put the rows back to their defaults,
    // or A's 2822400 would stay in row 0 and be saved as B's with the next save.
    EXPECT_FALSE(s.load_device_config());
    EXPECT_EQ(s.device_config[0].output_rate, 0);

    std::strcpy(s.base_device, "cfg dev A");
    ASSERT_TRUE(s.save_base_device());
    s.load_base_device();
    EXPECT_TRUE(s.load_device_config());
    EXPECT_EQ(s.device_config[0].output_rate, 2822400);
}

// Only an index of the table is taken; the lookup stays bounded for a field set by hand.
TEST_F(SettingsTest, TransitionTimeTakesOnlyAnIndexOfTheTable) {
    const struct {
        const char* label;
        bool present;
        DWORD type;
        std::string data;
        int32_t index;
        double seconds;
        bool result;
    } cases[] = {
        {"missing", false, REG_DWORD, "", 0, 0.00, false},
        {"first", true, REG_DWORD, dword(0), 0, 0.00, true},
        {"middle", true, REG_DWORD, dword(7), 7, 1.00, true},
        {"last", true, REG_DWORD, dword(10), 10, 5.00, true},
        {"one past the table", true, REG_DWORD, dword(11), 0, 0.00, false},
        {"negative", true, REG_DWORD, dword(-1), 0, 0.00, false},
        {"largest", true, REG_DWORD, dword(INT_MAX), 0, 0.00, false},
        {"smallest", true, REG_DWORD, dword(INT_MIN), 0, 0.00, false},
        {"binary of 4 bytes", true, REG_BINARY, dword(3), 0, 0.00, false},
        {"dword of 2 bytes", true, REG_DWORD, bytes("\x05\x00", 2), 0, 0.00, false},
        {"8 bytes are too long", true, REG_BINARY, dword(4) + dword(4), 0, 0.00, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        resetRegistry();
        if (c.present) {
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "TransitionTime", c.type, c.data));
        }
        driver_settings_t s;
        EXPECT_EQ(s.transition_time, c.index);
        EXPECT_EQ(transition_seconds_for(s.transition_time), c.seconds);
        // None of the cases expects 5, so a load that left the field alone would be noticed in
        // each of them.
        s.transition_time = 5;  // a rejected load does not keep what was there either
        EXPECT_EQ(s.load_transition_time(), c.result);
        EXPECT_EQ(s.transition_time, c.index);
    }
    // These indexes bypass the load, so the lookup has to check both ends itself. The last index
    // of the table is 10; 11 and -1 lie just outside it.
    for (int32_t index : {11, -1, INT_MAX, INT_MIN}) EXPECT_EQ(transition_seconds_for(index), 0.0);
}

// "DebugMode" is taken only as a known code; the result is that of the "DebugFile" read.
TEST_F(SettingsTest, DebugModeTakesOnlyKnownCodesAndTheFileDecides) {
    const struct {
        const char* label;
        bool mode_present;
        DWORD mode_type;
        std::string mode_data;
        bool file_present;
        int32_t mode;
        bool result;
    } cases[] = {
        {"both stored", true, REG_DWORD, dword(3), true, 3, true},
        {"mode without file", true, REG_DWORD, dword(1), false, 1, false},
        {"binary mode", true, REG_BINARY, dword(2), true, 0, true},
        {"mode too long", true, REG_BINARY, dword(2) + dword(2), true, 0, true},
        {"unknown code", true, REG_DWORD, dword(4), true, 0, true},
        {"file without mode", false, REG_DWORD, "", true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        resetRegistry();
        if (c.mode_present) {
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "DebugMode", c.mode_type, c.mode_data));
        }
        if (c.file_present) {
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, own(), "DebugFile", REG_SZ, sz("C:\\t.log")));
        }
        driver_settings_t s;
        EXPECT_EQ(s.debug_mode, c.mode);
        EXPECT_EQ(s.load_debug_output(), c.result);
        EXPECT_STREQ(s.debug_file, c.file_present ? "C:\\t.log" : "");
    }
}

// Every save works into a registry where HKEY_CURRENT_USER\SOFTWARE\ASIO does not exist.
TEST_F(SettingsTest, EverySaveCreatesTheKeysItNeeds) {
    const struct {
        const char* label;
        // Holds a pointer to a member function; std::function passes the settings object as the
        // one it is called on, hence c.save(s) below.
        std::function<bool(driver_settings_t&)> save;
        std::string key;
        const char* value;
        DWORD type;
        // Text is stored with its NUL: "cfg dev A" takes 9 + 1 = 10 bytes and the log path 8 + 1 =
        // 9. The table takes 14 * 20 = 280.
        size_t size;
    } cases[] = {
        {"base device", &driver_settings_t::save_base_device, own(), "BaseDevice", REG_SZ, 10},
        {"device table", &driver_settings_t::save_device_config, own("cfg dev A"),
         "BaseDeviceConfig", REG_BINARY, 280},
        {"transition time", &driver_settings_t::save_transition_time, own(), "TransitionTime",
         REG_DWORD, 4},
        {"debug mode", &driver_settings_t::save_debug_output, own(), "DebugMode", REG_DWORD, 4},
        {"debug file", &driver_settings_t::save_debug_output, own(), "DebugFile", REG_SZ, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        resetRegistry();
#ifndef _WIN32
        // Checked natively alone, where the reset empties the whole registry. Under Wine the key
        // may hold entries that are not this test's to remove.
        ASSERT_FALSE(keyExists(HKEY_CURRENT_USER, kMachineAsio));
#endif
        driver_settings_t s;
        // The name is set in the object and not saved first, so the device table's row also shows
        // that saving the table creates the subkey without "BaseDevice" being stored.
        std::strcpy(s.base_device, "cfg dev A");
        std::strcpy(s.debug_file, "C:\\t.log");
        s.transition_time = 6;
        s.debug_mode = 2;
        ASSERT_TRUE(c.save(s));
        const stored_t stored = getValue(HKEY_CURRENT_USER, c.key, c.value);
        ASSERT_TRUE(stored.found);
        EXPECT_EQ(stored.type, c.type);
        EXPECT_EQ(stored.data.size(), c.size);
    }
}

// The first object is gone before anything is read, so what the second one holds can have come
// from the registry alone.
TEST_F(SettingsTest, SavedSettingsReadBackAsWritten) {
    {
        driver_settings_t s;
        std::strcpy(s.base_device, "cfg dev A");
        // The converter changes from row to row, row 7 getting 7 % 5 = 2, so rows written or read
        // one place off would be noticed.
        for (size_t i = 0; i < 14; ++i)
            s.device_config[i] = {default_input_rates[i], 11289600, int32_t(i % 5), 2, 3};
        s.transition_time = 4;
        s.debug_mode = 1;
        std::strcpy(s.debug_file, "C:\\logs\\trace.txt");
        ASSERT_TRUE(s.save_base_device());
        ASSERT_TRUE(s.save_device_config());
        ASSERT_TRUE(s.save_transition_time());
        ASSERT_TRUE(s.save_debug_output());
    }
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, own(), "BaseDevice").data, sz("cfg dev A"));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, own(), "TransitionTime").data, dword(4));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, own(), "DebugMode").data, dword(1));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, own(), "DebugFile").data, sz("C:\\logs\\trace.txt"));

    driver_settings_t s;
    EXPECT_STREQ(s.base_device, "cfg dev A");
    EXPECT_EQ(s.base_device_clsid, GUID_NULL);  // not registered under HKEY_LOCAL_MACHINE
    for (size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(s.device_config[i].output_rate, 11289600);
        EXPECT_EQ(s.device_config[i].converter, int32_t(i % 5));
    }
    EXPECT_EQ(s.transition_time, 4);
    EXPECT_EQ(s.debug_mode, 1);
    EXPECT_STREQ(s.debug_file, "C:\\logs\\trace.txt");
}

// The text fields are public; a field filled to the last byte is still written bounded.
TEST_F(SettingsTest, UnterminatedFieldIsWrittenBounded) {
    driver_settings_t s;
    // Fills the field to its end and leaves no NUL in it. A save that looked for the end of the
    // text would run past the field; the expected value is the first 1023 characters and a NUL, so
    // the last character gives way.
    std::memset(s.base_device, 'x', sizeof(s.base_device));
    std::memset(s.debug_file, 'y', sizeof(s.debug_file));
    ASSERT_TRUE(s.save_base_device());
    ASSERT_TRUE(s.save_debug_output());
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, own(), "BaseDevice").data, sz(std::string(1023, 'x')));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, own(), "DebugFile").data, sz(std::string(1023, 'y')));
}

TEST_F(SettingsTest, DriverListSkipsExactlyOurOwnName) {
    // Must be asked before the loop, whose first case adds an entry of this very name.
    const bool own_registered = keyExists(HKEY_LOCAL_MACHINE, machine("kestrel_link"));
    const struct {
        const char* label;
        std::vector<std::string> drivers;
        // The comparison with our name goes by exact spelling: one character more, one less, a
        // leading space or other capitals make it a different driver that is listed.
        std::set<std::string> listed;
    } cases[] = {
        {"ours among others", {"cfg Alpha", "kestrel_link", "cfg Beta"}, {"cfg Alpha", "cfg Beta"}},
        {"names close to ours",
         {"kestrel_link2", "kestrel_lin", " kestrel_link"},
         {"kestrel_link2", "kestrel_lin", " kestrel_link"}},
        {"ours in other letter case", {"Kestrel_Link"}, {"Kestrel_Link"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Under Wine our entry may be registered already; a name differing only in case
        // then is that same key.
        if (own_registered && c.listed.count("Kestrel_Link") != 0) continue;
        for (const std::string& name : c.drivers) addDriver(name);
        driver_settings_t s;
        std::set<std::string> listed;
        // The name is copied into the set during the call, so nothing relies on the pointer
        // afterwards.
        s.enum_base_devices([&](const char* name) { listed.insert(name); });
        EXPECT_EQ(listed.count("kestrel_link"), 0u);
        std::set<std::string> ours;  // other installed drivers may be listed too
        for (const std::string& name : listed)
            if (std::find(c.drivers.begin(), c.drivers.end(), name) != c.drivers.end())
                ours.insert(name);
        // Compared after the foreign drivers are sifted out, so the test also holds on a machine
        // where others are installed. A missing name and one that should have been skipped both
        // make the sets differ.
        EXPECT_EQ(ours, c.listed);
        // The entries of this case must go before the next one, whose expected set does not
        // include them.
        cleanUp();
    }
}

TEST_F(SettingsTest, DriverListIsEmptyWithoutTheMachineKey) {
    // Installed drivers are not the test's to remove, so the case without the key cannot be set up
    // there. The skip also leaves the test at once.
    if (keyExists(HKEY_LOCAL_MACHINE, kMachineAsio)) GTEST_SKIP() << "drivers are installed";
    driver_settings_t s;
    int calls = 0;
    s.enum_base_devices([&](const char*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

}  // namespace
