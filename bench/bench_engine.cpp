// The engine's time per buffer half against one channel's converter alone on the same half:
// with a core per channel the threads should cost little beyond one channel's conversion.
//
// Cases: PCM at 44.1 kHz into DSD64 and DSD512 with 512-frame host halves, and DSD64 into
// DSD128 with halves of the same length in time (32768 one-bit samples); 1, 2 and 8
// channels; double precision, modulator A, no sample-and-hold. Wall-clock time throughout,
// since the engine's calling thread mostly sleeps while the workers convert.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "asio/asio_buffers.h"
#include "dsp/cnv2dsd.h"
#include "dsp/converters.h"

namespace {

struct case_t {
    const char* name;
    int32_t in_type;
    int32_t in_rate;
    uint64_t in_size;  // samples per half
    int32_t out_rate;
};

const case_t kCases[] = {
    {"pcm44k_dsd64", ASIOSTInt32LSB, 44100, 512, 2822400},
    {"pcm44k_dsd512", ASIOSTInt32LSB, 44100, 512, 22579200},
    {"dsd64_dsd128", ASIOSTDSDInt8MSB1, 2822400, 32768, 5644800},
};

// A -6 dBFS tone per channel for PCM; a modulated tone for DSD, so that the filter and the
// modulator see what they see in use.
int32_t toneSample(double f, uint64_t i) {
    const double phase = 6.283185307179586 * f * double(i) / 44100.0;
    return int32_t(std::lround(1073741823.0 * std::sin(phase)));
}

std::vector<uint8_t> inputHalf(const case_t& c, int ch) {
    const double f = 1000.0 * (ch + 1);
    if (c.in_type == ASIOSTInt32LSB) {
        std::vector<uint8_t> v(c.in_size * 4);
        for (uint64_t i = 0; i < c.in_size; ++i) {
            const int32_t s = toneSample(f, i);
            std::memcpy(&v[i * 4], &s, 4);
        }
        return v;
    }
    const uint64_t frames = c.in_size / 64;  // 44.1 kHz frames covering the half
    std::vector<uint8_t> pcm(frames * 4);
    for (uint64_t i = 0; i < frames; ++i) {
        const int32_t s = toneSample(f, i);
        std::memcpy(&pcm[i * 4], &s, 4);
    }
    std::vector<uint8_t> dsd(c.in_size / 8);
    PCMDSDConverter<double> mod(0, 44100, frames, 4, 1, c.in_rate);
    mod.process(pcm.data(), dsd.data());
    return dsd;
}

struct rig_t {
    asio_buffers_t inp, out;
    cnv2dsd_t engine;
    bool ok = false;

    rig_t(const case_t& c, int32_t channels) {
        inp.setNumChannels(channels);
        inp.setSampleType(c.in_type);
        inp.setRate(c.in_rate);
        inp.setBufferSize(c.in_size);
        out.setNumChannels(channels);
        out.setSampleType(ASIOSTDSDInt8MSB1);
        out.setRate(c.out_rate);
        out.setBufferSize(c.in_size * uint64_t(c.out_rate / c.in_rate));
        if (!inp.allocateBuffers() || !out.allocateBuffers()) return;
        for (int ch = 0; ch < channels; ++ch) {
            const auto half = inputHalf(c, ch);
            for (int h = 0; h < 2; ++h)
                std::memcpy(inp.buffer_infos[ch].buffers[h], half.data(), half.size());
        }
        engine.setInput(&inp);
        engine.setOutput(&out);
        engine.setOption(cnv2dsd_t::kSlotModulator, 0);
        engine.setOption(cnv2dsd_t::kSlotPrecision, true);
        engine.setOption(cnv2dsd_t::kSlotHold, 0);
        ok = engine.build();
    }
    ~rig_t() {
        engine.release();
        inp.freeBuffers();
        out.freeBuffers();
    }
};

// Paced runs leave the threads idle between halves, as a stream does (a 512-frame half lasts
// 11.6 ms), so that caches and clocks are as cold as in use; only the conversion is timed.
constexpr auto kPause = std::chrono::milliseconds(1);

template <typename F> void timeHalf(benchmark::State& state, bool paced, F&& half) {
    if (!paced) {
        half();
        return;
    }
    std::this_thread::sleep_for(kPause);
    const auto t0 = std::chrono::steady_clock::now();
    half();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
}

void engineProcess(benchmark::State& state, const case_t* c, bool paced) {
    rig_t rig(*c, int32_t(state.range(0)));
    if (!rig.ok) {
        state.SkipWithError("build failed");
        return;
    }
    int32_t h = 0;
    for (auto _ : state) {
        timeHalf(state, paced, [&] { rig.engine.process(h); });
        h ^= 1;
    }
}

void converterAlone(benchmark::State& state, const case_t* c, bool paced) {
    const auto in = inputHalf(*c, 0);
    std::unique_ptr<CNVDSDConverter<double>> conv;
    if (c->in_type == ASIOSTInt32LSB)
        conv =
            std::make_unique<PCMDSDConverter<double>>(0, c->in_rate, c->in_size, 4, 1, c->out_rate);
    else
        conv = std::make_unique<DSDDSDConverter<double>>(0, c->in_rate, c->in_size / 8, 1,
                                                         c->out_rate);
    std::vector<uint8_t> out(c->in_size * uint64_t(c->out_rate / c->in_rate) / 8 + 8);
    if (!conv->valid()) {
        state.SkipWithError("converter not valid");
        return;
    }
    for (auto _ : state) {
        timeHalf(state, paced, [&] {
            conv->process(in.data(), out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    }
}

// Prints the usual table, then the engine's time per half over the lone converter's, from
// the median of the repetitions (--benchmark_repetitions).
class ratio_reporter_t : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median_row = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median_row) continue;
            // With N threads the library divides the wall time by the iterations of all
            // threads together; a half of every thread took N times that.
            const std::string n =
                r.run_name.args.empty() ? std::to_string(r.threads) : r.run_name.args;
            const double t = r.GetAdjustedRealTime() * double(r.threads);
            if (median_row) medians_[r.run_name.function_name + "/" + n] = t;
            else times_[r.run_name.function_name + "/" + n].push_back(t);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nTime per half, median of the repetitions; %u hardware threads.\n"
            "engine: process for N channels; side by side: N lone converters at once.\n"
            "Ratios are against one channel's converter alone on the same half.\n",
            std::thread::hardware_concurrency());
        for (const char* mode : {"", "paced_"})
            for (const case_t& c : kCases) {
                const std::string alone = std::string(mode) + "alone/" + c.name + "/";
                const std::string engine = std::string(mode) + "engine/" + c.name + "/";
                const double a = median(alone + "1");
                if (a <= 0) continue;
                std::printf("  %-6s %-14s alone %8.1f us\n", *mode ? "paced" : "tight", c.name, a);
                for (int n : {1, 2, 8}) {
                    const double e = median(engine + std::to_string(n));
                    const double p = median(alone + std::to_string(n));
                    if (e <= 0) continue;
                    std::printf("    %d ch  engine %8.1f us x%.2f", n, e, e / a);
                    if (p > 0) std::printf("   side by side %8.1f us x%.2f", p, p / a);
                    std::printf("\n");
                }
            }
    }

  private:
    double median(const std::string& key) const {
        if (auto m = medians_.find(key); m != medians_.end()) return m->second;
        auto it = times_.find(key);
        if (it == times_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t m = v.size() / 2;
        return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
    }
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;  // given by the library with aggregates only
};

}  // namespace

int main(int argc, char** argv) {
    for (const case_t& c : kCases)
        for (bool paced : {false, true}) {
            const std::string prefix = paced ? "paced_" : "";
            auto* a = benchmark::RegisterBenchmark((prefix + "alone/" + c.name).c_str(),
                                                   converterAlone, &c, paced);
            auto* e = benchmark::RegisterBenchmark((prefix + "engine/" + c.name).c_str(),
                                                   engineProcess, &c, paced);
            // threads:N runs N lone converters side by side: what the machine itself gives when
            // N channels convert at once, without the engine's hand-over.
            a->Threads(1)->Threads(2)->Threads(8)->Unit(benchmark::kMicrosecond);
            e->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);
            if (paced) {
                a->UseManualTime();
                e->UseManualTime();
            } else {
                a->UseRealTime();
                e->UseRealTime();
            }
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
