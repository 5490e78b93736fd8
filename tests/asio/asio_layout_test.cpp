// The records must have the Windows layout on both builds; the static_asserts in asio.h
// stop the build, this pins the values a host sees through the interface.
#include <gtest/gtest.h>

#include "asio/asio.h"

TEST(AsioLayout, ConstantsHaveThePublishedValues) {
    EXPECT_EQ(ASE_SUCCESS, 0x3f4847a0);
    EXPECT_EQ(ASE_NotPresent, -1000);
    EXPECT_EQ(ASE_NoMemory, -994);
    EXPECT_EQ(kAsioOverload, 15);
    EXPECT_EQ(kAsioSupportsTimeInfo, 7);
    EXPECT_EQ(kAsioCanDoIoFormat, 0x23112004);
    EXPECT_EQ(ASIOSTInt32LSB24, 27);
    EXPECT_EQ(ASIOSTDSDInt8NER8, 40);
}

TEST(AsioLayout, HiLoRoundTrip) {
    ASIOSamples s;
    asioFromU64(0x123456789abcdef0ULL, s);
    EXPECT_EQ(s.hi, 0x12345678u);
    EXPECT_EQ(s.lo, 0x9abcdef0u);
    EXPECT_EQ(asioToU64(s), 0x123456789abcdef0ULL);
}

// The interface's slot order is binary contract: init is the fourth slot.
struct SlotProbe : IASIO {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return 0; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 2; }
    ASIOBool init(void*) override { return 3; }
    void getDriverName(char*) override {}
    int32_t getDriverVersion() override { return 5; }
    void getErrorMessage(char*) override {}
    ASIOError start() override { return 7; }
    ASIOError stop() override { return 8; }
    ASIOError getChannels(int32_t*, int32_t*) override { return 9; }
    ASIOError getLatencies(int32_t*, int32_t*) override { return 10; }
    ASIOError getBufferSize(int32_t*, int32_t*, int32_t*, int32_t*) override { return 11; }
    ASIOError canSampleRate(ASIOSampleRate) override { return 12; }
    ASIOError getSampleRate(ASIOSampleRate*) override { return 13; }
    ASIOError setSampleRate(ASIOSampleRate) override { return 14; }
    ASIOError getClockSources(ASIOClockSource*, int32_t*) override { return 15; }
    ASIOError setClockSource(int32_t) override { return 16; }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return 17; }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return 18; }
    ASIOError createBuffers(ASIOBufferInfo*, int32_t, int32_t, ASIOCallbacks*) override {
        return 19;
    }
    ASIOError disposeBuffers() override { return 20; }
    ASIOError controlPanel() override { return 21; }
    ASIOError future(int32_t, void*) override { return 22; }
    ASIOError outputReady() override { return 23; }
};

TEST(AsioLayout, VtableSlotOrder) {
    SlotProbe probe;
    using Slot0 = int32_t (*)(void*);  // only slots without arguments are called through
    void** vtbl = *reinterpret_cast<void***>(&probe);
    auto call = [&](int slot) {
        // Member functions without arguments share the plain C calling convention on x86-64.
        return reinterpret_cast<Slot0>(vtbl[slot])(&probe);
    };
    EXPECT_EQ(call(1), 1);    // AddRef
    EXPECT_EQ(call(2), 2);    // Release
    EXPECT_EQ(call(5), 5);    // getDriverVersion
    EXPECT_EQ(call(7), 7);    // start
    EXPECT_EQ(call(8), 8);    // stop
    EXPECT_EQ(call(20), 20);  // disposeBuffers
    EXPECT_EQ(call(21), 21);  // controlPanel
    EXPECT_EQ(call(23), 23);  // outputReady
}
