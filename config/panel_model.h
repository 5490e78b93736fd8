// What the control panel shows and offers, as data: the device list's columns, cell texts
// and popup menus, the texts of the transition and debug lists, the start-up selection of
// the base device and the placement of a popup menu. The Win32 dialog and kl_config both
// read these tables, so the window and the command line can never disagree on a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/driver_settings.h"

inline constexpr char panel_title[] = "Tavrix 0.9.1";
inline constexpr char debug_file_dialog_title[] = "Tavrix Debug Output";
// What the panel and kl_config say of a base device the proxy cannot open.
inline constexpr char kNotInstalledText[] = "not installed or without a CLSID";
// The automatic configuration's button (automatic configuration) and the column in which the
// device list shows why each row got what it got.
inline constexpr char auto_button_caption[] = "自动配置";
inline constexpr char auto_why_column_title[] = "Why";

// Columns of the device list, by position. The first one is hidden (width 0): a list view
// draws its item column differently, and every visible cell should behave alike.
enum device_column_t : int {
    column_hidden = 0,
    column_input = 1,
    column_output = 2,
    column_converter = 3,
    column_sample_hold = 4,
    column_dsd_mode = 5,
};
inline constexpr int device_column_count = 6;

struct list_column_t {
    const char* title;  // nullptr: no text is set
    int width;          // pixels
    int format;         // list view column format flags
};
extern const list_column_t device_columns[device_column_count];

// "-" for 0, "DSD64".."DSD1024" for the named DSD rates, decimal digits for anything else.
// A value of its own, so no caller can see another caller's text.
struct rate_text_t {
    char text[12];
    operator const char*() const { return text; }
};
rate_text_t rate_text(int32_t rate);
// A column title as the list view's header must be given it: the header takes "&" as a
// mnemonic prefix (it drew "Sample&Hold" as "SampleHold" with the H underlined), so each
// "&" is doubled and the title shows as stored.
std::string header_text(const char* title);
// Constant texts; a code outside the table gives an empty text.
const char* converter_text(int32_t code);
const char* sample_hold_text(int32_t code);
const char* dsd_mode_text(int32_t code);

// The text of one cell of a row (column_hidden shows nothing).
std::string cell_text(const rate_config_t& row, int column);
// The row field a column shows, or nullptr for the hidden and the input column.
int32_t* editable_field(rate_config_t& row, int column);

// Why a row cannot play as it stands, or an empty text: DoP and the marker schemes pack two
// DSD bytes into a PCM sample, and no PCM rate carries DSD1024 that way.
std::string row_refusal(const rate_config_t& row);
// Why storing code in a column of the row is refused, or an empty text: a choice of output
// rate or DSD mode that leaves the row unable to play. Other columns are never refused.
std::string cell_refusal(const rate_config_t& row, int column, int32_t code);

// One entry of a popup menu; a separator always follows the first entry.
struct menu_entry_t {
    const char* text;
    int32_t code;  // what the row stores when the entry is chosen
};
struct menu_table_t {
    const menu_entry_t* entries;
    size_t count;  // 0: the column offers no menu
};
menu_table_t column_menu(int column);

// A menu entry's command identifier is its position + 1, not its code: the menu answers 0
// when it is dismissed, and that must not read as the "-" entry (code 0).
inline unsigned menu_command_id(size_t position) { return static_cast<unsigned>(position + 1); }
// The position of the entry that stores code, the one the menu marks as the cell's current
// value; -1 when no entry has it (a hand-edited code, or a column without a menu).
int menu_position_of_code(int column, int32_t code);
// The entry a command identifier stands for; false for 0 (dismissed) and anything unknown.
bool menu_entry_for_command(int column, unsigned command, menu_entry_t* entry);
// The command of the entry whose text is text (letter case ignored); 0 when there is none.
unsigned menu_command_for_text(int column, const char* text);

// The transition list's texts ("%.2f" of transition_times) and the debug mode names.
inline constexpr size_t transition_count = sizeof(transition_times) / sizeof(transition_times[0]);
struct transition_text_t {
    char text[20];
    operator const char*() const { return text; }
};
transition_text_t transition_text(size_t index);
inline constexpr size_t debug_mode_count = 4;
extern const char* const debug_mode_names[debug_mode_count];

// The upsampling filter list, one setting for the whole driver: its caption as the dialog
// shows it (UTF-8, as the dialog resource holds it) and its entries, position p storing
// code p (kUpsamplingLinear, kUpsamplingSinc); a command line can match the same words,
// letter case ignored, so both speak of the filters alike.
inline constexpr char upsampling_filter_caption[] = "上采样滤波器:";  // upsampling filter
inline constexpr size_t upsampling_filter_count = 2;
extern const char* const upsampling_filter_names[upsampling_filter_count];

// The position a list shows for a stored index: -1 (no selection) when it is beyond it.
int list_selection(int32_t stored, size_t count);

// ASCII letter case ignored, as the panel's lists and registry key names compare.
bool same_text_ignoring_case(const char* a, const char* b);

// The base device entry to select at start-up among the entries in the order the list shows
// them: the one whose text equals the stored name, letter case ignored; -1 when the stored
// device was not loaded or no entry has its name. (The combo box's own prefix search would
// land on "X Pro" for a stored "X" sorted first.)
int startup_selection(const std::vector<std::string>& shown, const char* stored, bool loaded);

// Where a popup menu opens: a click point on no monitor has its x moved into the nearest
// monitor's work area; y never changes. nearest is null when the point is on a monitor or
// no nearest monitor is known, and x then stays.
struct work_area_t {
    int32_t left, right;
};
int32_t menu_x_for(int32_t x, const work_area_t* nearest);

// Where a panel without an owner (no host window over which to open: kl_settings) starts,
// along one axis of the work area from low to high: centred, but never before low, so a panel
// larger than the screen keeps its title bar reachable.
int32_t centred_in(int32_t low, int32_t high, int32_t size);
