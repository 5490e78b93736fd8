// The whole road with a real base driver: the virtual DAC, found through the registry like
// an installed device, clocked as fast as it can go. A host plays a 44.1 kHz sine; the proxy
// turns it into DSD64, once packed as DoP (the DAC checks every marker) and once as native
// DSD (the DAC records it, ffmpeg decodes the recording).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "driver/co_asio.h"
#include "driver/module/class_factory.h"
#include "fake_base_driver.h"
#include "platform/platform.h"
#include "tools/vdac/vdac_api.h"
#include "tools/common/read_text.h"

namespace {

using entry_t = HRESULT (*)();

entry_t vdacEntry(const char* name) {
    static void* lib = dlopen(KL_VDAC_MODULE, RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<entry_t>(dlsym(lib, name)) : nullptr;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The host: a sine of a quarter of full scale at 1 kHz into every channel.
constexpr double kAmplitude = 0.25;
CoASIO* g_proxy = nullptr;
std::atomic<uint64_t> g_phase{0};

void hostSwitch(int32_t index, ASIOBool) {
    const uint64_t n = g_proxy->proxy.inp.buffer_size;
    const uint64_t start = g_phase.fetch_add(n);
    for (int32_t j = 0; j < g_proxy->proxy.inp.num_channels; ++j) {
        auto* s = static_cast<int32_t*>(g_proxy->proxy.inp.buffer_infos[j].buffers[index]);
        for (uint64_t i = 0; i < n; ++i)
            s[i] = static_cast<int32_t>(kAmplitude * 2147483647.0 *
                                        std::sin(2 * M_PI * 1000.0 * double(start + i) / 44100));
    }
}
void hostRate(ASIOSampleRate) {}
int32_t hostMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOCallbacks g_callbacks{hostSwitch, hostRate, hostMessage, nullptr};

void setText(HKEY root, const char* path, const char* name, const std::string& v) {
    set_string_value(root, path, name, v.c_str());
}

class RoutingE2E : public testing::Test {
  protected:
    void SetUp() override {
        clean_driver_keys();  // natively: a fresh hive
        entry_t reg = vdacEntry("DllRegisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        plat::CoInitialize(nullptr);
        setText(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "BaseDevice", kVdacName);
        set_dword_value(HKEY_CURRENT_USER, kVdacSettingsKey, "Clock", 1);
        g_last_out_mode = 0;
        g_phase = 0;
    }
    void TearDown() override {
        plat::CoUninitialize();
        clean_driver_keys();
    }

    // Plays `limit` device frames of the sine through the proxy with the given row.
    void play(const rate_config_t& row, double transition, uint64_t limit) {
        // The DAC reads its settings when the proxy creates it.
        set_dword_value(HKEY_CURRENT_USER, kVdacSettingsKey, "LengthLimit",
                        static_cast<DWORD>(limit));
        IClassFactory* factory = nullptr;
        ASSERT_EQ(
            DllGetClassObject(driver_clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
        IASIO* host_view = nullptr;
        factory->CreateInstance(nullptr, driver_clsid, reinterpret_cast<void**>(&host_view));
        factory->Release();
        ASSERT_NE(host_view, nullptr);
        CoASIO* p = static_cast<CoASIO*>(host_view);
        ASSERT_NE(p->proxy.base_driver, nullptr) << "the virtual DAC must be found in the registry";
        g_proxy = p;
        for (rate_config_t& r : p->proxy.config.settings.device_config)
            if (r.input_rate == row.input_rate) r = row;
        p->proxy.transition_seconds = transition;

        EXPECT_EQ(p->init(nullptr), ASIOTrue);
        ASSERT_EQ(p->setSampleRate(44100), ASE_OK);
        ASIOSampleRate rate = 0;
        ASSERT_EQ(p->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 44100);
        ASIOChannelInfo info{};
        ASSERT_EQ(p->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.type, ASIOSTInt32LSB);
        ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(p->createBuffers(infos, 2, 512, &g_callbacks), ASE_OK);
        ASSERT_EQ(p->start(), ASE_OK);
        vdac_status_t st{};
        for (int i = 0; i < 20000 && !st.finished; ++i) {
            p->proxy.base_driver->future(kVdacGetStatus, &st);
            if (!st.finished) plat::Sleep(1);
        }
        EXPECT_TRUE(st.finished);
        EXPECT_EQ(p->stop(), ASE_OK);
        EXPECT_EQ(p->disposeBuffers(), ASE_OK);
        host_view->Release();
        EXPECT_EQ(g_current_proxy.load(), nullptr);
    }
};

long long jsonNumber(const std::string& json, const std::string& key, size_t from = 0) {
    const size_t at = json.find("\"" + key + "\": ", from);
    return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + key.size() + 4);
}

TEST_F(RoutingE2E, SineAsDopReachesTheDacWithEveryMarkerInPlace) {
    setText(HKEY_CURRENT_USER, kVdacSettingsKey, "SummaryPath", "route_e2e_dop.json");
    std::remove("route_e2e_dop.json");
    // A short transition first: its silent frames are DoP as well.
    play({44100, 2822400, 1, 1, 2}, 0.05, 176400);
    const std::string json = readText("route_e2e_dop.json");
    ASSERT_FALSE(json.empty());
    EXPECT_NE(json.find("\"mode\": \"pcm\""), std::string::npos) << json;
    EXPECT_EQ(jsonNumber(json, "sample_rate"), 176400) << json;
    EXPECT_NE(json.find("\"scheme\": \"dop\""), std::string::npos) << json;
    for (int ch = 0; ch < 2; ++ch) {
        const size_t at = json.find("{\"channel\": " + std::to_string(ch));
        ASSERT_NE(at, std::string::npos) << json;
        const long long frames = jsonNumber(json, "frames", at);
        EXPECT_GE(frames, 176400);
        EXPECT_EQ(jsonNumber(json, "valid_frames", at), frames) << json;
        EXPECT_EQ(jsonNumber(json, "marker_breaks", at), 0) << json;
    }
}

TEST_F(RoutingE2E, SineAsNativeDsdDecodesToTheHostsLevel) {
    if (run("ffmpeg -version 2>/dev/null").rfind("ffmpeg version", 0) != 0)
        GTEST_SKIP() << "no ffmpeg";
    set_dword_value(HKEY_CURRENT_USER, kVdacSettingsKey, "DsdEnabled", 1);
    setText(HKEY_CURRENT_USER, kVdacSettingsKey, "RecordPath", "route_e2e_dsd.dff");
    std::remove("route_e2e_dsd.dff");
    constexpr uint64_t kSamples = 2822400 / 2;  // half a second of one-bit samples
    play({44100, 2822400, 1, 1, 1}, 0, kSamples);
    const std::string json = readText("route_e2e_dsd.dff.json");
    EXPECT_NE(json.find("\"mode\": \"dsd\""), std::string::npos) << json;
    EXPECT_EQ(jsonNumber(json, "sample_rate"), 2822400) << json;

    const std::string pcm = run("ffmpeg -v error -i route_e2e_dsd.dff -f s32le - 2>/dev/null");
    // ffmpeg decodes DSD at an eighth of its rate: two channels of 32-bit samples.
    const double seconds = pcm.size() / (2.0 * 4 * 2822400 / 8);
    EXPECT_NEAR(seconds, 0.5, 0.05);
    // The level, past the modulator's start-up: RMS of the left channel against the sine's.
    const auto* s = reinterpret_cast<const int32_t*>(pcm.data());
    const size_t frames = pcm.size() / 8;
    double sum = 0;
    size_t n = 0;
    for (size_t i = frames / 4; i < frames; ++i, ++n) sum += double(s[2 * i]) * s[2 * i];
    ASSERT_GT(n, 0u);
    const double rms = std::sqrt(sum / n) / 2147483648.0;
    const double expected = kAmplitude / std::sqrt(2.0);
    std::printf("decoded RMS %.4f of full scale, sine %.4f\n", rms, expected);
    // Read back through ffmpeg the sine comes out about 6 dB down (its decoder reads a
    // full-scale DSD stream as half of PCM full scale); a missing, doubled or noise-only
    // stream lands far outside.
    EXPECT_GT(rms, expected * 0.4);
    EXPECT_LT(rms, expected * 0.7);
}

// The host lets go while the DAC's clock thread calls back: no stop, no dispose. The
// release stops the device, so no callback reaches the host once Release has returned, and
// the next object of the process streams as if it were the first.
std::atomic<bool> g_released{false};
std::atomic<int> g_after_release{0};
std::atomic<int> g_switches{0};
void countingSwitch(int32_t index, ASIOBool direct) {
    if (g_released.load()) ++g_after_release;
    ++g_switches;
    hostSwitch(index, direct);
}

TEST_F(RoutingE2E, ReleaseWhileTheClockRunsStopsTheDevice) {
    set_dword_value(HKEY_CURRENT_USER, kVdacSettingsKey, "LengthLimit", 0);
    ASIOCallbacks callbacks{countingSwitch, hostRate, hostMessage, nullptr};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        g_released = false;
        g_after_release = 0;
        g_switches = 0;
        IClassFactory* factory = nullptr;
        ASSERT_EQ(
            DllGetClassObject(driver_clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
        IASIO* host_view = nullptr;
        factory->CreateInstance(nullptr, driver_clsid, reinterpret_cast<void**>(&host_view));
        factory->Release();
        ASSERT_NE(host_view, nullptr);
        CoASIO* p = static_cast<CoASIO*>(host_view);
        g_proxy = p;
        for (rate_config_t& r : p->proxy.config.settings.device_config)
            if (r.input_rate == 44100) r = {44100, 2822400, 1, 1, 2};
        p->proxy.transition_seconds = 0;
        EXPECT_EQ(p->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(p->createBuffers(infos, 2, 512, &callbacks), ASE_OK);
        ASSERT_EQ(p->start(), ASE_OK);
        for (int i = 0; i < 20000 && g_switches.load() < 8; ++i) plat::Sleep(1);
        ASSERT_GE(g_switches.load(), 8);
        EXPECT_EQ(host_view->Release(), 0u);
        g_released = true;  // from here on, nothing may call
        EXPECT_EQ(g_current_proxy.load(), nullptr);
        plat::Sleep(20);
        EXPECT_EQ(g_after_release.load(), 0);
    }
}

}  // namespace
