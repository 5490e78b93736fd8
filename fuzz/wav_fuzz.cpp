// kl_render's WAV reader over any bytes: refused, or whole frames that came from inside
// the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/render/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wav_t wav;
    std::string error;
    if (!parseWav(data, size, &wav, &error)) return 0;
    if (wav.channels < 1 || wav.channels > 64 || !(wav.rate > 0)) std::abort();
    if (wav.samples.size() % size_t(wav.channels) != 0) std::abort();
    if (wav.samples.size() * 2 > size) std::abort();  // at least two bytes per sample
    return 0;
}
