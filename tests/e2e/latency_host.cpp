// The latency a host is told, against the delay the virtual DAC measures: the host writes one
// pulse at a known position of its stream, the DAC finds it in what it played (MeasureDelay)
// and says at which of its frames it left the device. The delay from the host's position to
// there, in host frames, must be what getLatencies tells as the output latency (the delay from
// the buffer switch that hands over a half to the sound at the output, the device's own latency
// included), within one host frame, on every route; and inside the callback getSamplePosition
// and the time info must tell the same position.
//   kl_latency_host            checks every route, prints PASS/FAIL lines
//   kl_latency_host --table    prints the markdown table of the guide (figures NAME latency)
// Run in a folder of its own; expects kestrel_link and kestrel_vdac registered and
// kestrel_vdac chosen as base device.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "config/driver_settings.h"
#include "platform/platform.h"
#include "tools/common/json_read.h"

namespace {

constexpr char kVdacKey[] = "SOFTWARE\\kestrel_vdac";
constexpr char kSummary[] = "latency_summary.json";
// {A28D4E39-087D-47DD-A913-7AC27E29A860}
constexpr CLSID kProxyClsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};

struct route_t {
    const char* name;
    double host_rate;
    bool host_dsd;          // the host sends native DSD (one-bit frames)
    rate_config_t row;      // the device table's row for the host's rate
    int32_t filter;         // kUpsamplingLinear or kUpsamplingSinc
    bool dac_dsd;           // the DAC takes native DSD
    int32_t host_size;      // frames per half
    int32_t extra_latency;  // device frames the DAC says it takes beyond its buffer
};

// clang-format off
const route_t kRoutes[] = {
    {"PCM through", 44100, false, {44100, 0, 0, 0, 0}, kUpsamplingLinear, false, 512, 0},
    {"PCM to DoP DSD64, linear", 44100, false, {44100, 2822400, 1, 1, 2}, kUpsamplingLinear, false, 512, 0},
    {"PCM to DoP DSD64, steep", 44100, false, {44100, 2822400, 1, 1, 2}, kUpsamplingSinc, false, 512, 0},
    {"PCM to native DSD64, linear", 44100, false, {44100, 2822400, 1, 1, 1}, kUpsamplingLinear, true, 512, 0},
    {"PCM to native DSD128, steep", 44100, false, {44100, 5644800, 1, 1, 1}, kUpsamplingSinc, true, 512, 0},
    {"PCM 48k to DoP DSD128, steep", 48000, false, {48000, 5644800, 1, 1, 2}, kUpsamplingSinc, false, 512, 0},
    {"DSD64 to native DSD128", 2822400, true, {2822400, 5644800, 1, 1, 1}, kUpsamplingLinear, true, 4096, 0},
    {"DSD128 to native DSD256", 5644800, true, {5644800, 11289600, 1, 1, 1}, kUpsamplingLinear, true, 8192, 0},
    {"DSD64 as DoP", 2822400, true, {2822400, 0, 0, 0, 2}, kUpsamplingLinear, false, 4096, 0},
    {"PCM to DoP DSD64, device latency +100", 44100, false, {44100, 2822400, 1, 1, 2}, kUpsamplingLinear, false, 512, 100},
};
// clang-format on

// ------------------------------------------------------------------ the host

struct host_t {
    IASIO* driver = nullptr;
    const route_t* route = nullptr;
    ASIOBufferInfo infos[2] = {};
    std::atomic<uint64_t> switches{0};
    // The pulse goes into the half of this switch.
    uint64_t pulse_switch = 6;
    int32_t pulse_offset = 123;  // frames into the half (DSD: a byte boundary, below)
    double pulse_position = -1;  // host frames since start, from the time info
    std::atomic<uint64_t> position_mismatches{0};
};
host_t g_host;

void fill(int32_t index, const ASIOTime* t) {
    host_t& h = g_host;
    const uint64_t n = h.switches.load();
    const int32_t size = h.route->host_size;
    const uint64_t told = t ? asioToU64(t->timeInfo.samplePosition) : 0;
    // Inside the callback the position is the one its time info carries.
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    if (!t || h.driver->getSamplePosition(&pos, &stamp) != ASE_OK || asioToU64(pos) != told)
        ++h.position_mismatches;
    for (const ASIOBufferInfo& b : h.infos) {
        auto* half = static_cast<uint8_t*>(b.buffers[index]);
        if (!half) continue;
        if (h.route->host_dsd) {
            std::memset(half, 0x69, static_cast<size_t>(size) / 8);
            if (n == h.pulse_switch) {
                // 32 one-bit samples of +1 from byte offset/8 on: centred 15.5 samples in.
                const size_t at = static_cast<size_t>(h.pulse_offset) / 8;
                std::memset(half + at, 0xFF, 4);
            }
        } else {
            auto* s = reinterpret_cast<int32_t*>(half);
            for (int32_t i = 0; i < size; ++i) s[i] = 0;
            if (n == h.pulse_switch) s[h.pulse_offset] = 1 << 30;  // half of full scale
        }
    }
    if (n == h.pulse_switch) {
        const double into = h.route->host_dsd ? (h.pulse_offset / 8) * 8 + 15.5 : h.pulse_offset;
        h.pulse_position = static_cast<double>(told) + into;
    }
    h.switches.fetch_add(1);
}

void bufferSwitch(int32_t index, ASIOBool) { fill(index, nullptr); }
ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    fill(index, params);
    return params;
}
void sampleRateDidChange(ASIOSampleRate) {}
int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioSupportsTimeInfo ? 1 : 0;
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

// ------------------------------------------------------------------ one route

struct outcome_t {
    std::string failure;  // empty: measured
    double ratio = 0;
    double measured = 0;  // host frames from the pulse's position to the output
    int32_t told = 0;     // getLatencies' output latency
    int32_t device_latency = 0;
    uint64_t mismatches = 0;
};

bool setDword(HKEY key, const char* name, DWORD v) {
    return plat::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                sizeof v) == ERROR_SUCCESS;
}

bool configure(const route_t& r, uint64_t device_frames, int32_t device_size) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyExA(HKEY_CURRENT_USER, kVdacKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok =
        setDword(key, "Clock", 1) && setDword(key, "DsdEnabled", r.dac_dsd ? 1 : 0) &&
        setDword(key, "LengthLimit", static_cast<DWORD>(device_frames)) &&
        setDword(key, "MeasureDelay", 1) &&
        setDword(key, "OutputLatency",
                 static_cast<DWORD>(r.extra_latency ? device_size + r.extra_latency : 0)) &&
        plat::RegSetValueExA(key, "SummaryPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(kSummary),
                             sizeof kSummary) == ERROR_SUCCESS;
    for (const char* name : {"SizeChangeAfter", "FailInit", "FailCreateBuffers", "FailStart",
                             "VanishAfter", "ResetAfter", "DopUnpack", "InputLatency"})
        ok = ok && setDword(key, name, 0);
    ok = ok && plat::RegSetValueExA(key, "RecordPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(""),
                                    1) == ERROR_SUCCESS;
    plat::RegCloseKey(key);
    driver_settings_t settings;
    settings.reset_device_config();
    for (rate_config_t& row : settings.device_config)
        if (row.input_rate == r.row.input_rate) row = r.row;
    settings.transition_time = 0;
    settings.upsampling_filter = r.filter;
    return ok && settings.save_device_config() && settings.save_transition_time() &&
           settings.save_upsampling_filter();
}

outcome_t measure(const route_t& r) {
    outcome_t o;
    std::remove(kSummary);
    // The DAC's frames for 16 host halves; the pulse is in the seventh.
    const uint64_t host_frames = 16 * static_cast<uint64_t>(r.host_size);
    // Device frames per host frame, as the routes go (the DAC's rate over the host's).
    double device_rate = r.host_rate;
    if (r.row.dsd_mode == kRowDsdNative && r.row.output_rate > 0)
        device_rate =
            r.row.output_rate * (std::fmod(r.host_rate, 48000) == 0 ? 48000.0 / 44100 : 1);
    else if (r.row.dsd_mode == kRowDsdDop)
        device_rate =
            (r.row.output_rate > 0
                 ? r.row.output_rate * (std::fmod(r.host_rate, 48000) == 0 ? 48000.0 / 44100 : 1)
                 : r.host_rate) /
            16;
    const double ratio = device_rate / r.host_rate;
    const auto device_size = static_cast<int32_t>(r.host_size * ratio);
    if (!configure(r, static_cast<uint64_t>(host_frames * ratio), device_size)) {
        o.failure = "cannot write the settings";
        return o;
    }
    void* object = nullptr;
    if (FAILED(plat::CoCreateInstance(kProxyClsid, nullptr, CLSCTX_INPROC_SERVER, kProxyClsid,
                                      &object)) ||
        !object) {
        o.failure = "CoCreateInstance failed";
        return o;
    }
    IASIO* d = static_cast<IASIO*>(object);
    g_host.driver = d;
    g_host.route = &r;
    g_host.switches = 0;
    g_host.pulse_position = -1;
    g_host.position_mismatches = 0;
    g_host.pulse_offset = r.host_dsd ? 1024 : 123;
    d->init(nullptr);
    if (r.host_dsd) {
        ASIOIoFormat f{};
        f.FormatType = kASIODSDFormat;
        if (d->future(kAsioSetIoFormat, &f) != ASE_SUCCESS) o.failure = "kAsioSetIoFormat(DSD)";
    }
    if (o.failure.empty() && d->setSampleRate(r.host_rate) != ASE_OK) o.failure = "setSampleRate";
    for (int32_t j = 0; j < 2; ++j) g_host.infos[j] = {ASIOFalse, j, {nullptr, nullptr}};
    ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    if (o.failure.empty() && d->createBuffers(g_host.infos, 2, r.host_size, &callbacks) != ASE_OK)
        o.failure = "createBuffers";
    int32_t in = 0;
    if (o.failure.empty() && d->getLatencies(&in, &o.told) != ASE_OK) o.failure = "getLatencies";
    if (o.failure.empty() && d->start() != ASE_OK) o.failure = "start";
    if (o.failure.empty()) {
        for (int waited = 0; waited < 20000 && g_host.switches.load() < 15; ++waited)
            plat::Sleep(1);
        plat::Sleep(20);  // the DAC's length limit ends the callbacks
        d->stop();
        d->disposeBuffers();
    }
    d->Release();
    g_host.driver = nullptr;
    if (!o.failure.empty()) return o;
    const nlohmann::json json = readJson(kSummary);
    if (!jsonFlag(json, "/delay/measured")) {
        o.failure = "the DAC found no pulse";
        return o;
    }
    o.ratio = jsonNumber(json, "/sample_rate") / r.host_rate;
    o.device_latency = device_size + r.extra_latency;
    o.measured = jsonNumber(json, "/delay/position") / o.ratio - g_host.pulse_position;
    o.mismatches = g_host.position_mismatches.load();
    return o;
}

std::string fixed(double v, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool table = argc > 1 && std::strcmp(argv[1], "--table") == 0;
    plat::CoInitialize(nullptr);
    int failed = 0;
    if (table) {
        std::printf(
            "| route | host frames per half | device's own latency (device frames) | "
            "measured delay (host frames) | getLatencies output |\n");
        std::printf("|---|---|---|---|---|\n");
    }
    for (const route_t& r : kRoutes) {
        const outcome_t o = measure(r);
        const bool ok =
            o.failure.empty() && std::fabs(o.measured - o.told) <= 1.0 && o.mismatches == 0;
        if (!ok) ++failed;
        if (table) {
            std::printf("| %s | %d | %d | %s | %d |\n", r.name, r.host_size, o.device_latency,
                        o.failure.empty() ? fixed(o.measured, 1).c_str() : o.failure.c_str(),
                        o.told);
            continue;
        }
        std::printf("%s %s: measured %s host frames, told %d", ok ? "PASS" : "FAIL", r.name,
                    fixed(o.measured, 2).c_str(), o.told);
        if (!o.failure.empty()) std::printf(" (%s)", o.failure.c_str());
        if (o.mismatches)
            std::printf(" (%llu callbacks told another position than their time info)",
                        static_cast<unsigned long long>(o.mismatches));
        std::printf("\n");
    }
    if (!table)
        std::printf("%d of %d latency routes failed\n", failed,
                    static_cast<int>(sizeof kRoutes / sizeof kRoutes[0]));
    std::fflush(stdout);
    plat::CoUninitialize();
    return failed ? 1 : 0;
}
