// kl_config on the panel's model: a round trip of changes and show, and its errors.
#include "tools/config/kl_config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/asio_config.h"
#include "panel_fixture.h"

using namespace settings_test;

namespace {

const char kClsid[] = "{0CC0C0C0-1234-4321-ABCD-0123456789AB}";

struct result_t {
    int code;
    std::string out, err;
};

result_t run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = kl_config_run(args, out, err);
    return {code, out.str(), err.str()};
}

class KlConfig : public panel_fixture_t {};

TEST_F(KlConfig, ChangesAreSavedAsThePanelSavesThemAndShownWithItsTexts) {
    install("cli dev", kClsid);
    result_t r = run({"base-device", "CLI DEV"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "base device: cli dev\n");
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice").data, sz("cli dev"));

    r = run({"set", "44100", "output=DSD128", "converter=SDM type A", "hold=NONE", "mode=DoP"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "  44100    DSD128  SDM type A  NONE         DoP\n");
    ASSERT_EQ(run({"set", "dsd64", "mode=dsd", "output=dsd64"}).code, 0);
    ASSERT_EQ(run({"set", "96000", "converter=sdm type d", "hold=2x"}).code, 0);
    ASSERT_EQ(run({"set", "96000", "converter=-"}).code, 0);  // "-" stores 0
    ASSERT_EQ(run({"transition", "0.5"}).code, 0);
#ifdef _WIN32
    const std::string file = "C:\\kl\\trace.trc";
#else
    const std::string file = "/tmp/kl/trace.trc";
#endif
    r = run({"debug", "trc+out", file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "debug: Trc+Out\ndebug file: " + file + "\n");

    r = run({"show"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "base device: cli dev\n"
              "  Input    Output  Converter   Sample&Hold  DSD Mode\n"
              "  44100    DSD128  SDM type A  NONE         DoP\n"
              "  48000    -       -           -            -\n"
              "  88200    -       -           -            -\n"
              "  96000    -       -           2X           -\n"
              "  176400   -       -           -            -\n"
              "  192000   -       -           -            -\n"
              "  352800   -       -           -            -\n"
              "  384000   -       -           -            -\n"
              "  705600   -       -           -            -\n"
              "  1411200  -       -           -            -\n"
              "  DSD64    DSD64   -           -            DSD\n"
              "  DSD128   -       -           -            -\n"
              "  DSD256   -       -           -            -\n"
              "  DSD512   -       -           -            -\n"
              "transition: 0.50 s\n"
              "debug: Trc+Out\n"
              "debug file: " +
                  file + "\n");

    // What the proxy loads when a host next creates it.
    asio_config_t next;
    const rate_config_t row = next.settings.rowFor(44100);
    EXPECT_EQ(row.output_rate, 5644800);
    EXPECT_EQ(row.converter, 1);
    EXPECT_EQ(row.sample_hold, 1);
    EXPECT_EQ(row.dsd_mode, 2);
    EXPECT_EQ(next.settings.rowFor(2822400).dsd_mode, 1);
    EXPECT_EQ(next.settings.transition_time, 5);
    EXPECT_EQ(next.settings.debug_mode, 3);
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey("cli dev"), "BaseDeviceConfig").data.size(), 280u);

    r = run({"devices"});
    EXPECT_NE(r.out.find("* cli dev\n"), std::string::npos) << r.out;
}

TEST_F(KlConfig, ShowNamesWhatCannotBeUsed) {
    ASSERT_TRUE(putValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice", REG_SZ, sz("gone dev")));
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "TransitionTime", 12));
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "DebugMode", 7));
    const result_t r = run({"show"});
    ASSERT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("base device: gone dev (not installed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("transition: index 12 (not in the list; the proxy uses 0.00 s)"),
              std::string::npos);
    EXPECT_NE(r.out.find("debug: mode 7 (not in the list)"), std::string::npos);
    EXPECT_NE(r.out.find("debug file: (none)"), std::string::npos);
    // Its table cannot be changed, as the panel keeps the list disabled.
    const result_t set = run({"set", "44100", "mode=DoP"});
    EXPECT_EQ(set.code, 1);
    EXPECT_EQ(
        set.err,
        "kl_config: the base device \"gone dev\" is not installed: its table cannot be changed\n");
}

TEST_F(KlConfig, UnknownNamesAndValuesAreRefusedClearly) {
    const struct {
        std::vector<std::string> args;
        bool with_device;
        int code;
        std::string err;  // the first line
    } cases[] = {
        {{}, false, 2, "kl_config: no command"},
        {{"frobnicate"}, false, 2, "kl_config: unknown command \"frobnicate\""},
        {{"show", "x"}, false, 2, "kl_config: show takes no arguments"},
        {{"set"}, false, 2, "kl_config: set takes an input rate and key=value pairs"},
        {{"set", "44100"},
         false,
         2,
         "kl_config: set: give at least one of output=, converter=, hold=, mode="},
        {{"set", "44100", "mode"}, true, 2, "kl_config: set: \"mode\" is no key=value"},
        {{"set", "768000", "mode=DoP"},
         true,
         1,
         "kl_config: no row for input rate 768000 (rows: 44100 48000 88200 96000 176400 192000 "
         "352800 384000 705600 1411200 DSD64 DSD128 DSD256 DSD512)"},
        {{"set", "44100", "speed=1"},
         true,
         1,
         "kl_config: unknown setting \"speed\" (output, converter, hold, mode)"},
        {{"set", "44100", "output=DSD1024"},
         true,
         1,
         "kl_config: \"DSD1024\" is no output value (one of: -, DSD64, DSD128, DSD256, DSD512)"},
        {{"set", "44100", "converter=SDM type F"},
         true,
         1,
         "kl_config: \"SDM type F\" is no converter value (one of: -, \"SDM type A\", \"SDM type "
         "B\", "
         "\"SDM type C\", \"SDM type D\", \"SDM type E\")"},
        {{"set", "44100", "output=DSD64", "mode=bogus"},
         true,
         1,
         "kl_config: \"bogus\" is no mode value (one of: -, DSD, DoP, \"dCS AA\", \"exD AA/BB\")"},
        {{"set", "44100", "mode=DoP"},
         false,
         1,
         "kl_config: no base device is chosen (kl_config base-device NAME)"},
        {{"base-device"}, false, 2, "kl_config: base-device takes one NAME"},
        {{"base-device", "kestrel_link"},
         false,
         1,
         "kl_config: no installed ASIO driver is named \"kestrel_link\" ("},
        {{"base-device", "err dev2"},
         true,
         1,
         "kl_config: no installed ASIO driver is named \"err dev2\" ("},
        {{"transition", "0.3"},
         false,
         1,
         "kl_config: 0.3 is no transition time (one of: 0.00 0.01 0.05 0.10 0.25 0.50 0.75 1.00 "
         "1.50 2.00 5.00)"},
        {{"transition", "fast"}, false, 1, "kl_config: fast is no transition time (one of: 0.00"},
        {{"transition"}, false, 2, "kl_config: transition takes one value in seconds"},
        {{"debug", "Verbose"},
         false,
         1,
         "kl_config: \"Verbose\" is no debug mode (one of: None, Trace, Output, Trc+Out)"},
        {{"debug"}, false, 2, "kl_config: debug takes a MODE and an optional FILE"},
        {{"debug", "Trace", std::string(1100, 'f')},
         false,
         1,
         "kl_config: the debug file's path is longer than 1023 bytes"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.args) {
            label += "[";
            label += a.substr(0, 20);
            label += "]";
        }
        SCOPED_TRACE(label);
        resetRegistry();
        if (c.with_device) {
            install("err dev", kClsid);
            ASSERT_EQ(run({"base-device", "err dev"}).code, 0);
        }
        const result_t r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing of a refused command reaches the registry.
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey("err dev"), "BaseDeviceConfig").found);
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "TransitionTime").found);
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "DebugMode").found);
    }
}

TEST_F(KlConfig, HelpListsEveryCommand) {
    const result_t r = run({"--help"});
    ASSERT_EQ(r.code, 0);
    for (const char* command : {"  show ", "  devices ", "  base-device NAME ", "  set RATE ",
                                "  transition SECONDS ", "  debug MODE [FILE] ", "  --help "})
        EXPECT_NE(r.out.find(command), std::string::npos) << command;
}

}  // namespace
