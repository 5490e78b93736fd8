// DSD filter speed: input bytes per second of each coefficient set at each decimation.
// Also the helper modes of bench/ffmpeg_ratio.sh:
//   bench_filter --write-dsd64 BASE SECONDS   writes BASE.raw, a raw MSB-first DSD64 mono
//                                             stream of a 1 kHz tone modulated by our own
//                                             converter, and BASE.dsf, the same stream as a
//                                             DSF file for ffmpeg
//   bench_filter --time-filter FILE [RUNS]    filters FILE (112 taps, decimation 8, float
//                                             and double) RUNS times (5) and prints input
//                                             bytes per second of the fastest run
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asio/asio_buffers.h"
#include "dsp/converters.h"
#include "dsp/sdm_lanes.h"

namespace {

std::vector<uint8_t> dsdStream(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t seed = 1;
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return v;
}

template <typename T> void BM_Filter(benchmark::State& state) {
    const int rate_class = int(state.range(0));
    const int decimation = int(state.range(1));
    dsd_fir_t<T> f;
    // the filter takes the path at init
    const simd_path_t chosen = g_sdm_simd;
    g_sdm_simd = simd_path_t(state.range(2));
    f.init(rate_class, decimation);
    g_sdm_simd = chosen;
    const auto in = dsdStream(4096);
    std::vector<T> out(in.size() * size_t(8 / decimation));
    for (auto _ : state) {
        f.filter(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(in.size()) * int64_t(state.iterations()));
    state.counters["taps"] = double(f.R * 8);
    // time per output value: the lower decimations should cost what decimation 8 costs
    state.counters["ns_per_output"] =
        benchmark::Counter(1e-9 * double(out.size()) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every set and decimation on every path this CPU has (0 scalar, 1 AVX2, 2 AVX-512).
void filterArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"class", "decimation", "path"});
    simd_path_t paths[3];
    const int count = sdmSimdPaths(paths);
    for (int rc : {1, 2, 3})
        for (int d : {8, 4, 2, 1})
            for (int i = 0; i < count; ++i) b->Args({rc, d, int(paths[i])});
}

void putLe(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A minimal mono DSF file: DSD and fmt chunks, then the data in blocks of 4096 bytes,
// least significant bit first, the last block padded with silence.
bool writeDsf(const std::string& path, const std::vector<uint8_t>& msb_first) {
    std::vector<uint8_t> data(msb_first.size());
    for (size_t i = 0; i < data.size(); ++i) data[i] = g_bit_reverse[msb_first[i]];
    const size_t padded = (data.size() + 4095) / 4096 * 4096;
    data.resize(padded, 0x69);
    std::vector<uint8_t> h;
    const uint64_t total = 28 + 52 + 12 + padded;
    h.insert(h.end(), {'D', 'S', 'D', ' '});
    putLe(h, 28, 8);
    putLe(h, total, 8);
    putLe(h, 0, 8);
    h.insert(h.end(), {'f', 'm', 't', ' '});
    putLe(h, 52, 8);
    putLe(h, 1, 4);        // format version
    putLe(h, 0, 4);        // DSD raw
    putLe(h, 1, 4);        // channel type: mono
    putLe(h, 1, 4);        // channels
    putLe(h, 2822400, 4);  // sampling frequency
    putLe(h, 1, 4);        // bits per sample
    putLe(h, uint64_t(msb_first.size()) * 8, 8);
    putLe(h, 4096, 4);  // block size per channel
    putLe(h, 0, 4);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    putLe(h, 12 + padded, 8);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(h.data()), std::streamsize(h.size()));
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(f);
}

int writeDsd64(const std::string& base, double seconds) {
    const size_t frames = 512;
    const size_t buffers = size_t(seconds * 44100.0 / double(frames)) + 1;
    PCMDSDConverter<double> c(3, 44100, frames, 4, 1, 2822400);
    std::vector<uint8_t> pcm(frames * 4), dsd(frames * 8), all;
    size_t t = 0;
    for (size_t b = 0; b < buffers; ++b) {
        for (size_t i = 0; i < frames; ++i, ++t) {
            const int32_t s = int32_t(std::lround(
                1073741823.0 * std::sin(2.0 * 3.14159265358979 * 1000.0 * double(t) / 44100.0)));
            std::memcpy(&pcm[i * 4], &s, 4);
        }
        c.process(pcm.data(), dsd.data());
        all.insert(all.end(), dsd.begin(), dsd.end());
    }
    std::ofstream f(base + ".raw", std::ios::binary);
    f.write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size()));
    return f && writeDsf(base + ".dsf", all) ? 0 : 1;
}

template <typename T> double timeFilter(const std::vector<uint8_t>& in, int runs) {
    double best = 1e30;
    std::vector<T> out(4096);
    for (int rep = 0; rep < runs; ++rep) {
        dsd_fir_t<T> f;
        f.init(1, 8);
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t pos = 0; pos < in.size(); pos += 4096) {
            const size_t n = std::min<size_t>(4096, in.size() - pos);
            f.filter(in.data() + pos, n, out.data());
            benchmark::DoNotOptimize(out.data());
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return double(in.size()) / best;
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Filter, double)->Apply(filterArgs);
BENCHMARK_TEMPLATE(BM_Filter, float)->Apply(filterArgs);

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-dsd64") == 0)
        return writeDsd64(argv[2], std::atof(argv[3]));
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--time-filter") == 0) {
        std::ifstream f(argv[2], std::ios::binary);
        std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
        const int runs = argc == 4 ? std::atoi(argv[3]) : 5;
        if (in.empty() || runs < 1) return 1;
        std::printf("double %.0f\nfloat %.0f\n", timeFilter<double>(in, runs),
                    timeFilter<float>(in, runs));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
