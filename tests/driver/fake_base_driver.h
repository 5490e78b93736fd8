// The scripted base driver of the driver tests: an IASIO whose every answer is a field of
// its script, recording each call it receives. Installed, it is registered in-process under
// its own CLSID and listed in the registry like an installed driver, so CoASIO finds it the
// way it finds a real one; the routing and wrapper tests put it behind the proxy or the
// wrapper directly, as a device with halves of its own that calls back from the test.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "platform/win_types.h"

extern const CLSID fake_base_clsid;
inline constexpr char kFakeBaseName[] = "kl_fake_base";

// Every answer of the fake. The defaults are those of the installed fake the proxy tests
// find in the registry; the routing and wrapper tests start from scripts of their own.
struct fake_script_t {
    HRESULT create_result = S_OK;  // what the factory's CreateInstance answers
    ASIOBool init_result = ASIOTrue;
    int32_t version = 7;
    const char* driver_name = "fake";  // copied with its NUL, but never more than 32 bytes
    const char* error_text = "fake error";
    int32_t inputs = 4, outputs = 6;
    int32_t input_latency = 100, output_latency = 1024;
    int32_t min_size = 512, max_size = 8192, preferred_size = 2048, granularity = -1;
    ASIOSampleRate rate = 96000.0;
    double max_rate = 1e300;  // canSampleRate says ASE_NoClock above it
    int32_t clock_count = 3;
    bool describe_clocks = false;  // getClockSources fills in "Clock <n>" records
    uint64_t position = 1000000, timestamp = 123456789;
    int32_t channel_type = ASIOSTInt32MSB;
    int32_t channel_group = 5;
    const char* channel_name = "Fake %d";
    ASIOError result = ASE_OK;  // every ASIOError operation, unless said otherwise
    ASIOError future_result = ASE_SUCCESS;
    std::optional<ASIOError> channel_info_result, create_buffers_result, dispose_result;
    // kAsioSetIoFormat switches the fake between PCM and DSD (DSD only if accepts_dsd);
    // without, every future answers future_result.
    bool io_formats = false;
    bool accepts_dsd = false;
    bool report_format = false;  // kAsioGetIoFormat writes PCM or DSD, as dsd_on says
    // getBufferSize in DSD (min, max, preferred, granularity); none: the PCM sizes above.
    std::optional<std::array<int32_t, 4>> dsd_sizes = std::nullopt;
    bool make_halves = false;  // createBuffers gives halves of its own, filled with half_fill
    uint8_t half_fill = 0;
    bool null_halves = false;       // ... or leaves buffers[] null, claiming success
    int32_t message_in_create = 0;  // a message sent from inside createBuffers
    bool record_calls = true;       // into fake_calls() and the trace
    bool owned_by_caller = false;   // on the caller's stack: one reference, never deleted
};

class FakeBaseDriver final : public IASIO {
  public:
    explicit FakeBaseDriver(const fake_script_t& s) : script(s), refs_(s.owned_by_caller ? 1 : 0) {}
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

    const uint8_t* half(int32_t channel, int32_t index) const {
        return halves[static_cast<size_t>(channel) * 2 + index].data();
    }

    fake_script_t script;
    // What it was given and what it did.
    bool dsd_on = false;                       // the format kAsioSetIoFormat put it in
    ASIOCallbacks callbacks{};                 // a copy of the last ones given
    ASIOCallbacks* given_callbacks = nullptr;  // and where they were
    int32_t buffer_size = 0;
    uint64_t half_bytes = 0;
    std::vector<std::vector<uint8_t>> halves;  // two per buffer info
    std::vector<double> probed;                // every canSampleRate
    int create_calls = 0, dispose_calls = 0, output_ready_calls = 0;
    // Changes that reach the device: every setSampleRate, every kAsioSetIoFormat.
    int set_rate_calls = 0, set_format_calls = 0;
    double set_rate = 0;  // the rate of the last setSampleRate
    int32_t created_channels = 0, created_inputs = 0;
    int32_t last_index = 0;                     // the half of the last switch, set by the tests
    std::vector<uint8_t> sent_at_output_ready;  // what it sent when told outputReady

  private:
    void record(const std::string& call);
    std::atomic<ULONG> refs_;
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
