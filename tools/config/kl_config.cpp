/*
 * Runs one settings command: it parses the words into a subcommand, loads the settings into an
 * asio_config_t and hands that to one handler, which prints to out and returns the exit code.
 * Handlers that take a value look it up in the model's own lists, refuse it before storing
 * anything if nothing matches, store it through config and then print what is now set. Errors and
 * warnings go to err, and a warning leaves the exit code at 0. The settings are loaded only once
 * the command line has parsed, so help and usage errors end before that.
 */
#include "tools/config/kl_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/asio_config.h"
#include "tools/common/cli.h"

#ifdef _WIN32
#include <direct.h>
// Both spellings take a buffer and its size and return null on failure, which absolutePath relies
// on.
#define kl_getcwd _getcwd
#else
#include <unistd.h>
#define kl_getcwd getcwd
#endif

// Results of the kl_cli helpers are returned to the caller unchanged, while the caller reads them
// against the constants of the header, so the two values must agree.
static_assert(kl_config_usage == kl_cli::kUsageError, "one exit code for usage errors");

namespace {

const char kDescription[] =
    "Shows and changes kestrel_link's settings as its control panel does; each change is "
    "saved at once.";

// The value names here are typed by hand, whereas the refusals of set build theirs from the menus.
// A menu entry that is added or renamed has to be changed here as well.
const char kFooter[] =
    "values of set:\n"
    "  output:    - DSD64 DSD128 DSD256 DSD512 DSD1024 (DSD1024 only with mode=DSD or -:\n"
    "             DoP and the marker schemes carry DSD up to DSD512)\n"
    "  converter: - \"SDM type A\" \"SDM type B\" \"SDM type C\" \"SDM type D\" \"SDM type E\"\n"
    "             or A B C D E\n"
    "  hold:      - NONE 8X 4X 2X\n"
    "  mode:      - DSD DoP \"dCS AA\" \"exD AA/BB\"\n"
    "A row converts when it has an output rate and a converter; without either it plays what\n"
    "comes as it comes.\n"
    "\n"
    "values of filter: linear, or sinc (steep is the same filter)\n"
    "auto probes the base device and fills every row with the best it takes: PCM rows to its\n"
    "highest DSD rate up to DSD256 by SDM type E, natively or else as DoP; DSD rows passed as\n"
    "they are, else converted to the nearest DSD rate it takes; the steep filter on.\n"
    "\n"
    "Names and values ignore letter case. The base device, transition time, upsampling filter\n"
    "and debug output apply when a host next opens the driver; the device table at the next\n"
    "stream set-up.\n"
    "Exit status: 0 done, 1 unknown name or value or a change not saved, 2 usage.";

// The upsampling filter's names on the command line, by stored code.
struct filter_name_t {
    const char* name;
    int32_t code;
};
// "steep" is what the guide and the demo call the sinc filter: taken, shown as "sinc".
constexpr filter_name_t kFilters[] = {
    {"linear", kUpsamplingLinear}, {"sinc", kUpsamplingSinc}, {"steep", kUpsamplingSinc}};

// The first match wins, so "sinc" has to stay ahead of "steep" in kFilters: both carry
// kUpsamplingSinc, and with the two swapped the filter would be shown as "steep".
const char* filterName(int32_t code) {
    for (const filter_name_t& f : kFilters)
        if (f.code == code) return f.name;
    return kFilters[0].name;  // anything else is read as linear
}

// Returns the exit code along with printing, so that a handler can leave with a single return
// statement.
int refused(std::ostream& err, const std::string& what) {
    err << "kl_config: " << what << "\n";
    return kl_config_refused;
}

// Returns nothing on purpose: a warning accompanies a change that has been stored, and the handler
// still ends with kl_config_ok.
void warn(std::ostream& err, const std::string& what) {
    err << "kl_config: warning: " << what << "\n";
}

int notSaved(std::ostream& err) { return refused(err, "the registry did not take the change"); }

// The set keys and the device list columns they change.
struct set_key_t {
    const char* name;
    // Index of the column as column_menu, editable_field and finishCellClick take it.
    int column;
};
// The "unknown setting" message in set repeats these names by hand, so a new key belongs in both
// places.
constexpr set_key_t kSetKeys[] = {{"output", column_output},
                                  {"converter", column_converter},
                                  {"hold", column_sample_hold},
                                  {"mode", column_dsd_mode}};

// An entry with a space must reach the program as one argument, so it is listed the way it has to
// be typed: "SDM type E" gets quotes, DSD128 stays bare.
std::string quotedIfSpaced(const std::string& entry) {
    return entry.find(' ') == std::string::npos ? entry : "\"" + entry + "\"";
}

// The menu texts of a column; without_none leaves out the "-" entry (code 0).
std::string choicesOf(int column, bool without_none = false) {
    std::string text;
    const menu_table_t menu = column_menu(column);
    for (size_t i = 0; i < menu.count; ++i) {
        // The warnings about half a conversion ask for a real value, and "-" would leave the row
        // just as it is.
        if (without_none && menu.entries[i].code == 0) continue;
        if (!text.empty()) text += ", ";
        text += quotedIfSpaced(menu.entries[i].text);
    }
    return text;
}

// The short forms the guide and the demo use: converter A..E for "SDM type A".."SDM type E".
std::string longForm(int column, const std::string& value) {
    if (column == column_converter && value.size() == 1) {
        // Clearing bit 0x20 makes an ASCII letter a capital: 'e' is 0x65 and becomes 0x45, 'E'.
        // Only the letters a to e in either case land in the range tested next.
        const char letter = static_cast<char>(value[0] & ~0x20);  // either case
        if (letter >= 'A' && letter <= 'E') return std::string("SDM type ") + letter;
    }
    // Everything else goes on unchanged, so a wrong value is refused by the menu lookup and not
    // here.
    return value;
}

// Reads the same array that rowOf searches, so the rows named in a refusal are the ones that can
// be addressed.
std::string rowRates() {
    std::string text;
    for (int32_t rate : default_input_rates) {
        if (!text.empty()) text += " ";
        text += rate_text(rate).text;
    }
    return text;
}

// A row by its input rate: the list's own text ("44100", "DSD64") or the rate in Hz.
int rowOf(const std::string& text) {
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be a number: "44100x" leaves end on the x and does not count. Empty
    // text needs its own test, because strtoll then leaves end on the terminator and returns 0.
    const bool numeric = !text.empty() && end && *end == '\0';
    for (size_t i = 0; i < driver_settings_t::kRows; ++i) {
        // The list's text is tried before the number, and the index returned is also the row's
        // place in device_config.
        if (same_text_ignoring_case(rate_text(default_input_rates[i]), text.c_str()))
            return static_cast<int>(i);
        if (numeric && number == default_input_rates[i]) return static_cast<int>(i);
    }
    return -1;
}

// A line of the device table as the list view shows it, the column titles when config is
// null. Each column is as wide as its title and its longest menu text.
std::string tableLine(const asio_config_t* config, size_t row) {
    std::string line;
    for (int c = column_input; c < device_column_count; ++c) {
        // The input column starts at seven characters, the length of the sample rate text; the
        // others start at 0 and grow from their title and menu.
        size_t width = c == column_input ? std::strlen("1411200") : 0;
        // The width comes from titles and menus, not from this row's cells. Lines are made by
        // separate calls, and this is what keeps them aligned.
        width = std::max(width, std::strlen(device_columns[c].title));
        const menu_table_t menu = column_menu(c);
        for (size_t i = 0; i < menu.count; ++i)
            width = std::max(width, std::strlen(menu.entries[i].text));
        // With a null config the row number is not used, so callers pass 0 for the title line.
        const std::string text = config ? config->cellText(row, c) : device_columns[c].title;
        line += "  " + text;
        // The comparison also protects the subtraction: both sizes are unsigned, and a cell wider
        // than its column would otherwise ask for an enormous run of spaces.
        if (text.size() < width) line += std::string(width - text.size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

int show(asio_config_t& config, std::ostream& out) {
    const driver_settings_t& s = config.settings;
    out << "base device: ";
    // No name at all and a name whose driver cannot be opened are different states, so the
    // emptiness test comes before deviceListEnabled is asked.
    if (s.base_device[0] == '\0') out << "(none)\n";
    else if (!config.deviceListEnabled())
        out << s.base_device << " (" << kNotInstalledText << ": the proxy cannot open it)\n";
    else out << s.base_device << "\n";

    out << tableLine(nullptr, 0) << "\n";
    for (size_t r = 0; r < driver_settings_t::kRows; ++r) out << tableLine(&config, r) << "\n";

    // A negative selection means that the stored index has no entry in the list. It must not reach
    // transition_text, since the cast to size_t would turn it into a huge index; the raw stored
    // value is printed instead.
    const int transition = config.transitionSelection();
    out << "transition: ";
    if (transition >= 0) out << transition_text(static_cast<size_t>(transition)).text << " s\n";
    else
        out << "index " << s.transition_time << " (not in the list; the proxy uses "
            << transition_text(0).text << " s)\n";
    out << "upsampling filter: " << filterName(s.upsampling_filter) << "\n";
    // Same rule as for the transition: a negative result is not used as an index into
    // debug_mode_names, and the stored number is shown.
    const int mode = config.debugModeSelection();
    out << "debug: ";
    if (mode >= 0) out << debug_mode_names[mode] << "\n";
    else out << "mode " << s.debug_mode << " (not in the list)\n";
    out << "debug file: " << (s.debug_file[0] ? s.debug_file : "(none)") << "\n";
    return kl_config_ok;
}

int devices(asio_config_t& config, std::ostream& out) {
    for (const std::string& name : config.installedDevices()) {
        // Compared without case because the stored name may be spelled differently from the
        // installed one. If the stored driver is not installed, no line gets the star.
        const bool current = same_text_ignoring_case(name.c_str(), config.settings.base_device);
        out << (current ? "* " : "  ") << name << "\n";
    }
    return kl_config_ok;
}

std::string installedList(asio_config_t& config) {
    std::string text;
    for (const std::string& name : config.installedDevices()) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    // Both results are worded to stand inside the parentheses of baseDevice's refusals, so an
    // empty list still gives a readable message.
    return text.empty() ? "none is installed" : "installed: " + text;
}

int baseDevice(asio_config_t& config, const std::string& wanted, std::ostream& out,
               std::ostream& err) {
    // "none" (or an empty name) clears the choice: the proxy then wraps nothing and answers
    // hosts on its own, as on a fresh install.
    if (wanted.empty() || same_text_ignoring_case(wanted.c_str(), "none")) {
        if (!config.chooseBaseDevice("")) return notSaved(err);
        out << "base device: (none)\n";
        return kl_config_ok;
    }
    // Our own entry is never listed: wrapping it would make the proxy open itself.
    if (same_text_ignoring_case(wanted.c_str(), kDriverName))
        return refused(err, std::string(kDriverName) +
                                " cannot wrap itself: choose the DAC's own ASIO driver (" +
                                installedList(config) + ")");
    // The name as the registry spells it, like the entry picked from the panel's list.
    std::string found;
    // Keeps the spelling from the list, not the one typed, because found is what gets stored and
    // printed below.
    for (const std::string& name : config.installedDevices())
        if (same_text_ignoring_case(name.c_str(), wanted.c_str())) found = name;
    if (found.empty())
        return refused(err, "no installed ASIO driver is named \"" + wanted + "\" (" +
                                installedList(config) + ")");
    // The choice is stored before the CLSID is looked at. A driver without a readable one is
    // therefore still selected, and the user gets a warning with exit code 0.
    if (!config.chooseBaseDevice(found.c_str())) return notSaved(err);
    out << "base device: " << found << "\n";
    if (!config.deviceListEnabled())
        warn(err, "\"" + found +
                      "\" has no readable CLSID: the proxy cannot open it and its table stays "
                      "locked");
    return kl_config_ok;
}

// A row that names only half of a conversion plays as it comes; say so, as the table alone
// does not show it. An output rate equal to a DSD row's own rate needs no converter.
void warnHalfConversion(const rate_config_t& row, std::ostream& err) {
    // Codes outside 1 to 8, among them 0 for "-", count as no converter.
    const bool converts = row.converter >= 1 && row.converter <= 8;
    const std::string name = rate_text(row.input_rate).text;
    // Example: the 44100 row with output DSD128 and converter "-" lands here and is told which
    // converters exist. With both set, or neither, no branch is taken and nothing is printed.
    if (row.output_rate > 0 && !converts && row.output_rate != row.input_rate)
        warn(err, "the " + name + " row converts nothing: output " +
                      rate_text(row.output_rate).text +
                      " needs a converter (converter= " + choicesOf(column_converter, true) + ")");
    else if (row.output_rate <= 0 && converts)
        warn(err, "the " + name + " row converts nothing: converter " +
                      converter_text(row.converter) +
                      " needs an output rate (output= " + choicesOf(column_output, true) + ")");
}

int set(asio_config_t& config, const std::string& rate, const std::vector<std::string>& pairs,
        std::ostream& out, std::ostream& err) {
    // The index is signed so that -1 can mean no such row; it is cast to size_t only after this
    // test.
    const int row = rowOf(rate);
    if (row < 0)
        return refused(err, "no row for input rate " + rate + " (rows: " + rowRates() + ")");

    // Everything is checked before anything changes, so a typo in the last pair does not
    // leave the first ones saved.
    struct change_t {
        int column;
        unsigned command;
    };
    std::vector<change_t> changes;
    for (const std::string& pair : pairs) {
        // Splits at the first '=', so a further one stays in the value. The parser's check has
        // already made sure that there is one; without it eq + 1 would wrap to 0 and the whole
        // pair would become the value.
        const size_t eq = pair.find('=');
        const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
        const set_key_t* found = nullptr;
        for (const set_key_t& k : kSetKeys)
            if (same_text_ignoring_case(k.name, key.c_str())) found = &k;
        if (!found)
            return refused(err, "unknown setting \"" + key + "\" (output, converter, hold, mode)");
        // The short form is expanded only for the lookup, so "e" finds "SDM type E" while a
        // refusal still quotes what was typed. A result of 0 is taken as no such entry.
        const unsigned command = menu_command_for_text(found->column, longForm(found->column, value).c_str());
        if (command == 0)
            return refused(err, "\"" + value + "\" is no " + found->name +
                                    " value (one of: " + choicesOf(found->column) + ")");
        // The pairs keep their order. If a key is given twice, the later value overwrites the
        // earlier one in the trial row below.
        changes.push_back({found->column, command});
    }
    // The dialog offers no table while the base device has no CLSID; neither do we.
    if (!config.deviceListEnabled())
        return refused(err,
                       config.settings.base_device[0]
                           ? "the base device \"" + std::string(config.settings.base_device) +
                                 "\" is not installed: its table cannot be changed"
                           : std::string("no base device is chosen (kl_config base-device NAME)"));

    // The row as it would be: a choice it could not play with is refused, as the panel
    // refuses it, and nothing of the command is stored.
    rate_config_t changed = config.settings.device_config[row];
    // row_refusal is asked only when the output or the mode is among the changes; a command that
    // sets just hold or converter goes through without that test.
    bool touches_output_or_mode = false;
    for (const change_t& change : changes) {
        menu_entry_t entry{};
        // Turns the command back into its menu entry, because the row holds the entry's code. The
        // code goes into the copy, so config is still untouched if the row is refused.
        menu_entry_for_command(change.column, change.command, &entry);
        *editable_field(changed, change.column) = entry.code;
        touches_output_or_mode |=
            change.column == column_output || change.column == column_dsd_mode;
    }
    const std::string refusal = touches_output_or_mode ? row_refusal(changed) : std::string();
    if (!refusal.empty()) return refused(err, refusal);

    // From here on changes go into config itself, through the same call for each pair. The first
    // one that is not taken ends the command before the row is printed.
    for (const change_t& change : changes)
        if (!config.finishCellClick(static_cast<size_t>(row), change.column, change.command))
            return notSaved(err);
    // Printed from config and not from the trial copy, so the user sees the row as the model now
    // holds it.
    out << tableLine(&config, static_cast<size_t>(row)) << "\n";
    warnHalfConversion(config.settings.device_config[row], err);
    return kl_config_ok;
}

int transition(asio_config_t& config, const std::string& value, std::ostream& out,
               std::ostream& err) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // Only a text that is a number to its last character is compared by value; "0.5s" is not, and
    // neither is an empty one.
    const bool numeric = !value.empty() && end && *end == '\0';
    int position = -1;
    std::string all;
    // The loop runs to the end even after a match, since it also gathers the list for the refusal;
    // the test on position keeps the first match. Text or value may match: "0.5" differs from the
    // text "0.50" but is the same number. The tolerance is tiny beside the steps between the
    // listed times.
    for (size_t i = 0; i < transition_count; ++i) {
        const transition_text_t text = transition_text(i);
        if (!all.empty()) all += " ";
        all += text.text;
        if (position < 0 &&
            (value == text.text || (numeric && std::fabs(seconds - transition_times[i]) < 1e-9)))
            position = static_cast<int>(i);
    }
    if (position < 0) return refused(err, value + " is no transition time (one of: " + all + ")");
    // The model takes the position in the list, not the seconds.
    if (!config.chooseTransition(position)) return notSaved(err);
    out << "transition: " << transition_text(static_cast<size_t>(position)).text << " s\n";
    return kl_config_ok;
}

int filter(asio_config_t& config, const std::string& value, std::ostream& out, std::ostream& err) {
    const filter_name_t* found = nullptr;
    for (const filter_name_t& f : kFilters)
        if (same_text_ignoring_case(f.name, value.c_str())) found = &f;
    if (!found)
        return refused(err, "\"" + value + "\" is no upsampling filter (one of: linear, sinc, steep)");
    // save_upsampling_filter takes no argument, so the field has to hold the new code before the
    // call.
    config.settings.upsampling_filter = found->code;
    if (!config.settings.save_upsampling_filter()) return notSaved(err);
    // Goes through filterName and not found->name, so that "steep" is answered with "sinc", as
    // show prints it.
    out << "upsampling filter: " << filterName(found->code) << "\n";
    return kl_config_ok;
}

// The table filled from what the base device takes, row by row with the reason.
int autoConfigure(asio_config_t& config, std::ostream& out, std::ostream& err) {
    // The two failures are told apart: when done is false the result brings its own reason, and
    // when saved is false the table was worked out but not stored.
    const asio_config_t::auto_result_t result = config.autoConfigure(nullptr);
    if (!result.done) return refused(err, result.refusal);
    if (!result.saved) return notSaved(err);
    out << "base device: " << config.settings.base_device << " (probed)\n";
    out << tableLine(nullptr, 0) << "\n";
    for (size_t r = 0; r < driver_settings_t::kRows; ++r)
        out << tableLine(&config, r) << "\n" << "           " << config.auto_why[r] << "\n";
    out << "upsampling filter: " << filterName(config.settings.upsampling_filter)
        << " (the steep filter)\n";
    return kl_config_ok;
}

#ifdef _WIN32
constexpr bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr bool isSeparator(char c) { return c == '/'; }
#endif

// A relative path would be taken relative to whichever host opens the driver later.
std::string absolutePath(const std::string& path) {
    // An empty path is how debug clears the file. With the current folder put in front, it would
    // become the name of that folder.
    if (path.empty()) return path;
#ifdef _WIN32
    const bool absolute = isSeparator(path[0]) || (path.size() > 1 && path[1] == ':');
    const char separator = '\\';
#else
    const bool absolute = path[0] == '/';
    const char separator = '/';
#endif
    if (absolute) return path;
    char cwd[4096];
    // If the current folder cannot be read, the path is passed on as it was given.
    if (!kl_getcwd(cwd, sizeof(cwd))) return path;
    std::string dir = cwd;
    // A root such as "/" already ends in a separator, and another one would give "//trace.txt".
    if (!dir.empty() && !isSeparator(dir.back())) dir += separator;
    return dir + path;
}

// The folder a file would be made in; a root keeps its separator ("/", "C:\").
std::string folderOf(const std::string& path) {
    size_t at = path.size();
    while (at > 0 && !isSeparator(path[at - 1])) --at;
    // A bare file name has no separator, so the file would be made in the current folder.
    if (at == 0) return ".";
    std::string folder = path.substr(0, at);
    // Trailing separators go because stat on Windows may not accept them. "/tmp/a.txt" gives
    // "/tmp/" and then "/tmp"; "/a.txt" stops at "/" by the length test, and "C:\a.txt" keeps
    // "C:\" because a colon stands before the separator.
    while (folder.size() > 1 && isSeparator(folder.back()) && folder[folder.size() - 2] != ':')
        folder.pop_back();
    return folder;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    // st is read only when stat succeeded, so a path that does not exist is simply no folder. The
    // mask is written out because S_ISDIR is missing from Microsoft's headers.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

// What the driver will do with these settings, when that is not what the user may expect:
// every mode but None writes into the file, and the driver makes the file, not its folder.
void warnDebugOutput(const driver_settings_t& s, std::ostream& err) {
    // With None the file setting has no effect, so neither an empty path nor a missing folder is
    // worth a warning.
    if (s.debug_mode == kDebugNone) return;
    const std::string mode = debug_mode_names[s.debug_mode];
    if (s.debug_file[0] == '\0') {
        warn(err, mode + " writes nothing without a file (kl_config debug " + mode + " FILE)");
        // Without a path there is no folder to examine; folderOf would answer "." and the second
        // check would be about the wrong place.
        return;
    }
    const std::string folder = folderOf(s.debug_file);
    if (!isFolder(folder))
        warn(err, "the folder " + folder + " does not exist: " + mode +
                      " writes nothing until it does (the driver makes the file, not its folder)");
}

// path is null when FILE was not given, and the stored file then stays. A pointer to an empty
// string is a request to clear it.
int debug(asio_config_t& config, const std::string& mode, const std::string* path,
          std::ostream& out, std::ostream& err) {
    int position = -1;
    std::string all;
    for (size_t i = 0; i < debug_mode_count; ++i) {
        if (!all.empty()) all += ", ";
        all += debug_mode_names[i];
        if (same_text_ignoring_case(debug_mode_names[i], mode.c_str()))
            position = static_cast<int>(i);
    }
    if (position < 0)
        return refused(err, "\"" + mode + "\" is no debug mode (one of: " + all + ")");
    std::string file;
    if (path) {
        file = absolutePath(*path);
        // Measured after the path was made absolute, since the folder in front counts too, and
        // before the mode is stored, so a path that is too long changes nothing. The size itself
        // is refused because the terminator needs the last byte.
        if (file.size() >= driver_settings_t::kTextSize)
            return refused(err, "the debug file's path is longer than 1023 bytes");
    }
    if (!config.chooseDebugMode(position)) return notSaved(err);
    if (path && !config.chooseDebugFile(file.c_str())) return notSaved(err);
    out << "debug: " << debug_mode_names[position] << "\n";
    out << "debug file: " << (config.settings.debug_file[0] ? config.settings.debug_file : "(none)")
        << "\n";
    // Judges the settings as they now stand, so a mode given without FILE is checked against the
    // file stored earlier.
    warnDebugOutput(config.settings, err);
    return kl_config_ok;
}

}  // namespace

int kl_config_run(const std::vector<std::string>& given, std::ostream& out, std::ostream& err) {
    // "help" and "/?" are what a Windows user tries first.
    std::vector<std::string> args = given;
    if (!args.empty() && (args[0] == "help" || args[0] == "/?")) args[0] = "--help";

    CLI::App app(kDescription, "kl_config");
    kl_cli::style(app);
    app.footer(kFooter);
    // Zero subcommands are let through here so that the empty command line gets this tool's own
    // "no command" message further down.
    app.require_subcommand(0, 1);
    CLI::App* show_cmd =
        kl_cli::command(app, "show",
                        "the base device, its device table, the transition time, the upsampling "
                        "filter and the debug output");
    CLI::App* devices_cmd =
        kl_cli::command(app, "devices", "the installed ASIO drivers that can be the base device");
    std::string name;
    CLI::App* base_cmd =
        kl_cli::command(app, "base-device",
                        "wrap the installed ASIO driver NAME; its own table is loaded (the "
                        "default rows when it has none); none: wrap nothing");
    base_cmd->add_option("NAME", name, "an installed ASIO driver, or none")->required();
    std::string rate;
    std::vector<std::string> pairs;
    CLI::App* set_cmd =
        kl_cli::command(app, "set",
                        "change the row of input rate RATE (44100 ... DSD512) of the base device's "
                        "table: output=, converter=, hold=, mode= (values below)");
    set_cmd->add_option("RATE", rate, "the row's input rate")->required();
    // A vector option takes one or more values, so several pairs can follow one rate and set
    // handles them as one change.
    set_cmd->add_option("KEY=VALUE", pairs, "output=, converter=, hold= or mode=")
        ->required()
        ->check(CLI::Validator(
            [](std::string& pair) {
                // To CLI11 an empty string means that the value is accepted, and other text is the
                // error. set relies on this check when it splits the pairs.
                return pair.find('=') == std::string::npos ? "\"" + pair + "\" is no key=value"
                                                           : std::string();
            },
            "", "key=value"));
    std::string seconds;
    CLI::App* transition_cmd = kl_cli::command(
        app, "transition",
        "one of 0.00 0.01 0.05 0.10 0.25 0.50 0.75 1.00 1.50 2.00 5.00 seconds of silence "
        "after a change of output");
    transition_cmd->add_option("SECONDS", seconds, "the transition time")->required();
    std::string filter_name;
    CLI::App* filter_cmd =
        kl_cli::command(app, "filter",
                        "how PCM is brought up to the modulator's rate: linear (interpolation) or "
                        "sinc (the steep filter, also called steep)");
    filter_cmd->add_option("FILTER", filter_name, "linear, sinc or steep")->required();
    CLI::App* auto_cmd = kl_cli::command(
        app, "auto",
        "probe the base device and fill its whole table with the best it takes, saying why "
        "for each row; turns the steep filter on (nothing else changes)");
    std::string mode, file;
    CLI::App* debug_cmd =
        kl_cli::command(app, "debug",
                        "None, Trace, Output or Trc+Out; FILE is the trace or capture file (made "
                        "absolute; \"\" clears it)");
    debug_cmd->add_option("MODE", mode, "None, Trace, Output or Trc+Out")->required();
    // The option is kept because its count is what separates a missing FILE from an empty one; the
    // string is empty in both cases.
    CLI::Option* file_opt = debug_cmd->add_option("FILE", file, "the trace or capture file");

    // A word that is no command would otherwise be reported as an unexpected argument.
    if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
        std::string commands;
        bool known = false;
        // Called with an empty filter, get_subcommands lists every registered command; called
        // without arguments, as below, it lists those found on the command line.
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (!commands.empty()) commands += ", ";
            commands += sub->get_name();
            known = known || sub->get_name() == args[0];
        }
        if (!known)
            return kl_cli::usageError(app, err,
                                      "unknown command \"" + args[0] + "\" (" + commands + ")");
    }
    const int parsed = kl_cli::parse(app, args, out, err);
    // A negative result means carry on. Zero or more is a finished run, such as printed help or a
    // usage error, and is already the exit code.
    if (parsed >= 0) return parsed;
    if (app.get_subcommands().empty()) return kl_cli::usageError(app, err, "no command");

    asio_config_t config;  // loads the settings, as the proxy does
    if (show_cmd->parsed()) return show(config, out);
    if (devices_cmd->parsed()) return devices(config, out);
    if (base_cmd->parsed()) return baseDevice(config, name, out, err);
    if (set_cmd->parsed()) return set(config, rate, pairs, out, err);
    if (transition_cmd->parsed()) return transition(config, seconds, out, err);
    if (filter_cmd->parsed()) return filter(config, filter_name, out, err);
    if (auto_cmd->parsed()) return autoConfigure(config, out, err);
    // At this point exactly one command was parsed and the others are ruled out, so it is debug. A
    // new command needs its own test above this line, or it would run as debug.
    return debug(config, mode, file_opt->count() ? &file : nullptr, out, err);
}
