#include "dsp/cnv2dsd.h"

#include <limits>
#include <new>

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
    if (bits_per_unit && units > std::numeric_limits<uint64_t>::max() / bits_per_unit)
        return false;
    bytes = units * bits_per_unit / 8;
    return true;
}

template <typename T>
CNVDSDConverter<T>* makeConverter(const asio_buffers_t& in, int type, int32_t a, int32_t hold,
                                  int32_t d) {
    if (in.isDsd())
        return new (std::nothrow) DSDDSDConverter<T>(type, a, in.buffer_size / 8, hold, d);
    return new (std::nothrow) PCMDSDConverter<T>(type, a, in.buffer_size,
                                                 uint64_t(in.bytes_per_sample), hold, d);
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
    const bool ok = options[kSlotPrecision] != 0 ? buildChannels(double_channels)
                                                 : buildChannels(float_channels);
    if (!ok) channel_count = 0;
    return ok;
}

template <typename T> bool cnv2dsd_t::buildChannels(cnv2dsd_channel_t<T>*& channels) {
    using record = cnv2dsd_channel_t<T>;
    const int32_t n = channel_count;
    // Raw storage with records made in place, so that teardown can end each record on its
    // own and keep the block when one of them must live on.
    void* storage = ::operator new(sizeof(record) * size_t(n), std::nothrow);
    if (!storage) return false;
    channels = static_cast<record*>(storage);
    for (int32_t i = 0; i < n; ++i) new (&channels[i]) record();

    const int type = options[kSlotModulator];
    const int32_t hold = holdFactor(options[kSlotHold]);
    const int32_t a = wholeHz(input->sample_rate);
    const int32_t d = wholeHz(output->sample_rate);
    for (int32_t i = 0; i < n; ++i) {
        CNVDSDConverter<T>* c = makeConverter<T>(*input, type, a, hold, d);
        channels[i].converter = c;
        // A converter whose set-up failed would leave its halves as they were while the
        // host is told that all is well: refuse the build instead.
        if (!c || !c->valid()) {
            releaseChannels(channels);
            return false;
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        record& r = channels[i];
        for (int h = 0; h < 2; ++h) {
            r.input_buffers[h] = static_cast<const uint8_t*>(input->buffer_infos[i].buffers[h]);
            r.output_buffers[h] = static_cast<uint8_t*>(output->buffer_infos[i].buffers[h]);
        }
        r.running.store(true);
        // A channel without its worker would leave process waiting for good.
        if (!r.done_event.create() || !r.start_event.create() ||
            !r.worker.start(&cnv2dsd_t::channel_worker<T>, &r)) {
            releaseChannels(channels);
            return false;
        }
    }
    return true;
}

template <typename T> void cnv2dsd_t::channel_worker(void* arg) {
    auto* r = static_cast<cnv2dsd_channel_t<T>*>(arg);
    while (r->running.load()) {
        r->start_event.wait(plat::kWaitForever);
        if (r->running.load()) {
            const int32_t i = r->buffer_index;
            r->converter->process(r->input_buffers[i], r->output_buffers[i]);
        }
        r->done_event.set();
    }
}

bool cnv2dsd_t::process(int32_t index) {
    // The index comes from the base driver: anything but a half would be read past the
    // descriptors' two halves.
    if (index != 0 && index != 1) return true;
    if (input && input->isDsd() != input->isMsbFirst()) input->swapOrder(index);
    convert(double_channels, index);
    convert(float_channels, index);
    if (output && output->isDsd() != output->isMsbFirst()) output->swapOrder(index);
    return true;
}

template <typename T> void cnv2dsd_t::convert(cnv2dsd_channel_t<T>* channels, int32_t index) {
    if (!channels) return;
    const int32_t n = channel_count;
    for (int32_t i = 0; i < n; ++i) channels[i].buffer_index = index;
    for (int32_t i = 0; i < n; ++i) channels[i].start_event.set();
    for (int32_t i = 0; i < n; ++i) channels[i].done_event.wait(plat::kWaitForever);
}

bool cnv2dsd_t::release() {
    releaseChannels(double_channels);
    releaseChannels(float_channels);
    channel_count = 0;
    return true;
}

template <typename T> void cnv2dsd_t::releaseChannels(cnv2dsd_channel_t<T>*& channels) {
    using record = cnv2dsd_channel_t<T>;
    if (!channels) return;
    const int32_t n = channel_count;
    // Every worker is told first, so their bounded waits run side by side.
    for (int32_t i = 0; i < n; ++i) {
        channels[i].running.store(false);
        channels[i].start_event.set();
    }
    bool keep = false;
    for (int32_t i = 0; i < n; ++i) {
        record& r = channels[i];
        if (!r.worker.join(kJoinTimeoutMs) && !r.worker.terminate()) {
            // Still running somewhere: its record, converter and events stay as they are.
            keep = true;
            continue;
        }
        delete r.converter;
        r.converter = nullptr;
        r.~record();
    }
    if (keep) keepForGood(channels);
    else ::operator delete(channels);
    channels = nullptr;
}

template void cnv2dsd_t::channel_worker<float>(void*);
template void cnv2dsd_t::channel_worker<double>(void*);
