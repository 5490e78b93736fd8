// Modulator speed: output bits per second of one channel at hold 1, and the real-time
// factors at DSD64 and DSD512. There is no cycle counter in the VM: the clock is read off a
// chain of dependent integer additions (one cycle each on every x86-64 core), timed beside
// each block, and the latency of a dependent double addition is measured against it
// (BM_CalibrateCycles), not assumed. Lanes: ns per channel-bit of the AVX2 lane kernels.
// Engine: 2 channels of 44.1 kHz through cnv2dsd_t as a share of one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "asio/asio_buffers.h"
#include "dsp/cnv2dsd.h"
#include "dsp/sdm.h"
#include "dsp/sdm_lanes.h"

namespace {

constexpr double kDsd64 = 2822400.0, kDsd512 = 22579200.0;

template <typename T> void BM_Modulator(benchmark::State& state) {
    const int type = int(state.range(0));
    std::unique_ptr<sdm_t<T>> m(sdmCreate<T>(type));
    m->init(1, 32);
    // a 1 kHz tone at -6 dBFS as the PCM converter would feed it at DSD64
    std::vector<T> in(8192);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = T(0.25 * std::sin(2.0 * 3.14159265358979 * 1000.0 * double(i) / kDsd64));
    std::vector<uint8_t> out(in.size() / 8);
    for (auto _ : state) {
        m->process(in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double bits = double(in.size()) * double(state.iterations());
    state.counters["bits/s"] = benchmark::Counter(bits, benchmark::Counter::kIsRate);
    state.counters["ns/bit"] =
        benchmark::Counter(bits, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rt_dsd64"] = benchmark::Counter(bits / kDsd64, benchmark::Counter::kIsRate);
    state.counters["rt_dsd512"] = benchmark::Counter(bits / kDsd512, benchmark::Counter::kIsRate);
}

// A chain of n dependent integer additions, one cycle each; returns its duration in seconds.
double addChain(long n) {
    uint64_t x = 1, y = 3;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        x = x + y;
        asm volatile("" : "+r"(x));
    }
    benchmark::DoNotOptimize(x);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A chain of n dependent double additions; returns its duration in seconds.
double fpAddChain(long n) {
    double x = 1.0, y = 1e-300;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        x = x + y;
        asm volatile("" : "+x"(x));
    }
    benchmark::DoNotOptimize(x);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Cycles per output bit, with the clock read off a chain of integer additions timed right
// beside each block (the core's frequency wanders with load and boost): cycles/bit =
// (time per bit) / (time per addition).
template <typename T> void BM_ModulatorCycles(benchmark::State& state) {
    const int type = int(state.range(0));
    std::unique_ptr<sdm_t<T>> m(sdmCreate<T>(type));
    m->init(1, 32);
    std::vector<T> in(8192);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = T(0.25 * std::sin(2.0 * 3.14159265358979 * 1000.0 * double(i) / kDsd64));
    std::vector<uint8_t> out(in.size() / 8);
    double t_mod = 0, t_add = 0;
    const long adds = 40000;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        m->process(in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        t_mod += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        t_add += addChain(adds);
    }
    const double bits = double(in.size()) * double(state.iterations());
    state.counters["cycles/bit"] =
        (t_mod / bits) / (t_add / (double(adds) * double(state.iterations())));
    state.counters["GHz"] = 1.0 / (t_add / (double(adds) * double(state.iterations()))) * 1e-9;
}

// The longest recursion of each design, alone: the same operations with the same data
// dependencies as in the modulator's step, and nothing else. One pass is one output bit
// (two for type B, whose longest recursion spans two steps). The modulator can run no
// faster than this chain. Type D's longest is its s4 loop (s4 -> s5' -> rb*s5' -> s4'), not
// the decision chain through s1; type E's is its last pair: x6 through the copy into both
// halves and three additions, beside it x7 through its coefficient and x7's sign through the
// selected feedback.
#if KL_SDM_AVX
#pragma GCC push_options
#pragma GCC target("avx")
template <typename T> double chainA(long n) {
    using namespace sdm_detail;
    using R = reg<T>;
    R s3 = R::set(T(1000)), s4 = R::set(T(7)), s2 = R::set(T(-3)), k = R::set(T(0.0625)),
      r2 = R::set(T(0.006784)), l = R::set(T(3e8)), nl = R::set(T(-3e8));
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // s3' = clamp(s3 + (s2 - r2 * (0.0625 * s3 + s4)))
        s3 = clamp(s3 + (s2 - r2 * (k * s3 + s4)), l, nl);
        asm volatile("" : "+x"(s3.v));
    }
    T res = value(s3);
    benchmark::DoNotOptimize(res);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
template <typename T> double chainB(long n) {
    using namespace sdm_detail;
    using R = reg<T>;
    R s1 = R::set(T(5)), s2 = R::set(T(4)), s3 = R::set(T(1)), s4 = R::set(T(2)), s5 = R::set(T(3)),
      d = R::set(T(0.5)), k2 = R::set(T(2)), n75 = R::set(T(-7.5)), up = R::set(T(-3)),
      down = R::set(T(3)), l = R::set(T(3e8)), nl = R::set(T(-3e8));
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // s1 -> s2 of the next step -> the decision after it -> s1 two steps on
        s2 = clamp(s2 + k2 * s1, l, nl);
        auto rest = ((((s2 + s3) + d) - s1) + s4) + s5;
        s1 = sdm_avx::pick(less(rest, n75 * s1), down, up);
        asm volatile("" : "+x"(s1.v), "+x"(s2.v));
    }
    T res = value(s1);
    benchmark::DoNotOptimize(res);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 2.0;
}
template <typename T> double chainC(long n) {
    using namespace sdm_detail;
    using R = reg<T>;
    R s1 = R::set(T(5)), s2 = R::set(T(4)), s3 = R::set(T(1)), r = R::set(T(0.000337)),
      l = R::set(T(3e8)), nl = R::set(T(-3e8));
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // s2' = clamp(s2 + (s1 - r * (s3 + s2)))
        s2 = clamp(s2 + (s1 - r * (s3 + s2)), l, nl);
        asm volatile("" : "+x"(s2.v));
    }
    T res = value(s2);
    benchmark::DoNotOptimize(res);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
template <typename T> double chainD(long n) {
    using namespace sdm_detail;
    using R = reg<T>;
    R s4 = R::set(T(2)), s5 = R::set(T(3)), s3 = R::set(T(1)), k0625 = R::set(T(0.0625)),
      k0125 = R::set(T(0.125)), rb = R::set(T(0.0078125)), l = R::set(T(3e8)), nl = R::set(T(-3e8));
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // s4' = clamp(s4 + (0.125 s3 - rb (0.0625 s4 + s5)))
        s4 = clamp(s4 + (k0125 * s3 - rb * (k0625 * s4 + s5)), l, nl);
        asm volatile("" : "+x"(s4.v));
    }
    T res = value(s4);
    benchmark::DoNotOptimize(res);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
template <typename T> double chainE(long n) {
    using namespace sdm_detail;
    // type E is double in both instantiations; its last pair (x6, x7) with x5 held
    pair_d x67 = pairOf(0.5, 0.25), x5 = splat(0.1), r = pairOf(-0.001, 0.998),
           p = pairOf(-0.2, -0.4), np = pairOf(0.2, 0.4);
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // (x6, x7)' = ((x6 + x5) + (f with x7's sign put in)) + r * x7
        const pair_d x7 = highBoth(x67);
        x67 = (lowBoth(x67) + x5 + sdm_avx::feedbackOf(x7, p, np)) + r * x7;
        asm volatile("" : "+x"(x67.v));
    }
    double res = low(x67);
    benchmark::DoNotOptimize(res);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
#pragma GCC pop_options

template <typename T> void BM_Chain(benchmark::State& state) {
    const int type = int(state.range(0));
    double (*chain)(long) = type == 0   ? chainA<T>
                            : type == 1 ? chainB<T>
                            : type == 2 ? chainC<T>
                            : type == 3 ? chainD<T>
                                        : chainE<T>;
    const long n = 8192, adds = 40000;
    double t_chain = 0, t_add = 0;
    for (auto _ : state) {
        t_chain += chain(n);
        t_add += addChain(adds);
    }
    const double it = double(state.iterations());
    state.counters["cycles/bit"] = (t_chain / (double(n) * it)) / (t_add / (double(adds) * it));
}
BENCHMARK_TEMPLATE(BM_Chain, double)->ArgName("type")->DenseRange(0, 4);
BENCHMARK_TEMPLATE(BM_Chain, float)->ArgName("type")->DenseRange(0, 4);
#endif

// The latency of a dependent double addition on this machine, in cycles of the integer
// chain, and the clock.
void BM_CalibrateCycles(benchmark::State& state) {
    const long n = 1 << 18;
    double t_fp = 0, t_int = 0;
    for (auto _ : state) {
        t_fp += fpAddChain(n);
        t_int += addChain(n);
    }
    state.counters["fp_add_cycles"] = t_fp / t_int;
    state.counters["GHz"] = double(n) * double(state.iterations()) / t_int * 1e-9;
}

// The lane kernels: ns per channel-bit for 4, 8 and 16 channels of double, type D against E,
// on every lane path the CPU has (path 1 AVX2, 2 AVX-512).
void BM_Lanes(benchmark::State& state) {
    const int type = int(state.range(0)), channels = int(state.range(1));
    const simd_path_t path = simd_path_t(state.range(2));
    if (channels > sdmLanesMax<double>(path)) {
        state.SkipWithError("more channels than the path's two groups");
        return;
    }
    std::vector<std::unique_ptr<sdm_t<double>>> own;
    std::vector<sdm_t<double>*> mods;
    for (int c = 0; c < channels; ++c) {
        own.emplace_back(sdmCreate<double>(type, int32_t(kDsd64)));
        own.back()->init(1, 32);
        mods.push_back(own.back().get());
    }
    const int stride = sdmLaneStride<double>(path, channels);
    const size_t n = 4096;
    std::vector<double> in(n * size_t(stride));
    for (size_t k = 0; k < n; ++k)
        for (int c = 0; c < channels; ++c)
            in[k * size_t(stride) + size_t(c)] =
                0.25 * std::sin(2.0 * 3.14159265358979 * (1000.0 + 10 * c) * double(k) / kDsd64);
    std::vector<std::vector<uint8_t>> out(size_t(channels), std::vector<uint8_t>(n / 8));
    std::vector<uint8_t*> outs;
    for (auto& o : out) outs.push_back(o.data());
    for (auto _ : state) {
        sdmLanesProcess<double>(path, type, mods.data(), channels, in.data(), outs.data(), n);
        benchmark::ClobberMemory();
    }
    const double chbits = double(n) * channels * double(state.iterations());
    state.counters["ns/ch-bit"] =
        benchmark::Counter(chbits, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Only the paths this CPU has, and channel counts they take, are registered.
[[maybe_unused]] const bool kLanesRegistered = [] {
    simd_path_t paths[3];
    const int count = sdmSimdPaths(paths);
    for (int i = 1; i < count; ++i)
        for (int type : {3, 4})
            for (int ch : {4, 8, 16})
                if (ch <= sdmLanesMax<double>(paths[i]))
                    benchmark::RegisterBenchmark(
                        (std::string("BM_Lanes/") + simdPathName(paths[i])).c_str(), BM_Lanes)
                        ->ArgNames({"type", "ch", "path"})
                        ->Args({type, ch, int(paths[i])});
    return true;
}();

// 2 channels of 44.1 kHz PCM in 512-frame halves through the engine into DSD512 (and
// DSD1024), type E: the engine's time as a share of the halves' real time on one core.
void BM_EngineTypeE(benchmark::State& state) {
    const int32_t out_rate = int32_t(state.range(0));
    asio_buffers_t inp, out;
    inp.setNumChannels(2);
    inp.setSampleType(ASIOSTInt32LSB);
    inp.setRate(44100);
    inp.setBufferSize(512);
    out.setNumChannels(2);
    out.setSampleType(ASIOSTDSDInt8MSB1);
    out.setRate(out_rate);
    out.setBufferSize(512 * uint64_t(out_rate / 44100));
    if (!inp.allocateBuffers() || !out.allocateBuffers()) {
        state.SkipWithError("no memory");
        return;
    }
    for (int ch = 0; ch < 2; ++ch)
        for (int h = 0; h < 2; ++h) {
            auto* p = static_cast<int32_t*>(inp.buffer_infos[ch].buffers[h]);
            for (int i = 0; i < 512; ++i)
                p[i] = int32_t(1.0e9 * std::sin(2.0 * 3.14159265358979 * 1000.0 *
                                                double(i + 512 * h) / 44100.0));
        }
    cnv2dsd_t e;
    e.setInput(&inp);
    e.setOutput(&out);
    e.setOption(cnv2dsd_t::kSlotModulator, kSdmTypeE);
    e.setOption(cnv2dsd_t::kSlotPrecision, false);
    e.setOption(cnv2dsd_t::kSlotHold, 0);
    if (!e.build()) {
        state.SkipWithError("engine refused the build");
        return;
    }
    int h = 0;
    for (auto _ : state) {
        e.process(h);
        h ^= 1;
    }
    const double audio = 512.0 / 44100.0 * double(state.iterations());
    state.counters["core_share"] =
        benchmark::Counter(audio, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    e.release();
    inp.freeBuffers();
    out.freeBuffers();
}
BENCHMARK(BM_EngineTypeE)->ArgName("out_rate")->Arg(int64_t(kDsd512))->Arg(int64_t(2 * kDsd512));

}  // namespace

BENCHMARK_TEMPLATE(BM_Modulator, double)->ArgName("type")->DenseRange(0, 4);
BENCHMARK_TEMPLATE(BM_Modulator, float)->ArgName("type")->DenseRange(0, 4);
BENCHMARK_TEMPLATE(BM_ModulatorCycles, double)->ArgName("type")->DenseRange(0, 4);
BENCHMARK_TEMPLATE(BM_ModulatorCycles, float)->ArgName("type")->DenseRange(0, 4);
BENCHMARK(BM_CalibrateCycles);
