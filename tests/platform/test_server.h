// The small in-process COM server the platform tests load through the registry, as a host
// loads a driver.
#pragma once

#include "platform/win_types.h"

// {6B7E5C1A-3F2D-4B8E-9A10-0C1D2E3F4A5B}
constexpr CLSID kTestServerClsid = {
    0x6B7E5C1A, 0x3F2D, 0x4B8E, {0x9A, 0x10, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
// {6B7E5C1B-3F2D-4B8E-9A10-0C1D2E3F4A5B}
constexpr IID kTestThingIid = {
    0x6B7E5C1B, 0x3F2D, 0x4B8E, {0x9A, 0x10, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr int kTestThingMagic = 0x4B4C;

struct ITestThing : public IUnknown {
    virtual int STDMETHODCALLTYPE magic() = 0;
    // Runs the library's own registration from inside it: natively this shows whether the
    // library reaches the program's hive or a copy of its own.
    virtual HRESULT STDMETHODCALLTYPE selfRegister() = 0;
};

#ifdef _WIN32
#define KL_TEST_SERVER_FILE "kl_test_server.dll"
#else
#define KL_TEST_SERVER_FILE "kl_test_server.so"
#endif
