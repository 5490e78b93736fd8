/*
 * Turns registry values into a vdac_settings_t that is complete and consistent, whatever the key
 * holds. A settings object starts from defaults made whole by normalise(); load() then overlays
 * each value that can be read and is in range, and runs normalise() again, because the overlay can
 * leave names, rates or types that don't fit together. The small readers share one rule: on
 * failure they leave the target as it was, so a missing or bad value means the earlier one stays.
 * Bad values are dropped silently, with no error reported.
 */
#include "tools/vdac/vdac_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asio/asio.h"
#include "asio/rates.h"
#include "asio/sample_types.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "tools/vdac/vdac_api.h"

namespace {

// v & (v - 1) clears the lowest set bit: 64 & 63 is 0, but 96 & 95 leaves 64. Zero would pass that
// test, hence v > 0 first.
bool isPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

bool isPcmType(int32_t t) {
    const sample_type_info_t& info = sampleTypeInfo(t);
    return !info.dsd && info.bytes > 0;  // every integer and float PCM type
}

// A REG_DWORD, or a REG_SZ holding a decimal (or 0x hex) number; false when absent or
// unreadable, leaving out as it was.
bool readNumber(HKEY key, const char* name, int64_t& out) {
    DWORD type = 0;
    BYTE data[64] = {};
    // One byte is held back so the text can always be terminated below; a longer value makes the
    // query fail and counts as unreadable.
    DWORD size = sizeof data - 1;
    if (plat::RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS)
        return false;
    if (type == REG_DWORD && size == 4) {
        uint32_t v;
        std::memcpy(&v, data, 4);
        out = v;
        return true;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Registry text need not be stored with its NUL, and strtoll needs one.
        data[size < sizeof data ? size : sizeof data - 1] = 0;
        const char* s = reinterpret_cast<const char*>(data);
        char* end = nullptr;
        // Base 0 accepts the 0x prefix, and also reads a leading 0 as octal: "010" gives 8.
        const long long v = std::strtoll(s, &end, 0);
        if (end == s) return false;
        while (*end == ' ') ++end;
        // Trailing spaces are fine, any other rest rejects the whole value: "512 " is 512, "512k"
        // is nothing.
        if (*end) return false;
        out = v;
        return true;
    }
    return false;
}

// Asks for the size first, then reads into a buffer one byte larger, so strlen finds a NUL even
// when none was stored. Changes out only on success; callers rely on that to keep defaults.
bool readText(HKEY key, const char* name, std::string& out) {
    DWORD type = 0;
    DWORD size = 0;
    if (plat::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > 65536) return false;
    std::string buf(size + 1, '\0');
    DWORD got = size;
    if (plat::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                               &got) != ERROR_SUCCESS)
        return false;
    // The stored bytes may or may not end in a NUL; either way the text ends at the first.
    buf.resize(std::strlen(buf.c_str()));
    out = buf;
    return true;
}

template <typename T> void readInt(HKEY key, const char* name, T& field, int64_t lo, int64_t hi) {
    int64_t v;
    if (!readNumber(key, name, v)) return;
    // A signed field stored as a DWORD: 0xFFFFFFFF is -1.
    if (lo < 0 && v > INT32_MAX && v <= static_cast<int64_t>(UINT32_MAX))
        v = static_cast<int32_t>(static_cast<uint32_t>(v));
    // Out of range means ignored, not clamped. With lo at 0 or above, a DWORD of 0xFFFFFFFF stays
    // 4294967295 and fails here.
    if (v >= lo && v <= hi) field = static_cast<T>(v);
}

void readSizes(HKEY key, const char* prefix, vdac_buffer_sizes_t& sizes) {
    // Works on a copy, since the four values only make sense together: with 64 to 8192 and
    // preferred 1024, a lone BufferMin of 2048 puts the preferred size below the minimum, and the
    // whole set is dropped.
    vdac_buffer_sizes_t s = sizes;
    const std::string p = prefix;
    readInt(key, (p + "BufferMin").c_str(), s.min_size, 1, 1 << 24);
    readInt(key, (p + "BufferMax").c_str(), s.max_size, 1, 1 << 24);
    readInt(key, (p + "BufferPreferred").c_str(), s.preferred, 1, 1 << 24);
    readInt(key, (p + "BufferGranularity").c_str(), s.granularity, -1, 1 << 24);
    if (s.valid()) sizes = s;  // a contradictory set keeps the defaults whole
}

}  // namespace

bool vdac_buffer_sizes_t::valid() const {
    if (min_size < 1 || max_size < min_size || preferred < min_size || preferred > max_size)
        return false;
    if (granularity < -1) return false;
    return accepts(preferred);
}

// Granularity -1 allows the powers of two in range, 0 only the preferred size, and a positive
// value steps from min_size: 64 with granularity 48 gives 64, 112, 160. Other negative values are
// for valid() to reject before it calls this.
bool vdac_buffer_sizes_t::accepts(int32_t size) const {
    if (size < min_size || size > max_size) return false;
    if (granularity == -1) return isPowerOfTwo(size);
    if (granularity == 0) return size == preferred;
    return (size - min_size) % granularity == 0;
}

// By default a device of every rate a stream through the proxy can ask: the PCM rates from
// 44.1 kHz up to every DoP container (1536 kHz for DSD512 of the 48 kHz family), and native
// DSD64 to DSD1024 of both families.
std::vector<double> vdac_settings_t::defaultPcmRates() {
    std::vector<double> rates;
    // Keeps whole multiples of the family's base rate: in a 48000 family 96000 stays, while 32000
    // would not.
    for (const rate_info_t& r : kRates)
        if (!r.dsd && r.rate % r.family == 0) rates.push_back(r.rate);
    return rates;
}

std::vector<double> vdac_settings_t::defaultDsdRates() {
    return std::vector<double>(kDsdRates.begin(), kDsdRates.end());
}

std::vector<double> vdacParseRates(const std::string& text) {
    std::vector<double> rates;
    const char* p = text.c_str();
    while (*p) {
        while (*p == ' ' || *p == ',' || *p == ';' || *p == '\t') ++p;
        if (!*p) break;
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        // Each pass moves p forward, by a number or by a word, so the loop ends. "48000Hz 96000"
        // yields 48000, skips "Hz", then yields 96000.
        if (end == p) {  // not a number: skip the word
            while (*p && *p != ' ' && *p != ',' && *p != ';' && *p != '\t') ++p;
            continue;
        }
        if (std::isfinite(v) && v > 0 && v < 1e9) rates.push_back(v);
        p = end;
    }
    return rates;
}

std::vector<std::string> vdacParseNames(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    // With <= an empty field at the end still counts: "L;" gives "L" and "". Empty names hold
    // their place, so "L;;C" keeps C third and normalise() names the second.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        names.push_back(text.substr(start, std::min<size_t>(end - start, 31)));
        start = end + 1;
    }
    return names;
}

vdac_settings_t::vdac_settings_t() { normalise(); }

// Repairs each field on its own and can be run repeatedly. Channel counts come first because the
// name lists are cut or padded to them: one name "L" with two outputs becomes "L", "Out 2".
void vdac_settings_t::normalise() {
    if (output_channels < 0 || output_channels > kMaxChannels) output_channels = 2;
    if (input_channels < 0 || input_channels > kMaxChannels) input_channels = 0;
    auto fillNames = [](std::vector<std::string>& names, int32_t n, const char* stem) {
        names.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            std::string& s = names[static_cast<size_t>(i)];
            if (s.size() > 31) s.resize(31);
            if (s.empty()) s = std::string(stem) + std::to_string(i + 1);
        }
    };
    fillNames(output_names, output_channels, "Out ");
    fillNames(input_names, input_channels, "In ");
    if (!isPcmType(pcm_type)) pcm_type = ASIOSTInt32LSB;
    if (dsd_type != ASIOSTDSDInt8MSB1 && dsd_type != ASIOSTDSDInt8LSB1)
        dsd_type = ASIOSTDSDInt8MSB1;
    if (pcm_rates.empty()) pcm_rates = defaultPcmRates();
    if (dsd_rates.empty()) dsd_rates = defaultDsdRates();
    if (!pcm_buffers.valid()) pcm_buffers = {64, 8192, 1024, -1};
    if (!dsd_buffers.valid()) dsd_buffers = {2048, 262144, 32768, -1};
    if (input_latency < 0) input_latency = 0;
    if (output_latency < 0) output_latency = 0;
    if (clock != vdac_clock_t::real_time && clock != vdac_clock_t::fast)
        clock = vdac_clock_t::real_time;
}

vdac_settings_t vdac_settings_t::load(HKEY root, const char* path) {
    vdac_settings_t s;
    plat::unique_hkey key;
    // Without the key the result is the constructor's defaults, already normalised.
    if (plat::RegOpenKeyExA(root, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return s;
    const HKEY k = key.get();

    readInt(k, "OutputChannels", s.output_channels, 0, kMaxChannels);
    readInt(k, "InputChannels", s.input_channels, 0, kMaxChannels);
    std::string text;
    if (readText(k, "OutputNames", text)) s.output_names = vdacParseNames(text);
    if (readText(k, "InputNames", text)) s.input_names = vdacParseNames(text);

    readInt(k, "SampleType", s.pcm_type, 0, 255);
    // Text without a usable rate empties the list, and normalise() then restores the default
    // rates.
    if (readText(k, "PcmRates", text)) s.pcm_rates = vdacParseRates(text);
    int64_t v;
    if (readNumber(k, "DsdEnabled", v)) s.dsd_enabled = v != 0;
    readInt(k, "DsdSampleType", s.dsd_type, 0, 255);
    if (readText(k, "DsdRates", text)) s.dsd_rates = vdacParseRates(text);

    readSizes(k, "", s.pcm_buffers);
    readSizes(k, "Dsd", s.dsd_buffers);
    readInt(k, "InputLatency", s.input_latency, 0, 1 << 24);
    readInt(k, "OutputLatency", s.output_latency, 0, 1 << 24);

    if (readNumber(k, "Clock", v) && (v == 0 || v == 1)) s.clock = static_cast<vdac_clock_t>(v);
    // A DWORD is never negative here, but text can be; text also carries limits above 32 bits.
    if (readNumber(k, "LengthLimit", v) && v >= 0) s.length_limit = static_cast<uint64_t>(v);
    if (readNumber(k, "SizeChangeAfter", v) && v >= 0)
        s.size_change_after = static_cast<uint64_t>(v);
    readInt(k, "SizeChangeTo", s.size_change_to, 0, 1 << 24);
    if (readNumber(k, "FailInit", v)) s.fail_init = v != 0;
    // ASIO error codes are negative, so a DWORD holding one goes through readInt's sign step. Zero
    // is outside the range and leaves the field alone.
    readInt(k, "FailCreateBuffers", s.fail_create_buffers, ASE_NotPresent, ASE_NoMemory);
    readInt(k, "FailStart", s.fail_start, ASE_NotPresent, ASE_NoMemory);
    if (readNumber(k, "VanishAfter", v) && v >= 0) s.vanish_after = static_cast<uint64_t>(v);
    if (readNumber(k, "ResetAfter", v) && v >= 0) s.reset_after = static_cast<uint64_t>(v);

    readText(k, "RecordPath", s.record_path);
    readText(k, "SummaryPath", s.summary_path);
    if (readNumber(k, "DopCheck", v)) s.dop_check = v != 0;
    if (readNumber(k, "DopUnpack", v)) s.dop_unpack = v != 0;
    if (readNumber(k, "MeasureDelay", v)) s.measure_delay = v != 0;
    if (readNumber(k, "KeepRecordings", v)) s.keep_recordings = v != 0;

    s.normalise();
    return s;
}

vdac_settings_t vdac_settings_t::loadUser() { return load(HKEY_CURRENT_USER, kVdacSettingsKey); }
