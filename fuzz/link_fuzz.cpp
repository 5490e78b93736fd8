// The companion link's reader over a control block, a data block header and a ring that
// another process wrote any way it liked: opening the blocks and copying halves must stay
// inside the mapping and give back a half of the asked size, whatever the values.
//
// Input: byte 0 the host's channel count and the target's byte order, byte 1 the half's
// size, then the 20 bytes of the control block, the 20 of the data header and the ring.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "link/shm_link.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kMapped = 8192 + uint32_t(kDataSpareBytes);  // what the companion made

struct companion_t {
    HANDLE mutex = nullptr, control = nullptr, data = nullptr;
    uint8_t* control_view = nullptr;
    uint8_t* data_view = nullptr;
} g;

void setUp() {
    kl_fuzz::ownNamespace();
    g.mutex = plat::CreateMutexA(nullptr, FALSE, kAccessMutexName);
    g.control = plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         sizeof(control_block), kControlMappingName);
    g.data = plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMapped,
                                      kDataMappingName);
    if (!g.mutex || !g.control || !g.data) std::abort();
    g.control_view = static_cast<uint8_t*>(
        plat::MapViewOfFile(g.control, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(control_block)));
    g.data_view =
        static_cast<uint8_t*>(plat::MapViewOfFile(g.data, FILE_MAP_ALL_ACCESS, 0, 0, kMapped));
    if (!g.control_view || !g.data_view) std::abort();
}

// libFuzzer ends with exit(): the objects go with their creator's handles.
void tearDown() {
    for (void* v : {static_cast<void*>(g.control_view), static_cast<void*>(g.data_view)})
        if (v) plat::UnmapViewOfFile(v);
    for (HANDLE h : {g.data, g.control, g.mutex})
        if (h) plat::CloseHandle(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUp();
    std::atexit(tearDown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 2 + sizeof(control_block) + kDataHeaderBytes) return 0;
    const int32_t host_channels = in[0] & 15;  // up to 15 against a set of at most 8
    const int32_t type = in[0] & 0x80 ? ASIOSTDSDInt8LSB1 : ASIOSTDSDInt8MSB1;
    const uint64_t half_bytes = 1 + in[1] * 4u;
    std::memcpy(g.control_view, in + 2, sizeof(control_block));
    const uint8_t* rest = in + 2 + sizeof(control_block);
    const size_t rest_size = size - 2 - sizeof(control_block);
    std::memset(g.data_view, 0x69, kMapped);
    std::memcpy(g.data_view, rest, std::min<size_t>(rest_size, kMapped));

    asio_buffers_t target;
    target.setNumChannels(8);
    target.setSampleType(type);
    target.setBufferSize(half_bytes * 8);
    if (!target.allocateBuffers()) return 0;
    shm_link_t link;
    if (link.openControl() == 0) {
        link.openData();
        for (int32_t half = 0; half < 4; ++half) {
            // The companion's header as it stood, again before each half: a hostile one
            // can say anything at any time.
            std::memcpy(g.data_view, rest, std::min<size_t>(rest_size, kDataHeaderBytes));
            link.copyCompanionDsd(half & 1, &target, host_channels);
        }
    }
    link.closeAll();
    target.freeBuffers();
    return 0;
}
