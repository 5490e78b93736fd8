// The proxy's whole buffer switch against its period, split into the conversion and the rest.
//
// A CoASIO with the scripted base device behind it (tests/driver/fake_base_driver), 8 output
// channels of 44.1 kHz in 64-frame host buffers, the row DSD64 as DoP (a 176.4 kHz container
// of 32-bit LSB samples), type A in float (the row's converter 1) or double (5), on the lane
// kernel where the CPU has AVX2. Each iteration the device calls the proxy's
// switch for the next half as a base driver would (plainly, or with time info), the host
// writes a tone into its halves, the proxy converts and packs; then the engine's process
// alone converts the same half again. Reported as percent of the period (64 / 44100 s):
//   switch_pct      the whole buffer switch, the host's own writing included
//   conversion_pct  the engine's process alone
//   rest_pct        the difference: host dispatch, time info, packing, markers
//   max_pct         the longest switch seen
// The host's own work is 8 x 64 samples copied from a table. Pin to one core for steady
// figures: taskset -c 2 build/native-release/bench/bench_buffer_switch
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/co_asio.h"
#include "platform/platform.h"
#include "tests/driver/fake_base_driver.h"

namespace {

constexpr int32_t kChannels = 8;
constexpr int32_t kFrames = 64;
constexpr double kHostRate = 44100;
constexpr double kPeriod = kFrames / kHostRate;
constexpr uint64_t kToneFrames = kFrames * 69;  // a table the host walks through

fake_script_t deviceScript() {
    fake_script_t f;
    f.driver_name = "bench";
    f.error_text = "";
    f.inputs = 0;
    f.outputs = kChannels;
    f.input_latency = f.output_latency = 0;
    f.min_size = f.max_size = f.preferred_size = 256;
    f.granularity = 0;
    f.rate = kHostRate;
    f.max_rate = 1e9;
    f.clock_count = 0;
    f.position = 0;
    f.timestamp = 555;
    f.channel_type = ASIOSTInt32LSB;
    f.io_formats = true;
    f.make_halves = true;
    f.record_calls = false;
    return f;
}

// The host: a tone per channel into its halves, from a table made beforehand.
struct host_t {
    CoASIO* proxy = nullptr;
    std::vector<int32_t> tone[kChannels];
    uint64_t at = 0;
};
host_t g_host;

void hostSwitch(int32_t index, ASIOBool) {
    const asio_buffers_t& inp = g_host.proxy->proxy.inp;
    for (int32_t j = 0; j < inp.num_channels; ++j)
        std::memcpy(inp.buffer_infos[j].buffers[index], g_host.tone[j].data() + g_host.at,
                    sizeof(int32_t) * kFrames);
    g_host.at = (g_host.at + kFrames) % kToneFrames;
}
ASIOTime* hostTimeInfo(ASIOTime* t, int32_t index, ASIOBool direct) {
    benchmark::DoNotOptimize(t->timeInfo.samplePosition);
    hostSwitch(index, direct);
    return t;
}
void hostRate(ASIOSampleRate) {}
int32_t hostMessage(int32_t selector, int32_t value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioSupportsTimeInfo;
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

enum call_t { kPlain, kTimeInfo, kTimeInfoHostOnly };

// state.range(0): how the device calls and what the host takes (call_t);
// state.range(1): the row's converter (1: type A in float, 5: in double);
// state.range(2): paced (1 ms idle before each switch, as a stream leaves the core) or not.
void BM_BufferSwitch(benchmark::State& state) {
    const auto call = static_cast<call_t>(state.range(0));
    const auto converter = static_cast<int32_t>(state.range(1));
    const bool paced = state.range(2) != 0;

    HRESULT hr = E_FAIL;
    CoASIO* p = new CoASIO(nullptr, &hr);
    p->AddRef();
    auto* base = new FakeBaseDriver(deviceScript());
    base->AddRef();
    p->proxy.base_driver = p->proxy.driver = base;
    p->proxy.transition_seconds = 0;
    for (rate_config_t& r : p->proxy.config.settings.device_config)
        if (r.input_rate == 44100) r = {44100, 2822400, converter, 1, 2};  // DSD64 as DoP
    // As a host opens a driver: init first (the proxy refuses work before it), which asks the
    // device what it takes and loads the row of its current rate.
    if (p->init(nullptr) != ASIOTrue) {
        state.SkipWithError("init failed");
        p->Release();
        return;
    }
    g_host = host_t{};
    g_host.proxy = p;
    for (int32_t j = 0; j < kChannels; ++j) {
        g_host.tone[j].resize(kToneFrames);
        for (uint64_t i = 0; i < kToneFrames; ++i)
            g_host.tone[j][i] = int32_t(std::lround(
                1e9 * std::sin(6.283185307179586 * 1000.0 * (j + 1) * double(i) / kHostRate)));
    }

    ASIOBufferInfo infos[kChannels] = {};
    for (int32_t j = 0; j < kChannels; ++j) infos[j].channelNum = j;
    // Every host gives the plain switch; one that takes time info gives that as well.
    ASIOCallbacks host{hostSwitch, hostRate, hostMessage, call == kPlain ? nullptr : hostTimeInfo};
    const char* failed = nullptr;
    if (p->setSampleRate(kHostRate) != ASE_OK) failed = "setSampleRate";
    else if (p->createBuffers(infos, kChannels, kFrames, &host) != ASE_OK) failed = "createBuffers";
    else if (p->proxy.decision.out_mode != kOutPacked || !p->proxy.cnv2dsd.isActive() ||
             p->proxy.out.buffer_size != 4 * kFrames)
        failed = "the route (not PCM into DoP)";
    else if (p->start() != ASE_OK) failed = "start";
    if (failed) {
        char message[124] = {};
        p->getErrorMessage(message);
        state.SkipWithError(
            (std::string("the proxy did not set up PCM into DoP: ") + failed + ": " + message)
                .c_str());
        p->disposeBuffers();
        p->Release();
        return;
    }
    cnv2dsd_t& engine = p->proxy.cnv2dsd;
    ASIOCallbacks& device = base->callbacks;

    using clock = std::chrono::steady_clock;
    double whole = 0, conversion = 0, longest = 0;
    int32_t index = 0;
    uint64_t position = 0;
    for (auto _ : state) {
        if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASIOTime t{};
        t.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
        asioFromU64(position, t.timeInfo.samplePosition);
        asioFromU64(777, t.timeInfo.systemTime);
        const auto t0 = clock::now();
        if (call == kTimeInfo) device.bufferSwitchTimeInfo(&t, index, ASIOFalse);
        else device.bufferSwitch(index, ASIOFalse);
        const auto t1 = clock::now();
        engine.process(index);
        const auto t2 = clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        whole += s;
        longest = std::max(longest, s);
        conversion += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(s);
        index ^= 1;
        position += 4 * kFrames;
    }
    const double n = double(state.iterations());
    state.counters["switch_pct"] = 100 * whole / n / kPeriod;
    state.counters["conversion_pct"] = 100 * conversion / n / kPeriod;
    state.counters["rest_pct"] = 100 * (whole - conversion) / n / kPeriod;
    state.counters["max_pct"] = 100 * longest / kPeriod;

    p->stop();
    p->disposeBuffers();
    p->Release();
}
BENCHMARK(BM_BufferSwitch)
    ->ArgNames({"call", "converter", "paced"})
    ->Args({kPlain, 1, 0})
    ->Args({kTimeInfo, 1, 0})
    ->Args({kTimeInfoHostOnly, 1, 0})
    ->Args({kPlain, 5, 0})
    ->Args({kTimeInfo, 5, 0})
    ->Args({kPlain, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // An empty hive and named objects of our own: nothing of an installed setup is read, and
    // a companion streaming on the machine is not found.
    unsetenv("KESTREL_REGISTRY");
    setenv("KESTREL_NAMESPACE", ("kl_bench_switch_" + std::to_string(getpid())).c_str(), 1);
    plat::CoInitialize(nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    plat::CoUninitialize();
    return 0;
}
