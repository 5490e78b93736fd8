/*
 * Defines the state that all driver objects of a process share: plain and atomic globals, plus a
 * one-entry record of a quiet companion that three functions set, query and clear under a single
 * mutex.
 */
#include "driver/process_globals.h"

#include <mutex>
#include <string>

#include "driver/driver_identity.h"
#include "driver/modes.h"

// {A28D4E39-087D-47DD-A913-7AC27E29A860}
const CLSID driver_clsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};

volatile LONG g_object_count = 0;
volatile LONG g_lock_count = 0;
int32_t g_last_out_mode = kOutPcm;
std::atomic<asio_proxy_t*> g_current_proxy{nullptr};

namespace {

// Host threads of several driver objects may meet here; the audio path never does.
std::mutex g_quiet_lock;
std::string g_quiet_name;  // empty: none
int32_t g_quiet_fill = 0;

}  // namespace

void rememberQuietCompanion(const char* control_name, int32_t fill) {
    const std::lock_guard<std::mutex> hold(g_quiet_lock);
    // One slot only: a second name replaces the first, and null empties it.
    g_quiet_name = control_name ? control_name : "";
    g_quiet_fill = fill;
}

bool quietCompanion(const char* control_name, int32_t* fill) {
    const std::lock_guard<std::mutex> hold(g_quiet_lock);
    // Without the empty test, a query for "" would match the cleared slot.
    if (g_quiet_name.empty() || !control_name || g_quiet_name != control_name) return false;
    if (fill) *fill = g_quiet_fill;
    return true;
}

void forgetQuietCompanion(const char* control_name) {
    const std::lock_guard<std::mutex> hold(g_quiet_lock);
    // Another companion's record stays; the old fill may remain, since no query succeeds while the
    // name is empty.
    if (control_name && g_quiet_name == control_name) g_quiet_name.clear();
}
