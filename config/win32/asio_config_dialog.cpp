// The control panel's Win32 view: dialog 201 with the base device list, the device list,
// the transition, upsampling filter and debug lists and the two buttons. It only moves data
// between the controls and asio_config_t; what each control shows and what a choice changes
// is the model's.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <cstring>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "config/asio_config.h"
#include "config/win32/panel_ids.h"
#include "config/win32/window_kit.h"

namespace {

// The list view of the device table, subclassed while the dialog exists. Its messages all
// go on to the list view itself; what it adds are the operations the dialog uses.
class device_listview_t : public kit::list_view_t {
  public:
    void add_columns() {
        for (int c = 0; c < device_column_count; ++c) {
            LVCOLUMNA column = {};
            column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM;
            column.fmt = device_columns[c].format;
            column.cx = device_columns[c].width;
            column.iSubItem = c;
            const std::string title = header_text(device_columns[c].title);
            if (device_columns[c].title) {
                column.mask |= LVCF_TEXT;
                column.pszText = const_cast<char*>(title.c_str());
            }
            insertColumn(c, column);
        }
        setExtendedStyle(extendedStyle() | LVS_EX_DOUBLEBUFFER);
    }
};

class asio_config_dialog_t : public kit::dialog_t<asio_config_dialog_t> {
  public:
    explicit asio_config_dialog_t(asio_config_t& config) : config_(config) {}

    bool handleMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
        switch (message) {
        case WM_INITDIALOG:
            initialise();
            result = TRUE;  // the first tab stop gets the focus
            return true;
        case WM_COMMAND: return onCommand(LOWORD(wparam), HIWORD(wparam), result);
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lparam);
            if (header && header->idFrom == IDC_DEVICE_LIST && header->code == NM_CLICK) {
                result = on_device_list_click(reinterpret_cast<const NMITEMACTIVATE*>(lparam));
                return true;
            }
            return false;
        }
        case WM_CLOSE:
            EndDialog(hwnd(), 0);
            result = 0;
            return true;
        case WM_DESTROY:
            device_list_.unsubclass();
            result = 0;
            return true;
        default: return false;
        }
    }

  private:
    void initialise() {
        SetWindowTextA(hwnd(), panel_title);

        // The installed drivers, sorted by the combo box; the stored one selected by name.
        base_device_list_ = GetDlgItem(hwnd(), IDC_BASE_DEVICE);
        SendMessageA(base_device_list_, CB_RESETCONTENT, 0, 0);
        for (const std::string& name : config_.installedDevices())
            SendMessageA(base_device_list_, CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(name.c_str()));
        std::vector<std::string> shown;
        const LRESULT count = SendMessageA(base_device_list_, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
            std::string text;
            kit::comboText(base_device_list_, static_cast<int>(i), &text);
            shown.push_back(text);
        }
        const int selected = config_.startBaseDevice(shown);
        if (selected >= 0)
            SendMessageA(base_device_list_, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);

        device_list_.subclass(GetDlgItem(hwnd(), IDC_DEVICE_LIST));
        device_list_.add_columns();
        why_column_ = false;
        fill_device_list();
        status_ = GetDlgItem(hwnd(), IDC_BASE_DEVICE_STATUS);
        showDeviceStatus();

        transition_list_ = GetDlgItem(hwnd(), IDC_TRANSITION);
        SendMessageA(transition_list_, CB_RESETCONTENT, 0, 0);
        for (size_t i = 0; i < transition_count; ++i)
            SendMessageA(transition_list_, CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(transition_text(i).text));
        SendMessageA(transition_list_, CB_SETCURSEL,
                     static_cast<WPARAM>(config_.transitionSelection()), 0);

        upsampling_filter_list_ = GetDlgItem(hwnd(), IDC_UPSAMPLING_FILTER);
        SendMessageA(upsampling_filter_list_, CB_RESETCONTENT, 0, 0);
        for (const char* name : upsampling_filter_names)
            SendMessageA(upsampling_filter_list_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
        SendMessageA(upsampling_filter_list_, CB_SETCURSEL,
                     static_cast<WPARAM>(config_.upsamplingFilterSelection()), 0);

        debug_mode_list_ = GetDlgItem(hwnd(), IDC_DEBUG_MODE);
        SendMessageA(debug_mode_list_, CB_RESETCONTENT, 0, 0);
        for (const char* name : debug_mode_names)
            SendMessageA(debug_mode_list_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
        SendMessageA(debug_mode_list_, CB_SETCURSEL,
                     static_cast<WPARAM>(config_.debugModeSelection()), 0);

        debug_file_button_ = GetDlgItem(hwnd(), IDC_DEBUG_FILE);
        if (!GetWindow(hwnd(), GW_OWNER)) centreOnScreen();
        bringToFront();
    }

    // Without an owner the template's origin is the screen's corner: the panel opens in the
    // middle of the work area of the monitor under the mouse instead, where it was asked for.
    void centreOnScreen() {
        RECT panel = {};
        POINT cursor = {};
        MONITORINFO monitor = {};
        monitor.cbSize = sizeof(monitor);
        if (!GetWindowRect(hwnd(), &panel) || !GetCursorPos(&cursor) ||
            !GetMonitorInfoA(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor))
            return;
        const RECT& area = monitor.rcWork;
        SetWindowPos(hwnd(), nullptr, centred_in(area.left, area.right, panel.right - panel.left),
                     centred_in(area.top, area.bottom, panel.bottom - panel.top), 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // A panel opened from a host's settings button should not open behind the host. The
    // foreground may belong to another thread, whose input is joined for the switch.
    void bringToFront() {
        const HWND foreground = GetForegroundWindow();
        if (foreground == hwnd()) return;
        const DWORD foreground_thread = GetWindowThreadProcessId(foreground, nullptr);
        const DWORD own_thread = GetWindowThreadProcessId(hwnd(), nullptr);
        if (foreground_thread == own_thread) {
            SetForegroundWindow(hwnd());
            return;
        }
        AttachThreadInput(foreground_thread, own_thread, TRUE);
        SetForegroundWindow(hwnd());
        AttachThreadInput(foreground_thread, own_thread, FALSE);
    }

    // IDOK and IDCANCEL (Enter and Escape) are not handled: the panel has no OK or Cancel
    // and every change is saved already, so neither key may close it.
    bool onCommand(WORD id, WORD code, LRESULT& result) {
        if (code == CBN_SELCHANGE && id == IDC_BASE_DEVICE) {
            onBaseDeviceChange();
        } else if (code == CBN_SELCHANGE && id == IDC_TRANSITION) {
            config_.chooseTransition(selection(transition_list_));
        } else if (code == CBN_SELCHANGE && id == IDC_UPSAMPLING_FILTER) {
            config_.chooseUpsamplingFilter(selection(upsampling_filter_list_));
        } else if (code == CBN_SELCHANGE && id == IDC_DEBUG_MODE) {
            config_.chooseDebugMode(selection(debug_mode_list_));
        } else if (code == BN_CLICKED && id == IDC_AUTO_CONFIG) {
            autoConfigure();
        } else if (code == BN_CLICKED && id == IDC_DEBUG_FILE) {
            chooseDebugFile();
        } else if (code == BN_CLICKED && id == IDC_CLOSE) {
            EndDialog(hwnd(), 0);
        } else {
            return false;
        }
        result = 0;
        return true;
    }

    static int selection(HWND combo) {
        const LRESULT position = SendMessageA(combo, CB_GETCURSEL, 0, 0);
        return position == CB_ERR ? -1 : static_cast<int>(position);
    }

    void onBaseDeviceChange() {
        const int position = selection(base_device_list_);
        if (position < 0) return;
        std::string name;
        if (!kit::comboText(base_device_list_, position, &name)) return;
        config_.chooseBaseDevice(name.c_str());
        for (std::string& why : config_.auto_why) why.clear();  // they were another device's
        fill_device_list();
        showDeviceStatus();
    }

    // A base device the proxy cannot open is named as kl_config names it.
    void showDeviceStatus() {
        const driver_settings_t& s = config_.settings;
        std::string text;
        if (s.base_device[0] && !config_.deviceListEnabled())
            text = std::string(s.base_device) + ": " + kNotInstalledText +
                   " (the proxy cannot open it)";
        SetWindowTextA(status_, text.c_str());
    }

    void autoConfigure() {
        const asio_config_t::auto_result_t result = config_.autoConfigure(hwnd());
        if (!result.done) {
            SetWindowTextA(status_, result.refusal.c_str());
            return;
        }
        if (upsampling_filter_list_)
            SendMessageA(upsampling_filter_list_, CB_SETCURSEL,
                         static_cast<WPARAM>(config_.upsamplingFilterSelection()), 0);
        fill_device_list();
        SetWindowTextA(status_, result.saved
                                    ? "filled from what the device takes (why: last column)"
                                    : "filled, but the registry did not take it");
    }

    void chooseDebugFile() {
        char path[driver_settings_t::kTextSize + 1] = {};
        std::memcpy(path, config_.settings.debug_file,
                    strnlen(config_.settings.debug_file, driver_settings_t::kTextSize - 1));
        OPENFILENAMEA dialog = {};
        dialog.lStructSize = sizeof(dialog);
        dialog.hwndOwner = hwnd();
        dialog.lpstrFilter = "trc\0*.trc\0All\0*.*\0";
        dialog.nFilterIndex = 1;
        dialog.lpstrFile = path;
        dialog.nMaxFile = sizeof(path);
        dialog.lpstrTitle = debug_file_dialog_title;
        dialog.Flags = OFN_PATHMUSTEXIST;  // a trace file that does not exist yet may be named
        dialog.lpstrDefExt = "trc";
        if (GetOpenFileNameA(&dialog)) config_.chooseDebugFile(path);
    }

    void fill_device_list() {
        EnableWindow(device_list_.hwnd(), config_.deviceListEnabled());
        device_list_.deleteAllItems();
        for (size_t row = 0; row < driver_settings_t::kRows; ++row) {
            const int line = static_cast<int>(row);
            device_list_.insertItem(line, "");
            for (int c = column_input; c < device_column_count; ++c)
                device_list_.setItemText(line, c, config_.cellText(row, c).c_str());
        }
        // The reasons of the automatic configuration, once it has run, in a column of
        // their own after the settings (the list scrolls to them).
        bool any_why = false;
        for (const std::string& why : config_.auto_why) any_why |= !why.empty();
        if (!any_why) return;
        if (!why_column_) {
            LVCOLUMNA column = {};
            column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM | LVCF_TEXT;
            column.fmt = LVCFMT_LEFT;
            column.cx = kWhyColumnWidth;
            column.iSubItem = device_column_count;
            column.pszText = const_cast<char*>(auto_why_column_title);
            device_list_.insertColumn(device_column_count, column);
            why_column_ = true;
        }
        for (size_t row = 0; row < driver_settings_t::kRows; ++row)
            device_list_.setItemText(static_cast<int>(row), device_column_count,
                                     config_.auto_why[row].c_str());
    }
    // Wide enough for most reasons whole; the longest run on past the list's edge.
    static constexpr int kWhyColumnWidth = 900;

    LRESULT on_device_list_click(const NMITEMACTIVATE* click) {
        int line = -1, column = -1;
        if (!device_list_.subItemHitTest(click->ptAction, &line, &column)) return 0;
        if (line >= static_cast<int>(driver_settings_t::kRows)) return 0;
        if (device_list_.selectItem(line)) device_list_.ensureVisible(line);

        const HMENU menu = CreatePopupMenu();
        if (!menu) return 0;
        const menu_table_t entries = column_menu(column);
        // The cell's current value is checked, so the user sees what a choice would replace.
        const int checked = config_.checkedMenuEntry(static_cast<size_t>(line), column);
        for (size_t i = 0; i < entries.count; ++i) {
            const UINT flags = MF_STRING | (static_cast<int>(i) == checked ? MF_CHECKED : 0);
            AppendMenuA(menu, flags, menu_command_id(i), entries.entries[i].text);
            if (i == 0) AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
        }
        unsigned command = 0;
        if (GetMenuItemCount(menu) > 0) {
            POINT point = click->ptAction;
            ClientToScreen(device_list_.hwnd(), &point);
            point.x = menuX(point);
            command =
                static_cast<unsigned>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, point.x,
                                                     point.y, 0, device_list_.hwnd(), nullptr));
        }
        DestroyMenu(menu);
        // A choice the row cannot play with is not stored; the user is told why.
        const std::string refusal = config_.cellRefusal(static_cast<size_t>(line), column, command);
        if (!refusal.empty()) {
            MessageBoxA(hwnd(), refusal.c_str(), panel_title, MB_OK | MB_ICONWARNING);
            command = 0;
        }
        config_.finishCellClick(static_cast<size_t>(line), column, command);
        if (command != 0)
            device_list_.setItemText(line, column,
                                     config_.cellText(static_cast<size_t>(line), column).c_str());
        return 1;
    }

    // A click point on no monitor (the dialog dragged partly off the screens) opens the
    // menu inside the nearest monitor's work area, horizontally.
    static LONG menuX(POINT point) {
        if (MonitorFromPoint(point, MONITOR_DEFAULTTONULL)) return point.x;
        const HMONITOR nearest = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
        MONITORINFO info = {};
        info.cbSize = sizeof(info);
        if (!nearest || !GetMonitorInfoA(nearest, &info)) return point.x;
        const work_area_t area{static_cast<int32_t>(info.rcWork.left),
                               static_cast<int32_t>(info.rcWork.right)};
        return static_cast<LONG>(menu_x_for(static_cast<int32_t>(point.x), &area));
    }

    asio_config_t& config_;
    HWND base_device_list_ = nullptr;
    device_listview_t device_list_;
    HWND transition_list_ = nullptr;
    HWND upsampling_filter_list_ = nullptr;
    HWND debug_mode_list_ = nullptr;
    HWND debug_file_button_ = nullptr;  // kept, as the other handles; used no further
    HWND status_ = nullptr;
    bool why_column_ = false;
};

}  // namespace

panel_controls_init_t::panel_controls_init_t() {
    kit::activation_scope_t scope;
    INITCOMMONCONTROLSEX classes = {};
    classes.dwSize = sizeof(classes);
    classes.dwICC = 0xFF;  // list view, tree view, bar, tab, up-down, progress, hot key, animate
    InitCommonControlsEx(&classes);
}

int32_t asio_config_t::runDialog(HWND owner) {
    try {
        asio_config_dialog_t dialog(*this);
        kit::activation_scope_t scope;
        dialog.doModal(kit::thisModule(), IDD_CONTROL_PANEL, owner);
    } catch (...) {
        // Whatever happened in the panel, the host's call ends normally.
    }
    return ASE_OK;
}
