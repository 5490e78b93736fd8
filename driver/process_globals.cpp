#include "driver/process_globals.h"

#include "driver/driver_identity.h"
#include "driver/modes.h"

// {A28D4E39-087D-47DD-A913-7AC27E29A860}
const CLSID driver_clsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};

volatile LONG g_object_count = 0;
volatile LONG g_lock_count = 0;
int32_t g_last_out_mode = kOutPcm;
std::atomic<asio_proxy_t*> g_current_proxy{nullptr};
