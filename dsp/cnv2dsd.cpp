#include "dsp/cnv2dsd.h"

#include <algorithm>
#include <limits>
#include <new>

#include "dsp/sdm_lanes.h"

namespace {

// Channel arrays one of whose workers could not be stopped: natively a stuck thread can only
// be detached, and it may still touch its record, converter and events. They are kept for
// the rest of the process and stay reachable from here, so that nothing it can reach is ever
// freed and leak checkers see them as kept on purpose.
constexpr uint32_t kKeptSlots = 64;
void* g_kept_channel_arrays[kKeptSlots];
std::atomic<uint32_t> g_kept_count{0};

void keepForGood(void* storage) {
    const uint32_t i = g_kept_count.fetch_add(1);
    if (i < kKeptSlots) g_kept_channel_arrays[i] = storage;
}

// A set's rate in whole Hz; 0 for anything no converter can use (and no conversion of an
// out-of-range double to int is ever made).
int32_t wholeHz(double rate) {
    if (!(rate >= 1.0) || rate >= 2147483648.0) return 0;
    return static_cast<int32_t>(rate);
}

// The most bytes a converter writes into one output half for this input half: for every
// input sample at most (output rate / input rate) output bits, rounded down as the
// converters round. Set-ups that give no whole ratio make no valid converter and need
// nothing. False when the count does not fit 64 bits.
bool outputBytesNeeded(const asio_buffers_t& in, int32_t a, int32_t d, uint64_t& bytes) {
    bytes = 0;
    uint64_t units = 0, bits_per_unit = 0;
    if (in.isDsd()) {
        if (a / 8 <= 0) return true;
        units = in.buffer_size / 8;
        bits_per_unit = uint64_t(d / (a / 8));
    } else {
        if (a <= 0) return true;
        units = in.buffer_size;
        bits_per_unit = uint64_t(d / a);
    }
    if (bits_per_unit && units > std::numeric_limits<uint64_t>::max() / bits_per_unit) return false;
    bytes = units * bits_per_unit / 8;
    return true;
}

template <typename T> CNVDSDConverter<T>* makeConverter(const asio_buffers_t& in, int type,
                                                        int32_t a, int32_t hold, int32_t d,
                                                        int32_t filter) {
    if (in.isDsd())
        return new (std::nothrow) DSDDSDConverter<T>(type, a, in.buffer_size / 8, hold, d);
    return new (std::nothrow)
        PCMDSDConverter<T>(type, a, in.buffer_size, uint64_t(in.bytes_per_sample), hold, d, filter);
}

bool halvesPresent(const asio_buffers_t& set, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!set.buffer_infos[i].buffers[0] || !set.buffer_infos[i].buffers[1]) return false;
    return true;
}

}  // namespace

cnv2dsd_t::~cnv2dsd_t() { release(); }

void cnv2dsd_t::setOption(int32_t slot, int32_t value) {
    if (slot < 0 || slot >= kOptionSlots) return;
    options[slot] = value;
}

int32_t cnv2dsd_t::holdFactor(int32_t code) {
    switch (code) {
    case 0: return 1;
    case 1: return 8;
    case 2: return 4;
    case 3: return 2;
    default: return 8;
    }
}

bool cnv2dsd_t::build() {
    release();
    if (!input || !output) return false;
    const int32_t n = input->num_channels;
    // More channels than the set has descriptors would send workers past them.
    if (n < 1 || n > asio_buffers_t::kMaxChannels || output->num_channels != n) return false;
    if (!halvesPresent(*input, n) || !halvesPresent(*output, n)) return false;
    // A half too small for what the converter writes would be overrun by its worker.
    uint64_t needed = 0;
    if (!outputBytesNeeded(*input, wholeHz(input->sample_rate), wholeHz(output->sample_rate),
                           needed) ||
        needed > output->channelBytes())
        return false;
    channel_count = n;
    // Type E computes in double whatever the precision option says.
    const bool dbl = options[kSlotPrecision] != 0 || options[kSlotModulator] == kSdmTypeE;
    const bool ok = dbl ? buildChannels(double_channels, double_shares_)
                        : buildChannels(float_channels, float_shares_);
    if (!ok) {
        channel_count = 0;
        share_count_ = 0;
    }
    return ok;
}

template <typename T>
bool cnv2dsd_t::buildChannels(cnv2dsd_channel_t<T>*& channels, cnv2dsd_share_t<T>*& shares) {
    using record = cnv2dsd_channel_t<T>;
    using share = cnv2dsd_share_t<T>;
    const int32_t n = channel_count;
    // (Type E never comes here in float: build makes its channels double.)
    // The path is taken once here: the lanes' buffers are sized for its width. AVX-512 lanes
    // only where the channels need more than one AVX2 group: below, the wider vectors carry
    // padding along the same chains (measured slower: 1-4 doubles, 1-8 floats).
    simd_path_t simd = g_sdm_simd;
    if (simd == simd_path_t::avx512 && n <= sdmLaneWidth<T>(simd_path_t::avx2))
        simd = simd_path_t::avx2;
    const bool lanes = n <= sdmLanesMax<T>(simd);
    const int32_t share_count = lanes ? 1 : n;
    // Raw storage with records made in place, so that teardown can end each record on its
    // own and keep the blocks when a worker must live on.
    void* storage = ::operator new(sizeof(record) * size_t(n), std::nothrow);
    void* share_storage = ::operator new(sizeof(share) * size_t(share_count), std::nothrow);
    handover_ = new (std::nothrow) cnv2dsd_handover_t();
    if (!storage || !share_storage || !handover_ || !handover_->done_event.create()) {
        ::operator delete(storage);
        ::operator delete(share_storage);
        delete handover_;
        handover_ = nullptr;
        return false;
    }
    channels = static_cast<record*>(storage);
    for (int32_t i = 0; i < n; ++i) new (&channels[i]) record();
    shares = static_cast<share*>(share_storage);
    for (int32_t i = 0; i < share_count; ++i) new (&shares[i]) share();
    share_count_ = share_count;

    const int type = options[kSlotModulator];
    const int32_t hold = holdFactor(options[kSlotHold]);
    const int32_t a = wholeHz(input->sample_rate);
    const int32_t d = wholeHz(output->sample_rate);
    for (int32_t i = 0; i < n; ++i) {
        CNVDSDConverter<T>* c = makeConverter<T>(*input, type, a, hold, d, upsampling);
        channels[i].converter = c;
        // A converter whose set-up failed would leave its halves as they were while the
        // host is told that all is well: refuse the build instead.
        if (!c || !c->valid()) {
            releaseChannels(channels, shares);
            return false;
        }
        record& r = channels[i];
        for (int h = 0; h < 2; ++h) {
            r.input_buffers[h] = static_cast<const uint8_t*>(input->buffer_infos[i].buffers[h]);
            r.output_buffers[h] = static_cast<uint8_t*>(output->buffer_infos[i].buffers[h]);
        }
    }
    for (int32_t i = 0; i < share_count; ++i) {
        share& s = shares[i];
        s.channels = channels;
        s.first = lanes ? 0 : i;
        s.count = lanes ? n : 1;
        s.type = type;
        s.lanes = lanes;
        s.simd = simd;
        s.pcm = !input->isDsd();
        s.handover = handover_;
        if (lanes) {
            const CNVDSDConverter<T>& c = *channels[0].converter;
            const uint64_t len =
                c.laneBlockUnits() * c.laneValuesPerUnit() * uint64_t(sdmLaneStride<T>(simd, n));
            s.values = new (std::nothrow) T[len ? len : 1]();
            if (!s.values) {
                releaseChannels(channels, shares);
                return false;
            }
        }
    }
    // Share 0 is the buffer-switch thread's own; a share without its worker would leave
    // process waiting for good.
    for (int32_t i = 1; i < share_count; ++i) {
        share& s = shares[i];
        if (!s.start_event.create() || !s.worker.start(&cnv2dsd_t::channel_worker<T>, &s)) {
            releaseChannels(channels, shares);
            return false;
        }
    }
    return true;
}

namespace {

// A short spin before sleeping: a hand-over that comes within a few tens of microseconds
// costs no system call on either side.
constexpr int kSpinRounds = 2000;
// A worker waits a whole period for its next half in a stream: a short spin only, so that
// idle workers give their cores back soon.
constexpr int kWorkerSpinRounds = 200;

inline void cpuRelax() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

}  // namespace

template <typename T> void cnv2dsd_t::runShare(cnv2dsd_share_t<T>& s, int32_t index) {
    cnv2dsd_channel_t<T>* ch = s.channels + s.first;
    if (!s.lanes) {
        for (int32_t c = 0; c < s.count; ++c)
            ch[c].converter->process(ch[c].input_buffers[index], ch[c].output_buffers[index]);
        return;
    }
    // The channels that take the lane path this half, packed into the first lanes; a DoP
    // half of a channel goes its own way.
    constexpr int kMax = sdmLanesMaxAny<T>();
    CNVDSDConverter<T>* conv[kMax];
    const uint8_t* in[kMax];
    uint8_t* out[kMax];
    sdm_t<T>* mods[kMax];
    uint8_t* outs[kMax];
    int ready = 0;
    for (int32_t c = 0; c < s.count; ++c) {
        CNVDSDConverter<T>* cv = ch[c].converter;
        if (cv->laneReady(ch[c].input_buffers[index])) {
            conv[ready] = cv;
            in[ready] = ch[c].input_buffers[index];
            out[ready] = ch[c].output_buffers[index];
            mods[ready] = cv->laneModulator();
            ++ready;
        } else {
            cv->process(ch[c].input_buffers[index], ch[c].output_buffers[index]);
        }
    }
    if (ready == 0) return;
    const uint64_t stride = uint64_t(sdmLaneStride<T>(s.simd, ready));
    const uint64_t units = conv[0]->laneUnits(), blk = conv[0]->laneBlockUnits();
    const uint64_t per_unit = conv[0]->laneValuesPerUnit();
    PCMDSDConverter<T>* pcm[kMax];
    if (s.pcm)
        for (int l = 0; l < ready; ++l) pcm[l] = static_cast<PCMDSDConverter<T>*>(conv[l]);
    for (uint64_t first = 0; first < units; first += blk) {
        const uint64_t u = std::min(blk, units - first);
        if (s.pcm) pcmLaneFill<T>(s.simd, pcm, ready, in, first, u, s.values, stride);
        for (int l = 0; l < ready; ++l) {
            if (!s.pcm) conv[l]->laneFill(in[l], first, u, s.values + l, stride);
            outs[l] = out[l] + conv[l]->laneOutputOffset(first);
        }
        sdmLanesProcess<T>(s.simd, s.type, mods, ready, s.values, outs, u * per_unit);
    }
}

template <typename T> void cnv2dsd_t::channel_worker(void* arg) {
    auto* s = static_cast<cnv2dsd_share_t<T>*>(arg);
    cnv2dsd_handover_t& h = *s->handover;
    uint32_t seen = 0;
    for (;;) {
        uint32_t g = h.generation.load(std::memory_order_acquire);
        for (int i = 0; g == seen && i < kWorkerSpinRounds; ++i) {
            cpuRelax();
            g = h.generation.load(std::memory_order_acquire);
        }
        while (g == seen) {
            // Asleep only once the flag is visible: process sets the event only for a
            // worker whose flag it takes, and a worker that takes its flag back itself
            // needs no event.
            s->sleeping.store(true);
            if (h.generation.load() == seen) {
                s->start_event.wait(plat::kWaitForever);
            } else if (!s->sleeping.exchange(false)) {
                s->start_event.wait(plat::kWaitForever);  // taken by process: consume its set
            }
            g = h.generation.load(std::memory_order_acquire);
        }
        seen = g;
        if (h.stop.load()) return;
        runShare(*s, h.index);
        if (h.pending.fetch_sub(1) == 1 && h.caller_sleeping.exchange(false)) h.done_event.set();
    }
}

bool cnv2dsd_t::process(int32_t index) {
    // The index comes from the base driver: anything but a half would be read past the
    // descriptors' two halves.
    if (index != 0 && index != 1) return true;
    if (input && input->isDsd() != input->isMsbFirst()) input->swapOrder(index);
    convert(double_shares_, index);
    convert(float_shares_, index);
    if (output && output->isDsd() != output->isMsbFirst()) output->swapOrder(index);
    return true;
}

template <typename T> void cnv2dsd_t::convert(cnv2dsd_share_t<T>* shares, int32_t index) {
    if (!shares) return;
    cnv2dsd_handover_t& h = *handover_;
    const int32_t workers = share_count_ - 1;
    if (workers > 0) {
        h.index = index;
        h.pending.store(workers, std::memory_order_relaxed);
        h.generation.fetch_add(1);  // publishes the index and the count
        for (int32_t i = 1; i <= workers; ++i)
            if (shares[i].sleeping.exchange(false)) shares[i].start_event.set();
    }
    runShare(shares[0], index);
    if (workers == 0) return;
    for (int i = 0; h.pending.load(std::memory_order_acquire) != 0 && i < kSpinRounds; ++i)
        cpuRelax();
    if (h.pending.load(std::memory_order_acquire) == 0) return;
    h.caller_sleeping.store(true);
    if (h.pending.load() != 0) {
        h.done_event.wait(plat::kWaitForever);
    } else if (!h.caller_sleeping.exchange(false)) {
        h.done_event.wait(plat::kWaitForever);  // taken by the last worker: consume its set
    }
    // The last worker's decrement came before its set: its share is complete.
    (void)h.pending.load(std::memory_order_acquire);
}

bool cnv2dsd_t::release() {
    releaseChannels(double_channels, double_shares_);
    releaseChannels(float_channels, float_shares_);
    channel_count = 0;
    share_count_ = 0;
    return true;
}

template <typename T> static uint64_t sumOverloads(const cnv2dsd_channel_t<T>* ch, int32_t n) {
    uint64_t total = 0;
    for (int32_t i = 0; ch && i < n; ++i)
        if (ch[i].converter) total += ch[i].converter->overloads();
    return total;
}

uint64_t cnv2dsd_t::overloads() const {
    return sumOverloads(double_channels, channel_count) +
           sumOverloads(float_channels, channel_count);
}

uint64_t cnv2dsd_t::overloads(int32_t channel) const {
    if (channel < 0 || channel >= channel_count) return 0;
    return sumOverloads(double_channels ? double_channels + channel : nullptr, 1) +
           sumOverloads(float_channels ? float_channels + channel : nullptr, 1);
}

bool cnv2dsd_t::usesLanes() const {
    if (double_shares_) return double_shares_[0].lanes;
    if (float_shares_) return float_shares_[0].lanes;
    return false;
}

simd_path_t cnv2dsd_t::lanePath() const {
    if (double_shares_ && double_shares_[0].lanes) return double_shares_[0].simd;
    if (float_shares_ && float_shares_[0].lanes) return float_shares_[0].simd;
    return simd_path_t::scalar;
}

template <typename T>
void cnv2dsd_t::releaseChannels(cnv2dsd_channel_t<T>*& channels, cnv2dsd_share_t<T>*& shares) {
    using record = cnv2dsd_channel_t<T>;
    using share = cnv2dsd_share_t<T>;
    if (!channels) return;
    const int32_t n = channel_count;
    bool keep = false;
    if (shares) {
        cnv2dsd_handover_t& h = *handover_;
        // Every worker is told first, so that their bounded waits run side by side.
        h.stop.store(true);
        h.generation.fetch_add(1);
        for (int32_t i = 1; i < share_count_; ++i)
            if (shares[i].sleeping.exchange(false)) shares[i].start_event.set();
        for (int32_t i = 1; i < share_count_; ++i) {
            share& s = shares[i];
            // Still running somewhere: everything it can reach stays as it is.
            if (!s.worker.join(kJoinTimeoutMs) && !s.worker.terminate()) keep = true;
        }
    }
    if (keep) {
        keepForGood(channels);
        keepForGood(shares);
        keepForGood(handover_);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            delete channels[i].converter;
            channels[i].~record();
        }
        ::operator delete(channels);
        if (shares) {
            for (int32_t i = 0; i < share_count_; ++i) {
                delete[] shares[i].values;
                shares[i].~share();
            }
            ::operator delete(shares);
        }
        delete handover_;
    }
    handover_ = nullptr;
    channels = nullptr;
    shares = nullptr;
}

template void cnv2dsd_t::channel_worker<float>(void*);
template void cnv2dsd_t::channel_worker<double>(void*);
