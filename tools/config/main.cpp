/*
 * Passes the arguments after the program name to kl_config_run and returns its exit code; off
 * Windows, an unset KESTREL_REGISTRY only brings a warning.
 */
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tools/config/kl_config.h"

int main(int argc, char** argv) {
#ifndef _WIN32
    if (!std::getenv("KESTREL_REGISTRY"))
        std::fprintf(stderr,
                     "kl_config: KESTREL_REGISTRY is not set; the hive is empty and not kept\n");
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    return kl_config_run(args, std::cout, std::cerr);
}
