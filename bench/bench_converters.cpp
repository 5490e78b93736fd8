// Converter speed as real-time factors of one channel: seconds of audio converted per
// second of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/converters.h"

namespace {

// Times one converter on one buffer, built and filled before the loop so that only process is
// measured. Each benchmark here works this way: the argument lists further down choose modulator
// type and rates through state.range, and the audio time handled becomes a rate counter.
template <typename T> void BM_PcmToDsd(benchmark::State& state) {
    const int type = int(state.range(0));
    const int32_t out_rate = int32_t(state.range(1));
    const size_t frames = 512;
    PCMDSDConverter<T> c(type, 44100, frames, 4, 1, out_rate);
    // One bit per output sample: 512 frames at 2822400 give 512 * 64 / 8 = 4096 bytes, at 22579200
    // 32768.
    std::vector<uint8_t> pcm(frames * 4), dsd(frames * size_t(out_rate / 44100) / 8);
    for (size_t i = 0; i < frames; ++i) {
        // Peak is 2^30 - 1, half of full scale. 512 frames hold about 11.6 periods, so the phase
        // jumps wherever the buffer repeats.
        const int32_t s = int32_t(std::lround(
            1073741823.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * double(i) / 44100.0)));
        std::memcpy(&pcm[i * 4], &s, 4);
    }
    for (auto _ : state) {
        c.process(pcm.data(), dsd.data());
        benchmark::DoNotOptimize(dsd.data());
        benchmark::ClobberMemory();
    }
    const double seconds = double(frames) / 44100.0 * double(state.iterations());
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

template <typename T> void BM_DsdToDsd(benchmark::State& state) {
    const int type = int(state.range(0));
    const int32_t in_rate = int32_t(state.range(1)) * 44100;
    const int32_t out_rate = int32_t(state.range(2)) * 44100;
    const int32_t hold = int32_t(state.range(3));
    const size_t block = 1024;  // input bytes per buffer
    DSDDSDConverter<T> c(type, in_rate, block, hold, out_rate);
    // Multiplying before dividing keeps the size right when the rate falls: from 512 to 64 it is
    // 1024 * 64 / 512 = 128 bytes.
    std::vector<uint8_t> in(block), out(block * size_t(out_rate) / size_t(in_rate));
    uint32_t seed = 3;
    // The fixed seed gives every run the same bytes; the top byte is used because the low bits of
    // such a generator repeat quickly.
    for (auto& b : in) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    for (auto _ : state) {
        c.process(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Audio time follows the input rate: 1024 bytes last 2.9 ms at 64 x 44100, but 0.36 ms at 512.
    const double seconds = double(block) * 8.0 / double(in_rate) * double(state.iterations());
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

// The steep filter's half-band stages and equaliser alone, x8, 256 frames a run: the
// counter is the time per PCM frame of one channel.
template <typename T> void BM_Halfband(benchmark::State& state) {
    const uint64_t frames = 256;
    halfband_upsampler_t<T> u;
    if (!u.init(8, frames, 8, 1)) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<T> out(8 * frames);
    for (uint64_t i = 0; i < frames; ++i) u.input()[i] = T(std::sin(0.1 * double(i)));
    for (auto _ : state) {
        u.run(frames, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Inverting the rate turns frames per second into seconds per frame.
    state.counters["s_per_frame"] =
        benchmark::Counter(double(frames) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void pcmArgs(benchmark::internal::Benchmark* b) {
    // The order must match the state.range indices the benchmark reads.
    b->ArgNames({"type", "out_rate"});
    for (int t = 0; t <= kSdmTypeE; ++t)
        for (int64_t r : {2822400, 22579200}) b->Args({t, r});
}

void dsdArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"type", "in_x", "out_x", "hold"});
    // The larger rate is a multiple of the smaller in each pair, so the output size divides
    // exactly.
    const int64_t pairs[][2] = {{64, 64}, {64, 128}, {64, 512}, {128, 64}, {256, 64}, {512, 64}};
    for (int t = 0; t <= kSdmTypeE; ++t)
        for (const auto& p : pairs)
            for (int64_t h : {1, 8}) b->Args({t, p[0], p[1], h});
}

}  // namespace

BENCHMARK_TEMPLATE(BM_PcmToDsd, double)->Apply(pcmArgs);
BENCHMARK_TEMPLATE(BM_PcmToDsd, float)->Apply(pcmArgs);
BENCHMARK_TEMPLATE(BM_DsdToDsd, double)->Apply(dsdArgs);
BENCHMARK_TEMPLATE(BM_DsdToDsd, float)->Apply(dsdArgs);
BENCHMARK_TEMPLATE(BM_Halfband, double);
BENCHMARK_TEMPLATE(BM_Halfband, float);
