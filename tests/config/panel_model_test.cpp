// The control panel's model: the texts every control shows for given settings, the menus of
// the device list, what a choice changes and saves, and what the next negotiation then sees.
#include "config/panel_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/asio_config.h"
#include "panel_fixture.h"

using namespace settings_test;

namespace {

// Checks the panel's model in two layers. The first tests call free functions and constant tables,
// which turn codes into texts, menu positions into commands and rows into refusals, and need no
// registry. The PanelModel tests run on the registry fixture: they put values in place or make
// choices through an asio_config_t, then compare its fields, the raw registry data and a second
// asio_config_t, which loads what the first one saved. A table has 14 rows, one per input rate,
// and menu commands are positions plus one, so that 0 can mean a dismissed menu.
const char kClsidX[] = "{11111111-2222-3333-4444-555555555555}";
const char kClsidPro[] = "{66666666-7777-8888-9999-AAAAAAAAAAAA}";

// Joins the visible cells of a row, leaving out the hidden column by starting at column_input. A
// row {44100, 5644800, 1, 1, 2} gives "44100|DSD128|SDM type A|NONE|DoP", so one comparison covers
// a whole line of the list.
std::string rowTexts(const asio_config_t& config, size_t row) {
    std::string out;
    for (int c = column_input; c < device_column_count; ++c) {
        if (c != column_input) out += "|";
        out += config.cellText(row, c);
    }
    return out;
}

// Taking the array by reference with its length keeps sizeof(rows) the size of the whole table; a
// plain pointer parameter would give the size of a pointer. The registry value is compared with
// these bytes as they lie in memory, so a changed field order or type in rate_config_t changes the
// stored format too.
std::string blobOf(const rate_config_t (&rows)[14]) {
    return std::string(reinterpret_cast<const char*>(rows), sizeof(rows));
}

// Codes outside the menus are treated in two ways. The rate columns print the number, so an output
// rate of 49152000 or -5 stays readable, while the choice columns show nothing, as for converter 6
// or DSD mode 9.
TEST(PanelTexts, CellsShowTheMenusTextsAndCodesOutsideAsEmptyOrDecimal) {
    const struct {
        int column;
        int32_t code;
        const char* text;
    } cases[] = {
        {column_input, 44100, "44100"},
        {column_input, 1411200, "1411200"},
        {column_input, 2822400, "DSD64"},
        {column_input, 22579200, "DSD512"},
        {column_output, 45158400, "DSD1024"},
        {column_output, 49152000, "49152000"},  // the stored codes are the 44.1 kHz family's
        {column_output, 0, "-"},
        {column_output, 5644800, "DSD128"},
        {column_output, 11289600, "DSD256"},
        {column_output, 768000, "768000"},
        {column_output, -5, "-5"},
        {column_output, 2147483647, "2147483647"},
        {column_converter, 0, "-"},
        {column_converter, 1, "SDM type A"},
        {column_converter, 4, "SDM type D"},
        {column_converter, 5, "SDM type E"},
        {column_converter, 6, ""},
        {column_converter, -1, ""},
        {column_sample_hold, 0, "-"},
        {column_sample_hold, 1, "NONE"},
        {column_sample_hold, 2, "8X"},
        {column_sample_hold, 4, "2X"},
        {column_sample_hold, 5, ""},
        {column_dsd_mode, 0, "-"},
        {column_dsd_mode, 2, "DoP"},
        {column_dsd_mode, 3, "dCS AA"},
        {column_dsd_mode, 4, "exD AA/BB"},
        {column_dsd_mode, 9, ""},
        {column_hidden, 1, ""},
    };
    for (const auto& c : cases) {
        // All five fields get the same code, so the row suits whichever column the case names.
        // Which field belongs to which column is settled by the PanelModel tests, whose rows hold
        // differing codes.
        rate_config_t row{c.code, c.code, c.code, c.code, c.code};
        EXPECT_EQ(cell_text(row, c.column), c.text) << "column " << c.column << " code " << c.code;
    }
    // Each text is a value of its own: a second call leaves the first one as it was.
    const rate_text_t first = rate_text(12345), second = rate_text(678);
    // Both calls are made before either text is checked. If rate_text returned a pointer into one
    // shared buffer, the first text would read "678" here.
    EXPECT_STREQ(first, "12345");
    EXPECT_STREQ(second, "678");
}

TEST(PanelTexts, ColumnsListsAndTitle) {
    const struct {
        const char* title;
        int width, format;
    } columns[] = {{nullptr, 0, 0x80100},        {"Input", 70, 0x80001},
                   {"Output", 70, 0x80001},      {"Converter", 80, 0x80000},
                   {"Sample&Hold", 90, 0x80000}, {"DSD Mode", 100, 0x80000}};
    for (int c = 0; c < device_column_count; ++c) {
        SCOPED_TRACE(c);
        // EXPECT_STREQ expands to an if and else of its own, but googletest guards it against the
        // ambiguity, so the else below still pairs with this if.
        if (columns[c].title) EXPECT_STREQ(device_columns[c].title, columns[c].title);
        else EXPECT_EQ(device_columns[c].title, nullptr);
        EXPECT_EQ(device_columns[c].width, columns[c].width);
        EXPECT_EQ(device_columns[c].format, columns[c].format);
    }
    const char* transitions[] = {"0.00", "0.01", "0.05", "0.10", "0.25", "0.50",
                                 "0.75", "1.00", "1.50", "2.00", "5.00"};
    // This must stop the test on a mismatch, because the loop below indexes the eleven expected
    // texts by transition_count and a larger count would read past them.
    ASSERT_EQ(transition_count, 11u);
    for (size_t i = 0; i < transition_count; ++i) EXPECT_STREQ(transition_text(i), transitions[i]);
    // The index just past the list gives an empty text, so a caller need not check the range
    // first.
    EXPECT_STREQ(transition_text(11), "");
    const char* modes[] = {"None", "Trace", "Output", "Trc+Out"};
    for (size_t i = 0; i < debug_mode_count; ++i) EXPECT_STREQ(debug_mode_names[i], modes[i]);
    EXPECT_STREQ(panel_title, "Tavrix 0.9.1");
}

// What a header control draws of its text: "&&" is one "&", a single "&" only underlines
// the character after it and is not drawn.
std::string drawnByHeader(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Steps over the "&" and lets the line after the branch copy the next character whatever
        // it is, so "&&" gives "&" and "&H" gives "H". Unescaped, "Sample&Hold" would be drawn as
        // "SampleHold". The length check leaves an "&" at the very end to the next branch, which
        // drops it.
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        else if (text[i] == '&') continue;
        out += text[i];
    }
    return out;
}

TEST(PanelTexts, HeaderShowsEveryColumnTitleAsStored) {
    // The hand-picked titles put the "&" alone, doubled, last and first, which are the places
    // where escaping goes wrong most easily. The real column titles are added below, without the
    // null one, since a std::string must not be built from a null pointer.
    std::vector<std::string> titles = {"&", "&&", "a&", "&a", "A && B", ""};
    for (const list_column_t& column : device_columns)
        if (column.title) titles.push_back(column.title);
    // A round trip: header_text escapes and drawnByHeader undoes it as the control would. For "a&"
    // the escaped text is "a&&", which is drawn as "a&" again.
    for (const std::string& title : titles)
        EXPECT_EQ(drawnByHeader(header_text(title.c_str())), title) << title;
    EXPECT_EQ(header_text("Sample&Hold"), "Sample&&Hold");
    // A column may have no title at all, as the first one does, so null has to give an empty text.
    EXPECT_EQ(header_text(nullptr), "");
}

TEST(PanelTexts, UpsamplingFilterList) {
    // The caption is compared byte by byte, so this source and the one defining the caption have
    // to be compiled with the same character sets.
    EXPECT_STREQ(upsampling_filter_caption, "上采样滤波器:");
    ASSERT_EQ(upsampling_filter_count, 2u);
    EXPECT_STREQ(upsampling_filter_names[kUpsamplingLinear], "Linear");
    EXPECT_STREQ(upsampling_filter_names[kUpsamplingSinc], "Sinc");
    // The words of kl_config's filter command name the same entries.
    EXPECT_TRUE(same_text_ignoring_case("linear", upsampling_filter_names[kUpsamplingLinear]));
    EXPECT_TRUE(same_text_ignoring_case("sinc", upsampling_filter_names[kUpsamplingSinc]));
}

TEST(PanelMenus, EveryColumnOffersItsEntriesWithTheirCodes) {
    struct entry_t {
        std::string text;
        int32_t code;
        // The vectors below are compared through this operator, and because text is a std::string
        // it compares characters. With a const char* member it would compare addresses.
        bool operator==(const entry_t&) const = default;
    };
    const struct {
        int column;
        std::vector<entry_t> entries;
    } cases[] = {
        {column_hidden, {}},
        {column_input, {}},
        {column_output,
         {{"-", 0},
          {"DSD64", 2822400},
          {"DSD128", 5644800},
          {"DSD256", 11289600},
          {"DSD512", 22579200},
          {"DSD1024", 45158400}}},
        {column_converter,
         {{"-", 0},
          {"SDM type A", 1},
          {"SDM type B", 2},
          {"SDM type C", 3},
          {"SDM type D", 4},
          {"SDM type E", 5}}},
        {column_sample_hold, {{"-", 0}, {"NONE", 1}, {"8X", 2}, {"4X", 3}, {"2X", 4}}},
        {column_dsd_mode, {{"-", 0}, {"DSD", 1}, {"DoP", 2}, {"dCS AA", 3}, {"exD AA/BB", 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        // The hidden and input columns have no menu. Their count is 0, so the loops below do
        // nothing for them and only the two commands outside the range are tried.
        const menu_table_t menu = column_menu(c.column);
        std::vector<entry_t> got;
        for (size_t i = 0; i < menu.count; ++i)
            got.push_back({menu.entries[i].text, menu.entries[i].code});
        EXPECT_EQ(got, c.entries);
        // Commands are positions + 1; 0 (a dismissed menu) and anything past the end are no entry.
        menu_entry_t entry{};
        EXPECT_FALSE(menu_entry_for_command(c.column, 0, &entry));
        // Valid commands run from 1 to count, so count + 1 is the first one past the end: 7 for
        // the six output entries, 1 for a column without a menu.
        EXPECT_FALSE(
            menu_entry_for_command(c.column, static_cast<unsigned>(menu.count + 1), &entry));
        for (size_t i = 0; i < menu.count; ++i) {
            ASSERT_TRUE(menu_entry_for_command(c.column, menu_command_id(i), &entry));
            EXPECT_EQ(entry.code, c.entries[i].code);
            // The way back, from a text to its command, has to give the same number as the way
            // from position to command.
            EXPECT_EQ(menu_command_for_text(c.column, c.entries[i].text.c_str()),
                      menu_command_id(i));
        }
    }
    // Texts are found whatever their letter case. DoP is at position 2 of its menu, so the command
    // expected here is 3.
    EXPECT_EQ(menu_command_for_text(column_dsd_mode, "dop"), menu_command_id(2));
    EXPECT_EQ(menu_command_for_text(column_converter, "sdm TYPE b"), menu_command_id(2));
    EXPECT_EQ(menu_command_for_text(column_output, "dsd1024"), menu_command_id(5));
    // An unknown text gives 0, the same number as a dismissed menu, so a caller that passes the
    // result on stores nothing.
    EXPECT_EQ(menu_command_for_text(column_output, "DSD2048"), 0u);
    // Even "-" is not found here, since the input column has no entries.
    EXPECT_EQ(menu_command_for_text(column_input, "-"), 0u);
}

// DoP and the marker schemes pack DSD into PCM samples, which no PCM rate does for
// DSD1024: a choice that would leave a row so is refused at its cell, in either order.
TEST(PanelRules, PackedModesRefuseDsdRatesWithoutContainer) {
    const std::string dop_refusal =
        "DSD1024 has no DoP container: DoP carries DSD up to "
        "DSD512; DSD1024 plays only as native DSD (DSD Mode \"DSD\")";
    // Each row is the state before the choice, and the rule judges the row as it would be
    // afterwards. {44100, 22579200, 1, 1, 2} with output 45158400 would become DSD1024 in DoP and
    // is refused. A row that already holds this pair may still change its output to DSD512, which
    // mends it, or its converter, which has no part in the conflict.
    const struct {
        const char* what;
        rate_config_t row;
        int column;
        int32_t code;
        bool refused;
    } cases[] = {
        {"DSD1024 on a DoP row", {44100, 22579200, 1, 1, 2}, column_output, 45158400, true},
        {"DSD1024 on a dCS row", {44100, 0, 0, 0, 3}, column_output, 45158400, true},
        {"DSD1024 on an exD row", {48000, 0, 0, 0, 4}, column_output, 45158400, true},
        {"DoP on a DSD1024 row", {44100, 45158400, 1, 1, 1}, column_dsd_mode, 2, true},
        {"exD on a DSD1024 row", {44100, 45158400, 1, 1, 0}, column_dsd_mode, 4, true},
        {"DSD1024 on a native row", {44100, 22579200, 1, 1, 1}, column_output, 45158400, false},
        {"DSD1024 on a - row", {44100, 0, 0, 0, 0}, column_output, 45158400, false},
        {"native on a DSD1024 row", {44100, 45158400, 1, 1, 2}, column_dsd_mode, 1, false},
        {"DSD512 on a DoP row", {44100, 45158400, 1, 1, 2}, column_output, 22579200, false},
        {"an odd rate is the probe's to find", {44100, 0, 1, 1, 2}, column_output, 8467200, false},
        {"other columns of a stored DSD1024 DoP row",
         {44100, 45158400, 1, 1, 2},
         column_converter,
         3,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty text means the choice is allowed; otherwise the text is the reason to show.
        EXPECT_EQ(!cell_refusal(c.row, c.column, c.code).empty(), c.refused);
    }
    EXPECT_EQ(cell_refusal({44100, 22579200, 1, 1, 2}, column_output, 45158400), dop_refusal);
    // row_refusal judges a whole row as it stands, without a choice applied, and its message names
    // the mode the row uses, here code 3.
    EXPECT_NE(row_refusal({44100, 45158400, 1, 1, 3}).find("dCS AA carries DSD up to DSD512"),
              std::string::npos);
}

// The result is an index into the list as shown, or -1 for no selection. The whole name has to
// match apart from letter case: a search by prefix would take "X P" for "X Pro", and could open
// the panel on a device the user never chose.
TEST(PanelMenus, StartupSelectionIsTheEntryOfExactlyTheStoredName) {
    const std::vector<std::string> shown = {"X", "X Pro", "Y"};
    const struct {
        const char* label;
        std::vector<std::string> shown;
        const char* stored;
        bool loaded;
        int selected;
    } cases[] = {
        {"stored X sorted first, X Pro after it", shown, "X", true, 0},
        {"the longer name itself", shown, "X Pro", true, 1},
        {"letter case ignored", shown, "x pro", true, 1},
        {"a prefix of an entry is no match", shown, "X P", true, -1},
        {"not loaded", shown, "X", false, -1},
        {"empty list", {}, "X", true, -1},
        {"no stored name", shown, "", true, -1},
        {"last entry", shown, "Y", true, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(startup_selection(c.shown, c.stored, c.loaded), c.selected) << c.label;
}

TEST(PanelMenus, OffScreenClickPointHasItsXClampedIntoTheNearestWorkArea) {
    // The area reaches from 0 to 1280, and both ends are allowed results: 1500 becomes 1280 and -1
    // becomes 0.
    const work_area_t area{0, 1280};
    const struct {
        int32_t x;
        bool off_screen;
        int32_t placed;
    } cases[] = {{-300, true, 0},     {1500, true, 1280}, {600, true, 600},
                 {-300, false, -300}, {1280, true, 1280}, {-1, true, 0}};
    // A null area means that the click was on a screen. The point is then left alone, even at
    // -300, since a monitor to the left of the main one has negative coordinates.
    for (const auto& c : cases)
        EXPECT_EQ(menu_x_for(c.x, c.off_screen ? &area : nullptr), c.placed) << c.x;
}

TEST(PanelMenus, PanelWithoutOwnerStartsCentredButNeverBeforeTheWorkArea) {
    const struct {
        int32_t low, high, size, start;
    } cases[] = {
        {0, 1024, 544, 240},     {0, 1023, 544, 239},        // an odd remainder rounds down
        {1920, 3200, 544, 2288}, {-1280, 0, 544, -912},      // monitors right and left
        {0, 400, 544, 0},        {-1280, -900, 544, -1280},  // larger than the area
        {0, 544, 544, 0},        {2147483000, 2147483647, 100, 2147483273},
    };
    // The start is low plus half of what the size leaves over: for 1920 to 3200 and 544 that is
    // 1920 + 736 / 2 = 2288. When the size is larger than the area the half is negative, as with
    // (400 - 544) / 2 = -72, and low is used instead, which keeps the panel's near edge visible.
    // The last case lies close to the largest 32-bit value, where adding low and high before
    // halving would overflow.
    for (const auto& c : cases)
        EXPECT_EQ(centred_in(c.low, c.high, c.size), c.start)
            << c.low << ".." << c.high << " size " << c.size;
}

// The derived name only gives these tests a suite of their own. Each test gets a new fixture
// object, and with it a reset registry before it and a cleanup after it.
class PanelModel : public panel_fixture_t {};

// What each control shows when the panel starts, for the settings a user may have left.
TEST_F(PanelModel, StartShowsTheStoredSettings) {
    rate_config_t stored[14];
    // The input rate is stored as 0 on purpose. The texts expected below still show 44100, 48000
    // and so on, so the input rate has to come from a row's position and not from the stored
    // table.
    for (size_t i = 0; i < 14; ++i) stored[i] = {0, 5644800, 1, 1, 2};
    const struct {
        const char* label;
        const char* base;  // nullptr: none stored
        bool x_installed, pro_installed;
        int32_t transition, debug;
        const char* selected;  // nullptr: nothing selected
        bool enabled, stored_rows;
        int transition_selection, debug_selection;
    } cases[] = {
        {"nothing stored", nullptr, true, true, 0, 0, nullptr, false, false, 0, 0},
        {"stored device installed", "panel X", true, true, 5, 1, "panel X", true, true, 5, 1},
        {"longer name installed too", "panel X", true, true, 10, 3, "panel X", true, true, 10, 3},
        {"letter case differs", "PANEL x", true, true, 0, 0, "panel X", true, true, 0, 0},
        {"stored device no longer installed", "panel X", false, true, 0, 0, nullptr, false, true, 0,
         0},
        // Stored indices outside the lists are not taken: the first entries show.
        {"indices beyond the lists", "panel X", true, false, 11, 4, "panel X", true, true, 0, 0},
        {"negative indices", nullptr, true, true, -1, -2, nullptr, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // SetUp runs once for the whole test, not once per case, so without this reset the drivers
        // and values of one case would still be there in the next.
        resetRegistry();
        if (c.x_installed) install("panel X", kClsidX);
        if (c.pro_installed) install("panel X Pro", kClsidPro);
        if (c.base) {
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice", REG_SZ, sz(c.base)));
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, ownKey(c.base), "BaseDeviceConfig", REG_BINARY,
                                 blobOf(stored)));
        }
        // Both numbers are written in every case, also when no base device is stored, because they
        // belong to the panel as a whole and not to a device.
        ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "TransitionTime", c.transition));
        ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "DebugMode", c.debug));

        asio_config_t config;
        // The base device list shows the installed drivers sorted; other tests' drivers may
        // be installed under Wine, so the order is whatever sorting gives.
        std::vector<std::string> shown = config.installedDevices();
        // Sorting has to come before startBaseDevice, which returns a position in the very list it
        // is given. Sorting afterwards would leave the index pointing at another name.
        std::sort(shown.begin(), shown.end());
        const int selected = config.startBaseDevice(shown);
        if (c.selected) {
            // This must end the test on failure, since -1 used as an index below would read
            // outside the vector.
            ASSERT_GE(selected, 0);
            EXPECT_EQ(shown[selected], c.selected);
        } else {
            EXPECT_EQ(selected, -1);
        }
        // Whether the list is enabled and what it shows are separate matters. With the stored
        // device no longer installed the list is disabled, yet its rows still show the stored
        // table.
        EXPECT_EQ(config.deviceListEnabled(), c.enabled);
        EXPECT_EQ(config.transitionSelection(), c.transition_selection);
        EXPECT_EQ(config.debugModeSelection(), c.debug_selection);
        const char* inputs[14] = {"44100",  "48000",  "88200",  "96000",  "176400",
                                  "192000", "352800", "384000", "705600", "1411200",
                                  "DSD64",  "DSD128", "DSD256", "DSD512"};
        for (size_t r = 0; r < 14; ++r)
            EXPECT_EQ(rowTexts(config, r),
                      std::string(inputs[r]) +
                          (c.stored_rows ? "|DSD128|SDM type A|NONE|DoP" : "|-|-|-|-"))
                << r;
    }
}

// One click on a cell of the 44100 line, with what the menu answered.
TEST_F(PanelModel, CellClickStoresTheChoiceAndSavesTheTable) {
    const unsigned dismissed = 0;
    const struct {
        const char* label;
        int column;
        unsigned command;
        rate_config_t row;  // 44100 line afterwards; it starts as {44100, DSD64, B, 8X, DSD}
        const char* texts;
    } cases[] = {
        {"DSD128 from the output menu",
         column_output,
         menu_command_id(2),
         {44100, 5644800, 2, 2, 1},
         "44100|DSD128|SDM type B|8X|DSD"},
        {"the - entry stores 0",
         column_output,
         menu_command_id(0),
         {44100, 0, 2, 2, 1},
         "44100|-|SDM type B|8X|DSD"},
        {"a dismissed menu changes nothing",
         column_output,
         dismissed,
         {44100, 2822400, 2, 2, 1},
         "44100|DSD64|SDM type B|8X|DSD"},
        {"converter",
         column_converter,
         menu_command_id(4),
         {44100, 2822400, 4, 2, 1},
         "44100|DSD64|SDM type D|8X|DSD"},
        {"dismissed converter menu",
         column_converter,
         dismissed,
         {44100, 2822400, 2, 2, 1},
         "44100|DSD64|SDM type B|8X|DSD"},
        {"sample and hold",
         column_sample_hold,
         menu_command_id(1),
         {44100, 2822400, 2, 1, 1},
         "44100|DSD64|SDM type B|NONE|DSD"},
        {"dsd mode",
         column_dsd_mode,
         menu_command_id(4),
         {44100, 2822400, 2, 2, 4},
         "44100|DSD64|SDM type B|8X|exD AA/BB"},
        {"input column: no menu, saved unchanged",
         column_input,
         dismissed,
         {44100, 2822400, 2, 2, 1},
         "44100|DSD64|SDM type B|8X|DSD"},
        {"hidden column",
         column_hidden,
         dismissed,
         {44100, 2822400, 2, 2, 1},
         "44100|DSD64|SDM type B|8X|DSD"},
        {"a command no entry has",
         column_dsd_mode,
         99,
         {44100, 2822400, 2, 2, 1},
         "44100|DSD64|SDM type B|8X|DSD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        resetRegistry();
        install("panel X", kClsidX);
        asio_config_t config;
        ASSERT_TRUE(config.chooseBaseDevice("panel X"));
        // Written straight into the settings, so nothing is saved yet. The click below starts from
        // known codes, and the value in the last row serves as a marker that the whole table is
        // saved and not just the clicked row.
        config.settings.device_config[0] = {44100, 2822400, 2, 2, 1};
        config.settings.device_config[13].output_rate = 11289600;
        // Choosing a device does not write its table, so a value found after the click can only
        // come from finishCellClick.
        ASSERT_FALSE(getValue(HKEY_CURRENT_USER, ownKey("panel X"), "BaseDeviceConfig").found);

        // The result tells that the table was saved, not that a cell changed: a dismissed menu or
        // the unknown command 99 also gives true, and the table is written with its old codes.
        EXPECT_TRUE(config.finishCellClick(0, c.column, c.command));
        const rate_config_t& row = config.settings.device_config[0];
        // Comparing the whole row also catches a click that changes a neighbouring column. Command
        // 3 in the output column, for example, may turn 2822400 into 5644800 and must leave the
        // other four fields alone.
        EXPECT_EQ(std::memcmp(&row, &c.row, sizeof(row)), 0);
        EXPECT_EQ(rowTexts(config, 0), c.texts);
        // Saved at once, whole: what the next negotiation of this proxy and a new one see.
        const stored_t saved = getValue(HKEY_CURRENT_USER, ownKey("panel X"), "BaseDeviceConfig");
        ASSERT_TRUE(saved.found);
        EXPECT_EQ(saved.type, DWORD(REG_BINARY));
        EXPECT_EQ(saved.data, blobOf(config.settings.device_config));
        const rate_config_t seen = config.settings.rowFor(44100);
        EXPECT_EQ(std::memcmp(&seen, &c.row, sizeof(seen)), 0);
        // A second object gets its settings from the registry alone. It finds this table because
        // chooseBaseDevice has saved "panel X" as the base device.
        asio_config_t next;
        EXPECT_EQ(std::memcmp(&next.settings.device_config[0], &c.row, sizeof(c.row)), 0);
        EXPECT_EQ(next.settings.device_config[13].output_rate, 11289600);
    }
}

// The menu of a cell marks the entry of the value the cell holds.
TEST_F(PanelModel, CellMenuChecksTheCurrentValue) {
    asio_config_t config;
    config.settings.device_config[2] = {88200, 5644800, 4, 1, 2};
    config.settings.device_config[5] = {192000, 768000, 9, -1, 0};  // hand-edited codes
    // An entry is checked only if its code equals the cell's. 768000 is a rate but not in the
    // output menu, so nothing is checked there, just as for converter 9 and sample and hold -1. An
    // untouched row holds 0 and checks "-" at position 0, and row 14, one past the table, gives
    // -1.
    const struct {
        size_t row;
        int column;
        int checked;
    } cases[] = {
        {2, column_output, 2},   {2, column_converter, 4},  {2, column_sample_hold, 1},
        {2, column_dsd_mode, 2}, {2, column_input, -1},     {2, column_hidden, -1},
        {5, column_output, -1},  {5, column_converter, -1}, {5, column_sample_hold, -1},
        {5, column_dsd_mode, 0}, {0, column_output, 0},     {14, column_output, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config.checkedMenuEntry(c.row, c.column), c.checked)
            << "row " << c.row << " column " << c.column;

    // Whatever entry a click stores, the next menu of that cell checks that entry.
    install("panel X", kClsidX);
    // The table is saved under the key of the base device, so one is chosen before the clicks
    // below.
    ASSERT_TRUE(config.chooseBaseDevice("panel X"));
    for (int column = column_hidden; column < device_column_count; ++column) {
        const menu_table_t menu = column_menu(column);
        for (size_t i = 0; i < menu.count; ++i) {
            // The row keeps what earlier columns stored, so when the DSD mode column is reached
            // its output is still DSD1024, and modes 2 to 4 are stored all the same.
            // finishCellClick does not apply the refusal rule itself; a caller has to ask
            // cellRefusal first.
            ASSERT_TRUE(config.finishCellClick(3, column, menu_command_id(i)));
            EXPECT_EQ(config.checkedMenuEntry(3, column), static_cast<int>(i))
                << "column " << column << " entry " << i;
        }
    }
}

TEST_F(PanelModel, UpsamplingFilterChoiceIsSavedAtOnce) {
    {
        // Nothing stored: the list shows the linear filter, and nothing is written.
        asio_config_t config;
        EXPECT_EQ(config.upsamplingFilterSelection(), 0);
        EXPECT_FALSE(config.chooseUpsamplingFilter(-1));  // the combo box's "no selection"
        // The list has two entries, so 2 is the first index past it. A refused choice changes
        // neither the field nor the registry, as the next two checks show.
        EXPECT_FALSE(config.chooseUpsamplingFilter(2));
        EXPECT_EQ(config.settings.upsampling_filter, kUpsamplingLinear);
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "UpsamplingFilter").found);

        ASSERT_TRUE(config.chooseUpsamplingFilter(1));
        EXPECT_EQ(config.settings.upsampling_filter, kUpsamplingSinc);
        const stored_t saved = getValue(HKEY_CURRENT_USER, ownKey(), "UpsamplingFilter");
        EXPECT_EQ(saved.type, DWORD(REG_DWORD));
        // A DWORD is stored with its low byte first, so 1 is the byte 1 and three zeros. The
        // length is given because the string would otherwise end at the first zero.
        EXPECT_EQ(saved.data, std::string("\x01\0\0\0", 4));
        // The other settings are not written along with it.
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "TransitionTime").found);
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "DebugMode").found);
    }
    // Built after the first object is gone, so the choice can only have come through the registry.
    asio_config_t next;
    EXPECT_EQ(next.settings.upsampling_filter, kUpsamplingSinc);
    EXPECT_EQ(next.upsamplingFilterSelection(), 1);
    ASSERT_TRUE(next.chooseUpsamplingFilter(0));
    EXPECT_EQ(asio_config_t().upsamplingFilterSelection(), 0);

    // A code this driver does not know shows as the filter it plays: linear.
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "UpsamplingFilter", 7));
    // A new object is needed here, since the value was written behind the back of next, which had
    // loaded its settings before.
    EXPECT_EQ(asio_config_t().upsamplingFilterSelection(), 0);
}

// The dialog asks by the menu's command before it stores: DSD1024 is the Output menu's
// sixth entry, and a dismissed menu stores nothing, so nothing is refused.
TEST_F(PanelModel, CellRefusalSpeaksOfTheMenuEntryChosen) {
    install("panel X", kClsidX);
    asio_config_t config;
    ASSERT_TRUE(config.chooseBaseDevice("panel X"));
    // The row is in DoP mode, so its output may go up to DSD512 but not to DSD1024.
    config.settings.device_config[0] = {44100, 2822400, 1, 1, 2};
    EXPECT_NE(config.cellRefusal(0, column_output, menu_command_id(5)), "");
    // Position 4 is DSD512, the highest rate DoP carries, so this checks the last allowed entry
    // right below the refused one.
    EXPECT_EQ(config.cellRefusal(0, column_output, menu_command_id(4)), "");
    EXPECT_EQ(config.cellRefusal(0, column_output, 0), "");
    // A row past the table gives no refusal, although the same entry is refused in row 0.
    EXPECT_EQ(config.cellRefusal(14, column_output, menu_command_id(5)), "");
}

TEST_F(PanelModel, BaseDeviceChangeLoadsThatDevicesTableAndKeepsTheRest) {
    install("panel X", kClsidX);
    install("panel X Pro", "");  // installed without a CLSID
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "TransitionTime", 4));
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "DebugMode", 2));

    asio_config_t config;
    ASSERT_TRUE(config.chooseBaseDevice("panel X"));
    EXPECT_TRUE(config.deviceListEnabled());
    ASSERT_TRUE(config.finishCellClick(1, column_dsd_mode, menu_command_id(2)));  // 48000 DoP

    // A driver without a CLSID can still be chosen, and its name is saved. Only the device list
    // stays disabled for it.
    ASSERT_TRUE(config.chooseBaseDevice("panel X Pro"));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice").data, sz("panel X Pro"));
    EXPECT_FALSE(config.deviceListEnabled());
    EXPECT_EQ(rowTexts(config, 1), "48000|-|-|-|-");  // a device without a table: default rows

    ASSERT_TRUE(config.chooseBaseDevice("panel X"));
    EXPECT_TRUE(config.deviceListEnabled());
    // The DoP set before the switch is back. As the other device showed default rows in between,
    // it must have been read again from the table saved under "panel X".
    EXPECT_EQ(rowTexts(config, 1), "48000|-|-|-|DoP");
    EXPECT_EQ(config.settings.transition_time, 4);
    EXPECT_EQ(config.settings.debug_mode, 2);

    // A name longer than the field is refused whole.
    EXPECT_FALSE(config.chooseBaseDevice(std::string(1024, 'n').c_str()));
    // The old name stays. Cutting the long one to fit could name a different driver and tie the
    // table to the wrong key.
    EXPECT_STREQ(config.settings.base_device, "panel X");
}

TEST_F(PanelModel, TransitionAndDebugChoicesAreSavedAtOnce) {
    asio_config_t config;
    EXPECT_FALSE(config.chooseTransition(-1));  // the combo box's "no selection"
    // There are eleven transition times, so 10 is the last valid index.
    EXPECT_FALSE(config.chooseTransition(11));
    EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "TransitionTime").found);
    ASSERT_TRUE(config.chooseTransition(5));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "TransitionTime").data,
              std::string("\x05\0\0\0", 4));
    // Index 5 stands for the list text "0.50". An exact comparison is fine here because one half
    // has an exact binary form.
    EXPECT_EQ(transition_seconds_for(asio_config_t().settings.transition_time), 0.50);

    // A debug mode change writes the file along with it; the chooser writes both too.
    ASSERT_TRUE(config.chooseDebugMode(1));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "DebugMode").data,
              std::string("\x01\0\0\0", 4));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "DebugFile").data, sz(""));
    EXPECT_FALSE(config.chooseDebugMode(4));
    ASSERT_TRUE(config.chooseDebugFile("C:\\logs\\kl.trc"));
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "DebugFile").data, sz("C:\\logs\\kl.trc"));
    EXPECT_FALSE(config.chooseDebugFile(std::string(1024, 'p').c_str()));
    // As with the device name, a path that is too long is refused and not cut, so the earlier path
    // stays in use.
    EXPECT_STREQ(config.settings.debug_file, "C:\\logs\\kl.trc");

    // The refused mode and path must have left no trace in the registry either, so a new object
    // still finds mode 1, the first path and transition 5.
    asio_config_t next;
    EXPECT_EQ(next.settings.debug_mode, 1);
    EXPECT_STREQ(next.settings.debug_file, "C:\\logs\\kl.trc");
    EXPECT_EQ(next.debugModeSelection(), 1);
    EXPECT_EQ(next.transitionSelection(), 5);
}

}  // namespace
