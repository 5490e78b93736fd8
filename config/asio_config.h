// The control panel object: the settings store plus, later, the dialog that edits it. The
// proxy owns one for its whole life, so edits of the device table made in the dialog are seen
// by its next format negotiation without reloading anything.
#pragma once

#include <cstdint>

#include "config/driver_settings.h"
#include "platform/win_types.h"

class asio_config_t {
public:
    asio_config_t();  // loads the settings
    ~asio_config_t();
    asio_config_t(const asio_config_t&) = delete;
    asio_config_t& operator=(const asio_config_t&) = delete;

    driver_settings_t settings;

    // Runs the modal control panel owned by owner and returns an ASIO result (ASE_OK when
    // it closes). There is no dialog yet: it returns ASE_OK without showing anything.
    int32_t runDialog(HWND owner);
};
