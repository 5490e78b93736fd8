// The virtual DAC as a host finds it: registered in the registry, created by CoCreateInstance
// from its class id, configured through its per-user key. Natively the module registers
// itself into a fresh hive; under Wine regsvr32 has registered it before this program runs
// (and a script checks the recordings with ffprobe afterwards).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/handles.h"
#include "vdac_test_util.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

using namespace vdac_test;

namespace {

// Returns a marker text instead of failing, so an EXPECT_EQ on the result shows whether the key or
// only the value was absent. A null name reads the key's default value.
std::string queryText(HKEY root, const std::string& path, const char* name) {
    plat::unique_hkey key;
    if (plat::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return "<no key>";
    char buf[1024] = {};
    // One byte is held back, so the zeroed buffer stays terminated even if the stored string has
    // no terminator. A value longer than 1023 bytes makes the query fail and comes back as "<no
    // value>".
    DWORD size = sizeof buf - 1, type = 0;
    if (plat::RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf),
                               &size) != ERROR_SUCCESS)
        return "<no value>";
    return buf;
}

const std::string kClsidKey = std::string("CLSID\\") + kVdacClsidText;

#ifndef _WIN32
using entry_t = HRESULT (*)();
entry_t moduleEntry(const char* name) {
    // The static loads the module on the first call only, and later calls reuse the handle, or the
    // null of a failed load. A missing module and a missing symbol both come back as nullptr.
    static void* lib = dlopen(KL_VDAC_MODULE, RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<entry_t>(dlsym(lib, name)) : nullptr;
}
#endif

// A test writes its settings first, then calls create(), and only then drives the host. To run a
// second configuration it must release the driver, null the pointer and call create() again.
class VdacCom : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
#ifndef _WIN32
        // The hive must be emptied before registering, as the other order would wipe the new keys.
        plat::nativeRegistryReset();
        entry_t reg = moduleEntry("DllRegisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
#endif
        plat::CoInitialize(nullptr);
    }
    static void TearDownTestSuite() { plat::CoUninitialize(); }

    void SetUp() override {
        // Values left by an interrupted run would otherwise leak into this test. The result is
        // ignored because the key may not exist.
        plat::RegDeleteKeyA(HKEY_CURRENT_USER, kVdacSettingsKey);
        ASSERT_EQ(plat::RegCreateKeyExA(HKEY_CURRENT_USER, kVdacSettingsKey, 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, settings.put(), nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // Null here means that the test has already released the driver itself, or never created
        // one.
        if (dac) dac->Release();
        settings.reset();
        plat::RegDeleteKeyA(HKEY_CURRENT_USER, kVdacSettingsKey);
    }
    void dword(const char* name, uint32_t v) {
        plat::RegSetValueExA(settings.get(), name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    }
    void text(const char* name, const std::string& v) {
        // The size counts the terminating zero, which REG_SZ data is expected to include.
        plat::RegSetValueExA(settings.get(), name, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>(v.size() + 1));
    }
    // The settings are read when the object is made, so they are written first.
    void create() {
        void* p = nullptr;
        // ASIO drivers have no interface id of their own, so by convention the class id is passed
        // in both places and the result is used directly as an IASIO pointer.
        ASSERT_EQ(plat::CoCreateInstance(kVdacClsid, nullptr, CLSCTX_INPROC_SERVER, kVdacClsid, &p),
                  S_OK);
        // Stored before init, so that TearDown still releases the object if init fails. A previous
        // pointer is overwritten without a release.
        dac = static_cast<IASIO*>(p);
        ASSERT_EQ(dac->init(nullptr), ASIOTrue);
        host.dac = dac;
    }
    // Plays `switches` buffers in fast mode and disposes; returns the summary.
    std::string play(const std::string& record, int32_t channels, int32_t size, int switches) {
        // Old output is deleted first, so a recording or summary from an earlier run can't satisfy
        // the checks.
        remove(record.c_str());
        remove((record + ".json").c_str());
        if (host.create(channels, size) != ASE_OK) {
            // ASSERT macros need a function returning void, so the failure is recorded by hand and
            // an empty summary returned.
            ADD_FAILURE() << "createBuffers failed";
            return "";
        }
        host.prefill();  // as hosts do: the half the device plays first
        EXPECT_EQ(dac->start(), ASE_OK);
        EXPECT_TRUE(host.waitFinished());
        EXPECT_EQ(dac->disposeBuffers(), ASE_OK);
        // Holds only if the caller set LengthLimit to switches times size, such as 10 * 512 for 10
        // buffers of 512, and cleared host.switches since any earlier run.
        EXPECT_EQ(host.switches.load(), uint64_t(switches));
        return readText(record + ".json");
    }

    plat::unique_hkey settings;
    IASIO* dac = nullptr;
    host_t host;
};

TEST_F(VdacCom, RegisteredLikeAnyAsioDriver) {
    EXPECT_EQ(queryText(HKEY_LOCAL_MACHINE, kVdacAsioKey, "CLSID"), kVdacClsidText);
    EXPECT_EQ(queryText(HKEY_LOCAL_MACHINE, kVdacAsioKey, "Description"), "kestrel_vdac");
    EXPECT_EQ(queryText(HKEY_CLASSES_ROOT, kClsidKey + "\\InprocServer32", "ThreadingModel"),
              "Apartment");
    const std::string path = queryText(HKEY_CLASSES_ROOT, kClsidKey + "\\InprocServer32", nullptr);
#if defined(_WIN32) && !defined(_WIN64)
    EXPECT_NE(path.find("kestrel_vdac_x86.dll"), std::string::npos) << path;
#elif defined(_WIN32)
    EXPECT_NE(path.find("kestrel_vdac_x64.dll"), std::string::npos) << path;
#else
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // leading slash.
    EXPECT_EQ(path.rfind('/', 0), 0u) << path;  // a full path
    EXPECT_NE(path.find("kestrel_vdac_x64.so"), std::string::npos) << path;
#endif
}

TEST_F(VdacCom, DefaultsAndNegotiation) {
    dword("DsdEnabled", 1);
    create();
    char name[32] = {};
    dac->getDriverName(name);
    EXPECT_STREQ(name, "kestrel_vdac");
    int32_t in = -1, out = -1;
    ASSERT_EQ(dac->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(dac->canSampleRate(44100), ASE_OK);
    EXPECT_EQ(dac->canSampleRate(768000), ASE_OK);
    for (double odd : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1234.0})
        EXPECT_EQ(dac->canSampleRate(odd), ASE_NoClock) << odd;
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    // Success from future() is ASE_SUCCESS, a nonzero code distinct from ASE_OK.
    EXPECT_EQ(dac->future(kAsioCanDoIoFormat, &f), ASE_SUCCESS);
    // The first call only asks; this one switches the mode. Afterwards the channel type is DSD and
    // 44100, accepted above, is refused.
    ASSERT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
    ASIOChannelInfo ci{};
    ASSERT_EQ(dac->getChannelInfo(&ci), ASE_OK);
    EXPECT_EQ(ci.type, ASIOSTDSDInt8MSB1);
    // These are 64 and 512 times 44100.
    EXPECT_EQ(dac->canSampleRate(2822400), ASE_OK);
    EXPECT_EQ(dac->canSampleRate(22579200), ASE_OK);
    EXPECT_EQ(dac->canSampleRate(44100), ASE_NoClock);
    // Bad buffer requests through COM too.
    EXPECT_EQ(host.create(2, 1000), ASE_InvalidMode);
    // The size is one that works for DSD elsewhere, so it is the third channel, beyond the two
    // reported, that is refused.
    EXPECT_EQ(host.create(3, 32768), ASE_InvalidParameter);
}

TEST_F(VdacCom, BothClocksCountTheFrames) {
    // Real time: the clock runs until stopped.
    dword("Clock", 0);
    create();
    ASSERT_EQ(dac->setSampleRate(192000), ASE_OK);
    ASSERT_EQ(host.create(2, 128), ASE_OK);
    ASSERT_EQ(dac->start(), ASE_OK);
    // Eight buffers of 128 frames at 192 kHz take about 5.3 ms. More may pass before stop(), so
    // the checks use the count read afterwards: for n = 8 the position is 896 and the frame total
    // 1024.
    ASSERT_TRUE(host.waitSwitches(8));
    ASSERT_EQ(dac->stop(), ASE_OK);
    const uint64_t n = host.switches.load();
    ASIOSamples pos;
    ASIOTimeStamp ts;
    ASSERT_EQ(dac->getSamplePosition(&pos, &ts), ASE_OK);
    EXPECT_EQ(asioToU64(pos), (n - 1) * 128);  // where the last half began
    EXPECT_EQ(host.status().frames, n * 128);
    EXPECT_EQ(host.index_errors.load(), 0u);
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
    dac->Release();
    // Without this TearDown would release the same object twice.
    dac = nullptr;

    // As fast as possible, to a length limit.
    host.switches = 0;
    // The host outlives the driver object, so its counts must start afresh for the exact total of
    // 100 below. index_errors is not cleared, so its last check covers both runs.
    host.last_index = -1;
    dword("Clock", 1);
    dword("LengthLimit", 100 * 256);
    text("SummaryPath", "vdac_com_fast.json");
    create();
    ASSERT_EQ(host.create(2, 256), ASE_OK);
    ASSERT_EQ(dac->start(), ASE_OK);
    ASSERT_TRUE(host.waitFinished());
    ASSERT_EQ(dac->stop(), ASE_OK);
    ASSERT_EQ(dac->disposeBuffers(), ASE_OK);
    EXPECT_EQ(host.switches.load(), 100u);
    EXPECT_EQ(host.index_errors.load(), 0u);
    const std::string json = readText("vdac_com_fast.json");
    EXPECT_EQ(jsonNumber(json, "frames"), 100 * 256);
    EXPECT_EQ(jsonValue(json, "length_limit_reached"), "true");
}

// Recordings checked with ffprobe: here natively, by the Wine script otherwise.
TEST_F(VdacCom, RecordsPcmAsWavAndDsdAsDsdiff) {
    dword("Clock", 1);
    dword("OutputChannels", 4);
    // Samples arrive big-endian while WAV holds them little-endian, hence pcm_s24le in the probe
    // below.
    dword("SampleType", ASIOSTInt24MSB);
    dword("LengthLimit", 10 * 512);
    text("RecordPath", "vdac_com_pcm.wav");
    create();
    ASSERT_EQ(dac->setSampleRate(96000), ASE_OK);
    host.fill = packer(packing_t::pcm_sine);
    std::string json = play("vdac_com_pcm.wav", 4, 512, 10);
    EXPECT_EQ(jsonValue(json, "format"), "wav");
    EXPECT_EQ(jsonValue(json, "written"), "true");
    EXPECT_EQ(jsonValue(json, "scheme"), "none");
    dac->Release();
    dac = nullptr;

    host.switches = 0;
    host.last_index = -1;
    dword("OutputChannels", 2);
    dword("DsdEnabled", 1);
    dword("DsdSampleType", ASIOSTDSDInt8LSB1);
    // DSD frames are single bits, so a buffer of 32768 is 4096 bytes per channel.
    dword("LengthLimit", 8 * 32768);
    text("RecordPath", "vdac_com_dsd.dff");
    create();
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    ASSERT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
    host.fill = [](host_t& h, int32_t index, uint64_t) {
        for (size_t s = 0; s < h.infos.size(); ++s)
            std::memset(h.out(s, index), 0x96, size_t(h.buffer_size) / 8);  // LSB-first 0x69
    };
    json = play("vdac_com_dsd.dff", 2, 32768, 8);
    EXPECT_EQ(jsonValue(json, "format"), "dsdiff");
    const auto file = readBytes("vdac_com_dsd.dff");
    // The header takes 130 bytes, then come 8 buffers of 4096 bytes for each of 2 channels: 65666
    // in all.
    ASSERT_EQ(file.size(), 130u + 8 * 4096 * 2);
    // DSDIFF stores the earliest bit first in the high position, so each 0x96 (10010110) is
    // reversed to 0x69 (01101001). Checking the last byte as well shows that nothing follows the
    // sound data.
    EXPECT_EQ(file[130], 0x69);
    EXPECT_EQ(file.back(), 0x69);

    if (!haveFfprobe()) return;
    probe_t p = probe("vdac_com_pcm.wav");
    EXPECT_EQ(p.codec, "pcm_s24le");
    EXPECT_EQ(p.channels, 4);
    EXPECT_EQ(p.rate, 96000);
    EXPECT_EQ(p.frames, 10 * 512);
    p = probe("vdac_com_dsd.dff");
    EXPECT_EQ(p.channels, 2);
    // The probe counts bytes, not bits, per channel: 2822400 / 8 = 352800 a second.
    EXPECT_EQ(p.rate, 2822400 / 8);
    EXPECT_EQ(p.frames, 8 * 4096);
}

TEST_F(VdacCom, DopCheckTellsValidFromBrokenFromPcm) {
    // The digits name the channel. The broken row spoils one marker on channel 0, costing one
    // valid frame and adding one break, while channel 1 keeps all 4096, so the counts must be kept
    // per channel.
    struct Row {
        const char* name;
        packing_t packing;
        const char* scheme;
        long long valid0, breaks0, valid1;
    } rows[] = {
        {"valid", packing_t::dop, "dop", 4096, 0, 4096},
        {"broken", packing_t::dop_broken, "dop", 4095, 1, 4096},
        {"pcm", packing_t::pcm_sine, "none", 0, 0, 0},
    };
    dword("Clock", 1);
    dword("LengthLimit", 4096);
    for (const Row& r : rows) {
        const std::string record = std::string("vdac_com_dop_") + r.name + ".dff";
        text("RecordPath", record);
        dword("DopUnpack", 1);
        host.switches = 0;
        host.last_index = -1;
        create();
        ASSERT_EQ(dac->setSampleRate(176400), ASE_OK);
        host.fill = packer(r.packing, 1000);
        const std::string json = play(record, 2, 1024, 4);
        EXPECT_EQ(jsonValue(json, "scheme"), r.scheme) << r.name;
        EXPECT_EQ(jsonNumber(json, "valid_frames", 0), r.valid0) << r.name;
        EXPECT_EQ(jsonNumber(json, "marker_breaks", 0), r.breaks0) << r.name;
        EXPECT_EQ(jsonNumber(json, "valid_frames", 1), r.valid1) << r.name;
        // Expected for the PCM row too: the format follows the DopUnpack setting, not whether
        // markers were found.
        EXPECT_EQ(jsonValue(json, "format"), "dsdiff_from_dop") << r.name;
        dac->Release();
        dac = nullptr;
    }
    if (!haveFfprobe()) return;
    const probe_t p = probe("vdac_com_dop_valid.dff");
    EXPECT_EQ(p.codec, "dsd_msbf");
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.rate, 176400 * 16 / 8);
    // Each DoP frame carries 16 DSD bits per channel, so 4096 frames unpack to 8192 bytes, at
    // 176400 * 2 bytes a second.
    EXPECT_EQ(p.frames, 4096 * 2);
}

#ifndef _WIN32
// Last, natively: unregistering removes every key (under Wine regsvr32 /u does it).
TEST_F(VdacCom, ZUnregisterRemovesTheKeys) {
    entry_t unreg = moduleEntry("DllUnregisterServer");
    ASSERT_NE(unreg, nullptr);
    ASSERT_EQ(unreg(), S_OK);
    // "<no key>" rather than "<no value>" proves that the key itself is gone, not just its
    // contents.
    EXPECT_EQ(queryText(HKEY_LOCAL_MACHINE, kVdacAsioKey, "CLSID"), "<no key>");
    EXPECT_EQ(queryText(HKEY_CLASSES_ROOT, kClsidKey, nullptr), "<no key>");
    EXPECT_EQ(unreg(), S_OK);  // twice is no failure
    void* p = nullptr;
    EXPECT_NE(plat::CoCreateInstance(kVdacClsid, nullptr, CLSCTX_INPROC_SERVER, kVdacClsid, &p),
              S_OK);
    // Registration happens once per suite, so a test run after this one, as when shuffled, would
    // otherwise find no driver.
    ASSERT_EQ(moduleEntry("DllRegisterServer")(), S_OK);  // leave it as it was
}
#endif

}  // namespace
