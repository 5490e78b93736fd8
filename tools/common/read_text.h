// A whole file as text, for the tools and tests that read back a summary or a report.
#pragma once

#include <cstdio>
#include <string>

// Empty when the file cannot be read.
inline std::string readText(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}
