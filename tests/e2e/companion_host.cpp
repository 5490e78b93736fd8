// A player with its companion plug-in, played through kestrel_link into the virtual DAC: the
// companion streams DSD64, is killed mid-stream, is started again and then goes on to another
// format. The host is told to reset exactly once per event and meanwhile the DAC gets idle
// frames; after each reset the host's own audio, the companion again, and the new format reach
// the DAC. The companion is this program again (the companion simulator's library), in a child
// process that is killed outright (SIGKILL, TerminateProcess) as a crashed player would be.
//   kl_companion_host            (run in a folder of its own: it writes the DAC's files there)
// Expects kestrel_link and kestrel_vdac registered and kestrel_vdac chosen as base device.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "config/driver_settings.h"
#include "link/shm_link.h"
#include "platform/platform.h"
#include "tests/platform/process.h"
#include "tools/companion/companion.h"
#include "tools/common/json_read.h"

namespace {

constexpr char kVdacKey[] = "SOFTWARE\\kestrel_vdac";
constexpr char kSummary[] = "companion_summary.json";
constexpr char kRecording[] = "companion_recording.dff";
// {A28D4E39-087D-47DD-A913-7AC27E29A860}
constexpr CLSID kProxyClsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};

// ------------------------------------------------------------------ the companion (child)

int companionMain(int argc, char** argv) {
    // --companion SECONDS [CHANGE_AFTER CHANGE_RATE CHANGE_CHANNELS]
    // --hanging-companion SECONDS PAUSE_AFTER PAUSE_FOR
    companion_options_t options;
    options.seconds = argc > 2 ? std::atof(argv[2]) : 30;
    options.verbose = false;
    if (std::strcmp(argv[1], "--hanging-companion") == 0 && argc > 4) {
        options.pause_after = std::atof(argv[3]);
        options.pause_seconds = std::atof(argv[4]);
        argc = 3;
    }
    tone_source_t first(2, 2822400, 1000, 0.5);
    std::unique_ptr<tone_source_t> next;
    if (argc > 5) {
        options.change_after = std::atof(argv[3]);
        next = std::make_unique<tone_source_t>(std::atoi(argv[5]), std::atoi(argv[4]), 1000, 0.5);
        options.change_to = next.get();
    }
    companion_t companion;
    if (companion.create(companion_names_t::withSuffix(""), 1 << 16, 2) != 0) return 3;
    companion.stream(first, options, nullptr);
    return 0;
}

// ------------------------------------------------------------------ the host

struct host_t {
    ASIOBufferInfo infos[2] = {};
    int32_t size = 512;
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> resets{0};
    uint64_t phase = 0;
};
host_t g_host;

void bufferSwitch(int32_t index, ASIOBool) {
    for (const ASIOBufferInfo& b : g_host.infos) {
        auto* s = static_cast<int32_t*>(b.buffers[index]);
        if (!s) continue;
        for (int32_t i = 0; i < g_host.size; ++i)
            s[i] = static_cast<int32_t>(0.1 * 2147483647.0 *
                                        std::sin(0.05 * static_cast<double>(g_host.phase + i)));
    }
    g_host.phase += static_cast<uint64_t>(g_host.size);
    g_host.switches.fetch_add(1);
}
void sampleRateDidChange(ASIOSampleRate) {}
int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported: return value == kAsioResetRequest ? 1 : 0;
    case kAsioResetRequest: ++g_host.resets; return 1;  // acted on by the host's own thread
    default: return 0;
    }
}
ASIOCallbacks g_callbacks{bufferSwitch, sampleRateDidChange, asioMessage, nullptr};

// ------------------------------------------------------------------ checks

std::vector<std::string> g_failures;
void expect(bool ok, const std::string& what) {
    if (!ok) g_failures.push_back(what);
}

bool waitFor(const std::function<bool()>& done, int max_ms) {
    for (int waited = 0; waited < max_ms; waited += 5) {
        if (done()) return true;
        plat::Sleep(5);
    }
    return done();
}

// The companion's stream is announced and its ring has something in it.
bool companionStreams() {
    HANDLE m = plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kControlMappingName);
    if (!m) return false;
    bool on = false;
    if (void* v = plat::MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(control_block))) {
        on = static_cast<volatile control_block*>(v)->dsd_active != 0;
        plat::UnmapViewOfFile(v);
    }
    plat::CloseHandle(m);
    return on;
}

bool configure() {
    HKEY key = nullptr;
    if (plat::RegCreateKeyExA(HKEY_CURRENT_USER, kVdacKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    auto dword = [&](const char* name, DWORD v) {
        return plat::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                    sizeof v) == ERROR_SUCCESS;
    };
    auto text = [&](const char* name, const char* v) {
        return plat::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v),
                                    static_cast<DWORD>(std::strlen(v) + 1)) == ERROR_SUCCESS;
    };
    bool ok = dword("Clock", 0) && dword("DsdEnabled", 1) && dword("LengthLimit", 0) &&
              text("SummaryPath", kSummary) && text("RecordPath", kRecording);
    for (const char* fault : {"SizeChangeAfter", "FailInit", "FailCreateBuffers", "FailStart",
                              "VanishAfter", "ResetAfter"})
        ok = ok && dword(fault, 0);
    plat::RegCloseKey(key);
    // No row converts: the companion's DSD goes out natively, the host's PCM as it is.
    driver_settings_t settings;
    settings.reset_device_config();
    settings.transition_time = 0;
    return ok && settings.save_device_config() && settings.save_transition_time();
}

struct set_t {
    std::string mode;
    double rate = 0;
    uint64_t frames = 0;
    uint64_t idle_tail = 0;  // idle bytes at the end of the recording
    uint64_t loud = 0;       // bytes of the recording that are not the idle byte
};

// Streams until the host has been called `switches` more times, then stops and disposes;
// what the DAC got in that buffer set.
set_t play(IASIO* d, uint64_t switches, const std::function<void()>& meanwhile = nullptr) {
    set_t s;
    for (int32_t j = 0; j < 2; ++j) g_host.infos[j] = {ASIOFalse, j, {nullptr, nullptr}};
    const ASIOError created = d->createBuffers(g_host.infos, 2, g_host.size, &g_callbacks);
    expect(created == ASE_OK, "createBuffers => " + std::to_string(created));
    if (created != ASE_OK) return s;
    expect(d->start() == ASE_OK, "start");
    const uint64_t before = g_host.switches.load();
    expect(waitFor([&] { return g_host.switches.load() >= before + switches; }, 20000),
           "the host was called " + std::to_string(g_host.switches.load() - before) + " times");
    if (meanwhile) meanwhile();
    expect(d->stop() == ASE_OK, "stop");
    expect(d->disposeBuffers() == ASE_OK, "disposeBuffers");
    const nlohmann::json json = readJson(kSummary);
    s.mode = jsonText(json, "/mode");
    s.rate = jsonNumber(json, "/sample_rate");
    s.frames = jsonCount(json, "/frames");
    const std::string dff = readText(kRecording);
    // The DSD chunk's bytes come last in the file; its header is far shorter than this.
    const size_t data_from = dff.size() > 4096 ? 512 : dff.size();
    for (size_t i = dff.size(); i > data_from && static_cast<uint8_t>(dff[i - 1]) == 0x69; --i)
        ++s.idle_tail;
    for (size_t i = data_from; i < dff.size(); ++i)
        if (static_cast<uint8_t>(dff[i]) != 0x69) ++s.loud;
    return s;
}

// A companion that hangs without dying (as under SIGSTOP): it still announces its stream and
// holds its objects, but writes nothing for three seconds. The host answers every reset
// request by releasing the driver and opening a new object, as some players do: one request
// in all, then its own audio, then (at its next buffers once the companion writes) the
// companion's stream again.
void hangingCompanion() {
    constexpr double kPauseAfter = 1, kPauseFor = 3;
    kl_test::ChildProcess companion;
    expect(companion.start({"--hanging-companion", "30", std::to_string(kPauseAfter),
                            std::to_string(kPauseFor)}),
           "the hanging companion starts");
    expect(waitFor(companionStreams, 20000), "the hanging companion streams");
    plat::Sleep(100);
    const uint64_t resets_before = g_host.resets.load();
    auto open = [] {
        void* object = nullptr;
        if (FAILED(plat::CoCreateInstance(kProxyClsid, nullptr, CLSCTX_INPROC_SERVER, kProxyClsid,
                                          &object)))
            return static_cast<IASIO*>(nullptr);
        IASIO* d = static_cast<IASIO*>(object);
        d->init(nullptr);
        d->setSampleRate(44100);
        return d;
    };
    IASIO* d = open();
    expect(d != nullptr, "CoCreateInstance");
    if (!d) return;
    std::vector<std::string> modes;
    const auto t0 = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Until well after the companion writes again: each object plays until it is asked for
    // a reset or the time is over.
    const double until = kPauseAfter + kPauseFor + 1;
    while (seconds() < until) {
        const uint64_t resets = g_host.resets.load();
        set_t s = play(d, 10, [&] {
            waitFor([&] { return g_host.resets.load() > resets || seconds() >= until; }, 20000);
        });
        modes.push_back(s.mode);
        if (g_host.resets.load() == resets) continue;  // the host's next buffers, same object
        d->Release();
        d = open();
        if (!d) return;
    }
    const uint64_t resets = g_host.resets.load() - resets_before;
    expect(resets == 1, std::to_string(resets) + " reset requests for one hanging companion");
    expect(modes.size() >= 2 && modes[0] == "dsd" && modes[1] == "pcm",
           "the companion's stream, then the host's own audio after the reset: " +
               (modes.empty() ? std::string("nothing") : modes[0] + ", " + modes.back()));
    // It has written again by now: the host's next buffers take it.
    set_t back = play(d, 20);
    expect(back.mode == "dsd" && back.loud > 0,
           "the companion taken again once it writes: " + back.mode);
    expect(d->Release() == 0, "Release of the last object");
    companion.wait(0);
    for (const char* name : {kAccessMutexName, kControlMappingName, kDataMappingName})
        plat::nativeUnlinkNamed(name);
}

// A companion that starts while the host streams its own PCM (no companion when the driver
// object was made): one reset request however long the host takes, and the host's next
// buffers carry the companion's stream.
void companionArrives() {
    void* object = nullptr;
    if (FAILED(plat::CoCreateInstance(kProxyClsid, nullptr, CLSCTX_INPROC_SERVER, kProxyClsid,
                                      &object)) ||
        !object) {
        expect(false, "CoCreateInstance");
        return;
    }
    IASIO* d = static_cast<IASIO*>(object);
    d->init(nullptr);
    expect(d->setSampleRate(44100) == ASE_OK, "setSampleRate(44100)");
    kl_test::ChildProcess companion;
    const uint64_t before = g_host.resets.load();
    set_t own = play(d, 10, [&] {
        expect(companion.start({"--companion", "60"}), "the companion starts under the stream");
        expect(waitFor(companionStreams, 20000), "the companion streams");
        expect(waitFor([&] { return g_host.resets.load() > before; }, 20000),
               "a reset request when the companion appeared");
        // The host takes its time: still one request.
        const uint64_t at = g_host.switches.load();
        waitFor([&] { return g_host.switches.load() >= at + 50; }, 20000);
        expect(g_host.resets.load() - before == 1,
               std::to_string(g_host.resets.load() - before) + " reset requests for one arrival");
    });
    expect(own.mode == "pcm" && own.rate == 44100,
           "the host's own PCM before the reset: " + own.mode);
    set_t taken = play(d, 20);
    expect(taken.mode == "dsd" && taken.rate == 2822400 && taken.loud > 0,
           "the companion's stream in the host's next buffers: " + taken.mode + " at " +
               std::to_string(taken.rate));
    expect(g_host.resets.load() - before == 1, "no further request once it is played");
    expect(d->Release() == 0, "Release");
    companion.wait(0);  // killed: its names stay natively until they are removed
    for (const char* name : {kAccessMutexName, kControlMappingName, kDataMappingName})
        plat::nativeUnlinkNamed(name);
}

int hostMain() {
    if (!configure()) {
        std::printf("FAIL cannot write the settings\n");
        return 1;
    }
    plat::CoInitialize(nullptr);
    // 0. A companion that appears under the host's own stream.
    companionArrives();
    g_host.resets = 0;  // the steps below count from here
    kl_test::ChildProcess companion;
    expect(companion.start({"--companion", "60"}), "the companion starts");
    expect(waitFor(companionStreams, 20000), "the companion streams");
    plat::Sleep(100);  // its pre-buffer

    void* object = nullptr;
    if (FAILED(plat::CoCreateInstance(kProxyClsid, nullptr, CLSCTX_INPROC_SERVER, kProxyClsid,
                                      &object)) ||
        !object) {
        std::printf("FAIL CoCreateInstance\n");
        return 1;
    }
    IASIO* d = static_cast<IASIO*>(object);
    d->init(nullptr);
    expect(d->setSampleRate(44100) == ASE_OK, "setSampleRate(44100)");

    // 1. The companion plays, and is killed: idle frames, one reset request.
    set_t killed = play(d, 20, [&] {
        companion.wait(0);  // killed outright
        expect(waitFor([] { return g_host.resets.load() > 0; }, 20000),
               "a reset request after the companion was killed");
        const uint64_t at = g_host.switches.load();
        waitFor([&] { return g_host.switches.load() >= at + 100; }, 20000);
        expect(g_host.resets.load() == 1,
               std::to_string(g_host.resets.load()) + " reset requests for one lost companion");
    });
    expect(killed.mode == "dsd" && killed.rate == 2822400,
           "the companion's DSD64 reached the DAC: " + killed.mode);
    expect(killed.loud > 0, "the companion's tone in the recording");
    expect(killed.idle_tail >= 4096, "idle frames after the companion died (" +
                                         std::to_string(killed.idle_tail) + " idle bytes)");

    // 2. The host's reset: its own audio plays.
    set_t fallback = play(d, 20);
    expect(fallback.mode == "pcm" && fallback.rate == 44100,
           "the host's own PCM after the reset: " + fallback.mode + " at " +
               std::to_string(fallback.rate));

    // 3. The companion is started again (it can make its objects: the dead one's are let go);
    // the host's next buffers take it. It goes on to DSD128 mono after a few seconds.
    kl_test::ChildProcess again;
    expect(again.start({"--companion", "60", "5", "5644800", "1"}), "the companion starts again");
    expect(waitFor(companionStreams, 20000), "the companion streams again");
    plat::Sleep(100);
    set_t back = play(d, 20, [&] {
        expect(waitFor([] { return g_host.resets.load() > 1; }, 30000),
               "a reset request when the companion changed its stream");
        const uint64_t at = g_host.switches.load();
        waitFor([&] { return g_host.switches.load() >= at + 50; }, 20000);
        expect(g_host.resets.load() == 2,
               std::to_string(g_host.resets.load()) + " reset requests after one change");
    });
    expect(back.mode == "dsd" && back.rate == 2822400 && back.loud > 0,
           "the companion taken again: " + back.mode + " at " + std::to_string(back.rate));
    expect(back.idle_tail >= 4096, "idle frames after the change");

    // 4. The next negotiation uses the new format.
    set_t changed = play(d, 20);
    expect(changed.mode == "dsd" && changed.rate == 5644800 && changed.loud > 0,
           "DSD128 after the change: " + changed.mode + " at " + std::to_string(changed.rate));

    const ULONG left = d->Release();
    expect(left == 0, "Release => " + std::to_string(left));
    again.wait(0);
    // The companion was killed, so nobody is left to remove its names; natively they would
    // outlive the test (on Windows they went with its last handle).
    for (const char* name : {kAccessMutexName, kControlMappingName, kDataMappingName})
        plat::nativeUnlinkNamed(name);
    // 5. A companion that hangs for three seconds without dying.
    hangingCompanion();
    plat::CoUninitialize();
    for (const std::string& f : g_failures) std::printf("FAIL %s\n", f.c_str());
    std::printf("companion through the proxy: %s\n", g_failures.empty() ? "PASS" : "FAIL");
    std::fflush(stdout);
    return g_failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--companion") == 0 ||
                     std::strcmp(argv[1], "--hanging-companion") == 0))
        return companionMain(argc, argv);
    return hostMain();
}
