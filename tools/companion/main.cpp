// kl_companion: stands in for the media player's output plug-in. Creates the companion's
// named objects, announces a DSD stream and feeds the ring with a tone, a test pattern or a
// DSD file, printing the proxy's driver_state as it changes.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "tools/companion/companion.h"

namespace {

void usage() {
    std::fputs(
        "usage: kl_companion [options]\n"
        "  --rate HZ          DSD rate of a generated stream (default 2822400)\n"
        "  --channels N       channels of a generated stream, 1..8 (default 2)\n"
        "  --frame-bytes N    bytes per frame in the ring, at least the channels (default: "
        "channels)\n"
        "  --capacity BYTES   ring size (default 65536)\n"
        "  --seconds S        how long to stream (default 5)\n"
        "  --fast             as fast as the reader drains the ring (default: real-time pace)\n"
        "  --drain S          after the last byte, wait up to S seconds for the reader (default "
        "2)\n"
        "  --stall S          with --fast: stop when nothing is read for S seconds (default 10)\n"
        "  --tone HZ          sine frequency of the generated tone (default 1000)\n"
        "  --pattern          a counting test pattern instead of the tone\n"
        "  --file PATH        stream a DSF, DSDIFF or raw interleaved DSD file\n"
        "                     (raw: --channels and --rate describe it)\n"
        "  --change-after S   after S seconds go on to another stream (a generated one):\n"
        "  --change-rate HZ     its DSD rate (default: the same)\n"
        "  --change-channels N  its channels (default: the same)\n"
        "  --pause-after S    after S seconds stop writing, the stream still announced,\n"
        "  --pause-for S        for S seconds (a hung player), then go on\n"
        "  --suffix TEXT      append TEXT to the three object names (tests, parallel runs)\n"
        "  --quiet            do not print driver_state changes\n"
        "  --unlink-stale     first remove the names by force, even a running companion's\n"
        "                     (Linux only; a killed companion's are replaced anyway)\n",
        stderr);
}

// Ctrl-C or a polite kill ends the stream the regular way, so the objects go with it.
std::atomic<bool> g_stop{false};
extern "C" void onStopSignal(int) { g_stop.store(true); }

bool number(const char* text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!text[0] || *end) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    companion_options_t options;
    double rate = 2822400, channels = 2, frame_bytes = 0, capacity = 65536, tone = 1000;
    double change_rate = 0, change_channels = 0;
    bool pattern = false, unlink_stale = false;
    std::string file, suffix;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto num = [&](double* out) {
            if (!v || !number(v, out)) return false;
            ++i;
            return true;
        };
        bool ok = true;
        if (a == "--rate") ok = num(&rate);
        else if (a == "--channels") ok = num(&channels);
        else if (a == "--frame-bytes") ok = num(&frame_bytes);
        else if (a == "--capacity") ok = num(&capacity);
        else if (a == "--seconds") ok = num(&options.seconds);
        else if (a == "--drain") ok = num(&options.drain_seconds);
        else if (a == "--stall") ok = num(&options.stall_seconds);
        else if (a == "--tone") ok = num(&tone);
        else if (a == "--change-after") ok = num(&options.change_after);
        else if (a == "--pause-after") ok = num(&options.pause_after);
        else if (a == "--pause-for") ok = num(&options.pause_seconds);
        else if (a == "--change-rate") ok = num(&change_rate);
        else if (a == "--change-channels") ok = num(&change_channels);
        else if (a == "--fast") options.real_time = false;
        else if (a == "--pattern") pattern = true;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--quiet") options.verbose = false;
        else if (a == "--unlink-stale") unlink_stale = true;
        else if (a == "--file" && v) file = argv[++i];
        else if (a == "--suffix" && v) suffix = argv[++i];
        else ok = false;
        if (!ok) {
            usage();
            return 2;
        }
    }
    if (rate < 8 || rate > 0x7fffffff || channels < 1 || channels > 8 || capacity < 1 ||
        capacity > 0x7fffffff - 0x40000 || options.seconds < 0 || options.drain_seconds < 0 ||
        options.stall_seconds < 0 ||
        (change_rate != 0 && (change_rate < 8 || change_rate > 0x7fffffff)) ||
        (change_channels != 0 && (change_channels < 1 || change_channels > 8))) {
        usage();
        return 2;
    }

    std::unique_ptr<dsd_source_t> source;
    if (!file.empty()) {
        auto f = std::make_unique<file_source_t>();
        std::string error;
        if (!f->open(file, int32_t(channels), int32_t(rate), &error)) {
            std::fprintf(stderr, "kl_companion: %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
        source = std::move(f);
    } else if (pattern) {
        source = std::make_unique<pattern_source_t>(int32_t(channels), int32_t(rate));
    } else {
        source = std::make_unique<tone_source_t>(int32_t(channels), int32_t(rate), tone, 0.5);
    }
    // The stream it goes on to: generated, of the given format (by default the same).
    std::unique_ptr<dsd_source_t> next;
    if (options.change_after >= 0) {
        const int32_t nc = change_channels > 0 ? int32_t(change_channels) : source->channels();
        const int32_t nr = change_rate > 0 ? int32_t(change_rate) : source->rate();
        if (pattern) next = std::make_unique<pattern_source_t>(nc, nr);
        else next = std::make_unique<tone_source_t>(nc, nr, tone, 0.5);
        options.change_to = next.get();
        options.change_frame_bytes = frame_bytes > 0 ? int32_t(frame_bytes) : 0;
    }
    const int32_t fb = frame_bytes > 0 ? int32_t(frame_bytes) : source->channels();
    if (fb < source->channels() || fb > int32_t(capacity)) {
        std::fputs("kl_companion: a frame holds one byte per channel and fits the ring\n", stderr);
        return 2;
    }

    const companion_names_t names = companion_names_t::withSuffix(suffix);
    if (unlink_stale)
        for (const std::string* n : {&names.mutex, &names.control, &names.data})
            plat::nativeUnlinkNamed(n->c_str());
    companion_t companion;
    const DWORD error = companion.create(names, int32_t(capacity), fb);
    if (error) {
        std::fprintf(stderr, "kl_companion: cannot create the shared objects (error %lu)%s\n",
                     static_cast<unsigned long>(error),
                     error == ERROR_ALREADY_EXISTS
                         ? ": another companion is running (or a driver still holds the objects of"
                           " one that ended)"
                         : "");
        return 1;
    }
    std::printf("streaming %d channels at %d Hz, ring %d bytes, frame %d bytes, %s\n",
                source->channels(), source->rate(), int32_t(capacity), fb,
                options.real_time ? "real time" : "as fast as read");
    std::fflush(stdout);
    options.stop = &g_stop;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    const uint64_t frames = companion.stream(*source, options, stdout);
    std::printf("wrote %llu frames, %d bytes left unread\n",
                static_cast<unsigned long long>(frames), companion.fill());
    return 0;
}
