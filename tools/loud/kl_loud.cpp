// kl_loud: the loud signal set through every modulator at every rate, read from the bits.
//
//   kl_loud table [--filter sinc|linear] [--precision double|float] [--types ABCDE]
//                 [--rates 1,2,4,8,16] [--bits-log2 21] [--jobs 4]
//       prints the markdown table published as `loud` (docs/upsampling.md, dsp/KERNELS.md)
//   kl_loud read FILE.dff [--freq HZ] [--level DB]
//       a tone's level and in-band SNR in each channel of a DSDIFF recording, from its bits
//   kl_loud msa [--steps-log2 24] [--rates ...] [--jobs 4]
//       type E's maximum stable amplitude per rate: the largest sine amplitude (quantiser
//       levels, in steps of 0.01) that runs the given number of steps without a restart
//       at every test frequency
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/cli.h"
#include "tools/loud/loud_set.h"

namespace {

// A letter's position here is the type number handed to the engine, so A is 0 and E is 4. The
// order must match the engine's own numbering.
const char* const kTypeNames = "ABCDE";

// Cuts the list at commas, so "1,2,4" gives 1, 2 and 4. An empty string gives no rates and a
// trailing comma is ignored, but an empty or non-numeric item makes std::stoi throw.
std::vector<int> parseRates(const std::string& s) {
    std::vector<int> v;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t end = s.find(',', pos);
        v.push_back(
            std::stoi(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos)));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return v;
}

// Threads draw indices from one shared counter, so each index goes to exactly one call of f and
// slow items don't hold up the rest. No lock guards f, so it may write only to storage belonging
// to its own index. jobs must be at least 1, as the calling thread does no work itself.
template <typename F> void parallel(size_t count, int jobs, F f) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> t;
    for (int j = 0; j < jobs; ++j)
        t.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) f(i);
        });
    // Joining before the return keeps next, count and f alive for the threads, which hold them by
    // reference.
    for (auto& th : t) th.join();
}

// One table cell. It keeps these defaults when its engine run is not ok.
struct cell_t {
    loud::reading_t r;
    uint64_t restarts = 0;
    bool locked = false;
};

// Whether bits skip .. skip + n repeat with the input's period of `period` bits: the loop
// locked into a pattern, whose error then lies on the input's own lines only.
bool lockedTo(const std::vector<uint8_t>& bytes, size_t skip, size_t n, size_t period) {
    // The period must be whole bytes, because the comparison is bytewise, and shorter than half
    // the window, so that more than two periods are seen. With n = 2097152, a period of 1048576 is
    // already refused.
    if (period % 8 || period >= n / 2 || skip + n > bytes.size() * 8) return false;
    // Comparing the window with itself one period later covers n - period bits. If all of them
    // match, every period in the window equals the one before it.
    const size_t from = skip / 8, count = (n - period) / 8;
    return std::memcmp(&bytes[from], &bytes[from + period / 8], count) == 0;
}

// How far a loud signal's floor lies above the -6 dBFS sine's, read the same way (in the
// empty bands for the noise): the figure the table-driven test bounds.
double floorOverReference(const loud::reading_t& r, const loud::reading_t& ref, bool noise) {
    return noise ? r.floor_db - ref.notch_floor_db : r.floor_db - ref.floor_db;
}

// Works in three stages: the engine runs, the readings taken from their bits, then the printing.
// Each stage needs the previous one finished, which parallel ensures by joining its threads.
int table(int32_t filter, bool dbl, const std::string& types, const std::vector<int>& rates,
          int bits_log2, int jobs, bool relative, int hold_code) {
    const size_t n = size_t(1) << bits_log2;
    const auto set = loud::loudSet(size_t(1) << 15);
    const loud::signal_t ref6 = loud::sineSignal(-6), ref70 = loud::sineSignal(-70);
    std::vector<const loud::signal_t*> sigs;
    // The loop variable must stay a reference: sigs keeps addresses of the elements of set, and a
    // copy would leave them dangling.
    for (const auto& s : set) sigs.push_back(&s);
    const std::vector<const loud::signal_t*> refs = {&ref6, &ref70};
    struct row_t {
        int type, mult;
        std::vector<cell_t> loud, refs;
    };
    std::vector<row_t> rows;
    // Rows come out grouped by type, then by rate in the order given. The letters must be ones
    // found in kTypeNames, since their index is used for both the engine and the printed name.
    for (char t : types)
        for (int m : rates) rows.push_back({int(std::string(kTypeNames).find(t)), m, {}, {}});
    // one engine build per row and group, then one reading per channel
    struct job_t {
        size_t row;
        bool ref;
        size_t ch;
    };
    // Two runs per row: index 2 * row holds the loud set and 2 * row + 1 the reference sines, so
    // run 7 is row 3's references. Sizing the vector up front lets threads fill their slots
    // without a lock.
    std::vector<loud::run_t> runs(rows.size() * 2);
    parallel(runs.size(), jobs, [&](size_t i) {
        const row_t& r = rows[i / 2];
        const int32_t rate = loud::kDsd64 * r.mult;
        const size_t ratio = size_t(rate / loud::kPcmRate);
        // 4096 frames of lead-in that is not read, enough frames for n bits, and 1024 spare at the
        // end. With n = 2097152 and a ratio of 64 that is 4096 + 32768 + 1024 = 37888 frames.
        const size_t frames = 4096 + n / ratio + 1024;
        runs[i] =
            loud::runEngine(r.type, rate, filter, dbl, i % 2 ? refs : sigs, frames, hold_code);
    });
    std::vector<job_t> jobs_list;
    for (size_t i = 0; i < rows.size(); ++i) {
        // All cells must exist before the readings start, because the threads write into them by
        // reference.
        rows[i].loud.resize(sigs.size());
        rows[i].refs.resize(refs.size());
        for (size_t c = 0; c < sigs.size(); ++c) jobs_list.push_back({i, false, c});
        for (size_t c = 0; c < refs.size(); ++c) jobs_list.push_back({i, true, c});
    }
    parallel(jobs_list.size(), jobs, [&](size_t j) {
        const job_t& jb = jobs_list[j];
        row_t& r = rows[jb.row];
        const loud::run_t& run = runs[jb.row * 2 + (jb.ref ? 1 : 0)];
        cell_t& c = jb.ref ? r.refs[jb.ch] : r.loud[jb.ch];
        if (!run.ok) return;
        const double fs = double(loud::kDsd64) * r.mult;
        const size_t ratio = size_t(fs / loud::kPcmRate);
        const loud::signal_t& sig = *(jb.ref ? refs : sigs)[jb.ch];
        // The same 4096-frame skip as in the frame count, turned into bits by the ratio, so
        // start-up is left out of the reading.
        c.r = loud::readBits(run.bytes[jb.ch], fs, 4096 * ratio, n, sig);
        c.restarts = run.restarts[jb.ch];
        // The input repeats every pcm.size() frames, which is that many times ratio in bits. Noise
        // is left out, as the asterisk concerns signals with lines of their own.
        c.locked =
            !sig.noise && lockedTo(run.bytes[jb.ch], 4096 * ratio, n, sig.pcm.size() * ratio);
    });
    std::printf("| type | rate |");
    for (const auto* s : sigs) std::printf(" %s |", s->name.c_str());
    std::printf(
        " restarts | 45-degree level | 1 kHz -6 dBFS | floor -6 / -70 dBFS | H3 at -6 dBFS |"
        "\n|---|---|");
    // The 5 stands for the fixed columns after the signals, from restarts to H3. It must change
    // along with that header.
    for (size_t i = 0; i < sigs.size() + 5; ++i) std::printf("---|");
    std::printf("\n");
    for (const row_t& r : rows) {
        uint64_t restarts = 0;
        std::printf("| %c | DSD%d |", kTypeNames[r.type], 64 * r.mult);
        for (size_t i = 0; i < r.loud.size(); ++i) {
            const cell_t& c = r.loud[i];
            std::printf(
                " %.1f%s |",
                relative ? floorOverReference(c.r, r.refs[0].r, sigs[i]->noise) : c.r.snr_db,
                c.locked ? "*" : "");
            restarts += c.restarts;
        }
        // The row's restart count covers the reference sines as well as the loud set.
        for (const cell_t& c : r.refs) restarts += c.restarts;
        // The level column reads loud[0], so the 45-degree tone must stay first in the set. A
        // level of 0.5 is the 0 dB point: 0.5 prints +0.00 and 0.25 prints -6.02.
        std::printf(" %llu | %+.2f | %.1f | %.1f / %.1f | %.1f |\n", (unsigned long long)restarts,
                    20.0 * std::log10(r.loud[0].r.level / 0.5), r.refs[0].r.snr_db,
                    r.refs[0].r.floor_db, r.refs[1].r.floor_db, r.refs[0].r.h3_db);
    }
    // The 93 ms is fixed text for the 4096 skipped frames at 44.1 kHz, so it has to follow any
    // change to that skip.
    std::printf(
        "\n%s in dB, 20 Hz - 20 kHz, %s filter, %s; %zu bits from 93 ms on; floors in dB "
        "re a full-scale sine.\n",
        relative ? "Floor over the -6 dBFS sine's floor (the noise in its empty bands)"
                 : "SNR (THD+N for the tones, noise power ratio for the noise)",
        filter == kPcmFilterSinc ? "steep" : "linear", dbl ? "double" : "float", n);
    std::printf(
        "* the bits repeat with the input's period: the loop locked into a pattern, all "
        "its error on the input's own lines (read as signal). The 32-bit PCM's own rounding "
        "noise lies near -194 dB re full scale: it sets the floor of the sines, the noise "
        "and the twin tone from DSD256 on (the squares and the 45-degree tone are exact "
        "in PCM); readings past 240 dB are at the arithmetic's own floor.\n");
    return 0;
}

// Tries every amplitude from 0.70 to 0.90 at each frequency instead of stopping at the first
// failure, so the runs are independent and can go in parallel. Five rates make 5 * 5 * 21 = 525
// runs.
int msa(const std::vector<int>& rates, int steps_log2, int jobs) {
    const double freqs[] = {100.0, 1000.0, 5000.0, 11025.0, 19000.0};
    const uint64_t steps = uint64_t(1) << steps_log2;
    struct job_t {
        int mult;
        double freq, amp;
        uint64_t restarts;
    };
    // Amplitudes come from an integer divided by 100, so no rounding error builds up over the
    // steps.
    std::vector<job_t> list;
    for (int m : rates)
        for (double f : freqs)
            for (int a = 70; a <= 90; ++a) list.push_back({m, f, a / 100.0, 0});
    parallel(list.size(), jobs, [&](size_t i) {
        job_t& j = list[i];
        j.restarts = loud::stabilityRun(loud::kDsd64 * j.mult, j.amp, j.freq, steps);
    });
    std::printf(
        "| rate | MSA over 2^%d steps | first failing amplitude per frequency (Hz) |\n"
        "|---|---|---|\n",
        steps_log2);
    for (int m : rates) {
        double worst = 1.0;
        std::string detail;
        for (double f : freqs) {
            // One step above the highest amplitude tried, meaning nothing failed. The search then
            // keeps the lowest amplitude that had a restart, even if a higher one ran clear.
            double fail = 0.91;
            for (const job_t& j : list)
                if (j.mult == m && j.freq == f && j.restarts && j.amp < fail) fail = j.amp;
            // The stable amplitude is one step under the first failure, and the worst frequency
            // decides for the rate. If 0.84 and 0.86 fail, fail is 0.84 and this gives 0.83; with
            // no failure it gives 0.90.
            worst = std::min(worst, fail - 0.01);
            char b[64];
            std::snprintf(b, sizeof b, "%s%.0f: %s", detail.empty() ? "" : ", ", f,
                          fail > 0.9 ? ">0.90" : std::to_string(fail).substr(0, 4).c_str());
            detail += b;
        }
        std::printf("| DSD%d | %.2f | %s |\n", 64 * m, worst, detail.c_str());
    }
    return 0;
}

// The first byte is the most significant: 00 2B 11 00 gives 2822400. n may be at most 8, or the
// leading bytes are shifted out.
uint64_t bigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// A tone in a DSDIFF recording (the virtual DAC's): each channel's bits read like the
// table's, from 0.25 s on.
int readRecording(const std::string& path, double freq, double level_db, int bits_log2) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "kl_loud: cannot open %s\n", path.c_str());
        return 1;
    }
    // The whole file stays in memory because data later points into this vector, so it must not
    // grow after the walk.
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
        file.insert(file.end(), buf, buf + got);
    std::fclose(f);
    double fs = 0;
    int channels = 0;
    const uint8_t* data = nullptr;
    uint64_t data_len = 0;
    // FRM8 <size> DSD , then chunks; PROP holds SND  with FS and CHNL inside
    auto walk = [&](auto&& self, size_t pos, size_t end) -> void {
        // A chunk header takes 12 bytes: a 4-byte id and an 8-byte length.
        while (pos + 12 <= end) {
            const std::string id(reinterpret_cast<const char*>(&file[pos]), 4);
            const uint64_t len = bigEndian(&file[pos + 4], 8);
            const size_t body = pos + 12;
            // Comparing with the space left avoids the overflow that body + len could have with a
            // huge length. A chunk running past the end stops the walk at this level, so a DSD
            // chunk cut short is not used.
            if (len > end - body) return;
            // The 4 bytes skipped are PROP's own type field, which comes before its inner chunks.
            if (id == "PROP") self(self, body + 4, body + len);
            else if (id == "FS  " && len >= 4) fs = double(bigEndian(&file[body], 4));
            else if (id == "CHNL" && len >= 2) channels = int(bigEndian(&file[body], 2));
            else if (id == "DSD ") data = &file[body], data_len = len;
            // Chunks are padded to an even length that len does not count: a body of 5 bytes takes
            // up 6.
            pos = body + len + (len & 1);
        }
    };
    if (file.size() < 16 || std::memcmp(file.data(), "FRM8", 4) != 0) {
        std::fprintf(stderr, "kl_loud: %s is no DSDIFF file\n", path.c_str());
        return 1;
    }
    // Starts after the 12-byte header and the 4-byte form type, and ends at the declared size or
    // the file's real end, whichever comes first.
    walk(walk, 16, std::min<size_t>(file.size(), 12 + bigEndian(&file[4], 8)));
    if (!data || channels < 1 || fs <= 0) {
        std::fprintf(stderr, "kl_loud: %s holds no DSD\n", path.c_str());
        return 1;
    }
    // Rounded down to a multiple of 8 so that the reading starts on a byte boundary.
    const size_t skip = size_t(fs / 4) & ~size_t(7);
    size_t n = size_t(1) << bits_log2;
    // Bits per channel. Halving n until it fits after the skip keeps it a power of two: half a
    // second at 2822400 Hz leaves 705600 bits, so 2097152 drops to 524288.
    const size_t bits = data_len / size_t(channels) * 8;
    while (n > 8 && skip + n > bits) n /= 2;
    // 0 dB corresponds to an amplitude of 0.5, so the default -6 dB expects about 0.251. The third
    // harmonic is listed beside the tone.
    loud::signal_t tone{"tone", {}, {freq, 3 * freq}, false, 0.5 * std::pow(10.0, level_db / 20)};
    for (int c = 0; c < channels; ++c) {
        std::vector<uint8_t> own(data_len / size_t(channels));
        // Channels are interleaved byte by byte: with two channels, byte i of channel 1 is data[2
        // * i + 1].
        for (size_t i = 0; i < own.size(); ++i) own[i] = data[i * size_t(channels) + size_t(c)];
        const loud::reading_t r = loud::readBits(own, fs, skip, n, tone);
        // Both dB figures are the same number, since host full scale and 50% modulation are both a
        // level of 0.5.
        std::printf(
            "channel %d: %.0f Hz at %+.3f dB re host full scale (DSD %+.3f dB re 50%% "
            "modulation), SNR %.1f dB (20 Hz - 20 kHz, %zu bits at %.0f Hz)\n",
            c, freq, 20 * std::log10(r.level / 0.5), 20 * std::log10(r.level / 0.5), r.snr_db, n,
            fs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("The loud signal set through every modulator at every rate, read from the bits.",
                 "kl_loud");
    kl_cli::style(app);
    // Exactly one subcommand is accepted, which is why several of them can bind their options to
    // the same variables below.
    app.require_subcommand(1);
    std::string filter = "sinc", precision = "double", types = "ABCDE", rates = "1,2,4,8,16";
    int bits_log2 = 21, steps_log2 = 24, jobs = 4;
    bool relative = false;
    int hold_code = 0;
    auto* t = kl_cli::command(app, "table", "print the `loud` table");
    t->add_option("--filter", filter, "sinc (steep) or linear");
    t->add_option("--precision", precision, "double or float");
    t->add_option("--types", types, "modulator types");
    t->add_option("--rates", rates, "multipliers of DSD64");
    t->add_option("--bits-log2", bits_log2, "bits read per signal");
    t->add_option("--jobs", jobs, "threads");
    t->add_flag("--relative", relative, "each floor over the -6 dBFS sine's instead of the SNR");
    t->add_option("--hold", hold_code, "sample-and-hold code: 0 none (default), 1 8X, 2 4X, 3 2X");
    auto* s = kl_cli::command(app, "msa", "type E's stable range over long runs");
    s->add_option("--steps-log2", steps_log2, "steps per run");
    s->add_option("--rates", rates, "multipliers of DSD64");
    s->add_option("--jobs", jobs, "threads");
    std::string file;
    double freq = 1000, level_db = -6;
    auto* rd = kl_cli::command(app, "read", "a tone's level and SNR in a DSDIFF recording");
    rd->add_option("file", file, "the recording (.dff)")->required();
    rd->add_option("--freq", freq, "the tone's frequency, Hz");
    rd->add_option("--level", level_db, "its expected level, dB re host full scale");
    rd->add_option("--bits-log2", bits_log2, "bits read per channel at most");
    // A code of zero or more ends the program here; a negative one means carry on.
    if (const int code = kl_cli::parse(app, argc, argv); code >= 0) return code;
    if (rd->parsed()) return readRecording(file, freq, level_db, bits_log2);
    // Only the exact words "linear" and "float" switch away from the defaults; any other text
    // gives the sinc filter or double precision.
    if (t->parsed())
        return table(filter == "linear" ? kPcmFilterLinear : kPcmFilterSinc, precision != "float",
                     types, parseRates(rates), bits_log2, jobs, relative, hold_code);
    // With read and table ruled out, the required subcommand can only be msa.
    return msa(parseRates(rates), steps_log2, jobs);
}
