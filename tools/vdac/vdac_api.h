// What a host or a test needs to know about the virtual DAC besides IASIO: its class id,
// its registry names and its own future() selectors.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

// {C9D2C97F-B544-4D4A-AC8F-742A5822A124}
inline constexpr GUID kVdacClsid = {
    0xC9D2C97F, 0xB544, 0x4D4A, {0xAC, 0x8F, 0x74, 0x2A, 0x58, 0x22, 0xA1, 0x24}};
inline constexpr const char kVdacClsidText[] = "{C9D2C97F-B544-4D4A-AC8F-742A5822A124}";

inline constexpr const char kVdacName[] = "kestrel_vdac";
inline constexpr const char kVdacAsioKey[] = "SOFTWARE\\ASIO\\kestrel_vdac";  // HKLM
inline constexpr const char kVdacSettingsKey[] = "SOFTWARE\\kestrel_vdac";    // HKCU

// future() selectors of our own, far from the published ones. Each answers ASE_SUCCESS
// when done, ASE_InvalidParameter for a null argument, ASE_InvalidMode when the state does
// not allow it (no buffers).
enum : int32_t {
    // opt: vdac_message_t. Sends the host's asioMessage(selector, value, nullptr, nullptr)
    // on the caller's thread and stores the host's answer in result. For
    // kAsioBufferSizeChange a value inside the device's range also becomes the preferred
    // buffer size, as a device that changed its size reports it afterwards.
    kVdacSendMessage = 0x6B760001,
    // opt: vdac_status_t, filled with the stream's progress (any thread, any state).
    kVdacGetStatus = 0x6B760002,
    // opt: vdac_changes_t, filled with the changes of format and rate that every object of
    // this module has made since it was loaded: a host (or a driver in front of it) that
    // only asks questions must leave them as they are.
    kVdacGetChanges = 0x6B760003,
};

#pragma pack(push, 4)
struct vdac_message_t {
    int32_t selector;
    int32_t value;
    int32_t result;  // the host's answer, 0 when the host gave no asioMessage
};

struct vdac_status_t {
    uint64_t frames;  // frames handed to the host so far in this buffer set
    uint64_t buffer_switches;
    int32_t running;   // between start and stop
    int32_t finished;  // the length limit is reached; no more callbacks come
};
struct vdac_changes_t {
    uint64_t format_changes;  // kAsioSetIoFormat calls that switched PCM <-> DSD
    uint64_t rate_changes;    // setSampleRate calls that moved the rate
};
#pragma pack(pop)
