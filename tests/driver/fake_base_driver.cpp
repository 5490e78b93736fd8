/*
 * Stands in for an ASIO driver whose answers come from a script, so that host code can be run
 * without a device. Installing it stores the script in a global and registers a class factory; a
 * COM creation request then reaches the factory's server type, which builds a driver from that
 * script. Driver calls are appended to one process-wide list, cleared at each install, and some
 * also leave counters or captured values in the object. The closing functions write, read and
 * remove the registry keys that hosts and tests look at.
 */
#include "fake_base_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "asio/asio_buffers.h"

#include "debug/trace_log.h"
#include "platform/class_factory.h"
#include "platform/platform.h"

// {2C3C9A0B-8563-4F98-B5A8-DE54CA12D9B2}
const CLSID fake_base_clsid = {
    0x2c3c9a0b, 0x8563, 0x4f98, {0xb5, 0xa8, 0xde, 0x54, 0xca, 0x12, 0xd9, 0xb2}};

namespace {

// Counts only reference-counted drivers: up at the first AddRef, down at the last Release. Objects
// marked owned_by_caller never enter it.
std::atomic<int> g_live{0};
fake_script_t g_script;

struct fake_server_t {
    static HRESULT create(REFIID riid, void** ppv) {
        trace_write(&g_trace_log, "fake: CreateInstance\n");
        fake_calls().push_back("CreateInstance");
        if (FAILED(g_script.create_result)) return g_script.create_result;
        auto* driver = new FakeBaseDriver(g_script);
        const HRESULT hr = driver->QueryInterface(riid, ppv);
        // A refused interface took no reference, so no Release could ever free the object. g_live
        // needs no correction either, as it rises only in AddRef.
        if (FAILED(hr)) delete driver;
        return hr;
    }
    static void countFactory(int) {}
    static void lockServer(int) {}
};

// The format must consume exactly one double. Integers are widened on the way in, and "%.0f"
// prints them without decimals: a rate of 48000 becomes "canSampleRate(48000)".
std::string fmt(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof(text), format, v);
    return text;
}

}  // namespace

std::vector<std::string>& fake_calls() {
    static std::vector<std::string> calls;
    return calls;
}

int fake_live_objects() { return g_live.load(); }

// With record_calls off, both the list and the trace stay silent, but the counters and captured
// values in the other methods still change. "CreateInstance" bypasses this switch because it is
// logged before a driver exists.
void FakeBaseDriver::record(const std::string& call) {
    if (!script.record_calls) return;
    fake_calls().push_back(call);
    trace_write(&g_trace_log, "fake: %s\n", call.c_str());
}

HRESULT FakeBaseDriver::QueryInterface(REFIID riid, void** ppv) {
    // Hosts ask for IASIO under the driver's own CLSID.
    if (riid == IID_IUnknown || riid == fake_base_clsid) {
        *ppv = static_cast<IASIO*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG FakeBaseDriver::AddRef() {
    const ULONG n = ++refs_;
    if (n == 1 && !script.owned_by_caller) ++g_live;
    return n;
}

// With owned_by_caller the count still moves but reaching zero deletes nothing, so such an object
// may live on the stack or as a member. The result is returned from a local because refs_ is gone
// after the delete.
ULONG FakeBaseDriver::Release() {
    const ULONG n = --refs_;
    if (n == 0 && !script.owned_by_caller) {
        // Only the last one is recorded: COM itself may hold and drop references on the way.
        record("Release => 0");
        --g_live;
        delete this;
    }
    return n;
}

ASIOBool FakeBaseDriver::init(void* sysHandle) {
    record(fmt("init(%.0f)", static_cast<double>(reinterpret_cast<uintptr_t>(sysHandle))));
    return script.init_result;
}

void FakeBaseDriver::getDriverName(char* name) {
    record("getDriverName");
    // A name of 32 characters or more arrives without its NUL, as from a careless driver.
    const size_t n = std::min<size_t>(std::strlen(script.driver_name) + 1, 32);
    std::memcpy(name, script.driver_name, n);
}

int32_t FakeBaseDriver::getDriverVersion() {
    record("getDriverVersion");
    return script.version;
}

void FakeBaseDriver::getErrorMessage(char* string) {
    record("getErrorMessage");
    std::strcpy(string, script.error_text);
}

ASIOError FakeBaseDriver::start() {
    record("start");
    return script.result;
}

ASIOError FakeBaseDriver::stop() {
    record("stop");
    return script.result;
}

// The outputs are filled in even when script.result is an error; the other getters that fill
// outputs do the same.
ASIOError FakeBaseDriver::getChannels(int32_t* in, int32_t* out) {
    record("getChannels");
    *in = script.inputs;
    *out = script.outputs;
    return script.result;
}

ASIOError FakeBaseDriver::getLatencies(int32_t* in, int32_t* out) {
    record("getLatencies");
    *in = script.input_latency;
    *out = script.output_latency;
    return script.result;
}

ASIOError FakeBaseDriver::getBufferSize(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
    record("getBufferSize");
    *mn = script.min_size;
    *mx = script.max_size;
    *pref = script.preferred_size;
    *gran = script.granularity;
    // Once future() has switched to DSD, these four values replace the PCM ones, in the order
    // minimum, maximum, preferred, granularity.
    if (dsd_on && script.dsd_sizes) {
        *mn = (*script.dsd_sizes)[0];
        *mx = (*script.dsd_sizes)[1];
        *pref = (*script.dsd_sizes)[2];
        *gran = (*script.dsd_sizes)[3];
    }
    return script.result;
}

ASIOError FakeBaseDriver::canSampleRate(ASIOSampleRate rate) {
    record(fmt("canSampleRate(%.0f)", rate));
    // Refused rates are kept too. With max_rate at 96000, a probe of 96000 gets script.result,
    // while 192000 gets ASE_NoClock whatever the script's result is.
    probed.push_back(rate);
    return rate <= script.max_rate ? script.result : ASE_NoClock;
}

ASIOError FakeBaseDriver::getSampleRate(ASIOSampleRate* rate) {
    record("getSampleRate");
    *rate = script.rate;
    return script.result;
}

ASIOError FakeBaseDriver::setSampleRate(ASIOSampleRate rate) {
    record(fmt("setSampleRate(%.0f)", rate));
    ++set_rate_calls;
    // Only remembered for inspection: getSampleRate goes on answering script.rate.
    set_rate = rate;
    return script.result;
}

ASIOError FakeBaseDriver::getClockSources(ASIOClockSource* clocks, int32_t* count) {
    record("getClockSources");
    if (script.describe_clocks) {
        // On entry *count is the room in the caller's array, on return the number of clocks the
        // script has. With room for 2 and a clock_count of 3, two entries are written and 3 is
        // reported.
        for (int32_t i = 0; i < *count && i < script.clock_count; ++i) {
            clocks[i] = {};
            clocks[i].index = i;
            clocks[i].associatedChannel = -1;
            clocks[i].associatedGroup = -1;
            clocks[i].isCurrentSource = i == 0;
            std::snprintf(clocks[i].name, sizeof(clocks[i].name), "Clock %d", static_cast<int>(i));
        }
    }
    *count = script.clock_count;
    return script.result;
}

ASIOError FakeBaseDriver::setClockSource(int32_t reference) {
    record(fmt("setClockSource(%.0f)", reference));
    return script.result;
}

ASIOError FakeBaseDriver::getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) {
    record("getSamplePosition");
    asioFromU64(script.position, *pos);
    asioFromU64(script.timestamp, *stamp);
    return script.result;
}

namespace {
// What the device's channels carry: DSD once switched to it, unless its type is DSD already.
int32_t deviceType(const fake_script_t& script, bool dsd_on) {
    return dsd_on && !asio_buffers_t::isDsdType(script.channel_type) ? ASIOSTDSDInt8MSB1
                                                                     : script.channel_type;
}
}  // namespace

ASIOError FakeBaseDriver::getChannelInfo(ASIOChannelInfo* info) {
    record(fmt("getChannelInfo(%.0f)", info->channel));
    info->isActive = ASIOTrue;
    info->channelGroup = script.channel_group;
    // createBuffers derives its sizes from the same helper, so the type reported here matches the
    // memory handed out in the same mode.
    info->type = deviceType(script, dsd_on);
    // The scripted name is itself the format and receives the channel number: "Out %d" for channel
    // 3 gives "Out 3".
    std::snprintf(info->name, sizeof(info->name), script.channel_name,
                  static_cast<int>(info->channel));
    return script.channel_info_result.value_or(script.result);
}

ASIOError FakeBaseDriver::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                                        ASIOCallbacks* cb) {
    char text[96];
    std::snprintf(text, sizeof(text), "createBuffers(%d, %d, %s)", static_cast<int>(count),
                  static_cast<int>(size), cb ? "callbacks" : "null");
    record(text);
    ++create_calls;
    // The copy stays usable if the host's struct goes away; the raw pointer beside it shows which
    // struct was passed.
    callbacks = cb ? *cb : ASIOCallbacks{};
    given_callbacks = cb;
    // The host's handler runs while its createBuffers call is still in progress, before any buffer
    // exists and even if the scripted result is a failure.
    if (script.message_in_create && cb)
        cb->asioMessage(script.message_in_create, 0, nullptr, nullptr);
    const ASIOError result = script.create_buffers_result.value_or(script.result);
    // On failure the sizes, the halves and the caller's infos keep their earlier contents, though
    // the call has been counted and the callbacks replaced.
    if (result != ASE_OK) return result;
    buffer_size = size;
    created_channels = count;
    for (int32_t j = 0; j < count; ++j) created_inputs += infos[j].isInput ? 1 : 0;
    if (!script.make_halves) return result;
    // Used only to work out the bytes in one half. When the type has no known sample size, 512
    // frames take 512 * 4 = 2048 bytes.
    asio_buffers_t probe;
    probe.setSampleType(deviceType(script, dsd_on));
    probe.setBufferSize(static_cast<uint64_t>(size));
    // A type outside the table still gets 32-bit containers, as a device of its own would.
    half_bytes =
        probe.bytes_per_sample > 0 ? probe.channelBytes() : static_cast<uint64_t>(size) * 4;
    // Entry j of infos owns halves j * 2 and j * 2 + 1, so entry 3 has 6 and 7. All are allocated
    // before any pointer is taken, which keeps the pointers valid until the next successful create
    // or dispose. With null_halves the memory exists but the host is given null.
    halves.assign(static_cast<size_t>(count) * 2,
                  std::vector<uint8_t>(half_bytes, script.half_fill));
    for (int32_t j = 0; j < count; ++j)
        for (int h = 0; h < 2; ++h)
            infos[j].buffers[h] = script.null_halves ? nullptr : halves[j * 2 + h].data();
    return result;
}

ASIOError FakeBaseDriver::disposeBuffers() {
    record("disposeBuffers");
    ++dispose_calls;
    const ASIOError result = script.dispose_result.value_or(script.result);
    // A scripted failure keeps the memory, so pointers the host holds still work; success
    // invalidates them.
    if (result == ASE_OK) halves.clear();
    return result;
}

ASIOError FakeBaseDriver::controlPanel() {
    record("controlPanel");
    return script.result;
}

ASIOError FakeBaseDriver::future(int32_t selector, void* opt) {
    record(fmt("future(%.0f)", selector));
    if (selector == kAsioSetIoFormat) ++set_format_calls;
    // In this mode only the set selector is known, and it needs a non-null opt. Refusing DSD
    // leaves dsd_on as it was; accepting a format changes what getBufferSize, getChannelInfo and
    // createBuffers report from then on.
    if (script.io_formats) {
        if (selector != kAsioSetIoFormat) return ASE_NotPresent;
        const int32_t type = static_cast<ASIOIoFormat*>(opt)->FormatType;
        if (type == kASIODSDFormat && !script.accepts_dsd) return ASE_NotPresent;
        dsd_on = type == kASIODSDFormat;
        return ASE_SUCCESS;
    }
    // Outside that mode each selector gets future_result, and a set request does not change
    // dsd_on.
    if (script.report_format && selector == kAsioGetIoFormat && opt)
        static_cast<ASIOIoFormat*>(opt)->FormatType = dsd_on ? kASIODSDFormat : kASIOPCMFormat;
    return script.future_result;
}

// A device that sends a half the moment it hears outputReady: what it sends is kept.
ASIOError FakeBaseDriver::outputReady() {
    record("outputReady");
    ++output_ready_calls;
    // Halves 0 and 1 belong to the first entry of infos, so a last_index of 0 or 1 captures that
    // channel. The list is empty before creation, after a successful dispose and when make_halves
    // is off.
    if (!halves.empty()) sent_at_output_ready = halves[static_cast<size_t>(last_index)];
    return script.result;
}

// ------------------------------------------------------------------ installation

FakeBaseInstall::FakeBaseInstall(const fake_script_t& script, bool list_in_registry) {
    // Must be in place before the factory is registered, since creation reads it.
    g_script = script;
    fake_calls().clear();
    factory_ = new plat::class_factory_t<fake_server_t>();
    factory_->AddRef();
    plat::CoRegisterClassObject(fake_base_clsid, factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                &cookie_);
    if (list_in_registry) {
        // A GUID in braces takes 38 characters, plus the NUL.
        char clsid_text[39];
        plat::guidToString(fake_base_clsid, clsid_text);
        const std::string path = std::string("SOFTWARE\\ASIO\\") + kFakeBaseName;
        set_string_value(HKEY_LOCAL_MACHINE, path.c_str(), "CLSID", clsid_text);
        set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "BaseDevice",
                         kFakeBaseName);
    }
}

// Revoking comes first so that no new request arrives through the factory once this reference is
// dropped. Registry values written by the constructor stay behind.
FakeBaseInstall::~FakeBaseInstall() {
    plat::CoRevokeClassObject(cookie_);
    factory_->Release();
}

// ------------------------------------------------------------------ registry helpers

void set_string_value(HKEY root, const char* path, const char* name, const char* text) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyA(root, path, &key) != ERROR_SUCCESS) return;
    // The size of a REG_SZ value includes its NUL, so "abc" is stored as 4 bytes.
    plat::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                         static_cast<DWORD>(std::strlen(text) + 1));
    plat::RegCloseKey(key);
}

void set_dword_value(HKEY root, const char* path, const char* name, DWORD value) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyA(root, path, &key) != ERROR_SUCCESS) return;
    plat::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof(value));
    plat::RegCloseKey(key);
}

// Opens rather than creates, so that asking does not make the key. Any failure to open counts as
// absent.
bool key_exists(HKEY root, const char* path) {
    HKEY key = nullptr;
    if (plat::RegOpenKeyA(root, path, &key) != ERROR_SUCCESS) return false;
    plat::RegCloseKey(key);
    return true;
}

std::string read_string_value(HKEY root, const char* path, const char* name) {
    HKEY key = nullptr;
    if (plat::RegOpenKeyA(root, path, &key) != ERROR_SUCCESS) return "<no key>";
    char text[1024] = {};
    // Holding back one byte of the zeroed buffer guarantees a terminator even if the stored text
    // has none. Text that does not fit makes the query fail and reads as "<no value>".
    DWORD size = sizeof(text) - 1;
    DWORD type = 0;
    const LONG rc =
        plat::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    plat::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return "<no value>";
    return text;
}

namespace {
void removeChildren(HKEY key) {
    char name[512];
    // Index 0 is asked for each time because deleting a child moves the next one into its place.
    while (plat::RegEnumKeyA(key, 0, name, sizeof(name)) == ERROR_SUCCESS) {
        HKEY child = nullptr;
        if (plat::RegOpenKeyExA(key, name, 0, KEY_ALL_ACCESS, &child) == ERROR_SUCCESS) {
            // Children go first, since Windows will not delete a key that still has subkeys.
            removeChildren(child);
            plat::RegCloseKey(child);
        }
        // Without this exit, a child that cannot be deleted would be enumerated again forever.
        if (plat::RegDeleteKeyA(key, name) != ERROR_SUCCESS) return;
    }
}
}  // namespace

void remove_tree(HKEY root, const char* path) {
    HKEY key = nullptr;
    if (plat::RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    removeChildren(key);
    // Closed before the deletion, because Windows keeps a deleted key around until its last handle
    // is closed.
    plat::RegCloseKey(key);
    plat::RegDeleteKeyA(root, path);
}

void clean_driver_keys() {
#ifndef _WIN32
    plat::nativeRegistryReset();
#else
    // On Windows this is the machine's real registry, so only these named trees are removed and
    // other ASIO entries stay.
    remove_tree(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link");
    remove_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kl_fake_base");
    remove_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kestrel_link");
    remove_tree(HKEY_CLASSES_ROOT, "CLSID\\{A28D4E39-087D-47DD-A913-7AC27E29A860}");
#endif
}
