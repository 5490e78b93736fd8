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
#include "tools/common/cli.h"
#include "tools/companion/companion.h"

namespace {

// Ctrl-C or a polite kill ends the stream the regular way, so the objects go with it.
std::atomic<bool> g_stop{false};
// The handler only sets the flag; stream() polls it through options.stop in its loops and waits,
// so the rest of the ending, withdrawing the announcement included, runs on the main thread and
// not inside the signal.
extern "C" void onStopSignal(int) { g_stop.store(true); }

}  // namespace

// Opens the source first, then creates the shared objects, then streams, so an unreadable file or
// a bad frame size ends the run before the proxy has anything to see. Returns 1 when the file or
// the objects fail, the parser's own code for a usage error, and 0 once the stream has ended,
// early or not.
int main(int argc, char** argv) {
    companion_options_t options;
    // Rates are read as doubles and cut to int32_t further down; the upper bound of their checks
    // keeps that cast in range. Zero in frame_bytes, change_rate or change_channels means no
    // choice was made, and the value then comes from the source.
    double rate = 2822400, tone = 1000, change_rate = 0;
    int channels = 2, frame_bytes = 0, capacity = 65536, change_channels = 0;
    bool pattern = false, unlink_stale = false, fast = false, quiet = false;
    std::string file, suffix;

    CLI::App app(
        "Stands in for a media player's companion plug-in: creates the companion's named "
        "objects, announces a DSD stream and feeds the ring with a tone, a test pattern or a "
        "DSD file, printing the proxy's driver_state as it changes.",
        "kl_companion");
    kl_cli::style(app);
    app.add_option("--rate", rate, "DSD rate of a generated stream (default 2822400)")
        ->type_name("HZ")
        ->check(kl_cli::within(8, 0x7fffffff));
    app.add_option("--channels", channels, "channels of a generated stream, 1..8 (default 2)")
        ->type_name("N")
        ->check(kl_cli::within(1, 8));
    app.add_option("--frame-bytes", frame_bytes,
                   "bytes per frame in the ring, at least the channels (default: the channels)")
        ->type_name("N")
        ->check(kl_cli::within(0, 0x7fffffff));
    app.add_option("--capacity", capacity, "ring size (default 65536)")
        ->type_name("BYTES")
        ->check(kl_cli::within(1, 0x7fffffff - 0x40000));
    // Options bound straight to a field of options keep the default set in companion_options_t
    // when they are not given.
    app.add_option("--seconds", options.seconds, "how long to stream (default 5)")
        ->type_name("S")
        ->check(kl_cli::within(0, 1e9));
    app.add_flag("--fast", fast, "as fast as the reader drains the ring (default: real-time pace)");
    app.add_option("--drain", options.drain_seconds,
                   "after the last byte, wait up to S seconds for the reader (default 2)")
        ->type_name("S")
        ->check(kl_cli::within(0, 1e9));
    app.add_option("--stall", options.stall_seconds,
                   "with --fast: stop when nothing is read for S seconds (default 10)")
        ->type_name("S")
        ->check(kl_cli::within(0, 1e9));
    app.add_option("--tone", tone,
                   "frequency of the generated tone: channel 1 gets HZ, channel j gets j x HZ "
                   "(default 1000)")
        ->type_name("HZ")
        ->check(kl_cli::within(0, 1e9));
    app.add_flag("--pattern", pattern, "a counting test pattern instead of the tone");
    app.add_option("--file", file,
                   "stream a DSF, DSDIFF or raw interleaved DSD file (raw: --channels and "
                   "--rate describe it)")
        ->type_name("PATH");
    // The field starts at -1 and the check admits nothing below 0, so a value of 0 or more tells
    // that a change was asked for. stream() makes the change only when it falls before the end: 5
    // with the default --seconds of 5 plays the first source alone.
    app.add_option("--change-after", options.change_after,
                   "after S seconds go on to another, generated stream of --change-rate and "
                   "--change-channels")
        ->type_name("S")
        ->check(kl_cli::within(0, 1e9));
    app.add_option("--change-rate", change_rate, "its DSD rate (default: the same)")
        ->type_name("HZ")
        ->check(kl_cli::within(8, 0x7fffffff));
    app.add_option("--change-channels", change_channels, "its channels (default: the same)")
        ->type_name("N")
        ->check(kl_cli::within(1, 8));
    // stream() looks at the pause only at real-time pace, so it has no effect with --fast, and
    // only in the part before a change of stream.
    app.add_option("--pause-after", options.pause_after,
                   "after S seconds stop writing, the stream still announced (a hung player), "
                   "for --pause-for seconds, then go on")
        ->type_name("S")
        ->check(kl_cli::within(0, 1e9));
    app.add_option("--pause-for", options.pause_seconds, "how long a --pause-after pause lasts")
        ->type_name("S")
        ->check(kl_cli::within(0, 1e9));
    app.add_option("--suffix", suffix,
                   "append TEXT to the three object names (tests, parallel runs)")
        ->type_name("TEXT");
    app.add_flag("--quiet", quiet, "do not print driver_state changes");
    app.add_flag("--unlink-stale", unlink_stale,
                 "first remove the names by force, even a running companion's (Linux only; a "
                 "killed companion's are replaced anyway)");
    // A negative code means go on; anything from 0 up is the exit status.
    if (const int code = kl_cli::parse(app, argc, argv); code >= 0) return code;
    options.real_time = !fast;
    options.verbose = !quiet;

    std::unique_ptr<dsd_source_t> source;
    if (!file.empty()) {
        auto f = std::make_unique<file_source_t>();
        std::string error;
        // Channels and rate count only for a raw file: DSF and DSDIFF carry their own. The first
        // four bytes decide, and whatever starts with neither "DSD " nor "FRM8" is taken as raw.
        if (!f->open(file, channels, int32_t(rate), &error)) {
            std::fprintf(stderr, "kl_companion: %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
        source = std::move(f);
    } else if (pattern) {
        source = std::make_unique<pattern_source_t>(channels, int32_t(rate));
    } else {
        // Level 0.5 lets the sine reach half of the modulator's feedback of plus or minus 1, so
        // the integrators stay bounded.
        source = std::make_unique<tone_source_t>(channels, int32_t(rate), tone, 0.5);
    }
    // The stream it goes on to: generated, of the given format (by default the same).
    std::unique_ptr<dsd_source_t> next;
    if (options.change_after >= 0) {
        // The defaults come from the opened source and not from --channels and --rate: after a
        // 5644800 Hz file the next stream runs at 5644800 too, though rate still holds 2822400.
        const int32_t nc = change_channels > 0 ? change_channels : source->channels();
        const int32_t nr = change_rate > 0 ? int32_t(change_rate) : source->rate();
        if (pattern) next = std::make_unique<pattern_source_t>(nc, nr);
        else next = std::make_unique<tone_source_t>(nc, nr, tone, 0.5);
        // stream() gets a bare pointer, so next has to live until it returns.
        options.change_to = next.get();
        // With 0, stream() takes one byte per channel of the new source. It also widens a frame
        // that is too small: 4 bytes with 6 new channels become 6.
        options.change_frame_bytes = frame_bytes > 0 ? frame_bytes : 0;
    }
    // A file's channel count is known only once it is open, so this cannot be an option check. A
    // 6-channel file with --frame-bytes 4 is refused here, and so is a 2-channel stream with
    // --capacity 1.
    const int32_t fb = frame_bytes > 0 ? frame_bytes : source->channels();
    if (fb < source->channels() || fb > capacity)
        return kl_cli::usageError(app, std::cerr,
                                  "--frame-bytes: " + std::to_string(fb) +
                                      ": a frame holds one byte per channel (" +
                                      std::to_string(source->channels()) + ") and fits the ring (" +
                                      std::to_string(capacity) + " bytes)");

    const companion_names_t names = companion_names_t::withSuffix(suffix);
    // This has to come before create(), which refuses a name that already exists.
    if (unlink_stale)
        for (const std::string* n : {&names.mutex, &names.control, &names.data})
            plat::nativeUnlinkNamed(n->c_str());
    companion_t companion;
    const DWORD error = companion.create(names, capacity, fb);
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
                source->channels(), source->rate(), capacity, fb,
                options.real_time ? "real time" : "as fast as read");
    // When stdout is a pipe or a file it is block-buffered, and the line would otherwise wait
    // there while the stream runs.
    std::fflush(stdout);
    options.stop = &g_stop;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    const uint64_t frames = companion.stream(*source, options, stdout);
    // The companion still holds its objects here, so fill() reads the live ring. A whole frame or
    // more left over means that the reader did not take everything within the drain time, or that
    // a signal cut the wait short.
    std::printf("wrote %llu frames, %d bytes left unread\n",
                static_cast<unsigned long long>(frames), companion.fill());
    return 0;
}
