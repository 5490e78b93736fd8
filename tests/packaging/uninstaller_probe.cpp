// kl_uninstaller_probe <window title> <work folder>: works the running uninstaller's window
// as a user would and reads what its choice page shows. It clicks Next on the first page,
// then on the components page checks that the one choice reads "Remove my settings" and fits
// its list, that the description box describes it without the mouse over it, and that no
// space figure is shown; it asks the surrounding script for a screenshot of the page
// (<work>/uninstall_components.request, answered by .done) and cancels. Exit 0 when all holds.
// Windows build only; the uninstaller is another process, so the list is read through memory
// of that process.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int failures = 0;

void fail(const char* what) {
    std::printf("FAIL: %s\n", what);
    ++failures;
}

template <typename Found> HWND waitFor(Found found, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (HWND w = found()) return w;
        Sleep(50);
    }
    return nullptr;
}

std::wstring textOf(HWND w) {
    wchar_t buffer[2048] = {};
    SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                        5000, nullptr);
    return buffer;
}

std::string utf8(const std::wstring& w) {
    char out[4096] = {};
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out, sizeof out, nullptr, nullptr);
    return out;
}

// A visible dialog window whose title begins with the text (NSIS puts a space behind it).
HWND findMain(const wchar_t* title) {
    struct search_t {
        const wchar_t* title;
        HWND found;
    } search = {title, nullptr};
    EnumWindows(
        // A callback of the system: WINAPI, which on 32-bit Windows is not the default.
        [](HWND w, LPARAM p) WINAPI -> BOOL {
            auto* s = reinterpret_cast<search_t*>(p);
            wchar_t text[256] = {}, klass[64] = {};
            GetWindowTextW(w, text, 256);
            GetClassNameW(w, klass, 64);
            if (IsWindowVisible(w) && std::wcscmp(klass, L"#32770") == 0 &&
                std::wcsncmp(text, s->title, std::wcslen(s->title)) == 0) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The page inside the main window: the child dialog that holds the controls.
HWND innerPage(HWND main) { return FindWindowExW(main, nullptr, L"#32770", nullptr); }

// Memory in the uninstaller's process for the list's answers.
class remote_t {
  public:
    explicit remote_t(HWND w) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (process_)
            memory_ = VirtualAllocEx(process_, nullptr, kSize, MEM_COMMIT, PAGE_READWRITE);
    }
    ~remote_t() {
        if (memory_) VirtualFreeEx(process_, memory_, 0, MEM_RELEASE);
        if (process_) CloseHandle(process_);
    }
    bool ok() const { return memory_ != nullptr; }
    BYTE* at(size_t offset) const { return static_cast<BYTE*>(memory_) + offset; }
    bool write(size_t offset, const void* data, size_t size) {
        return WriteProcessMemory(process_, at(offset), data, size, nullptr) != FALSE;
    }
    bool read(size_t offset, void* data, size_t size) {
        return ReadProcessMemory(process_, at(offset), data, size, nullptr) != FALSE;
    }
    static constexpr size_t kSize = 8192;

  private:
    HANDLE process_ = nullptr;
    void* memory_ = nullptr;
};

void screenshot(const std::string& work, const char* name) {
    const std::string request = work + "\\" + name + ".request";
    const std::string done = work + "\\" + name + ".done";
    DeleteFileA(done.c_str());
    if (FILE* f = std::fopen(request.c_str(), "w")) std::fclose(f);
    for (int i = 0; i < 200 && GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(50);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kl_uninstaller_probe <window title> <work folder>\n");
        return 2;
    }
    const wchar_t* title = argv[1];
    const std::string work = utf8(argv[2]);
    HWND main = waitFor([&] { return findMain(title); }, 30000);
    if (!main) {
        fail("no uninstaller window");
        return 1;
    }
    // The confirmation page first: Next.
    if (!waitFor([&] { return innerPage(main); }, 10000)) fail("no first page");
    SendMessageW(GetDlgItem(main, IDOK), BM_CLICK, 0, 0);
    HWND list = nullptr;
    HWND page = waitFor(
        [&]() -> HWND {
            HWND p = innerPage(main);
            if (!p) return nullptr;
            list = GetDlgItem(p, 1032);
            return list && IsWindowVisible(list) ? p : nullptr;
        },
        10000);
    if (!page) {
        fail("no components page after Next");
        return 1;
    }
    Sleep(300);  // let it paint for the screenshot

    remote_t remote(list);
    if (!remote.ok()) fail("cannot reach the uninstaller's memory");
    const auto root = reinterpret_cast<HTREEITEM>(SendMessageW(list, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    int items = 0;
    for (HTREEITEM item = root; item && remote.ok();
         item = reinterpret_cast<HTREEITEM>(
             SendMessageW(list, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
        ++items;
        TVITEMW query = {};
        query.mask = TVIF_TEXT;
        query.hItem = item;
        query.pszText = reinterpret_cast<LPWSTR>(remote.at(1024));
        query.cchTextMax = 512;
        remote.write(0, &query, sizeof query);
        SendMessageW(list, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote.at(0)));
        wchar_t text[512] = {};
        remote.read(1024, text, sizeof text - sizeof(wchar_t));
        // The text's own rectangle must end inside the list.
        RECT rect = {};
        remote.write(4096, &item, sizeof item);  // the message takes the item in the RECT
        SendMessageW(list, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(remote.at(4096)));
        remote.read(4096, &rect, sizeof rect);
        RECT client = {};
        GetClientRect(list, &client);
        std::printf("choice: \"%s\", text %ld..%ld px in a list %ld px wide\n",
                    utf8(text).c_str(), rect.left, rect.right, client.right);
        if (std::wcscmp(text, L"Remove my settings") != 0) fail("the choice has another caption");
        if (rect.right <= rect.left || rect.right > client.right) fail("the caption does not fit");
    }
    if (items != 1) fail("not exactly one choice");

    HWND box = GetDlgItem(page, 1043);
    const std::wstring description = textOf(box);
    // Its lines, set in the dialogs' font at the box's width, must fit the box's height.
    RECT room = {};
    GetClientRect(box, &room);
    RECT needed = room;
    HDC dc = GetDC(nullptr);
    HFONT font = CreateFontW(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, 0,
                             0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"MS Shell Dlg");
    HGDIOBJ old = SelectObject(dc, font);
    DrawTextW(dc, description.c_str(), -1, &needed, DT_WORDBREAK | DT_CALCRECT | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    std::printf("description: \"%s\", %ld px of text in a box %ld px high\n",
                utf8(description).c_str(), needed.bottom - needed.top, room.bottom - room.top);
    if (description.rfind(L"Also deletes your device tables", 0) != 0)
        fail("the description box does not describe the choice");
    if (needed.bottom - needed.top > room.bottom - room.top) fail("the description does not fit");
    HWND space = GetDlgItem(page, 1023);
    const std::wstring space_text = space ? textOf(space) : L"";
    if (space && IsWindowVisible(space) && !space_text.empty()) {
        std::printf("space text: \"%s\"\n", utf8(space_text).c_str());
        fail("a space figure is shown");
    }
    screenshot(work, "uninstall_components");

    // Cancel: nothing is removed.
    PostMessageW(GetDlgItem(main, IDCANCEL), BM_CLICK, 0, 0);
    if (!waitFor([&]() -> HWND { return IsWindow(main) ? nullptr : main; }, 10000))
        fail("the uninstaller did not close on Cancel");
    return failures ? 1 : 0;
}
