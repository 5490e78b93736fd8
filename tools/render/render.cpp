// kl_render: a command-line ASIO host. It finds "kestrel_link" in the driver list, creates it
// by its CLSID as any host does, and plays a generated sine or a PCM WAV file (integer of
// 16, 24 or 32 bits, float of 32 or 64) through it, with a progress bar and a summary at the
// end.
//   kl_render [--driver NAME] [--rate HZ] [--seconds S] [--freq HZ] [--level DBFS]
//             [--channels N] [--wav FILE] [--summary JSON] [--list]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
// The Windows C runtime spells these calls with a leading underscore. The answer picks between the
// redrawn bar and plain lines in progress.
#define kl_isatty(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define kl_isatty(f) isatty(fileno(f))
#endif

#include "asio/asio.h"
#include "asio/kestrel_future.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "tools/common/cli.h"
#include "tools/common/json_read.h"
#include "tools/render/wav_reader.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// main binds the command-line options straight to these fields, so a default stands wherever its
// option is left out. An empty wav means the sine is played, and seconds, frequency, level_db and
// channels matter only then; an empty summary means no device summary is read.
struct options_t {
    std::string driver = "kestrel_link";
    double rate = 0;  // 0: the file's rate, or 44100 for the tone
    double seconds = 3;
    double frequency = 1000;
    double level_db = -6;
    int channels = 2;
    std::string wav;
    std::string summary;
    bool list = false;
};

// The state the buffer switch works on; everything is set up before start.
struct player_t {
    // The size matches the cap of 64 that play puts on channels, so loops up to channels stay
    // inside the array.
    ASIOBufferInfo infos[64];
    ASIOSampleType type = ASIOSTInt32LSB;
    int channels = 0;
    long buffer_size = 0;
    uint64_t length = 0;  // frames to play
    // Borrowed: the samples belong to main's wav_t, which outlives the driver object. Null selects
    // the sine.
    const wav_t* wav = nullptr;
    double amplitude = 0, step = 0;  // sine: peak and phase step per frame
    // Frames written into buffers so far, never above length. The buffer switch advances it while
    // play polls it, hence the atomic.
    std::atomic<uint64_t> played{0};
    // Raised inside the driver's call to asioMessage and taken by the loop in play, which does the
    // actual rebuilding.
    std::atomic<bool> reset_requested{false};
};
// Global because the ASIO callbacks carry no user pointer, which also means one playback at a time
// per process.
player_t g_player;

// One sample as full-scale 32-bit PCM, whatever type the driver takes; putSample converts it. It
// depends only on the absolute frame number, so the sound goes on without a phase jump when a
// reset changes the buffer size. Frames past the length are silence. File samples are interleaved:
// in a stereo file, frame 3 of channel 1 is samples[3 * 2 + 1], the eighth value.
int32_t sourceSample(uint64_t frame, int channel) {
    player_t& p = g_player;
    if (frame >= p.length) return 0;
    if (p.wav)
        return p.wav->samples[frame * size_t(p.wav->channels) + size_t(channel % p.wav->channels)];
    const double v = std::round(p.amplitude * std::sin(p.step * double(frame)) * 2147483648.0);
    // At 0 dBFS a positive peak gives 2147483648, one more than int32_t holds, and converting that
    // would be undefined. The ends are therefore caught while the value is still a double.
    return v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : int32_t(v);
}

// Writes sample i of one channel's buffer in the driver's type. The narrower integers keep the top
// bits and drop the rest: 0x12345678 becomes 0x1234 in 16 bits, and the bytes 56 34 12 in 24 bits,
// low byte first. The floats are scaled so that INT32_MIN is -1.0. makeBuffers has already turned
// away the types not handled here, so the default case is Int32LSB alone.
void putSample(void* buffer, long i, int32_t v) {
    switch (g_player.type) {
    case ASIOSTInt16LSB: static_cast<int16_t*>(buffer)[i] = int16_t(v >> 16); break;
    case ASIOSTInt24LSB: {
        auto* b = static_cast<unsigned char*>(buffer) + 3 * i;
        b[0] = uint8_t(v >> 8), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 24);
        break;
    }
    case ASIOSTFloat32LSB: static_cast<float*>(buffer)[i] = float(v / 2147483648.0); break;
    case ASIOSTFloat64LSB: static_cast<double*>(buffer)[i] = v / 2147483648.0; break;
    default: static_cast<int32_t*>(buffer)[i] = v; break;  // Int32LSB
    }
}

// Fills one half of the double buffer for all channels, then moves the position on. For a length
// of 132300 and buffers of 512, the 259th call starts at 132096, writes 204 frames of sound and
// 308 of silence, and stores 132300 rather than 132608. Later calls find the position at the end
// and write silence only.
void fill(int32_t index) {
    player_t& p = g_player;
    if (index < 0 || index > 1) return;
    // Relaxed is enough here, since fill is the only place that stores the position.
    const uint64_t start = p.played.load(std::memory_order_relaxed);
    for (int c = 0; c < p.channels; ++c)
        for (long i = 0; i < p.buffer_size; ++i)
            putSample(p.infos[c].buffers[index], i, sourceSample(start + uint64_t(i), c));
    const uint64_t next = start + uint64_t(p.buffer_size);
    // Stored after the samples are written, so play never counts a buffer that is still being
    // filled. Stopping at length lets the final count read as complete.
    p.played.store(next < p.length ? next : p.length, std::memory_order_release);
}

void bufferSwitch(int32_t index, ASIOBool) { fill(index); }
// Does the same work as bufferSwitch; the time info is handed back as it came, because the
// position is counted in played.
ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    fill(index);
    return params;
}
void sampleRateDidChange(ASIOSampleRate) {}
// The driver's questions to the host. For kAsioSelectorSupported, value is the selector being
// asked about, so its list has to agree with the cases below it.
int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest ||
               value == kAsioSupportsTimeInfo;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo: return 1;
    // Only a flag is set. Stopping and disposing the buffers here would happen inside a call from
    // the driver that is using them.
    case kAsioResetRequest: g_player.reset_requested = true; return 1;
    default: return 0;
    }
}

bool sameName(const char* a, const char* b) {  // key names compare without case
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // The loop ends with the shorter name, and this makes sure both ended: "asio" against "asio2"
    // compares the terminator with '2' and fails.
    return *a == *b;
}

// Lists HKLM\SOFTWARE\ASIO and returns the CLSID of the wanted entry.
bool findDriver(const options_t& o, CLSID* clsid) {
    // The unique_hkey wrappers close the keys on every way out of the function.
    plat::unique_hkey list;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, list.put()) !=
        ERROR_SUCCESS) {
        std::fprintf(stderr, "kl_render: no ASIO drivers installed\n");
        return false;
    }
    bool found = false;
    std::printf("ASIO drivers:\n");
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Set anew on each pass, because RegEnumKeyExA replaces it with the length of the name it
        // returned.
        DWORD size = sizeof(name);
        if (plat::RegEnumKeyExA(list.get(), index, name, &size, nullptr, nullptr, nullptr,
                                nullptr) != ERROR_SUCCESS)
            break;
        const bool wanted = sameName(name, o.driver.c_str());
        std::printf("  %s%s\n", name, wanted ? "  (selected)" : "");
        // The first matching entry with a readable CLSID wins. The loop still runs on, so that the
        // whole list is printed.
        if (!wanted || found) continue;
        plat::unique_hkey entry;
        if (plat::RegOpenKeyExA(list.get(), name, 0, KEY_READ, entry.put()) != ERROR_SUCCESS)
            continue;
        char text[64] = {};
        // One byte is held back so that the zeroed array still ends the string when the registry
        // value was stored without a terminator.
        DWORD bytes = sizeof(text) - 1, type = 0;
        if (plat::RegQueryValueExA(entry.get(), "CLSID", nullptr, &type,
                                   reinterpret_cast<BYTE*>(text), &bytes) == ERROR_SUCCESS &&
            type == REG_SZ)
            found = plat::guidFromString(text, clsid);
    }
    if (!found && !o.list)
        std::fprintf(stderr, "kl_render: driver \"%s\" not found\n", o.driver.c_str());
    return found;
}

// On a terminal one line that updates; otherwise a line per second and the last one.
void progress(bool tty, uint64_t done, uint64_t total, double rate, long long* last_second) {
    // An empty total counts as finished, which also avoids dividing by zero. Half way, part is 0.5
    // and 20 of the 40 cells are filled.
    const double part = total ? double(done) / double(total) : 1;
    if (tty) {
        char bar[41];
        const int filled = int(part * 40);
        for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '-';
        bar[40] = 0;
        std::fprintf(stderr, "\r[%s] %5.1f%% %7.2f / %.2f s", bar, part * 100, double(done) / rate,
                     double(total) / rate);
        return;
    }
    const long long second = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // play starts last_second at -1, so the first call prints at once. The second condition makes
    // sure the closing line appears even within a second already reported.
    if (second != *last_second || done >= total) {
        *last_second = second;
        std::fprintf(stderr, "played %.2f of %.2f s\n", double(done) / rate, double(total) / rate);
    }
}

// A refusal with the driver's own words for it (getErrorMessage), which name what went
// wrong (a base device that cannot be opened) where the refused call alone cannot.
int refused(IASIO* d, const std::string& what) {
    char text[128] = {};  // ASIO's message is at most 124 bytes
    d->getErrorMessage(text);
    text[sizeof(text) - 1] = '\0';
    if (text[0]) std::fprintf(stderr, "kl_render: %s; the driver says: %s\n", what.c_str(), text);
    else std::fprintf(stderr, "kl_render: %s\n", what.c_str());
    return 1;
}

std::string hertz(double rate) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f Hz", rate);
    return text;
}

// The buffers of one buffer set, at the size the driver prefers now, filled with silence
// (the device may play them at once). A driver may change its sizes or sample type between
// sets (after a reset), so both are asked each time.
ASIOError makeBuffers(IASIO* d, ASIOCallbacks* callbacks, std::string* why) {
    player_t& p = g_player;
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    if (d->getBufferSize(&mn, &mx, &pref, &gran) != ASE_OK || pref <= 0) {
        *why = "the driver gives no buffer size";
        return ASE_NotPresent;
    }
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOFalse;
    d->getChannelInfo(&info);
    // Taken from output 0 and used for every channel. It must be set before the silence is written
    // below, since putSample goes by it.
    p.type = info.type;
    if (p.type != ASIOSTInt16LSB && p.type != ASIOSTInt24LSB && p.type != ASIOSTInt32LSB &&
        p.type != ASIOSTFloat32LSB && p.type != ASIOSTFloat64LSB) {
        *why = "sample type " + std::to_string(p.type) + " is not supported";
        return ASE_InvalidMode;
    }
    // The driver fills in the two buffer pointers in createBuffers. After a reset this also clears
    // the pointers of the disposed set.
    for (int c = 0; c < p.channels; ++c) p.infos[c] = {ASIOFalse, c, {nullptr, nullptr}};
    p.buffer_size = pref;
    const ASIOError made = d->createBuffers(p.infos, p.channels, pref, callbacks);
    if (made != ASE_OK) {
        *why = "createBuffers failed";
        return made;
    }
    // Goes through putSample so that the silence has the right sample width; zero is zero in each
    // accepted type.
    for (int c = 0; c < p.channels; ++c)
        for (int half = 0; half < 2; ++half)
            for (long i = 0; i < p.buffer_size; ++i) putSample(p.infos[c].buffers[half], i, 0);
    return ASE_OK;
}

// A driver that asks for a reset wants its buffers made again: we stop, dispose them, make
// them anew and go on from where we were, as hosts do. One that keeps asking is given up on.
constexpr int kMaxResets = 16;

// Runs one playback from init to disposeBuffers and returns the exit status. The order matters:
// the rate is settled before the length and phase step are worked out, and all of g_player is
// ready before start, after which the driver may call fill at any time.
int play(IASIO* d, const options_t& o, const wav_t* wav) {
    player_t& p = g_player;
    char name[32] = {};
    // init answers with an ASIOBool, true for success, unlike the calls below that return ASE_OK.
    if (!d->init(nullptr)) return refused(d, "init failed");
    d->getDriverName(name);
    int32_t in = 0, out = 0;
    if (d->getChannels(&in, &out) != ASE_OK || out < 1)
        return refused(d, "the driver has no outputs");
    // --rate comes first, then the file's rate, then 44100.
    const double rate = o.rate > 0 ? o.rate : wav ? wav->rate : 44100;
    if (d->setSampleRate(rate) != ASE_OK) return refused(d, "the driver refuses " + hertz(rate));
    ASIOSampleRate host_rate = 0;
    // Read back because the driver has the last word on the rate; the sine's length and pitch
    // follow this value. At 44100 Hz, 3 s are 132300 frames.
    d->getSampleRate(&host_rate);
    const int wanted = wav ? wav->channels : o.channels;
    // A file of 6 channels on a driver with 2 outputs gives 2, and the note below names channels 3
    // to 6.
    p.channels = std::min<int>({wanted, int(out), 64});
    // The driver has fewer outputs than the sound has channels: the first ones play.
    if (p.channels < wanted)
        std::fprintf(stderr,
                     "kl_render: note: %s has %d channels and %s %d outputs: channels %d to %d "
                     "are not played\n",
                     wav ? o.wav.c_str() : "the sine", wanted, name, int(out), p.channels + 1,
                     wanted);
    p.wav = wav;
    p.length = wav ? wav->frames() : uint64_t(std::llround(o.seconds * host_rate));
    p.amplitude = std::pow(10.0, o.level_db / 20);
    p.step = 2 * kPi * o.frequency / host_rate;
    // Used again for each rebuilt buffer set, and alive until after the last disposeBuffers.
    ASIOCallbacks callbacks{bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};
    std::string why;
    if (const ASIOError made = makeBuffers(d, &callbacks, &why); made != ASE_OK) {
        // An unsupported sample type is this host's own refusal, so the driver is not asked for
        // its words. The text is checked too, as createBuffers could return the same code.
        if (made == ASE_InvalidMode && why.rfind("sample type", 0) == 0) {
            std::fprintf(stderr, "kl_render: %s\n", why.c_str());
            return 1;
        }
        return refused(d, why);
    }
    std::fprintf(stderr, "playing %s through %s: %d channels at %.0f Hz, %ld frames per buffer\n",
                 wav ? o.wav.c_str() : "a sine", name, p.channels, host_rate, p.buffer_size);
    int status = 0;
    if (d->start() != ASE_OK) {
        status = refused(d, "start failed");
    } else {
        const bool tty = kl_isatty(stderr);
        long long last_second = -1;
        int idle_ms = 0, resets = 0;
        uint64_t seen = 0;
        // Waits for the length; a driver that stops calling for 5 s is given up on.
        for (;;) {
            const uint64_t now = p.played.load(std::memory_order_acquire);
            progress(tty, now, p.length, host_rate, &last_second);
            if (now >= p.length) break;
            // The flag is cleared before the rebuild, so a request that arrives during it is seen
            // on the next pass. The count covers the whole playback, not just requests in a row:
            // the 17th ends it.
            if (p.reset_requested.exchange(false)) {
                if (++resets > kMaxResets) {
                    std::fprintf(stderr, "\nkl_render: the driver asked for a reset %d times\n",
                                 resets);
                    status = 1;
                    break;
                }
                d->stop();
                d->disposeBuffers();
                // length and step were worked out for host_rate, so a driver that came back at
                // another rate is asked to return to it; otherwise the pitch and duration would
                // shift.
                ASIOSampleRate now_rate = 0;
                if (d->getSampleRate(&now_rate) == ASE_OK && now_rate != host_rate)
                    d->setSampleRate(host_rate);
                if (makeBuffers(d, &callbacks, &why) != ASE_OK) {
                    std::fprintf(stderr, "\n");
                    status = refused(d, "after the driver's reset request: " + why);
                    break;
                }
                if (d->start() != ASE_OK) {
                    std::fprintf(stderr, "\n");
                    status = refused(d, "after the driver's reset request: start failed");
                    break;
                }
                std::fprintf(stderr,
                             "%skl_render: the driver asked for a reset: buffers made again "
                             "(%ld frames per buffer), going on at %.2f s\n",
                             tty ? "\n" : "", p.buffer_size, double(now) / host_rate);
                idle_ms = 0;
                continue;
            }
            // Each pass without progress adds the 20 ms of the sleep below, so 250 in a row reach
            // the limit. Any progress, or a rebuild, starts the count again.
            idle_ms = now == seen ? idle_ms + 20 : 0;
            seen = now;
            if (idle_ms >= 5000) {
                std::fprintf(stderr, "\nkl_render: the driver stopped calling\n");
                status = 1;
                break;
            }
            plat::Sleep(20);
        }
        if (tty) std::fprintf(stderr, "\n");
        d->stop();
    }
    // kestrel_link says how often each channel's modulator restarted (other drivers do not
    // know the question); asked before the buffers, and the counts, go.
    kestrel_restarts_t restarts;
    // restarts is not initialised, so it is read only once the driver has answered. future reports
    // success as ASE_SUCCESS, not ASE_OK. The range check keeps the printing loop inside the
    // array.
    const bool have_restarts = d->future(kKestrelGetRestarts, &restarts) == ASE_SUCCESS &&
                               restarts.channels > 0 &&
                               restarts.channels <= kestrel_restarts_t::kMaxChannels;
    d->disposeBuffers();
    std::printf("summary:\n  driver: %s\n  frames played: %llu of %llu\n  host rate: %.0f Hz\n",
                name, static_cast<unsigned long long>(p.played.load()),
                static_cast<unsigned long long>(p.length), host_rate);
    if (have_restarts) {
        std::printf("  modulator restarts per channel:");
        for (int32_t c = 0; c < restarts.channels; ++c)
            std::printf("%s %u", c ? "," : "", restarts.restarts[c]);
        std::printf("\n");
    }
    if (!o.summary.empty()) {
        const std::string text = readText(o.summary);
        const nlohmann::json summary = parseJson(text);
        if (jsonAt(summary, "/sample_rate").is_number())
            std::printf("  device rate: %.0f Hz\n", jsonNumber(summary, "/sample_rate"));
        if (text.empty()) std::printf("  no device summary at %s\n", o.summary.c_str());
        else std::printf("device summary (%s):\n%s\n", o.summary.c_str(), text.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    options_t o;
    CLI::App app("Plays a sine or a WAV file through an installed ASIO driver, as a host does.",
                 "kl_render");
    kl_cli::style(app);
    app.add_option("--driver", o.driver, "the driver to open (default kestrel_link)")
        ->type_name("NAME");
    app.add_flag("--list", o.list, "list the installed ASIO drivers and stop");
    app.add_option("--rate", o.rate, "the sample rate to ask for (default: the file's, or 44100)")
        ->type_name("HZ")
        ->check(kl_cli::within(8000, 768000));
    app.add_option("--seconds", o.seconds, "length of the sine (default 3)")
        ->type_name("S")
        ->check(kl_cli::within(0.001, 36000));
    app.add_option("--freq", o.frequency, "frequency of the sine (default 1000)")
        ->type_name("HZ")
        ->check(kl_cli::within(1, 1e6));
    app.add_option("--level", o.level_db, "level of the sine (default -6)")
        ->type_name("DBFS")
        ->check(kl_cli::within(-200, 0));
    app.add_option("--channels", o.channels, "channels of the sine (default 2)")
        ->type_name("N")
        ->check(kl_cli::within(1, 64));
    app.add_option("--wav", o.wav,
                   "play this WAV file instead (integer PCM of 16, 24 or 32 bits, float of 32 "
                   "or 64)")
        ->type_name("FILE");
    app.add_option("--summary", o.summary,
                   "the virtual DAC's summary file, read back and shown at the end")
        ->type_name("JSON");
    // A code of 0 or more means the program should end with it; a negative one means carry on.
    if (const int code = kl_cli::parse(app, argc, argv); code >= 0) return code;

    // Read before COM is started, so a bad file ends the program without touching a driver. It
    // lives in main because g_player keeps a pointer to it during playback.
    wav_t wav;
    if (!o.wav.empty()) {
        std::string error;
        if (!readWav(o.wav, &wav, &error)) {
            std::fprintf(stderr, "kl_render: %s\n", error.c_str());
            return 1;
        }
        if (wav.missing_bytes)
            std::fprintf(stderr,
                         "kl_render: warning: %s is cut short: %llu bytes of what its data "
                         "chunk claims are missing or part of a frame; the %.3f s of whole "
                         "frames that are there are played\n",
                         o.wav.c_str(), static_cast<unsigned long long>(wav.missing_bytes),
                         double(wav.frames()) / wav.rate);
    }
    if (!o.summary.empty()) std::remove(o.summary.c_str());  // a stale one would mislead
    plat::CoInitialize(nullptr);
    CLSID clsid{};
    // Stays 1 when the driver is not found or cannot be created.
    int status = 1;
    // findDriver comes first in the condition because it also prints the list. With --list the
    // result is ignored and the exit status is 0, whether or not the named driver is there.
    if (findDriver(o, &clsid) && !o.list) {
        void* object = nullptr;
        const HRESULT hr =
            plat::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
        if (FAILED(hr) || !object) {
            std::fprintf(stderr, "kl_render: CoCreateInstance failed (0x%08lx)\n",
                         static_cast<unsigned long>(hr));
        } else {
            IASIO* d = static_cast<IASIO*>(object);
            status = play(d, o, o.wav.empty() ? nullptr : &wav);
            // Released before CoUninitialize, while the server is still loaded.
            d->Release();
        }
    } else if (o.list) {
        status = 0;
    }
    std::fflush(stdout);
    plat::CoUninitialize();
    return status;
}
