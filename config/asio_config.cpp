#include "config/asio_config.h"

#include "asio/asio.h"

asio_config_t::asio_config_t() = default;

asio_config_t::~asio_config_t() = default;

int32_t asio_config_t::runDialog(HWND owner) {
    (void)owner;
    return ASE_OK;
}
