// asio_proxy_t: the work behind CoASIO. It holds the base driver (and the logging wrapper in
// front of it), decides the formats and rates of both sides, rescales what the device
// reports into the host's units, makes and takes down our own buffer sets, chooses the
// routes through them and serves the callbacks the base driver calls while they exist.
// CoASIO, the COM shell, traces each call and answers by itself while there is no base
// driver; every operation here may assume one.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "asio/asio.h"
#include "asio/asio_buffers.h"
#include "asio/device_probe.h"
#include "config/asio_config.h"
#include "driver/companion_arrival.h"
#include "driver/modes.h"
#include "dsp/cnv2dsd.h"
#include "link/shm_link.h"
#include "platform/win_types.h"

class asio_proxy_t {
  public:
    asio_proxy_t() = default;
    asio_proxy_t(const asio_proxy_t&) = delete;
    asio_proxy_t& operator=(const asio_proxy_t&) = delete;

    // Construction and destruction of the COM object: the companion's control block, the
    // base driver from the stored CLSID and, with tracing or capture on, the logging
    // wrapper in front of it. closeDevice undoes all three, the wrapper first.
    void openDevice(bool trace_flag, bool capture_flag);
    void closeDevice();
    // A base device chosen but not opened: which one, and why, for getErrorMessage (empty
    // when it opened or none is chosen).
    void describeOpenFailure(HRESULT hr);
    char open_error[124] = "";

    // The IASIO operations with a base driver present, in the host's units.
    void init(void* sysHandle);
    int32_t getDriverVersion();
    void getErrorMessage(char* string);
    ASIOError start();
    ASIOError stop();
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels);
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency);
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                            int32_t* granularity);
    ASIOError canSampleRate(ASIOSampleRate sampleRate);
    ASIOError getSampleRate(ASIOSampleRate* sampleRate);
    ASIOError setSampleRate(ASIOSampleRate sampleRate);
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources);
    ASIOError setClockSource(int32_t reference);
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
    ASIOError getChannelInfo(ASIOChannelInfo* info);
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks);
    ASIOError disposeBuffers();
    ASIOError future(int32_t selector, void* opt);
    ASIOError outputReady();

    // Device-side quantities divided by this give the host's; host-side ones multiplied by
    // it give the device's.
    double getOutputToInputRatio() const;
    // True when our own buffers have to stand between host and device.
    bool useStreamProcessor() const;
    // The stored "UpsamplingFilter" as the engine's code, and the delay in host frames the
    // conversion adds to the output: the upsampling filter's for the host's PCM, the DSD
    // filter's for its DSD (0 without conversion).
    int32_t upsamplingFilter() const;
    int32_t filterLatency() const;
    // Decides the modes, the engine and the device-side rate afresh. While our own buffers
    // exist it changes nothing: a running callback works on the decision they were made for.
    void negotiateFormats();
    // The options of the device table's row for optionKeyRate(): the companion's rate
    // (DSD64 until it is known) while its stream plays, else the host's.
    void loadOptions();
    int32_t optionKeyRate() const;
    void applyOptions();
    int32_t probeDsdMultiplier();
    // The host's DSD (at the DSD rate the format takes it to) goes to the device packed into
    // PCM by us: its row packs, or the device takes it only as DoP.
    bool packsHostDsd();
    // DSD samples per device sample: 16 when DSD goes out packed into PCM, else 1.
    int32_t dopFactor() const;
    // Audio path: packs half index of the DSD set source into the PCM set dest (at most
    // frames of its samples).
    void packDop(int32_t index, asio_buffers_t* source, asio_buffers_t* dest);
    void packDopFrames(int32_t index, asio_buffers_t* source, asio_buffers_t* dest,
                       uint64_t frames);
    // One device half, on the base driver's thread; device_time is the device's record
    // when it called with time info.
    void processHalf(int32_t index, ASIOBool directProcess, const ASIOTime* device_time);
    // At start, before the device runs: the half the host filled beforehand, made ready.
    void prefillHalf(int32_t index);
    bool insideBufferSwitch() const;
    // The calling thread is inside one of our callbacks (of any object).
    static bool insideCallback();
    int32_t handleMessage(int32_t selector, int32_t value, void* message, double* opt);
    void handleRateChange(ASIOSampleRate rate);

    // Every change of driver_state goes through here, so the companion sees it too.
    void setDriverState(int32_t state);
    // start's preparation of a run, once the previous run's callbacks are over: the run's
    // state afresh and, through our own sets, half 1 made ready.
    void beginRun();

    // The host's rate before it sets one: the device's current rate.
    void ensureHostRate();
    // What the device takes is probed once, at init (or, when init found no device, at the
    // first setSampleRate or createBuffers), and remembered: questions never switch it
    // between formats, and the probe leaves it as it was.
    void probeDevice();
    // The probe's moment: the device is asked now, and the decision made again with what
    // it said.
    void probeAndNegotiate();
    // Would the device run at rate in the given format? A question in the device's current
    // format goes to the device; one in the other format is answered from the probe.
    ASIOError deviceAnswer(double rate, bool dsd);
    // When the device refuses what the row asks, the nearest thing it takes.
    void fallBackToWhatTheDeviceTakes();
    // Puts the device into the negotiated format, then (when it is not there already, or
    // always) at the negotiated rate.
    ASIOError putDeviceInFormat();
    ASIOError putDeviceAtRate(bool always);
    // The device's sizes of granularity g as the host's: the smallest positive host step
    // whose device size is a whole number of device steps.
    int32_t hostGranularity(int32_t g) const;
    // The device's getBufferSize answers as the host's: sizes createBuffers makes into ones
    // the device takes (dsd: one-bit sizes in whole bytes), at least one frame each.
    void hostSizes(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* g, bool dsd) const;

    // The companion under a running stream (companion_watch.cpp). Audio path: copies one
    // half of its stream into link_target, or idle frames when it stopped announcing,
    // changed its channels or rate, or wrote nothing for kCompanionStallSeconds of the
    // device's time; each such event asks the host for one reset (with report). False when
    // the ring cannot be read at all.
    bool copyCompanion(int32_t index, bool report);
    // Host thread, in the negotiation: is the companion's stream on? One that went quiet
    // under a stream has its objects let go and is looked for again at every negotiation;
    // it is taken again once it writes.
    bool companionOn();
    // Host thread: a loss the callback reported becomes the process's quiet companion.
    void noteCompanionLoss();
    // The companion's state under the stream starts afresh with each set of own buffers.
    void resetCompanionWatch();

    // Audio path helpers.
    void convertHalf(int32_t index, bool report);
    void silenceHalf(int32_t index, uint64_t frames);
    void callHost(int32_t index, ASIOBool directProcess, const ASIOTime* device_time);
    // Only the stream's own reference on the COM object is left to let go of it: our own
    // buffers exist, the callbacks find us, and we are not inside our own buffer switch.
    bool holdsStream() const;
    // A request we refuse ourselves: the code, and the text getErrorMessage tells until a
    // call succeeds or the host's next createBuffers (the device's own text otherwise).
    // Atomic: a call from inside the callback (a position, outputReady) may clear it.
    ASIOError refuse(ASIOError code, const char* text);
    std::atomic<const char*> refusal{nullptr};
    // The IASIO operations with a base driver come through these (CoASIO); without one they
    // answer none. A success clears our last refusal. A question (sizes, rates, channels,
    // latencies, clocks, formats) is answered at any time; a command (start, stop, the
    // rate, the clock source, the buffers, positions, outputReady, a format change) works
    // the device, and before init it is refused with ASE_NotPresent and a text that says so.
    template <typename Op> ASIOError question(Op&& op, ASIOError none = ASE_NotPresent) {
        if (!driver) return none;
        return settle(op());
    }
    template <typename Op> ASIOError command(Op&& op) {
        if (!driver) return ASE_NotPresent;
        if (!init_called) return refuse(ASE_NotPresent, kNoDeviceBeforeInit);
        return settle(op());
    }
    ASIOError settle(ASIOError result) {
        if ((result == ASE_OK || result == ASE_SUCCESS) && refusal.load(std::memory_order_relaxed))
            refusal.store(nullptr, std::memory_order_relaxed);
        return result;
    }
    static constexpr char kNoDeviceBeforeInit[] =
        "no device before init: the host calls init first";
    // Host thread: waits (a bounded while) until no callback of ours is running; at once
    // from inside one.
    void awaitCallbacks() const;
    // What a position asked from the callback is rescaled by while buffers exist: taken when
    // they are made, so that a question or a negotiation on the host's thread never moves it.
    double streamRatio() const;
    void holdStreamView();
    void forgetStream();
    // The host's last reference went while our own buffers exist: stop and take them down.
    // The stream's reference goes last, and the COM object (and this) with it.
    void releaseStream();

    // One way through our own sets (driver/ROUTING.md): for a decision of the negotiation,
    // the sets the engine reads and writes, the set the companion's ring is copied into and
    // the DSD set packed into the device's PCM. Null: not part of this route.
    struct route_t {
        int32_t inp_mode;
        int32_t out_mode;
        bool engine;
        asio_buffers_t asio_proxy_t::*engine_input;
        asio_buffers_t asio_proxy_t::*engine_output;
        asio_buffers_t asio_proxy_t::*link_target;
        asio_buffers_t asio_proxy_t::*dop_source;
    };
    // The route of the current decision, or null when our sets offer none.
    const route_t* currentRoute() const;

    // The host's channels of a createBuffers, split: outputs go through our sets to the
    // device, inputs get silent halves of their own.
    struct channel_split_t {
        ASIOBufferInfo outputs[asio_buffers_t::kMaxChannels] = {};
        ASIOBufferInfo inputs[asio_buffers_t::kMaxChannels] = {};
        int32_t num_outputs = 0;
        int32_t num_inputs = 0;
    };

    // Fields, in their documented order. Public like a plain record: the tests and the
    // later streaming code read them directly.
    // The COM object around us: the stream holds a reference on it while own buffers exist.
    IUnknown* owner = nullptr;
    void* sys_handle = nullptr;
    IASIO* base_driver = nullptr;
    GUID opened_clsid = GUID_NULL;  // the base driver's, as it was created
    IASIO* driver = nullptr;
    // kDriverLoaded and on once constructed. Written by a stop from inside the callback as
    // well as by the host's thread.
    std::atomic<int32_t> driver_state{0};
    // A stop asked from inside our callback returned before the device's thread was done
    // with the run; the host's next start (or stop) finishes it from the host's thread.
    std::atomic<bool> stop_unfinished{false};
    // The host has called init: commands are refused before. Atomic: outputReady and the
    // position are asked from the callback while the host may call init again.
    std::atomic<bool> init_called{false};
    int32_t num_channels = 0;
    // One group of conversion options from the device table's row (DSD or PCM input).
    struct conversion_t {
        bool enabled = false;
        int32_t sdm = 0;
        int32_t fs = 1;
        int32_t sh = 1;
        bool precision = false;
    };
    // The decision of a negotiation, besides the engine's choice and the rates of the sets:
    // where the stream comes from, what the device gets and how, the row's conversions, and
    // the companion's stream it was made for. Frozen while buffers exist.
    struct negotiation_t {
        int32_t inp_mode = kInpPcm;
        int32_t out_mode = kOutPcm;
        int32_t dsd_method = kMethodNative;
        bool dsd_out = false;
        conversion_t dsd2dsd, pcm2dsd;
        int32_t companion_channels = 0;
        double companion_rate = 0;
    };
    negotiation_t decision;
    // What a question saves around itself, so that asking changes nothing: the decision,
    // and the engine's choice and the rates, which live with the engine and the sets.
    struct kept_t {
        negotiation_t decision;
        bool engine_active;
        int32_t engine_options[cnv2dsd_t::kOptionSlots];
        double inp_rate, out_rate;
    };
    kept_t saveNegotiation() const;
    void restoreNegotiation(const kept_t& kept);
    asio_buffers_t inp;
    asio_buffers_t out;
    asio_buffers_t aux_inp;
    asio_buffers_t aux_out;
    asio_buffers_t* link_target = nullptr;
    asio_buffers_t* dop_source = nullptr;
    shm_link_t link;
    double transition_seconds = 0;
    // One run of the stream, from start until its last callback is over: what the device's
    // thread carries from half to half. start makes it afresh in one assignment once the
    // previous run's callbacks are over (beginRun); between start and the end of the run
    // only the device's thread touches it.
    struct run_t {
        // The packer's marker alternation (DoP 0x05/0xFA; the dCS marker 0xAA throughout).
        uint8_t dop_marker_a = 0, dop_marker = 0, dop_marker_b = 0;
        // The run's first halves are silence after a change of output mode; they end with
        // a half 1, so that the host's first switch is half 0.
        bool transition_active = false;
        double transition_left = 0;  // device seconds of it still to play
        uint64_t host_frames = 0;    // host frames since start
    };
    run_t run;
    cnv2dsd_t cnv2dsd;  // switched off until negotiation turns it on
    // True from the moment our own buffers exist until disposeBuffers takes them down.
    bool own_buffers = false;
    // The host's buffers are the device's (a createBuffers straight through) until
    // disposeBuffers: the host's callbacks may read the rates, so the decision stays.
    bool device_buffers = false;
    // Set when the device reports a new buffer size while our sets still hold the old one:
    // from then on the device gets idle frames (no more than the smaller of the two sizes)
    // and the host is not called until it re-creates the buffers.
    std::atomic<bool> device_stale{false};
    std::atomic<uint64_t> stale_frames{0};
    // The stream's rescaling (streamRatio); ratio 0: no buffers.
    std::atomic<double> stream_ratio{0};
    // What the device takes, probed once (probeDevice).
    device_caps_t device_caps;
    // The device's format as far as we (or the host through us) put it, and the rate we put
    // it at (0: not known).
    bool device_dsd = false;
    double device_rate = 0;
    // The host takes bufferSwitchTimeInfo; its record, filled in the host's units.
    bool host_time_info = false;
    ASIOTime host_time{};
    // outputReady asked by the host inside its buffer switch: passed on once we have packed.
    std::atomic<bool> output_ready_pending{false};
    std::atomic<ASIOError> output_ready_answer{ASE_OK};
    // The host's input halves while our own buffers stand between: silence, never the
    // device's inputs.
    asio_buffers_t inp_silent;
    // The companion under the stream. The audio path owns the watch while our own buffers
    // exist, and it starts afresh with each set of them; companion_lost and
    // companion_lost_fill hand a loss to the host thread, which remembers it for the whole
    // process (rememberQuietCompanion).
    struct companion_watch_t {
        double quiet = 0;         // device seconds since the ring last had frames
        bool reset_sent = false;  // for the current event
        bool drained = false;     // what was left of a changed stream is consumed
        bool idle = false;        // the last half was idle for one of the events
    };
    companion_watch_t companion_watch;
    std::atomic<bool> companion_lost{false};
    std::atomic<int32_t> companion_lost_fill{0};  // the ring's fill when it went quiet
    // A companion that appears while the host streams its PCM (companion_arrival.h): the
    // host's message callback of the buffers, and the watch of a running stream.
    int32_t (*host_message)(int32_t, int32_t, void*, double*) = nullptr;
    companion_arrival_t arrival;
    // Last, so that it is built after everything above and destroyed first.
    asio_config_t config;

  private:
    ASIOError ioFormat(int32_t selector, ASIOIoFormat* format);
    void followHostFormat();
    ASIOError createOwnBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                               ASIOCallbacks* callbacks);
    // A request refused on every route: no channels, no buffer switch, no frames, or DSD
    // halves of no whole number of bytes.
    ASIOError refuseMalformed(const ASIOBufferInfo* bufferInfos, int32_t numChannels,
                              int32_t bufferSize, const ASIOCallbacks* callbacks);
    // The steps of createOwnBuffers, in their order.
    ASIOError refuseRequest(const ASIOBufferInfo* bufferInfos, int32_t numChannels,
                            int32_t bufferSize);
    void takeCallbacks(const ASIOCallbacks* callbacks);
    bool makeHostSets(const channel_split_t& split, int32_t bufferSize);
    void describeDeviceSet(const channel_split_t& split, int32_t bufferSize, double r,
                           ASIOSampleType device_type);
    void claimStream(int32_t num_outputs);
    bool deviceHalvesPresent() const;
    bool makeAuxOut(const channel_split_t& split, int32_t bufferSize, double r);
    void giveHostItsHalves(ASIOBufferInfo* bufferInfos, int32_t numChannels) const;
    ASIOError buildEngine(const route_t& route, const channel_split_t& split, int32_t bufferSize,
                          double r);
    void applyRoute(const route_t& route);
    // Frees our halves, releases the engine and gives up g_current_proxy and its reference.
    void teardownOwnBuffers();
};

// The callbacks the base driver gets while our own buffers stand between host and device.
// They carry no context and find their object through g_current_proxy.
void proxy_bufferSwitch(int32_t index, ASIOBool directProcess);
void proxy_sampleRateDidChange(ASIOSampleRate rate);
int32_t proxy_asioMessage(int32_t selector, int32_t value, void* message, double* opt);
ASIOTime* proxy_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess);
