// kl_regsvr32 [/u] [/s] <shared library>
// Loads an in-process server and calls its DllRegisterServer (or, with /u,
// DllUnregisterServer). Exit 0 when it returned S_OK, 3 otherwise. What the library writes
// goes into the hive, which the file named by KESTREL_REGISTRY keeps.
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

constexpr int kFailed = 3;

bool isOption(const char* arg, const char* name) {
    return (arg[0] == '/' || arg[0] == '-') && strcasecmp(arg + 1, name) == 0;
}

int usage() {
    fprintf(stderr, "usage: kl_regsvr32 [/u] [/s] <shared library>\n");
    return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (isOption(argv[i], "u")) unregister = true;
        else if (isOption(argv[i], "s")) silent = true;
        else if (!library) library = argv[i];
        else return usage();
    }
    if (!library) return usage();

    // A full path, so that the library finds itself under the name it was loaded by and
    // dlopen does not search the library path for a bare file name.
    char full[PATH_MAX];
    if (!realpath(library, full)) {
        if (!silent) fprintf(stderr, "kl_regsvr32: %s: no such file\n", library);
        return kFailed;
    }
    void* lib = dlopen(full, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        if (!silent) fprintf(stderr, "kl_regsvr32: cannot load %s: %s\n", full, dlerror());
        return kFailed;
    }
    const char* entry_name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    using Entry = HRESULT (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(lib, entry_name));
    if (!entry) {
        if (!silent) fprintf(stderr, "kl_regsvr32: %s has no %s\n", full, entry_name);
        return kFailed;
    }
    const HRESULT hr = entry();
    if (hr != S_OK) {
        if (!silent)
            fprintf(stderr, "kl_regsvr32: %s failed: 0x%08x\n", entry_name,
                    static_cast<unsigned>(hr));
        return kFailed;
    }
    if (!silent) printf("%s in %s succeeded.\n", entry_name, full);
    // The library stays loaded until exit: objects or handlers it left behind stay valid.
    return 0;
}
