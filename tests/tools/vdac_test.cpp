// The virtual DAC driven directly: its settings, its DoP check, format negotiation, bad
// requests, and streams in both clock modes with what it records and reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/handles.h"
#include "tools/vdac/dop_check.h"
#include "tools/vdac/vdac_driver.h"
#include "tools/vdac/vdac_module.h"
#include "vdac_test_util.h"

using namespace vdac_test;

namespace {

// Holds the one reference that comes with the new object and gives it back through Release, since
// a COM object ends by its count and not by delete. Don't copy it: a copy would release the same
// reference again. Where a bare pointer is wanted, as in host.dac, the tests pass p, which stays
// valid as long as this holder lives.
struct dac_ptr {
    CoVirtualDAC* p;
    explicit dac_ptr(const vdac_settings_t& s) : p(new CoVirtualDAC(s)) {}
    ~dac_ptr() { p->Release(); }
    CoVirtualDAC* operator->() const { return p; }
};

// The limit counts frames per channel, not buffers: 4096 frames at 1024 a buffer end the run after
// four switches. It applies to each run anew. With 0 the stream goes on until the test stops it,
// so waitFinished belongs with a non-zero limit and waitSwitches with 0.
vdac_settings_t fastSettings(uint64_t limit = 4096) {
    vdac_settings_t s;
    s.clock = vdac_clock_t::fast;
    s.length_limit = limit;
    return s;
}

// ---------------------------------------------------------------- COM surface
TEST(ComSurface, FactoryInterfacesAndUnloading) {
    // An id that is neither the driver's class nor an interface it knows; it serves below as a
    // wrong class, a wrong interface and a wrong object.
    const GUID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // Starts as a non-null value, so that the null check after the failed call proves the callee
    // cleared it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(vdacGetClassObject(other, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(vdacGetClassObject(kVdacClsid, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(vdacGetClassObject(kVdacClsid, other, &p), E_NOINTERFACE);
    // The refused requests above must not leave a reference counted, or the module could not be
    // unloaded again.
    EXPECT_TRUE(vdacCanUnload());

    ASSERT_EQ(vdacGetClassObject(kVdacClsid, IID_IClassFactory, &p), S_OK);
    auto* factory = static_cast<IClassFactory*>(p);
    // A factory alone, with no driver object made yet, is enough to keep the module loaded.
    EXPECT_FALSE(vdacCanUnload());
    void* obj = nullptr;
    // A non-null outer object is what asks for aggregation. The factory merely stands in for one,
    // as the request has to be turned down whatever the pointer is.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), kVdacClsid, &obj),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, other, &obj), E_NOINTERFACE);
    EXPECT_EQ(obj, nullptr);
    // Hosts ask for the driver under its class id, as the interface id.
    ASSERT_EQ(factory->CreateInstance(nullptr, kVdacClsid, &obj), S_OK);
    // The lock is taken before the factory is released, so after the last object has gone it is
    // the one thing that still holds the module.
    factory->LockServer(TRUE);
    factory->Release();
    auto* dac = static_cast<IASIO*>(obj);
    void* unk = nullptr;
    ASSERT_EQ(dac->QueryInterface(IID_IUnknown, &unk), S_OK);
    static_cast<IUnknown*>(unk)->Release();
    EXPECT_EQ(dac->QueryInterface(other, &unk), E_NOINTERFACE);
    // ASIO gives the driver name 32 bytes, the terminating NUL among them.
    char name[32];
    dac->getDriverName(name);
    EXPECT_STREQ(name, "kestrel_vdac");
    EXPECT_FALSE(vdacCanUnload());
    dac->Release();
    EXPECT_FALSE(vdacCanUnload());  // still locked
    ASSERT_EQ(vdacGetClassObject(kVdacClsid, IID_IClassFactory, &p), S_OK);
    // The lock is undone through a different factory object than the one that took it, so the
    // count must belong to the module and not to a factory.
    static_cast<IClassFactory*>(p)->LockServer(FALSE);
    static_cast<IClassFactory*>(p)->Release();
    EXPECT_TRUE(vdacCanUnload());
}

// ---------------------------------------------------------------- settings
class SettingsKey : public ::testing::Test {
  protected:
    // Gives each test an open key to write values into before it calls vdac_settings_t::load,
    // which opens the same path by itself. If the key cannot be made, the assertion ends the test
    // before a helper writes through an empty handle.
    void SetUp() override {
#ifndef _WIN32
        plat::nativeRegistryReset();
#endif
        plat::RegCreateKeyExA(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr);
        ASSERT_TRUE(key);
    }
    void TearDown() override {
        // The handle is closed before the deletion: on Windows a key deleted while it is still
        // open goes away just when its last handle is closed, and could reach into the next test.
        key.reset();
        plat::RegDeleteKeyA(HKEY_CURRENT_USER, kPath);
    }
    // Stores the four bytes of v as they lie in memory. Negative numbers go in as their two's
    // complement pattern, which is how 0xFFFFFFFF comes back as -1 for a granularity.
    void dword(const char* name, uint32_t v) {
        plat::RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    }
    // The size includes the terminating NUL, as REG_SZ expects. Values with a missing NUL or a
    // wrong size cannot be made with this helper, which is why the test of hostile values calls
    // RegSetValueExA directly.
    void text(const char* name, const char* v, DWORD type = REG_SZ) {
        plat::RegSetValueExA(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(v),
                             static_cast<DWORD>(std::strlen(v) + 1));
    }
    static constexpr const char* kPath = "SOFTWARE\\kestrel_vdac_test_settings";
    plat::unique_hkey key;
};

TEST_F(SettingsKey, MissingKeyGivesTheDefaults) {
    // Reads a path that SetUp did not create, so the defaults have to come from a key that cannot
    // be opened and not from one that is empty.
    const vdac_settings_t s = vdac_settings_t::load(HKEY_CURRENT_USER, "SOFTWARE\\nothing_here");
    EXPECT_EQ(s.output_channels, 2);
    EXPECT_EQ(s.input_channels, 0);
    EXPECT_EQ(s.pcm_type, ASIOSTInt32LSB);
    EXPECT_FALSE(s.dsd_enabled);
    EXPECT_EQ(s.dsd_type, ASIOSTDSDInt8MSB1);
    // Every DoP container of DSD64 ... DSD512 (1411.2 and 1536 kHz carry DSD512), native
    // DSD64 ... DSD1024, both families.
    const std::vector<double> pcm = {44100,  48000,  88200,  96000,  176400,  192000,
                                     352800, 384000, 705600, 768000, 1411200, 1536000};
    const std::vector<double> dsd = {2822400,  3072000,  5644800,  6144000,  11289600,
                                     12288000, 22579200, 24576000, 45158400, 49152000};
    EXPECT_EQ(s.pcm_rates, pcm);
    EXPECT_EQ(s.dsd_rates, dsd);
    EXPECT_EQ(s.clock, vdac_clock_t::real_time);
    // Default names count from 1 while the vector counts from 0, so index 1 holds "Out 2".
    EXPECT_EQ(s.output_names[1], "Out 2");
    EXPECT_TRUE(s.record_path.empty());
}

TEST_F(SettingsKey, ValuesAreReadAndNonsenseFallsBack) {
    dword("OutputChannels", 6);
    dword("InputChannels", 1000);  // beyond the limit: default
    // Names are split at semicolons. The empty third entry takes the default for its place, the
    // fourth is cut to 31 characters so that it fits ASIO's 32-byte name with its NUL, and the
    // channels after the list ends get defaults: six channels, so six names.
    text("OutputNames", "Left;Right;;a name much longer than thirty-one characters");
    dword("SampleType", ASIOSTInt24MSB);
    // Commas, semicolons and spaces all separate rates. Words that are no number, negative numbers
    // and nan are dropped one by one, and the good ones around them stay: 48000 and 96000 are what
    // is left.
    text("PcmRates", "48000, junk;96000 -5 nan");
    dword("DsdEnabled", 1);
    dword("DsdSampleType", ASIOSTInt32LSB);  // not a DSD type: default
    text("BufferMin", "128");                // numbers may be text
    dword("BufferMax", 256);
    dword("BufferPreferred", 4096);  // outside min..max: the whole group stays default
    // Read as signed this is -1, ASIO's mark for sizes that are powers of two.
    dword("DsdBufferGranularity", 0xFFFFFFFF);
    dword("Clock", 1);
    text("LengthLimit", "10000000000");  // beyond 32 bits as text
    text("RecordPath", "x.wav");
    dword("DopUnpack", 1);
    const vdac_settings_t s = vdac_settings_t::load(HKEY_CURRENT_USER, kPath);
    EXPECT_EQ(s.output_channels, 6);
    EXPECT_EQ(s.input_channels, 0);
    ASSERT_EQ(s.output_names.size(), 6u);
    EXPECT_EQ(s.output_names[0], "Left");
    EXPECT_EQ(s.output_names[2], "Out 3");
    EXPECT_EQ(s.output_names[3].size(), 31u);
    EXPECT_EQ(s.output_names[5], "Out 6");
    EXPECT_EQ(s.pcm_type, ASIOSTInt24MSB);
    EXPECT_EQ(s.pcm_rates, (std::vector<double>{48000, 96000}));
    EXPECT_TRUE(s.dsd_enabled);
    EXPECT_EQ(s.dsd_type, ASIOSTDSDInt8MSB1);
    // The key holds 128, a fine minimum by itself. Getting 64 shows that one bad member of the
    // group discards the good ones too, so that the sizes cannot end up contradicting one another.
    EXPECT_EQ(s.pcm_buffers.min_size, 64);
    EXPECT_EQ(s.pcm_buffers.preferred, 1024);
    EXPECT_EQ(s.dsd_buffers.granularity, -1);
    EXPECT_EQ(s.clock, vdac_clock_t::fast);
    EXPECT_EQ(s.length_limit, 10000000000ull);
    EXPECT_EQ(s.record_path, "x.wav");
    EXPECT_TRUE(s.dop_unpack);
}

TEST_F(SettingsKey, HostileValuesNeverBreakTheRead) {
    // Values whose type, size or text does not fit what the setting expects, stored byte for byte.
    // Reading them must depend on the size the registry reports and not on a NUL or on four bytes
    // being there.
    struct Row {
        const char* name;
        DWORD type;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"OutputChannels", REG_BINARY, {1, 2, 3}},
        {"InputChannels", REG_DWORD, {1, 2}},             // short DWORD
        {"SampleType", REG_SZ, {'1', '8', 'x', 0}},       // trailing junk
        {"PcmRates", REG_SZ, {'4', '4', '1', '0', '0'}},  // no terminating NUL
        {"OutputNames", REG_BINARY, {0xFF, 0xFE}},
        {"Clock", REG_SZ, {0}},
        {"LengthLimit", REG_SZ, {'-', '5', 0}},
        {"RecordPath", REG_DWORD, {1, 0, 0, 0}},
    };
    for (const Row& r : rows)
        plat::RegSetValueExA(key.get(), r.name, 0, r.type, r.bytes.data(),
                             static_cast<DWORD>(r.bytes.size()));
    const vdac_settings_t s = vdac_settings_t::load(HKEY_CURRENT_USER, kPath);
    EXPECT_EQ(s.output_channels, 2);
    EXPECT_EQ(s.input_channels, 0);
    EXPECT_EQ(s.pcm_type, ASIOSTInt32LSB);
    // The text had no NUL, yet its five characters are a good rate: it is read up to its stored
    // size. This is not the default, which has twelve rates.
    EXPECT_EQ(s.pcm_rates, (std::vector<double>{44100}));
    EXPECT_EQ(s.output_names.size(), 2u);
    EXPECT_EQ(s.clock, vdac_clock_t::real_time);
    // "-5" must give 0 and not wrap round to a huge unsigned limit.
    EXPECT_EQ(s.length_limit, 0u);
    EXPECT_TRUE(s.record_path.empty());
}

TEST_F(SettingsKey, FaultsAreReadAndWrongCodesIgnored) {
    dword("FailInit", 1);
    // ASIO error codes are negative, so this one is stored as a large DWORD and has to come back
    // as the same negative number.
    dword("FailCreateBuffers", static_cast<DWORD>(ASE_NoMemory));
    text("FailStart", "-5");  // not an ASIO error code: no fault
    dword("VanishAfter", 12);
    text("ResetAfter", "3");
    const vdac_settings_t s = vdac_settings_t::load(HKEY_CURRENT_USER, kPath);
    EXPECT_TRUE(s.fail_init);
    EXPECT_EQ(s.fail_create_buffers, ASE_NoMemory);
    EXPECT_EQ(s.fail_start, 0);
    EXPECT_EQ(s.vanish_after, 12u);
    EXPECT_EQ(s.reset_after, 3u);
}

TEST(BufferSizes, GranularityRules) {
    // With -1 a size must be a power of two from min to max. A positive granularity counts steps
    // from the minimum: 700 is 100 + 6 * 100 and fits, 750 lies between two steps. With 0 there is
    // no choice of sizes, so 256 is refused in the last row although it is the minimum.
    struct Row {
        vdac_buffer_sizes_t sizes;
        int32_t size;
        bool ok;
    } rows[] = {
        {{64, 8192, 1024, -1}, 1024, true}, {{64, 8192, 1024, -1}, 1000, false},
        {{64, 8192, 1024, -1}, 32, false},  {{64, 8192, 1024, -1}, 16384, false},
        {{64, 8192, 1024, -1}, 0, false},   {{64, 8192, 1024, -1}, -64, false},
        {{100, 1000, 300, 100}, 700, true}, {{100, 1000, 300, 100}, 750, false},
        {{512, 512, 512, 0}, 512, true},    {{256, 1024, 512, 0}, 256, false},
    };
    for (const Row& r : rows) EXPECT_EQ(r.sizes.accepts(r.size), r.ok) << r.size;
}

// ---------------------------------------------------------------- the DoP check
TEST(DopCheck, TellsTheSchemesFromEachOtherAndFromPcm) {
    // Each row is 1000 frames of marker bytes and what the check should make of them. A break is
    // counted where a good sequence is lost, not per bad frame: damage in frames 10 to 19 costs
    // ten valid frames but is one break. Frames before the first good marker are no break, so 100
    // frames of PCM ahead of DoP give 900 valid and 0 breaks.
    struct Row {
        const char* name;
        // Device channel numbers, one per slot. They matter for the exD scheme, whose marker goes
        // by channel and not by slot: 0xAA + 6 * 0x11 is 0x110, of which the byte 0x10 remains,
        // and channel 7 gives 0x21. Those are the bytes of the row for channels 6 and 7.
        std::vector<int32_t> channels;
        // Returns the marker byte for a frame and a slot. In the slipped row frame 299 gives 0xFA,
        // and frame 300, computed as 301, gives 0xFA again. That one frame is invalid, after which
        // the alternation goes on in its new phase.
        std::function<uint8_t(uint64_t f, size_t slot)> marker;
        dop_scheme_t scheme;
        uint64_t valid0, breaks0;  // channel slot 0
        // clang-format off
    } rows[] = {
        {"dop", {0, 1}, [](uint64_t f, size_t) { return uint8_t(f % 2 ? 0xFA : 0x05); },
         dop_scheme_t::dop, 1000, 0},
        {"dop starting on 0xFA", {0}, [](uint64_t f, size_t) { return uint8_t(f % 2 ? 0x05 : 0xFA); },
         dop_scheme_t::dop, 1000, 0},
        {"one damaged marker", {0, 1},
         [](uint64_t f, size_t s) { return uint8_t(s == 0 && f == 500 ? 0x00 : f % 2 ? 0xFA : 0x05); },
         dop_scheme_t::dop, 999, 1},
        {"a run of damage is one break", {0},
         [](uint64_t f, size_t) { return uint8_t(f >= 10 && f < 20 ? 0x12 : f % 2 ? 0xFA : 0x05); },
         dop_scheme_t::dop, 990, 1},
        {"a repeated marker slips the phase", {0},
         [](uint64_t f, size_t) { return uint8_t((f < 300 ? f : f + 1) % 2 ? 0xFA : 0x05); },
         dop_scheme_t::dop, 999, 1},
        {"dCS AA", {0, 1}, [](uint64_t, size_t) { return uint8_t(0xAA); }, dop_scheme_t::dcs_aa,
         1000, 0},
        {"exD AA/BB", {0, 1, 2}, [](uint64_t, size_t s) { return uint8_t(0xAA + 0x11 * s); },
         dop_scheme_t::exd_aa_bb, 1000, 0},
        {"exD on channels 6 and 7", {6, 7},
         [](uint64_t, size_t s) { return uint8_t(s == 0 ? 0x10 : 0x21); }, dop_scheme_t::exd_aa_bb,
         1000, 0},
        {"silence", {0, 1}, [](uint64_t, size_t) { return uint8_t(0); }, dop_scheme_t::none, 0, 0},
        {"a ramp", {0}, [](uint64_t f, size_t) { return uint8_t(f * 37); }, dop_scheme_t::none, 0, 0},
        {"late start: PCM then DoP", {0},
         [](uint64_t f, size_t) { return uint8_t(f < 100 ? 0x40 : f % 2 ? 0xFA : 0x05); },
         dop_scheme_t::dop, 900, 0},
    };
    // clang-format on
    for (const Row& r : rows) {
        dop_check_t check;
        check.reset(r.channels);
        // Frames go in one after another with the slots in order inside each, as a stream would
        // deliver them. The order of frames is what the check lives on, since plain DoP is known
        // by its alternation from one frame to the next.
        for (uint64_t f = 0; f < 1000; ++f)
            for (size_t s = 0; s < r.channels.size(); ++s) check.feed(s, r.marker(f, s));
        EXPECT_EQ(check.scheme(), r.scheme) << r.name;
        // The results are asked for the scheme just detected. Where that is none, the frames are
        // still counted, but none of them is valid.
        const auto res = check.results(check.scheme());
        ASSERT_EQ(res.size(), r.channels.size()) << r.name;
        EXPECT_EQ(res[0].channel, r.channels[0]) << r.name;
        EXPECT_EQ(res[0].frames, 1000u) << r.name;
        EXPECT_EQ(res[0].valid_frames, r.valid0) << r.name;
        EXPECT_EQ(res[0].marker_breaks, r.breaks0) << r.name;
    }
}

// The DSD rate a stream of DSD in PCM implies, and whether a DAC would play it at all: DoP
// at a container rate with no standard DSD rate plays at the wrong speed.
TEST(DopCheck, ContainerRateGivesTheDsdRateAndFlagsTheOddOnes) {
    // A DoP sample carries 16 DSD bits, so the DSD rate is 16 times the container rate: 176400
    // gives 2822400, which is DSD64, while 44100 gives 705600, which is no DSD rate. 2822400 as a
    // container would give 45158400, above the 24576000 of the highest row that passes, and 176401
    // shows that a near miss does not count.
    const struct {
        double container;
        bool standard;
    } rows[] = {{176400, true},  {192000, true},   {352800, true},  {384000, true}, {705600, true},
                {1411200, true}, {1536000, true},  {44100, false},  {48000, false}, {88200, false},
                {96000, false},  {2822400, false}, {176401, false}, {0, false}};
    for (const auto& r : rows) {
        // Comparing doubles for equality is sound here: these are whole numbers far below 2^53, so
        // the product is exact.
        EXPECT_EQ(dopImpliedDsdRate(r.container), 16 * r.container);
        EXPECT_EQ(dopIsStandardDsdRate(dopImpliedDsdRate(r.container)), r.standard) << r.container;
    }
}

TEST(DopCheck, SummaryFlagsDopAtAPcmRate) {
    const struct {
        double rate;
        const char* dsd_rate;
        const char* standard;
    } rows[] = {{44100, "705600", "false"}, {176400, "2822400", "true"}};
    for (const auto& r : rows) {
        vdac_settings_t s = fastSettings(1024);
        s.summary_path = "vdac_dop_rate.json";
        // A summary left by an earlier run or by the previous row could otherwise pass for the new
        // one.
        remove(s.summary_path.c_str());
        dac_ptr dac(s);
        host_t host;
        host.dac = dac.p;
        host.fill = packer(packing_t::dop);
        ASSERT_EQ(dac->setSampleRate(r.rate), ASE_OK);
        ASSERT_EQ(host.create(2, 256), ASE_OK);
        // Filled before start, so that the first half the device plays has markers too and not the
        // silence of a new buffer.
        host.prefill();
        ASSERT_EQ(dac->start(), ASE_OK);
        ASSERT_TRUE(host.waitFinished());
        // The summary file is read after disposeBuffers, so it has to be complete by the time that
        // call returns.
        ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
        const std::string json = readText(s.summary_path);
        EXPECT_EQ(jsonValue(json, "scheme"), "dop") << json;
        EXPECT_EQ(jsonValue(json, "dsd_rate"), r.dsd_rate) << json;
        EXPECT_EQ(jsonValue(json, "dsd_rate_standard"), r.standard) << json;
    }
}

// ---------------------------------------------------------------- negotiation
TEST(Negotiation, DsdFormatOnlyWhenTheDeviceHasIt) {
    for (bool dsd : {false, true}) {
        vdac_settings_t s;
        s.dsd_enabled = dsd;
        s.dsd_type = ASIOSTDSDInt8LSB1;
        dac_ptr dac(s);
        ASIOIoFormat f{};
        f.FormatType = kASIODSDFormat;
        // The ASIO future call reports success as ASE_SUCCESS, which is a different value from the
        // ASE_OK of the other methods. A host that tests it against ASE_OK would take success for
        // failure.
        const ASIOError want = dsd ? ASE_SUCCESS : ASE_NotPresent;
        EXPECT_EQ(dac->future(kAsioCanDoIoFormat, &f), want);
        EXPECT_EQ(dac->future(kAsioSetIoFormat, &f), want);
        // An invalid format is refused even by a device that has DSD, and the question must not
        // change the format set above. The value left in f also shows that the later
        // kAsioGetIoFormat really writes its answer.
        f.FormatType = kASIOFormatInvalid;
        EXPECT_EQ(dac->future(kAsioCanDoIoFormat, &f), ASE_NotPresent);
        EXPECT_EQ(dac->future(kAsioGetIoFormat, nullptr), ASE_InvalidParameter);
        EXPECT_EQ(dac->future(kAsioGetIoFormat, &f), ASE_SUCCESS);
        EXPECT_EQ(f.FormatType, dsd ? kASIODSDFormat : kASIOPCMFormat);

        // Zeroed, so it asks about output channel 0. Its type follows the format now set and not
        // merely the settings.
        ASIOChannelInfo ci{};
        ASSERT_EQ(dac->getChannelInfo(&ci), ASE_OK);
        EXPECT_EQ(ci.type, dsd ? ASIOSTDSDInt8LSB1 : ASIOSTInt32LSB);
        double rate = 0;
        ASSERT_EQ(dac->getSampleRate(&rate), ASE_OK);
        // Setting the DSD format moved the rate as well: 44100 is no rate in DSD, so the device is
        // at 2822400 without a call to setSampleRate.
        EXPECT_EQ(rate, dsd ? 2822400 : 44100);
        // Rates are those of the current format.
        EXPECT_EQ(dac->canSampleRate(2822400), dsd ? ASE_OK : ASE_NoClock);
        EXPECT_EQ(dac->canSampleRate(44100), dsd ? ASE_NoClock : ASE_OK);
        int32_t mn, mx, pref, gran;
        ASSERT_EQ(dac->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
        // DSD sizes count one-bit samples, so 32768 frames are 4096 bytes per channel.
        EXPECT_EQ(pref, dsd ? 32768 : 1024);

        // And back to PCM, in the family of the DSD rate.
        if (dsd) {
            // 6144000 is 128 * 48000. Going back to PCM must therefore land on 48000 and not on
            // the default 44100, which belongs to the other family.
            ASSERT_EQ(dac->setSampleRate(6144000), ASE_OK);
            f.FormatType = kASIOPCMFormat;
            EXPECT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
            ASSERT_EQ(dac->getSampleRate(&rate), ASE_OK);
            EXPECT_EQ(rate, 48000);
            ASSERT_EQ(dac->getChannelInfo(&ci), ASE_OK);
            EXPECT_EQ(ci.type, ASIOSTInt32LSB);
        }
    }
}

// The count a test reads to see that questions reached the device as changes: only what
// moved the device counts, whichever object did it.
TEST(Negotiation, ChangesOfFormatAndRateAreCountedWhenTheyHappen) {
    vdac_settings_t s;
    s.dsd_enabled = true;
    // Two objects on purpose: one makes the changes and the other reads the count, so the count
    // has to be shared by the module.
    dac_ptr dac(s), other(s);
    auto changes = [&] {
        vdac_changes_t c{};
        EXPECT_EQ(other->future(kVdacGetChanges, &c), ASE_SUCCESS);
        return std::make_pair(c.format_changes, c.rate_changes);
    };
    // The shared count may already hold changes made by earlier tests, so the test compares with
    // this starting point and not with zero.
    const auto start = changes();
    ASIOIoFormat f{};
    f.FormatType = kASIOPCMFormat;
    double rate = 0;
    EXPECT_EQ(dac->canSampleRate(96000), ASE_OK);
    EXPECT_EQ(dac->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(dac->setSampleRate(44100), ASE_OK);  // already there
    EXPECT_EQ(dac->setSampleRate(12345), ASE_NoClock);
    EXPECT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);  // already PCM
    EXPECT_EQ(dac->future(kAsioCanDoIoFormat, &f), ASE_SUCCESS);
    EXPECT_EQ(changes(), start) << "nothing moved";
    EXPECT_EQ(dac->setSampleRate(96000), ASE_OK);
    f.FormatType = kASIODSDFormat;
    EXPECT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
    // One of each. The switch to DSD also takes the rate away from 96000, but it is counted as a
    // change of format alone; the one rate change is the call that set 96000.
    EXPECT_EQ(changes(), std::make_pair(start.first + 1, start.second + 1));
    EXPECT_EQ(dac->future(kVdacGetChanges, nullptr), ASE_InvalidParameter);
}

TEST(Negotiation, OddAndUnsupportedRatesHaveNoClock) {
    vdac_settings_t s;
    // DSD is enabled but the format stays PCM, so 2822400 and 3072000 are refused with the rest: a
    // rate has to belong to the current format.
    s.dsd_enabled = true;
    dac_ptr dac(s);
    const double inf = std::numeric_limits<double>::infinity();
    // Rates must match exactly, as 44099 and 44100.5 show with no rounding to the nearest. NaN and
    // the infinities are in the list because comparisons with them are easy to get wrong: a range
    // test made of "less than" and "greater than" lets NaN through.
    const double rows[] = {0,     -44100,  std::nan(""), inf,     -inf,    1e300,
                           44099, 44100.5, 32000,        2822400, 3072000, 2822400 * 32.0};
    for (double r : rows) {
        EXPECT_EQ(dac->canSampleRate(r), ASE_NoClock) << r;
        EXPECT_EQ(dac->setSampleRate(r), ASE_NoClock) << r;
    }
    double rate = 0;
    dac->getSampleRate(&rate);
    EXPECT_EQ(rate, 44100);  // none of them changed it
    for (double r : vdac_settings_t::defaultPcmRates()) EXPECT_EQ(dac->setSampleRate(r), ASE_OK);
}

TEST(Negotiation, ChannelsNamesAndClockSources) {
    vdac_settings_t s;
    s.output_channels = 4;
    s.input_channels = 2;
    s.output_names = {"L", "R"};  // and not normalised: the driver does that itself
    dac_ptr dac(s);
    // Values no device would report, so that an answer which was not written shows.
    int32_t in = -1, out = -1;
    ASSERT_EQ(dac->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 4);
    // Inputs and outputs are numbered apart, each from 0. With 4 outputs and 2 inputs, channel 2
    // is a good output but one past the last input, and channel 4 is one past the last output.
    struct Row {
        int32_t channel;
        ASIOBool input;
        ASIOError result;
        const char* name;
    } rows[] = {{0, ASIOFalse, ASE_OK, "L"},
                {3, ASIOFalse, ASE_OK, "Out 4"},
                {1, ASIOTrue, ASE_OK, "In 2"},
                {4, ASIOFalse, ASE_InvalidParameter, ""},
                {2, ASIOTrue, ASE_InvalidParameter, ""},
                {-1, ASIOFalse, ASE_InvalidParameter, ""}};
    for (const Row& r : rows) {
        ASIOChannelInfo ci{};
        ci.channel = r.channel;
        ci.isInput = r.input;
        EXPECT_EQ(dac->getChannelInfo(&ci), r.result) << r.channel;
        // The name is compared on success alone; a refused request promises nothing about the rest
        // of the record.
        if (r.result == ASE_OK) {
            EXPECT_STREQ(ci.name, r.name);
        }
    }
    ASIOClockSource clocks[4];
    // Goes in as the room in the array and comes back as the number of clocks filled in. That is
    // why the second call, with room for 0, is an error and not an empty answer.
    int32_t n = 4;
    ASSERT_EQ(dac->getClockSources(clocks, &n), ASE_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    n = 0;
    EXPECT_EQ(dac->getClockSources(clocks, &n), ASE_InvalidParameter);
    EXPECT_EQ(dac->setClockSource(1), ASE_InvalidParameter);
}

// ---------------------------------------------------------------- bad requests
TEST(BadRequests, AnswerWithAsioErrorsAndLeaveTheDeviceUsable) {
    vdac_settings_t s = fastSettings();
    s.output_channels = 2;
    s.input_channels = 1;
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    ASIOCallbacks cb = host.callbacks();
    // A record whose function pointers are null. It must be refused at createBuffers, since later
    // the clock thread would call through them.
    ASIOCallbacks none = {};
    // Builds the request from pairs of input flag and channel number, with both buffer pointers
    // null as the driver is the one to fill them.
    auto infos = [](std::vector<std::pair<ASIOBool, int32_t>> v) {
        std::vector<ASIOBufferInfo> out;
        for (auto& [in, ch] : v) out.push_back({in, ch, {nullptr, nullptr}});
        return out;
    };
    // Separates the count passed from the real size of the list, so that rows can pass 0 or -3
    // while the list itself is a good one. Other rows use this value and get the size of their
    // list.
    constexpr int32_t kAll = 0x7fffffff;
    struct Row {
        const char* name;
        std::vector<ASIOBufferInfo> infos;
        int32_t count;  // kAll: the size of infos
        int32_t size;
        ASIOCallbacks* callbacks;
        ASIOError result;
    } rows[] = {
        {"no channels", infos({{ASIOFalse, 0}}), 0, 1024, &cb, ASE_InvalidParameter},
        {"negative count", infos({{ASIOFalse, 0}}), -3, 1024, &cb, ASE_InvalidParameter},
        {"more than the device has", infos({{0, 0}, {0, 1}, {1, 0}, {0, 0}}), kAll, 1024, &cb,
         ASE_InvalidParameter},
        {"output 2 of 2", infos({{ASIOFalse, 2}}), kAll, 1024, &cb, ASE_InvalidParameter},
        {"input 1 of 1", infos({{ASIOTrue, 1}}), kAll, 1024, &cb, ASE_InvalidParameter},
        {"negative channel", infos({{ASIOFalse, -1}}), kAll, 1024, &cb, ASE_InvalidParameter},
        {"twice the same", infos({{0, 1}, {0, 1}}), kAll, 1024, &cb, ASE_InvalidParameter},
        {"no callbacks", infos({{0, 0}}), kAll, 1024, nullptr, ASE_InvalidParameter},
        {"empty callbacks", infos({{0, 0}}), kAll, 1024, &none, ASE_InvalidParameter},
        {"not a power of two", infos({{0, 0}}), kAll, 1000, &cb, ASE_InvalidMode},
        {"below the minimum", infos({{0, 0}}), kAll, 32, &cb, ASE_InvalidMode},
        {"above the maximum", infos({{0, 0}}), kAll, 16384, &cb, ASE_InvalidMode},
        {"zero size", infos({{0, 0}}), kAll, 0, &cb, ASE_InvalidMode},
        {"negative size", infos({{0, 0}}), kAll, -1024, &cb, ASE_InvalidMode},
    };
    // The same object takes the whole series, so a row that left part of a buffer set behind would
    // spoil those after it. The start and disposeBuffers calls below, both answered with
    // ASE_InvalidMode, show that no set remains.
    for (Row& r : rows) {
        const int32_t count = r.count == kAll ? static_cast<int32_t>(r.infos.size()) : r.count;
        EXPECT_EQ(dac->createBuffers(r.infos.data(), count, r.size, r.callbacks), r.result)
            << r.name;
    }
    EXPECT_EQ(dac->createBuffers(nullptr, 1, 1024, &cb), ASE_InvalidParameter);
    EXPECT_EQ(dac->start(), ASE_InvalidMode);  // no buffers
    EXPECT_EQ(dac->disposeBuffers(), ASE_InvalidMode);
    EXPECT_EQ(dac->getChannels(nullptr, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(dac->getSamplePosition(nullptr, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(dac->getChannelInfo(nullptr), ASE_InvalidParameter);
    EXPECT_EQ(dac->future(kVdacSendMessage, nullptr), ASE_InvalidParameter);
    vdac_message_t m{kAsioResetRequest, 0, 0};
    EXPECT_EQ(dac->future(kVdacSendMessage, &m), ASE_InvalidMode);  // no host yet
    EXPECT_EQ(dac->future(0x12345, nullptr), ASE_NotPresent);

    // After all that, a good request works, and a second one is refused.
    ASSERT_EQ(host.create(2, 1024, 1), ASE_OK);
    // A set exists until disposeBuffers, and a second one cannot replace it, even with the same
    // size.
    EXPECT_EQ(host.create(2, 1024), ASE_InvalidMode);
    vdac_settings_t dsd_on;
    ASIOIoFormat f{};
    f.FormatType = kASIOPCMFormat;
    EXPECT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);  // the same format: fine
    ASIOChannelInfo ci{};
    // Output 1, as isInput is zero. It is active because create asked for two outputs, and the
    // same record asked again after disposeBuffers must say inactive.
    ci.channel = 1;
    ASSERT_EQ(dac->getChannelInfo(&ci), ASE_OK);
    EXPECT_EQ(ci.isActive, ASIOTrue);
    EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
    ASSERT_EQ(dac->getChannelInfo(&ci), ASE_OK);
    EXPECT_EQ(ci.isActive, ASIOFalse);
}

TEST(BadRequests, DsdBuffersAreWholeBytesAndTheFormatIsFixedWhileTheyExist) {
    vdac_settings_t s = fastSettings();
    s.dsd_enabled = true;
    // Granularity 8 counts steps of eight one-bit frames from 2048, so sizes come out as whole
    // bytes. 4096 is 256 steps above the minimum and is accepted.
    s.dsd_buffers = {2048, 262144, 32768, 8};
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    ASSERT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
    EXPECT_EQ(host.create(2, 2052), ASE_InvalidMode);  // not a whole byte... (2052 % 8 = 4)
    ASSERT_EQ(host.create(2, 4096), ASE_OK);
    f.FormatType = kASIOPCMFormat;
    // A change of format would alter the sample type under buffers the host already holds, so it
    // has to wait for disposeBuffers. Setting the format already in force is allowed meanwhile, as
    // the test of bad requests shows.
    EXPECT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_InvalidMode);
    EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
    EXPECT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
}

// ---------------------------------------------------------------- streaming
struct StreamCase {
    // Also becomes the last part of the test's name, which googletest wants unique and made of
    // letters, digits and underscores.
    const char* name;
    vdac_clock_t clock;
    bool time_info;
    int32_t size;
    double rate;
};

// Takes its cases from kStreams, one test for each combination of clock and callback kind.
class Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streams, CallsBackWithAlternatingHalvesAndCountsFrames) {
    const StreamCase& c = GetParam();
    vdac_settings_t s;
    s.clock = c.clock;
    // The fast clock does not wait between buffers, so a limit of 64 buffers gives it an exact end
    // to check. The real-time cases have no limit and are stopped by hand after at least six
    // switches.
    s.length_limit = c.clock == vdac_clock_t::fast ? 64ull * c.size : 0;
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    // Decides which callback the driver uses: the plain buffer switch or the one with time
    // information. A run must keep to one of them, so the time info count checked below is either
    // the full number of switches or 0.
    host.supports_time_info = c.time_info;
    ASSERT_EQ(dac->setSampleRate(c.rate), ASE_OK);
    ASSERT_EQ(host.create(2, c.size), ASE_OK);
    ASSERT_NE(host.infos[0].buffers[0], nullptr);
    ASSERT_NE(host.infos[0].buffers[0], host.infos[0].buffers[1]);
    ASSERT_EQ(host.switches.load(), 0u);  // nothing before start
    ASSERT_EQ(dac->start(), ASE_OK);
    if (c.clock == vdac_clock_t::fast) {
        ASSERT_TRUE(host.waitFinished());
    } else {
        ASSERT_TRUE(host.waitSwitches(6));
    }
    ASIOSamples pos;
    ASIOTimeStamp ts;
    // Read before stop, and so possibly before some more switches on the real-time clock. That is
    // why it is compared with the final count by "at most"; the exact check is for the fast clock,
    // which has already come to its end.
    ASSERT_EQ(dac->getSamplePosition(&pos, &ts), ASE_OK);
    ASSERT_EQ(dac->stop(), ASE_OK);
    // The count is taken as soon as stop returns and compared again after a pause, long enough for
    // a clock thread that was not really finished to show itself.
    const uint64_t after_stop = host.switches.load();
    plat::Sleep(20);
    EXPECT_EQ(host.switches.load(), after_stop) << "a callback after stop returned";

    EXPECT_EQ(host.index_errors.load(), 0u);
    EXPECT_EQ(host.position_errors.load(), 0u);
    EXPECT_EQ(host.time_info_calls.load(), c.time_info ? after_stop : 0u);
    const vdac_status_t st = host.status();
    EXPECT_EQ(st.buffer_switches, after_stop);
    EXPECT_EQ(st.frames, after_stop * uint64_t(c.size));
    EXPECT_LE(asioToU64(pos), st.frames);
    if (c.clock == vdac_clock_t::fast) {
        EXPECT_EQ(after_stop, 64u);
        EXPECT_EQ(asioToU64(pos), 64ull * c.size);
    }
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
    // The summary can still be asked for once the buffers are gone and covers the set just
    // disposed of.
    const std::string json = dac->summaryJson();
    EXPECT_EQ(jsonNumber(json, "frames"), static_cast<long long>(st.frames));
    EXPECT_EQ(jsonValue(json, "clock"), c.clock == vdac_clock_t::fast ? "fast" : "real_time");
    EXPECT_EQ(jsonValue(json, "time_info"), c.time_info ? "true" : "false");
}

// The real-time cases pair small buffers with high rates to keep the test short: 64 frames at
// 768000 last about 83 microseconds and 128 at 705600 about 181, so six switches take around a
// millisecond or less.
const StreamCase kStreams[] = {
    {"fast_plain", vdac_clock_t::fast, false, 64, 44100},
    {"fast_time_info", vdac_clock_t::fast, true, 1024, 192000},
    {"real_time_plain", vdac_clock_t::real_time, false, 64, 768000},
    {"real_time_time_info", vdac_clock_t::real_time, true, 128, 705600},
};

INSTANTIATE_TEST_SUITE_P(Clocks, Streams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Streaming, StopFromInsideTheCallbackAndRestart) {
    dac_ptr dac(fastSettings(0));
    host_t host;
    host.dac = dac.p;
    std::atomic<int> stops{0};
    // Runs on the thread that makes the callback, so stop must not wait there for that same
    // callback to return, or it would wait for ever. The counter stops makes sure that the call is
    // made once.
    host.on_switch = [&](host_t& h) {
        if (h.switches.load() == 9 && stops.fetch_add(1) == 0) {
            EXPECT_EQ(h.dac->stop(), ASE_OK);
        }
    };
    ASSERT_EQ(host.create(1, 64), ASE_OK);
    ASSERT_EQ(dac->start(), ASE_OK);
    // Waits up to about ten seconds for the callback to make its call, then a little longer so
    // that the callback can return and be counted.
    for (int i = 0; i < 10000 && !stops.load(); ++i) plat::Sleep(1);
    ASSERT_EQ(stops.load(), 1);
    plat::Sleep(10);
    // The host adds to its count after on_switch has run: the callback that sees 9 is the tenth,
    // which makes 10 the final number.
    EXPECT_EQ(host.switches.load(), 10u);  // the stopping callback was the last
    EXPECT_EQ(dac->disposeBuffers(), ASE_OK);

    // A second run in the same object, from a fresh set.
    host.on_switch = nullptr;
    // Clears the half remembered from the first run, so that the first index of the new one is not
    // judged as its successor. The count is reset as well, or waitSwitches(5) would be met at once
    // by the old ten.
    host.last_index = -1;
    host.switches = 0;
    ASSERT_EQ(host.create(1, 64), ASE_OK);
    ASSERT_EQ(dac->start(), ASE_OK);
    ASSERT_TRUE(host.waitSwitches(5));
    EXPECT_EQ(dac->stop(), ASE_OK);
    EXPECT_EQ(dac->stop(), ASE_OK);  // twice is harmless
    EXPECT_EQ(host.index_errors.load(), 0u);
}

TEST(Streaming, DisposeWhileRunningStopsFirstAndTheHostRecordIsCopied) {
    dac_ptr dac(fastSettings(0));
    host_t host;
    host.dac = dac.p;
    ASSERT_EQ(host.create(2, 256), ASE_OK);  // create() scribbles over its record afterwards
    ASSERT_EQ(dac->start(), ASE_OK);
    ASSERT_TRUE(host.waitSwitches(20));
    // A host that calls from another thread meanwhile sees a consistent position.
    ASIOSamples a, b;
    ASIOTimeStamp ta, tb;
    ASSERT_EQ(dac->getSamplePosition(&a, &ta), ASE_OK);
    ASSERT_EQ(dac->getSamplePosition(&b, &tb), ASE_OK);
    // The position may stand still between two calls but must not go back. It moves by whole
    // buffers, which is why it is a multiple of 256.
    EXPECT_LE(asioToU64(a), asioToU64(b));
    EXPECT_EQ(asioToU64(a) % 256, 0u);
    // There is no call to stop before this: disposeBuffers has to end the callbacks itself before
    // it frees what they use.
    EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
    const uint64_t n = host.switches.load();
    plat::Sleep(10);
    EXPECT_EQ(host.switches.load(), n);
}

// Many short runs while another thread keeps asking for the position and the status:
// no callback outside start..stop, and every position a multiple of the buffer size.
TEST(Streaming, ManyStartsAndStopsWithAPollingThread) {
    dac_ptr dac(fastSettings(0));
    host_t host;
    host.dac = dac.p;
    ASSERT_EQ(host.create(2, 64), ASE_OK);
    struct poll_t {
        IASIO* dac;
        std::atomic<bool> quit{false};
        // Counts failed calls as well as positions that are not whole buffers. A position whose
        // two halves were read from different moments would most likely show up here too.
        std::atomic<uint64_t> odd_positions{0};
        std::atomic<uint64_t> polls{0};
    } poll{dac.p};
    plat::Thread poller;
    ASSERT_TRUE(poller.start(
        [](void* p) {
            // The lambda captures nothing and gets its state through the pointer. What both
            // threads touch is atomic, and the driver is called from here while the main thread
            // starts and stops it.
            auto* s = static_cast<poll_t*>(p);
            while (!s->quit.load()) {
                ASIOSamples pos;
                ASIOTimeStamp ts;
                if (s->dac->getSamplePosition(&pos, &ts) != ASE_OK || asioToU64(pos) % 64)
                    ++s->odd_positions;
                // The answer is not looked at; the call is there to read the status while runs
                // begin and end.
                vdac_status_t st{};
                s->dac->future(kVdacGetStatus, &st);
                ++s->polls;
            }
        },
        &poll));
    uint64_t after_stop = 0;
    // Odd runs last about a millisecond. Even runs are stopped straight after start, which tries a
    // stop that meets a clock thread barely begun; their pause comes after the stop instead, so
    // that a late callback shows at the check that opens the next round.
    for (int run = 0; run < 40; ++run) {
        // Stopped since the last run, with time for a stray callback to show.
        EXPECT_EQ(host.switches.load(), after_stop) << "a callback after stop returned";
        host.last_index = -1;
        ASSERT_EQ(dac->start(), ASE_OK);
        if (run % 2) plat::Sleep(1);
        ASSERT_EQ(dac->stop(), ASE_OK);
        after_stop = host.switches.load();
        EXPECT_EQ(host.status().running, 0);
        if (run % 2 == 0) plat::Sleep(1);
    }
    EXPECT_EQ(host.switches.load(), after_stop);
    // The poller is told to quit and joined before its counters are read, and before
    // disposeBuffers, so that it does not use the driver beyond the test.
    poll.quit = true;
    ASSERT_TRUE(poller.join(plat::kWaitForever));
    EXPECT_EQ(poll.odd_positions.load(), 0u);
    EXPECT_GT(poll.polls.load(), 0u);
    EXPECT_EQ(host.index_errors.load(), 0u);
    EXPECT_EQ(jsonNumber(dac->summaryJson(), "starts"), 40);
    EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
}

TEST(Streaming, MessagesOnRequest) {
    dac_ptr dac(fastSettings());
    host_t host;
    host.dac = dac.p;
    ASSERT_EQ(host.create(2, 1024), ASE_OK);
    // The driver passes each message to the host and hands back the host's answer in result. The
    // rows build on one another: 512 becomes the preferred size in the first and must still be so
    // in the last, as neither 1000, a reset request nor an overload may change it.
    struct Row {
        int32_t selector, value, result;
        int32_t preferred_after;
    } rows[] = {
        {kAsioBufferSizeChange, 512, 1, 512},
        {kAsioBufferSizeChange, 1000, 1, 512},  // not a size the device has: told, not taken
        {kAsioResetRequest, 0, 1, 512},
        {kAsioOverload, 0, 0, 512},
    };
    for (const Row& r : rows) {
        // The result starts at -1, which is no answer in the table, so a result that was not
        // filled in fails the comparison. Messages need buffers, as these bring the callbacks, but
        // not a running stream.
        vdac_message_t m{r.selector, r.value, -1};
        ASSERT_EQ(dac->future(kVdacSendMessage, &m), ASE_SUCCESS);
        EXPECT_EQ(m.result, r.result);
        int32_t mn, mx, pref, gran;
        dac->getBufferSize(&mn, &mx, &pref, &gran);
        EXPECT_EQ(pref, r.preferred_after);
    }
    // The host was told 1000 although the device did not take that size over, so this is the last
    // value it heard and differs from the preferred 512.
    EXPECT_EQ(host.size_change.load(), 1000);
    EXPECT_EQ(host.resets.load(), 1);
    EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
}

// ---------------------------------------------------------------- faults on request
TEST(Faults, FailuresAnswerTheirCodeAndLeaveTheDeviceAsItWas) {
    {
        vdac_settings_t s = fastSettings();
        // With this fault init answers false and the reason can be read with getErrorMessage.
        // Creating buffers then reports a missing device, and start has no buffers to work with.
        s.fail_init = true;
        dac_ptr dac(s);
        host_t host;
        host.dac = dac.p;
        EXPECT_EQ(dac->init(nullptr), ASIOFalse);
        char text[124] = {};
        dac->getErrorMessage(text);
        EXPECT_STREQ(text, "device not found");
        EXPECT_EQ(host.create(2, 1024), ASE_NotPresent);
        EXPECT_EQ(dac->start(), ASE_InvalidMode);
    }
    {
        vdac_settings_t s = fastSettings();
        // The driver initialises as usual and fails one step later, with the code from the
        // settings passed on unchanged.
        s.fail_create_buffers = ASE_HWMalfunction;
        dac_ptr dac(s);
        host_t host;
        host.dac = dac.p;
        EXPECT_EQ(dac->init(nullptr), ASIOTrue);
        EXPECT_EQ(host.create(2, 1024), ASE_HWMalfunction);
        EXPECT_EQ(dac->disposeBuffers(), ASE_InvalidMode);  // nothing was made
    }
    {
        vdac_settings_t s = fastSettings();
        // The buffers exist but the stream does not begin: no callback comes and the status says
        // not running. The set stays valid, so stop and disposeBuffers succeed as they would after
        // a normal run.
        s.fail_start = ASE_NoClock;
        dac_ptr dac(s);
        host_t host;
        host.dac = dac.p;
        ASSERT_EQ(host.create(2, 1024), ASE_OK);
        EXPECT_EQ(dac->start(), ASE_NoClock);
        plat::Sleep(5);
        EXPECT_EQ(host.switches.load(), 0u);
        EXPECT_EQ(host.status().running, 0);
        EXPECT_EQ(dac->stop(), ASE_OK);
        EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
    }
}

TEST(Faults, VanishedDeviceCallsNoMoreAndStopsOnRequest) {
    // No length limit, so the end after five buffers can come from vanish_after alone.
    vdac_settings_t s = fastSettings(0);
    s.vanish_after = 5;
    s.reset_after = 3;
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    ASSERT_EQ(host.create(2, 256), ASE_OK);
    // Two runs on the same buffers show that both fault counters begin again at each start: five
    // more switches and one more reset request each time.
    for (int run = 0; run < 2; ++run) {
        host.last_index = -1;
        const uint64_t before = host.switches.load();
        ASSERT_EQ(dac->start(), ASE_OK);
        ASSERT_TRUE(host.waitSwitches(before + 5));
        plat::Sleep(20);
        EXPECT_EQ(host.switches.load(), before + 5) << "run " << run;
        // One reset request per run, from the clock thread after its third buffer.
        EXPECT_EQ(host.resets.load(), run + 1);
        ASIOSamples pos;
        ASIOTimeStamp ts;
        ASSERT_EQ(dac->getSamplePosition(&pos, &ts), ASE_OK);
        // A switch stands at the frames before it: the first at 0, the fifth at 4 * 256 = 1024. As
        // no sixth came, the position remains there.
        EXPECT_EQ(asioToU64(pos), 4u * 256u);  // the last half handed over stands
        EXPECT_EQ(dac->stop(), ASE_OK);
    }
    EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
    EXPECT_EQ(jsonNumber(dac->summaryJson(), "messages_sent"), 2);
}

// The first and the last half of every run, and how many of their frames were not silent.
TEST(Faults, EdgesOfEachRunAreCounted) {
    // Four buffers of 64 frames per run. The halves played are the prefilled one, numbered 0, and
    // those filled at switches 1 to 3; what the fourth switch fills is not played.
    vdac_settings_t s = fastSettings(4 * 64);
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    // DoP idle (markers, 0x69 payload) except in the half filled at the third switch of each
    // run: the device plays the prefilled half first and that one last.
    host.fill = [](host_t& h, int32_t index, uint64_t n) {
        // With the numbering starting from 0 in each run, 3 is the half played last. The first
        // half is thus idle and the last one is not, so a mix-up of the two edges would show in
        // the counts.
        const bool loud = n % 4 == 3;
        for (int32_t c = 0; c < 2; ++c)
            for (int32_t i = 0; i < h.buffer_size; ++i) {
                // A 32-bit sample, least significant byte first: an unused zero, two payload bytes
                // and the marker on top. The markers alternate in the loud half as well, so it
                // differs from idle by its payload alone.
                uint8_t* p = h.out(static_cast<size_t>(c), index) + 4 * i;
                p[0] = 0;
                p[1] = loud ? 0x12 : 0x69;
                p[2] = 0x69;
                p[3] = i % 2 ? 0xFA : 0x05;
            }
    };
    ASSERT_EQ(host.create(2, 64), ASE_OK);
    for (int run = 0; run < 3; ++run) {
        // The fill function is passed a number that follows the count of switches, so the count
        // goes back to zero for every run.
        host.switches = 0;
        host.last_index = -1;
        host.prefill();
        ASSERT_EQ(dac->start(), ASE_OK);
        ASSERT_TRUE(host.waitFinished());
        EXPECT_EQ(dac->stop(), ASE_OK);
    }
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
    const std::string json = dac->summaryJson();
    EXPECT_EQ(jsonNumber(json, "runs"), 3);
    EXPECT_EQ(jsonNumber(json, "start_frames"), 3 * 64);
    EXPECT_EQ(jsonNumber(json, "start_non_idle"), 0);
    EXPECT_EQ(jsonNumber(json, "end_frames"), 3 * 64);
    // All 64 frames of the last half differ from idle in each of the three runs, which makes 192.
    EXPECT_EQ(jsonNumber(json, "end_non_idle"), 3 * 64);
}

// ---------------------------------------------------------------- recording and DoP
struct RecordCase {
    // Goes into the test's name and into the name of the recording, so two cases with the same
    // name would write to one file.
    const char* name;
    int32_t type;
    packing_t packing;
    bool unpack;
    const char* scheme;
    // What the summary should report for channel 0; the other channel is not compared.
    long long valid0, breaks0;
};

class Recordings : public ::testing::TestWithParam<RecordCase> {};

TEST_P(Recordings, FileHoldsWhatTheHostWroteAndTheSummarySaysWhatItWas) {
    const RecordCase& c = GetParam();
    const int32_t size = 256, switches = 8, channels = 2;
    // 256 * 8 = 2048 frames, also used as the length limit, so the run ends exactly at the end of
    // a half and sizes and counts below can be exact.
    const uint64_t frames = uint64_t(size) * switches;
    vdac_settings_t s = fastSettings(frames);
    s.pcm_type = c.type;
    s.dop_unpack = c.unpack;
    // The extension follows the kind of file: unpacked DSD is recorded as DSDIFF, the samples as
    // they came as WAV.
    s.record_path = std::string("vdac_rec_") + c.name + (c.unpack ? ".dff" : ".wav");
    remove(s.record_path.c_str());
    remove((s.record_path + ".json").c_str());
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    host.fill = packer(c.packing);
    // A DoP container rate: 176400 * 16 is 2822400, the rate of DSD64.
    ASSERT_EQ(dac->setSampleRate(176400), ASE_OK);
    ASSERT_EQ(host.create(channels, size), ASE_OK);
    host.prefill();
    ASSERT_EQ(dac->start(), ASE_OK);
    ASSERT_TRUE(host.waitFinished());
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);

    // Without a summary_path of its own, the summary is put beside the recording, under the full
    // file name with .json added.
    const std::string json = readText(s.record_path + ".json");
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(jsonNumber(json, "frames"), static_cast<long long>(frames));
    EXPECT_EQ(jsonValue(json, "written"), "true");
    EXPECT_EQ(jsonValue(json, "scheme"), c.scheme);
    // 16-bit samples cannot carry DoP: no check.
    const bool checked = sample_container_bits(c.type) >= 24;
    EXPECT_EQ(jsonValue(json, "checked"), checked ? "true" : "false");
    if (checked) {
        // The last argument picks a later occurrence of the key: the first "frames" is the total
        // of the stream, the next one belongs to the first channel of the DoP record.
        EXPECT_EQ(jsonNumber(json, "frames", 1), static_cast<long long>(frames));  // channel 0
        EXPECT_EQ(jsonNumber(json, "valid_frames"), c.valid0);
        EXPECT_EQ(jsonNumber(json, "marker_breaks"), c.breaks0);
    }

    const auto file = readBytes(s.record_path);
    // Bytes per sample in the buffer and in the WAV file alike: 3 for the packed 24-bit types, 4
    // for those in 32-bit containers, 2 for 16-bit.
    const int w = sample_container_bits(c.type) / 8;
    if (c.unpack) {
        // The DSD the samples carried, byte-interleaved, at sixteen times the PCM rate.
        ASSERT_EQ(file.size(), 130 + frames * 2 * channels);
        // Looks at a sample of the frames. The step of 97 is odd, so even and odd frames are both
        // met. Each frame holds two DSD bytes per channel, so with two channels byte 1 of channel
        // 0 in frame 97 lies at 130 + (194 + 1) * 2 = 520.
        for (uint64_t f = 0; f < frames; f += 97)
            for (int ch = 0; ch < channels; ++ch)
                for (int which = 0; which < 2; ++which)
                    ASSERT_EQ(file[130 + (2 * f + which) * channels + ch], dsdByte(f, ch, which));
    } else {
        // A header of 68 bytes, then the samples: 2048 frames of two 3-byte samples make 12356
        // bytes in all.
        ASSERT_EQ(file.size(), 68 + frames * channels * w);
        // Every sample little-endian in the file, whatever the device's byte order.
        uint8_t want[4];
        for (uint64_t f = 0; f < frames; f += 97) {
            // The sample channel 1 carried in frame f: marker in the top byte, the two DSD bytes
            // below it and zero in the lowest, which a 24-bit type leaves out.
            const uint32_t v = (((f % 2) ? 0xFAu : 0x05u) << 24) | (dsdByte(f, 1, 0) << 16) |
                               (dsdByte(f, 1, 1) << 8);
            putSample(want, c.type, v);
            // putSample writes in the byte order of the device, so for types with the most
            // significant byte first the expected bytes are turned round to the order of the file.
            if (asio_buffers_t::isMsbFirstType(c.type)) std::reverse(want, want + w);
            // The other packings differ in their markers or payload from the value built above, so
            // for them this part checks the size of the file and no more.
            if (c.packing != packing_t::dop) continue;
            ASSERT_EQ(std::memcmp(&file[68 + (f * channels + 1) * w], want, w), 0) << f;
        }
    }
    // An outside reader is a second opinion; where ffprobe is not installed the test ends here
    // with what it has checked so far.
    if (!haveFfprobe()) return;
    const probe_t p = probe(s.record_path);
    EXPECT_EQ(p.channels, channels);
    if (c.unpack) {
        // ffprobe counts DSD in bytes: 176400 * 16 bits a second are 352800 bytes per channel, and
        // each DoP frame counts as two.
        EXPECT_EQ(p.rate, 176400 * 16 / 8);
        EXPECT_EQ(p.frames, long(frames * 2));
    } else {
        EXPECT_EQ(p.rate, 176400);
        // Compared just where the valid bits fill the container, which leaves out types such as 24
        // bits in 32. The decoded output is counted at four bytes a sample, however wide the
        // samples in the file are.
        if (sample_valid_bits(c.type) == sample_container_bits(c.type)) {
            EXPECT_EQ(p.decoded_bytes, long(frames * channels * 4));
        }
    }
}

// 2048 valid frames are the whole run of 8 * 256. The broken packing loses one marker, hence 2047
// and one break, while the scheme is still recognised. Plain PCM must not be taken for a scheme.
// The DoP cases cover both byte orders, as the marker is in the last byte of a sample in one and
// in the first in the other.
const RecordCase kRecordings[] = {
    {"dop_int32lsb", ASIOSTInt32LSB, packing_t::dop, false, "dop", 2048, 0},
    {"dop_int32msb", ASIOSTInt32MSB, packing_t::dop, false, "dop", 2048, 0},
    {"dop_int24lsb", ASIOSTInt24LSB, packing_t::dop, false, "dop", 2048, 0},
    {"dop_int24msb", ASIOSTInt24MSB, packing_t::dop, false, "dop", 2048, 0},
    {"dop_int32lsb24", ASIOSTInt32LSB24, packing_t::dop, false, "dop", 2048, 0},
    {"dop_broken", ASIOSTInt32LSB, packing_t::dop_broken, false, "dop", 2047, 1},
    {"dcs", ASIOSTInt24LSB, packing_t::dcs, false, "dcs_aa", 2048, 0},
    {"exd", ASIOSTInt32MSB, packing_t::exd, false, "exd_aa_bb", 2048, 0},
    {"pcm", ASIOSTInt32LSB, packing_t::pcm_sine, false, "none", 0, 0},
    {"pcm_int16", ASIOSTInt16MSB, packing_t::pcm_sine, false, "none", 0, 0},
    {"unpack_int32lsb", ASIOSTInt32LSB, packing_t::dop, true, "dop", 2048, 0},
    {"unpack_int24msb", ASIOSTInt24MSB, packing_t::dop, true, "dop", 2048, 0},
};

INSTANTIATE_TEST_SUITE_P(Types, Recordings, ::testing::ValuesIn(kRecordings),
                         [](const auto& info) { return std::string(info.param.name); });

// Every PCM type of the ASIO list plays and lands in the WAV least significant byte first;
// input slots get silent buffers and stay out of the file.
TEST(Recording, EveryPcmTypeWithInputsBesideTheOutputs) {
    const int32_t types[] = {ASIOSTInt16MSB,   ASIOSTInt24MSB,   ASIOSTInt32MSB,   ASIOSTFloat32MSB,
                             ASIOSTFloat64MSB, ASIOSTInt32MSB16, ASIOSTInt32MSB18, ASIOSTInt32MSB20,
                             ASIOSTInt32MSB24, ASIOSTInt16LSB,   ASIOSTInt24LSB,   ASIOSTInt32LSB,
                             ASIOSTFloat32LSB, ASIOSTFloat64LSB, ASIOSTInt32LSB16, ASIOSTInt32LSB18,
                             ASIOSTInt32LSB20, ASIOSTInt32LSB24};
    for (int32_t type : types) {
        // Three halves: the one prefilled before start and those filled at the first two switches,
        // numbered 0 to 2 in the fill function and in the comparison below.
        vdac_settings_t s = fastSettings(3 * 128);
        s.pcm_type = type;
        s.input_channels = 1;
        s.record_path = "vdac_rec_type_" + std::to_string(type) + ".wav";
        dac_ptr dac(s);
        host_t host;
        host.dac = dac.p;
        const int w = sample_container_bits(type) / 8;
        // Byte k of sample j on slot i: a pattern that shows any reordering.
        host.fill = [w](host_t& h, int32_t index, uint64_t n) {
            // Slot 0 is the input, which belongs to the driver, so the host writes from slot 1 on.
            // The factor 0x40 keeps the two outputs apart, and the 7 does so for successive
            // halves.
            for (size_t slot = 1; slot < h.infos.size(); ++slot)
                for (int32_t j = 0; j < h.buffer_size * w; ++j)
                    h.out(slot, index)[j] = uint8_t(n * 7 + j + slot * 0x40);
        };
        ASSERT_EQ(host.create(2, 128, 1), ASE_OK) << type;
        EXPECT_EQ(host.sample_type, type);
        host.prefill();
        ASSERT_EQ(dac->start(), ASE_OK);
        ASSERT_TRUE(host.waitFinished());
        const auto* input = static_cast<const uint8_t*>(host.infos[0].buffers[1]);
        // The input must be silent after a run in which the outputs were filled with the pattern,
        // so nothing may leak from one slot to another.
        for (int32_t j = 0; j < 128 * w; ++j) ASSERT_EQ(input[j], 0) << type;
        ASSERT_EQ(dac->disposeBuffers(), ASE_OK);

        const auto file = readBytes(s.record_path);
        ASSERT_EQ(file.size(), 68u + 3 * 128 * 2 * w) << type;
        const bool msb = asio_buffers_t::isMsbFirstType(type);
        for (int n = 0; n < 3; ++n)
            for (int j = 0; j < 128; j += 13)
                for (int slot = 1; slot <= 2; ++slot)
                    for (int k = 0; k < w; ++k) {
                        // Maps byte k of a sample in the file to its place in the buffer. For a
                        // 3-byte type with the most significant byte first, file byte 0 of sample
                        // j comes from buffer byte j * 3 + 2; for the other order the places are
                        // the same.
                        const int src = j * w + (msb ? w - 1 - k : k);
                        const uint8_t sent = uint8_t(n * 7 + src + slot * 0x40);
                        // The output slots 1 and 2 become channels 0 and 1 of the file, hence slot
                        // - 1: the input leaves no gap.
                        ASSERT_EQ(file[68 + ((n * 128 + j) * 2 + (slot - 1)) * w + k], sent)
                            << "type " << type << " frame " << n * 128 + j;
                    }
        const std::string json = readText(s.record_path + ".json");
        EXPECT_EQ(jsonNumber(json, "sample_type"), type);
        EXPECT_EQ(jsonNumber(json, "input_channels"), 1);
        EXPECT_EQ(jsonNumber(json, "output_channels"), 2);
        // The writers' own tests read every header kind with ffprobe; a few here suffice.
        if (!haveFfprobe() || (type != ASIOSTInt16MSB && type != ASIOSTInt24LSB &&
                               type != ASIOSTFloat64MSB && type != ASIOSTInt32MSB))
            continue;
        const probe_t p = probe(s.record_path, false);
        EXPECT_EQ(p.channels, 2) << type;
        EXPECT_EQ(p.rate, 44100) << type;
    }
}

TEST(Recording, RateChangedAfterCreateBuffersIsTheRateOfTheFile) {
    vdac_settings_t s = fastSettings(1024);
    s.record_path = "vdac_rec_rate_change.wav";
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    ASSERT_EQ(host.create(2, 512), ASE_OK);
    // The buffers already exist, but no frame has been recorded yet. The file has to take the rate
    // in force when the stream starts and not the 44100 of createBuffers.
    ASSERT_EQ(dac->setSampleRate(96000), ASE_OK);
    ASSERT_EQ(dac->start(), ASE_OK);
    ASSERT_TRUE(host.waitFinished());
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
    const auto file = readBytes(s.record_path);
    ASSERT_EQ(file.size(), 68u + 1024 * 8);
    // Bytes 24 to 27 of a WAV header are the sample rate, least significant first. 96000 is
    // 0x17700, so three of them are needed: 0x00, 0x77, 0x01.
    EXPECT_EQ(file[24] | (file[25] << 8) | (file[26] << 16), 96000);
}

// A host that resets makes a second buffer set: kept, each set has its own file and summary;
// otherwise the second set begins the file again.
TEST(Recording, KeptRecordingsGiveEachBufferSetItsOwnFile) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        vdac_settings_t s = fastSettings(1024);
        s.record_path = keep ? "vdac_rec_kept.wav" : "vdac_rec_not_kept.wav";
        s.keep_recordings = keep;
        // The number goes in before the extension. Without keeping, both names are the same file,
        // and the checks below then look at it twice.
        const std::string second = keep ? "vdac_rec_kept.2.wav" : s.record_path;
        for (const std::string& f : {s.record_path, second, s.record_path + ".json", second + ".json"})
            remove(f.c_str());
        dac_ptr dac(s);
        host_t host;
        host.dac = dac.p;
        ASSERT_EQ(host.create(2, 512), ASE_OK);
        ASSERT_EQ(dac->start(), ASE_OK);
        ASSERT_TRUE(host.waitFinished());
        ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
        // A new host on the same driver object, as after a reset. The length limit counts afresh
        // for the second set, so that one runs to its own end too.
        host_t again;
        again.dac = dac.p;
        ASSERT_EQ(again.create(1, 512), ASE_OK);  // one channel: a file of another size
        ASSERT_EQ(dac->start(), ASE_OK);
        ASSERT_TRUE(again.waitFinished());
        ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
        // Two channels of four bytes give 8 bytes a frame, one channel gives 4. If the file is
        // begun again, it has the size of the second set with nothing left over from the longer
        // first one.
        EXPECT_EQ(readBytes(s.record_path).size(), 68u + 1024 * (keep ? 8 : 4));
        EXPECT_EQ(readBytes(second).size(), 68u + 1024 * 4);
        EXPECT_EQ(jsonValue(readText(second + ".json"), "path"), second);
        // The summary beside the first name tells which set it describes: the first with two
        // channels when kept, otherwise the second with one.
        EXPECT_EQ(jsonNumber(readText(s.record_path + ".json"), "output_channels"), keep ? 2 : 1);
    }
}

TEST(Recording, NativeDsdGoesToDsdiffMsbFirst) {
    for (int32_t type : {ASIOSTDSDInt8MSB1, ASIOSTDSDInt8LSB1}) {
        // The limit counts one-bit frames: four halves of 4096, which are 512 bytes per channel
        // each.
        vdac_settings_t s = fastSettings(4 * 4096);
        s.dsd_enabled = true;
        s.dsd_type = type;
        s.dsd_buffers = {2048, 262144, 4096, -1};
        s.record_path = "vdac_rec_dsd_" + std::to_string(type) + ".dff";
        dac_ptr dac(s);
        host_t host;
        host.dac = dac.p;
        host.fill = [](host_t& h, int32_t index, uint64_t n) {
            for (size_t slot = 0; slot < h.infos.size(); ++slot)
                for (int32_t j = 0; j < h.buffer_size / 8; ++j)
                    h.out(slot, index)[j] = uint8_t(n * 16 + j + slot * 0x80);
        };
        ASIOIoFormat f{};
        f.FormatType = kASIODSDFormat;
        ASSERT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
        ASSERT_EQ(dac->setSampleRate(5644800), ASE_OK);
        ASSERT_EQ(host.create(2, 4096), ASE_OK);
        EXPECT_EQ(host.sample_type, type);
        // DSD buffers start as DSD silence.
        EXPECT_EQ(host.out(0, 1)[0], 0x69);
        host.prefill();
        ASSERT_EQ(dac->start(), ASE_OK);
        ASSERT_TRUE(host.waitFinished());
        ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
        const auto file = readBytes(s.record_path);
        // 130 bytes of header and four halves of 512 bytes for two channels, 4226 in all.
        ASSERT_EQ(file.size(), 130u + 4 * 512 * 2);
        for (int n = 0; n < 4; ++n)
            for (int j = 0; j < 512; j += 31)
                for (int slot = 0; slot < 2; ++slot) {
                    const uint8_t sent = uint8_t(n * 16 + j + slot * 0x80);
                    // DSDIFF keeps the earliest bit of a byte at its most significant end. Bytes
                    // of the type with the least significant bit first are therefore reversed on
                    // the way to the file, and the others go in as sent.
                    const uint8_t want = type == ASIOSTDSDInt8LSB1 ? g_bit_reverse[sent] : sent;
                    ASSERT_EQ(file[130 + (n * 512 + j) * 2 + slot], want);
                }
        const std::string json = readText(s.record_path + ".json");
        EXPECT_EQ(jsonValue(json, "mode"), "dsd");
        EXPECT_EQ(jsonValue(json, "format"), "dsdiff");
        // The DoP check looks for markers in PCM samples; native DSD has none, so it is not run.
        EXPECT_EQ(jsonValue(json, "checked"), "false");
        if (haveFfprobe()) {
            const probe_t p = probe(s.record_path);
            EXPECT_EQ(p.codec, "dsd_msbf");
            EXPECT_EQ(p.channels, 2);
            EXPECT_EQ(p.rate, 5644800 / 8);
            // Counted in bytes per channel, as the rate above is: four halves of 512.
            EXPECT_EQ(p.frames, 4 * 512);
        }
    }
}

TEST(Recording, UnwritablePathLeavesPlaybackWorkingAndSaysSo) {
    vdac_settings_t s = fastSettings(2048);
    s.record_path = "vdac_no_such_dir/sub/rec.wav";
    // The summary would otherwise go beside the recording, into the same missing directory, and
    // could not be read back.
    s.summary_path = "vdac_rec_unwritable.json";
    remove(s.summary_path.c_str());
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    ASSERT_EQ(host.create(2, 512), ASE_OK);
    ASSERT_EQ(dac->start(), ASE_OK);
    ASSERT_TRUE(host.waitFinished());
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
    // 2048 frames at 512 a buffer: the run is as long as it would be with a recording.
    EXPECT_EQ(host.switches.load(), 4u);
    const std::string json = readText(s.summary_path);
    EXPECT_EQ(jsonValue(json, "written"), "false");
    EXPECT_EQ(jsonValue(json, "error"), "cannot create the file");
    EXPECT_EQ(jsonValue(json, "path"), s.record_path);
    EXPECT_EQ(jsonNumber(json, "frames"), 2048);
}

// The summary is JSON for any reader (nlohmann's parser here, Python's in the demo) in the
// documented layout: the keys in their order, one top-level key per line, each record on the
// line of its key. Text from outside (the recording's path) is escaped and always UTF-8.
TEST(Summary, IsJsonInTheDocumentedLayoutWhateverThePath) {
    vdac_settings_t s = fastSettings(2048);
    // The directory does not exist, so no file is made and the path just has to survive in the
    // summary. It holds characters JSON must escape, a control character without a short escape,
    // and 0xff, which cannot occur in UTF-8.
    s.record_path = "vdac_no_such_dir/\"quote\\back\nline\t\x01\xff.wav";
    dac_ptr dac(s);
    host_t host;
    host.dac = dac.p;
    ASSERT_EQ(host.create(2, 512), ASE_OK);
    ASSERT_EQ(dac->start(), ASE_OK);
    ASSERT_TRUE(host.waitFinished());
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
    const std::string text = dac->summaryJson();

    // The ordered variant keeps the keys as they stand in the text, where the plain one would sort
    // them. With exceptions turned off, bad text gives a value that is not an object, and the
    // assertion below prints it.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << text;
    const std::vector<std::string> keys = {"driver",          "mode",
                                           "sample_type",     "sample_type_name",
                                           "sample_rate",     "buffer_size",
                                           "output_channels", "input_channels",
                                           "clock",           "time_info",
                                           "starts",          "buffer_switches",
                                           "frames",          "length_limit_reached",
                                           "messages_sent",   "edges",
                                           "recording",       "dop"};
    std::vector<std::string> got;
    for (auto it = j.begin(); it != j.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(j["frames"], 2048);
    EXPECT_EQ(j["sample_rate"].dump(), "44100");  // a whole rate has no fraction
    EXPECT_EQ(j["recording"]["written"], false);
    EXPECT_EQ(j["recording"]["error"], "cannot create the file");
    const std::string path = j["recording"]["path"];
    // The first 35 characters end just before the 0xff byte and have to come back unchanged. What
    // replaces that byte is left open; the next check resumes with the extension after it.
    EXPECT_EQ(path.substr(0, 35), "vdac_no_such_dir/\"quote\\back\nline\t\x01");
    EXPECT_EQ(path.substr(path.size() - 4), ".wav");
    EXPECT_EQ(j["dop"]["channels"].size(), 2u);

    // The lines: "{", a key per line in that order, "}".
    std::vector<std::string> lines;
    // Splits at line ends by hand. A newline at the very end adds no empty line, and a last line
    // without one is taken up to the end of the text.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // One line per key and one for each brace: 18 + 2 = 20. A record that spread over several
    // lines would break this.
    ASSERT_EQ(lines.size(), keys.size() + 2) << text;
    EXPECT_EQ(lines.front(), "{");
    EXPECT_EQ(lines.back(), "}");
    // The 6 added to the key's length covers the two spaces, two quotes, colon and space around
    // it, so for "mode" the first ten characters of the line are compared.
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(lines[i + 1].substr(0, keys[i].size() + 6), "  \"" + keys[i] + "\": ") << i;
    // Searched for in the raw text, because the parsed object would not show the spacing or that
    // the record stays on the line of its key. The one run counts its first half, 512 frames.
    EXPECT_NE(text.find("\"edges\": {\"runs\": 1, \"start_frames\": 512, "), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"channels\": [{\"channel\": 0, \"frames\": 2048, "), std::string::npos)
        << text;
}

}  // namespace
