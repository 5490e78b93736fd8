// The native hive's file loader and the settings on top of it: any file either loads whole
// or leaves an empty hive; what loads is written back so that it loads again to the same
// text; and the settings read from it stay inside their buffers and their ranges.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/driver_settings.h"
#include "fuzz/fuzz_common.h"
#include "platform/platform.h"

namespace {

std::string readAll(const std::string& file) {
    std::string text;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

void writeAll(const std::string& file, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string given = kl_fuzz::scratchFile("given.reg"),
                             first = kl_fuzz::scratchFile("first.reg"),
                             second = kl_fuzz::scratchFile("second.reg");
    writeAll(given, data, size);
    plat::nativeRegistryReset();
    if (!plat::nativeRegistryLoad(given.c_str())) return 0;
    {
        driver_settings_t settings;  // reads everything it knows from the hive
        size_t names = 0;
        settings.enum_base_devices([&](const char* name) { names += name[0] != 0; });
        if (settings.base_device[driver_settings_t::kTextSize - 1] != 0 ||
            settings.debug_file[driver_settings_t::kTextSize - 1] != 0)
            std::abort();  // a string not terminated inside its buffer
        // Numbers are taken only inside their ranges.
        if (settings.transition_time < 0 || settings.transition_time > 10 ||
            settings.debug_mode < kDebugNone || settings.debug_mode > kDebugTraceAndCapture ||
            (settings.upsampling_filter != kUpsamplingLinear &&
             settings.upsampling_filter != kUpsamplingSinc))
            std::abort();
        (void)settings.rowFor(44100);
        (void)names;
    }
    if (!plat::nativeRegistrySave(first.c_str())) std::abort();
    plat::nativeRegistryReset();
    if (!plat::nativeRegistryLoad(first.c_str())) std::abort();  // what we wrote must load
    if (!plat::nativeRegistrySave(second.c_str())) std::abort();
    if (readAll(first) != readAll(second)) std::abort();  // and come back the same
    return 0;
}
