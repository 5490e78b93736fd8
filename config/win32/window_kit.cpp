/*
 * Wraps the Win32 calls the panel needs: finding its own module, activating that module's
 * manifest, hooking a window's messages, and sending list view and combo box messages. A scope
 * object activates the one shared activation context and deactivates it again on exit, doing
 * nothing if the context could not be made. A hooked window's messages arrive in the static
 * procedure, which finds the object through the subclass data and calls its virtual handler; the
 * base handler hands them down the chain. The list view calls send to the hooked window, so
 * subclass() must have succeeded before them.
 */
#include "config/win32/window_kit.h"

#include <vector>

#include "config/win32/panel_ids.h"

namespace kit {

namespace {

// One activation context per process, made from this module's manifest on first use and
// kept: a host may open the panel many times, and the context costs a file parse.
class module_context_t {
  public:
    // Any failure leaves handle_ at INVALID_HANDLE_VALUE, which activation_scope_t takes as "no
    // context". A length equal to sizeof(path) means the path was cut off, so it is refused
    // instead of being used to name some other file.
    module_context_t() {
        char path[MAX_PATH];
        const DWORD n = GetModuleFileNameA(thisModule(), path, sizeof(path));
        if (n == 0 || n >= sizeof(path)) return;
        ACTCTXA context = {};
        context.cbSize = sizeof(context);
        context.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
        context.lpSource = path;
        context.hModule = thisModule();
        context.lpResourceName = MAKEINTRESOURCEA(IDR_PANEL_MANIFEST);
        handle_ = CreateActCtxA(&context);
    }
    ~module_context_t() {
        if (handle_ != INVALID_HANDLE_VALUE) ReleaseActCtx(handle_);
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The function-local static is built on the first call, and C++ makes threads that arrive together
// wait for that one construction. A failed attempt is kept too and not tried again.
HANDLE moduleContext() {
    static module_context_t context;
    return context.get();
}

}  // namespace

// Looks the module up by the address of this very function, so the answer is the DLL holding this
// code and not the host's executable. The reference count is left unchanged, so callers must not
// free the handle.
HMODULE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&thisModule), &module);
    return module;
}

activation_scope_t::activation_scope_t() {
    const HANDLE context = moduleContext();
    if (context != INVALID_HANDLE_VALUE) active_ = ActivateActCtx(context, &cookie_) != FALSE;
}

// Windows expects activations to be undone in reverse order on the thread that made them, so keep
// the scope a local variable.
activation_scope_t::~activation_scope_t() {
    if (active_) DeactivateActCtx(0, cookie_);
}

// Returns a reference so that dialog_t can both fill and clear the slot. Being per thread, it
// keeps two threads that open dialogs at once from picking up each other's object.
void*& creatingDialog() {
    thread_local void* creating = nullptr;
    return creating;
}

// ------------------------------------------------------------------ subclassed window

subclassed_window_t::~subclassed_window_t() { unsubclass(); }

// The procedure and the id 1 together identify the hook, and removal must name the same pair. The
// window keeps a raw pointer to this object, so the object must stay at its address while hooked.
// On failure hwnd_ stays null, because any earlier hook was removed first.
bool subclassed_window_t::subclass(HWND hwnd) {
    unsubclass();
    if (!hwnd || !SetWindowSubclass(hwnd, &subclassProc, 1, reinterpret_cast<DWORD_PTR>(this)))
        return false;
    hwnd_ = hwnd;
    return true;
}

// Clearing hwnd_ makes a second call harmless, which matters because subclass() and the destructor
// both call this.
void subclassed_window_t::unsubclass() {
    if (hwnd_) RemoveWindowSubclass(hwnd_, &subclassProc, 1);
    hwnd_ = nullptr;
}

LRESULT subclassed_window_t::handleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    return passOn(message, wparam, lparam);
}

LRESULT subclassed_window_t::passOn(UINT message, WPARAM wparam, LPARAM lparam) {
    return DefSubclassProc(hwnd_, message, wparam, lparam);
}

LRESULT CALLBACK subclassed_window_t::subclassProc(HWND hwnd, UINT message, WPARAM wparam,
                                                   LPARAM lparam, UINT_PTR, DWORD_PTR data) {
    auto* self = reinterpret_cast<subclassed_window_t*>(data);
    if (message == WM_NCDESTROY) {
        // The window goes; so does our hook, before the object may be reused.
        RemoveWindowSubclass(hwnd, &subclassProc, 1);
        self->hwnd_ = nullptr;
        // Uses the hwnd parameter because the object's own hwnd_ is already null here, so passOn()
        // would no longer reach the window.
        return DefSubclassProc(hwnd, message, wparam, lparam);
    }
    try {
        return self->handleMessage(message, wparam, lparam);
    } catch (...) {
        // A C++ exception must not unwind through the system's frames, so the message gets its
        // default handling instead.
        return DefSubclassProc(hwnd, message, wparam, lparam);
    }
}

// ------------------------------------------------------------------ list view

int list_view_t::insertColumn(int index, const LVCOLUMNA& column) {
    return static_cast<int>(SendMessageA(hwnd(), LVM_INSERTCOLUMNA, static_cast<WPARAM>(index),
                                         reinterpret_cast<LPARAM>(&column)));
}

DWORD list_view_t::extendedStyle() {
    return static_cast<DWORD>(SendMessageA(hwnd(), LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
}

void list_view_t::setExtendedStyle(DWORD style) {
    SendMessageA(hwnd(), LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(style));
}

bool list_view_t::deleteAllItems() {
    return SendMessageA(hwnd(), LVM_DELETEALLITEMS, 0, 0) != FALSE;
}

int list_view_t::insertItem(int index, const char* text) {
    LVITEMA item = {};
    item.mask = LVIF_TEXT | LVIF_STATE;
    item.iItem = index;
    item.pszText = const_cast<char*>(text);
    return static_cast<int>(
        SendMessageA(hwnd(), LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

bool list_view_t::setItemText(int index, int sub_item, const char* text) {
    LVITEMA item = {};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.iSubItem = sub_item;
    item.pszText = const_cast<char*>(text);
    return SendMessageA(hwnd(), LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)) != FALSE;
}

// The outputs are written only on success; on false the caller's variables keep their old values.
bool list_view_t::subItemHitTest(POINT client, int* item, int* sub_item) {
    LVHITTESTINFO hit = {};
    hit.pt = client;
    SendMessageA(hwnd(), LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
    if (!(hit.flags & LVHT_ONITEMLABEL) || hit.iItem < 0) return false;
    *item = hit.iItem;
    *sub_item = hit.iSubItem;
    return true;
}

// stateMask names the bits to change and state gives their new values, so the item's other state
// bits stay as they are.
bool list_view_t::selectItem(int index) {
    LVITEMA item = {};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    return SendMessageA(hwnd(), LVM_SETITEMSTATE, static_cast<WPARAM>(index),
                        reinterpret_cast<LPARAM>(&item)) != FALSE;
}

bool list_view_t::ensureVisible(int index) {
    return SendMessageA(hwnd(), LVM_ENSUREVISIBLE, static_cast<WPARAM>(index), FALSE) != FALSE;
}

// The reported length leaves out the terminating NUL, hence the extra byte: a 4-character entry
// needs a buffer of 5. *text is changed only on success.
bool comboText(HWND combo, int index, std::string* text) {
    const LRESULT length = SendMessageA(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR || length < 0) return false;
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    const LRESULT copied = SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                        reinterpret_cast<LPARAM>(buffer.data()));
    if (copied == CB_ERR || copied < 0 || copied > length) return false;
    text->assign(buffer.data(), static_cast<size_t>(copied));
    return true;
}

}  // namespace kit
