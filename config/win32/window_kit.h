// The small window layer the control panel needs, and nothing more: the module's own
// activation context, a modal dialog whose messages go to a member function, a subclassed
// window, and the few list view operations the device list uses. Windows-only code of the
// panel's view; the panel's model never sees any of it.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

namespace kit {

// The module this code is linked into (the driver DLL, or a test program).
HMODULE thisModule();

// Activates the module's own activation context (its manifest, resource 2, asks for the
// common controls 6) for the life of the scope. Without such a manifest the scope does
// nothing, and the process's default context stays.
class activation_scope_t {
  public:
    activation_scope_t();
    ~activation_scope_t();
    activation_scope_t(const activation_scope_t&) = delete;
    activation_scope_t& operator=(const activation_scope_t&) = delete;

  private:
    ULONG_PTR cookie_ = 0;
    bool active_ = false;
};

// A modal dialog from a template, its messages handled by T::handleMessage(message, wparam,
// lparam, result), which returns whether it handled the message. The object is found from
// its window through DWLP_USER; the first message reaches it through a per-thread slot, so
// the dialog's creation parameter stays free (0), as for any dialog.
void*& creatingDialog();

template <class T> class dialog_t {
  public:
    HWND hwnd() const { return hwnd_; }

    // Runs the modal loop; -1 when the dialog could not be created. The wide call passes no
    // text (the template is named by number), but it makes the controls from the template's
    // UTF-16 captions as they are: the narrow call would take them through the ANSI code
    // page, and Wine's does, which turns Chinese captions into "??" on a Western system.
    // Every text the panel sets itself still goes through the narrow calls.
    INT_PTR doModal(HMODULE module, int resource, HWND owner) {
        creatingDialog() = this;
        const INT_PTR result =
            DialogBoxParamW(module, MAKEINTRESOURCEW(resource), owner, &dialogProc, 0);
        creatingDialog() = nullptr;
        return result;
    }

  protected:
    HWND hwnd_ = nullptr;

  private:
    static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<dialog_t*>(GetWindowLongPtrA(hwnd, DWLP_USER));
        if (!self) {
            self = static_cast<dialog_t*>(creatingDialog());
            if (!self) return FALSE;
            creatingDialog() = nullptr;
            self->hwnd_ = hwnd;
            SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        }
        LRESULT result = 0;
        bool handled = false;
        try {
            handled = static_cast<T*>(self)->handleMessage(message, wparam, lparam, result);
        } catch (...) {
            handled = false;  // nothing may escape into the system's dialog procedure
        }
        if (message == WM_NCDESTROY) {
            SetWindowLongPtrA(hwnd, DWLP_USER, 0);
            self->hwnd_ = nullptr;
        }
        if (!handled) return FALSE;
        if (message == WM_INITDIALOG) return static_cast<INT_PTR>(result);
        SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
};

// A window whose messages pass through this object before its own procedure. The base
// passes everything on; the subclass is removed when the window goes.
class subclassed_window_t {
  public:
    virtual ~subclassed_window_t();
    bool subclass(HWND hwnd);
    void unsubclass();
    HWND hwnd() const { return hwnd_; }

  protected:
    virtual LRESULT handleMessage(UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT passOn(UINT message, WPARAM wparam, LPARAM lparam);

  private:
    static LRESULT CALLBACK subclassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                         UINT_PTR id, DWORD_PTR data);
    HWND hwnd_ = nullptr;
};

// The list view operations of the device list (narrow texts).
class list_view_t : public subclassed_window_t {
  public:
    int insertColumn(int index, const LVCOLUMNA& column);
    DWORD extendedStyle();
    void setExtendedStyle(DWORD style);
    bool deleteAllItems();
    int insertItem(int index, const char* text);
    bool setItemText(int item, int sub_item, const char* text);
    // The line and column under a client point; false unless the point is on an item's
    // label (LVHT_ONITEMLABEL), which excludes the empty area below the last line.
    bool subItemHitTest(POINT client, int* item, int* sub_item);
    bool selectItem(int item);  // selected and focused
    bool ensureVisible(int item);
};

// Narrow window text of a combo box entry; false when the list has no such entry.
bool comboText(HWND combo, int index, std::string* text);

}  // namespace kit
