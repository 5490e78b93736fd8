#include "config/driver_settings.h"

#include <cstring>

#include "platform/handles.h"
#include "platform/platform.h"

namespace {

constexpr char kAsioKey[] = "SOFTWARE\\ASIO";
constexpr DWORD kConfigBytes = sizeof(rate_config_t) * driver_settings_t::kRows;  // 280
constexpr DWORD kClsidTextSize = 64;

using reg_key_t = plat::unique_hkey;

// Every key is owned from the moment it is opened, so it is closed before the operation
// that opened it returns. A failed call's output slot is dropped, never closed.
bool openKey(reg_key_t& key, HKEY parent, const char* sub_key) {
    if (plat::RegOpenKeyExA(parent, sub_key, 0, KEY_READ, key.put()) == ERROR_SUCCESS) return true;
    key.release();
    return false;
}

bool createKey(reg_key_t& key, HKEY parent, const char* sub_key, REGSAM sam) {
    if (plat::RegCreateKeyExA(parent, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                              key.put(), nullptr) == ERROR_SUCCESS)
        return true;
    key.release();
    return false;
}

// HKEY_CURRENT_USER\SOFTWARE\ASIO\kestrel_link for reading.
bool openOwnKey(reg_key_t& asio, reg_key_t& own) {
    return openKey(asio, HKEY_CURRENT_USER, kAsioKey) && openKey(own, asio.get(), kDriverName);
}

// The same key for writing, created (with HKEY_CURRENT_USER\SOFTWARE\ASIO) when missing.
bool createOwnKey(reg_key_t& asio, reg_key_t& own, REGSAM sam) {
    return createKey(asio, HKEY_CURRENT_USER, kAsioKey, KEY_CREATE_SUB_KEY) &&
           createKey(own, asio.get(), kDriverName, sam);
}

// Reads a value of at most Capacity bytes into a buffer of its own. The value is taken only
// when the whole of it was read: the contents of a buffer after a failed read are not
// defined on every system, so a failure leaves out untouched.
template <DWORD Capacity> struct raw_value_t {
    BYTE bytes[Capacity] = {};
    DWORD size = 0;
    DWORD type = REG_NONE;

    bool read(HKEY key, const char* name) {
        size = Capacity;
        type = REG_NONE;
        if (plat::RegQueryValueExA(key, name, nullptr, &type, bytes, &size) != ERROR_SUCCESS)
            return false;
        return size <= Capacity;  // a registry layer that says otherwise is not believed
    }
};

// A text setting: REG_SZ or REG_EXPAND_SZ (taken literally, no expansion), at most
// Capacity bytes, and the data must end in its own NUL; zero bytes are an empty text. The
// text up to the first NUL goes to out, which always ends NUL-terminated. On failure out
// is left as it was.
template <DWORD Capacity> bool readText(HKEY key, const char* name, char (&out)[Capacity]) {
    raw_value_t<Capacity> value;
    if (!value.read(key, name)) return false;
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
    if (value.size > 0 && value.bytes[value.size - 1] != 0) return false;
    const size_t length =
        value.size == 0 ? 0 : strnlen(reinterpret_cast<const char*>(value.bytes), value.size);
    std::memcpy(out, value.bytes, length);
    out[length] = '\0';
    return true;
}

// A number setting: exactly a REG_DWORD of 4 bytes whose value lies in [low, high]. Anything
// else (another type, a shorter or longer value, a code we do not know) is not taken and out
// stays as it was, so the caller's default holds.
bool readDword(HKEY key, const char* name, int32_t low, int32_t high, int32_t* out) {
    raw_value_t<4> value;
    if (!value.read(key, name)) return false;
    if (value.type != REG_DWORD || value.size != sizeof(int32_t)) return false;
    int32_t stored = 0;
    std::memcpy(&stored, value.bytes, sizeof(stored));
    if (stored < low || stored > high) return false;
    *out = stored;
    return true;
}

// Writes text as REG_SZ with its terminating NUL. The field is public, so it is bounded here
// instead of trusting that whoever filled it left a NUL.
bool writeText(HKEY key, const char* name, const char (&text)[driver_settings_t::kTextSize]) {
    char bounded[driver_settings_t::kTextSize];
    const size_t length = strnlen(text, sizeof(bounded) - 1);
    std::memcpy(bounded, text, length);
    bounded[length] = '\0';
    return plat::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bounded),
                                static_cast<DWORD>(length + 1)) == ERROR_SUCCESS;
}

bool writeDword(HKEY key, const char* name, int32_t value) {
    return plat::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                sizeof(value)) == ERROR_SUCCESS;
}

// Registry key names compare without regard to ASCII case, so this is the test for "the same
// key as ours".
bool sameKeyName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}

}  // namespace

double transition_seconds_for(int32_t index) {
    constexpr int32_t count = sizeof(transition_times) / sizeof(transition_times[0]);
    return index >= 0 && index < count ? transition_times[index] : transition_times[0];
}

driver_settings_t::driver_settings_t() {
    std::memset(base_device, 0, sizeof(base_device));
    base_device_clsid = GUID_NULL;
    reset_device_config();
    transition_time = 0;
    debug_mode = kDebugNone;
    std::memset(debug_file, 0, sizeof(debug_file));
    upsampling_filter = kUpsamplingLinear;

    load_base_device();
    load_device_config();
    load_transition_time();
    load_debug_output();
    load_upsampling_filter();
}

void driver_settings_t::reset_device_config() {
    for (size_t i = 0; i < kRows; ++i) device_config[i] = {default_input_rates[i], 0, 0, 0, 0};
}

bool driver_settings_t::load_base_device() {
    base_device[0] = '\0';
    base_device_clsid = GUID_NULL;

    reg_key_t asio, own;
    if (!openOwnKey(asio, own)) return false;
    if (!readText(own.get(), "BaseDevice", base_device)) return false;

    // A base device that names our own entry would make the proxy create itself, and that
    // one itself again, until the host's stack runs out; such a name gets no CLSID.
    if (sameKeyName(base_device, kDriverName)) return false;

    reg_key_t machine_asio, device;
    if (!openKey(machine_asio, HKEY_LOCAL_MACHINE, kAsioKey)) return false;
    if (!openKey(device, machine_asio.get(), base_device)) return false;

    char text[kClsidTextSize];
    if (!readText(device.get(), "CLSID", text)) return false;
    // Only the braced form: anything else could be taken for a ProgID and looked up.
    if (text[0] != '{') return false;

    WCHAR wide[kClsidTextSize];
    if (plat::MultiByteToWideChar(CP_ACP, 0, text, -1, wide, kClsidTextSize) == 0) return false;
    GUID clsid;
    if (FAILED(plat::CLSIDFromString(wide, &clsid))) return false;
    base_device_clsid = clsid;
    return true;
}

bool driver_settings_t::save_base_device() {
    reg_key_t asio, own;
    if (!createOwnKey(asio, own, KEY_SET_VALUE)) return false;
    return writeText(own.get(), "BaseDevice", base_device);
}

bool driver_settings_t::load_device_config() {
    reset_device_config();

    bool read = false;
    reg_key_t asio, own, device;
    if (openOwnKey(asio, own) && openKey(device, own.get(), base_device)) {
        // Only a blob is a table: a shorter one overlays the leading bytes of the rows, a
        // longer one or a value of another type is not taken at all.
        raw_value_t<kConfigBytes> value;
        if (value.read(device.get(), "BaseDeviceConfig") && value.type == REG_BINARY) {
            std::memcpy(device_config, value.bytes, value.size);
            read = true;
        }
    }
    // The input rates are the table's keys, fixed by position; stored ones are never taken.
    for (size_t i = 0; i < kRows; ++i) device_config[i].input_rate = default_input_rates[i];
    return read;
}

bool driver_settings_t::save_device_config() {
    reg_key_t asio, own, device;
    if (!createOwnKey(asio, own, KEY_CREATE_SUB_KEY)) return false;
    // An empty base device name reopens our own key: the table then sits right there.
    if (!createKey(device, own.get(), base_device, KEY_SET_VALUE)) return false;
    return plat::RegSetValueExA(device.get(), "BaseDeviceConfig", 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(device_config),
                                kConfigBytes) == ERROR_SUCCESS;
}

bool driver_settings_t::load_transition_time() {
    transition_time = 0;
    reg_key_t asio, own;
    if (!openOwnKey(asio, own)) return false;
    constexpr int32_t last = sizeof(transition_times) / sizeof(transition_times[0]) - 1;
    return readDword(own.get(), "TransitionTime", 0, last, &transition_time);
}

bool driver_settings_t::save_transition_time() {
    reg_key_t asio, own;
    if (!createOwnKey(asio, own, KEY_SET_VALUE)) return false;
    return writeDword(own.get(), "TransitionTime", transition_time);
}

bool driver_settings_t::load_upsampling_filter() {
    upsampling_filter = kUpsamplingLinear;
    reg_key_t asio, own;
    if (!openOwnKey(asio, own)) return false;
    // A code this driver does not know keeps the linear filter, as nothing stored does.
    static_assert(kUpsamplingLinear == 0 && kUpsamplingSinc == 1, "the codes are a range");
    return readDword(own.get(), "UpsamplingFilter", kUpsamplingLinear, kUpsamplingSinc,
                     &upsampling_filter);
}

bool driver_settings_t::save_upsampling_filter() {
    reg_key_t asio, own;
    if (!createOwnKey(asio, own, KEY_SET_VALUE)) return false;
    return writeDword(own.get(), "UpsamplingFilter", upsampling_filter);
}

bool driver_settings_t::load_debug_output() {
    debug_mode = kDebugNone;
    debug_file[0] = '\0';
    reg_key_t asio, own;
    if (!openOwnKey(asio, own)) return false;
    // A mode that is not taken stays "None"; the result is that of the file alone.
    readDword(own.get(), "DebugMode", kDebugNone, kDebugTraceAndCapture, &debug_mode);
    return readText(own.get(), "DebugFile", debug_file);
}

bool driver_settings_t::save_debug_output() {
    reg_key_t asio, own;
    if (!createOwnKey(asio, own, KEY_SET_VALUE)) return false;
    writeDword(own.get(), "DebugMode", debug_mode);
    return writeText(own.get(), "DebugFile", debug_file);
}

rate_config_t driver_settings_t::rowFor(int32_t rate) const {
    for (const rate_config_t& row : device_config)
        if (row.input_rate == rate) return row;
    return rate_config_t{0, 0, 0, 0, 0};
}

void driver_settings_t::enumBaseDevices(void (*callback)(void* context, const char* name),
                                        void* context) {
    reg_key_t asio;
    if (!openKey(asio, HKEY_LOCAL_MACHINE, kAsioKey)) return;
    for (DWORD index = 0;; ++index) {
        char name[kTextSize];
        DWORD size = sizeof(name);
        if (plat::RegEnumKeyExA(asio.get(), index, name, &size, nullptr, nullptr, nullptr,
                                nullptr) != ERROR_SUCCESS)
            break;
        name[size < sizeof(name) ? size : sizeof(name) - 1] = '\0';
        // Exactly our own name is skipped; the comparison is byte for byte on purpose.
        if (std::strcmp(name, kDriverName) != 0) callback(context, name);
    }
}
