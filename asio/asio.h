// The ASIO driver interface as published: records, constants, callbacks and IASIO.
// Written from the published values. Every record has the Windows (LLP64) layout on both
// builds: `long` of the original is 32 bits on Windows, so fixed-width types are used, and
// the records are packed to 4 bytes as the published interface is for Windows compilers.
// Pointers are the only members whose width differs between 32-bit and 64-bit Windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"  // IUnknown, GUID, HRESULT

// Calling conventions as hosts built with the platform's usual compiler call us. On 32-bit
// Windows IASIO's operations are C++ member functions (thiscall: `this` in ECX, the callee
// pops its arguments) and the callbacks plain C functions (cdecl, the caller pops). Both are
// spelt out here, so that no compiler default or option (-mrtd) can change them: an override
// or a callback of another convention does not compile. On 64-bit Windows and natively there
// is one convention and both are empty.
#if defined(_WIN32) && defined(__i386__)
#define ASIO_THISCALL __attribute__((thiscall))
#define ASIO_CDECL __attribute__((cdecl))
#define ASIO_32BIT_WINDOWS 1
#else
#define ASIO_THISCALL
#define ASIO_CDECL
#define ASIO_32BIT_WINDOWS 0
#endif

using ASIOBool = int32_t;
using ASIOError = int32_t;
using ASIOSampleRate = double;
using ASIOSampleType = int32_t;
using ASIOIoFormatType = int32_t;

enum : ASIOBool { ASIOFalse = 0, ASIOTrue = 1 };

// Errors are negative, but there are two success values: 0 for ordinary calls and ASE_SUCCESS, the
// answer of future(). A caller that tests future() against ASE_OK takes a success for a failure.
enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3f4847a0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

// Each integer and float MSB type has its LSB twin 16 higher, so 2 pairs with 18 and 11 with 27.
// The values have gaps, and the highest, 40, sizes the lookup index in asio/sample_types.h; a type
// above it needs that limit raised too.
enum : ASIOSampleType {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTDSDInt8NER8 = 40,
};

// Host message selectors (asioMessage callback).
enum : int32_t {
    // Only this first value is written out and the rest count up from it, so kAsioSupportsTimeInfo
    // is 7 and kAsioOverload 15. Hosts and drivers exchange the bare numbers, so a new selector
    // can go only at the end. This one asks whether the host knows the selector passed in value.
    kAsioSelectorSupported = 1,
    kAsioEngineVersion,
    kAsioResetRequest,
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
};

// future() selectors.
enum : int32_t {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
    kAsioOptionalOne,
    // The three format selectors leave the running count, which ends at 17, and have opt point at
    // an ASIOIoFormat.
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
};

enum : ASIOIoFormatType {
    kASIOFormatInvalid = -1,
    kASIOPCMFormat = 0,
    kASIODSDFormat = 1,
};

// AsioTimeInfo.flags
enum : uint32_t {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

// ASIOTimeCode.flags
enum : uint32_t {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    // Bits 5 to 7 are skipped: this flag is 256, not 32.
    kTcSpeedValid = 1 << 8,
};

#pragma pack(push, 4)

// 64-bit quantities as two 32-bit halves, most significant first.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};

struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;
    ASIOBool isInput;
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    // The host fills in isInput and channelNum; createBuffers answers with the two halves, which
    // the doubleBufferIndex of a buffer switch picks between.
    ASIOBool isInput;
    int32_t channelNum;
    void* buffers[2];
};

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    char future[512 - sizeof(ASIOIoFormatType)];
};

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};

// Packing matters here: the members take 8 + 8 + 4 + 64 = 84 bytes, which 8-byte alignment of the
// double would round up to 88 and so lengthen ASIOTime.
struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};

struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOCallbacks {
    void(ASIO_CDECL* bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void(ASIO_CDECL* sampleRateDidChange)(ASIOSampleRate sRate);
    int32_t(ASIO_CDECL* asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime*(ASIO_CDECL* bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex,
                                                ASIOBool directProcess);
};

#pragma pack(pop)

// The driver interface. Hosts ask for it under the driver's own CLSID; the slot order
// (after the three of IUnknown, which are COM's stdcall) is part of the binary contract.
struct IASIO : public IUnknown {
    virtual ASIOBool ASIO_THISCALL init(void* sysHandle) = 0;
    virtual void ASIO_THISCALL getDriverName(char* name) = 0;
    virtual int32_t ASIO_THISCALL getDriverVersion() = 0;
    virtual void ASIO_THISCALL getErrorMessage(char* string) = 0;
    virtual ASIOError ASIO_THISCALL start() = 0;
    virtual ASIOError ASIO_THISCALL stop() = 0;
    virtual ASIOError ASIO_THISCALL getChannels(int32_t* numInputChannels,
                                                int32_t* numOutputChannels) = 0;
    virtual ASIOError ASIO_THISCALL getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual ASIOError ASIO_THISCALL getBufferSize(int32_t* minSize, int32_t* maxSize,
                                                  int32_t* preferredSize, int32_t* granularity) = 0;
    virtual ASIOError ASIO_THISCALL canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError ASIO_THISCALL getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError ASIO_THISCALL setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError ASIO_THISCALL getClockSources(ASIOClockSource* clocks,
                                                    int32_t* numSources) = 0;
    virtual ASIOError ASIO_THISCALL setClockSource(int32_t reference) = 0;
    virtual ASIOError ASIO_THISCALL getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError ASIO_THISCALL getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError ASIO_THISCALL createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                                  int32_t bufferSize, ASIOCallbacks* callbacks) = 0;
    virtual ASIOError ASIO_THISCALL disposeBuffers() = 0;
    virtual ASIOError ASIO_THISCALL controlPanel() = 0;
    virtual ASIOError ASIO_THISCALL future(int32_t selector, void* opt) = 0;
    virtual ASIOError ASIO_THISCALL outputReady() = 0;
};

// 64-bit value of a hi/lo pair and back.
inline uint64_t asioToU64(uint32_t hi, uint32_t lo) {
    // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined. For
    // example, hi 1 and lo 2 give 4294967298.
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
inline uint64_t asioToU64(const ASIOSamples& s) { return asioToU64(s.hi, s.lo); }
inline uint64_t asioToU64(const ASIOTimeStamp& s) { return asioToU64(s.hi, s.lo); }
inline void asioFromU64(uint64_t v, ASIOSamples& s) {
    s.hi = static_cast<uint32_t>(v >> 32);
    s.lo = static_cast<uint32_t>(v);
}
inline void asioFromU64(uint64_t v, ASIOTimeStamp& s) {
    s.hi = static_cast<uint32_t>(v >> 32);
    s.lo = static_cast<uint32_t>(v);
}

static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
// The published layout on both Windows builds: only the pointer members change with the bitness.
#if ASIO_32BIT_WINDOWS
static_assert(sizeof(void*) == 4);
static_assert(sizeof(ASIOBufferInfo) == 16);
static_assert(sizeof(ASIOCallbacks) == 16);
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == 4);
static_assert(offsetof(ASIOCallbacks, asioMessage) == 8);
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 12);
#else
static_assert(sizeof(void*) == 8);
static_assert(sizeof(ASIOBufferInfo) == 24);
static_assert(sizeof(ASIOCallbacks) == 32);
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == 8);
static_assert(offsetof(ASIOCallbacks, asioMessage) == 16);
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 24);
#endif
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4 && offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(offsetof(ASIOChannelInfo, type) == 16 && offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOIoFormat) == 512);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(offsetof(AsioTimeInfo, flags) == 32);
static_assert(sizeof(ASIOTimeCode) == 84);
static_assert(offsetof(AsioTimeInfo, systemTime) == 8 && offsetof(AsioTimeInfo, sampleRate) == 24);
static_assert(offsetof(ASIOTimeCode, flags) == 16 && offsetof(ASIOTimeCode, future) == 20);
static_assert(sizeof(ASIOTime) == 148);
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
