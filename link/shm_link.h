// The shared memory of the companion link: a named mutex, the 20-byte control block and (in
// a later step) the DSD ring. The companion component creates all three; we only open them.
// Whatever we read from these blocks was written by another process: every access is bounded
// by the view we actually got.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

// Layout of the control block, little-endian, exactly as the companion writes it.
struct control_block {
    int32_t reserved;      // companion, unused by us
    int32_t channels;      // channels of the companion's DSD stream
    int32_t dsd_rate;      // its DSD rate in Hz
    uint8_t dsd_active;    // non-zero while the stream is on
    uint8_t unused[3];
    int32_t driver_state;  // written by us: 1 loaded, 2 initialized, 3 prepared, 4 running
};
static_assert(sizeof(control_block) == 20, "the control block is 20 bytes");
static_assert(offsetof(control_block, dsd_active) == 12);
static_assert(offsetof(control_block, driver_state) == 16);

struct dsd_data_block;  // the ring: joins with the streaming path

inline constexpr char kAccessMutexName[] = "Local\\kestrel_link_access_mutex";
inline constexpr char kControlMappingName[] = "Local\\kestrel_link_control_path";
inline constexpr char kDataMappingName[] = "Local\\kestrel_link_dsddata_path";

struct shm_link_t {
    HANDLE mutex = nullptr;
    HANDLE control_mapping = nullptr;
    HANDLE data_mapping = nullptr;
    volatile control_block* control = nullptr;  // mapped view of 20 bytes, or null
    dsd_data_block* data = nullptr;

    shm_link_t() = default;
    ~shm_link_t() { closeAll(); }
    shm_link_t(const shm_link_t&) = delete;
    shm_link_t& operator=(const shm_link_t&) = delete;

    // Opens the mutex, then the control mapping, then maps its first 20 bytes. 0, or the
    // error code of the step that failed. Nothing happens when the control block is mapped.
    // A mapping that gives us less than 20 bytes is refused as if it could not be mapped.
    DWORD openControl();
    // Unmaps and closes everything that is open, in the companion's agreed order.
    void closeAll();
    // Codes the companion may send: 10 openControl, 11 closeAll; the rest joins later.
    void command(int32_t code);

    bool controlMapped() const { return control != nullptr; }
    // Our state for the companion; nothing when the control block is not mapped.
    void writeDriverState(int32_t state);
};
