// Modulator speed: output bits per second of one channel at hold 1, and the real-time
// factors at DSD64 and DSD512. CalibrateCycles runs a chain of dependent double additions
// (3 cycles each on the cores we measure on) so that ns per bit can be read as cycles per
// bit where no cycle counter is available.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/sdm.h"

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

// A chain of n dependent double additions; returns its duration in seconds.
double addChain(long n) {
    double x = 1.0, y = 1e-300;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        x = x + y;
        asm volatile("" : "+x"(x));
    }
    benchmark::DoNotOptimize(x);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Cycles per output bit, with the clock read off a chain of additions timed right beside
// each block (the core's frequency wanders with load and boost): cycles/bit =
// 3 * (time per bit) / (time per addition).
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
        3.0 * (t_mod / bits) / (t_add / (double(adds) * double(state.iterations())));
    state.counters["GHz"] = 3.0 / (t_add / (double(adds) * double(state.iterations()))) * 1e-9;
}

// The longest recursion of each design, alone: the same operations with the same data
// dependencies as in the modulator's step, and nothing else. One pass is one output bit
// (two for type B, whose longest recursion spans two steps). The modulator can run no
// faster than this chain.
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
    R s1 = R::set(T(5)), s2 = R::set(T(4)), s3 = R::set(T(1)), s4 = R::set(T(2)), s5 = R::set(T(3)),
      d = R::set(T(0.5)), k16 = R::set(T(16)), n6 = R::set(T(-6)), up = R::set(T(-3)),
      down = R::set(T(3));
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // s1 -> q = 6 s2 + ((((16 s1 + s3) + d) + s4) + s5) -> s1
        auto rest = (((k16 * s1 + s3) + d) + s4) + s5;
        s1 = sdm_avx::pick(less(rest, n6 * s2), down, up);
        asm volatile("" : "+x"(s1.v));
    }
    T res = value(s1);
    benchmark::DoNotOptimize(res);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
#pragma GCC pop_options

template <typename T> void BM_Chain(benchmark::State& state) {
    const int type = int(state.range(0));
    double (*chain)(long) = type == 0   ? chainA<T>
                            : type == 1 ? chainB<T>
                            : type == 2 ? chainC<T>
                                        : chainD<T>;
    const long n = 8192, adds = 40000;
    double t_chain = 0, t_add = 0;
    for (auto _ : state) {
        t_chain += chain(n);
        t_add += addChain(adds);
    }
    const double it = double(state.iterations());
    state.counters["cycles/bit"] =
        3.0 * (t_chain / (double(n) * it)) / (t_add / (double(adds) * it));
}
BENCHMARK_TEMPLATE(BM_Chain, double)->ArgName("type")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_Chain, float)->ArgName("type")->DenseRange(0, 3);
#endif

void BM_CalibrateCycles(benchmark::State& state) {
    const long n = 1 << 20;
    double x = 1.0, y = 1e-300;
    for (auto _ : state) {
        for (long i = 0; i < n; ++i) {
            x = x + y;
            asm volatile("" : "+x"(x));
        }
    }
    benchmark::DoNotOptimize(x);
    const double adds = double(n) * double(state.iterations());
    // one dependent add per item: ns per add = 3 cycles
    state.counters["ns/add"] =
        benchmark::Counter(adds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Modulator, double)->ArgName("type")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_Modulator, float)->ArgName("type")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_ModulatorCycles, double)->ArgName("type")->DenseRange(0, 3);
BENCHMARK_TEMPLATE(BM_ModulatorCycles, float)->ArgName("type")->DenseRange(0, 3);
BENCHMARK(BM_CalibrateCycles);
