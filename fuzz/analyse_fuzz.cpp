// kl_analyse's reader over any bytes (a WAV, a DoP WAV or a DSDIFF by its first bytes):
// refused with a message, or channels of equal length whose sizes came from inside the file;
// DSD decoded by the filter's vector path and by its plain one gives the same bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/sdm_lanes.h"
#include "tools/analyse/audio_file.h"

// The path the DSD filter takes, chosen with the modulators' lanes in the library, which this
// target does not link: the filter's AVX-512 windows where the CPU has them, as in kl_analyse.
simd_path_t g_sdm_simd = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                 __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vl")
                             ? simd_path_t::avx512
                             : simd_path_t::scalar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> bytes(data, data + size);
    audio_t a;
    std::string error;
    if (!parseAudio(bytes, &a, &error)) {
        if (error.empty()) std::abort();  // every refusal says why
        return 0;
    }
    if (a.channels.empty() || a.channels.size() > 64 || !(a.rate > 0)) std::abort();
    const size_t frames = a.channels[0].size();
    for (const auto& ch : a.channels)
        if (ch.size() != frames) std::abort();
    if (a.format == "dsd") {
        // One value per DSD byte: a DSDIFF holds a byte per channel and value, a DoP WAV
        // three bytes per two values.
        if (a.container != "dsdiff" && a.container != "dop") std::abort();
        if (frames * a.channels.size() > size) std::abort();
        if (a.rate != a.dsd_rate / 8 || a.rate_class < 0) std::abort();
        if (!std::isfinite(a.response(1000.0))) std::abort();
        for (const auto& ch : a.channels)
            for (double v : ch)
                if (!std::isfinite(v)) std::abort();
        // The filter's vector path gives the bits of its plain one.
        if (g_sdm_simd != simd_path_t::scalar) {
            const simd_path_t path = g_sdm_simd;
            g_sdm_simd = simd_path_t::scalar;
            audio_t plain;
            const bool read = parseAudio(bytes, &plain, &error);
            g_sdm_simd = path;
            if (!read || plain.channels.size() != a.channels.size()) std::abort();
            for (size_t c = 0; c < a.channels.size(); ++c)
                if (plain.channels[c].size() != frames ||
                    (frames && std::memcmp(plain.channels[c].data(), a.channels[c].data(),
                                           frames * sizeof(double)) != 0))
                    std::abort();
        }
    } else {
        if (a.format != "pcm" || a.container != "wav") std::abort();
        if (frames * a.channels.size() * 2 > size) std::abort();  // two bytes a sample at least
        if (a.response(1000.0) != 1.0) std::abort();
    }
    return 0;
}
