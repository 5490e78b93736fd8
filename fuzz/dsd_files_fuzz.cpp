// The companion simulator's DSF and DSDIFF readers over any bytes: refused, or frames that
// lie inside the file and read back to the end. KL_FUZZ_DSDIFF picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/companion/companion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    file_source_t source;
    std::string error;
#ifdef KL_FUZZ_DSDIFF
    const bool ok = source.parseDsdiff(file, &error);
#else
    const bool ok = source.parseDsf(file, &error);
#endif
    if (!ok) return 0;
    if (source.channels() < 1 || source.channels() > 8 || source.rate() <= 0) std::abort();
    if (source.framesTotal() * uint64_t(source.channels()) > size) std::abort();
    std::vector<uint8_t> frames(4096 * size_t(source.channels()));
    uint64_t read = 0;
    for (uint64_t n; (n = source.read(frames.data(), 4096)) > 0;) read += n;
    if (read != source.framesTotal()) std::abort();
    return 0;
}
