#include "tools/config/kl_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/asio_config.h"

#ifdef _WIN32
#include <direct.h>
#define kl_getcwd _getcwd
#else
#include <unistd.h>
#define kl_getcwd getcwd
#endif

namespace {

const char kHelp[] =
    "usage: kl_config <command> [arguments]\n"
    "Shows and changes kestrel_link's settings as its control panel does; each change is\n"
    "saved at once.\n"
    "\n"
    "commands:\n"
    "  show                           the base device, its device table, the transition time\n"
    "                                 and the debug output\n"
    "  devices                        the installed ASIO drivers that can be the base device\n"
    "  base-device NAME               wrap the installed ASIO driver NAME; its own table is\n"
    "                                 loaded (the default rows when it has none)\n"
    "  set RATE [output=V] [converter=V] [hold=V] [mode=V]\n"
    "                                 change the row of input rate RATE (44100 ... DSD512)\n"
    "                                 of the base device's table\n"
    "      output:    - DSD64 DSD128 DSD256 DSD512 DSD1024 (DSD1024 only with mode=DSD or -:\n"
    "                 DoP and the marker schemes carry DSD up to DSD512)\n"
    "      converter: - \"SDM type A\" \"SDM type B\" \"SDM type C\" \"SDM type D\"\n"
    "      hold:      - NONE 8X 4X 2X\n"
    "      mode:      - DSD DoP \"dCS AA\" \"exD AA/BB\"\n"
    "  transition SECONDS             one of 0.00 0.01 0.05 0.10 0.25 0.50 0.75 1.00 1.50\n"
    "                                 2.00 5.00\n"
    "  debug MODE [FILE]              None, Trace, Output or Trc+Out; FILE is the trace or\n"
    "                                 capture file (made absolute; \"\" clears it)\n"
    "  --help                         this text\n"
    "\n"
    "Names and values ignore letter case. The base device, transition time and debug output\n"
    "apply when a host next opens the driver; the device table at the next stream set-up.\n"
    "Exit status: 0 done, 1 unknown name or value or a change not saved, 2 usage.\n";

int usage(std::ostream& err, const std::string& what) {
    err << "kl_config: " << what << "\n(kl_config --help lists the commands)\n";
    return kl_config_usage;
}

int refused(std::ostream& err, const std::string& what) {
    err << "kl_config: " << what << "\n";
    return kl_config_refused;
}

int notSaved(std::ostream& err) { return refused(err, "the registry did not take the change"); }

// The set keys and the device list columns they change.
struct set_key_t {
    const char* name;
    int column;
};
constexpr set_key_t kSetKeys[] = {{"output", column_output},
                                  {"converter", column_converter},
                                  {"hold", column_sample_hold},
                                  {"mode", column_dsd_mode}};

std::string choicesOf(int column) {
    std::string text;
    const menu_table_t menu = column_menu(column);
    for (size_t i = 0; i < menu.count; ++i) {
        const std::string entry = menu.entries[i].text;
        if (!text.empty()) text += ", ";
        text += entry.find(' ') == std::string::npos ? entry : "\"" + entry + "\"";
    }
    return text;
}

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
    const bool numeric = !text.empty() && end && *end == '\0';
    for (size_t i = 0; i < driver_settings_t::kRows; ++i) {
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
        size_t width = c == column_input ? std::strlen("1411200") : 0;
        width = std::max(width, std::strlen(device_columns[c].title));
        const menu_table_t menu = column_menu(c);
        for (size_t i = 0; i < menu.count; ++i)
            width = std::max(width, std::strlen(menu.entries[i].text));
        const std::string text = config ? config->cellText(row, c) : device_columns[c].title;
        line += "  " + text;
        if (text.size() < width) line += std::string(width - text.size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

int show(asio_config_t& config, std::ostream& out) {
    const driver_settings_t& s = config.settings;
    out << "base device: ";
    if (s.base_device[0] == '\0') out << "(none)\n";
    else if (!config.deviceListEnabled())
        out << s.base_device << " (not installed or without a CLSID: the proxy cannot open it)\n";
    else out << s.base_device << "\n";

    out << tableLine(nullptr, 0) << "\n";
    for (size_t r = 0; r < driver_settings_t::kRows; ++r) out << tableLine(&config, r) << "\n";

    const int transition = config.transitionSelection();
    out << "transition: ";
    if (transition >= 0) out << transition_text(static_cast<size_t>(transition)).text << " s\n";
    else
        out << "index " << s.transition_time << " (not in the list; the proxy uses "
            << transition_text(0).text << " s)\n";
    const int mode = config.debugModeSelection();
    out << "debug: ";
    if (mode >= 0) out << debug_mode_names[mode] << "\n";
    else out << "mode " << s.debug_mode << " (not in the list)\n";
    out << "debug file: " << (s.debug_file[0] ? s.debug_file : "(none)") << "\n";
    return kl_config_ok;
}

int devices(asio_config_t& config, std::ostream& out) {
    for (const std::string& name : config.installedDevices()) {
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
    return text.empty() ? "none is installed" : "installed: " + text;
}

int baseDevice(asio_config_t& config, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
    if (args.size() != 2) return usage(err, "base-device takes one NAME");
    // The name as the registry spells it, like the entry picked from the panel's list.
    std::string found;
    for (const std::string& name : config.installedDevices())
        if (same_text_ignoring_case(name.c_str(), args[1].c_str())) found = name;
    if (found.empty())
        return refused(err, "no installed ASIO driver is named \"" + args[1] + "\" (" +
                                installedList(config) + ")");
    if (!config.chooseBaseDevice(found.c_str())) return notSaved(err);
    out << "base device: " << found << "\n";
    if (!config.deviceListEnabled())
        err << "kl_config: warning: \"" << found
            << "\" has no readable CLSID: the proxy cannot open it and its table stays locked\n";
    return kl_config_ok;
}

int set(asio_config_t& config, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
    if (args.size() < 2) return usage(err, "set takes an input rate and key=value pairs");
    if (args.size() < 3)
        return usage(err, "set: give at least one of output=, converter=, hold=, mode=");
    const int row = rowOf(args[1]);
    if (row < 0)
        return refused(err, "no row for input rate " + args[1] + " (rows: " + rowRates() + ")");

    // Everything is checked before anything changes, so a typo in the last pair does not
    // leave the first ones saved.
    struct change_t {
        int column;
        unsigned command;
    };
    std::vector<change_t> changes;
    for (size_t i = 2; i < args.size(); ++i) {
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos) return usage(err, "set: \"" + args[i] + "\" is no key=value");
        const std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
        const set_key_t* found = nullptr;
        for (const set_key_t& k : kSetKeys)
            if (same_text_ignoring_case(k.name, key.c_str())) found = &k;
        if (!found)
            return refused(err, "unknown setting \"" + key + "\" (output, converter, hold, mode)");
        const unsigned command = menu_command_for_text(found->column, value.c_str());
        if (command == 0)
            return refused(err, "\"" + value + "\" is no " + found->name +
                                    " value (one of: " + choicesOf(found->column) + ")");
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
    bool touches_output_or_mode = false;
    for (const change_t& change : changes) {
        menu_entry_t entry{};
        menu_entry_for_command(change.column, change.command, &entry);
        *editable_field(changed, change.column) = entry.code;
        touches_output_or_mode |=
            change.column == column_output || change.column == column_dsd_mode;
    }
    const std::string refusal = touches_output_or_mode ? row_refusal(changed) : std::string();
    if (!refusal.empty()) return refused(err, refusal);

    for (const change_t& change : changes)
        if (!config.finishCellClick(static_cast<size_t>(row), change.column, change.command))
            return notSaved(err);
    out << tableLine(&config, static_cast<size_t>(row)) << "\n";
    return kl_config_ok;
}

int transition(asio_config_t& config, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
    if (args.size() != 2) return usage(err, "transition takes one value in seconds");
    const std::string& value = args[1];
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    const bool numeric = !value.empty() && end && *end == '\0';
    int position = -1;
    std::string all;
    for (size_t i = 0; i < transition_count; ++i) {
        const transition_text_t text = transition_text(i);
        if (!all.empty()) all += " ";
        all += text.text;
        if (position < 0 &&
            (value == text.text || (numeric && std::fabs(seconds - transition_times[i]) < 1e-9)))
            position = static_cast<int>(i);
    }
    if (position < 0) return refused(err, value + " is no transition time (one of: " + all + ")");
    if (!config.chooseTransition(position)) return notSaved(err);
    out << "transition: " << transition_text(static_cast<size_t>(position)).text << " s\n";
    return kl_config_ok;
}

// A relative path would be taken relative to whichever host opens the driver later.
std::string absolutePath(const std::string& path) {
    if (path.empty()) return path;
#ifdef _WIN32
    const bool absolute = path[0] == '\\' || path[0] == '/' || (path.size() > 1 && path[1] == ':');
    const char separator = '\\';
#else
    const bool absolute = path[0] == '/';
    const char separator = '/';
#endif
    if (absolute) return path;
    char cwd[4096];
    if (!kl_getcwd(cwd, sizeof(cwd))) return path;
    std::string dir = cwd;
    if (!dir.empty() && dir.back() != separator && dir.back() != '/') dir += separator;
    return dir + path;
}

int debug(asio_config_t& config, const std::vector<std::string>& args, std::ostream& out,
          std::ostream& err) {
    if (args.size() < 2 || args.size() > 3)
        return usage(err, "debug takes a MODE and an optional FILE");
    int position = -1;
    std::string all;
    for (size_t i = 0; i < debug_mode_count; ++i) {
        if (!all.empty()) all += ", ";
        all += debug_mode_names[i];
        if (same_text_ignoring_case(debug_mode_names[i], args[1].c_str()))
            position = static_cast<int>(i);
    }
    if (position < 0)
        return refused(err, "\"" + args[1] + "\" is no debug mode (one of: " + all + ")");
    std::string file;
    if (args.size() == 3) {
        file = absolutePath(args[2]);
        if (file.size() >= driver_settings_t::kTextSize)
            return refused(err, "the debug file's path is longer than 1023 bytes");
    }
    if (!config.chooseDebugMode(position)) return notSaved(err);
    if (args.size() == 3 && !config.chooseDebugFile(file.c_str())) return notSaved(err);
    out << "debug: " << debug_mode_names[position] << "\n";
    out << "debug file: " << (config.settings.debug_file[0] ? config.settings.debug_file : "(none)")
        << "\n";
    return kl_config_ok;
}

}  // namespace

int kl_config_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usage(err, "no command");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help" || command == "/?") {
        out << kHelp;
        return kl_config_ok;
    }
    const bool known = command == "show" || command == "devices" || command == "base-device" ||
                       command == "set" || command == "transition" || command == "debug";
    if (!known) return usage(err, "unknown command \"" + command + "\"");
    if ((command == "show" || command == "devices") && args.size() != 1)
        return usage(err, command + " takes no arguments");

    asio_config_t config;  // loads the settings, as the proxy does
    if (command == "show") return show(config, out);
    if (command == "devices") return devices(config, out);
    if (command == "base-device") return baseDevice(config, args, out, err);
    if (command == "set") return set(config, args, out, err);
    if (command == "transition") return transition(config, args, out, err);
    return debug(config, args, out, err);
}
