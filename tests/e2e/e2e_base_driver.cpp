// A tiny installed ASIO driver for the end-to-end tests: a COM in-process server of its
// own that registers itself like any driver ("kl_e2e_base") and answers with fixed,
// recognisable values, so a host can tell that the proxy passed a call through.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "asio/asio.h"
#include "platform/class_factory.h"
#include "platform/platform.h"

namespace {

// {FDBC042F-F428-4C55-A3B0-8CCB9DAD4A90}
const CLSID e2e_base_clsid = {
    0xfdbc042f, 0xf428, 0x4c55, {0xa3, 0xb0, 0x8c, 0xcb, 0x9d, 0xad, 0x4a, 0x90}};
// Serves as the driver's reported name and the text written to the registry. The SOFTWARE\\ASIO
// key paths further down repeat it as literals, so a rename has to cover those too.
constexpr char kName[] = "kl_e2e_base";
// Must equal the file name of the built DLL: DllRegisterServer looks up its own loaded module by
// this name and gives E_UNEXPECTED if there is none.
constexpr char kFileName[] = "kl_e2e_base.dll";

// Counts live Driver objects plus whatever countFactory adds; DllCanUnloadNow answers S_OK only at
// zero.
std::atomic<LONG> g_objects{0};

class Driver final : public IASIO {
  public:
    Driver() { ++g_objects; }
    ~Driver() { --g_objects; }
    // ASIO hosts pass the driver's own CLSID as the interface id, so it is accepted next to
    // IID_IUnknown. A refused id clears *ppv.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == e2e_base_clsid) {
            *ppv = static_cast<IASIO*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ no longer exists after delete this.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    ASIOBool init(void*) override { return ASIOTrue; }
    void getDriverName(char* name) override { std::strcpy(name, kName); }
    int32_t getDriverVersion() override { return 42; }
    void getErrorMessage(char* text) override { std::strcpy(text, "e2e base says hello"); }
    ASIOError start() override { return running_ = true, ASE_OK; }
    ASIOError stop() override { return running_ = false, ASE_OK; }
    ASIOError getChannels(int32_t* in, int32_t* out) override {
        *in = 0;
        *out = 8;
        return ASE_OK;
    }
    ASIOError getLatencies(int32_t* in, int32_t* out) override {
        *in = 0;
        *out = 256;
        return ASE_OK;
    }
    // A granularity of -1 is ASIO's way of saying that sizes go in powers of two: 64, 128, 256 and
    // so on up to 4096.
    ASIOError getBufferSize(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) override {
        *mn = 64;
        *mx = 4096;
        *pref = 1024;
        *gran = -1;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate rate) override {
        return rate == 44100 || rate == 48000 ? ASE_OK : ASE_NoClock;
    }
    ASIOError getSampleRate(ASIOSampleRate* rate) override {
        *rate = rate_;
        return ASE_OK;
    }
    ASIOError setSampleRate(ASIOSampleRate rate) override {
        // A refused rate leaves rate_ as it was: after setSampleRate(96000), getSampleRate still
        // tells 48000 on a new object.
        if (canSampleRate(rate) != ASE_OK) return ASE_NoClock;
        rate_ = rate;
        return ASE_OK;
    }
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count) override {
        // On entry *count is the room in the host's array, on return the number of entries filled
        // in.
        if (*count < 1) return ASE_InvalidParameter;
        clocks[0] = ASIOClockSource{0, -1, 0, ASIOTrue, "internal"};
        *count = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(int32_t reference) override {
        return reference == 0 ? ASE_OK : ASE_InvalidParameter;
    }
    ASIOError getSamplePosition(ASIOSamples* pos, ASIOTimeStamp* stamp) override {
        // Position and time stamp are constants that don't move with time; they are given only
        // between start and stop.
        if (!running_) return ASE_SPNotAdvancing;
        asioFromU64(5000, *pos);
        asioFromU64(777, *stamp);
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override {
        // Channels are outputs numbered from 0, so 7 is accepted and 8 is refused. The limit of 8
        // also stands in getChannels, createBuffers and halves_; change them together.
        if (info->isInput || info->channel < 0 || info->channel >= 8) return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        info->type = ASIOSTInt24LSB;
        std::snprintf(info->name, sizeof(info->name), "E2E out %d",
                      static_cast<int>(info->channel));
        return ASE_OK;
    }
    // Hands out memory inside the driver object, so the pointers last only as long as the object
    // and disposeBuffers has nothing to free. Entry i gets slot i, whatever channel it names. The
    // callbacks are checked for null but not kept: start only sets a flag, and no buffer switch is
    // ever called.
    ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size,
                            ASIOCallbacks* callbacks) override {
        if (!infos || !callbacks || count < 1 || count > 8 || size < 64 || size > 4096)
            return ASE_InvalidMode;
        for (int32_t i = 0; i < count; ++i) {
            infos[i].buffers[0] = halves_[i][0];
            infos[i].buffers[1] = halves_[i][1];
        }
        return ASE_OK;
    }
    ASIOError disposeBuffers() override { return ASE_OK; }
    ASIOError controlPanel() override { return ASE_OK; }
    ASIOError future(int32_t, void*) override { return ASE_InvalidParameter; }
    ASIOError outputReady() override { return ASE_OK; }

  private:
    // Starts at 0, not 1: the QueryInterface in create takes the first reference.
    std::atomic<ULONG> refs_{0};
    bool running_ = false;
    ASIOSampleRate rate_ = 48000;
    // Eight channels, two halves each, 4096 frames of 3 bytes for ASIOSTInt24LSB: 8 * 2 * 12288 =
    // 196608 bytes. Raising the largest size or widening the sample type means enlarging this.
    uint8_t halves_[8][2][4096 * 3] = {};
};

struct e2e_server_t {
    static HRESULT create(REFIID riid, void** ppv) {
        Driver* driver = new (std::nothrow) Driver();
        if (!driver) return E_OUTOFMEMORY;
        const HRESULT hr = driver->QueryInterface(riid, ppv);
        // A failed QueryInterface took no reference, so the count is still 0 and the object is
        // deleted directly; Release would wrap the count below zero.
        if (FAILED(hr)) delete driver;
        return hr;
    }
    static void countFactory(int delta) { g_objects += delta; }
    static void lockServer(int) {}
};

// Creates the key if it is missing. A null name writes the key's default value, and the length
// includes the terminating zero, as REG_SZ data needs: 12 bytes for "kl_e2e_base".
void setString(HKEY root, const char* path, const char* name, const char* text) {
    HKEY key = nullptr;
    if (plat::RegCreateKeyA(root, path, &key) != ERROR_SUCCESS) return;
    plat::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                         static_cast<DWORD>(std::strlen(text) + 1));
    plat::RegCloseKey(key);
}

void deleteKey(HKEY root, const char* path) {
    // Our own keys have no subkeys below the ones named here.
    plat::RegDeleteKeyA(root, path);
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* result) {
    return plat::class_factory_t<e2e_server_t>::getClassObject(clsid, e2e_base_clsid, iid, result);
}

STDAPI DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    char path[1024] = {};
    HMODULE module = plat::GetModuleHandleA(kFileName);
    if (!module || plat::GetModuleFileNameA(module, path, sizeof(path)) == 0) return E_UNEXPECTED;
    // A GUID in braces is 38 characters, plus the terminating zero.
    char clsid[39];
    plat::guidToString(e2e_base_clsid, clsid);
    char key[128];
    std::snprintf(key, sizeof(key), "CLSID\\%s", clsid);
    setString(HKEY_CLASSES_ROOT, key, nullptr, kName);
    std::snprintf(key, sizeof(key), "CLSID\\%s\\InprocServer32", clsid);
    setString(HKEY_CLASSES_ROOT, key, nullptr, path);
    // Goes into the same InprocServer32 key as the path, where COM looks up the threading model.
    setString(HKEY_CLASSES_ROOT, key, "ThreadingModel", "Apartment");
    // ASIO hosts list the subkeys of SOFTWARE\\ASIO and create the driver from the CLSID text
    // found there.
    setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kl_e2e_base", "CLSID", clsid);
    setString(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kl_e2e_base", "Description", kName);
    return S_OK;
}

STDAPI DllUnregisterServer() {
    char clsid[39];
    plat::guidToString(e2e_base_clsid, clsid);
    char key[128];
    // The subkey goes first, since RegDeleteKey refuses a key that still has subkeys.
    std::snprintf(key, sizeof(key), "CLSID\\%s\\InprocServer32", clsid);
    deleteKey(HKEY_CLASSES_ROOT, key);
    std::snprintf(key, sizeof(key), "CLSID\\%s", clsid);
    deleteKey(HKEY_CLASSES_ROOT, key);
    deleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kl_e2e_base");
    return S_OK;
}
