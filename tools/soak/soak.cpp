// kl_soak: many start/stop cycles and many switches between PCM and DoP, through kestrel_link
// into the virtual DAC, and what the DAC made of them: DoP marker breaks and invalid frames,
// and frames that were not silent in the first and last half of each run (a click there is
// what a listener hears of a careless start or stop).
//   kl_soak [--cycles N] [--switches N] [--buffers N] [--transition INDEX]
// Run in a folder of its own: it writes the DAC's summaries there. Expects kestrel_link and
// kestrel_vdac registered and kestrel_vdac chosen as base device; it sets the DAC's settings
// and the proxy's device table itself.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asio/asio.h"
#include "config/driver_settings.h"
#include "platform/platform.h"
#include "tools/common/cli.h"
#include "tools/common/json_read.h"

namespace {

constexpr char kVdacKey[] = "SOFTWARE\\kestrel_vdac";
constexpr char kSummary[] = "soak_summary.json";
// {A28D4E39-087D-47DD-A913-7AC27E29A860}
constexpr CLSID kProxyClsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};
constexpr int32_t kHostSize = 512;
constexpr int32_t kChannels = 2;
// DoP at 44100 (the DAC gets 176400 Hz PCM with markers); 48000 has no row and passes as PCM.
constexpr double kDopRate = 44100, kPcmRate = 48000, kDopRatio = 4;
constexpr double kDeviceDopRate = kDopRate * kDopRatio;

// ------------------------------------------------------------------ the host

// A player that plays a tone, with silence in the first and the last half the device plays
// of each run: what the DAC then hears at the edges that is not silent is the driver's.
struct host_t {
    ASIOBufferInfo infos[kChannels] = {};
    int32_t size = kHostSize;
    uint64_t run_switches = 0;  // the host's calls in this run
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> resets{0};
    uint64_t phase = 0;
};
host_t* g_host = nullptr;

void fillHalf(host_t& h, int32_t index, bool loud) {
    for (int32_t j = 0; j < kChannels; ++j) {
        auto* s = static_cast<int32_t*>(h.infos[j].buffers[index]);
        if (!s) continue;
        for (int32_t i = 0; i < h.size; ++i)
            s[i] = loud ? static_cast<int32_t>(0.25 * 2147483647.0 *
                                               std::sin(0.03 * static_cast<double>(h.phase + i)))
                        : 0;
    }
    h.phase += static_cast<uint64_t>(h.size);
}

void bufferSwitch(int32_t index, ASIOBool) {
    host_t* h = g_host;
    if (!h) return;
    const uint64_t k = h->switches.load();
    // The device plays the prefilled half first and never the half of the last call: the
    // call before the last fills the last half it plays.
    fillHalf(*h, index, k + 2 < h->run_switches);
    h->switches.fetch_add(1);
}
ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
    bufferSwitch(index, direct);
    return params;
}
void sampleRateDidChange(ASIOSampleRate) {}
int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported: return value == kAsioResetRequest ? 1 : 0;
    case kAsioResetRequest:
        if (g_host) ++g_host->resets;
        return 1;
    default: return 0;
    }
}

// ------------------------------------------------------------------ what the DAC said

struct tally_t {
    uint64_t runs = 0, frames = 0, dop_frames = 0, invalid = 0, breaks = 0;
    uint64_t start_frames = 0, start_non_idle = 0, end_frames = 0, end_non_idle = 0;
    uint64_t failures = 0;

    // One buffer set's summary; dop: the DAC must have found DoP in it, else plain PCM.
    void add(const nlohmann::json& summary, bool dop, uint64_t expected_frames) {
        if (!summary.is_object()) {
            ++failures;
            return;
        }
        frames += jsonCount(summary, "/frames");
        if (jsonCount(summary, "/frames") != expected_frames) ++failures;
        if (jsonText(summary, "/dop/scheme") != (dop ? "dop" : "none")) ++failures;
        const nlohmann::json& channels = jsonAt(summary, "/dop/channels");
        if (dop && channels.is_array()) {
            for (const nlohmann::json& channel : channels) {
                const uint64_t f = jsonCount(channel, "/frames");
                dop_frames += f;
                invalid += f - std::min(f, jsonCount(channel, "/valid_frames"));
                breaks += jsonCount(channel, "/marker_breaks");
            }
        }
        runs += jsonCount(summary, "/edges/runs");
        start_frames += jsonCount(summary, "/edges/start_frames");
        start_non_idle += jsonCount(summary, "/edges/start_non_idle");
        end_frames += jsonCount(summary, "/edges/end_frames");
        end_non_idle += jsonCount(summary, "/edges/end_non_idle");
    }
    void print(const char* what, uint64_t asked) const {
        std::printf(
            "%s: %llu asked, %llu runs, %llu frames; DoP: %llu frames, %llu invalid, "
            "%llu marker breaks; not silent: %llu of %llu frames at starts, %llu of "
            "%llu at ends; %llu failures\n",
            what, static_cast<unsigned long long>(asked), static_cast<unsigned long long>(runs),
            static_cast<unsigned long long>(frames), static_cast<unsigned long long>(dop_frames),
            static_cast<unsigned long long>(invalid), static_cast<unsigned long long>(breaks),
            static_cast<unsigned long long>(start_non_idle),
            static_cast<unsigned long long>(start_frames),
            static_cast<unsigned long long>(end_non_idle),
            static_cast<unsigned long long>(end_frames), static_cast<unsigned long long>(failures));
    }
};

// ------------------------------------------------------------------ the runs

bool setDword(HKEY key, const char* name, DWORD v) {
    return plat::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                sizeof v) == ERROR_SUCCESS;
}

bool configure(uint64_t limit, int32_t transition) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyExA(HKEY_CURRENT_USER, kVdacKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const std::string summary = kSummary;
    bool ok = setDword(key, "Clock", 1) && setDword(key, "DsdEnabled", 0) &&
              setDword(key, "LengthLimit", static_cast<DWORD>(limit)) &&
              plat::RegSetValueExA(key, "SummaryPath", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(summary.c_str()),
                                   static_cast<DWORD>(summary.size() + 1)) == ERROR_SUCCESS;
    for (const char* fault : {"SizeChangeAfter", "FailInit", "FailCreateBuffers", "FailStart",
                              "VanishAfter", "ResetAfter"})
        ok = ok && setDword(key, fault, 0);
    plat::RegCloseKey(key);
    driver_settings_t settings;
    settings.reset_device_config();
    for (rate_config_t& r : settings.device_config)
        if (r.input_rate == 44100) r = rate_config_t{44100, 2822400, 1, 1, 2};
    settings.transition_time = transition;
    return ok && settings.save_device_config() && settings.save_transition_time();
}

bool waitFor(const std::atomic<uint64_t>& n, uint64_t want) {
    for (int waited = 0; waited < 30000; ++waited) {
        if (n.load() >= want) return true;
        plat::Sleep(1);
    }
    return false;
}

struct soak_t {
    IASIO* d = nullptr;
    host_t host;
    uint64_t limit = 0;  // device frames per run
    double transition = 0;
    bool last_dop = false;  // the output of the previous start in this process
    bool first = true;
    ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    uint64_t failures = 0;

    bool check(bool ok, const char* what) {
        if (!ok) {
            ++failures;
            std::printf("  failed: %s\n", what);
        }
        return ok;
    }

    bool create(double rate) {
        if (!check(d->setSampleRate(rate) == ASE_OK, "setSampleRate")) return false;
        for (int32_t j = 0; j < kChannels; ++j) host.infos[j] = {ASIOFalse, j, {nullptr, nullptr}};
        return check(d->createBuffers(host.infos, kChannels, host.size, &callbacks) == ASE_OK,
                     "createBuffers");
    }

    // One run to the DAC's length limit. The proxy plays silence instead of calling the
    // host while a transition lasts after a change of output: those halves are not the
    // host's.
    void run(bool dop) {
        const double ratio = dop ? kDopRatio : 1;
        const uint64_t device_half = static_cast<uint64_t>(host.size * ratio);
        uint64_t silent = 0;
        if (dop && transition > 0 && (first || !last_dop)) {
            double left = transition;
            do {
                left -= static_cast<double>(device_half) / kDeviceDopRate;
                ++silent;
            } while (left >= 0);
            // The silence ends with a half 1: the host's first switch is half 0.
            silent += silent % 2;
        }
        first = false;
        last_dop = dop;
        host.run_switches = limit / device_half - silent;
        host.switches = 0;
        fillHalf(host, 0, false);  // the host's prefill: silence
        fillHalf(host, 1, false);
        if (!check(d->start() == ASE_OK, "start")) return;
        check(waitFor(host.switches, host.run_switches), "the run's buffer switches");
        plat::Sleep(2);
        check(host.switches.load() == host.run_switches, "no switch past the DAC's length");
        check(d->stop() == ASE_OK, "stop");
    }

    nlohmann::json dispose() {
        std::remove(kSummary);
        check(d->disposeBuffers() == ASE_OK, "disposeBuffers");
        return readJson(kSummary);
    }
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t cycles = 20, switches = 20, buffers = 8;
    int transition = 1;
    CLI::App app(
        "Start/stop cycles and switches between PCM and DoP through kestrel_link into the "
        "virtual DAC, and what the DAC made of them. Run it in a folder of its own, with "
        "kestrel_link and kestrel_vdac registered and kestrel_vdac chosen as base device.",
        "kl_soak");
    kl_cli::style(app);
    app.add_option("--cycles", cycles, "start/stop cycles in one DoP buffer set (default 20)")
        ->type_name("N")
        ->check(kl_cli::within(0, 1e7));
    app.add_option("--switches", switches, "runs alternating between PCM and DoP (default 20)")
        ->type_name("N")
        ->check(kl_cli::within(0, 1e7));
    app.add_option("--buffers", buffers, "DoP device buffers per run, at least 4 (default 8)")
        ->type_name("N")
        ->check(kl_cli::within(4, 1e5));
    app.add_option("--transition", transition,
                   "the proxy's transition time index 0..10 (default 1: 0.01 s)")
        ->type_name("INDEX")
        ->check(kl_cli::within(0, 10));
    if (const int code = kl_cli::parse(app, argc, argv); code >= 0) return code;
    const int32_t transition_index = transition;
    soak_t soak;
    soak.limit = buffers * kHostSize * static_cast<uint64_t>(kDopRatio);
    soak.transition = transition_times[transition_index];
    if (!configure(soak.limit, transition_index)) {
        std::fprintf(stderr, "kl_soak: cannot write the settings\n");
        return 1;
    }
    plat::CoInitialize(nullptr);
    void* object = nullptr;
    if (FAILED(plat::CoCreateInstance(kProxyClsid, nullptr, CLSCTX_INPROC_SERVER, kProxyClsid,
                                      &object)) ||
        !object) {
        std::fprintf(stderr, "kl_soak: kestrel_link cannot be created\n");
        return 1;
    }
    soak.d = static_cast<IASIO*>(object);
    g_host = &soak.host;
    soak.d->init(nullptr);

    // Start and stop, again and again, in one DoP buffer set.
    tally_t cycled;
    const uint64_t n_cycles = cycles;
    if (n_cycles && soak.create(kDopRate)) {
        for (uint64_t i = 0; i < n_cycles && soak.failures < 10; ++i) soak.run(true);
        cycled.add(soak.dispose(), true, n_cycles * soak.limit);
    }
    // PCM and DoP by turns, each a buffer set of its own with one run.
    tally_t dop_runs, pcm_runs;
    const uint64_t n_switches = switches;
    for (uint64_t i = 0; i < n_switches && soak.failures < 10; ++i) {
        const bool dop = i % 2 == 1;
        if (!soak.create(dop ? kDopRate : kPcmRate)) break;
        soak.run(dop);
        (dop ? dop_runs : pcm_runs).add(soak.dispose(), dop, soak.limit);
    }
    const ULONG left = soak.d->Release();
    g_host = nullptr;
    soak.check(left == 0, "Release");
    soak.check(soak.host.resets.load() == 0, "no reset request");

    cycled.print("start/stop cycles (DoP)", n_cycles);
    dop_runs.print("switches, DoP runs", n_switches / 2);
    pcm_runs.print("switches, PCM runs", n_switches - n_switches / 2);
    // What the proxy answers for: every DoP frame valid and unbroken across starts, stops
    // and switches; PCM passed through silent where the host was; a DoP start after PCM
    // silent for the transition.
    const uint64_t faults = soak.failures + cycled.failures + dop_runs.failures +
                            pcm_runs.failures + cycled.invalid + cycled.breaks + dop_runs.invalid +
                            dop_runs.breaks + pcm_runs.start_non_idle + pcm_runs.end_non_idle +
                            (soak.transition > 0 ? dop_runs.start_non_idle : 0);
    std::printf("soak: %s\n", faults ? "FAIL" : "PASS");
    std::fflush(stdout);
    plat::CoUninitialize();
    return faults ? 1 : 0;
}
