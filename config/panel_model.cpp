/*
 * Translates between the codes a device row stores and the texts and choices the panel shows. Each
 * menu is one constant table: the cell texts search it by code, and column_menu hands the same
 * table out for the popup, so a cell and its menu agree. A chosen command goes back through
 * menu_entry_for_command to an entry, whose code cell_refusal can try on a copy of the row, while
 * editable_field gives the place to write it. The remaining functions turn stored indexes into
 * list positions and compute window coordinates. Nothing here keeps mutable state, so calls may
 * come in any order.
 */
#include "config/panel_model.h"

#include <array>
#include <cstdio>

#include "asio/rates.h"

namespace {

// List view column formats: LVCFMT_RIGHT 0x1, LVCFMT_FIXED_WIDTH 0x100, LVCFMT_FIXED_RATIO
// 0x80000 (the user cannot resize a column out of its proportion).
constexpr int kFixedRatio = 0x80000;
constexpr int kFixedWidth = 0x100;
constexpr int kRight = 0x1;

// "-", then every DSD rate a row may ask, from the table of rates.
constexpr auto kOutputMenu = [] {
    // The size must match what outputRates() yields: one rate too many fails to compile, one too
    // few leaves an entry with a null text that the text search would dereference.
    std::array<menu_entry_t, outputRateCount() + 1> menu{};
    menu[0] = {"-", 0};
    size_t i = 1;
    // The code of an output entry is the rate itself, because that is what output_rate stores.
    for (const rate_info_t* r : outputRates()) menu[i++] = {r->name, r->rate};
    return menu;
}();
constexpr menu_entry_t kConverterMenu[] = {
    {"-", 0},          {"SDM type A", 1}, {"SDM type B", 2},
    {"SDM type C", 3}, {"SDM type D", 4}, {"SDM type E", kConverterTypeE}};
constexpr menu_entry_t kSampleHoldMenu[] = {{"-", 0}, {"NONE", 1}, {"8X", 2}, {"4X", 3}, {"2X", 4}};
constexpr menu_entry_t kDsdModeMenu[] = {
    {"-", 0}, {"DSD", 1}, {"DoP", 2}, {"dCS AA", 3}, {"exD AA/BB", 4}};

// The result points into the argument, so pass only tables that outlive it, as the constants above
// do.
template <size_t N> constexpr menu_table_t tableOf(const menu_entry_t (&entries)[N]) {
    return {entries, N};
}
template <size_t N> constexpr menu_table_t tableOf(const std::array<menu_entry_t, N>& entries) {
    return {entries.data(), N};
}

// The cells show exactly the menus' texts; a code no menu offers shows as empty.
const char* textOf(menu_table_t table, int32_t code) {
    for (size_t i = 0; i < table.count; ++i)
        if (table.entries[i].code == code) return table.entries[i].text;
    // Empty rather than null, because cell_text builds a std::string from it.
    return "";
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// "Sample&Hold" takes 90 pixels: drawn whole (its "&" shown, not a mnemonic) the title
// needs about 80 with the header's margins, and at 75 the header cut it to "Sample&H...".
const list_column_t device_columns[device_column_count] = {
    {nullptr, 0, kFixedWidth | kFixedRatio}, {"Input", 70, kRight | kFixedRatio},
    {"Output", 70, kRight | kFixedRatio},    {"Converter", 80, kFixedRatio},
    {"Sample&Hold", 90, kFixedRatio},        {"DSD Mode", 100, kFixedRatio},
};

// Each position equals the stored code: "Output" at 2 is kDebugCapture, "Trc+Out" at 3 is
// kDebugTraceAndCapture.
const char* const debug_mode_names[debug_mode_count] = {"None", "Trace", "Output", "Trc+Out"};

const char* const upsampling_filter_names[upsampling_filter_count] = {"Linear", "Sinc"};
static_assert(kUpsamplingLinear == 0 && kUpsamplingSinc == 1,
              "the filter list's positions are the stored codes");

// "Sample&Hold" becomes "Sample&&Hold". A null title gives an empty string, which the dialog
// relies on for the hidden column.
std::string header_text(const char* title) {
    std::string out;
    for (const char* c = title ? title : ""; *c; ++c) {
        if (*c == '&') out += '&';
        out += *c;
    }
    return out;
}

rate_text_t rate_text(int32_t rate) {
    rate_text_t out{};
    if (rate == 0) {
        std::snprintf(out.text, sizeof(out.text), "-");
        return out;
    }
    const rate_info_t* info = rateInfo(rate);
    if (info && info->name) {
        std::snprintf(out.text, sizeof(out.text), "%s", info->name);
        return out;
    }
    // The longest value, -2147483648, takes 11 characters and its NUL, exactly the 12 bytes of
    // text.
    std::snprintf(out.text, sizeof(out.text), "%d", static_cast<int>(rate));
    return out;
}

const char* converter_text(int32_t code) { return textOf(tableOf(kConverterMenu), code); }
const char* sample_hold_text(int32_t code) { return textOf(tableOf(kSampleHoldMenu), code); }
const char* dsd_mode_text(int32_t code) { return textOf(tableOf(kDsdModeMenu), code); }

std::string cell_text(const rate_config_t& row, int column) {
    switch (column) {
    // The rate_text temporary lives until the returned string has copied its characters.
    case column_input: return rate_text(row.input_rate).text;
    case column_output: return rate_text(row.output_rate).text;
    case column_converter: return converter_text(row.converter);
    case column_sample_hold: return sample_hold_text(row.sample_hold);
    case column_dsd_mode: return dsd_mode_text(row.dsd_mode);
    default: return std::string();
    }
}

int32_t* editable_field(rate_config_t& row, int column) {
    switch (column) {
    case column_output: return &row.output_rate;
    case column_converter: return &row.converter;
    case column_sample_hold: return &row.sample_hold;
    case column_dsd_mode: return &row.dsd_mode;
    default: return nullptr;
    }
}

std::string row_refusal(const rate_config_t& row) {
    const bool packed = row.dsd_mode == kRowDsdDop || row.dsd_mode == kRowDsdMarkerAA ||
                        row.dsd_mode == kRowDsdMarkerExD;
    const rate_info_t* output = rateInfo(row.output_rate);
    // Only a packed mode with a known DSD rate that has no container rate gets past this test;
    // native DSD and PCM outputs are never refused.
    if (!packed || !output || !output->dsd || dopContainerRate(output->rate) != 0)
        return std::string();
    const std::string name = rate_text(row.output_rate).text;
    return name + " has no DoP container: " + dsd_mode_text(row.dsd_mode) +
           " carries DSD up to DSD512; " + name + " plays only as native DSD (DSD Mode \"DSD\")";
}

std::string cell_refusal(const rate_config_t& row, int column, int32_t code) {
    // Either column can complete the bad pair: DSD1024 chosen while DoP is set, or DoP chosen
    // while DSD1024 is set. The test also ensures that editable_field below does not return null.
    if (column != column_output && column != column_dsd_mode) return std::string();
    rate_config_t changed = row;
    *editable_field(changed, column) = code;
    return row_refusal(changed);
}

menu_table_t column_menu(int column) {
    switch (column) {
    case column_output: return tableOf(kOutputMenu);
    case column_converter: return tableOf(kConverterMenu);
    case column_sample_hold: return tableOf(kSampleHoldMenu);
    case column_dsd_mode: return tableOf(kDsdModeMenu);
    default: return {nullptr, 0};
    }
}

int menu_position_of_code(int column, int32_t code) {
    const menu_table_t table = column_menu(column);
    for (size_t i = 0; i < table.count; ++i)
        if (table.entries[i].code == code) return static_cast<int>(i);
    return -1;
}

bool menu_entry_for_command(int column, unsigned command, menu_entry_t* entry) {
    const menu_table_t table = column_menu(column);
    // With the five sample and hold entries, command 5 gives "2X" (code 4), while 0 and 6 fail and
    // leave *entry untouched. A column without a menu has count 0 and so rejects every command.
    if (command == 0 || command > table.count) return false;
    *entry = table.entries[command - 1];
    return true;
}

unsigned menu_command_for_text(int column, const char* text) {
    const menu_table_t table = column_menu(column);
    for (size_t i = 0; i < table.count; ++i)
        if (same_text_ignoring_case(table.entries[i].text, text)) return menu_command_id(i);
    // Zero cannot clash with an entry, since identifiers start at 1: "dop" in the DSD mode column
    // gives 3.
    return 0;
}

transition_text_t transition_text(size_t index) {
    transition_text_t out{};
    // Index 3 gives "0.10"; an index past the table leaves the zeroed, empty text.
    if (index < transition_count)
        std::snprintf(out.text, sizeof(out.text), "%.2f", transition_times[index]);
    return out;
}

int list_selection(int32_t stored, size_t count) {
    // With 11 entries, 10 is kept and 11 gives -1, the value that clears a combo box's selection.
    return stored >= 0 && static_cast<size_t>(stored) < count ? static_cast<int>(stored) : -1;
}

bool same_text_ignoring_case(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (lowerAscii(*a) != lowerAscii(*b)) return false;
        // Tested after the comparison, so both strings end here together; a shorter one has
        // already differed at its NUL. Neither pointer may be null.
        if (*a == '\0') return true;
    }
}

int startup_selection(const std::vector<std::string>& shown, const char* stored, bool loaded) {
    // Without a loaded device the stored name is not even read.
    if (!loaded) return -1;
    for (size_t i = 0; i < shown.size(); ++i)
        if (same_text_ignoring_case(shown[i].c_str(), stored)) return static_cast<int>(i);
    return -1;
}

int32_t menu_x_for(int32_t x, const work_area_t* nearest) {
    if (!nearest) return x;
    if (x < nearest->left) return nearest->left;
    if (x > nearest->right) return nearest->right;
    return x;
}

int32_t centred_in(int32_t low, int32_t high, int32_t size) {
    // Summed in 64 bits so that large coordinates cannot overflow. From 0 to 1920, a size of 600
    // starts at 660; a size of 2000 gives -40 and is moved to 0.
    const int64_t start = (int64_t{low} + int64_t{high} - int64_t{size}) / 2;
    return start < low ? low : static_cast<int32_t>(start);
}
