/*
 * Turns panel actions into edits of one in-memory settings object and saves accepted edits in the
 * same call. The query methods translate stored codes into texts and into list or menu positions;
 * the changing ones check their argument, then assign, then save. The settings are shared by them
 * all: choosing a base device also replaces the device table that the cell methods work on. The
 * automatic configuration obtains the capabilities of the base device, has a row computed for each
 * table entry, and stores the result through the same save calls.
 */
#include "config/asio_config.h"

#include <cstring>

#include "asio/asio.h"
#include "config/auto_config.h"

namespace {

// A text longer than its field is refused whole: a cut name or path would name something
// else.
bool fitsField(const char* text, size_t* length) {
    *length = strnlen(text, driver_settings_t::kTextSize);
    // strnlen stops at kTextSize, so a result equal to it means no terminator was found in that
    // span. The longest accepted text has kTextSize - 1 characters, which leaves the last byte for
    // the terminator the callers write.
    return *length < driver_settings_t::kTextSize;
}

}  // namespace

asio_config_t::asio_config_t() = default;

asio_config_t::~asio_config_t() = default;

std::vector<std::string> asio_config_t::installedDevices() const {
    std::vector<std::string> names;
    settings.enum_base_devices([&](const char* name) { names.emplace_back(name); });
    return names;
}

bool asio_config_t::deviceListEnabled() const { return settings.base_device_clsid != GUID_NULL; }

std::string asio_config_t::cellText(size_t row, int column) const {
    if (row >= driver_settings_t::kRows) return std::string();
    return cell_text(settings.device_config[row], column);
}

int asio_config_t::transitionSelection() const {
    return list_selection(settings.transition_time, transition_count);
}

int asio_config_t::debugModeSelection() const {
    return list_selection(settings.debug_mode, debug_mode_count);
}

int asio_config_t::upsamplingFilterSelection() const {
    return list_selection(settings.upsampling_filter, upsampling_filter_count);
}

int asio_config_t::checkedMenuEntry(size_t row, int column) const {
    if (row >= driver_settings_t::kRows) return -1;
    // editable_field hands out a writable pointer, so this const query gives it a copy of the row.
    rate_config_t copy = settings.device_config[row];
    const int32_t* field = editable_field(copy, column);
    return field ? menu_position_of_code(column, *field) : -1;
}

int asio_config_t::startBaseDevice(const std::vector<std::string>& shown) {
    // The load has to come before the selection, which is given settings.base_device and the
    // result of the load.
    const bool loaded = settings.load_base_device();
    return startup_selection(shown, settings.base_device, loaded);
}

bool asio_config_t::chooseBaseDevice(const char* name) {
    size_t length = 0;
    if (!fitsField(name, &length)) return false;
    std::memcpy(settings.base_device, name, length);
    settings.base_device[length] = '\0';
    // The name is saved before load_base_device reads it back, and the table is loaded last, once
    // the base device is settled. Only the save decides the return value.
    const bool saved = settings.save_base_device();
    settings.load_base_device();
    settings.load_device_config();
    return saved;
}

bool asio_config_t::chooseTransition(int position) {
    // list_selection serves as the range check: on a negative answer the method leaves before
    // memory or the registry is touched.
    if (list_selection(position, transition_count) < 0) return false;
    settings.transition_time = position;
    return settings.save_transition_time();
}

bool asio_config_t::chooseDebugMode(int position) {
    if (list_selection(position, debug_mode_count) < 0) return false;
    settings.debug_mode = position;
    return settings.save_debug_output();
}

bool asio_config_t::chooseDebugFile(const char* path) {
    size_t length = 0;
    if (!fitsField(path, &length)) return false;
    std::memcpy(settings.debug_file, path, length);
    settings.debug_file[length] = '\0';
    return settings.save_debug_output();
}

bool asio_config_t::chooseUpsamplingFilter(int position) {
    if (list_selection(position, upsampling_filter_count) < 0) return false;
    settings.upsampling_filter = position;
    return settings.save_upsampling_filter();
}

bool asio_config_t::finishCellClick(size_t row, int column, unsigned command) {
    if (row >= driver_settings_t::kRows) return false;
    menu_entry_t entry{};
    // Unlike in checkedMenuEntry, this points into the live table, so the assignment through it is
    // the edit itself.
    int32_t* field = editable_field(settings.device_config[row], column);
    // A dismissed menu leaves the cell as it was: storing its 0 would wipe the setting.
    if (field && menu_entry_for_command(column, command, &entry)) *field = entry.code;
    return settings.save_device_config();
}

std::string asio_config_t::cellRefusal(size_t row, int column, unsigned command) const {
    menu_entry_t entry{};
    // The empty text also covers a row outside the table and a command that matches no entry, so
    // it means "no objection", not that there is something to store.
    if (row >= driver_settings_t::kRows || !menu_entry_for_command(column, command, &entry))
        return std::string();
    return cell_refusal(settings.device_config[row], column, entry.code);
}

asio_config_t::auto_result_t asio_config_t::autoConfigure(void* sys_handle) {
    auto_result_t result;
    if (!deviceListEnabled()) {
        // A name without a CLSID was chosen but not resolved; an empty name means nothing was
        // chosen.
        result.refusal = settings.base_device[0]
                             ? "the base device \"" + std::string(settings.base_device) +
                                   "\" is " + kNotInstalledText + ": nothing to probe"
                             : std::string("no base device is chosen: nothing to probe");
        return result;
    }
    device_caps_t probed;
    const device_caps_t* caps = nullptr;
    // The capabilities handed in count only if they were really probed and belong to the device
    // chosen now: after another device is picked in the panel the CLSIDs differ, and that device
    // is probed instead.
    if (open_device_caps && open_device_caps->probed &&
        open_device_clsid == settings.base_device_clsid) {
        caps = open_device_caps;
    } else {
        std::string why;
        if (!probeBaseDevice(settings.base_device_clsid, sys_handle, &probed, &why)) {
            result.refusal = "the base device \"" + std::string(settings.base_device) + "\" " + why;
            return result;
        }
        caps = &probed;
    }
    // The first change to the settings, placed after the last refusal. Row i is computed for
    // default_input_rates[i], not for the rate it held before, and is replaced whole.
    for (size_t i = 0; i < driver_settings_t::kRows; ++i) {
        const auto_row_t row = autoRow(default_input_rates[i], *caps);
        settings.device_config[i] = row.row;
        auto_why[i] = row.why;
    }
    settings.upsampling_filter = kUpsamplingSinc;
    // Both saves run before their results are joined; joining the calls themselves with && would
    // skip the filter after a failed table save.
    const bool table_saved = settings.save_device_config();
    const bool filter_saved = settings.save_upsampling_filter();
    result.done = true;
    result.saved = table_saved && filter_saved;
    return result;
}

#ifndef _WIN32
// No window system natively: the Win32 view (config/win32) defines these on Windows.
panel_controls_init_t::panel_controls_init_t() = default;

int32_t asio_config_t::runDialog(HWND owner) {
    (void)owner;
    return ASE_OK;
}
#endif
