// kl_analyse's reader over any bytes (a WAV, a DoP WAV or a DSDIFF by its first bytes):
// refused with a message, or channels of equal length whose sizes came from inside the file.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/analyse/audio_file.h"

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
    } else {
        if (a.format != "pcm" || a.container != "wav") std::abort();
        if (frames * a.channels.size() * 2 > size) std::abort();  // two bytes a sample at least
        if (a.response(1000.0) != 1.0) std::abort();
    }
    return 0;
}
