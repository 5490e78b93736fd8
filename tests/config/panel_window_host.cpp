// The real control panel in the real DLL: a host thread calls controlPanel() as any host's
// "ASIO settings" button does; this program's main thread is the user. It reads every
// control back through Win32 messages, works the combo boxes and the device list with real
// input (mouse and keys through SendInput), and reads the registry after each choice.
// Then kl_settings opens the panel with no host at all, first with the driver not
// registered, then registered and with no base device chosen.
//   kl_panel_window_host <kestrel_link_x64.dll> <work folder> <kl_settings.exe>
// Screenshots: the program writes <work>\<name>.request and waits for <name>.done, which
// the surrounding script writes after grabbing the screen into <name>.png.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "config/panel_model.h"

namespace {

int g_failures = 0;
std::string g_work;

void report(const char* kind, int line, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::printf("%s (line %d): %s\n", kind, line, text);
    std::fflush(stdout);
}

#define CHECK(cond, ...)                           \
    do {                                           \
        if (!(cond)) {                             \
            ++g_failures;                          \
            report("FAIL", __LINE__, __VA_ARGS__); \
        }                                          \
    } while (0)
void failureScreenshot();
// A step the rest cannot do without: the test ends here, with a picture of the screen.
#define REQUIRE(cond, ...)                          \
    do {                                            \
        if (!(cond)) {                              \
            report("FATAL", __LINE__, __VA_ARGS__); \
            failureScreenshot();                    \
            ExitProcess(1);                         \
        }                                           \
    } while (0)

void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// Generous: the machine may be busy with other Wine tests.
constexpr DWORD kWaitMs = 60000;

template <class F> bool waitFor(F&& condition, DWORD timeout_ms = kWaitMs) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    while (!condition()) {
        if (GetTickCount64() > end) return false;
        Sleep(20);
    }
    return true;
}

// ------------------------------------------------------------------ registry

const char kOwnKey[] = "SOFTWARE\\ASIO\\kestrel_link";

struct device_t {
    const char* name;
    const char* clsid;
};
const device_t kDevices[] = {{"Kappa DAC", "{4B415050-0000-4000-8000-000000000001}"},
                             {"Kappa DAC Pro", "{4B415050-0000-4000-8000-000000000002}"},
                             {"Zeta Interface", "{4B415050-0000-4000-8000-000000000003}"}};

struct row_t {
    int32_t input_rate, output_rate, converter, sample_hold, dsd_mode;
};
const int32_t kRates[14] = {44100,  48000,  88200,   96000,   176400,  192000,   352800,
                            384000, 705600, 1411200, 2822400, 5644800, 11289600, 22579200};

struct table_t {
    row_t rows[14];
    table_t() {
        for (int i = 0; i < 14; ++i) rows[i] = {kRates[i], 0, 0, 0, 0};
    }
};

void setValue(HKEY root, const std::string& path, const char* name, DWORD type, const void* data,
              DWORD size) {
    HKEY key = nullptr;
    REQUIRE(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) == ERROR_SUCCESS,
            "create %s", path.c_str());
    REQUIRE(
        RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS,
        "set %s", name);
    RegCloseKey(key);
}
void setText(HKEY root, const std::string& path, const char* name, const std::string& text) {
    setValue(root, path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
void setDword(const char* name, DWORD value) {
    setValue(HKEY_CURRENT_USER, kOwnKey, name, REG_DWORD, &value, 4);
}

// The bytes of a value, or found false.
struct stored_t {
    bool found = false;
    DWORD type = 0;
    std::string data;
};
stored_t getValue(const std::string& path, const char* name) {
    stored_t out;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    char buffer[2048];
    DWORD size = sizeof(buffer);
    if (RegQueryValueExA(key, name, nullptr, &out.type, reinterpret_cast<BYTE*>(buffer), &size) ==
        ERROR_SUCCESS) {
        out.found = true;
        out.data.assign(buffer, size);
    }
    RegCloseKey(key);
    return out;
}
std::string textValue(const char* name) {
    const stored_t v = getValue(kOwnKey, name);
    return v.found && !v.data.empty() ? std::string(v.data.c_str()) : std::string("<missing>");
}
long dwordValue(const char* name) {
    const stored_t v = getValue(kOwnKey, name);
    if (!v.found || v.data.size() != 4 || v.type != REG_DWORD) return -99999;
    int32_t value;
    std::memcpy(&value, v.data.data(), 4);
    return value;
}
bool storedTable(const char* device, table_t* table) {
    const stored_t v = getValue(std::string(kOwnKey) + "\\" + device, "BaseDeviceConfig");
    if (!v.found || v.type != REG_BINARY || v.data.size() != sizeof(table->rows)) return false;
    std::memcpy(table->rows, v.data.data(), sizeof(table->rows));
    return true;
}
bool sameRow(const row_t& a, const row_t& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

void deleteTree(HKEY root, const char* path) { RegDeleteTreeA(root, path); }

// ------------------------------------------------------------------ windows and input

std::string windowText(HWND hwnd) {
    char text[512] = {};
    GetWindowTextA(hwnd, text, sizeof(text));
    return text;
}
std::wstring windowTextW(HWND hwnd) {
    wchar_t text[512] = {};
    GetWindowTextW(hwnd, text, 512);
    return text;
}
std::string className(HWND hwnd) {
    char name[256] = {};
    GetClassNameA(hwnd, name, sizeof(name));
    return name;
}

POINT centerOf(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// The clicks the panel's thread has taken from its queue, as a mouse hook on that thread
// sees the tag of each release.
std::atomic<ULONG_PTR> g_clicks_taken{0};
ULONG_PTR g_clicks_sent = 0;

LRESULT CALLBACK mouseHook(int code, WPARAM message, LPARAM data) {
    const auto* mouse = reinterpret_cast<const MOUSEHOOKSTRUCT*>(data);
    if (code >= 0 && (message == WM_LBUTTONUP || message == WM_NCLBUTTONUP) &&
        mouse->dwExtraInfo > g_clicks_taken)
        g_clicks_taken = mouse->dwExtraInfo;
    return CallNextHookEx(nullptr, code, message, data);
}

void syncWith(HWND panel);

// Real input, as a mouse gives it: a press and a release, each with its own point. Wine's
// X11 driver echoes every cursor move back from the X server as a move of its own, read
// by the panel's thread with its next X events; an echo read after the press would drag
// the click to the point before. So the cursor goes to the point first (a round trip to
// the X server, which has then sent the echoes of the moves before), the panel's thread
// reads them, and only then comes the click. Returns once that thread took the release.
void clickAt(POINT screen) {
    SetCursorPos(screen.x, screen.y);
    syncWith(WindowFromPoint(screen));
    const ULONG_PTR tag = ++g_clicks_sent;
    INPUT input[2] = {};
    for (INPUT& i : input) {
        i.type = INPUT_MOUSE;
        i.mi.dx =
            (screen.x * 65536 + GetSystemMetrics(SM_CXSCREEN) - 1) / GetSystemMetrics(SM_CXSCREEN);
        i.mi.dy =
            (screen.y * 65536 + GetSystemMetrics(SM_CYSCREEN) - 1) / GetSystemMetrics(SM_CYSCREEN);
    }
    input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_LEFTUP;
    input[1].mi.dwExtraInfo = tag;
    REQUIRE(SendInput(2, input, sizeof(INPUT)) == 2, "SendInput (mouse)");
    REQUIRE(waitFor([&] { return g_clicks_taken >= tag; }), "the panel took no click at %ld,%ld",
            screen.x, screen.y);
}
void clickWindow(HWND hwnd) {
    RECT r;
    GetWindowRect(hwnd, &r);
    clickAt(centerOf(r));
}
void pressKey(WORD key) {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    REQUIRE(SendInput(2, input, sizeof(INPUT)) == 2, "SendInput (key)");
}

void screenshot(const char* name) {
    const std::string request = g_work + "\\" + name + ".request";
    const std::string done = g_work + "\\" + name + ".done";
    DeleteFileA(done.c_str());
    FILE* f = std::fopen(request.c_str(), "w");
    REQUIRE(f, "cannot write %s", request.c_str());
    std::fclose(f);
    CHECK(waitFor([&] { return GetFileAttributesA(done.c_str()) != INVALID_FILE_ATTRIBUTES; }),
          "no screenshot %s was taken", name);
}

void failureScreenshot() {
    static bool taken = false;
    if (taken || g_work.empty()) return;
    taken = true;
    screenshot("panel_failure");
}

HWND findPanel() {
    HWND panel = FindWindowA("#32770", "Tavrix 0.9.1");
    return panel && IsWindowVisible(panel) ? panel : nullptr;
}

HWND visibleMenu() {
    HWND menu = FindWindowA("#32768", nullptr);
    return menu && IsWindowVisible(menu) ? menu : nullptr;
}

// A message the dialog thread answers only between two messages of its own, after reading
// its X events: when it returns, what that thread was doing is done (or a menu loop is
// running). Sent messages come before queued input: clickAt waits for its click itself.
void syncWith(HWND panel) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(panel, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs, &result);
}

// ------------------------------------------------------------------ the list view

std::string cellText(HWND list, int line, int column) {
    char text[256] = {};
    LVITEMA item = {};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = sizeof(text);
    SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(line),
                 reinterpret_cast<LPARAM>(&item));
    return text;
}
std::string lineTexts(HWND list, int line) {
    std::string out;
    for (int c = 1; c <= 5; ++c) {
        if (c > 1) out += "|";
        out += cellText(list, line, c);
    }
    return out;
}
POINT cellCenter(HWND list, int line, int column) {
    RECT r = {};
    r.top = column;
    r.left = LVIR_BOUNDS;
    SendMessageA(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(line), reinterpret_cast<LPARAM>(&r));
    POINT p = centerOf(r);
    ClientToScreen(list, &p);
    return p;
}
bool lineSelected(HWND list, int line) {
    return (SendMessageA(list, LVM_GETITEMSTATE, static_cast<WPARAM>(line), LVIS_SELECTED) &
            LVIS_SELECTED) != 0;
}

struct menu_item_t {
    std::string text;
    bool separator;
    bool checked;
};
std::vector<menu_item_t> menuItems(HMENU menu) {
    std::vector<menu_item_t> items;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        char text[128] = {};
        GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof(text), MF_BYPOSITION);
        const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        items.push_back({text, (state & MF_SEPARATOR) != 0, (state & MF_CHECKED) != 0});
    }
    return items;
}

// The positions of a menu's checked entries, as "2" or "2,4"; "" for none.
std::string checkedPositions(HMENU menu) {
    std::string out;
    const std::vector<menu_item_t> items = menuItems(menu);
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].checked) {
            if (!out.empty()) out += ',';
            out += std::to_string(i);
        }
    return out;
}

// Clicks a cell with real input and waits for its popup menu.
HMENU openCellMenu(HWND list, int line, int column) {
    clickAt(cellCenter(list, line, column));
    HWND menu_window = nullptr;
    REQUIRE(waitFor([&] { return (menu_window = visibleMenu()) != nullptr; }),
            "no popup menu for line %d column %d", line, column);
    const HMENU menu =
        reinterpret_cast<HMENU>(SendMessageA(menu_window, 0x01E1 /* MN_GETHMENU */, 0, 0));
    REQUIRE(menu, "the popup menu window has no menu");
    REQUIRE(waitFor([&] {
                RECT r;
                return GetMenuItemRect(nullptr, menu, 0, &r) && r.right > r.left;
            }),
            "the popup menu has no item rectangles");
    return menu;
}

void chooseMenuEntry(HMENU menu, UINT position) {
    RECT r = {};
    REQUIRE(GetMenuItemRect(nullptr, menu, position, &r), "no rectangle of menu item %u", position);
    clickAt(centerOf(r));
    REQUIRE(waitFor([] { return visibleMenu() == nullptr; }), "the menu stays open after a choice");
}

// Opens a combo box with a click and clicks one entry of its drop-down list.
void chooseComboEntry(HWND combo, int index) {
    COMBOBOXINFO info = {};
    info.cbSize = sizeof(info);
    REQUIRE(GetComboBoxInfo(combo, &info) && info.hwndList, "no drop-down list");
    clickWindow(combo);
    // The list takes the mouse once the combo box has seen the button go up: only then may
    // the cursor move, or the release would be read as a drag onto an entry.
    const DWORD thread = GetWindowThreadProcessId(combo, nullptr);
    REQUIRE(waitFor([&] {
                GUITHREADINFO gui = {};
                gui.cbSize = sizeof(gui);
                return SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) != 0 &&
                       IsWindowVisible(info.hwndList) && GetGUIThreadInfo(thread, &gui) &&
                       gui.hwndCapture == info.hwndList;
            }),
            "combo box %d does not drop down", GetDlgCtrlID(combo));
    RECT r = {};
    REQUIRE(SendMessageA(info.hwndList, LB_GETITEMRECT, static_cast<WPARAM>(index),
                         reinterpret_cast<LPARAM>(&r)) != LB_ERR,
            "no entry %d", index);
    POINT p = centerOf(r);
    ClientToScreen(info.hwndList, &p);
    clickAt(p);
    REQUIRE(waitFor([&] { return SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) == 0; }),
            "combo box %d stays dropped down", GetDlgCtrlID(combo));
    REQUIRE(waitFor([&] { return SendMessageA(combo, CB_GETCURSEL, 0, 0) == index; }),
            "combo box %d did not take entry %d", GetDlgCtrlID(combo), index);
}

// Through the wide message, which Wine also carries to a combo box of another process (the
// narrow one comes back cut to its first character there).
std::vector<std::string> comboEntries(HWND combo) {
    std::vector<std::string> entries;
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        char narrow[512] = {};
        WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof(narrow), nullptr, nullptr);
        entries.push_back(narrow);
    }
    return entries;
}
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += ",";
        out += s;
    }
    return out;
}

std::string moduleOfClass(HWND hwnd) {
    const auto proc = reinterpret_cast<LPCSTR>(GetClassLongPtrW(hwnd, GCLP_WNDPROC));
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            proc, &module))
        return "?";
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, sizeof(path));
    const char* slash = std::strrchr(path, '\\');
    std::string name = slash ? slash + 1 : path;
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
}

// ------------------------------------------------------------------ the host thread

struct host_t {
    IASIO* driver = nullptr;
    HANDLE open = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    int32_t result = -1;
    int openings = 0;
    HWND window = nullptr;  // the host's own main window, from the second opening on
};

using get_class_object_t = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
const GUID kDriverClsid = {
    0xa28d4e39, 0x087d, 0x47dd, {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};
std::string g_dll;

DWORD WINAPI hostThread(void* context) {
    host_t& host = *static_cast<host_t*>(context);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HMODULE dll = LoadLibraryA(g_dll.c_str());
    REQUIRE(dll, "cannot load %s", g_dll.c_str());
    auto get = reinterpret_cast<get_class_object_t>(
        reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    REQUIRE(get, "no DllGetClassObject");
    IClassFactory* factory = nullptr;
    REQUIRE(SUCCEEDED(get(kDriverClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory))),
            "no class factory");
    // Hosts ask for the driver's CLSID as its interface.
    REQUIRE(SUCCEEDED(factory->CreateInstance(nullptr, kDriverClsid,
                                              reinterpret_cast<void**>(&host.driver))),
            "no driver object");
    factory->Release();
    for (;;) {
        WaitForSingleObject(host.open, INFINITE);
        if (host.openings < 0) break;
        // From the second opening on, the host has a main window, active as the user
        // pressed its settings button there: the panel's owner.
        if (host.openings == 1 && !host.window) {
            host.window =
                CreateWindowExA(0, "Static", "kl test host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 400,
                                300, 400, 300, nullptr, nullptr, nullptr, nullptr);
            SetForegroundWindow(host.window);
            SetActiveWindow(host.window);
        }
        host.result = host.driver->controlPanel();
        SetEvent(host.closed);
    }
    host.driver->Release();
    if (host.window) DestroyWindow(host.window);
    CoUninitialize();
    return 0;
}

// ------------------------------------------------------------------ the checks

struct control_t {
    int id;
    const char* cls;
    DWORD style;  // exactly as the template must hold it
    DWORD ex_style;
    short x, y, w, h;
    const wchar_t* caption;
};

const control_t kControls[] = {
    {2001, "Static", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0, 10, 5, 45, 8, L"ASIO 设备"},
    {2002, "ComboBox",
     WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0, 10, 15, 200,
     90, L""},
    {2012, "Button", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 0, 215, 15, 50, 12,
     L"自动配置"},
    {2013, "Static", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 60, 5, 290, 8, L""},
    {2003, "SysListView32",
     WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL | LVS_AUTOARRANGE | LVS_ALIGNLEFT |
         WS_BORDER | WS_DISABLED,
     WS_EX_RIGHT, 10, 35, 340, 155, L"ASIO 设备配置"},
    {2004, "Static", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0, 10, 200, 50, 8, L"过渡 (秒):"},
    {2005, "ComboBox", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 10,
     210, 50, 65, L""},
    {2010, "Static", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0, 130, 200, 70, 8,
     L"上采样滤波器:"},
    {2011, "ComboBox", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 130,
     210, 50, 65, L""},
    {2006, "Static", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0, 10, 230, 50, 8, L"调试输出:"},
    {2007, "ComboBox", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, 10,
     240, 50, 65, L""},
    {2008, "Button", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 0, 65, 240, 50, 12,
     L"保存"},
    {2009, "Button", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP, 0, 300, 240, 50, 12,
     L"关闭"},
};

// Reads the dialog template as the module carries it: a DLGTEMPLATEEX and its items.
class template_reader_t {
  public:
    template_reader_t(const BYTE* data, size_t size) : p_(data), end_(data + size) {}
    bool ok() const { return ok_; }
    WORD word() { return take<WORD>(); }
    DWORD dword() { return take<DWORD>(); }
    short shortValue() { return static_cast<short>(take<WORD>()); }
    BYTE byte() { return take<BYTE>(); }
    // A string or an ordinal (0xFFFF and a WORD); "#<n>" for an ordinal.
    std::wstring text() {
        if (peekWord() == 0xFFFF) {
            word();
            return L"#" + std::to_wstring(word());
        }
        std::wstring out;
        for (WORD c; ok_ && (c = word()) != 0;) out += static_cast<wchar_t>(c);
        return out;
    }
    void align() {
        while (ok_ && reinterpret_cast<uintptr_t>(p_) % 4) ++p_;
    }
    void skip(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) ok_ = false;
        else p_ += n;
    }

  private:
    WORD peekWord() const {
        WORD w = 0;
        if (end_ - p_ >= 2) std::memcpy(&w, p_, 2);
        return w;
    }
    template <class T> T take() {
        T v{};
        if (static_cast<size_t>(end_ - p_) < sizeof(T)) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        return v;
    }
    const BYTE* p_;
    const BYTE* end_;
    bool ok_ = true;
};

std::wstring wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }
std::wstring fromUtf8(const char* text) {
    wchar_t out[256] = {};
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out, 256);
    return out;
}

void checkTemplate(HMODULE dll) {
    const HRSRC found =
        FindResourceA(dll, MAKEINTRESOURCEA(201), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    REQUIRE(found, "no dialog template 201 in the module");
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(dll, found)));
    template_reader_t t(data, SizeofResource(dll, found));
    CHECK(t.word() == 1 && t.word() == 0xFFFF, "not an extended template");
    t.dword();  // help id
    CHECK(t.dword() == 0, "dialog extended style");
    const DWORD style = t.dword();
    CHECK(style == (WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS |
                    DS_3DLOOK),
          "dialog style %08lx", static_cast<unsigned long>(style));
    const WORD count = t.word();
    constexpr size_t kControlCount = std::size(kControls);
    CHECK(count == kControlCount, "%u controls", count);
    const short x = t.shortValue(), y = t.shortValue(), w = t.shortValue(), h = t.shortValue();
    CHECK(x == 0 && y == 0 && w == 360 && h == 265, "dialog at %d,%d size %dx%d", x, y, w, h);
    CHECK(t.text().empty(), "the dialog has a menu");
    CHECK(t.text().empty(), "the dialog has a class of its own");
    const std::wstring title = t.text();
    CHECK(title.size() >= 9 && title.compare(title.size() - 9, 9, L"<version>") == 0,
          "the placeholder title does not end in <version>");
    CHECK(t.word() == 8, "font size");
    CHECK(t.word() == 400, "font weight");
    CHECK(t.byte() == 0, "italic font");
    CHECK(t.byte() == 1, "font charset");
    CHECK(t.text() == L"MS Shell Dlg", "font name");
    const wchar_t* ordinals[] = {L"#128", L"Button",  L"#129", L"Edit",      L"#130", L"Static",
                                 L"#131", L"ListBox", L"#132", L"ScrollBar", L"#133", L"ComboBox"};
    for (size_t i = 0; i < count && i < kControlCount && t.ok(); ++i) {
        const control_t& c = kControls[i];
        t.align();
        t.dword();  // help id
        const DWORD ex_style = t.dword(), item_style = t.dword();
        const short cx = t.shortValue(), cy = t.shortValue(), cw = t.shortValue(),
                    ch = t.shortValue();
        const DWORD id = t.dword();
        std::wstring cls = t.text();
        for (size_t k = 0; k < 12; k += 2)
            if (cls == ordinals[k]) cls = ordinals[k + 1];
        const std::wstring caption = t.text();
        t.skip(t.word());  // creation data
        CHECK(id == static_cast<DWORD>(c.id), "item %zu has id %lu, want %d", i,
              static_cast<unsigned long>(id), c.id);
        CHECK(_wcsicmp(cls.c_str(), wide(c.cls).c_str()) == 0, "control %d class", c.id);
        CHECK(item_style == c.style, "control %d style %08lx, want %08lx", c.id,
              static_cast<unsigned long>(item_style), static_cast<unsigned long>(c.style));
        CHECK(ex_style == c.ex_style, "control %d extended style %08lx", c.id,
              static_cast<unsigned long>(ex_style));
        CHECK(cx == c.x && cy == c.y && cw == c.w && ch == c.h, "control %d at %d,%d %dx%d", c.id,
              cx, cy, cw, ch);
        CHECK(caption == c.caption, "control %d caption in the template", c.id);
        // The filter's caption is the model's too, which kl_config reads.
        if (c.id == 2010)
            CHECK(caption == fromUtf8(upsampling_filter_caption),
                  "the filter caption differs from the model's");
        if (c.id == 2012)
            CHECK(caption == fromUtf8(auto_button_caption),
                  "the automatic configuration's caption differs from the model's");
    }
    CHECK(t.ok(), "the template ends early");
    // The manifest the module's activation context is made from.
    const HRSRC manifest = FindResourceA(dll, MAKEINTRESOURCEA(2), MAKEINTRESOURCEA(24));
    CHECK(manifest, "no manifest resource 2");
    if (manifest) {
        const char* xml = static_cast<const char*>(LockResource(LoadResource(dll, manifest)));
        const std::string text(xml, SizeofResource(dll, manifest));
        CHECK(text.find("Microsoft.Windows.Common-Controls") != std::string::npos &&
                  text.find("version=\"6.0.0.0\"") != std::string::npos,
              "the manifest does not ask for the common controls 6");
    }
}

// The live window: what the template made of each control on this screen.
void checkLayout(HWND panel) {
    CHECK(windowText(panel) == "Tavrix 0.9.1", "title is \"%s\"", windowText(panel).c_str());
    for (const control_t& c : kControls) {
        const HWND hwnd = GetDlgItem(panel, c.id);
        CHECK(hwnd, "control %d missing", c.id);
        if (!hwnd) continue;
        CHECK(className(hwnd) == c.cls, "control %d is a %s", c.id, className(hwnd).c_str());
        RECT origin = {c.x, c.y, c.x, c.y}, size = {0, 0, c.w, c.h};
        MapDialogRect(panel, &origin);
        MapDialogRect(panel, &size);
        RECT r;
        GetWindowRect(hwnd, &r);
        MapWindowPoints(nullptr, panel, reinterpret_cast<POINT*>(&r), 2);
        const bool combo = std::strcmp(c.cls, "ComboBox") == 0;  // its height is the closed box's
        CHECK(r.left == origin.left && r.top == origin.top && r.right - r.left == size.right &&
                  (combo || r.bottom - r.top == size.bottom),
              "control %d at %ld,%ld size %ldx%ld, want %ld,%ld size %ldx%ld", c.id, r.left, r.top,
              r.right - r.left, r.bottom - r.top, origin.left, origin.top, size.right, size.bottom);
        // Captions in their own script, whatever the ANSI code page (a combo box's text is
        // its selection).
        if (!combo) CHECK(windowTextW(hwnd) == c.caption, "control %d caption differs", c.id);
        CHECK(IsWindowEnabled(hwnd), "control %d is disabled", c.id);
        if (std::strcmp(c.cls, "Button") == 0)
            CHECK(!(GetWindowLongPtrA(hwnd, GWL_STYLE) & BS_DEFPUSHBUTTON),
                  "button %d is a default button", c.id);
    }
    // Under the module's activation context the buttons come from the common controls 6.
    const std::string button_module = moduleOfClass(GetDlgItem(panel, 2009));
    CHECK(button_module == "comctl32.dll", "the buttons are %s's, not the common controls 6",
          button_module.c_str());
    CHECK(GetForegroundWindow() == panel, "the panel did not come to the front");
}

// How wide a header item's text is drawn, in pixels: from the first to the last pixel
// column of the item that differs from its background (the item's most common colour).
// The item is painted into a bitmap of our own, so no other window can cover it.
int drawnTextWidth(HWND header, int item) {
    RECT client = {}, r = {};
    GetClientRect(header, &client);
    if (!SendMessageA(header, HDM_GETITEMRECT, static_cast<WPARAM>(item),
                      reinterpret_cast<LPARAM>(&r)))
        return -1;
    const int width = client.right, height = client.bottom;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HDC dc = CreateCompatibleDC(nullptr);
    const HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !bitmap) return -1;
    const HGDIOBJ old = SelectObject(dc, bitmap);
    SendMessageA(header, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    // Inside the item, clear of its dividers and edges.
    const int left = r.left + 3, right = std::min<int>(r.right, width) - 3;
    const int top = r.top + 2, bottom = std::min<int>(r.bottom, height) - 2;
    std::vector<std::pair<uint32_t, int>> counts;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x) {
            const uint32_t p = pixels[y * width + x] & 0xFFFFFF;
            auto it = std::find_if(counts.begin(), counts.end(),
                                   [&](const auto& c) { return c.first == p; });
            if (it == counts.end()) counts.push_back({p, 1});
            else ++it->second;
        }
    uint32_t background = 0;
    int most = 0;
    for (const auto& [colour, n] : counts)
        if (n > most) most = n, background = colour;
    int first = -1, last = -1;
    for (int x = left; x < right; ++x)
        for (int y = top; y < bottom; ++y)
            if ((pixels[y * width + x] & 0xFFFFFF) != background) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return first < 0 ? 0 : last - first + 1;
}

std::string doubledAmpersands(const char* text) {
    std::string out;
    for (; *text; ++text) out += *text == '&' ? std::string("&&") : std::string(1, *text);
    return out;
}

// The width of a text in the header's font, every character drawn ("&" too).
int textWidth(HWND header, const char* text) {
    const HDC dc = GetDC(header);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(header, WM_GETFONT, 0, 0)));
    RECT r = {};
    DrawTextA(dc, text, -1, &r, DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
    SelectObject(dc, old);
    ReleaseDC(header, dc);
    return r.right - r.left;
}

void checkColumns(HWND list) {
    const HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0));
    CHECK(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0) == 6, "not 6 columns");
    const struct {
        const char* title;
        int width, format;
    } columns[] = {
        {"", 0, 0x80100},           {"Input", 70, 0x80001},       {"Output", 70, 0x80001},
        {"Converter", 80, 0x80000}, {"Sample&Hold", 90, 0x80000}, {"DSD Mode", 100, 0x80000}};
    // Each title is drawn whole and as stored: its "&" neither taken as a mnemonic (which
    // drew "SampleHold") nor doubled, and nothing cut off.
    for (int i = 1; i < 6; ++i) {
        const int drawn = drawnTextWidth(header, i);
        const int stored = textWidth(header, columns[i].title);
        std::string without;
        for (const char* c = columns[i].title; *c; ++c)
            if (*c != '&') without += *c;
        const std::string doubled = doubledAmpersands(columns[i].title);
        const int off = std::abs(drawn - stored);
        const bool is_stored =
            off <= 2 && (without == columns[i].title ||
                         (off < std::abs(drawn - textWidth(header, without.c_str())) &&
                          off < std::abs(drawn - textWidth(header, doubled.c_str()))));
        CHECK(is_stored, "column %d title \"%s\" is drawn %d pixels wide, as stored it is %d", i,
              columns[i].title, drawn, stored);
    }
    for (int i = 0; i < 6; ++i) {
        char title[64] = {};
        LVCOLUMNA column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        column.pszText = title;
        column.cchTextMax = sizeof(title);
        CHECK(SendMessageA(list, LVM_GETCOLUMNA, static_cast<WPARAM>(i),
                           reinterpret_cast<LPARAM>(&column)),
              "no column %d", i);
        // The header is given "&&" for each "&" of a title.
        CHECK(std::string(title) == doubledAmpersands(columns[i].title), "column %d title \"%s\"",
              i, title);
        CHECK(column.cx == columns[i].width, "column %d width %d", i, column.cx);
        CHECK(SendMessageA(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0) == columns[i].width,
              "column %d width", i);
        CHECK((column.fmt & 0xFFFF3) == columns[i].format, "column %d format %x", i, column.fmt);
    }
    CHECK(SendMessageA(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_DOUBLEBUFFER,
          "no double buffering");
}

const char* const kInputs[14] = {"44100",  "48000",  "88200",  "96000",  "176400",
                                 "192000", "352800", "384000", "705600", "1411200",
                                 "DSD64",  "DSD128", "DSD256", "DSD512"};

// The lines the list must show for a table, given as the lines that differ from "-".
void checkLines(HWND list, const std::vector<std::pair<int, std::string>>& set, const char* what) {
    CHECK(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 14, "%s: not 14 lines", what);
    for (int line = 0; line < 14; ++line) {
        std::string want = std::string(kInputs[line]) + "|-|-|-|-";
        for (const auto& [l, texts] : set)
            if (l == line) want = std::string(kInputs[line]) + "|" + texts;
        CHECK(lineTexts(list, line) == want, "%s: line %d shows %s, want %s", what, line,
              lineTexts(list, line).c_str(), want.c_str());
        CHECK(cellText(list, line, 0).empty(), "%s: line %d has an item text", what, line);
    }
}

// ------------------------------------------------------------------ kl_settings

// A visible top-level window of a process with this class and title.
HWND windowOf(DWORD process, const char* cls, const char* title) {
    struct search_t {
        DWORD process;
        const char* cls;
        const char* title;
        HWND found;
    } search = {process, cls, title, nullptr};
    EnumWindows(
        // A callback of the system: WINAPI, which on 32-bit Windows is not the default.
        [](HWND hwnd, LPARAM data) WINAPI -> BOOL {
            auto* s = reinterpret_cast<search_t*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner != s->process || !IsWindowVisible(hwnd) || className(hwnd) != s->cls ||
                windowText(hwnd) != s->title)
                return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The texts of a window's static children, one after another.
std::string staticTexts(HWND parent) {
    std::string out;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (_stricmp(className(child).c_str(), "Static") == 0) out += windowText(child);
    return out;
}

struct program_t {
    PROCESS_INFORMATION info = {};
    bool started = false;
    explicit program_t(const std::string& exe) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        std::string command = "\"" + exe + "\"";
        started = CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &info) != FALSE;
    }
    ~program_t() {
        if (!started) return;
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(info.hProcess, 99);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    // The exit code once it ended, or -1 when it is still running after the wait.
    long exitCode(DWORD timeout_ms = kWaitMs) {
        if (WaitForSingleObject(info.hProcess, timeout_ms) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        return static_cast<long>(code);
    }
};

using server_call_t = HRESULT(STDAPICALLTYPE*)();
HRESULT callServer(const char* entry) {
    const HMODULE dll = LoadLibraryA(g_dll.c_str());
    if (!dll) return E_FAIL;
    const auto call =
        reinterpret_cast<server_call_t>(reinterpret_cast<void*>(GetProcAddress(dll, entry)));
    const HRESULT hr = call ? call() : E_FAIL;
    FreeLibrary(dll);
    return hr;
}

// Runs kl_settings where it cannot open the panel: it must say why, naming what helps, in
// a message box of its own, and end with 1 once the user closed that box.
void checkSettingsRefusal(const std::string& exe, const char* said, const char* helps,
                          const char* shot) {
    program_t program(exe);
    REQUIRE(program.started, "cannot start %s", exe.c_str());
    HWND box = nullptr;
    CHECK(waitFor([&] {
              return (box = windowOf(program.info.dwProcessId, "#32770",
                                     "kestrel_link settings")) != nullptr;
          }),
          "kl_settings shows no message (%s)", shot);
    if (box) {
        const std::string text = staticTexts(box);
        CHECK(text.find(said) != std::string::npos && text.find(helps) != std::string::npos,
              "kl_settings says \"%s\"", text.c_str());
        screenshot(shot);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    CHECK(program.exitCode() == 1, "kl_settings (%s) ended with %ld", shot, program.exitCode(0));
}

// The panel from the Start menu: kl_settings creates the driver as a host would and opens
// its panel, with no base device chosen; without the driver registered it says so.
void checkSettingsProgram(const std::string& exe) {
    deleteTree(HKEY_CURRENT_USER, kOwnKey);  // a user who never chose anything
    deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kestrel_link");
    checkSettingsRefusal(exe, "kestrel_link is not installed", "regsvr32",
                         "settings_not_installed");

    // Registered, but the driver's file is not where the registration says.
    REQUIRE(SUCCEEDED(callServer("DllRegisterServer")), "DllRegisterServer failed");
    const std::string server = "CLSID\\{A28D4E39-087D-47DD-A913-7AC27E29A860}\\InprocServer32";
    setText(HKEY_CLASSES_ROOT, server, nullptr, "C:\\nowhere\\kestrel_link_x64.dll");
    checkSettingsRefusal(exe, "could not be started", "setup program", "settings_moved");
    REQUIRE(SUCCEEDED(callServer("DllRegisterServer")), "DllRegisterServer failed");
    {
        program_t program(exe);
        REQUIRE(program.started, "cannot start %s", exe.c_str());
        HWND panel = nullptr;
        REQUIRE(waitFor([&] {
                    return (panel = windowOf(program.info.dwProcessId, "#32770", "Tavrix 0.9.1")) !=
                           nullptr;
                }),
                "kl_settings opened no panel");
        syncWith(panel);
        // A window of its own, in front, with a taskbar button: no hidden owner.
        CHECK(GetWindow(panel, GW_OWNER) == nullptr, "the panel is owned by another window");
        CHECK(GetForegroundWindow() == panel, "kl_settings' panel is not in front");
        const HWND devices = GetDlgItem(panel, 2002), list = GetDlgItem(panel, 2003);
        CHECK(joined(comboEntries(devices)) == "Kappa DAC,Kappa DAC Pro,Zeta Interface",
              "kl_settings' base devices %s", joined(comboEntries(devices)).c_str());
        CHECK(SendMessageA(devices, CB_GETCURSEL, 0, 0) == CB_ERR,
              "a base device is selected where none was chosen");
        CHECK(!IsWindowEnabled(list), "the device list is enabled without a base device");
        // Its texts cannot be read from another process; the first phase read them.
        CHECK(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) == 14, "kl_settings' list: not 14 lines");
        CHECK(SendMessageA(GetDlgItem(panel, 2011), CB_GETCURSEL, 0, 0) == 0,
              "kl_settings' filter selection");
        // Opened over no host window: in the middle of the work area, not in its corner.
        RECT area = {}, r = {};
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
        GetWindowRect(panel, &r);
        CHECK(std::abs((r.left + r.right) - (area.left + area.right)) <= 1 &&
                  std::abs((r.top + r.bottom) - (area.top + area.bottom)) <= 1,
              "kl_settings' panel at %ld,%ld-%ld,%ld is not centred in %ld,%ld-%ld,%ld", r.left,
              r.top, r.right, r.bottom, area.left, area.top, area.right, area.bottom);
        screenshot("settings_panel");

        // Started again while its panel is open: that panel comes to the front, no second
        // one opens, and the second start ends.
        const HWND elsewhere = CreateWindowExA(0, "Static", "elsewhere", WS_POPUP | WS_VISIBLE, 0,
                                               0, 100, 100, nullptr, nullptr, nullptr, nullptr);
        SetForegroundWindow(elsewhere);
        CHECK(waitFor([&] { return GetForegroundWindow() == elsewhere; }),
              "another window does not come to the front");
        {
            program_t again(exe);
            REQUIRE(again.started, "cannot start %s again", exe.c_str());
            CHECK(again.exitCode() == 0, "the second kl_settings ended with %ld",
                  again.exitCode(0));
            CHECK(windowOf(again.info.dwProcessId, "#32770", "Tavrix 0.9.1") == nullptr,
                  "the second kl_settings opened a panel of its own");
            CHECK(waitFor([&] { return GetForegroundWindow() == panel; }),
                  "the second start did not bring the open panel to the front");
        }
        DestroyWindow(elsewhere);

        // The choice a user makes there first. The panel is another process's: its
        // controls are worked by their messages, as the mouse hook cannot reach it.
        SendMessageA(devices, CB_SETCURSEL, 2, 0);
        SendMessageA(panel, WM_COMMAND, MAKEWPARAM(2002, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(devices));
        CHECK(textValue("BaseDevice") == "Zeta Interface", "kl_settings saved BaseDevice %s",
              textValue("BaseDevice").c_str());
        CHECK(IsWindowEnabled(list), "the device list stays disabled after a base device");
        PostMessageA(GetDlgItem(panel, 2009), BM_CLICK, 0, 0);
        CHECK(program.exitCode() == 0, "kl_settings did not end with 0 when its panel closed: %ld",
              program.exitCode(0));
        CHECK(!IsWindow(panel), "kl_settings' panel is still there");
    }
    CHECK(SUCCEEDED(callServer("DllUnregisterServer")), "DllUnregisterServer failed");
}

using server_entry_t = HRESULT(STDAPICALLTYPE*)();

void checkAutoConfiguration(host_t& host, const std::string& vdac_module) {
    const HMODULE vdac = LoadLibraryA(vdac_module.c_str());
    REQUIRE(vdac, "cannot load %s", vdac_module.c_str());
    auto entry = [&](const char* name) {
        return reinterpret_cast<server_entry_t>(
            reinterpret_cast<void*>(GetProcAddress(vdac, name)));
    };
    REQUIRE(entry("DllRegisterServer") && SUCCEEDED(entry("DllRegisterServer")()),
            "the virtual DAC does not register");
    deleteTree(HKEY_CURRENT_USER, "SOFTWARE\\kestrel_vdac");  // as it comes
    setText(HKEY_CURRENT_USER, kOwnKey, "BaseDevice", "kestrel_vdac");
    host.openings = 3;
    SetEvent(host.open);
    HWND panel = nullptr;
    REQUIRE(waitFor([&] { return (panel = findPanel()) != nullptr; }),
            "the panel did not open a fourth time");
    const HWND list = GetDlgItem(panel, 2003), status = GetDlgItem(panel, 2013);
    CHECK(IsWindowEnabled(list), "the list is disabled for the virtual DAC");
    CHECK(windowText(status).empty(), "the status says \"%s\"", windowText(status).c_str());
    // (The rows shown are those in memory, the last device's: the panel re-reads only the
    // base device when it opens.)
    clickWindow(GetDlgItem(panel, 2012));
    CHECK(waitFor([&] { return lineTexts(list, 0) == "44100|DSD256|SDM type E|NONE|DoP"; }),
          "after the button line 0 shows %s", lineTexts(list, 0).c_str());
    syncWith(panel);
    CHECK(lineTexts(list, 10) == "DSD64|-|-|-|DoP", "line 10 shows %s", lineTexts(list, 10).c_str());
    CHECK(cellText(list, 0, 6).rfind("DSD256 as DoP by SDM type E: ", 0) == 0,
          "line 0's reason is \"%s\"", cellText(list, 0, 6).c_str());
    CHECK(cellText(list, 10, 6).rfind("passed as it is, as DoP at 176400 Hz", 0) == 0,
          "line 10's reason is \"%s\"", cellText(list, 10, 6).c_str());
    {
        char title[64] = {};
        LVCOLUMNA column = {};
        column.mask = LVCF_TEXT;
        column.pszText = title;
        column.cchTextMax = sizeof(title);
        CHECK(SendMessageA(list, LVM_GETCOLUMNA, 6, reinterpret_cast<LPARAM>(&column)) &&
                  std::string(title) == auto_why_column_title,
              "the reasons' column is \"%s\"", title);
    }
    CHECK(SendMessageA(GetDlgItem(panel, 2011), CB_GETCURSEL, 0, 0) == 1,
          "the filter list does not show the steep filter");
    CHECK(dwordValue("UpsamplingFilter") == 1, "UpsamplingFilter %ld", dwordValue("UpsamplingFilter"));
    table_t seen;
    CHECK(storedTable("kestrel_vdac", &seen) && seen.rows[0].output_rate == 11289600 &&
              seen.rows[0].converter == 5 && seen.rows[0].sample_hold == 1 &&
              seen.rows[0].dsd_mode == 2,
          "the 44100 row is not stored as shown");
    CHECK(windowText(status).rfind("filled from what the device takes", 0) == 0,
          "the status says \"%s\"", windowText(status).c_str());
    SetCursorPos(0, 0);  // off the button's caption in the picture
    syncWith(panel);
    screenshot("panel_auto");
    clickWindow(GetDlgItem(panel, 2009));
    CHECK(WaitForSingleObject(host.closed, kWaitMs) == WAIT_OBJECT_0,
          "the close button did not end the panel");
    CHECK(entry("DllUnregisterServer") && SUCCEEDED(entry("DllUnregisterServer")()),
          "the virtual DAC does not unregister");
    deleteTree(HKEY_CURRENT_USER, "SOFTWARE\\kestrel_vdac");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::printf("usage: %s <kestrel_link_x64.dll> <work folder> <kl_settings.exe> "
                    "<kestrel_vdac_x64.dll>\n",
                    argv[0]);
        return 2;
    }
    g_dll = argv[1];
    g_work = argv[2];
    const std::string settings_program = argv[3];
    const std::string vdac_module = argv[4];

    // ------------------------------------------------ the module's resources
    const HMODULE resources = LoadLibraryExA(g_dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    REQUIRE(resources, "cannot read %s", g_dll.c_str());
    checkTemplate(resources);
    FreeLibrary(resources);

    // ------------------------------------------------ the installed drivers and the settings
    // The prefix is this test's own and outlives a run: whatever an earlier run, or a hand,
    // left in the list of installed drivers goes, so that exactly these three are listed.
    deleteTree(HKEY_CURRENT_USER, kOwnKey);
    deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
    for (const device_t& d : kDevices) {
        setText(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\ASIO\\") + d.name, "CLSID", d.clsid);
        setText(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\ASIO\\") + d.name, "Description",
                d.name);
    }
    table_t kappa, pro;
    kappa.rows[0] = {44100, 2822400, 1, 1, 2};
    kappa.rows[3] = {96000, 11289600, 3, 2, 3};
    kappa.rows[10] = {2822400, 5644800, 0, 0, 1};
    pro.rows[1] = {48000, 22579200, 4, 4, 4};
    setText(HKEY_CURRENT_USER, kOwnKey, "BaseDevice", "Kappa DAC");
    setValue(HKEY_CURRENT_USER, std::string(kOwnKey) + "\\Kappa DAC", "BaseDeviceConfig",
             REG_BINARY, kappa.rows, sizeof(kappa.rows));
    setValue(HKEY_CURRENT_USER, std::string(kOwnKey) + "\\Kappa DAC Pro", "BaseDeviceConfig",
             REG_BINARY, pro.rows, sizeof(pro.rows));
    setDword("TransitionTime", 3);
    setDword("DebugMode", 2);
    setText(HKEY_CURRENT_USER, kOwnKey, "DebugFile", "C:\\kl\\capture.wav");

    host_t host;
    const HANDLE thread = CreateThread(nullptr, 0, hostThread, &host, 0, nullptr);
    REQUIRE(thread, "no host thread");
    SetEvent(host.open);

    // ------------------------------------------------ what the panel shows at start
    HWND panel = nullptr;
    REQUIRE(waitFor([&] { return (panel = findPanel()) != nullptr; }), "the panel did not open");
    note("the panel is open");
    const HHOOK hook =
        SetWindowsHookExA(WH_MOUSE, mouseHook, nullptr, GetWindowThreadProcessId(panel, nullptr));
    REQUIRE(hook, "no mouse hook on the panel's thread");
    checkLayout(panel);
    const HWND devices = GetDlgItem(panel, 2002), list = GetDlgItem(panel, 2003);
    const HWND transition = GetDlgItem(panel, 2005), debug_mode = GetDlgItem(panel, 2007);
    const HWND filter = GetDlgItem(panel, 2011);
    CHECK(joined(comboEntries(devices)) == "Kappa DAC,Kappa DAC Pro,Zeta Interface",
          "base devices %s", joined(comboEntries(devices)).c_str());
    // The stored "Kappa DAC" is sorted first and "Kappa DAC Pro" begins with it: the entry
    // selected must be exactly the stored one.
    CHECK(SendMessageA(devices, CB_GETCURSEL, 0, 0) == 0, "base device selection %ld",
          static_cast<long>(SendMessageA(devices, CB_GETCURSEL, 0, 0)));
    CHECK(joined(comboEntries(transition)) ==
              "0.00,0.01,0.05,0.10,0.25,0.50,0.75,1.00,1.50,2.00,5.00",
          "transitions %s", joined(comboEntries(transition)).c_str());
    CHECK(SendMessageA(transition, CB_GETCURSEL, 0, 0) == 3, "transition selection");
    CHECK(joined(comboEntries(debug_mode)) == "None,Trace,Output,Trc+Out", "debug modes %s",
          joined(comboEntries(debug_mode)).c_str());
    CHECK(SendMessageA(debug_mode, CB_GETCURSEL, 0, 0) == 2, "debug mode selection");
    // Nothing stored: the filter the driver plays then, linear.
    CHECK(joined(comboEntries(filter)) == "Linear,Sinc", "filters %s",
          joined(comboEntries(filter)).c_str());
    CHECK(SendMessageA(filter, CB_GETCURSEL, 0, 0) == 0, "filter selection %ld",
          static_cast<long>(SendMessageA(filter, CB_GETCURSEL, 0, 0)));
    checkColumns(list);
    const std::vector<std::pair<int, std::string>> kappa_lines = {
        {0, "DSD64|SDM type A|NONE|DoP"},
        {3, "DSD256|SDM type C|8X|dCS AA"},
        {10, "DSD128|-|-|DSD"}};
    checkLines(list, kappa_lines, "start");
    screenshot("panel_dialog");

    // ------------------------------------------------ the combo boxes, with real input
    chooseComboEntry(devices, 1);
    CHECK(waitFor([] { return textValue("BaseDevice") == "Kappa DAC Pro"; }), "BaseDevice is %s",
          textValue("BaseDevice").c_str());
    syncWith(panel);
    checkLines(list, {{1, "DSD512|SDM type D|2X|exD AA/BB"}}, "Kappa DAC Pro");
    chooseComboEntry(devices, 2);
    CHECK(waitFor([] { return textValue("BaseDevice") == "Zeta Interface"; }), "BaseDevice is %s",
          textValue("BaseDevice").c_str());
    syncWith(panel);
    checkLines(list, {}, "Zeta Interface (no table)");
    CHECK(IsWindowEnabled(list), "the list is disabled for a device with a CLSID");
    chooseComboEntry(devices, 0);
    CHECK(waitFor([] { return textValue("BaseDevice") == "Kappa DAC"; }), "BaseDevice is %s",
          textValue("BaseDevice").c_str());
    syncWith(panel);
    checkLines(list, kappa_lines, "Kappa DAC again");

    chooseComboEntry(transition, 6);
    CHECK(waitFor([] { return dwordValue("TransitionTime") == 6; }), "TransitionTime is %ld",
          dwordValue("TransitionTime"));
    chooseComboEntry(filter, 1);
    CHECK(waitFor([] { return dwordValue("UpsamplingFilter") == 1; }), "UpsamplingFilter is %ld",
          dwordValue("UpsamplingFilter"));
    chooseComboEntry(debug_mode, 1);
    CHECK(waitFor([] { return dwordValue("DebugMode") == 1; }), "DebugMode is %ld",
          dwordValue("DebugMode"));
    CHECK(textValue("DebugFile") == "C:\\kl\\capture.wav", "DebugFile is %s",
          textValue("DebugFile").c_str());

    // ------------------------------------------------ the device list, with real input
    table_t want = kappa;
    table_t seen;
    HMENU menu = openCellMenu(list, 0, 2);  // 44100, Output
    {
        const std::vector<menu_item_t> items = menuItems(menu);
        const char* texts[] = {"-", "", "DSD64", "DSD128", "DSD256", "DSD512", "DSD1024"};
        CHECK(items.size() == 7, "output menu has %zu entries", items.size());
        for (size_t i = 0; i < items.size() && i < 7; ++i) {
            CHECK(items[i].text == texts[i], "output menu entry %zu is %s", i,
                  items[i].text.c_str());
            CHECK(items[i].separator == (i == 1), "output menu entry %zu separator", i);
        }
        // The cell's value, DSD64, is checked, and nothing else.
        CHECK(checkedPositions(menu) == "2", "output menu checks \"%s\"",
              checkedPositions(menu).c_str());
    }
    screenshot("panel_menu");
    chooseMenuEntry(menu, 3);  // DSD128
    want.rows[0].output_rate = 5644800;
    CHECK(waitFor([&] { return cellText(list, 0, 2) == "DSD128"; }), "cell shows %s",
          cellText(list, 0, 2).c_str());
    CHECK(storedTable("Kappa DAC", &seen) && sameRow(seen.rows[0], want.rows[0]),
          "DSD128 not saved");
    // The next menu of that cell checks the new value.
    menu = openCellMenu(list, 0, 2);
    CHECK(checkedPositions(menu) == "3", "after DSD128 the output menu checks \"%s\"",
          checkedPositions(menu).c_str());
    pressKey(VK_ESCAPE);
    CHECK(waitFor([] { return visibleMenu() == nullptr; }), "Escape leaves the menu open");
    syncWith(panel);

    menu = openCellMenu(list, 0, 3);  // 44100, Converter
    {
        const std::vector<menu_item_t> items = menuItems(menu);
        CHECK(items.size() == 7 && items[2].text == "SDM type A" && items[5].text == "SDM type D" &&
                  items[6].text == "SDM type E",
              "converter menu");
        CHECK(checkedPositions(menu) == "2", "converter menu checks \"%s\"",
              checkedPositions(menu).c_str());
    }
    chooseMenuEntry(menu, 0);  // "-"
    want.rows[0].converter = 0;
    CHECK(waitFor([&] { return cellText(list, 0, 3) == "-"; }), "cell shows %s",
          cellText(list, 0, 3).c_str());
    CHECK(storedTable("Kappa DAC", &seen) && sameRow(seen.rows[0], want.rows[0]),
          "\"-\" not saved");

    // Dismissed menus leave their cells and the stored table as they were.
    menu = openCellMenu(list, 3, 5);  // 96000, DSD Mode: dCS AA
    CHECK(checkedPositions(menu) == "4", "dsd mode menu checks \"%s\"",
          checkedPositions(menu).c_str());
    pressKey(VK_ESCAPE);
    CHECK(waitFor([] { return visibleMenu() == nullptr; }), "Escape leaves the menu open");
    syncWith(panel);
    menu = openCellMenu(list, 3, 4);  // 96000, Sample&Hold: 8X
    CHECK(checkedPositions(menu) == "3", "sample and hold menu checks \"%s\"",
          checkedPositions(menu).c_str());
    clickWindow(GetDlgItem(panel, 2004));  // somewhere else
    CHECK(waitFor([] { return visibleMenu() == nullptr; }),
          "a click elsewhere leaves the menu open");
    syncWith(panel);
    CHECK(lineTexts(list, 3) == "96000|DSD256|SDM type C|8X|dCS AA",
          "a dismissed menu changed line 3: %s", lineTexts(list, 3).c_str());
    CHECK(storedTable("Kappa DAC", &seen) && sameRow(seen.rows[3], want.rows[3]),
          "a dismissed menu changed the stored row");

    // The input column has no menu; the click still selects the line and saves the table.
    RegDeleteKeyValueA(HKEY_CURRENT_USER, (std::string(kOwnKey) + "\\Kappa DAC").c_str(),
                       "BaseDeviceConfig");
    clickAt(cellCenter(list, 5, 1));
    CHECK(waitFor([&] { return lineSelected(list, 5); }),
          "the click on the input column selected nothing");
    syncWith(panel);
    CHECK(visibleMenu() == nullptr, "the input column opened a menu");
    CHECK(storedTable("Kappa DAC", &seen) && std::memcmp(&seen, &want, sizeof(want)) == 0,
          "the table was not saved by the click on the input column");

    // Escape and Enter do not end the panel: the click after them is still answered.
    SetForegroundWindow(panel);
    pressKey(VK_ESCAPE);
    pressKey(VK_RETURN);
    clickAt(cellCenter(list, 7, 1));
    CHECK(waitFor([&] { return IsWindow(panel) && lineSelected(list, 7); }),
          "after Escape and Enter the panel is gone or deaf");
    CHECK(IsWindow(panel) && IsWindowVisible(panel), "Escape or Enter closed the panel");

    // ------------------------------------------------ the debug file chooser
    clickWindow(GetDlgItem(panel, 2008));
    HWND chooser = nullptr;
    CHECK(waitFor(
              [&] { return (chooser = FindWindowA("#32770", "Tavrix Debug Output")) != nullptr; }),
          "no file chooser");
    if (chooser) {
        // The file type list: "trc" (*.trc) first, then "All" (*.*).
        const HWND types = GetDlgItem(chooser, 0x470 /* cmb1 */);
        CHECK(types && joined(comboEntries(types)) == "trc,All", "file types %s",
              types ? joined(comboEntries(types)).c_str() : "missing");
        CHECK(types && SendMessageA(types, CB_GETCURSEL, 0, 0) == 0,
              "the first file type is not chosen");
        SendMessageA(chooser, WM_COMMAND, IDCANCEL, 0);
        CHECK(waitFor([&] { return !IsWindow(chooser); }), "the chooser stays after Cancel");
        syncWith(panel);
        CHECK(textValue("DebugFile") == "C:\\kl\\capture.wav", "Cancel changed DebugFile to %s",
              textValue("DebugFile").c_str());
    }
    // A file that does not exist yet may be named, in a folder that does.
    clickWindow(GetDlgItem(panel, 2008));
    chooser = nullptr;
    CHECK(waitFor(
              [&] { return (chooser = FindWindowA("#32770", "Tavrix Debug Output")) != nullptr; }),
          "no file chooser the second time");
    if (chooser) {
        HWND name = GetDlgItem(chooser, 0x480 /* edt1 */);
        if (!name) name = GetDlgItem(chooser, 0x47C /* cmb13 */);
        CHECK(name, "the chooser has no file name box");
        SendMessageA(name, WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>("C:\\windows\\temp\\kl_panel.trc"));
        SendMessageA(chooser, WM_COMMAND, IDOK, 0);
        CHECK(waitFor([&] { return !IsWindow(chooser); }), "the chooser stays after Open");
        CHECK(waitFor([] { return textValue("DebugFile") == "C:\\windows\\temp\\kl_panel.trc"; }),
              "the chosen file is not saved: DebugFile is %s", textValue("DebugFile").c_str());
        CHECK(dwordValue("DebugMode") == 1, "the file choice changed DebugMode");
    }

    // ------------------------------------------------ the close button
    clickWindow(GetDlgItem(panel, 2009));
    CHECK(WaitForSingleObject(host.closed, kWaitMs) == WAIT_OBJECT_0,
          "the close button did not end the panel");
    CHECK(host.result == ASE_OK, "controlPanel() returned %d", host.result);
    CHECK(!IsWindow(panel), "the panel window is still there");

    // Exactly the choices made.
    CHECK(textValue("BaseDevice") == "Kappa DAC", "BaseDevice %s", textValue("BaseDevice").c_str());
    CHECK(dwordValue("TransitionTime") == 6, "TransitionTime %ld", dwordValue("TransitionTime"));
    CHECK(dwordValue("DebugMode") == 1, "DebugMode %ld", dwordValue("DebugMode"));
    CHECK(dwordValue("UpsamplingFilter") == 1, "UpsamplingFilter %ld",
          dwordValue("UpsamplingFilter"));
    CHECK(textValue("DebugFile") == "C:\\windows\\temp\\kl_panel.trc", "DebugFile %s",
          textValue("DebugFile").c_str());
    CHECK(storedTable("Kappa DAC", &seen) && std::memcmp(&seen, &want, sizeof(want)) == 0,
          "Kappa DAC's table");
    CHECK(storedTable("Kappa DAC Pro", &seen) && std::memcmp(&seen, &pro, sizeof(pro)) == 0,
          "Kappa DAC Pro's table changed");
    CHECK(!getValue(std::string(kOwnKey) + "\\Zeta Interface", "BaseDeviceConfig").found,
          "a table was saved for Zeta Interface, which was never edited");

    // ------------------------------------------------ a second opening shows the edits
    host.openings = 1;
    SetEvent(host.open);
    REQUIRE(waitFor([&] { return (panel = findPanel()) != nullptr; }),
            "the panel did not open again");
    // Owned by the host's window, which it disables while it is open, and placed over it as
    // its template says, not centred on the screen (which would put it left of and above
    // the host's window here).
    CHECK(host.window && GetWindow(panel, GW_OWNER) == host.window,
          "the panel is not owned by the host's active window");
    CHECK(host.window && !IsWindowEnabled(host.window), "the host's window is not disabled");
    {
        RECT r = {}, owner = {};
        GetWindowRect(panel, &r);
        GetWindowRect(host.window, &owner);
        const POINT corner = {r.left, r.top};
        CHECK(PtInRect(&owner, corner), "the owned panel is at %ld,%ld, its owner at %ld,%ld",
              r.left, r.top, owner.left, owner.top);
    }
    const HWND list2 = GetDlgItem(panel, 2003);
    CHECK(lineTexts(list2, 0) == "44100|DSD128|-|NONE|DoP", "second opening line 0: %s",
          lineTexts(list2, 0).c_str());
    CHECK(SendMessageA(GetDlgItem(panel, 2005), CB_GETCURSEL, 0, 0) == 6,
          "second opening transition");
    CHECK(SendMessageA(GetDlgItem(panel, 2007), CB_GETCURSEL, 0, 0) == 1,
          "second opening debug mode");
    CHECK(SendMessageA(GetDlgItem(panel, 2011), CB_GETCURSEL, 0, 0) == 1, "second opening filter");
    CHECK(SendMessageA(GetDlgItem(panel, 2002), CB_GETCURSEL, 0, 0) == 0,
          "second opening base device");
    // The window's own close command ends it too.
    PostMessageA(panel, WM_SYSCOMMAND, SC_CLOSE, 0);
    CHECK(WaitForSingleObject(host.closed, kWaitMs) == WAIT_OBJECT_0,
          "the close command did not end the panel");
    CHECK(IsWindowEnabled(host.window), "the host's window stays disabled after the panel");

    // ------------------------------------------------ a stored device that is gone
    // The panel re-reads the base device when it opens: one no longer installed is not
    // selected, and the list shows the rows in memory, disabled.
    setText(HKEY_CURRENT_USER, kOwnKey, "BaseDevice", "Gone Device");
    host.openings = 2;
    SetEvent(host.open);
    REQUIRE(waitFor([&] { return (panel = findPanel()) != nullptr; }),
            "the panel did not open a third time");
    const HWND list3 = GetDlgItem(panel, 2003);
    CHECK(SendMessageA(GetDlgItem(panel, 2002), CB_GETCURSEL, 0, 0) == CB_ERR,
          "a base device that is not installed is selected");
    CHECK(!IsWindowEnabled(list3), "the list is enabled without a CLSID");
    // Said in kl_config's words, beside the empty selection.
    CHECK(windowText(GetDlgItem(panel, 2013)) ==
              "Gone Device: not installed or without a CLSID (the proxy cannot open it)",
          "the status says \"%s\"", windowText(GetDlgItem(panel, 2013)).c_str());
    CHECK(lineTexts(list3, 0) == "44100|DSD128|-|NONE|DoP", "third opening line 0: %s",
          lineTexts(list3, 0).c_str());
    clickAt(cellCenter(list3, 0, 2));
    syncWith(panel);
    CHECK(visibleMenu() == nullptr, "the disabled list opened a menu");
    clickWindow(GetDlgItem(panel, 2009));
    CHECK(WaitForSingleObject(host.closed, kWaitMs) == WAIT_OBJECT_0,
          "the close button did not end the panel");
    CHECK(textValue("BaseDevice") == "Gone Device", "BaseDevice %s",
          textValue("BaseDevice").c_str());
    CHECK(storedTable("Kappa DAC", &seen) && std::memcmp(&seen, &want, sizeof(want)) == 0,
          "Kappa DAC's table changed while another device was stored");

    // ------------------------------------------------ the automatic configuration
    // The virtual DAC as it comes (DoP only) as the base device: the button probes it and
    // fills the table, and the list shows why beside each row.
    checkAutoConfiguration(host, vdac_module);

    host.openings = -1;
    SetEvent(host.open);
    WaitForSingleObject(thread, kWaitMs);
    CloseHandle(thread);
    UnhookWindowsHookEx(hook);

    checkSettingsProgram(settings_program);

    deleteTree(HKEY_CURRENT_USER, kOwnKey);
    deleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO");
    note(g_failures == 0 ? "all checks passed" : "%d checks failed", g_failures);
    return g_failures == 0 ? 0 : 1;
}
