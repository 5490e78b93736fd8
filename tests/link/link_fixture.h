// A companion made by hand for the link tests: the three named objects under names of this
// process, with whatever sizes and header values a case asks for, hostile ones included.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "asio/asio_buffers.h"
#include "link/shm_link.h"
#include "platform/platform.h"
#include "tests/platform/process.h"

namespace link_test {

inline constexpr char kFixtureMarker[] = "_kl_link_test_";

struct fixture_names_t {
    std::string mutex, control, data;
    explicit fixture_names_t(const std::string& suffix)
        : mutex(kAccessMutexName + suffix),
          control(kControlMappingName + suffix),
          data(kDataMappingName + suffix) {}
    void pointLinkAt(shm_link_t& link) const {
        link.mutex_name = mutex.c_str();
        link.control_name = control.c_str();
        link.data_name = data.c_str();
    }
};

// What killed runs of the link tests left: natively their names outlive them, under their
// own process numbers, which no later run meets.
inline void removeLeftovers() {
    for (const std::string& suffix : kl_test::suffixesOfDeadProcesses(kFixtureMarker)) {
        const fixture_names_t left(suffix);
        for (const std::string* name : {&left.mutex, &left.control, &left.data})
            plat::nativeUnlinkNamed(name->c_str());
    }
}

// Names no other test program (or build) running at the same time uses; the first call
// removes what killed runs left.
inline std::string uniqueSuffix() {
    static const bool swept = (removeLeftovers(), true);
    (void)swept;
    static std::atomic<int> counter{0};
    return kFixtureMarker + std::to_string(kl_test::currentProcessId()) + "_" +
           std::to_string(counter.fetch_add(1));
}

class fake_companion_t {
  public:
    explicit fake_companion_t(const fixture_names_t& names) : names_(names) {}
    ~fake_companion_t() {
        for (void* v : {control_view_, data_view_})
            if (v) plat::UnmapViewOfFile(v);
        for (HANDLE h : {data_, control_, mutex_})
            if (h) plat::CloseHandle(h);
    }
    fake_companion_t(const fake_companion_t&) = delete;
    fake_companion_t& operator=(const fake_companion_t&) = delete;

    bool makeMutex() { return (mutex_ = plat::CreateMutexA(nullptr, FALSE, names_.mutex.c_str())); }
    bool makeControl(int32_t channels = 2, int32_t rate = 2822400) {
        control_ = plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(control_block), names_.control.c_str());
        if (!control_) return false;
        control_view_ =
            plat::MapViewOfFile(control_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(control_block));
        if (!control_view_) return false;
        control()->channels = channels;
        control()->dsd_rate = rate;
        control()->dsd_active = 1;
        return true;
    }
    // A data block of mapping_bytes (default: exactly capacity plus the spare room) with
    // the given header; the ring is filled with ringByte().
    bool makeData(int32_t capacity, int32_t frame_bytes, uint64_t mapping_bytes = 0) {
        if (!mapping_bytes) mapping_bytes = uint64_t(capacity) + kDataSpareBytes;
        data_ = plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                         DWORD(mapping_bytes >> 32), DWORD(mapping_bytes),
                                         names_.data.c_str());
        if (!data_) return false;
        data_view_ = plat::MapViewOfFile(data_, FILE_MAP_ALL_ACCESS, 0, 0, SIZE_T(mapping_bytes));
        if (!data_view_) return false;
        data_bytes_ = mapping_bytes;
        if (mapping_bytes < kDataHeaderBytes) return true;  // a block too short for its header
        data()->frame_bytes = frame_bytes;
        data()->capacity = capacity;
        auto* ring = static_cast<uint8_t*>(data_view_) + kDataHeaderBytes;
        const uint64_t ring_bytes =
            capacity > 0 ? std::min<uint64_t>(uint64_t(capacity), mapping_bytes - kDataHeaderBytes)
                         : 0;
        for (uint64_t k = 0; k < ring_bytes; ++k) ring[k] = ringByte(k);
        return true;
    }
    bool makeAll(int32_t channels, int32_t capacity, int32_t frame_bytes) {
        return makeMutex() && makeControl(channels) && makeData(capacity, frame_bytes);
    }

    // Never the idle byte, and different for neighbouring offsets.
    static uint8_t ringByte(uint64_t k) { return static_cast<uint8_t>(0x6A + (k * 7) % 100); }

    HANDLE mutex() const { return mutex_; }
    volatile control_block* control() const { return static_cast<control_block*>(control_view_); }
    volatile dsd_data_block* data() const { return static_cast<dsd_data_block*>(data_view_); }
    uint8_t* ring() const { return static_cast<uint8_t*>(data_view_) + kDataHeaderBytes; }

  private:
    fixture_names_t names_;
    HANDLE mutex_ = nullptr, control_ = nullptr, data_ = nullptr;
    void* control_view_ = nullptr;
    void* data_view_ = nullptr;
    uint64_t data_bytes_ = 0;
};

// A DSD target set with its own halves.
struct dsd_target_t {
    asio_buffers_t set;
    dsd_target_t(int32_t channels, uint64_t bytes_per_channel, int32_t type = ASIOSTDSDInt8MSB1) {
        set.setNumChannels(channels);
        set.setSampleType(type);
        set.setBufferSize(bytes_per_channel * 8);
        set.allocateBuffers();
    }
    ~dsd_target_t() { set.freeBuffers(); }
    uint8_t* half(int32_t channel, int32_t index) const {
        return static_cast<uint8_t*>(set.buffer_infos[channel].buffers[index]);
    }
};

}  // namespace link_test
