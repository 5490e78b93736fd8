// The records must have the Windows layout on both builds; the static_asserts in asio.h
// stop the build, this pins the values a host sees through the interface.
#include <gtest/gtest.h>

#include "asio/asio.h"
#include "tests/e2e/iasio_vtable.h"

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
    // Through the hand-written table of a host of another compiler: every slot in its place
    // and with its calling convention (on 32-bit Windows stdcall for IUnknown's, thiscall for
    // IASIO's; a mismatch would leave the stack off by the arguments). Called twice, so that
    // a stack left wrong by the first round shows in the second.
    vtable_asio_t* host = vtable_asio_t::of(static_cast<IASIO*>(&probe));
    for (int round = 0; round < 2; ++round) {
        void* out = nullptr;
        int32_t a = 0, b = 0, c = 0, d = 0;
        ASIOSampleRate rate = 0;
        ASIOClockSource clocks[1] = {};
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        ASIOChannelInfo info{};
        ASIOBufferInfo infos[1] = {};
        const IID any_iid{};
        EXPECT_EQ(host->QueryInterface(any_iid, &out), 0);
        EXPECT_EQ(host->AddRef(), 1u);
        EXPECT_EQ(host->Release(), 2u);
        EXPECT_EQ(host->init(nullptr), 3);
        EXPECT_EQ(host->getDriverVersion(), 5);
        EXPECT_EQ(host->start(), 7);
        EXPECT_EQ(host->stop(), 8);
        EXPECT_EQ(host->getChannels(&a, &b), 9);
        EXPECT_EQ(host->getLatencies(&a, &b), 10);
        EXPECT_EQ(host->getBufferSize(&a, &b, &c, &d), 11);
        EXPECT_EQ(host->canSampleRate(44100), 12);
        EXPECT_EQ(host->getSampleRate(&rate), 13);
        EXPECT_EQ(host->setSampleRate(48000), 14);
        EXPECT_EQ(host->getClockSources(clocks, &a), 15);
        EXPECT_EQ(host->setClockSource(0), 16);
        EXPECT_EQ(host->getSamplePosition(&pos, &stamp), 17);
        EXPECT_EQ(host->getChannelInfo(&info), 18);
        EXPECT_EQ(host->createBuffers(infos, 1, 512, nullptr), 19);
        EXPECT_EQ(host->disposeBuffers(), 20);
        EXPECT_EQ(host->controlPanel(), 21);
        EXPECT_EQ(host->future(kAsioCanTimeInfo, nullptr), 22);
        EXPECT_EQ(host->outputReady(), 23);
    }
}
