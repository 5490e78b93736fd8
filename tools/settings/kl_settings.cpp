// kl_settings: kestrel_link's control panel without an ASIO host, for the Start-menu entry
// "kestrel_link settings". It does what a host does when the user presses its "ASIO
// settings" button: finds "kestrel_link" in the machine's ASIO driver list, creates it by
// its CLSID, calls init with a window of its own and controlPanel(), and ends when the
// panel closes. The panel lets the user choose the base device, so none needs to be chosen.
//
// Its window stays hidden and is never active: the panel, which takes the active window as
// its owner, is then a window of its own with its own taskbar button. A second start while
// the panel is open brings that panel to the front instead of opening another one, whose
// saves would overwrite the first one's with what it read before them.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "asio/asio.h"
#include "config/panel_model.h"  // the panel's title
#include "platform/handles.h"
#include "platform/platform.h"

namespace {

constexpr char kTitle[] = "kestrel_link settings";
constexpr char kWindowClass[] = "kl_settings";
constexpr char kDriverListEntry[] = "SOFTWARE\\ASIO\\kestrel_link";

// The only way this program talks to the user: it has no window of its own to show.
int fail(const std::string& text) {
    MessageBoxA(nullptr, text.c_str(), kTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
}

// The driver's CLSID from its entry in the ASIO driver list, as hosts read it.
bool driverClsid(CLSID* clsid) {
    plat::unique_hkey entry;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverListEntry, 0, KEY_READ, entry.put()) !=
        ERROR_SUCCESS)
        return false;
    char text[64] = {};
    DWORD size = sizeof(text) - 1, type = 0;
    return plat::RegQueryValueExA(entry.get(), "CLSID", nullptr, &type,
                                  reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
           type == REG_SZ && plat::guidFromString(text, clsid);
}

// The window handed to init, as a host hands its main window; never shown.
class host_window_t {
  public:
    host_window_t() {
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = DefWindowProcA;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.lpszClassName = kWindowClass;
        RegisterClassA(&window_class);
        hwnd_ = CreateWindowExA(0, kWindowClass, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                window_class.hInstance, nullptr);
    }
    ~host_window_t() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    host_window_t(const host_window_t&) = delete;
    host_window_t& operator=(const host_window_t&) = delete;
    HWND get() const { return hwnd_; }

  private:
    HWND hwnd_ = nullptr;
};

// The panel of a kl_settings that is already running, found by its hidden window; false
// when none runs.
bool showRunningPanel() {
    const HWND other = FindWindowA(kWindowClass, kTitle);
    if (!other) return false;
    struct search_t {
        DWORD process;
        HWND panel;
    } search = {0, nullptr};
    GetWindowThreadProcessId(other, &search.process);
    EnumWindows(
        // A callback of the system: WINAPI, which on 32-bit Windows is not the default.
        [](HWND hwnd, LPARAM data) WINAPI -> BOOL {
            auto* s = reinterpret_cast<search_t*>(data);
            DWORD process = 0;
            char title[64] = {};
            GetWindowThreadProcessId(hwnd, &process);
            GetWindowTextA(hwnd, title, sizeof(title));
            if (process != s->process || std::strcmp(title, panel_title) != 0) return TRUE;
            s->panel = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    // The other one is still starting, or its panel just closed: nothing to bring up then,
    // and a second panel is not wanted either.
    if (search.panel) {
        if (IsIconic(search.panel)) ShowWindow(search.panel, SW_RESTORE);
        SetForegroundWindow(search.panel);
    }
    return true;
}

int openPanel() {
    if (showRunningPanel()) return 0;
    CLSID clsid{};
    if (!driverClsid(&clsid))
        return fail(
            "kestrel_link is not installed: Windows lists no ASIO driver named "
            "\"kestrel_link\".\n\nRun the kestrel_link setup program again, or register "
            "kestrel_link_x64.dll with regsvr32.");
    IASIO* driver = nullptr;
    // Hosts ask for the driver's CLSID as its interface.
    const HRESULT hr = plat::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid,
                                              reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || !driver) {
        char text[512];
        std::snprintf(text, sizeof(text),
                      "kestrel_link is registered but could not be started (error 0x%08lX): "
                      "its driver file may have been moved or removed.\n\nRun the kestrel_link "
                      "setup program again.",
                      static_cast<unsigned long>(hr));
        return fail(text);
    }
    host_window_t window;
    // What init answers does not matter here: without a base device there is nothing
    // behind the driver to start, and choosing one is what the panel is for.
    driver->init(window.get());
    driver->controlPanel();
    driver->Release();
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (FAILED(plat::CoInitialize(nullptr)))
        return fail("kestrel_link settings could not start COM.");
    const int status = openPanel();
    plat::CoUninitialize();
    return status;
}
