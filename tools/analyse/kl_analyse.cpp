// kl_analyse: what a recording holds, measured with the same code as the kernel tests' SNR
// table (tests/dsp/signal_util.h): DSD decoded by the production filter (its own response
// divided out of every level), then a tone's frequency, level and in-band noise, the levels
// of each channel against the same channel of the file the host played, the response to a
// set of tones with their images, and the averaged spectrum the demo draws. Reads the
// virtual DAC's recordings: DSDIFF, PCM WAV, and WAV that carries DoP.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tests/dsp/signal_util.h"
#include "tools/analyse/audio_file.h"
#include "tools/analyse/measure.h"

namespace {

using json = nlohmann::ordered_json;

// Levels are amplitude ratios, hence the factor 20: 0.25 / 0.5 gives -6.02 dB. A ratio of zero,
// below zero or NaN fails the test and becomes -999, which keeps the figure finite, since JSON has
// no way to write an infinity.
double db(double ratio) { return ratio > 0 ? 20.0 * std::log10(ratio) : -999.0; }
// Figures as the text shows them, so JSON and text agree.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }
// Halves round away from zero, so -6.0206 becomes -6.02 and 0.125 becomes 0.13.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The defaults double as "not given" marks: main takes tone 0 as no --tone and an empty source or
// spectrum as that option left out. That is why --tone has to refuse 0 itself.
struct options_t {
    std::string file, source, spectrum;
    double tone = 0, host_level = -6, band_lo = 20, band_hi = 20000;
    bool json = false, response = false;
};

// A number above 0, with a message that names what was given.
const CLI::Validator kPositive(
    [](std::string& text) -> std::string {
        // The whole text must be the number: "440Hz" stops strtod at the H, so *end is not the
        // terminator. Empty text needs its own test because there end already points at the
        // terminator. isfinite refuses "inf", "nan" and values too large for a double. An empty
        // return is how CLI11 is told that the value passes.
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end || !std::isfinite(v)) return "not a number: " + text;
        return v > 0 ? "" : "must be above 0, not " + text;
    },
    "", "positive");

const char* plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// The family is told by divisibility: 2822400 is 64 x 44100 exactly and gives DSD64, while 3072000
// leaves a remainder with 44100, so it is divided by 48000 and gives DSD64 too. The name alone
// therefore does not tell the two families apart, and main prints the rate in Hz beside it.
std::string dsdName(double dsd_rate) {
    const double base = std::fmod(dsd_rate, 44100) == 0 ? 44100 : 48000;
    char s[32];
    std::snprintf(s, sizeof s, "DSD%.0f", dsd_rate / base);
    return s;
}

// The band of a channel for levels of music: below `hi`, flat to it, so a DSD stream's
// ultrasonic noise does not count as sound and treble keeps its level.
band_level_t bandRms(const audio_t& a, size_t ch, double hi, double* seconds) {
    // The level and the reported seconds both come from the span that soundSpan finds, not from
    // the whole channel, so *seconds can be shorter than the recording.
    const span_t s = soundSpan(a.channels[ch], a.rate);
    *seconds = double(s.size()) / a.rate;
    return bandLevel(a, ch, s, hi);
}

// Why a channel gives no figure: "" when it does.
std::string unmeasurable(const std::vector<double>& x, double rate, span_t s) {
    // Silence is tested first so that it gets its own word instead of "too short". main compares
    // the result with exactly "silent" to pick the JSON fields, so the two strings have to change
    // together.
    if (s.size() == 0) return "silent";
    // Both minimums hold: the sample count decides at low rates, the duration at high ones. The
    // message below turns the larger of them back into seconds at this channel's rate.
    const size_t need = std::max(kMinSoundSamples, size_t(std::ceil(kMinSoundSeconds * rate)));
    if (s.size() >= need) return "";
    char what[128];
    std::snprintf(what, sizeof what, "too short to measure: %.3f s of sound in %.3f s, at least %.2f s needed",
                  double(s.size()) / rate, double(x.size()) / rate, double(need) / rate);
    return what;
}

// Writes one CSV row per frequency bin with a column for each channel, after header lines that
// start with #. main calls it only when every channel was measurable.
bool writeSpectrum(const std::string& path, const audio_t& a, const options_t& o,
                   std::string* error) {
    // All spectra are computed before the output is opened. Opening with "w" empties an existing
    // file, so a channel too short for a spectrum must fail first and leave the earlier file as it
    // was.
    std::vector<spectrum_t> spectra;
    for (size_t ch = 0; ch < a.channels.size(); ++ch) {
        const span_t s = soundSpan(a.channels[ch], a.rate);
        spectra.push_back(averagedSpectrum(a, ch, s));
        if (spectra.back().db.empty()) return *error = "too short for a spectrum", false;
    }
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return *error = "cannot write " + path, false;
    // A successful readAudio gives at least one channel, so there is a first spectrum. Its bin
    // width and noise bandwidth stand in the header, and its bins give the frequency column for
    // all channels.
    const spectrum_t& first = spectra[0];
    // A DSD recording is drawn up to where its decoder has fallen 3 dB, well under half the
    // decoded rate; PCM is drawn to half its sample rate.
    const double top = a.format == "dsd" ? decoderBandTop(a.dsd_rate) : a.rate / 2;
    std::fprintf(f, "# kl_analyse spectrum of %s\n", o.file.c_str());
    std::fprintf(f, "# format %s, rate %.0f Hz, band top %.0f Hz\n", a.format.c_str(),
                 a.format == "dsd" ? a.dsd_rate : a.rate, top);
    std::fprintf(f,
                 "# averaged magnitude per bin in %s: bin %.4f Hz, "
                 "noise bandwidth %.3f bins, Kaiser window beta 28\n",
                 a.format == "dsd" ? "dB re DSD 0 dB (50% modulation)" : "dBFS", first.bin_hz,
                 first.enbw_bins);
    std::fprintf(f, "frequency_hz");
    for (size_t ch = 0; ch < spectra.size(); ++ch) std::fprintf(f, ",channel_%zu_db", ch);
    std::fprintf(f, "\n");
    // Bin 0, the constant offset, is left out, and so are the bins below 10 Hz. With bins of 4 Hz
    // the first row would be k = 3, at 12 Hz.
    for (size_t k = 1; k < first.db.size() && double(k) * first.bin_hz <= top; ++k) {
        if (double(k) * first.bin_hz < 10) continue;
        std::fprintf(f, "%.4f", double(k) * first.bin_hz);
        for (const auto& s : spectra) std::fprintf(f, ",%.3f", s.db[k]);
        std::fprintf(f, "\n");
    }
    // Rows still in the stdio buffer are written out by fclose, so a full disk may show up only
    // here. Its result therefore decides success.
    const bool ok = std::fclose(f) == 0;
    if (!ok) *error = "cannot write " + path;
    return ok;
}

// Keeps each image, even one under its floor or on a harmonic; the harmonic and stands_out flags
// let a reader of the JSON make the same choice that printResponse makes for its strongest image.
json responseJson(size_t ch, const std::vector<response_point_t>& points) {
    json tones = json::array();
    for (const auto& p : points) {
        json images = json::array();
        for (const auto& im : p.images)
            images.push_back({{"k", im.k},
                              {"sign", im.sign},
                              {"frequency", round3(im.frequency)},
                              {"db_re_tone", round2(im.db_re_tone)},
                              {"floor_db", round2(im.floor_db)},
                              {"harmonic", im.harmonic},
                              {"stands_out", im.stands_out}});
        tones.push_back({{"frequency", round3(p.frequency)},
                         {"source_db", round3(p.source_db)},
                         {"level_re_source_db", round3(p.level_re_source_db)},
                         {"images", images}});
    }
    return {{"channel", ch}, {"tones", tones}};
}

void printResponse(size_t ch, double src_rate, const std::vector<response_point_t>& points) {
    std::printf("  channel %zu: response re the source, images at k x %.0f Hz +- f re the tone\n",
                ch, src_rate);
    std::printf("      tone Hz  source dBFS  dB re source   first image Hz     dB  (floor)"
                "  strongest image Hz     dB  (floor)\n");
    for (const auto& p : points) {
        std::printf("    %9.1f  %11.2f  %12.3f", p.frequency, p.source_db, p.level_re_source_db);
        // Has to come before p.images[0] is read. The row ends here because there is nothing to
        // put in either image column.
        if (p.images.empty()) {
            std::printf("   (no image below the recording's top)\n");
            continue;
        }
        // The first image is printed whatever its level, with the floor beside it for comparison;
        // only the strongest one is filtered.
        const image_t& first = p.images[0];
        std::printf("   %14.1f %7.1f (%6.1f)", first.frequency, first.db_re_tone, first.floor_db);
        // Only an image that stands out of the floor beside it counts as the strongest, and
        // none on a harmonic of its tone, which is the modulator's distortion as much.
        const image_t* worst = nullptr;
        // The image with the highest level among those that pass both flags wins, and the earlier
        // one is kept on a tie. If none passes, worst stays null and the row says so in words.
        for (const auto& im : p.images)
            if (!im.harmonic && im.stands_out &&
                (!worst || im.db_re_tone > worst->db_re_tone))
                worst = &im;
        if (worst)
            std::printf("  %18.1f %7.1f (%6.1f)\n", worst->frequency, worst->db_re_tone,
                        worst->floor_db);
        else
            std::printf("  %18s\n", "every image under its floor or on a harmonic");
    }
}

}  // namespace

// Parses the options, reads the recording and the optional source, then measures channel by
// channel, and adds the response and the spectrum only if all channels succeeded. Results are
// gathered in `out` as they come, while text is printed at once. With --json nothing but the
// finished object goes to stdout, and messages go to stderr, so the output stays parseable. An
// early return 1 leaves the object unprinted.
int main(int argc, char** argv) {
    options_t o;
    CLI::App app{"kl_analyse: measures a recording of the virtual DAC (or any capture): a tone's\n"
                 "frequency, level and in-band SNR, levels against the file the host played, the\n"
                 "response to a set of tones with their images, and the averaged spectrum.",
                 "kl_analyse"};
    app.add_option("FILE", o.file,
                   "a recording: DSDIFF (.dff, DSD decoded by the project's own filter), PCM WAV "
                   "(16/24/32-bit integer, 32/64-bit float), or WAV carrying DoP (measured as "
                   "the DSD inside)")
        ->type_name("")
        ->required();
    app.add_option("--tone", o.tone, "measure the tone near HZ (within 1% or a few bins): frequency, level, SNR in "
                   "the band")
        ->type_name("HZ")
        ->check(kPositive);
    app.add_option("--host-level", o.host_level,
                   "the level the host played the tone at, in dBFS (default -6)")
        ->type_name("DBFS");
    auto* source = app.add_option(
        "--source", o.source,
        "the WAV the host played: each channel's level against the same channel of it "
        "(without --tone), and the reference of --response")
                       ->type_name("WAV");
    // CLI11 fills this by reference during the parse, so it has to outlive that call. Left empty,
    // it means that --band was not given and the defaults in options_t stand.
    std::vector<double> band;
    app.add_option("--band", band,
                   "LO HI: the band of the SNR in Hz (default 20 20000); without --tone the "
                   "levels are those of the band below HI")
        ->type_name("HZ")
        ->expected(2);
    // needs() makes --response without --source a usage error, so the response code further down
    // can count on a loaded source.
    app.add_flag("--response", o.response,
                 "the response to the source's tones (one after another, silence between them): "
                 "each tone's level re the source and its images at k x source rate +- f")
        ->needs(source);
    app.add_option("--spectrum", o.spectrum,
                   "write the averaged spectrum of every channel to this CSV file (what the "
                   "demo's picture draws)")
        ->type_name("FILE.csv");
    app.add_flag("--json", o.json, "one JSON object instead of text");
    app.footer("Levels are relative to DSD's 0 dB reference, 50% modulation, which is where PCM\n"
               "full scale lands; for a PCM recording that is dBFS. Exit status: 0 measured,\n"
               "1 a file that cannot be read, a channel too short or silent to measure, or no\n"
               "tone near --tone's frequency (the strongest component is named instead),\n"
               "2 a usage error.");
    // The band check sits inside the try because its ValidationError is a ParseError too, and so
    // ends in the same message and exit status 2 as an error found by the parser.
    try {
        app.parse(argc, argv);
        if (!band.empty()) {
            // Written as a negated "all is well" so that a NaN limit, for which every comparison
            // is false, is refused as well. Testing the upper limit for infinity is enough, as the
            // lower one lies between 0 and it.
            if (!(band[0] >= 0 && band[0] < band[1] && std::isfinite(band[1])))
                throw CLI::ValidationError("--band", "LO must be at least 0 and below HI");
            o.band_lo = band[0], o.band_hi = band[1];
        }
    } catch (const CLI::ParseError& e) {
        // --help also arrives as an exception, with exit code 0; app.exit prints the help text and
        // returns that code.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "kl_analyse: %s\nRun with --help for more information.\n", e.what());
        return 2;
    }

    audio_t a;
    std::string error;
    if (!readAudio(o.file, &a, &error)) {
        std::fprintf(stderr, "kl_analyse: %s: %s\n", o.file.c_str(), error.c_str());
        return 1;
    }
    // Stays without channels when no --source is given, so each use of it below is tied to
    // o.source or to --response, which requires it.
    audio_t s;
    if (!o.source.empty()) {
        if (!readAudio(o.source, &s, &error)) {
            std::fprintf(stderr, "kl_analyse: %s: %s\n", o.source.c_str(), error.c_str());
            return 1;
        }
        // A source too short to measure makes every comparison with it meaningless.
        for (size_t ch = 0; ch < s.channels.size(); ++ch) {
            const std::string why = unmeasurable(s.channels[ch], s.rate, soundSpan(s.channels[ch], s.rate));
            if (!why.empty()) {
                std::fprintf(stderr, "kl_analyse: %s: channel %zu: %s\n", o.source.c_str(), ch,
                             why.c_str());
                return 1;
            }
        }
    }
    const double seconds = a.channels.empty() ? 0 : double(a.channels[0].size()) / a.rate;
    // The ordered json type keeps the keys in the order they are added here and below. dsd_rate is
    // 0 for a PCM recording.
    json out = {{"file", o.file},    {"format", a.format}, {"container", a.container},
                {"dsd_rate", a.dsd_rate}, {"rate", a.rate}, {"seconds", round3(seconds)}};
    if (a.container == "dop") out["container_rate"] = a.container_rate;
    if (!o.json) {
        const size_t n = a.channels.size();
        // DoP has to be tested before "dsd": its format is "dsd" as well, and the second branch
        // would print it without the PCM rate of its container.
        if (a.container == "dop")
            std::printf("%s: DoP %s (DSD at %.0f Hz) in a %.0f Hz PCM WAV, %zu %s, %.2f s, "
                        "decoded at %.0f Hz\n",
                        o.file.c_str(), dsdName(a.dsd_rate).c_str(), a.dsd_rate, a.container_rate,
                        n, plural(n, "channel", "channels"), seconds, a.rate);
        else if (a.format == "dsd")
            std::printf("%s: DSD at %.0f Hz (%s), %zu %s, %.2f s, decoded at %.0f Hz\n",
                        o.file.c_str(), a.dsd_rate, dsdName(a.dsd_rate).c_str(), n,
                        plural(n, "channel", "channels"), seconds, a.rate);
        else
            std::printf("%s: PCM at %.0f Hz, %zu %s, %.2f s\n", o.file.c_str(), a.rate, n,
                        plural(n, "channel", "channels"), seconds);
    }
    // One bad channel sets this to 1 but does not stop the loop, so the others are still measured
    // and reported. The response and the spectrum are skipped then, and the exit status tells the
    // caller.
    int status = 0;
    json channels = json::array();
    for (size_t ch = 0; ch < a.channels.size(); ++ch) {
        const auto& x = a.channels[ch];
        const span_t span = soundSpan(x, a.rate);
        const std::string why = unmeasurable(x, a.rate, span);
        if (!why.empty()) {
            json c = {{"channel", ch}};
            if (why == "silent") c["silent"] = true;
            else c["too_short"] = true, c["sound_seconds"] = round3(double(span.size()) / a.rate);
            channels.push_back(c);
            if (!o.json) std::printf("  channel %zu: %s\n", ch, why.c_str());
            std::fprintf(stderr, "kl_analyse: %s: channel %zu: %s\n", o.file.c_str(), ch, why.c_str());
            status = 1;
            continue;
        }
        // The limit of 2^21 samples is a different time at each rate: about 5.9 s for DSD64
        // decoded at 352800 Hz, about 47.6 s at 44100 Hz. Taking the minimum with the span keeps
        // the slice inside the sound.
        if (o.tone > 0) {
            // A few seconds say all a steady tone has to say, and keep the FFT small.
            const size_t n = std::min<size_t>(span.size(), size_t(1) << 21);
            const tone_search_t found = findTone(a, ch, {span.from, span.from + n}, o.tone);
            // A missing tone is a result as well as a failure: the channel keeps its JSON entry
            // with the strongest component in it, and the loop goes on to the next channel.
            if (!found.found) {
                const double strongest = db(found.strongest_amplitude / 0.5);
                channels.push_back({{"channel", ch},
                                    {"no_tone", true},
                                    {"strongest_frequency", round3(found.strongest_hz)},
                                    {"strongest_level_db", round3(strongest)}});
                char what[200];
                std::snprintf(what, sizeof what,
                              "no tone near %g Hz; the strongest component is %.3f Hz at %+.2f dB",
                              o.tone, found.strongest_hz, strongest);
                if (!o.json) std::printf("  channel %zu: %s\n", ch, what);
                std::fprintf(stderr, "kl_analyse: %s: channel %zu: %s\n", o.file.c_str(), ch, what);
                status = 1;
                continue;
            }
            // The same samples that findTone searched. The span counts from the start of the
            // channel, so both ends are offset by span.from. The analysis starts from the
            // frequency found, not from --tone, which may be a little off.
            const std::vector<double> part(x.begin() + long(span.from), x.begin() + long(span.from + n));
            const sig::tone_t t = sig::analyse(part, a.rate, found.frequency, 0, o.band_lo, o.band_hi);
            // PCM full scale and DSD's 0 dB both sit at amplitude 0.5; the decoder's own
            // droop at the tone is no part of what the stream holds.
            const double level = db(t.amplitude / 0.5 / a.response(t.frequency));
            // For an amplitude of 0.25 and a decoder response of 1, level_db is -6.021, and
            // against the default host level of -6 level_re_host_db is -0.021. The difference is
            // taken before rounding, so the two fields may disagree in the last digit.
            channels.push_back({{"channel", ch},
                                {"frequency", round3(t.frequency)},
                                {"level_db", round3(level)},
                                {"level_re_host_db", round3(level - o.host_level)},
                                {"snr_db", round2(t.snr_db)},
                                {"band", {o.band_lo, o.band_hi}}});
            if (!o.json)
                std::printf("  channel %zu: %.3f Hz, %+.2f dB re DSD 0 dB (50%% modulation), %+.2f dB "
                            "re the host's sine, SNR %.1f dB (%.0f Hz - %g kHz)\n",
                            ch, t.frequency, level, level - o.host_level, t.snr_db, o.band_lo,
                            o.band_hi / 1000);
        } else {
            double sound = 0;
            // Without --tone only the upper limit of the band is used. Both figures are taken
            // against amplitude 0.5, so a full-scale sine has a peak of 0 dB but an RMS of -3.01
            // dB (0.3536 / 0.5).
            const band_level_t level = bandRms(a, ch, o.band_hi, &sound);
            const double rms = level.rms, peak = level.peak;
            json c = {{"channel", ch},
                      {"rms_db", round3(db(rms / 0.5))},
                      {"peak_db", round3(db(peak / 0.5))},
                      {"seconds", round3(sound)}};
            // channel with channel: a host plays a file's channel j on output j (a mono
            // file on every output)
            double re_source = 0;
            // The modulo maps a mono source to channel 0 for each output, and a stereo one to 0,
            // 1, 0, 1 in a recording of four. It cannot divide by zero, because the readers refuse
            // files without channels. Each side is measured over its own sound, so a different
            // lead-in does not shift the figure. Half the source's RMS gives -6.02 dB.
            if (!o.source.empty()) {
                double ssound = 0;
                const double srms = bandRms(s, ch % s.channels.size(), o.band_hi, &ssound).rms;
                re_source = db(rms / srms);
                c["rms_re_source_db"] = round3(re_source);
            }
            channels.push_back(c);
            if (!o.json) {
                std::printf("  channel %zu: RMS %+.2f dB, peak %+.2f dB re DSD 0 dB (50%% modulation) "
                            "in the band up to %g kHz over %.2f s",
                            ch, db(rms / 0.5), db(peak / 0.5), o.band_hi / 1000, sound);
                if (!o.source.empty())
                    std::printf(", RMS %+.2f dB re the same channel of the source", re_source);
                std::printf("\n");
            }
        }
    }
    out["channels"] = channels;
    // Pairs recording and source channels by the same modulo as the levels above. A failure in any
    // channel ends the program with status 1, before the JSON object is printed.
    if (o.response && status == 0) {
        json responses = json::array();
        for (size_t ch = 0; ch < a.channels.size(); ++ch) {
            std::vector<response_point_t> points;
            if (!measureResponse(a, ch, s, ch % s.channels.size(), &points, &error)) {
                std::fprintf(stderr, "kl_analyse: %s: channel %zu: %s\n", o.file.c_str(), ch,
                             error.c_str());
                return 1;
            }
            responses.push_back(responseJson(ch, points));
            if (!o.json) printResponse(ch, s.rate, points);
        }
        out["source"] = o.source;
        out["source_rate"] = s.rate;
        out["response"] = responses;
    }
    // Comes after the response, so a failed response leaves no CSV behind. The path is put into
    // the JSON only once the file has been written and closed.
    if (!o.spectrum.empty() && status == 0) {
        if (!writeSpectrum(o.spectrum, a, o, &error)) {
            std::fprintf(stderr, "kl_analyse: %s: %s\n", o.spectrum.c_str(), error.c_str());
            return 1;
        }
        out["spectrum"] = o.spectrum;
        if (!o.json) std::printf("spectrum: %s\n", o.spectrum.c_str());
    }
    // Printed last and on a single line, also when status is 1, so a caller can still read which
    // channels were silent, too short or without the tone.
    if (o.json) std::printf("%s\n", out.dump().c_str());
    return status;
}
