// The virtual DAC's settings: what kind of device it pretends to be. Read from the
// per-user key HKCU\SOFTWARE\kestrel_vdac when a driver object is created; every value has
// a default (README.md lists them), and a value that makes no sense falls back to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

struct vdac_buffer_sizes_t {
    int32_t min_size;
    int32_t max_size;
    int32_t preferred;
    int32_t granularity;  // -1: powers of two; 0: the preferred size only; >0: steps from min

    // A size the device accepts for createBuffers.
    bool accepts(int32_t size) const;
    bool valid() const;
};

enum class vdac_clock_t : int32_t { real_time = 0, fast = 1 };

struct vdac_settings_t {
    static constexpr int32_t kMaxChannels = 64;

    int32_t output_channels = 2;
    int32_t input_channels = 0;
    std::vector<std::string> output_names;  // one per channel after normalise()
    std::vector<std::string> input_names;

    int32_t pcm_type = 18;  // ASIOSTInt32LSB
    std::vector<double> pcm_rates;

    bool dsd_enabled = false;
    int32_t dsd_type = 33;  // ASIOSTDSDInt8MSB1
    std::vector<double> dsd_rates;

    vdac_buffer_sizes_t pcm_buffers = {64, 8192, 1024, -1};
    // In one-bit samples, as ASIO counts DSD buffers: 32768 is 4096 bytes per half.
    vdac_buffer_sizes_t dsd_buffers = {2048, 262144, 32768, -1};

    int32_t input_latency = 0;  // frames; 0: the current buffer size
    int32_t output_latency = 0;

    vdac_clock_t clock = vdac_clock_t::real_time;
    uint64_t length_limit = 0;  // frames per buffer set; 0: no limit
    // The device announces a new buffer size (kAsioBufferSizeChange) once this many frames
    // of a run are played; 0: never. The new size is size_change_to.
    uint64_t size_change_after = 0;
    int32_t size_change_to = 0;

    // Faults a test asks for. The three failures are ASIO error codes (ASE_NotPresent -1000
    // to ASE_NoMemory -994) answered by the call; 0: it works.
    bool fail_init = false;  // init answers ASIOFalse; the device is not there
    int32_t fail_create_buffers = 0;
    int32_t fail_start = 0;
    // After this many buffer switches of a run the clock calls back no more until stop, as a
    // device that was unplugged; 0: never.
    uint64_t vanish_after = 0;
    // After this many buffer switches of a run the device asks the host for a reset
    // (kAsioResetRequest) from its clock thread, once per run; 0: never.
    uint64_t reset_after = 0;

    std::string record_path;   // empty: no recording
    std::string summary_path;  // empty: record_path + ".json" (none without a recording)
    bool dop_check = true;
    bool dop_unpack = false;  // record the DSD carried in PCM as DSDIFF instead of WAV
    // Find the strongest pulse of the first output channel in what each run played, and say
    // in the summary where it sounded at the output (a test's latency measurement).
    bool measure_delay = false;
    // Each buffer set of an object after the first records to a file of its own (out.2.dff,
    // out.3.wav, ...), its summary beside it, so a host's reset keeps what played before.
    bool keep_recordings = false;

    vdac_settings_t();  // the defaults, normalised

    // Fills names and lists that are empty or short, and puts every value that makes no
    // sense back to its default.
    void normalise();

    // Reads the key (root and path) over the defaults. A missing key gives the defaults.
    static vdac_settings_t load(HKEY root, const char* path);
    static vdac_settings_t loadUser();  // HKCU\SOFTWARE\kestrel_vdac

    static std::vector<double> defaultPcmRates();
    static std::vector<double> defaultDsdRates();
};

// "44100, 48000;96000" → {44100, 48000, 96000}; words that are not positive finite numbers
// are skipped.
std::vector<double> vdacParseRates(const std::string& text);
// "Left;Right" → {"Left", "Right"}; each name is kept to 31 characters (ASIO's field).
std::vector<std::string> vdacParseNames(const std::string& text);
