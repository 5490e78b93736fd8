// Channel-streams of real time per core through the engine, and the engine's time per half
// against the work itself.
//
// streams: PCM 44.1 kHz in 512-frame halves into DSD64 ... DSD512, type A, no hold, for 1, 2
// and 8 channels, float and double, on the per-channel path ("scalar": a share per channel,
// as where the CPU has no lanes) and on the lane kernels of every width the CPU has ("avx2",
// "avx512"; the steep and half benchmarks take the process's path, KESTREL_SIMD). The figure is
// channels x audio seconds / process CPU seconds (workers and spinning included): how many channels
// one core keeps in real time. Run pinned to one core (taskset -c N) for per-core figures.
//
// streams/sinc: the same through the steep filter (lanes), against the linear path.
//
// half: 8 channels, 64-frame halves into DSD64, double: engine.process against the same
// conversion done directly (each channel's interpolation into its lane, the lane kernel),
// tight and paced (1 ms idle before each half, as a stream leaves the threads idle).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_buffers.h"
#include "dsp/cnv2dsd.h"
#include "dsp/converters.h"
#include "dsp/sdm_lanes.h"
#define KL_BENCH_LANES 1

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<uint8_t> toneHalf(int ch, uint64_t frames, uint64_t start) {
    std::vector<uint8_t> v(frames * 4);
    const double f = 1000.0 * (ch + 1);
    for (uint64_t i = 0; i < frames; ++i) {
        const double ph = 6.283185307179586 * f * double(start + i) / 44100.0;
        const int32_t s = int32_t(std::lround(1073741823.0 * std::sin(ph)));
        std::memcpy(&v[i * 4], &s, 4);
    }
    return v;
}

struct rig_t {
    asio_buffers_t inp, out;
    cnv2dsd_t engine;
    bool ok = false;
    rig_t(int32_t channels, uint64_t frames, int32_t out_rate, bool dbl, simd_path_t path,
          int32_t filter = kPcmFilterLinear) {
        inp.setNumChannels(channels);
        inp.setSampleType(ASIOSTInt32LSB);
        inp.setRate(44100);
        inp.setBufferSize(frames);
        out.setNumChannels(channels);
        out.setSampleType(ASIOSTDSDInt8MSB1);
        out.setRate(out_rate);
        out.setBufferSize(frames * uint64_t(out_rate / 44100));
        if (!inp.allocateBuffers() || !out.allocateBuffers()) return;
        for (int ch = 0; ch < channels; ++ch)
            for (int h = 0; h < 2; ++h) {
                const auto half = toneHalf(ch, frames, uint64_t(h) * frames);
                std::memcpy(inp.buffer_infos[ch].buffers[h], half.data(), half.size());
            }
        engine.setInput(&inp);
        engine.setOutput(&out);
        engine.setOption(cnv2dsd_t::kSlotModulator, 0);
        engine.setOption(cnv2dsd_t::kSlotPrecision, dbl);
        engine.setOption(cnv2dsd_t::kSlotHold, 0);
        engine.setUpsampling(filter);
        const simd_path_t chosen = g_sdm_simd;
        g_sdm_simd = path;
        ok = engine.build();
        g_sdm_simd = chosen;
    }
    ~rig_t() {
        engine.release();
        inp.freeBuffers();
        out.freeBuffers();
    }
};

void streams(benchmark::State& state, int32_t mul, bool dbl, simd_path_t path, int32_t filter) {
    const int32_t channels = int32_t(state.range(0));
    const uint64_t frames = 512;
    rig_t rig(channels, frames, 2822400 / 64 * mul, dbl, path, filter);
    if (!rig.ok) {
        state.SkipWithError("build failed");
        return;
    }
    int32_t h = 0;
    rig.engine.process(h);
    const double c0 = processCpuSeconds();
    for (auto _ : state) {
        rig.engine.process(h);
        h ^= 1;
    }
    const double cpu = processCpuSeconds() - c0;
    const double audio = double(state.iterations()) * double(frames) / 44100.0;
    state.counters["streams_per_core"] = cpu > 0 ? double(channels) * audio / cpu : 0;
    state.counters["rt_per_channel"] = cpu > 0 ? audio / cpu : 0;
}

void sleepPaced(bool paced) {
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <typename F> void timeHalves(benchmark::State& state, bool paced, F&& half) {
    for (auto _ : state) {
        sleepPaced(paced);
        const auto t0 = std::chrono::steady_clock::now();
        half();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

void halfEngine(benchmark::State& state, bool paced, bool lanes) {
    rig_t rig(8, 64, 2822400, true, lanes ? g_sdm_simd : simd_path_t::scalar);
    if (!rig.ok) {
        state.SkipWithError("build failed");
        return;
    }
    int32_t h = 0;
    timeHalves(state, paced, [&] {
        rig.engine.process(h);
        h ^= 1;
    });
}

// The engine's conversion without the engine: what its threads must do per half.
void halfWork(benchmark::State& state, bool paced, bool lanes) {
    const int32_t channels = 8;
    const uint64_t frames = 64;
    std::vector<std::unique_ptr<PCMDSDConverter<double>>> conv;
    std::vector<std::vector<uint8_t>> in, out;
    for (int c = 0; c < channels; ++c) {
        conv.push_back(std::make_unique<PCMDSDConverter<double>>(0, 44100, frames, 4, 1, 2822400));
        in.push_back(toneHalf(c, frames, 0));
        out.emplace_back(frames * 8);
    }
#if KL_BENCH_LANES
    const simd_path_t path = g_sdm_simd;
    if (lanes && path != simd_path_t::scalar) {
        const uint64_t stride = uint64_t(sdmLaneStride<double>(path, channels));
        const uint64_t blk = conv[0]->laneBlockUnits(), per = conv[0]->laneValuesPerUnit();
        std::vector<double> values(blk * per * stride);
        sdm_t<double>* mods[8];
        uint8_t* outs[8];
        PCMDSDConverter<double>* pcm[8];
        const uint8_t* ins[8];
        for (int c = 0; c < channels; ++c) {
            mods[c] = conv[size_t(c)]->laneModulator();
            pcm[c] = conv[size_t(c)].get();
            ins[c] = in[size_t(c)].data();
        }
        timeHalves(state, paced, [&] {
            for (uint64_t first = 0; first < frames; first += blk) {
                const uint64_t u = std::min(blk, frames - first);
                pcmLaneFill<double>(path, pcm, channels, ins, first, u, values.data(), stride);
                for (int c = 0; c < channels; ++c)
                    outs[c] = out[size_t(c)].data() + conv[size_t(c)]->laneOutputOffset(first);
                sdmLanesProcess<double>(path, 0, mods, channels, values.data(), outs, u * per);
            }
            benchmark::ClobberMemory();
        });
        return;
    }
#endif
    (void)lanes;
    // Per channel: one channel's converter alone, which is what each thread of a share per
    // channel does.
    timeHalves(state, paced, [&] {
        conv[0]->process(in[0].data(), out[0].data());
        benchmark::ClobberMemory();
    });
}

// The usual table, then the figures side by side: streams per core of the per-channel path
// and of the lanes for every rate, precision and channel count, and each half's time of the
// engine over the work itself.
class summary_reporter_t : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            if (auto it = r.counters.find("streams_per_core"); it != r.counters.end())
                values_[name] = it->second.value;
            else values_[name] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nChannel-streams of real time per core (channels x audio s / process CPU s),\n"
            "PCM 44.1 kHz into DSD, type A; scalar = a share per channel, avx2 / avx512 =\n"
            "the lane kernels; %u hardware threads (pin with taskset for per-core figures).\n",
            std::thread::hardware_concurrency());
        simd_path_t paths[3];
        const int path_count = sdmSimdPaths(paths);
        std::printf("  %-6s %-7s", "", "");
        for (int i = 0; i < path_count; ++i)
            std::printf(" %27s   ",
                        (std::string(simdPathName(paths[i])) + " 1 / 2 / 8 ch").c_str());
        std::printf("\n");
        for (const char* prec : {"double", "float"})
            for (int mul : {64, 128, 256, 512}) {
                std::printf("  %-6s dsd%-4d", prec, mul);
                for (int i = 0; i < path_count; ++i) {
                    const char* path = simdPathName(paths[i]);
                    std::printf("  ");
                    for (int ch : {1, 2, 8}) {
                        const std::string key = std::string("streams/") + prec + "/" + path +
                                                "/dsd" + std::to_string(mul) + "/" +
                                                std::to_string(ch);
                        std::printf(" %8.1f", get(key));
                    }
                    std::printf("   ");
                }
                std::printf("\n");
            }
        std::printf("\nThe same with the steep filter (lanes; linear -> steep, cost x):\n");
        for (const char* prec : {"double", "float"})
            for (int mul : {64, 512})
                for (int ch : {1, 2, 8}) {
                    const std::string tail = std::string(prec) + "/lanes/dsd" +
                                             std::to_string(mul) + "/" + std::to_string(ch);
                    const double lin = get("streams/" + std::string(prec) + "/" +
                                           simdPathName(g_sdm_simd) + "/dsd" + std::to_string(mul) +
                                           "/" + std::to_string(ch)),
                                 steep = get("streams/sinc/" + tail);
                    if (lin <= 0 || steep <= 0) continue;
                    std::printf("  %-6s dsd%-4d %d ch  %8.1f -> %8.1f  x%.3f\n", prec, mul, ch, lin,
                                steep, lin / steep);
                }
        std::printf("\nTime per half, 8 channels, 64-frame halves into DSD64, double:\n");
        for (const char* path : {"scalar", "lanes"})
            for (const char* mode : {"tight", "paced"}) {
                const std::string tag = std::string(path) + "/" + mode + "/";
                const double e = get("half/engine/" + tag), w = get("half/work/" + tag);
                if (e <= 0 || w <= 0) continue;
                std::printf("  %-6s %-5s engine %8.1f us  work %8.1f us  x%.2f\n", path, mode, e, w,
                            e / w);
            }
        std::printf(
            "  (scalar work: one channel's converter alone, what each thread does;\n"
            "   lanes work: the interpolation into the lanes and the lane kernel)\n");
    }

  private:
    double get(const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? 0 : it->second;
    }
    std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    for (bool dbl : {true, false})
        for (int pi = 0; pi < path_count; ++pi)
            for (int32_t mul : {64, 128, 256, 512}) {
                const std::string name = std::string("streams/") + (dbl ? "double" : "float") +
                                         "/" + simdPathName(paths[pi]) + "/dsd" +
                                         std::to_string(mul);
                benchmark::RegisterBenchmark(name.c_str(), streams, mul, dbl, paths[pi],
                                             kPcmFilterLinear)
                    ->Arg(1)
                    ->Arg(2)
                    ->Arg(8)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
            }
    // The steep filter in front of the lanes, at the lowest and the highest rate.
    for (bool dbl : {true, false})
        for (int32_t mul : {64, 512}) {
            const std::string name = std::string("streams/sinc/") + (dbl ? "double" : "float") +
                                     "/lanes/dsd" + std::to_string(mul);
            benchmark::RegisterBenchmark(name.c_str(), streams, mul, dbl, g_sdm_simd,
                                         kPcmFilterSinc)
                ->Arg(1)
                ->Arg(2)
                ->Arg(8)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    for (bool lanes : {false, true})
        for (bool paced : {false, true}) {
            const std::string tag =
                std::string(lanes ? "lanes" : "scalar") + (paced ? "/paced" : "/tight");
            benchmark::RegisterBenchmark(("half/engine/" + tag).c_str(), halfEngine, paced, lanes)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("half/work/" + tag).c_str(), halfWork, paced, lanes)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    summary_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
