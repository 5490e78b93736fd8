// Shared by the fuzz targets: a scratch file name of this process, and the namespace of its
// named objects, so that a fuzz run never meets a real companion or another run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace kl_fuzz {

inline std::string scratchFile(const char* tag) {
    return "/tmp/kl_fuzz_" + std::to_string(getpid()) + "_" + tag;
}

inline void ownNamespace() {
    setenv("KESTREL_NAMESPACE", ("kl_fuzz_" + std::to_string(getpid())).c_str(), 1);
}

}  // namespace kl_fuzz
