// The user's settings: which real ASIO driver we wrap, the per-device conversion table, the
// transition time and the diagnostics mode. They live per user under
// HKEY_CURRENT_USER\SOFTWARE\ASIO\kestrel_link; the base driver's CLSID comes from its
// machine-wide registration under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO.
//
// Everything read back from the registry is treated as outside input and read by its type:
// strings only as REG_SZ or REG_EXPAND_SZ, bounded by their buffers and carrying their own
// terminating NUL; numbers only as a 4-byte REG_DWORD within their range; the device table
// only as a REG_BINARY that fits. A value that fails any of this is not taken: the setting
// keeps its default, the same as when nothing is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "asio/rates.h"
#include "platform/win_types.h"

// The row's converter code of "SDM type E" (newer than the others: older tables never hold it).
inline constexpr int32_t kConverterTypeE = 5;

// One row of the device table: five signed 32-bit integers, little-endian, the same bytes in
// memory and in the stored "BaseDeviceConfig" blob.
struct rate_config_t {
    int32_t input_rate;   // the row's key, fixed by its position
    int32_t output_rate;  // DSD rate for the device, 0 = no conversion
    int32_t converter;    // 0 none, 1..4 the modulators A..D, 5 type E
    int32_t sample_hold;  // 0 none, 1 "NONE", 2 "8X", 3 "4X", 4 "2X"
    int32_t dsd_mode;     // 0 none, 1 "DSD", 2 "DoP", 3 "dCS AA", 4 "exD AA/BB"
};
static_assert(sizeof(rate_config_t) == 20, "the stored row is 20 bytes");

// The row's dsd_mode codes, as stored.
inline constexpr int32_t kRowDsdNone = 0;
inline constexpr int32_t kRowDsdNative = 1;
inline constexpr int32_t kRowDsdDop = 2;
inline constexpr int32_t kRowDsdMarkerAA = 3;
inline constexpr int32_t kRowDsdMarkerExD = 4;

// The stored "DebugMode": the trace log, the capture of the device stream, or both.
inline constexpr int32_t kDebugNone = 0;
inline constexpr int32_t kDebugTrace = 1;
inline constexpr int32_t kDebugCapture = 2;
inline constexpr int32_t kDebugTraceAndCapture = 3;

// The stored "UpsamplingFilter", one for the whole driver: how PCM is brought up to the
// modulator's rate. Anything else reads as linear, the filter of tables that never stored it.
inline constexpr int32_t kUpsamplingLinear = 0;
inline constexpr int32_t kUpsamplingSinc = 1;

// The rows' input rates, from the table of rates: 44100 ... 1411200, DSD64 ... DSD512.
inline constexpr auto default_input_rates = deviceRowRates();

// clang-format off

inline constexpr double transition_times[11] = {0.00, 0.01, 0.05, 0.10, 0.25, 0.50,
                                                0.75, 1.00, 1.50, 2.00, 5.00};

// Our own driver name: what hosts are told, the key of our settings and of our own entry in
// the driver list.
inline constexpr char kDriverName[] = "kestrel_link";

// Seconds for a transition index. The store takes only indices of the table, but the field
// is public, so anything outside it still reads as index 0 (no transition).
double transition_seconds_for(int32_t index);

struct driver_settings_t {
    static constexpr size_t kRows = 14;
    static_assert(default_input_rates.size() == kRows, "one stored row per row rate");
    static constexpr size_t kTextSize = 1024;  // at most 1023 bytes plus NUL

    char base_device[kTextSize];
    GUID base_device_clsid;
    rate_config_t device_config[kRows];
    int32_t transition_time;
    int32_t debug_mode;
    char debug_file[kTextSize];
    int32_t upsampling_filter;  // kUpsamplingLinear or kUpsamplingSinc

    // Defaults, then load_base_device, load_device_config, load_transition_time,
    // load_debug_output, load_upsampling_filter in this order.
    driver_settings_t();

    void reset_device_config();

    // Each returns true on success; a failed load leaves the defaults it set first, a failed
    // save changes nothing in memory.
    bool load_base_device();
    bool save_base_device();
    bool load_device_config();
    bool save_device_config();
    bool load_transition_time();
    bool save_transition_time();
    bool load_debug_output();
    bool save_debug_output();
    bool load_upsampling_filter();
    bool save_upsampling_filter();

    // Calls callback(const char* name) once per installed ASIO driver except our own entry,
    // in the registry's enumeration order.
    template <class F>
    void enum_base_devices(F&& callback) const {
        using callback_type = std::remove_reference_t<F>;
        enumBaseDevices(
            [](void* context, const char* name) {
                (*static_cast<callback_type*>(context))(name);
            },
            const_cast<void*>(static_cast<const void*>(std::addressof(callback))));
    }

    // The row whose input_rate equals rate exactly, or an all-zero row.
    rate_config_t rowFor(int32_t rate) const;

private:
    static void enumBaseDevices(void (*callback)(void* context, const char* name),
                                void* context);
};
// clang-format on
