// The command line of every tool: CLI11 underneath, one look of --help, one form of error
// ("tool: what is wrong", naming the option and the value, then where the help is) and exit
// code 2 for a command line that is not understood. A tool checks the meaning of its values
// itself where a wrong one is no usage error (kl_config: an unknown device is exit code 1).
#pragma once

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace kl_cli {

inline constexpr int kUsageError = 2;

// The help of the tools: commands listed with what they take ("set RATE KEY=VALUE..."), so
// the overview alone shows how to call each; value names instead of type names; every
// description wrapped to 80 columns beside its name.
class formatter_t : public CLI::Formatter {
  public:
    static constexpr size_t kColumn = 26, kWidth = 80;

    formatter_t() {
        column_width(kColumn);
        label("Usage", "usage");
        label("SUBCOMMAND", "COMMAND");
        label("Positionals", "arguments");
    }

    // The words of text wrapped at kWidth, the lines after the first indented by indent
    // columns; at is where the first line starts.
    static std::string wrapped(const std::string& text, size_t at, size_t indent) {
        std::string out;
        std::istringstream words(text);
        bool first = true;
        for (std::string word; words >> word; first = false) {
            if (!first && at + 1 + word.size() > kWidth) {
                out += "\n" + std::string(indent, ' ');
                at = indent;
            } else if (!first) {
                out += " ";
                ++at;
            }
            out += word;
            at += word.size();
        }
        return out;
    }

    // "  name      description", the description's lines indented to kColumn; a name too
    // wide for its column puts the description below.
    static std::string entry(const std::string& name, const std::string& description) {
        std::string out = "  " + name;
        if (description.empty()) return out + "\n";
        if (out.size() + 1 > kColumn) out += "\n" + std::string(kColumn, ' ');
        else out += std::string(kColumn - out.size(), ' ');
        return out + wrapped(description, kColumn, kColumn) + "\n";
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string text = app->get_description();
        if (text.empty()) return text;
        std::string out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) out += wrapped(line, 0, 0) + "\n";
        return out;
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        std::string name = sub->get_name();
        for (const CLI::Option* opt :
             sub->get_options([](const CLI::Option* o) { return o->get_positional(); }))
            name += " " + make_option_usage(opt);
        return entry(name, sub->get_description());
    }

    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        return entry(make_option_name(opt, is_positional) + make_option_opts(opt),
                     make_option_desc(opt));
    }

    // The value's name alone ("--rate HZ", "--wav FILE"); defaults are in the descriptions.
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_positional() || opt->get_type_size() == 0) return std::string();
        std::string text = " " + opt->get_type_name();
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
        return text;
    }
};

// A command of a program, listed among its commands.
inline CLI::App* command(CLI::App& app, const std::string& name, const std::string& what) {
    CLI::App* sub = app.add_subcommand(name, what);
    sub->group("commands");
    sub->set_help_flag("-h,--help", "this text");
    return sub;
}

// An app in the tools' style: our help layout; an option given twice takes the last value,
// as the tools' own parsers always did.
inline void style(CLI::App& app) {
    app.formatter(std::make_shared<formatter_t>());
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group("options");
    app.set_help_flag("-h,--help", "this text");
}

// A finite number within [lo, hi]: "--rate: 5 is not within 8000 to 768000".
inline CLI::Validator within(double lo, double hi) {
    const auto text = [](double v) {
        char digits[32];
        std::snprintf(digits, sizeof(digits), "%.15g", v);
        return std::string(digits);
    };
    const std::string range = text(lo) + " to " + text(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& value) -> std::string {
            double v = 0;
            if (!CLI::detail::lexical_cast(value, v) || !std::isfinite(v))
                return value + " is not a number";
            if (v < lo || v > hi) return value + " is not within " + range;
            return std::string();
        },
        "", "within");
}

// "kl_config set" for the set command of kl_config: the program and the commands given.
inline std::string commandPath(const CLI::App& app) {
    std::string path = app.get_name();
    for (const CLI::App* up = app.get_parent(); up; up = up->get_parent())
        path = up->get_name() + " " + path;
    return path;
}

inline const CLI::App& root(const CLI::App& app) {
    const CLI::App* top = &app;
    while (top->get_parent()) top = top->get_parent();
    return *top;
}

// The one form of a usage error; returns its exit code.
inline int usageError(const CLI::App& app, std::ostream& err, const std::string& what) {
    err << commandPath(app) << ": " << what << "\n(" << root(app).get_name()
        << " --help shows the usage)\n";
    return kUsageError;
}

// The command the parser had come to: the last one given, or the program.
inline const CLI::App& reached(const CLI::App& app) {
    const CLI::App* at = &app;
    for (;;) {
        const std::vector<CLI::App*> given = at->get_subcommands();
        if (given.empty()) return *at;
        at = given.back();
    }
}

// Parses args (without the program's name). Returns -1 when the program goes on; otherwise
// its exit code, after the help went to out (0) or the error to err (kUsageError).
inline int parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 pops from the back
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ExtrasError& e) {
        // CLI11 names them last to first; the command line's order reads better.
        const CLI::App& at = reached(app);
        const std::vector<std::string> extras = at.remaining();
        if (extras.empty()) return usageError(at, err, e.what());
        std::string what = extras.size() == 1 ? "The following argument was not expected:"
                                              : "The following arguments were not expected:";
        for (const std::string& extra : extras) what += " " + extra;
        return usageError(at, err, what);
    } catch (const CLI::ParseError& e) {
        return usageError(reached(app), err, e.what());
    }
    return -1;
}

inline int parse(CLI::App& app, int argc, char** argv) {
    return parse(app, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}

}  // namespace kl_cli
