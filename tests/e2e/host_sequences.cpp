// Host call sequences as real hosts order them, each played through kestrel_link into the
// virtual DAC: what the DAC received (mode, rate, DoP check, frame counts) and what the host
// was told. The driver is found in the registry and created through COM like any driver;
// the table runs natively and, with the real DLL, under Wine. Every call goes through a
// hand-written table of the slots with the conventions of 32-bit Windows hosts
// (iasio_vtable.h), and the callbacks are plain C functions, as in a host of another compiler.
//   kl_host_sequences            (run in a folder of its own: it writes its summaries there)
// Expects kestrel_link and kestrel_vdac registered and kestrel_vdac chosen as base device.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio.h"
#include "tests/e2e/iasio_vtable.h"
#include "config/driver_settings.h"
#include "platform/platform.h"
#include "tools/common/json_read.h"
#include "tools/common/read_text.h"
#include "tools/vdac/vdac_api.h"

namespace {

constexpr char kVdacKey[] = "SOFTWARE\\kestrel_vdac";
// {A28D4E39-087D-47DD-A913-7AC27E29A860}
constexpr CLSID kProxyClsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};

// ------------------------------------------------------------------ the host

struct host_t {
    vtable_asio_t* driver = nullptr;
    int32_t size = 0;
    int32_t channels = 2;
    bool time_info = false;          // answers yes to kAsioSupportsTimeInfo
    bool dispose_in_switch = false;  // calls disposeBuffers from inside one switch
    ASIOError dispose_in_switch_result = ASE_OK;
    ASIOBufferInfo infos[4] = {};
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> plain_calls{0};
    std::atomic<uint64_t> time_calls{0};
    std::atomic<uint64_t> position_errors{0};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> after_release{0};
    std::atomic<bool> released{false};
    bool dop = false;             // sends DoP of a known pattern instead of a sine
    bool check_position = false;  // asks getSamplePosition inside each callback
    std::atomic<uint64_t> position_mismatches{0};
    // getSamplePosition from inside the switch, as many hosts ask: the lead over the host's
    // own frames (in halves) must stay the same for the whole run.
    bool ask_position = false;
    std::atomic<int64_t> position_lead{-1};
};
host_t* g_host = nullptr;

// The DSD bytes a DoP host sends: byte k of a channel's stream, a pattern no modulator makes.
uint8_t dopPayload(uint64_t k, int32_t channel) {
    return static_cast<uint8_t>(k * 37 + static_cast<uint64_t>(channel) * 101 + 11);
}

void onSwitch(int32_t index, const ASIOTime* t) {
    host_t* h = g_host;
    if (!h) return;
    if (h->released.load()) ++h->after_release;
    const uint64_t n = h->switches.load();
    if (t && asioToU64(t->timeInfo.samplePosition) != n * static_cast<uint64_t>(h->size))
        ++h->position_errors;
    if (h->check_position) {
        // Inside the callback the position is the one this half's time info carries (the
        // host's frames before it), with the same time stamp.
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        if (h->driver->getSamplePosition(&pos, &stamp) != ASE_OK ||
            asioToU64(pos) != n * static_cast<uint64_t>(h->size) ||
            (t && (t->timeInfo.flags & kSystemTimeValid) &&
             asioToU64(stamp) != asioToU64(t->timeInfo.systemTime)))
            ++h->position_mismatches;
    }
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    if (h->ask_position && h->driver->getSamplePosition(&pos, &stamp) == ASE_OK) {
        const uint64_t p = asioToU64(pos), size = static_cast<uint64_t>(h->size);
        const int64_t lead = static_cast<int64_t>(p / size) - static_cast<int64_t>(n);
        int64_t known = -1;
        if (h->position_lead.compare_exchange_strong(known, lead)) known = lead;
        if (p % size != 0 || lead != known) ++h->position_errors;
    }
    for (int32_t j = 0; j < h->channels; ++j) {
        auto* s = static_cast<int32_t*>(h->infos[j].buffers[index]);
        if (!s) continue;
        for (int32_t i = 0; i < h->size; ++i) {
            const uint64_t f = n * static_cast<uint64_t>(h->size) + static_cast<uint64_t>(i);
            if (h->dop) {
                // 32-bit DoP: marker, the earlier DSD byte, the later one, a zero byte.
                const uint32_t marker = (f & 1) ? 0xFA : 0x05;
                s[i] = static_cast<int32_t>(marker << 24 | uint32_t{dopPayload(2 * f, j)} << 16 |
                                            uint32_t{dopPayload(2 * f + 1, j)} << 8);
            } else {
                // A quiet sine, so that the modulator has something to do.
                s[i] = static_cast<int32_t>(0.1 * 2147483647.0 *
                                            std::sin(0.05 * static_cast<double>(f)));
            }
        }
    }
    if (h->dispose_in_switch && n == 2) {
        h->dispose_in_switch = false;
        h->dispose_in_switch_result = h->driver->disposeBuffers();
    }
    h->switches.fetch_add(1);
}
// The callbacks record holds plain C functions.
void ASIO_CDECL bufferSwitch(int32_t index, ASIOBool) {
    if (g_host) ++g_host->plain_calls;
    onSwitch(index, nullptr);
}
ASIOTime* ASIO_CDECL bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    if (g_host) ++g_host->time_calls;
    onSwitch(index, params);
    return params;
}
void ASIO_CDECL sampleRateDidChange(ASIOSampleRate) {}
int32_t ASIO_CDECL asioMessage(int32_t selector, int32_t value, void*, double*) {
    host_t* h = g_host;
    if (!h) return 0;
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSupportsTimeInfo || value == kAsioResetRequest ||
                       value == kAsioBufferSizeChange
                   ? 1
                   : 0;
    case kAsioSupportsTimeInfo: return h->time_info ? 1 : 0;
    case kAsioResetRequest: ++h->resets; return 1;  // acted on by the host's own thread
    case kAsioBufferSizeChange: return 0;           // a reset request, please
    default: return 0;
    }
}

// ------------------------------------------------------------------ one case

struct result_t {
    std::vector<std::string> failures;
    void expect(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
    }
};

std::string num(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Faults the virtual DAC is asked to make (its settings of the same names).
struct faults_t {
    bool fail_init = false;
    int32_t fail_create_buffers = 0;  // an ASIO error code, 0: none
    int32_t fail_start = 0;
    uint64_t vanish_after = 0;  // buffer switches of a run
    uint64_t reset_after = 0;
};

struct case_t {
    const char* name;
    std::vector<rate_config_t> rows;  // the device table (rows not named are all zero)
    bool dac_dsd = false;             // the DAC takes native DSD
    uint64_t size_change_after = 0;   // the DAC announces a new size after this many frames
    bool time_info = false;
    // The host's calls up to createBuffers; returns what it concluded (or a failure).
    std::function<void(vtable_asio_t*, result_t&)> negotiate;
    int32_t host_size = 512;
    // recreate: on the first reset request the host stops, disposes, asks the sizes again
    // and makes new buffers, as hosts do, then plays on. vanish: the device falls silent
    // after its first buffers; the host's calls must still return.
    enum class ending_t {
        classic,
        release_running,
        dispose_from_switch,
        size_change,
        recreate,
        vanish,
        second_start,  // start again while running, then as classic
        questions      // a second thread of the host asks rates while streaming, then classic
    } ending = ending_t::classic;
    // What the DAC must have received.
    const char* mode;  // "pcm" or "dsd"
    double dac_rate;
    const char* scheme;  // DoP check: "none", "dop", ...
    double host_rate;    // what getSampleRate tells the host at the end
    faults_t faults = {};
    ASIOError create_result = ASE_OK;  // what the host is told
    ASIOError start_result = ASE_OK;
    // The host sends DoP; the DAC records what it got, whose DSD must be the host's bytes.
    bool host_dop = false;
    // The host compares getSamplePosition inside its callbacks with what it was told.
    bool check_position = false;
    // A request the driver must refuse at once, before it allocates anything.
    enum class request_t {
        good,
        no_callbacks,    // a null callbacks record
        no_switch,       // a record without a buffer switch of either kind
        missing_output,  // an output channel number the device does not have
        missing_input,   // an input channel number the device does not have
        absurd_size      // 2^30 frames
    } request = request_t::good;
    int32_t dac_buffer_min = 64;  // the DAC's smallest buffer (its BufferMin)
};

bool setDword(HKEY key, const char* name, DWORD v) {
    return plat::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                sizeof v) == ERROR_SUCCESS;
}
bool setText(HKEY key, const char* name, const std::string& v) {
    return plat::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>(v.size() + 1)) == ERROR_SUCCESS;
}

std::string recordingOf(const case_t& c) { return std::string("seq_") + c.name + ".dff"; }

// The DSD of a DSDIFF file, channel by channel: its "DSD " chunk, whose bytes interleave
// the channels.
std::vector<std::vector<uint8_t>> dsdiffChannels(const std::string& path, int32_t channels) {
    std::vector<std::vector<uint8_t>> out(static_cast<size_t>(channels));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    std::vector<uint8_t> file;
    uint8_t block[65536];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
        file.insert(file.end(), block, block + n);
    std::fclose(f);
    auto be64 = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v = v << 8 | file[at + i];
        return v;
    };
    for (size_t at = 16; at + 12 <= file.size();) {  // past "FRM8", its size and "DSD "
        const uint64_t size = be64(at + 4);
        if (size > file.size() - at - 12) break;
        if (std::memcmp(&file[at], "DSD ", 4) == 0) {
            for (uint64_t i = 0; i < size; ++i)
                out[i % static_cast<uint64_t>(channels)].push_back(file[at + 12 + i]);
            break;
        }
        at += 12 + size + (size & 1);
    }
    return out;
}

bool configure(const case_t& c, const std::string& summary, uint64_t limit) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyExA(HKEY_CURRENT_USER, kVdacKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    bool ok =
        setDword(key, "Clock", 1) && setDword(key, "DsdEnabled", c.dac_dsd ? 1 : 0) &&
        setDword(key, "LengthLimit", static_cast<DWORD>(limit)) &&
        setDword(key, "SizeChangeAfter", static_cast<DWORD>(c.size_change_after)) &&
        setDword(key, "SizeChangeTo", 8192) && setText(key, "SummaryPath", summary) &&
        setDword(key, "FailInit", c.faults.fail_init ? 1 : 0) &&
        setDword(key, "FailCreateBuffers", static_cast<DWORD>(c.faults.fail_create_buffers)) &&
        setDword(key, "FailStart", static_cast<DWORD>(c.faults.fail_start)) &&
        setDword(key, "VanishAfter", static_cast<DWORD>(c.faults.vanish_after)) &&
        setDword(key, "ResetAfter", static_cast<DWORD>(c.faults.reset_after)) &&
        setText(key, "RecordPath", c.host_dop ? recordingOf(c) : std::string()) &&
        setDword(key, "DopUnpack", c.host_dop ? 1 : 0) &&
        setDword(key, "BufferMin", static_cast<DWORD>(c.dac_buffer_min));
    plat::RegCloseKey(key);
    driver_settings_t settings;
    settings.reset_device_config();
    for (const rate_config_t& row : c.rows)
        for (rate_config_t& r : settings.device_config)
            if (r.input_rate == row.input_rate) r = row;
    settings.transition_time = 0;
    return ok && settings.save_device_config() && settings.save_transition_time();
}

bool waitFor(const std::function<bool()>& done, int max_ms = 20000) {
    for (int waited = 0; waited < max_ms; ++waited) {
        if (done()) return true;
        plat::Sleep(1);
    }
    return done();
}

vtable_asio_t* createDriver() {
    void* object = nullptr;
    if (FAILED(plat::CoCreateInstance(kProxyClsid, nullptr, CLSCTX_INPROC_SERVER, kProxyClsid,
                                      &object)))
        return nullptr;
    return vtable_asio_t::of(object);
}

result_t run(const case_t& c) {
    result_t r;
    const std::string summary = std::string("seq_") + c.name + ".json";
    std::remove(summary.c_str());
    // Long enough for a few dozen switches; the release case keeps the device running.
    constexpr uint64_t kHostFrames = 32 * 512;
    const double ratio = c.dac_rate / c.host_rate;
    const uint64_t device_frames = static_cast<uint64_t>(kHostFrames * ratio);
    const bool unlimited =
        c.ending == case_t::ending_t::release_running || c.ending == case_t::ending_t::questions;
    if (!configure(c, summary, unlimited ? 0 : device_frames)) {
        r.expect(false, "cannot write the settings");
        return r;
    }
    vtable_asio_t* d = createDriver();
    if (!d) {
        r.expect(false, "CoCreateInstance failed");
        return r;
    }
    host_t host;
    host.driver = d;
    host.time_info = c.time_info;
    host.size = c.host_size;
    host.dop = c.host_dop;
    host.check_position = c.check_position;
    host.ask_position = c.ending == case_t::ending_t::questions ||
                        c.ending == case_t::ending_t::second_start ||
                        c.ending == case_t::ending_t::release_running;
    g_host = &host;

    // A device whose init fails still gives the host a driver it can open the panel of;
    // what fails later says so with its code.
    r.expect(d->init(nullptr) == ASIOTrue, "init");
    c.negotiate(d, r);
    ASIOChannelInfo info{};
    r.expect(d->getChannelInfo(&info) == ASE_OK && info.type == ASIOSTInt32LSB,
             "getChannelInfo gives the host 32-bit PCM");
    for (int32_t j = 0; j < host.channels; ++j) host.infos[j] = {ASIOFalse, j, {nullptr, nullptr}};
    ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    ASIOCallbacks no_switch{nullptr, sampleRateDidChange, asioMessage, nullptr};
    ASIOCallbacks* record = &callbacks;
    int32_t size = host.size;
    using request_t = case_t::request_t;
    if (c.request == request_t::no_callbacks) record = nullptr;
    if (c.request == request_t::no_switch) record = &no_switch;
    if (c.request == request_t::missing_output) host.infos[1].channelNum = 64;
    if (c.request == request_t::missing_input) host.infos[1] = {ASIOTrue, 5, {nullptr, nullptr}};
    if (c.request == request_t::absurd_size) size = 1 << 30;
    const auto asked = std::chrono::steady_clock::now();
    const ASIOError created = d->createBuffers(host.infos, host.channels, size, record);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    r.expect(created == c.create_result, "createBuffers => " + num(created));
    if (c.request != request_t::good)
        std::printf("  %s: createBuffers answered %d after %lld ms\n", c.name, created,
                    static_cast<long long>(took.count()));
    if (created != ASE_OK) {
        char text[124] = {};
        d->getErrorMessage(text);
        r.expect(text[0] != 0, "an error text after a failed createBuffers");
        r.expect(d->start() != ASE_OK, "start without buffers is refused");
        plat::Sleep(20);
        r.expect(host.switches.load() == 0, "callbacks without buffers");
        const ULONG left = d->Release();
        r.expect(left == 0, "Release after a failed createBuffers => " + num(left));
        g_host = nullptr;
        return r;
    }
    // Armed before start, so that the device's thread sees it from its first switch on.
    host.dispose_in_switch = c.ending == case_t::ending_t::dispose_from_switch;
    const ASIOError started = d->start();
    r.expect(started == c.start_result, "start => " + num(started));
    if (started != ASE_OK) {
        plat::Sleep(20);
        r.expect(host.switches.load() == 0, "callbacks after a failed start");
        d->stop();  // some hosts stop whatever start said
        r.expect(d->disposeBuffers() == ASE_OK, "disposeBuffers after a failed start");
        r.expect(d->Release() == 0, "Release after a failed start");
        g_host = nullptr;
        return r;
    }
    uint64_t host_switches = kHostFrames / static_cast<uint64_t>(host.size);

    switch (c.ending) {
    case case_t::ending_t::second_start:
        r.expect(waitFor([&] { return host.switches.load() >= 4; }), "streaming");
        // Nothing restarts: the DAC's markers, the frame count and the positions go on.
        {
            const ASIOError again = d->start();
            r.expect(again == ASE_OK, "start while running => " + num(again));
        }
        r.expect(waitFor([&] { return host.switches.load() >= host_switches; }),
                 "the host was called " + num(host.switches.load()) + " times");
        plat::Sleep(20);
        break;
    case case_t::ending_t::questions: {
        r.expect(waitFor([&] { return host.switches.load() >= 4; }), "streaming");
        // The host's other thread asks while the device plays; its own thread waits.
        std::thread other([&] {
            for (int k = 0; k < 300; ++k) {
                for (double rate : {48000.0, 88200.0, 44100.0, 12345.0}) d->canSampleRate(rate);
                ASIOSampleRate rate = 0;
                d->getSampleRate(&rate);
                int32_t in = 0, out = 0;
                d->getLatencies(&in, &out);
            }
        });
        other.join();
        r.expect(waitFor([&] { return host.switches.load() >= host_switches; }),
                 "the host was called " + num(host.switches.load()) + " times");
        plat::Sleep(20);
        break;
    }
    case case_t::ending_t::classic:
        r.expect(waitFor([&] { return host.switches.load() >= host_switches; }),
                 "the host was called " + num(host.switches.load()) + " times");
        plat::Sleep(20);  // the DAC's length limit ends the callbacks
        break;
    case case_t::ending_t::dispose_from_switch:
        r.expect(waitFor([&] { return host.switches.load() >= host_switches; }),
                 "streaming went on after a refused dispose");
        plat::Sleep(20);
        r.expect(host.dispose_in_switch_result != ASE_OK,
                 "disposeBuffers from the buffer switch was refused");
        break;
    case case_t::ending_t::size_change:
        r.expect(waitFor([&] { return host.resets.load() > 0; }),
                 "the host was asked to reset after the device's size change");
        plat::Sleep(20);
        break;
    case case_t::ending_t::recreate: {
        r.expect(waitFor([&] { return host.resets.load() > 0; }),
                 "the device's reset request reached the host");
        // The host's reaction on its own thread: everything made again from the sizes the
        // driver tells it now.
        r.expect(d->stop() == ASE_OK, "stop for the reset");
        r.expect(d->disposeBuffers() == ASE_OK, "disposeBuffers for the reset");
        const uint64_t resets = host.resets.load();
        r.expect(resets == 1, "one request, " + num(static_cast<double>(resets)) + " resets");
        int32_t mn = 0, mx = 0, pref = 0, gran = 0;
        r.expect(d->getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK && pref > 0, "getBufferSize");
        host.size = c.size_change_after ? pref : host.size;
        r.expect(!c.size_change_after || pref == 8192 / static_cast<int32_t>(ratio),
                 "the host is told the device's new size: " + num(pref));
        host.switches = 0;
        host.plain_calls = 0;
        host.time_calls = 0;
        for (int32_t j = 0; j < host.channels; ++j)
            host.infos[j] = {ASIOFalse, j, {nullptr, nullptr}};
        r.expect(d->createBuffers(host.infos, host.channels, host.size, &callbacks) == ASE_OK,
                 "createBuffers after the reset");
        r.expect(d->start() == ASE_OK, "start after the reset");
        host_switches = c.size_change_after ? 2 : kHostFrames / static_cast<uint64_t>(host.size);
        r.expect(waitFor([&] { return host.switches.load() >= host_switches; }),
                 "the host was called " + num(static_cast<double>(host.switches.load())) +
                     " times after the reset");
        plat::Sleep(20);
        break;
    }
    case case_t::ending_t::vanish: {
        r.expect(waitFor([&] { return host.switches.load() >= c.faults.vanish_after; }),
                 "streaming before the device vanished");
        plat::Sleep(50);
        r.expect(
            host.switches.load() == c.faults.vanish_after,
            num(static_cast<double>(host.switches.load())) + " switches from a vanished device");
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        r.expect(d->getSamplePosition(&pos, &stamp) == ASE_OK,
                 "getSamplePosition of a vanished device");
        break;
    }
    case case_t::ending_t::release_running: {
        r.expect(waitFor([&] { return host.switches.load() >= 8; }), "streaming");
        // The host lets go while the device plays: no stop, no dispose.
        const ULONG left = d->Release();
        host.released = true;  // from here on, nothing may call
        r.expect(left == 0, "Release while streaming => " + num(left));
        plat::Sleep(30);
        r.expect(host.after_release.load() == 0,
                 num(host.after_release.load()) + " callbacks after Release returned");
        g_host = nullptr;
        const nlohmann::json json = readJson(summary);
        r.expect(json.is_object(), "the device was stopped and its buffers disposed");
        r.expect(jsonText(json, "/dop/scheme") == c.scheme,
                 "DoP check: " + jsonText(json, "/dop/scheme"));
        return r;
    }
    }

    ASIOSampleRate told = 0;
    r.expect(d->getSampleRate(&told) == ASE_OK && told == c.host_rate,
             "getSampleRate tells the host " + num(told));
    r.expect(d->stop() == ASE_OK, "stop");
    r.expect(d->disposeBuffers() == ASE_OK, "disposeBuffers");
    r.expect(d->Release() == 0, "Release");
    g_host = nullptr;

    const nlohmann::json json = readJson(summary);
    if (!json.is_object()) {
        r.expect(false, "no summary from the DAC");
        return r;
    }
    r.expect(jsonText(json, "/mode") == c.mode, "DAC mode " + jsonText(json, "/mode"));
    r.expect(jsonNumber(json, "/sample_rate") == c.dac_rate,
             "DAC rate " + jsonAt(json, "/sample_rate").dump());
    r.expect(jsonText(json, "/dop/scheme") == c.scheme,
             "DoP check: " + jsonText(json, "/dop/scheme"));
    if (std::strcmp(c.scheme, "none") != 0) {
        r.expect(jsonFlag(json, "/dop/dsd_rate_standard"),
                 "DSD rate " + jsonAt(json, "/dop/dsd_rate").dump() + " is not one a DAC plays");
        for (const char* ch : {"0", "1"}) {
            const std::string at = std::string("/dop/channels/") + ch;
            r.expect(jsonAt(json, at + "/frames").is_number() &&
                         jsonCount(json, at + "/frames") == jsonCount(json, at + "/valid_frames") &&
                         jsonAt(json, at + "/marker_breaks") == 0,
                     std::string("every DoP frame valid on channel ") + ch);
        }
    }
    const uint64_t dac_frames = jsonCount(json, "/frames");
    const uint64_t host_frames = host.switches.load() * static_cast<uint64_t>(host.size);
    const bool stale_at_end = c.ending == case_t::ending_t::size_change ||
                              (c.ending == case_t::ending_t::recreate && c.size_change_after);
    if (!stale_at_end) {
        r.expect(static_cast<double>(dac_frames) == ratio * static_cast<double>(host_frames),
                 "the DAC got " + num(static_cast<double>(dac_frames)) + " frames for " +
                     num(static_cast<double>(host_frames)) + " host frames");
    } else {
        r.expect(static_cast<double>(dac_frames) >= ratio * static_cast<double>(host_frames),
                 "the DAC played idle frames after the size change");
    }
    if (c.ending == case_t::ending_t::recreate && c.size_change_after)
        r.expect(jsonCount(json, "/buffer_size") == 8192,
                 "the DAC's new buffers: " + jsonAt(json, "/buffer_size").dump());
    if (c.check_position)
        r.expect(host.position_mismatches.load() == 0,
                 num(static_cast<double>(host.position_mismatches.load())) +
                     " callbacks were told another position than their time info");
    if (c.host_dop) {
        // What the host sent, byte for byte, once the half played before its first one.
        const auto got = dsdiffChannels(recordingOf(c), host.channels);
        const uint64_t sent = 2 * host_frames;
        for (int32_t j = 0; j < host.channels; ++j) {
            const std::vector<uint8_t>& g = got[static_cast<size_t>(j)];
            // The host's first bytes: somewhere in the first halves, after what played first.
            auto startsAt = [&](size_t at) {
                for (uint64_t k = 0; k < 32; ++k)
                    if (at + k >= g.size() || g[at + k] != dopPayload(k, j)) return false;
                return true;
            };
            size_t at = 0;
            while (at <= 8 * static_cast<size_t>(host.size) && !startsAt(at)) ++at;
            uint64_t same = 0;
            while (same < sent && at + same < g.size() && g[at + same] == dopPayload(same, j))
                ++same;
            // Everything from there on is the host's; the half it filled last is still in
            // the device's hands when the run ends.
            const uint64_t played = at < g.size() ? g.size() - at : 0;
            r.expect(same == played && same + 2 * static_cast<uint64_t>(host.size) >= sent,
                     "channel " + num(j) + ": " + num(static_cast<double>(same)) + " of " +
                         num(static_cast<double>(played)) + " DSD bytes played are the host's " +
                         "(it sent " + num(static_cast<double>(sent)) + ")");
        }
    }
    if (c.time_info) {
        r.expect(host.time_calls.load() == host.switches.load() && host.plain_calls.load() == 0,
                 "a time-info host got " + num(static_cast<double>(host.plain_calls.load())) +
                     " plain buffer switches");
        r.expect(host.position_errors.load() == 0, "time info positions in host frames");
    } else {
        r.expect(host.time_calls.load() == 0, "a host without time info got time info");
    }
    return r;
}

// ------------------------------------------------------------------ the table

constexpr rate_config_t kDop44{44100, 2822400, 1, 1, 2};
constexpr rate_config_t kNative44{44100, 2822400, 1, 1, 1};
constexpr rate_config_t kDop88{88200, 5644800, 1, 1, 2};
constexpr rate_config_t kNative88{88200, 5644800, 1, 1, 1};

void expectRc(result_t& r, ASIOError got, ASIOError want, const std::string& what) {
    r.expect(got == want, what + " => " + num(got) + ", not " + num(want));
}

void classic(vtable_asio_t* d, result_t& r) {
    int32_t in = 0, out = 0;
    r.expect(d->getChannels(&in, &out) == ASE_OK && out >= 2, "getChannels");
    int32_t mn, mx, pref, gran;
    r.expect(d->getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK, "getBufferSize");
    expectRc(r, d->canSampleRate(44100), ASE_OK, "canSampleRate(44100)");
    expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
    ASIOSampleRate rate = 0;
    r.expect(d->getSampleRate(&rate) == ASE_OK && rate == 44100, "getSampleRate " + num(rate));
}

// ------------------------------------------------------------------ the first minute

// The virtual DAC's changes of format and rate so far (every object of its module), asked
// of an object of our own.
std::pair<uint64_t, uint64_t> dacChanges(result_t& r) {
    void* object = nullptr;
    vdac_changes_t c{};
    const bool made = SUCCEEDED(
        plat::CoCreateInstance(kVdacClsid, nullptr, CLSCTX_INPROC_SERVER, kVdacClsid, &object));
    r.expect(made && vtable_asio_t::of(object)->future(kVdacGetChanges, &c) == ASE_SUCCESS,
             "the virtual DAC tells its changes");
    if (made) vtable_asio_t::of(object)->Release();
    return {c.format_changes, c.rate_changes};
}

// Everything a host may ask before it sets anything, none of it a change.
void askEverything(vtable_asio_t* d) {
    int32_t in = 0, out = 0, mn = 0, mx = 0, pref = 0, gran = 0;
    d->getChannels(&in, &out);
    d->getBufferSize(&mn, &mx, &pref, &gran);
    d->getLatencies(&in, &out);
    ASIOSampleRate rate = 0;
    d->getSampleRate(&rate);
    for (double r : {44100.0, 48000.0, 88200.0, 176400.0, 192000.0, 2822400.0, 44100.5})
        d->canSampleRate(r);
    ASIOChannelInfo info{};
    d->getChannelInfo(&info);
    for (int32_t selector : {kAsioCanDoIoFormat, kAsioGetIoFormat}) {
        for (int32_t type : {kASIODSDFormat, kASIOPCMFormat}) {
            ASIOIoFormat f{};
            f.FormatType = type;
            d->future(selector, &f);
        }
    }
    d->getSampleRate(&rate);
}

void questionsMoveNothing(vtable_asio_t* d, result_t& r) {
    const auto before = dacChanges(r);
    askEverything(d);
    const auto after = dacChanges(r);
    r.expect(after == before, "questions reached the device as " +
                                  num(double(after.first - before.first)) + " format and " +
                                  num(double(after.second - before.second)) + " rate changes");
}

void readsTheRate(vtable_asio_t* d, result_t& r) {
    ASIOSampleRate rate = 0;
    r.expect(d->getSampleRate(&rate) == ASE_OK && rate == 44100,
             "before any set the host's rate is the device's: " + num(rate));
}

void asksThenReads(vtable_asio_t* d, result_t& r) {
    expectRc(r, d->canSampleRate(44100), ASE_OK, "canSampleRate(44100)");
    readsTheRate(d, r);
}

// A native-DSD row at DSD64 times M and a host that reads the sizes before any rate: the
// device's DSD sizes (2048 ... 262144, preferred 32768 bits) in host frames.
template <int M> void dsdSizesBeforeAnyRate(vtable_asio_t* d, result_t& r) {
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    r.expect(d->getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK, "getBufferSize");
    const int32_t ratio = 64 * M;
    r.expect(mn == 2048 / ratio && mx == 262144 / ratio && pref == 32768 / ratio && gran == -1,
             "told " + num(mn) + " " + num(mx) + " " + num(pref) + " " + num(gran) +
                 ", not the device's DSD sizes over " + num(ratio));
    readsTheRate(d, r);
}

// The DSD format asked right after init is answered as after a rate call, and taken.
void dsdFormatBeforeAndAfterARate(vtable_asio_t* d, result_t& r) {
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    const ASIOError before = d->future(kAsioCanDoIoFormat, &f);
    expectRc(r, before, ASE_SUCCESS, "kAsioCanDoIoFormat(DSD) after init");
    expectRc(r, d->future(kAsioSetIoFormat, &f), ASE_SUCCESS, "kAsioSetIoFormat(DSD) after init");
    f.FormatType = kASIOFormatInvalid;
    expectRc(r, d->future(kAsioGetIoFormat, &f), ASE_SUCCESS, "kAsioGetIoFormat");
    r.expect(f.FormatType == kASIODSDFormat, "the host is in DSD: " + num(f.FormatType));
    f.FormatType = kASIOPCMFormat;
    expectRc(r, d->future(kAsioSetIoFormat, &f), ASE_SUCCESS, "kAsioSetIoFormat(PCM)");
    expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
    f.FormatType = kASIODSDFormat;
    expectRc(r, d->future(kAsioCanDoIoFormat, &f), before, "kAsioCanDoIoFormat(DSD) after a rate");
}

// A device that takes DSD only as DoP, whose DSD64 row packs DoP while the PCM rows play as
// they come: the DSD format is answered from the DSD rows and the device, and taken.
void dsdFormatFromTheDsdRows(vtable_asio_t* d, result_t& r) {
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    expectRc(r, d->future(kAsioCanDoIoFormat, &f), ASE_SUCCESS, "kAsioCanDoIoFormat(DSD)");
    expectRc(r, d->future(kAsioSetIoFormat, &f), ASE_SUCCESS, "kAsioSetIoFormat(DSD)");
    f.FormatType = kASIOFormatInvalid;
    expectRc(r, d->future(kAsioGetIoFormat, &f), ASE_SUCCESS, "kAsioGetIoFormat");
    r.expect(f.FormatType == kASIODSDFormat, "the host is in DSD: " + num(f.FormatType));
    ASIOSampleRate rate = 0;
    r.expect(d->getSampleRate(&rate) == ASE_OK && rate == 2822400, "DSD64: " + num(rate));
    ASIOChannelInfo info{};
    r.expect(d->getChannelInfo(&info) == ASE_OK && info.type == ASIOSTDSDInt8MSB1,
             "DSD channels: " + num(info.type));
    f.FormatType = kASIOPCMFormat;
    expectRc(r, d->future(kAsioSetIoFormat, &f), ASE_SUCCESS, "kAsioSetIoFormat(PCM)");
    expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
}

// A DAC whose smallest buffer (8 frames) is below the ratio (32 under DSD512 as DoP from
// 44.1 kHz): the host is told sizes it can make, the smallest at least one frame.
void smallestSizeItCanMake(vtable_asio_t* d, result_t& r) {
    expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    r.expect(d->getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK && mn == 1 && mx == 256 &&
                 pref == 32 && gran == -1,
             "told " + num(mn) + " " + num(mx) + " " + num(pref) + " " + num(gran));
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}},
                               {ASIOFalse, 1, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    expectRc(r, d->createBuffers(infos, 2, mn, &callbacks), ASE_OK, "createBuffers(minimum)");
    expectRc(r, d->disposeBuffers(), ASE_OK, "disposeBuffers");
}

template <int Rate> void setsRate(vtable_asio_t* d, result_t& r) {
    expectRc(r, d->setSampleRate(Rate), ASE_OK, "setSampleRate(" + num(Rate) + ")");
}

void refusesAFractionalRate(vtable_asio_t* d, result_t& r) {
    expectRc(r, d->canSampleRate(44100.5), ASE_NoClock, "canSampleRate(44100.5)");
    expectRc(r, d->setSampleRate(44100.5), ASE_NoClock, "setSampleRate(44100.5)");
    classic(d, r);
}

// A second driver object that is never given init: nothing is set, nothing made.
void refusesBeforeInit(vtable_asio_t* d, result_t& r) {
    vtable_asio_t* fresh = createDriver();
    r.expect(fresh != nullptr, "a second driver object");
    if (fresh) {
        const auto before = dacChanges(r);
        // Every command is refused, and the error text says why.
        expectRc(r, fresh->stop(), ASE_NotPresent, "stop before init");
        char text[124] = {};
        fresh->getErrorMessage(text);
        r.expect(std::strstr(text, "init") != nullptr,
                 "the error text names init: \"" + std::string(text) + "\"");
        expectRc(r, fresh->setSampleRate(44100), ASE_NotPresent, "setSampleRate before init");
        ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {nullptr, nullptr}},
                                   {ASIOFalse, 1, {nullptr, nullptr}}};
        ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage,
                                bufferSwitchTimeInfo};
        expectRc(r, fresh->createBuffers(infos, 2, 512, &callbacks), ASE_NotPresent,
                 "createBuffers before init");
        r.expect(!infos[0].buffers[0] && !infos[1].buffers[1], "halves handed out before init");
        r.expect(fresh->Release() == 0, "Release of the object without init");
        r.expect(dacChanges(r) == before, "the device was changed before init");
    }
    classic(d, r);
}

constexpr rate_config_t kNative44At(int32_t output_rate) { return {44100, output_rate, 1, 1, 1}; }

// clang-format off
const case_t kCases[] = {
    {"classic", {kDop44}, false, 0, false, classic, 512, case_t::ending_t::classic, "pcm", 176400,
     "dop", 44100},
    {"never_sets", {kDop44}, false, 0, false,
     [](vtable_asio_t* d, result_t& r) {
         ASIOSampleRate rate = 0;
         r.expect(d->getSampleRate(&rate) == ASE_OK && rate == 44100,
                  "before any set the host's rate is the device's: " + num(rate));
     },
     512, case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    {"ask_then_read", {kDop44}, false, 0, false,
     [](vtable_asio_t* d, result_t& r) {
         expectRc(r, d->canSampleRate(44100), ASE_OK, "canSampleRate(44100)");
         ASIOSampleRate rate = 0;
         r.expect(d->getSampleRate(&rate) == ASE_OK && rate == 44100,
                  "a question leaves the rate: " + num(rate));
     },
     512, case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    {"probes_every_rate", {kDop44}, false, 0, false,
     [](vtable_asio_t* d, result_t& r) {
         expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
         const double nan = std::numeric_limits<double>::quiet_NaN();
         const double inf = std::numeric_limits<double>::infinity();
         for (double rate : {0.0, -1.0, nan, inf, -inf})
             expectRc(r, d->canSampleRate(rate), ASE_NoClock, "canSampleRate(" + num(rate) + ")");
         // Rates without a row play as they come, where the DAC has them.
         for (double rate : {48000.0, 88200.0, 96000.0, 192000.0})
             expectRc(r, d->canSampleRate(rate), ASE_OK, "canSampleRate(" + num(rate) + ")");
         for (double rate : {32000.0, 12345.0})
             expectRc(r, d->canSampleRate(rate), ASE_NoClock, "canSampleRate(" + num(rate) + ")");
     },
     512, case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    {"probes_with_native_dsd", {kNative44}, true, 0, false,
     [](vtable_asio_t* d, result_t& r) {
         expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
         // PCM rates the DAC takes in PCM, answered without switching it out of DSD.
         for (double rate : {32000.0, 96000.0})
             expectRc(r, d->canSampleRate(rate), rate == 32000 ? ASE_NoClock : ASE_OK,
                      "canSampleRate(" + num(rate) + ")");
     },
     512, case_t::ending_t::classic, "dsd", 2822400, "none", 44100},
    {"native_then_dop_row", {kNative44, kDop88}, true, 0, false,
     [](vtable_asio_t* d, result_t& r) {
         expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
         expectRc(r, d->setSampleRate(88200), ASE_OK, "setSampleRate(88200)");
     },
     512, case_t::ending_t::classic, "pcm", 352800, "dop", 88200},
    {"dop_then_native_row", {kNative44, kDop88}, true, 0, false,
     [](vtable_asio_t* d, result_t& r) {
         expectRc(r, d->setSampleRate(88200), ASE_OK, "setSampleRate(88200)");
         expectRc(r, d->setSampleRate(44100), ASE_OK, "setSampleRate(44100)");
     },
     512, case_t::ending_t::classic, "dsd", 2822400, "none", 44100},
    {"native_refused_plays_dop", {kNative88}, false, 0, false,
     [](vtable_asio_t* d, result_t& r) {
         expectRc(r, d->canSampleRate(88200), ASE_OK, "canSampleRate(88200)");
         expectRc(r, d->setSampleRate(88200), ASE_OK, "setSampleRate(88200)");
     },
     512, case_t::ending_t::classic, "pcm", 352800, "dop", 88200},
    {"pcm_through", {}, false, 0, false, classic, 512, case_t::ending_t::classic, "pcm", 44100,
     "none", 44100},
    {"time_info_host", {kDop44}, false, 0, true, classic, 512, case_t::ending_t::classic, "pcm",
     176400, "dop", 44100},
    {"time_info_host_pcm_through", {}, false, 0, true, classic, 512, case_t::ending_t::classic,
     "pcm", 44100, "none", 44100},
    {"release_while_running", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::release_running, "pcm", 176400, "dop", 44100},
    {"after_release_a_new_object_streams", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    {"dispose_from_the_callback", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::dispose_from_switch, "pcm", 176400, "dop", 44100},
    {"device_size_change", {kDop44}, false, 8 * 2048, false, classic, 512,
     case_t::ending_t::size_change, "pcm", 176400, "dop", 44100},
    // Faults of the device, answered as a host expects of any driver.
    {"device_init_fails", {kDop44}, false, 0, false, classic, 512, case_t::ending_t::classic,
     "pcm", 176400, "dop", 44100, {true, 0, 0, 0, 0}, ASE_NotPresent},
    {"device_create_fails", {kDop44}, false, 0, false, classic, 512, case_t::ending_t::classic,
     "pcm", 176400, "dop", 44100, {false, ASE_HWMalfunction, 0, 0, 0}, ASE_HWMalfunction},
    {"device_create_fails_pcm_through", {}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 44100, "none", 44100, {false, ASE_NoMemory, 0, 0, 0},
     ASE_NoMemory},
    {"after_failures_a_new_object_streams", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    {"device_start_fails", {kDop44}, false, 0, false, classic, 512, case_t::ending_t::classic,
     "pcm", 176400, "dop", 44100, {false, 0, ASE_NoClock, 0, 0}, ASE_OK, ASE_NoClock},
    {"device_vanishes", {kDop44}, false, 0, false, classic, 512, case_t::ending_t::vanish, "pcm",
     176400, "dop", 44100, {false, 0, 0, 6, 0}},
    {"device_vanishes_pcm_through", {}, false, 0, true, classic, 512, case_t::ending_t::vanish,
     "pcm", 44100, "none", 44100, {false, 0, 0, 6, 0}},
    {"device_asks_for_reset", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::recreate, "pcm", 176400, "dop", 44100, {false, 0, 0, 0, 4}},
    {"device_asks_for_reset_pcm_through", {}, false, 0, false, classic, 512,
     case_t::ending_t::recreate, "pcm", 44100, "none", 44100, {false, 0, 0, 0, 4}},
    {"device_size_change_then_new_buffers", {kDop44}, false, 8 * 2048, false, classic, 512,
     case_t::ending_t::recreate, "pcm", 176400, "dop", 44100},
    // The first minute: a fresh install's table (every row "-") with hosts that never set a
    // rate or ask before they read; sizes and formats asked before any rate; the position
    // inside the callbacks; DoP the host sends itself, of both families; refusals; and no
    // question reaching the device as a change.
    {"fresh_install_never_sets", {}, false, 0, false, readsTheRate, 512,
     case_t::ending_t::classic, "pcm", 44100, "none", 44100},
    {"fresh_install_ask_then_read", {}, false, 0, false, asksThenReads, 512,
     case_t::ending_t::classic, "pcm", 44100, "none", 44100},
    {"fresh_install_asks_nothing", {}, true, 0, true, [](vtable_asio_t*, result_t&) {}, 512,
     case_t::ending_t::classic, "pcm", 44100, "none", 44100},
    {"native_dsd_questions_move_nothing", {kNative44}, true, 0, false, questionsMoveNothing, 512,
     case_t::ending_t::classic, "dsd", 2822400, "none", 44100},
    {"dsd64_sizes_before_any_rate", {kNative44At(2822400)}, true, 0, false,
     dsdSizesBeforeAnyRate<1>, 512, case_t::ending_t::classic, "dsd", 2822400, "none", 44100},
    {"dsd128_sizes_before_any_rate", {kNative44At(5644800)}, true, 0, false,
     dsdSizesBeforeAnyRate<2>, 256, case_t::ending_t::classic, "dsd", 5644800, "none", 44100},
    {"dsd256_sizes_before_any_rate", {kNative44At(11289600)}, true, 0, false,
     dsdSizesBeforeAnyRate<4>, 128, case_t::ending_t::classic, "dsd", 11289600, "none", 44100},
    {"dsd512_sizes_before_any_rate", {kNative44At(22579200)}, true, 0, false,
     dsdSizesBeforeAnyRate<8>, 64, case_t::ending_t::classic, "dsd", 22579200, "none", 44100},
    {"dsd1024_sizes_before_any_rate", {kNative44At(45158400)}, true, 0, false,
     dsdSizesBeforeAnyRate<16>, 32, case_t::ending_t::classic, "dsd", 45158400, "none", 44100},
    {"dsd_format_before_and_after_a_rate", {kDop44}, false, 0, false,
     dsdFormatBeforeAndAfterARate, 512, case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    {"dsd_format_from_the_dsd_rows", {{2822400, 0, 0, 0, 2}}, false, 0, false,
     dsdFormatFromTheDsdRows, 512, case_t::ending_t::classic, "pcm", 44100, "none", 44100},
    {"device_minimum_below_the_ratio", {{44100, 22579200, 1, 1, 2}}, false, 0, false,
     smallestSizeItCanMake, 64, case_t::ending_t::classic, "pcm", 1411200, "dop", 44100, {},
     ASE_OK, ASE_OK, false, false, case_t::request_t::good, 8},
    {"position_inside_bufferSwitch", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100, {}, ASE_OK, ASE_OK, false, true},
    {"position_inside_bufferSwitchTimeInfo", {kDop44}, false, 0, true, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100, {}, ASE_OK, ASE_OK, false, true},
    {"position_inside_bufferSwitchTimeInfo_native", {kNative44}, true, 0, true, classic, 512,
     case_t::ending_t::classic, "dsd", 2822400, "none", 44100, {}, ASE_OK, ASE_OK, false, true},
    {"position_inside_bufferSwitchTimeInfo_pcm_through", {}, false, 0, true, classic, 512,
     case_t::ending_t::classic, "pcm", 44100, "none", 44100, {}, ASE_OK, ASE_OK, false, true},
    {"host_dop_192k_dop_row", {{192000, 2822400, 1, 1, 2}}, false, 0, false, setsRate<192000>,
     512, case_t::ending_t::classic, "pcm", 192000, "dop", 192000, {}, ASE_OK, ASE_OK, true},
    {"host_dop_384k_dop_row", {{384000, 5644800, 1, 1, 2}}, false, 0, false, setsRate<384000>,
     512, case_t::ending_t::classic, "pcm", 384000, "dop", 384000, {}, ASE_OK, ASE_OK, true},
    {"host_dop_192k_native_row", {{192000, 2822400, 1, 1, 1}}, true, 0, false,
     setsRate<192000>, 512, case_t::ending_t::classic, "dsd", 3072000, "none", 192000, {},
     ASE_OK, ASE_OK, true},
    {"host_dop_384k_native_row", {{384000, 5644800, 1, 1, 1}}, true, 0, false,
     setsRate<384000>, 512, case_t::ending_t::classic, "dsd", 6144000, "none", 384000, {},
     ASE_OK, ASE_OK, true},
    {"refuses_44100_5", {kDop44}, false, 0, false, refusesAFractionalRate, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    {"refuses_before_init", {kDop44}, false, 0, false, refusesBeforeInit, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
    // The driver's threads: what the host does while the device plays, on both kinds of route.
    {"second_start_while_running", {kDop44}, false, 0, true, classic, 512,
     case_t::ending_t::second_start, "pcm", 176400, "dop", 44100},
    {"second_start_while_running_pcm_through", {}, false, 0, true, classic, 512,
     case_t::ending_t::second_start, "pcm", 44100, "none", 44100},
    {"questions_from_another_thread", {kDop44}, false, 0, true, classic, 512,
     case_t::ending_t::questions, "pcm", 176400, "dop", 44100},
    // A question about 88200, whose row packs DoP, must not move the ratio positions of the
    // stream at 44100 (no row: through the device's buffers) are told in.
    {"questions_from_another_thread_pcm_through", {kDop88}, false, 0, true, classic, 512,
     case_t::ending_t::questions, "pcm", 44100, "none", 44100},
    {"release_while_running_pcm_through", {}, false, 0, false, classic, 512,
     case_t::ending_t::release_running, "pcm", 44100, "none", 44100},
    {"dispose_from_the_callback_pcm_through", {}, false, 0, false, classic, 512,
     case_t::ending_t::dispose_from_switch, "pcm", 44100, "none", 44100},
    // Requests refused at once, before anything is allocated for them.
    {"refuses_no_callbacks", {kDop44}, false, 0, false, classic, 512, case_t::ending_t::classic,
     "pcm", 176400, "dop", 44100, {}, ASE_InvalidParameter, ASE_OK, false, false,
     case_t::request_t::no_callbacks},
    {"refuses_no_buffer_switch", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100, {}, ASE_InvalidParameter, ASE_OK, false, false,
     case_t::request_t::no_switch},
    {"refuses_an_output_the_device_lacks", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100, {}, ASE_InvalidParameter, ASE_OK, false, false,
     case_t::request_t::missing_output},
    {"refuses_an_input_the_device_lacks", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100, {}, ASE_InvalidParameter, ASE_OK, false, false,
     case_t::request_t::missing_input},
    {"refuses_2p30_frames", {kDop44}, false, 0, false, classic, 512, case_t::ending_t::classic,
     "pcm", 176400, "dop", 44100, {}, ASE_InvalidMode, ASE_OK, false, false, case_t::request_t::absurd_size},
    {"refuses_2p30_frames_native_dsd", {kNative44}, true, 0, false, classic, 512,
     case_t::ending_t::classic, "dsd", 2822400, "none", 44100, {}, ASE_InvalidMode, ASE_OK, false, false,
     case_t::request_t::absurd_size},
    {"after_refusals_a_new_object_streams", {kDop44}, false, 0, false, classic, 512,
     case_t::ending_t::classic, "pcm", 176400, "dop", 44100},
};
// clang-format on

}  // namespace

int main() {
    plat::CoInitialize(nullptr);
    int failed = 0;
    for (const case_t& c : kCases) {
        const result_t r = run(c);
        if (r.failures.empty()) {
            std::printf("PASS %s\n", c.name);
            continue;
        }
        ++failed;
        std::printf("FAIL %s\n", c.name);
        for (const std::string& f : r.failures) std::printf("  %s\n", f.c_str());
    }
    std::printf("%d of %d host sequences failed\n", failed,
                static_cast<int>(sizeof kCases / sizeof kCases[0]));
    std::fflush(stdout);
    plat::CoUninitialize();
    return failed ? 1 : 0;
}
