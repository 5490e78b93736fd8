// A scripted base driver for the driver tests: an IASIO whose every answer is a field of its
// script, recording each call it receives. It is registered in-process under its own CLSID
// and listed in the registry like an installed driver, so CoASIO finds it the way it finds
// a real one.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "platform/win_types.h"

extern const CLSID fake_base_clsid;
inline constexpr char kFakeBaseName[] = "kl_fake_base";

struct fake_script_t {
    HRESULT create_result = S_OK;  // what the factory's CreateInstance answers
    ASIOBool init_result = ASIOTrue;
    int32_t version = 7;
    const char* error_text = "fake error";
    int32_t inputs = 4, outputs = 6;
    int32_t input_latency = 100, output_latency = 1024;
    int32_t min_size = 512, max_size = 8192, preferred_size = 2048, granularity = -1;
    ASIOSampleRate rate = 96000.0;
    int32_t clock_count = 3;
    uint64_t position = 1000000, timestamp = 123456789;
    int32_t channel_type = ASIOSTInt32MSB;
    ASIOError result = ASE_OK;         // every ASIOError operation, unless said otherwise
    ASIOError future_result = ASE_SUCCESS;
};

class FakeBaseDriver final : public IASIO {
public:
    explicit FakeBaseDriver(const fake_script_t& script) : script_(script) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* in, int32_t* out) override;
    ASIOError getLatencies(int32_t* in, int32_t* out) override;
    ASIOError getBufferSize(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) override;
    ASIOError canSampleRate(ASIOSampleRate rate) override;
    ASIOError getSampleRate(ASIOSampleRate* rate) override;
    ASIOError setSampleRate(ASIOSampleRate rate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

private:
    void record(const std::string& call);
    fake_script_t script_;
    std::atomic<ULONG> refs_{0};
};

// What the fake has seen since the last reset: one entry per call, e.g. "canSampleRate(48000)".
std::vector<std::string>& fake_calls();
// Live fake objects (created minus destroyed).
int fake_live_objects();
// Every call also writes "fake: <call>" into the trace, so its order among the proxy's own
// lines can be read from the file.

// Registers the fake's class object in this process with the given script and lists it in
// the registry as an installed driver chosen by the user (HKLM\SOFTWARE\ASIO\<name>\CLSID,
// HKCU\SOFTWARE\ASIO\kestrel_link\BaseDevice). The destructor undoes all of it.
class FakeBaseInstall {
public:
    explicit FakeBaseInstall(const fake_script_t& script = {}, bool list_in_registry = true);
    ~FakeBaseInstall();
    FakeBaseInstall(const FakeBaseInstall&) = delete;
    FakeBaseInstall& operator=(const FakeBaseInstall&) = delete;

private:
    DWORD cookie_ = 0;
    IClassFactory* factory_ = nullptr;
};

// Registry helpers of the tests (both builds).
void set_string_value(HKEY root, const char* path, const char* name, const char* text);
void set_dword_value(HKEY root, const char* path, const char* name, DWORD value);
bool key_exists(HKEY root, const char* path);
std::string read_string_value(HKEY root, const char* path, const char* name);
// Removes a key and everything below it, if it exists.
void remove_tree(HKEY root, const char* path);
// Every key the driver tests write: removed before and after each test.
void clean_driver_keys();
