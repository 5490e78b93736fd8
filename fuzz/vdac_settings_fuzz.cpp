// The virtual DAC's settings over any stored values: rate lists, channel names and numbers of
// any type and bytes. Whatever is stored, the settings it loads make a device: every list
// filled, every number inside its range, the buffer sizes consistent.
//
// Input: records of [value name index][registry type][data length][data bytes], stored in
// the DAC's key of an in-memory hive; the whole input is also read as a rate list and as
// channel names.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_common.h"
#include "platform/platform.h"
#include "tools/vdac/vdac_api.h"
#include "tools/vdac/vdac_settings.h"

namespace {

// A record's first byte picks a name by its place here, modulo the count, so adding, removing or
// reordering entries changes what an already saved input stores.
constexpr const char* kNames[] = {"OutputChannels",
                                  "InputChannels",
                                  "OutputNames",
                                  "InputNames",
                                  "SampleType",
                                  "PcmRates",
                                  "DsdEnabled",
                                  "DsdSampleType",
                                  "DsdRates",
                                  "BufferMin",
                                  "BufferMax",
                                  "BufferPreferred",
                                  "BufferGranularity",
                                  "DsdBufferMin",
                                  "DsdBufferMax",
                                  "DsdBufferPreferred",
                                  "DsdBufferGranularity",
                                  "InputLatency",
                                  "OutputLatency",
                                  "Clock",
                                  "LengthLimit",
                                  "SizeChangeAfter",
                                  "SizeChangeTo",
                                  "FailInit",
                                  "FailCreateBuffers",
                                  "FailStart",
                                  "VanishAfter",
                                  "ResetAfter",
                                  "RecordPath",
                                  "SummaryPath",
                                  "DopCheck",
                                  "DopUnpack"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);
// The types a registry editor can leave; the index byte picks one.
constexpr DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_NONE};

// The finite test stops NaN and infinity, the second one zero and negative rates. An empty list
// passes, so callers that need at least one rate check that themselves.
void checkRates(const std::vector<double>& rates) {
    for (double r : rates)
        if (!std::isfinite(r) || !(r > 0)) std::abort();
}

// The cast turns a negative count into a huge size, so the caller checks the channel range first.
// Zero channels need an empty list; otherwise each name has 1 to 31 bytes.
void checkNames(const std::vector<std::string>& names, int32_t channels) {
    if (names.size() != size_t(channels)) std::abort();
    for (const std::string& n : names)
        if (n.empty() || n.size() > 31) std::abort();
}

void checkSizes(const vdac_buffer_sizes_t& b) {
    if (!b.valid() || !b.accepts(b.preferred)) std::abort();
}

}  // namespace

// The input is used twice: straight through the two parsers, then cut into records that reach the
// same kind of values through the registry and load.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit size, so zero bytes inside the input reach the parsers too.
    const std::string whole(reinterpret_cast<const char*>(data), size);
    checkRates(vdacParseRates(whole));
    // Only the length is checked here: the parser may return empty names, while the loaded
    // settings may not hold any.
    for (const std::string& n : vdacParseNames(whole))
        if (n.size() > 31) std::abort();

    // Values left by the input before would otherwise mix into this one, and a failure could not
    // be repeated from its input alone.
    plat::nativeRegistryReset();
    {
        HKEY key = nullptr;
        if (plat::RegCreateKeyExA(HKEY_CURRENT_USER, kVdacSettingsKey, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            std::abort();
        // The clamped length keeps at no greater than size, so the unsigned subtraction cannot
        // wrap. With size 10 and a length byte of 200 at the start, length becomes 7, at becomes
        // 10 and the loop ends. One or two bytes left over are ignored.
        for (size_t at = 0; size - at >= 3;) {
            const char* name = kNames[data[at] % kNameCount];
            const DWORD type = kTypes[data[at + 1] % (sizeof(kTypes) / sizeof(kTypes[0]))];
            const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
            // Type and length are independent, so a REG_DWORD can arrive with 0 or 255 bytes and a
            // string without its terminator. A later record with the same name replaces the
            // earlier value.
            plat::RegSetValueExA(key, name, 0, type, data + at + 3, DWORD(length));
            at += 3 + length;
        }
        plat::RegCloseKey(key);
    }
    const vdac_settings_t s = vdac_settings_t::load(HKEY_CURRENT_USER, kVdacSettingsKey);
    // Comes before the name checks, which convert these counts to size_t.
    if (s.output_channels < 0 || s.output_channels > vdac_settings_t::kMaxChannels ||
        s.input_channels < 0 || s.input_channels > vdac_settings_t::kMaxChannels)
        std::abort();
    checkNames(s.output_names, s.output_channels);
    checkNames(s.input_names, s.input_channels);
    // checkRates accepts an empty list, so emptiness is ruled out here.
    if (s.pcm_rates.empty() || s.dsd_rates.empty()) std::abort();
    checkRates(s.pcm_rates);
    checkRates(s.dsd_rates);
    checkSizes(s.pcm_buffers);
    checkSizes(s.dsd_buffers);
    if (s.input_latency < 0 || s.output_latency < 0 || s.size_change_to < 0) std::abort();
    if (s.clock != vdac_clock_t::real_time && s.clock != vdac_clock_t::fast) std::abort();
    // Either 0 or one of the seven values from -1000 to -994; a stored -993 must not come through
    // load.
    if (s.fail_create_buffers != 0 &&
        (s.fail_create_buffers < -1000 || s.fail_create_buffers > -994))
        std::abort();
    if (s.fail_start != 0 && (s.fail_start < -1000 || s.fail_start > -994)) std::abort();
    return 0;
}
