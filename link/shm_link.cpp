#include "link/shm_link.h"

#include <cstring>

#include "platform/platform.h"

DWORD shm_link_t::openControl() {
    if (control) return 0;
    if (!mutex) {
        mutex = plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name);
        if (!mutex) return plat::GetLastError();
    }
    control_mapping = plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, control_name);
    if (!control_mapping) {
        // The mutex stays open, as the companion's protocol expects.
        return plat::GetLastError();
    }
    void* view = plat::MapViewOfFile(control_mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                     sizeof(control_block));
    DWORD error = 0;
    if (!view) {
        error = plat::GetLastError();
    } else if (plat::viewSize(view) < sizeof(control_block)) {
        // Too small to hold the block: reading it would run past the mapping.
        plat::UnmapViewOfFile(view);
        view = nullptr;
        error = ERROR_INVALID_PARAMETER;
    }
    if (!view) {
        plat::CloseHandle(control_mapping);
        control_mapping = nullptr;
        plat::CloseHandle(mutex);
        mutex = nullptr;
        return error ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    control = static_cast<volatile control_block*>(view);
    return 0;
}

DWORD shm_link_t::openData() {
    if (data) return 0;
    if (!data_mapping) {
        data_mapping = plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, data_name);
        if (!data_mapping) return plat::GetLastError();
    }
    DWORD error = 0;
    void* view = nullptr;
    void* head = plat::MapViewOfFile(data_mapping, FILE_MAP_ALL_ACCESS, 0, 0, kDataHeaderBytes);
    if (!head) {
        error = plat::GetLastError();
    } else {
        int32_t capacity = 0;
        if (plat::viewSize(head) >= kDataHeaderBytes)
            capacity = static_cast<volatile dsd_data_block*>(head)->capacity;
        plat::UnmapViewOfFile(head);
        // Widened before adding, so no capacity can wrap the size around.
        const uint64_t want = capacity > 0 ? uint64_t(capacity) + kDataSpareBytes : 0;
        if (want == 0 || want > SIZE_T(-1)) {
            error = ERROR_INVALID_PARAMETER;
        } else {
            view = plat::MapViewOfFile(data_mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                       static_cast<SIZE_T>(want));
            if (!view) {
                error = plat::GetLastError();
            } else if (plat::viewSize(view) < want) {
                plat::UnmapViewOfFile(view);
                view = nullptr;
                error = ERROR_INVALID_PARAMETER;
            }
        }
    }
    if (!view) {
        plat::CloseHandle(data_mapping);
        data_mapping = nullptr;
        return error ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    data = static_cast<dsd_data_block*>(view);
    data_view_bytes = plat::viewSize(view);
    return 0;
}

void shm_link_t::closeAll() {
    if (control) {
        plat::UnmapViewOfFile(const_cast<control_block*>(control));
        control = nullptr;
    }
    if (control_mapping) {
        plat::CloseHandle(control_mapping);
        control_mapping = nullptr;
    }
    if (mutex) {
        plat::CloseHandle(mutex);
        mutex = nullptr;
    }
    if (data) {
        plat::UnmapViewOfFile(data);
        data = nullptr;
        data_view_bytes = 0;
    }
    if (data_mapping) {
        plat::CloseHandle(data_mapping);
        data_mapping = nullptr;
    }
}

void shm_link_t::command(int32_t code) {
    switch (code) {
    case kLinkOpenData: openData(); break;
    case kLinkOpenControl: openControl(); break;
    case kLinkCloseAll: closeAll(); break;
    default: break;
    }
}

void shm_link_t::writeDriverState(int32_t state) {
    if (control) control->driver_state = state;
}

namespace {

// The mutex, waited for at most 1000 ms; after a time-out we go on without it, and release
// only what we got.
class link_lock_t {
public:
    explicit link_lock_t(HANDLE mutex) : mutex_(mutex) {
        if (!mutex_) return;
        const DWORD r = plat::WaitForSingleObject(mutex_, kLinkMutexWaitMs);
        owned_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    ~link_lock_t() {
        if (owned_) plat::ReleaseMutex(mutex_);
    }
    link_lock_t(const link_lock_t&) = delete;
    link_lock_t& operator=(const link_lock_t&) = delete;

private:
    HANDLE mutex_;
    bool owned_ = false;
};

}  // namespace

bool shm_link_t::copyCompanionDsd(int32_t index, asio_buffers_t* target, int32_t num_channels,
                                  int64_t* frames_copied) {
    if (frames_copied) *frames_copied = 0;
    if (!target || (index != 0 && index != 1)) return false;
    const uint64_t need = target->channelBytes();
    if (!control || !data) return false;
    const int32_t ch = control->channels;
    volatile dsd_data_block* block = data;

    int32_t frame_bytes, fill, capacity;
    {
        link_lock_t lock(mutex);
        frame_bytes = block->frame_bytes;
        fill = block->fill;
        capacity = block->capacity;
    }
    const int32_t start = block->read_pos;

    // Everything below is bounded by the view we hold, whatever the companion wrote: the
    // ring and the room behind it end where the view ends.
    const uint64_t room = data_view_bytes > kDataHeaderBytes ? data_view_bytes - kDataHeaderBytes : 0;
    const bool usable = capacity > 0 && uint64_t(capacity) <= room && start >= 0 &&
                        start < capacity && frame_bytes > 0;
    int64_t frames = 0;
    if (usable) {
        const int32_t bounded_fill = fill < 0 ? 0 : (fill > capacity ? capacity : fill);
        frames = bounded_fill / frame_bytes;
        if (uint64_t(frames) > need) frames = static_cast<int64_t>(need);
        // A read may not run past the spare room behind the ring; what does not fit stays
        // in the ring for the next half.
        const uint64_t fits = (room - uint64_t(start)) / uint64_t(frame_bytes);
        if (uint64_t(frames) > fits) frames = static_cast<int64_t>(fits);
    }
    const int64_t take = frames * frame_bytes;
    if (frames_copied) *frames_copied = frames;
    int64_t end = start + take;

    uint8_t* ring = data->ring;
    if (take > 0) {
        block->read_pos = static_cast<int32_t>(end);
        // The continuation at the ring's start goes behind its end, so the read is one run.
        // end - capacity < capacity, since take never exceeds fill and fill never capacity.
        if (end > capacity) std::memcpy(ring + capacity, ring, static_cast<size_t>(end - capacity));
    }

    // Source channels: bytes beyond the frame belong to the next frame, so they never count.
    int32_t src_channels = ch;
    if (src_channels < 0) src_channels = 0;
    if (src_channels > frame_bytes) src_channels = frame_bytes > 0 ? frame_bytes : 0;
    const int32_t out_channels =
        num_channels < target->channelsInUse() ? (num_channels < 0 ? 0 : num_channels)
                                               : target->channelsInUse();
    const uint8_t* run = ring + (take > 0 ? start : 0);
    for (int32_t j = 0; j < out_channels; ++j) {
        auto* dst = static_cast<uint8_t*>(target->buffer_infos[j].buffers[index]);
        if (!dst) continue;
        int32_t src = -1;  // byte of the frame this channel plays, or none
        if (ch == 1) {
            if (j < 2) src = 0;  // a mono stream plays on the first two channels
        } else if (j < src_channels) {
            src = j;
        }
        uint64_t i = 0;
        if (src >= 0) {
            const uint8_t* p = run + src;
            for (; i < uint64_t(frames); ++i, p += frame_bytes) dst[i] = *p;
        }
        if (i < need) std::memset(dst + i, kDsdIdleByte, static_cast<size_t>(need - i));
    }
    if (!target->isMsbFirst()) target->swapOrder(index);

    if (take > 0) {
        link_lock_t lock(mutex);
        if (end >= capacity) end -= capacity;
        block->read_pos = static_cast<int32_t>(end);
        const int64_t left = int64_t(block->fill) - take;
        block->fill = left < 0 ? 0 : static_cast<int32_t>(left);
    }
    return true;
}
