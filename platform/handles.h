// Owners for OS handles: a key, a kernel handle, a mapped view each close themselves.
// Movable, not copyable; put() hands the raw slot to an opening call, release() gives the
// handle away, reset() closes the held one first.
#pragma once

#include <utility>

#include "platform/platform.h"

namespace plat {

template <typename T, typename Traits> class unique_any {
  public:
    unique_any() = default;
    explicit unique_any(T h) : h_(h) {}
    ~unique_any() { reset(); }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    unique_any(unique_any&& o) noexcept : h_(o.release()) {}
    unique_any& operator=(unique_any&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }

    T get() const { return h_; }
    explicit operator bool() const { return Traits::valid(h_); }
    // Closes what is held and returns the slot for an out-parameter.
    T* put() {
        reset();
        return &h_;
    }
    T release() { return std::exchange(h_, Traits::invalid()); }
    void reset(T h = Traits::invalid()) {
        T old = std::exchange(h_, h);
        if (Traits::valid(old)) Traits::close(old);
    }

  private:
    T h_ = Traits::invalid();
};

struct key_traits {
    static HKEY invalid() { return nullptr; }
    static bool valid(HKEY k) { return k != nullptr; }
    static void close(HKEY k) { plat::RegCloseKey(k); }
};

// Kernel handles: both null and INVALID_HANDLE_VALUE mean "none", as the Win32 calls
// disagree on which one they return for failure.
struct handle_traits {
    static HANDLE invalid() { return nullptr; }
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { plat::CloseHandle(h); }
};

struct view_traits {
    static void* invalid() { return nullptr; }
    static bool valid(void* v) { return v != nullptr; }
    static void close(void* v) { plat::UnmapViewOfFile(v); }
};

using unique_hkey = unique_any<HKEY, key_traits>;
using unique_handle = unique_any<HANDLE, handle_traits>;
using unique_view = unique_any<void*, view_traits>;

}  // namespace plat
