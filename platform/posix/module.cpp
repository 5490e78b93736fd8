// Modules, local time and small kernel32 helpers natively. A module handle is the address
// of the first loaded segment of a shared object (or of the program), as an HMODULE is the
// image base on Windows.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace plat {
namespace {

uintptr_t moduleBase(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            return info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
    return info->dlpi_addr;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view baseName(std::string_view p) {
    const size_t s = p.find_last_of("/\\");
    return s == std::string_view::npos ? p : p.substr(s + 1);
}

std::string programPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Search {
    std::string want1, want2;   // file names accepted
    uintptr_t wanted_base = 0;  // or: the module at this base
    uintptr_t found = 0;
    std::string path;
};

int visit(dl_phdr_info* info, size_t, void* p) {
    auto* s = static_cast<Search*>(p);
    const uintptr_t base = moduleBase(info);
    const char* raw = info->dlpi_name ? info->dlpi_name : "";
    std::string path = *raw ? std::string(raw) : std::string();
    if (s->wanted_base) {
        if (base != s->wanted_base) return 0;
    } else {
        if (path.empty()) return 0;  // the program and the vdso are found otherwise
        const std::string_view name = baseName(path);
        if (!equalNoCase(name, s->want1) && (s->want2.empty() || !equalNoCase(name, s->want2)))
            return 0;
    }
    s->found = base;
    if (path.empty()) path = programPath();
    char full[PATH_MAX];
    if (path[0] != '/' && realpath(path.c_str(), full)) path = full;
    s->path = path;
    return 1;
}

uintptr_t programBase() {
    // The first object dl_iterate_phdr reports is the program itself.
    uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* p) {
            *static_cast<uintptr_t*>(p) = moduleBase(info);
            return 1;
        },
        &base);
    return base;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR module_name) {
    if (!module_name) return reinterpret_cast<HMODULE>(programBase());
    Search s;
    s.want1 = std::string(baseName(module_name));
    // Windows names its libraries .dll (and adds it when missing); ours are .so.
    const size_t dot = s.want1.rfind('.');
    if (dot == std::string::npos) {
        s.want2 = s.want1 + ".so";
        s.want1 += ".dll";
    } else if (equalNoCase(std::string_view(s.want1).substr(dot), ".dll")) {
        s.want2 = s.want1.substr(0, dot) + ".so";
    }
    dl_iterate_phdr(visit, &s);
    if (!s.found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(s.found);
}

namespace {

// The full path of a loaded module (or the program); false with the last error set.
bool modulePath(HMODULE module, std::string* p) {
    if (!module || reinterpret_cast<uintptr_t>(module) == programBase()) {
        *p = programPath();
    } else {
        Search s;
        s.wanted_base = reinterpret_cast<uintptr_t>(module);
        dl_iterate_phdr(visit, &s);
        if (!s.found) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return false;
        }
        *p = s.path;
    }
    if (p->empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    return true;
}

// As Windows since Vista: a path that does not fit is cut, still terminated, and the result
// is the buffer size.
template <typename C> DWORD copyPath(const std::basic_string<C>& p, C* path, DWORD size) {
    if (p.size() >= size) {
        std::copy(p.begin(), p.begin() + (size - 1), path);
        path[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(p.begin(), p.end(), path);
    path[p.size()] = 0;
    return static_cast<DWORD>(p.size());
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size) {
    if (!path || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::string p;
    if (!modulePath(module, &p)) return 0;
    return copyPath(p, path, size);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size) {
    if (!path || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::string p;
    if (!modulePath(module, &p)) return 0;
    // Linux paths are UTF-8, the native narrow code page.
    const int n = MultiByteToWideChar(CP_UTF8, 0, p.data(), static_cast<int>(p.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n <= 0 || MultiByteToWideChar(CP_UTF8, 0, p.data(), static_cast<int>(p.size()),
                                      wide.data(), n) != n) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copyPath(wide, path, size);
}

LPSTR CharLowerA(LPSTR text) {
    // A "pointer" below 64 KiB is a single character, as in user32.
    auto lower = [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    if (reinterpret_cast<uintptr_t>(text) < 0x10000)
        return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(
            lower(static_cast<unsigned char>(reinterpret_cast<uintptr_t>(text)))));
    // UTF-8 natively: only ASCII letters change, so multibyte sequences stay intact.
    for (char* p = text; *p; ++p) *p = static_cast<char>(lower(static_cast<unsigned char>(*p)));
    return text;
}

LPWSTR CharLowerW(LPWSTR text) {
    if (reinterpret_cast<uintptr_t>(text) < 0x10000) {
        const auto c = static_cast<char16_t>(reinterpret_cast<uintptr_t>(text));
        return reinterpret_cast<LPWSTR>(
            static_cast<uintptr_t>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c));
    }
    for (WCHAR* p = text; *p; ++p)
        if (*p >= u'A' && *p <= u'Z') *p = static_cast<WCHAR>(*p - u'A' + u'a');
    return text;
}

void GetLocalTime(SYSTEMTIME* time) {
    if (!time) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &t);
    time->wYear = static_cast<WORD>(t.tm_year + 1900);
    time->wMonth = static_cast<WORD>(t.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    time->wDay = static_cast<WORD>(t.tm_mday);
    time->wHour = static_cast<WORD>(t.tm_hour);
    time->wMinute = static_cast<WORD>(t.tm_min);
    time->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
    time->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace plat
