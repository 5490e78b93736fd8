// The control panel object: the settings store and everything the panel can do with it.
// The proxy owns one for its whole life, so edits of the device table made in the panel are
// seen by its next format negotiation without reloading anything.
//
// This is the panel's model: each operation below is one thing the user can do in the
// dialog, changing the settings in memory and saving at once exactly as the dialog does.
// The Win32 dialog (config/win32) only moves data between these operations and its
// controls; kl_config drives the same operations from a command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "asio/device_probe.h"
#include "config/driver_settings.h"
#include "config/panel_model.h"
#include "platform/win_types.h"

// Registers the window classes the panel uses (the common controls, under the module's own
// activation context); nothing in the native build, which has no window system.
struct panel_controls_init_t {
    panel_controls_init_t();
};

class asio_config_t {
    panel_controls_init_t controls_init_;  // before the settings are loaded

  public:
    asio_config_t();  // loads the settings
    ~asio_config_t();
    asio_config_t(const asio_config_t&) = delete;
    asio_config_t& operator=(const asio_config_t&) = delete;

    driver_settings_t settings;

    // ----------------------------------------------------------- what the panel shows
    // The installed ASIO drivers other than ours, in the registry's order.
    std::vector<std::string> installedDevices() const;
    // The device list is usable only when the base device resolved to a CLSID.
    bool deviceListEnabled() const;
    std::string cellText(size_t row, int column) const;
    int transitionSelection() const;  // -1 when the stored index is beyond the list
    int debugModeSelection() const;
    int upsamplingFilterSelection() const;
    // The entry of a cell's menu that holds the cell's current value (marked in the menu),
    // -1 when none does.
    int checkedMenuEntry(size_t row, int column) const;

    // Panel start: re-reads the base device from the registry and returns the position of
    // its entry among shown (the base device list in the order it shows), -1 for none.
    int startBaseDevice(const std::vector<std::string>& shown);

    // ----------------------------------------------------------- what the user changes
    // Each returns whether the registry took the change; memory changes either way, as
    // the dialog shows what was chosen.
    // A base device picked from the list: saved, re-read, and its own table loaded (the
    // default rows when it has none).
    bool chooseBaseDevice(const char* name);
    bool chooseTransition(int position);  // a position outside the list changes nothing
    bool chooseDebugMode(int position);   // saves "DebugFile" along with it
    bool chooseDebugFile(const char* path);
    bool chooseUpsamplingFilter(int position);  // a position outside the list changes nothing
    // The end of a click on a cell of the device list, once its menu (if the column has
    // one) was shown: command is what the menu answered, 0 when it was dismissed. A chosen
    // entry is stored in the row; the whole table is saved in every case, as the dialog
    // saves after each click.
    bool finishCellClick(size_t row, int column, unsigned command);
    // Why the entry of command in that cell's menu may not be stored (cell_refusal), or an
    // empty text: the dialog tells the user and stores nothing.
    std::string cellRefusal(size_t row, int column, unsigned command) const;

    // The automatic configuration: probes the base device and fills every row from what it
    // takes (auto_config.h), turns the steep filter on, and saves both; nothing else changes.
    // Refused (with the reason, nothing changed) without a base device that has a CLSID or
    // when the device cannot be opened. Each row's reason stays in auto_why until the next
    // run, for the panel to show beside the row.
    struct auto_result_t {
        bool done = false;      // the table was filled
        bool saved = false;     // and the registry took it
        std::string refusal;    // why it was not filled
    };
    auto_result_t autoConfigure(void* sys_handle);
    std::string auto_why[driver_settings_t::kRows];
    // What the proxy probed of the base device it holds open (set by the proxy before it
    // shows the panel): the automatic configuration then asks no second instance of a device
    // that is open already. Null when unknown.
    const device_caps_t* open_device_caps = nullptr;
    GUID open_device_clsid = GUID_NULL;

    // Runs the modal control panel owned by owner and returns ASE_OK when it closes, also
    // when it could not be created. Natively there is no window: it returns at once.
    int32_t runDialog(HWND owner);
};
