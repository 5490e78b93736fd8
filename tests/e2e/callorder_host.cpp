// A careless host: random IASIO call sequences from fixed seeds, played through kestrel_link
// into the virtual DAC (init, rates, sizes, createBuffers with good and bad requests, start,
// stop, dispose, Release without stop, questions from a second thread while the device
// streams, dispose and outputReady from inside the buffer switch, stop and start from inside
// it, followed by the host thread's start or dispose). Every answer must stay
// sane, no callback may come once stop or Release has returned, the positions the host is
// told must follow its own frames, and nothing may crash. Built with TSan or ASan it is the
// race and memory check of the driver's threads.
//   kl_callorder [--seeds N] [--first S] [--steps K] [--verbose] [--trace]
// Expects kestrel_link and kestrel_vdac registered and kestrel_vdac chosen as base device.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio.h"
#include "asio/sample_types.h"
#include "config/driver_settings.h"
#include "platform/platform.h"
#include "tools/common/read_text.h"

namespace {

constexpr char kVdacKey[] = "SOFTWARE\\kestrel_vdac";
// {A28D4E39-087D-47DD-A913-7AC27E29A860}
constexpr CLSID kProxyClsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};
constexpr int32_t kMaxChannels = 4;

// The seed decides everything the host does; only the device's timing is not ours. The
// generator's raw output (mt19937 is the same everywhere) is cut down by hand, so a seed
// plays the same sequence natively and under Wine.
struct dice_t {
    std::mt19937 gen;
    explicit dice_t(uint32_t seed) : gen(seed) {}
    uint32_t below(uint32_t n) { return n ? gen() % n : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }
    template <typename T, size_t N> const T& pick(const T (&items)[N]) { return items[below(N)]; }
};

// ------------------------------------------------------------------ what the host saw

struct findings_t {
    uint32_t seed = 0;
    std::vector<std::string> failures;
    void fail(const std::string& what) {
        if (failures.size() < 20) failures.push_back(what);
    }
};

bool knownResult(ASIOError e) {
    switch (e) {
    case ASE_OK:
    case ASE_SUCCESS:
    case ASE_NotPresent:
    case ASE_HWMalfunction:
    case ASE_InvalidParameter:
    case ASE_InvalidMode:
    case ASE_SPNotAdvancing:
    case ASE_NoClock:
    case ASE_NoMemory: return true;
    default: return false;
    }
}

// ------------------------------------------------------------------ the host's callbacks

bool g_trace = false;  // every call and answer of a seed, for finding what went wrong
// The seed plays a silent transition after a change of output mode: the host is called
// from its end on, in turn from half 0, while the device's count ran on through it.
bool g_transition = false;

// What the callbacks share with the host's thread. Everything the device thread touches is
// atomic; the buffers are the driver's halves, written only by the callback.
struct stream_t {
    std::atomic<IASIO*> driver{nullptr};
    ASIOBufferInfo infos[kMaxChannels] = {};
    std::atomic<int32_t> channels{0};
    std::atomic<int32_t> size{0};
    std::atomic<int32_t> type{ASIOSTInt32LSB};  // of the host's halves, from getChannelInfo
    std::atomic<uint64_t> half_bytes{0};
    std::atomic<bool> time_info{false};
    std::atomic<bool> ask_position{false};  // getSamplePosition inside the switch
    std::atomic<bool> output_ready{false};  // outputReady inside the switch
    std::atomic<int32_t> dispose_at{-1};    // disposeBuffers from inside switch n of a run
    std::atomic<ASIOError> dispose_answer{ASE_OK};
    std::atomic<bool> dispose_asked{false};
    // stop, then maybe start, from inside switch n of a run; start alone inside switch n.
    std::atomic<int32_t> stop_at{-1};
    std::atomic<bool> start_after_stop{false};
    std::atomic<int32_t> start_at{-1};
    std::atomic<bool> stopped_inside{false};  // the callback's stop has returned
    std::atomic<uint64_t> wrong_inside{0};    // answers inside the switch out of place
    // Counts of the current run (since start), and what must not happen.
    std::atomic<uint64_t> switches{0};
    std::atomic<int64_t> position_offset{-1};  // halves the told positions lead by, once known
    std::atomic<uint64_t> wrong_positions{0};
    std::atomic<uint64_t> wrong_time_positions{0};
    std::atomic<uint64_t> wrong_index{0};
    std::atomic<bool> quiet{true};  // no callback may come (after stop or Release)
    std::atomic<uint64_t> unwanted{0};
    std::atomic<uint64_t> resets{0};
    uint64_t phase = 0;  // the callback's own
};
stream_t g_stream;

void onSwitch(int32_t index, const ASIOTime* t) {
    stream_t& s = g_stream;
    if (s.quiet.load()) ++s.unwanted;
    const uint64_t k = s.switches.load();
    const int32_t size = s.size.load();
    if (index != static_cast<int32_t>(k & 1)) ++s.wrong_index;
    if (t && asioToU64(t->timeInfo.samplePosition) != k * static_cast<uint64_t>(size)) {
        ++s.wrong_time_positions;
        if (g_trace)
            std::printf("    switch %llu of %d frames told position %llu\n",
                        static_cast<unsigned long long>(k), size,
                        static_cast<unsigned long long>(asioToU64(t->timeInfo.samplePosition)));
    }
    IASIO* d = s.driver.load();
    if (d && s.ask_position.load()) {
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        if (d->getSamplePosition(&pos, &stamp) == ASE_OK && size > 0) {
            // The driver tells this half's position, or the one after it: the same lead in
            // every half of a run, whatever the host's other thread asks meanwhile.
            const uint64_t p = asioToU64(pos);
            const int64_t lead =
                static_cast<int64_t>(p / static_cast<uint64_t>(size)) - static_cast<int64_t>(k);
            int64_t known = -1;
            if (s.position_offset.compare_exchange_strong(known, lead)) known = lead;
            if (p % static_cast<uint64_t>(size) != 0 || lead != known || lead < 0 ||
                (lead > 1 && !g_transition))
                ++s.wrong_positions;
        }
    }
    const int32_t channels = s.channels.load();
    const bool pcm32 = s.type.load() == ASIOSTInt32LSB;
    const uint64_t bytes = s.half_bytes.load();
    for (int32_t j = 0; j < channels; ++j) {
        if (s.infos[j].isInput) continue;
        auto* out = static_cast<uint8_t*>(s.infos[j].buffers[index]);
        if (!out) continue;
        if (!pcm32) {
            // DSD or the device's own PCM type: a pattern the length of the half.
            std::memset(out, 0x69, bytes);
            continue;
        }
        for (int32_t i = 0; i < size; ++i) {
            const auto v = static_cast<int32_t>(0.1 * 2147483647.0 *
                                                std::sin(0.05 * static_cast<double>(s.phase + i)));
            std::memcpy(out + 4 * i, &v, 4);
        }
    }
    s.phase += static_cast<uint64_t>(size);
    if (d && s.output_ready.load()) d->outputReady();
    int32_t at = static_cast<int32_t>(k);
    if (d && s.stop_at.compare_exchange_strong(at, -1)) {
        // The stream ends here, as a host ends it at the end of its track: no callback after
        // this one. A start right after, still inside, is refused: the stopped run has not
        // ended.
        const ASIOError e = d->stop();
        if (e != ASE_OK) ++s.wrong_inside;
        if (e == ASE_OK) s.quiet = true;
        if (s.start_after_stop.load() && d->start() == ASE_OK) ++s.wrong_inside;
        s.stopped_inside = true;
    }
    at = static_cast<int32_t>(k);
    // A start while it runs is no error, and changes nothing of the run.
    if (d && s.start_at.compare_exchange_strong(at, -1) && d->start() != ASE_OK) ++s.wrong_inside;
    if (d && s.dispose_at.load() == static_cast<int32_t>(k)) {
        s.dispose_at = -1;
        s.dispose_answer = d->disposeBuffers();
        s.dispose_asked = true;
    }
    s.switches.fetch_add(1);
}
void bufferSwitch(int32_t index, ASIOBool) { onSwitch(index, nullptr); }
ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    onSwitch(index, params);
    return params;
}
void sampleRateDidChange(ASIOSampleRate) {}
int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioSupportsTimeInfo || value == kAsioResetRequest ? 1 : 0;
    case kAsioSupportsTimeInfo: return g_stream.time_info.load() ? 1 : 0;
    case kAsioResetRequest: ++g_stream.resets; return 1;  // this host never acts on it
    default: return 0;
    }
}

// ------------------------------------------------------------------ settings of a seed

bool setDword(HKEY key, const char* name, DWORD v) {
    return plat::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                sizeof v) == ERROR_SUCCESS;
}

// The device and the device table a seed plays on.
bool configure(dice_t& dice) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyExA(HKEY_CURRENT_USER, kVdacKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const char empty[] = "";
    bool ok = setDword(key, "Clock", dice.chance(50) ? 1 : 0) &&
              setDword(key, "DsdEnabled", dice.chance(50) ? 1 : 0) &&
              setDword(key, "InputChannels", dice.chance(30) ? 2 : 0) &&
              setDword(key, "LengthLimit", 0) &&
              plat::RegSetValueExA(key, "SummaryPath", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(empty), 1) == ERROR_SUCCESS;
    for (const char* fault : {"SizeChangeAfter", "FailInit", "FailCreateBuffers", "FailStart",
                              "VanishAfter", "ResetAfter"})
        ok = ok && setDword(key, fault, 0);
    plat::RegCloseKey(key);
    static const rate_config_t kRows[] = {
        {44100, 2822400, 1, 1, 2}, {44100, 2822400, 1, 1, 1}, {44100, 5644800, 6, 2, 2},
        {88200, 5644800, 1, 1, 2}, {48000, 3072000, 2, 1, 3}, {44100, 2822400, 3, 1, 4},
        {96000, 6144000, 1, 3, 1},
    };
    driver_settings_t settings;
    settings.reset_device_config();
    for (uint32_t n = dice.below(3); n > 0; --n) {
        const rate_config_t& row = dice.pick(kRows);
        for (rate_config_t& r : settings.device_config)
            if (r.input_rate == row.input_rate) r = row;
    }
    // Mostly none; else 0.01 or 0.05 s.
    settings.transition_time = dice.chance(25) ? static_cast<int32_t>(1 + dice.below(2)) : 0;
    g_transition = settings.transition_time != 0;
    return ok && settings.save_device_config() && settings.save_transition_time();
}

// ------------------------------------------------------------------ one seed

IASIO* createDriver() {
    void* object = nullptr;
    if (FAILED(plat::CoCreateInstance(kProxyClsid, nullptr, CLSCTX_INPROC_SERVER, kProxyClsid,
                                      &object)))
        return nullptr;
    return static_cast<IASIO*>(object);
}

const double kRates[] = {44100,   48000,   88200, 96000, 176400, 192000, 32000, 22050,
                         44100.5, 2822400, 0,     -1,    1e12,   384000, 705600};

struct host_t {
    findings_t& f;
    dice_t& dice;
    IASIO* d = nullptr;
    bool buffers = false;  // the host's view: createBuffers succeeded, not disposed
    bool running = false;  // start succeeded, not stopped
    ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};

    void check(ASIOError e, const char* call) {
        if (g_trace)
            std::printf("    %s => %d (switches %llu)\n", call, static_cast<int>(e),
                        static_cast<unsigned long long>(g_stream.switches.load()));
        if (!knownResult(e)) f.fail(std::string(call) + " answered " + std::to_string(e));
    }

    // Questions any host asks at any time; from the host's thread or a second one.
    void question(dice_t& q) {
        switch (q.below(8)) {
        case 0: {
            const ASIOError e = d->canSampleRate(q.pick(kRates));
            check(e, "canSampleRate");
            break;
        }
        case 1: {
            ASIOSampleRate rate = -1;
            const ASIOError e = d->getSampleRate(&rate);
            check(e, "getSampleRate");
            if (e == ASE_OK && !(rate > 0 && std::isfinite(rate)))
                f.fail("getSampleRate told " + std::to_string(rate));
            break;
        }
        case 2: {
            int32_t mn = -7, mx = -7, pref = -7, gran = -7;
            const ASIOError e = d->getBufferSize(&mn, &mx, &pref, &gran);
            check(e, "getBufferSize");
            if (e == ASE_OK && !(mn > 0 && mn <= pref && pref <= mx && gran >= -1))
                f.fail("getBufferSize told " + std::to_string(mn) + " " + std::to_string(pref) +
                       " " + std::to_string(mx) + " " + std::to_string(gran));
            break;
        }
        case 3: {
            int32_t in = -7, out = -7;
            const ASIOError e = d->getLatencies(&in, &out);
            check(e, "getLatencies");
            if (e == ASE_OK && (in < 0 || out < 0))
                f.fail("getLatencies told " + std::to_string(in) + " " + std::to_string(out));
            break;
        }
        case 4: {
            int32_t in = -7, out = -7;
            const ASIOError e = d->getChannels(&in, &out);
            check(e, "getChannels");
            if (e == ASE_OK && (in < 0 || out < 1)) f.fail("getChannels told no outputs");
            break;
        }
        case 5: {
            ASIOChannelInfo info{};
            info.channel = static_cast<int32_t>(q.below(4)) - 1;
            info.isInput = q.chance(30) ? ASIOTrue : ASIOFalse;
            check(d->getChannelInfo(&info), "getChannelInfo");
            break;
        }
        case 6: {
            ASIOSamples pos{};
            ASIOTimeStamp stamp{};
            check(d->getSamplePosition(&pos, &stamp), "getSamplePosition");
            break;
        }
        default: {
            ASIOIoFormat format{};
            format.FormatType = q.chance(50) ? kASIODSDFormat : kASIOPCMFormat;
            check(d->future(kAsioCanDoIoFormat, &format), "future(kAsioCanDoIoFormat)");
            break;
        }
        }
    }

    // createBuffers as a careful or a careless host makes it.
    void createBuffers() {
        stream_t& s = g_stream;
        int32_t size = 0;
        int32_t mn = 0, mx = 0, pref = 0, gran = 0;
        const bool sizes = d->getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK;
        enum { good, no_callbacks, no_switch, bad_channel, absurd_size, zero_size } kind = good;
        const uint32_t roll = dice.below(100);
        if (roll < 6) kind = no_callbacks;
        else if (roll < 10) kind = no_switch;
        else if (roll < 16) kind = bad_channel;
        else if (roll < 22) kind = absurd_size;
        else if (roll < 25) kind = zero_size;
        size = sizes ? pref : 512;
        if (sizes && dice.chance(30)) size = mn;
        if (kind == absurd_size) size = 1 << 30;
        if (kind == zero_size) size = 0;

        const int32_t outputs = 1 + static_cast<int32_t>(dice.below(2));
        const int32_t inputs = dice.chance(25) ? 1 : 0;
        // The request is the host's own array; the callback sees it once it is accepted
        // (a stream may be running on the last one meanwhile).
        ASIOBufferInfo infos[kMaxChannels] = {};
        int32_t channels = 0;
        for (int32_t j = 0; j < outputs; ++j) infos[channels++] = {ASIOFalse, j, {}};
        for (int32_t j = 0; j < inputs; ++j) infos[channels++] = {ASIOTrue, j, {}};
        if (kind == bad_channel) infos[dice.below(channels)].channelNum = 40;
        const bool time_info = dice.chance(40);
        const bool ask_position = dice.chance(60);
        const bool output_ready = dice.chance(30);
        if (!running) s.time_info = time_info;  // asked by the device inside createBuffers

        ASIOCallbacks no_switch_record = callbacks;
        no_switch_record.bufferSwitch = nullptr;
        no_switch_record.bufferSwitchTimeInfo = nullptr;
        ASIOCallbacks* record = kind == no_callbacks ? nullptr
                                : kind == no_switch  ? &no_switch_record
                                                     : &callbacks;
        const ASIOError e = d->createBuffers(infos, channels, size, record);
        if (g_trace)
            std::printf("    createBuffers(kind %d, %d channels, size %d, time info %d)\n",
                        static_cast<int>(kind), channels, size, time_info ? 1 : 0);
        check(e, "createBuffers");
        if (e != ASE_OK) return;
        if (kind != good)
            f.fail("createBuffers accepted a bad request (kind " + std::to_string(kind) + ")");
        if (buffers) {
            f.fail("createBuffers accepted a second set");
            return;
        }
        for (int32_t j = 0; j < channels; ++j)
            if (!infos[j].buffers[0] || !infos[j].buffers[1])
                f.fail("createBuffers gave the host a null half");
        // The halves hold what getChannelInfo tells, as a host reads it.
        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = ASIOFalse;
        const int32_t type = d->getChannelInfo(&info) == ASE_OK ? info.type : ASIOSTInt32LSB;
        const sample_type_info_t& t = sampleTypeInfo(type);
        if (t.bytes <= 0) f.fail("getChannelInfo told type " + std::to_string(type));
        std::memcpy(s.infos, infos, sizeof infos);
        s.type = type;
        s.half_bytes = t.dsd ? static_cast<uint64_t>(size) / 8
                             : static_cast<uint64_t>(size) * static_cast<uint64_t>(t.bytes);
        s.ask_position = ask_position;
        s.output_ready = output_ready;
        s.size = size;
        s.channels = channels;
        s.position_offset = -1;
        buffers = true;
    }

    void start() {
        stream_t& s = g_stream;
        // A second start while running must not restart the host's count: positions and
        // halves go on.
        if (!running) {
            s.switches = 0;
            s.phase = 0;
            s.position_offset = -1;
            s.dispose_at = dice.chance(15) ? static_cast<int32_t>(dice.below(6)) : -1;
            const uint32_t inside = dice.below(100);
            s.stopped_inside = false;
            s.stop_at = inside < 20 ? static_cast<int32_t>(dice.below(6)) : -1;
            s.start_after_stop = inside < 8;
            s.start_at = inside >= 20 && inside < 28 ? static_cast<int32_t>(dice.below(6)) : -1;
            s.quiet = false;
        }
        // Asked before start: the callback may take it within microseconds.
        const bool stop_inside = !running && s.stop_at.load() >= 0;
        const ASIOError e = d->start();
        check(e, "start");
        if (e == ASE_OK && !buffers) f.fail("start without buffers answered ASE_OK");
        if (e == ASE_OK) running = true;
        else if (!running) s.quiet = true;
        if (stop_inside && running) awaitStopInside();
        else if (stop_inside) s.stop_at = -1;  // no run to stop
    }

    // The callback stops the run within its first switches; meanwhile this thread asks, and
    // once the stop is in, the host starts again or disposes at once (or goes on at random).
    void awaitStopInside() {
        stream_t& s = g_stream;
        dice_t q(dice.gen());
        for (int n = 0; n < 3000 && !s.stopped_inside.load(); ++n) {
            if (q.chance(30)) question(q);
            plat::Sleep(1);
        }
        // A run that never got that far (a device that vanished): no stop from inside.
        if (s.stop_at.exchange(-1) >= 0) return;
        while (!s.stopped_inside.load()) plat::Sleep(1);
        running = false;
        if (g_trace) std::printf("    stopped inside the switch\n");
        const uint32_t next = dice.below(100);
        if (next < 40) start();
        else if (next < 70) dispose();
    }

    void stop() {
        const ASIOError e = d->stop();
        check(e, "stop");
        if (e == ASE_OK) {
            running = false;
            g_stream.quiet = true;
        }
    }

    void dispose() {
        const ASIOError e = d->disposeBuffers();
        check(e, "disposeBuffers");
        if (e == ASE_OK && !buffers) f.fail("disposeBuffers without buffers answered ASE_OK");
        if (e == ASE_OK) {
            buffers = false;
            running = false;
            g_stream.quiet = true;
        }
    }

    // While the device streams the host sleeps, and another thread of the host asks.
    void askFromAnotherThread() {
        const uint32_t seed = dice.gen();
        std::thread other([this, seed] {
            dice_t q(seed);
            for (int n = 0; n < 40; ++n) {
                question(q);
                if (q.chance(20)) plat::Sleep(1);
            }
        });
        other.join();
    }

    void step() {
        const uint32_t roll = dice.below(100);
        if (roll < 4) {
            const ASIOBool e = d->init(nullptr);
            if (g_trace) std::printf("    init => %d\n", static_cast<int>(e));
        } else if (roll < 10) {
            const ASIOError e = d->setSampleRate(dice.pick(kRates));
            check(e, "setSampleRate");
        } else if (roll < 30) {
            question(dice);
        } else if (roll < 40) {
            createBuffers();
        } else if (roll < 50) {
            start();
        } else if (roll < 56) {
            stop();
        } else if (roll < 62) {
            dispose();
        } else if (roll < 66) {
            ASIOIoFormat format{};
            format.FormatType = dice.chance(50) ? kASIODSDFormat : kASIOPCMFormat;
            check(d->future(kAsioSetIoFormat, &format), "future(kAsioSetIoFormat)");
        } else if (roll < 76) {
            askFromAnotherThread();
        } else if (roll < 80) {
            check(d->outputReady(), "outputReady");
        } else {
            plat::Sleep(dice.below(8));
        }
    }

    // The end of a host: tidy, or gone without a word while the device plays.
    void finish() {
        const uint32_t roll = dice.below(4);
        if (roll == 0) {
            stop();
            dispose();
        } else if (roll == 1) {
            dispose();  // no stop: the driver must stop the device itself
        }
        const ULONG left = d->Release();
        // From here on nothing may call the host.
        g_stream.quiet = true;
        g_stream.driver = nullptr;
        if (left != 0) f.fail("the last Release left " + std::to_string(left) + " references");
        plat::Sleep(5);
    }
};

findings_t runSeed(uint32_t seed, int steps) {
    findings_t f;
    f.seed = seed;
    dice_t dice(seed);
    if (!configure(dice)) {
        f.fail("cannot write the settings");
        return f;
    }
    host_t host{f, dice};
    host.d = createDriver();
    if (!host.d) {
        f.fail("CoCreateInstance failed");
        return f;
    }
    stream_t& s = g_stream;
    s.driver = host.d;
    s.quiet = true;
    s.unwanted = 0;
    s.wrong_positions = 0;
    s.wrong_time_positions = 0;
    s.wrong_index = 0;
    s.resets = 0;
    s.dispose_answer = ASE_OK;
    s.dispose_asked = false;
    s.stop_at = -1;
    s.start_at = -1;
    s.wrong_inside = 0;
    // Most hosts begin with init; some ask first.
    if (dice.chance(85)) host.d->init(nullptr);
    for (int n = 0; n < steps; ++n) host.step();
    host.finish();
    if (s.unwanted.load())
        f.fail(std::to_string(s.unwanted.load()) + " callbacks after stop or Release returned");
    if (s.wrong_positions.load())
        f.fail(std::to_string(s.wrong_positions.load()) + " positions out of step");
    if (s.wrong_time_positions.load())
        f.fail(std::to_string(s.wrong_time_positions.load()) + " time-info positions out of step");
    if (s.wrong_inside.load())
        f.fail(std::to_string(s.wrong_inside.load()) +
               " stops or starts inside the switch answered wrongly");
    if (s.wrong_index.load()) f.fail(std::to_string(s.wrong_index.load()) + " halves out of turn");
    // The halves are in use by the very call the host is in: refused, whatever the route.
    if (s.dispose_asked.load() && s.dispose_answer.load() == ASE_OK)
        f.fail("disposeBuffers from inside the buffer switch answered ASE_OK");
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int seeds = 20, steps = 40;
    uint32_t first = 1;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seeds" && i + 1 < argc) seeds = std::atoi(argv[++i]);
        else if (a == "--first" && i + 1 < argc)
            first = static_cast<uint32_t>(std::atol(argv[++i]));
        else if (a == "--steps" && i + 1 < argc) steps = std::atoi(argv[++i]);
        else if (a == "--verbose") verbose = true;
        else if (a == "--trace") g_trace = verbose = true;
        else {
            std::fprintf(
                stderr,
                "usage: kl_callorder [--seeds N] [--first S] [--steps K] [--verbose] [--trace]\n");
            return 2;
        }
    }
    plat::CoInitialize(nullptr);
    int failed = 0;
    for (int n = 0; n < seeds; ++n) {
        const uint32_t seed = first + static_cast<uint32_t>(n);
        const findings_t f = runSeed(seed, steps);
        if (f.failures.empty()) {
            if (verbose) std::printf("PASS seed %u\n", seed);
            continue;
        }
        ++failed;
        std::printf("FAIL seed %u\n", seed);
        for (const std::string& what : f.failures) std::printf("  %s\n", what.c_str());
    }
    std::printf("random call order: %d of %d seeds failed (seeds %u..%u, %d steps each)\n", failed,
                seeds, first, first + static_cast<uint32_t>(seeds) - 1, steps);
    std::fflush(stdout);
    plat::CoUninitialize();
    return failed ? 1 : 0;
}
