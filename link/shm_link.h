// The shared memory of the companion link: a named mutex, the 20-byte control block and the
// data block with its ring of DSD bytes. The companion component creates all three; we only
// open them. Whatever we read from these blocks was written by another process: every
// offset and size taken from them is bounded by the view we actually got.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asio/asio_buffers.h"
#include "platform/handles.h"
#include "platform/win_types.h"

// Layout of the control block, little-endian, exactly as the companion writes it.
struct control_block {
    int32_t reserved;    // companion, unused by us
    int32_t channels;    // channels of the companion's DSD stream
    int32_t dsd_rate;    // its DSD rate in Hz
    uint8_t dsd_active;  // non-zero while the stream is on
    uint8_t unused[3];
    int32_t driver_state;  // written by us: one of the kDriver* states below
};
static_assert(sizeof(control_block) == 20, "the control block is 20 bytes");
static_assert(offsetof(control_block, dsd_active) == 12);
static_assert(offsetof(control_block, driver_state) == 16);

// Header of the data block; the ring of `capacity` bytes starts right behind it, followed by
// spare room into which a read that runs past the ring's end is made contiguous.
struct dsd_data_block {
    int32_t frame_bytes;  // companion: bytes per frame, one per channel at least
    int32_t fill;         // companion raises, we lower, both under the mutex
    int32_t capacity;     // companion, before we open the block
    int32_t read_pos;     // ours: offset of the next byte to read
    int32_t reserved;
    uint8_t ring[1];  // capacity bytes, then the spare room
};
inline constexpr size_t kDataHeaderBytes = offsetof(dsd_data_block, ring);
static_assert(kDataHeaderBytes == 20, "the data block header is 20 bytes");
static_assert(offsetof(dsd_data_block, fill) == 4);
static_assert(offsetof(dsd_data_block, capacity) == 8);
static_assert(offsetof(dsd_data_block, read_pos) == 12);

// Our state as the companion reads it from the control block (driver_state), and as the
// driver keeps it. 0 only before the constructor has run.
inline constexpr int32_t kDriverLoaded = 1;       // constructed
inline constexpr int32_t kDriverInitialized = 2;  // init succeeded, or buffers disposed
inline constexpr int32_t kDriverPrepared = 3;     // buffers created, or stopped
inline constexpr int32_t kDriverRunning = 4;      // started

// Codes the companion may send through command(); any other code does nothing.
inline constexpr int32_t kLinkOpenData = 5;
inline constexpr int32_t kLinkOpenControl = 10;
inline constexpr int32_t kLinkCloseAll = 11;

// The data mapping holds the ring plus this many bytes, counted from the block's start.
inline constexpr uint64_t kDataSpareBytes = 0x40000;
inline constexpr uint32_t kLinkMutexWaitMs = 1000;
inline constexpr uint8_t kDsdIdleByte = 0x69;

inline constexpr char kAccessMutexName[] = "Local\\kestrel_link_access_mutex";
inline constexpr char kControlMappingName[] = "Local\\kestrel_link_control_path";
inline constexpr char kDataMappingName[] = "Local\\kestrel_link_dsddata_path";

struct shm_link_t {
    plat::unique_handle mutex;
    plat::unique_handle control_mapping;
    plat::unique_handle data_mapping;
    plat::unique_view control_view;
    plat::unique_view data_view;
    // The two views as their blocks: null exactly when the view is.
    volatile control_block* control = nullptr;  // 20 bytes
    dsd_data_block* data = nullptr;
    uint64_t data_view_bytes = 0;  // usable size of the data view

    // The names we open. The driver always uses the companion's names; tests and the
    // simulator can move to names of their own so that parallel runs never meet.
    const char* mutex_name = kAccessMutexName;
    const char* control_name = kControlMappingName;
    const char* data_name = kDataMappingName;

    shm_link_t() = default;
    ~shm_link_t() { closeAll(); }
    shm_link_t(const shm_link_t&) = delete;
    shm_link_t& operator=(const shm_link_t&) = delete;

    // Opens the mutex, then the control mapping, then maps its first 20 bytes. 0, or the
    // error code of the step that failed. Nothing happens when the control block is mapped.
    // A mapping that gives us less than 20 bytes is refused as if it could not be mapped.
    DWORD openControl();
    // Opens the data mapping, reads `capacity` from its header and maps `capacity` plus the
    // spare room. 0, or an error code; on failure the data mapping is closed again and the
    // mutex and control block stay as they were. A capacity of 0 or less, or one whose
    // mapping would not fit, is refused (ERROR_INVALID_PARAMETER).
    DWORD openData();
    // Unmaps and closes everything that is open, in the companion's agreed order.
    void closeAll();
    // kLinkOpenData openData, kLinkOpenControl openControl, kLinkCloseAll closeAll.
    void command(int32_t code);

    bool controlMapped() const { return control != nullptr; }
    bool dataMapped() const { return data != nullptr; }
    // Our state for the companion; nothing when the control block is not mapped.
    void writeDriverState(int32_t state);

    // Audio path: copies one half (index 0 or 1) of DSD from the ring into the first
    // num_channels channels of target, idle bytes where the ring runs short, and consumes
    // what it copied. False when the control or data block is not mapped (or the index or
    // target is not usable). No allocation; the only lock is the named mutex, waited for at
    // most 1000 ms, twice.
    // frames_copied, when given, gets the frames taken from the ring (0 when it was empty).
    bool copyCompanionDsd(int32_t index, asio_buffers_t* target, int32_t num_channels,
                          int64_t* frames_copied = nullptr);
};
