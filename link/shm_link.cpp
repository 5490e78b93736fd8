#include "link/shm_link.h"

#include <cstring>
#include <utility>

#include "platform/platform.h"

DWORD shm_link_t::openControl() {
    if (control) return 0;
    if (!mutex) {
        mutex.reset(plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name));
        if (!mutex) return plat::GetLastError();
    }
    control_mapping.reset(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, control_name));
    if (!control_mapping) {
        // The mutex stays open, as the companion's protocol expects.
        return plat::GetLastError();
    }
    plat::unique_view view(plat::MapViewOfFile(control_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0,
                                               sizeof(control_block)));
    DWORD error = 0;
    if (!view) {
        error = plat::GetLastError();
    } else if (plat::viewSize(view.get()) < sizeof(control_block)) {
        // Too small to hold the block: reading it would run past the mapping.
        view.reset();
        error = ERROR_INVALID_PARAMETER;
    }
    if (!view) {
        control_mapping.reset();
        mutex.reset();
        return error ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    control_view = std::move(view);
    control = static_cast<volatile control_block*>(control_view.get());
    return 0;
}

DWORD shm_link_t::openData() {
    if (data) return 0;
    if (!data_mapping) {
        data_mapping.reset(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, data_name));
        if (!data_mapping) return plat::GetLastError();
    }
    DWORD error = 0;
    plat::unique_view view;
    plat::unique_view head(
        plat::MapViewOfFile(data_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, kDataHeaderBytes));
    if (!head) {
        error = plat::GetLastError();
    } else {
        int32_t capacity = 0;
        if (plat::viewSize(head.get()) >= kDataHeaderBytes)
            capacity = static_cast<volatile dsd_data_block*>(head.get())->capacity;
        head.reset();
        // Widened before adding, so no capacity can wrap the size around.
        const uint64_t want = capacity > 0 ? uint64_t(capacity) + kDataSpareBytes : 0;
        if (want == 0 || want > SIZE_T(-1)) {
            error = ERROR_INVALID_PARAMETER;
        } else {
            view.reset(plat::MapViewOfFile(data_mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0,
                                           static_cast<SIZE_T>(want)));
            if (!view) {
                error = plat::GetLastError();
            } else if (plat::viewSize(view.get()) < want) {
                view.reset();
                error = ERROR_INVALID_PARAMETER;
            }
        }
    }
    if (!view) {
        data_mapping.reset();
        return error ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    data_view = std::move(view);
    data = static_cast<dsd_data_block*>(data_view.get());
    data_view_bytes = plat::viewSize(data_view.get());
    return 0;
}

void shm_link_t::closeAll() {
    // The companion's agreed order: control view and mapping, the mutex, then the data.
    control = nullptr;
    control_view.reset();
    control_mapping.reset();
    mutex.reset();
    data = nullptr;
    data_view_bytes = 0;
    data_view.reset();
    data_mapping.reset();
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
        link_lock_t lock(mutex.get());
        frame_bytes = block->frame_bytes;
        fill = block->fill;
        capacity = block->capacity;
    }
    const int32_t start = block->read_pos;

    // Everything below is bounded by the view we hold, whatever the companion wrote: the
    // ring and the room behind it end where the view ends.
    const uint64_t room =
        data_view_bytes > kDataHeaderBytes ? data_view_bytes - kDataHeaderBytes : 0;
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
    const int32_t out_channels = num_channels < target->channelsInUse()
                                     ? (num_channels < 0 ? 0 : num_channels)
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
        link_lock_t lock(mutex.get());
        if (end >= capacity) end -= capacity;
        block->read_pos = static_cast<int32_t>(end);
        const int64_t left = int64_t(block->fill) - take;
        block->fill = left < 0 ? 0 : static_cast<int32_t>(left);
    }
    return true;
}
