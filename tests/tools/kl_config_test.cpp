// kl_config on the panel's model: a round trip of changes and show, and its errors.
#include "tools/config/kl_config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "config/asio_config.h"
#include "panel_fixture.h"
#include "platform/platform.h"
#include "tools/vdac/vdac_api.h"
#include "tools/vdac/vdac_module.h"

using namespace settings_test;

namespace {

// The class id for devices that need an entry in the driver list and nothing behind it.
// AutoTakesTheOpenDevicesProbe depends on its having no class: creating the device there has to
// fail.
const char kClsid[] = "{0CC0C0C0-1234-4321-ABCD-0123456789AB}";

// What one command left behind. The code is 0 for done, also with a warning, 1 for a value or
// state the tool refuses, and 2 for a command line it cannot parse. The two streams are kept apart
// because a refused command has to leave out empty.
struct result_t {
    int code;
    std::string out, err;
};

// Calls the command in this process with string streams in place of the console, so a test can
// prepare the registry before it and read the stored values after it. args starts with the command
// itself, without a program name.
result_t run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = kl_config_run(args, out, err);
    return {code, out.str(), err.str()};
}

// Adds nothing to panel_fixture_t; it names the suite and is the base that KlConfigAuto extends.
class KlConfig : public panel_fixture_t {};

// One long session in which the steps build on each other: the commands change the stored
// settings, show prints them as a whole, and a newly made asio_config_t reads them back as codes.
// A step added before show changes the expected table below.
TEST_F(KlConfig, ChangesAreSavedAsThePanelSavesThemAndShownWithItsTexts) {
    install("cli dev", kClsid);
    // The name is matched without regard to case, but the installed spelling is what gets printed
    // and stored.
    result_t r = run({"base-device", "CLI DEV"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "base device: cli dev\n");
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice").data, sz("cli dev"));

    // The reply is the changed row as show prints it: input, output, converter, hold and mode.
    // "NONE" for hold is a stored choice with code 1, not the same as "-", which stands for 0.
    r = run({"set", "44100", "output=DSD128", "converter=SDM type A", "hold=NONE", "mode=DoP"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "  44100    DSD128   SDM type A  NONE         DoP\n");
    ASSERT_EQ(run({"set", "dsd64", "mode=dsd", "output=dsd64"}).code, 0);
    // set changes just the columns it names. The next command takes the converter away again, and
    // the 96000 row in show keeps its 2X from here, printed in the list's spelling and not as
    // typed.
    ASSERT_EQ(run({"set", "96000", "converter=sdm type d", "hold=2x"}).code, 0);
    ASSERT_EQ(run({"set", "96000", "converter=-"}).code, 0);  // "-" stores 0
    ASSERT_EQ(run({"transition", "0.5"}).code, 0);
#ifdef _WIN32
    const std::string file = "C:\\kl\\trace.trc";
#else
    // The folder need not exist: a missing one brings a warning on stderr and still code 0, so
    // this test looks at the code and at out.
    const std::string file = "/tmp/kl/trace.trc";
#endif
    r = run({"debug", "trc+out", file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "debug: Trc+Out\ndebug file: " + file + "\n");

    r = run({"show"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Compared to the last character, so column widths, row order and the "-" of unset cells are
    // part of what is tested. The ten PCM rows come first and the four DSD rows after them, the
    // same order in which the table is indexed.
    EXPECT_EQ(r.out,
              "base device: cli dev\n"
              "  Input    Output   Converter   Sample&Hold  DSD Mode\n"
              "  44100    DSD128   SDM type A  NONE         DoP\n"
              "  48000    -        -           -            -\n"
              "  88200    -        -           -            -\n"
              "  96000    -        -           2X           -\n"
              "  176400   -        -           -            -\n"
              "  192000   -        -           -            -\n"
              "  352800   -        -           -            -\n"
              "  384000   -        -           -            -\n"
              "  705600   -        -           -            -\n"
              "  1411200  -        -           -            -\n"
              "  DSD64    DSD64    -           -            DSD\n"
              "  DSD128   -        -           -            -\n"
              "  DSD256   -        -           -            -\n"
              "  DSD512   -        -           -            -\n"
              "transition: 0.50 s\n"
              "upsampling filter: linear\n"
              "debug: Trc+Out\n"
              "debug file: " +
                  file + "\n");

    // What the proxy loads when a host next creates it.
    asio_config_t next;
    // Rows are looked up by input rate in Hz. DSD128 is 128 * 44100 = 5644800; "SDM type A",
    // "NONE" and "DoP" come back as the codes 1, 1 and 2.
    const rate_config_t row = next.settings.rowFor(44100);
    EXPECT_EQ(row.output_rate, 5644800);
    EXPECT_EQ(row.converter, 1);
    EXPECT_EQ(row.sample_hold, 1);
    EXPECT_EQ(row.dsd_mode, 2);
    // 2822400 is 64 * 44100, the rate of the DSD64 row, which was set with lower-case texts;
    // native DSD has code 1 and DoP code 2.
    EXPECT_EQ(next.settings.rowFor(2822400).dsd_mode, 1);
    // The stored number is the place in the list of times, counted from 0: 0.00, 0.01, 0.05, 0.10,
    // 0.25, 0.50 puts 0.50 at 5. The debug mode works alike: None, Trace, Output, Trc+Out puts the
    // last at 3.
    EXPECT_EQ(next.settings.transition_time, 5);
    EXPECT_EQ(next.settings.debug_mode, 3);
    // The table is one binary value under the device's own key. 280 bytes over 14 rows are 20 for
    // each, so a row layout of another size fails here.
    EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey("cli dev"), "BaseDeviceConfig").data.size(), 280u);

    r = run({"devices"});
    // The star marks the chosen device in the list.
    EXPECT_NE(r.out.find("* cli dev\n"), std::string::npos) << r.out;
}

// The values are put into the registry directly, because the tool itself refuses to store them.
// show still ends with 0: a missing device or a bad number is something to report, while set on
// the same state is refused with 1.
TEST_F(KlConfig, ShowNamesWhatCannotBeUsed) {
    ASSERT_TRUE(putValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice", REG_SZ, sz("gone dev")));
    // The list has eleven times, so 10 is the last valid place and 12 lies outside; likewise 7
    // lies beyond the four debug modes, whose last is 3.
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "TransitionTime", 12));
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "DebugMode", 7));
    const result_t r = run({"show"});
    ASSERT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("base device: gone dev (not installed"), std::string::npos) << r.out;
    // Stored values outside the lists are not taken: the proxy and the tool read the defaults.
    EXPECT_NE(r.out.find("transition: 0.00 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("debug: None\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("debug file: (none)"), std::string::npos);
    // Its table cannot be changed, as the panel keeps the list disabled.
    const result_t set = run({"set", "44100", "mode=DoP"});
    EXPECT_EQ(set.code, 1);
    EXPECT_EQ(
        set.err,
        "kl_config: the base device \"gone dev\" is not installed: its table cannot be changed\n");
}

// A table of refused command lines. Each case runs on an emptied registry and has to give its code
// and message, print nothing on out and store nothing, so cases can be added or moved without
// touching their neighbours.
TEST_F(KlConfig, UnknownNamesAndValuesAreRefusedClearly) {
    const struct {
        std::vector<std::string> args;
        // Installs and chooses "err dev" first. A set with a bad value needs it: with no device
        // chosen, set is refused for that reason and the message about the value does not appear.
        bool with_device;
        int code;
        std::string err;  // the first line
    } cases[] = {
        {{}, false, 2, "kl_config: no command"},
        {{"frobnicate"}, false, 2, "kl_config: unknown command \"frobnicate\" (show, devices,"},
        {{"show", "x"}, false, 2, "kl_config show: The following argument was not expected: x"},
        {{"devices", "--all"},
         false,
         2,
         "kl_config devices: The following argument was not expected: --all"},
        {{"set"}, false, 2, "kl_config set: RATE is required"},
        {{"set", "44100"}, false, 2, "kl_config set: KEY=VALUE is required"},
        {{"set", "44100", "output=DSD64", "mode"},
         true,
         2,
         "kl_config set: KEY=VALUE: \"mode\" is no key=value"},
        {{"set", "768000", "mode=DoP"},
         true,
         1,
         "kl_config: no row for input rate 768000 (rows: 44100 48000 88200 96000 176400 192000 "
         "352800 384000 705600 1411200 DSD64 DSD128 DSD256 DSD512)"},
        {{"set", "44100", "speed=1"},
         true,
         1,
         "kl_config: unknown setting \"speed\" (output, converter, hold, mode)"},
        {{"set", "44100", "output=DSD2048"},
         true,
         1,
         "kl_config: \"DSD2048\" is no output value (one of: -, DSD64, DSD128, DSD256, DSD512, "
         "DSD1024)"},
        {{"set", "44100", "output=DSD1024", "mode=DoP"},
         true,
         1,
         "kl_config: DSD1024 has no DoP container: DoP carries DSD up to DSD512; DSD1024 plays "
         "only as native DSD (DSD Mode \"DSD\")"},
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
        {{"base-device"}, false, 2, "kl_config base-device: NAME is required"},
        {{"base-device", "a", "b"},
         false,
         2,
         "kl_config base-device: The following argument was not expected: b"},
        {{"base-device", "kestrel_link"},
         true,
         1,
         "kl_config: kestrel_link cannot wrap itself: choose the DAC's own ASIO driver "
         "(installed: err dev"},  // a shared Wine prefix may list more drivers
        {{"base-device", "KESTREL_LINK"}, false, 1, "kl_config: kestrel_link cannot wrap itself"},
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
        {{"transition"}, false, 2, "kl_config transition: SECONDS is required"},
        {{"debug", "Verbose"},
         false,
         1,
         "kl_config: \"Verbose\" is no debug mode (one of: None, Trace, Output, Trc+Out)"},
        {{"debug"}, false, 2, "kl_config debug: MODE is required"},
        {{"debug", "Trace", "a", "b"},
         false,
         2,
         "kl_config debug: The following argument was not expected: b"},
        {{"filter", "cubic"},
         false,
         1,
         "kl_config: \"cubic\" is no upsampling filter (one of: linear, sinc, steep)"},
        {{"filter"}, false, 2, "kl_config filter: FILTER is required"},
        {{"set", "44100", "converter=F"},
         true,
         1,
         "kl_config: \"F\" is no converter value (one of: -, \"SDM type A\""},
        {{"auto"}, false, 1, "kl_config: no base device is chosen: nothing to probe"},
        {{"--frobnicate"},
         false,
         2,
         "kl_config: The following argument was not expected: --frobnicate"},
        {{"debug", "Trace", std::string(1100, 'f')},
         false,
         1,
         "kl_config: the debug file's path is longer than 1023 bytes"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.args) {
            // Cut to 20 characters so that the 1100-byte path of the last case does not flood the
            // trace. The brackets keep an empty argument or one with spaces readable.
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
        // Compares just as much as the case spells out, so an entry may stop before text that
        // varies, such as the list of installed drivers. An entry cut short therefore also tests
        // less.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing of a refused command reaches the registry.
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey("err dev"), "BaseDeviceConfig").found);
        // Choosing the device in the setup above stores none of these four values, so one found
        // here could come only from the refused command.
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "TransitionTime").found);
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "DebugMode").found);
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "UpsamplingFilter").found);
        // A usage error says where the help is.
        if (c.code == 2) {
            // The leading line break demands that the hint stands on a line of its own after the
            // message.
            EXPECT_NE(r.err.find("\n(kl_config --help shows the usage)\n"), std::string::npos)
                << r.err;
        }
    }
}

// DSD1024 plays only as native DSD: a command that would leave a row packed at DSD1024 is
// refused whole, whatever order its pairs come in; one that mends the row is taken.
TEST_F(KlConfig, Dsd1024OnlyWhereItCanPlay) {
    // Each step starts from the row the step before left, so their order matters: packed at
    // DSD512, then native at DSD1024, then a refused change, then a packed row again.
    install("cli dev", kClsid);
    ASSERT_EQ(run({"base-device", "cli dev"}).code, 0);
    // DSD512 is the highest rate DoP carries, so this row is still valid and one step up in output
    // alone would not be.
    ASSERT_EQ(run({"set", "44100", "output=DSD512", "mode=DoP", "converter=SDM type A"}).code, 0);
    // The output comes first while the row still holds DoP. Checking after each pair would refuse
    // this at the halfway state; the command passes because the check sees the row with both pairs
    // applied.
    result_t r = run({"set", "44100", "output=DSD1024", "mode=DSD"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("DSD1024"), std::string::npos) << r.out;
    // The pair names no output, yet the row still holds DSD1024 and "dCS AA" is a packed mode too,
    // so the command is refused on what the row would become.
    r = run({"set", "44100", "mode=dCS AA"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("DSD1024 has no DoP container"), std::string::npos) << r.err;
    // The opposite order: DoP is named while DSD1024 is still in the row, and the output after it
    // brings the row back into range. 11289600 below is 256 * 44100.
    r = run({"set", "44100", "mode=DoP", "output=DSD256"});
    ASSERT_EQ(r.code, 0) << r.err;
    asio_config_t next;
    const rate_config_t row = next.settings.rowFor(44100);
    EXPECT_EQ(row.output_rate, 11289600);
    EXPECT_EQ(row.dsd_mode, 2);
}

TEST_F(KlConfig, HelpListsEveryCommand) {
    const result_t r = run({"--help"});
    ASSERT_EQ(r.code, 0);
    // The blanks around a command tie the match to its entry in the list; a bare "set" or "show"
    // could be met inside some other sentence of the help.
    for (const char* command :
         {"usage: kl_config", "  show ", "  devices ", "  base-device NAME ", "  set RATE ",
          "  transition SECONDS ", "  debug MODE [FILE] ", "  filter FILTER ", "  auto ", "  -h,--help ",
          "or A B C D E", "or sinc (steep is the same filter)"})
        EXPECT_NE(r.out.find(command), std::string::npos) << command;
}

// A row with an output rate but no converter (or the other way round) plays as it comes;
// the command says so on stderr and still saves what was asked.
TEST_F(KlConfig, HalfAConversionIsSavedWithAWarning) {
    // A conversion needs both an output rate and a converter. The cases give one without the
    // other, in PCM and DSD rows, and then the rows that need no warning. Either way the code is 0
    // and the table is saved.
    const struct {
        std::vector<std::string> args;
        std::string warning;  // empty: none
    } cases[] = {
        {{"set", "48000", "output=DSD128"},
         "kl_config: warning: the 48000 row converts nothing: output DSD128 needs a converter "
         "(converter= \"SDM type A\", \"SDM type B\", \"SDM type C\", \"SDM type D\", "
         "\"SDM type E\")\n"},
        {{"set", "48000", "output=DSD128", "converter=-", "mode=DoP"},
         "kl_config: warning: the 48000 row converts nothing: output DSD128 needs a converter"},
        {{"set", "44100", "converter=SDM type B"},
         "kl_config: warning: the 44100 row converts nothing: converter SDM type B needs an "
         "output rate (output= DSD64, DSD128, DSD256, DSD512, DSD1024)\n"},
        {{"set", "DSD64", "output=DSD128", "mode=DoP"},
         "kl_config: warning: the DSD64 row converts nothing: output DSD128 needs a converter"},
        // A DSD row put out at its own rate needs no converter; neither does a row left alone.
        {{"set", "DSD64", "output=DSD64", "mode=DoP"}, ""},
        {{"set", "DSD64", "output=-", "converter=-", "hold=-", "mode=DoP"}, ""},
        {{"set", "48000", "output=DSD128", "converter=SDM type A"}, ""},
        {{"set", "48000", "hold=2X"}, ""},
    };
    for (const auto& c : cases) {
        // Reads two arguments after the command, so a case added here needs at least three entries
        // in args.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        resetRegistry();
        install("warn dev", kClsid);
        ASSERT_EQ(run({"base-device", "warn dev"}).code, 0);
        const result_t r = run(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        // The empty case needs its own check: comparing the first zero characters would accept
        // whatever warning was printed.
        if (c.warning.empty()) EXPECT_EQ(r.err, "");
        else EXPECT_EQ(r.err.substr(0, c.warning.size()), c.warning) << r.err;
        EXPECT_TRUE(getValue(HKEY_CURRENT_USER, ownKey("warn dev"), "BaseDeviceConfig").found);
    }
    // The warning looks at the whole row: the converter given later makes it convert.
    ASSERT_EQ(run({"set", "48000", "output=DSD128"}).code, 0);
    // Goes on with the registry of the loop's last case, where "warn dev" is still chosen. The
    // command names just the converter, and no warning comes because the output of the command
    // before is already in the row.
    const result_t r = run({"set", "48000", "converter=SDM type C"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

// Every mode but None writes into the file, which the driver makes but not its folder.
TEST_F(KlConfig, DebugOutputThatWritesNothingIsSavedWithAWarning) {
    // TempDir ends with a separator and its folder exists, so here names a file that could be
    // made, while gone adds a folder that is not there.
    const std::string dir = ::testing::TempDir();
#ifdef _WIN32
    const std::string gone = dir + "kl_config_no_such_folder\\trace.trc";
#else
    // The expected warning gets the folder by cutting the last 10 characters, the separator and
    // "trace.trc", off this path. Another file name needs another number there.
    const std::string gone = dir + "kl_config_no_such_folder/trace.trc";
#endif
    const std::string here = dir + "kl_config_trace.trc";
    // The mode and the file are judged together: no file or an empty one, a file in a missing
    // folder, and a usable one. With None nothing is to be written, so even the missing folder
    // passes without a word.
    const struct {
        std::vector<std::string> args;
        std::string warning;  // empty: none
    } cases[] = {
        {{"debug", "Trace"},
         "kl_config: warning: Trace writes nothing without a file (kl_config debug Trace FILE)\n"},
        {{"debug", "Output", ""}, "kl_config: warning: Output writes nothing without a file"},
        {{"debug", "trc+out", gone},
         "kl_config: warning: the folder " + gone.substr(0, gone.size() - 10) +
             " does not exist: Trc+Out writes nothing until it does"},
        {{"debug", "Trace", here}, ""},
        {{"debug", "None"}, ""},
        {{"debug", "None", gone}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        resetRegistry();
        const result_t r = run(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        if (c.warning.empty()) EXPECT_EQ(r.err, "");
        else EXPECT_EQ(r.err.substr(0, c.warning.size()), c.warning) << r.err;
        // Holds for the cases with a warning as well, and for None: the mode is written out even
        // when it equals the default.
        EXPECT_TRUE(getValue(HKEY_CURRENT_USER, ownKey(), "DebugMode").found);
    }
    // A file stored earlier counts: the mode alone does not warn when it has one.
    resetRegistry();
    // A file may be given with None and is kept, so that Trace alone finds it in the next command
    // and prints it without a warning.
    ASSERT_EQ(run({"debug", "None", here}).code, 0);
    const result_t r = run({"debug", "Trace"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "debug: Trace\ndebug file: " + here + "\n");
}

// The choice and the tables are stored apart: the choice under the driver's own key, each table
// under a key for its device. Clearing the first must leave the second as it was, which the end of
// each round shows by choosing the device again.
TEST_F(KlConfig, BaseDeviceNoneClearsTheChoiceAndKeepsTheTables) {
    install("dev one", kClsid);
    ASSERT_EQ(run({"base-device", "dev one"}).code, 0);
    ASSERT_EQ(run({"set", "44100", "output=DSD64", "converter=SDM type A"}).code, 0);
    // The word in either case and an empty argument mean the same. Each round ends with the device
    // chosen again, so the next one has something to clear.
    for (const char* none : {"none", "NONE", ""}) {
        SCOPED_TRACE(none);
        result_t r = run({"base-device", none});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "base device: (none)\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice").data, sz(""));
        // 20 is the length of the expected first line with its line break: 13 for "base device: ",
        // 6 for "(none)" and 1 for the break.
        r = run({"show"});
        EXPECT_EQ(r.out.substr(0, 20), "base device: (none)\n");
        // With nothing chosen the proxy wraps nothing, as on a fresh install.
        asio_config_t next;
        EXPECT_EQ(next.settings.base_device_clsid, GUID_NULL);
        EXPECT_EQ(next.settings.rowFor(44100).output_rate, 0);
        // The device's own table waits for it.
        ASSERT_EQ(run({"base-device", "dev one"}).code, 0);
        // A temporary config reads the registry anew, so this is the stored table and not
        // something left in memory. 2822400 is DSD64, 64 * 44100, as set before the loop.
        EXPECT_EQ(asio_config_t().settings.rowFor(44100).output_rate, 2822400);
    }
}

// Follows each word through four places: the command's reply, the raw registry value, the settings
// a new config loads, and the line in show.
TEST_F(KlConfig, FilterIsStoredAndShown) {
    // With nothing stored yet the filter is linear. The line break in front makes the match start
    // at the beginning of a line.
    EXPECT_NE(run({"show"}).out.find("\nupsampling filter: linear\n"), std::string::npos);
    const struct {
        const char* given;
        int32_t stored;
        const char* shown;
    } cases[] = {{"sinc", kUpsamplingSinc, "sinc"},
                 {"LINEAR", kUpsamplingLinear, "linear"},
                 {"Sinc", kUpsamplingSinc, "sinc"},
                 {"steep", kUpsamplingSinc, "sinc"},  // the guide's and the demo's word
                 {"STEEP", kUpsamplingSinc, "sinc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const result_t r = run({"filter", c.given});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::string("upsampling filter: ") + c.shown + "\n");
        const stored_t v = getValue(HKEY_CURRENT_USER, ownKey(), "UpsamplingFilter");
        EXPECT_EQ(v.type, static_cast<DWORD>(REG_DWORD));
        // The stored DWORD is compared as its four raw bytes in memory order, which is why stored
        // has to be a 32-bit type.
        EXPECT_EQ(v.data, std::string(reinterpret_cast<const char*>(&c.stored), 4));
        EXPECT_EQ(asio_config_t().settings.upsampling_filter, c.stored);
        EXPECT_NE(run({"show"}).out.find(std::string("\nupsampling filter: ") + c.shown + "\n"),
                  std::string::npos);
    }
    // A code this driver does not know reads as linear, and show says what the driver uses.
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, ownKey(), "UpsamplingFilter", 7));
    EXPECT_NE(run({"show"}).out.find("\nupsampling filter: linear\n"), std::string::npos);
}

// The short forms the guide and the demo use are taken wherever a value is asked.
TEST_F(KlConfig, ShortFormsAreTaken) {
    install("short dev", kClsid);
    ASSERT_EQ(run({"base-device", "short dev"}).code, 0);
    // Each case names the column its pair lands in and the code expected there. Converter codes
    // follow the letters, A as 1 up to D as 4 and on to E.
    const struct {
        const char* pair;
        int column;
        int32_t stored;
    } cases[] = {
        {"converter=E", column_converter, kConverterTypeE},
        {"converter=a", column_converter, 1},
        {"converter=sdm TYPE d", column_converter, 4},
        {"output=dsd128", column_output, 5644800},
        {"output=Dsd64", column_output, 2822400},
        {"mode=dop", column_dsd_mode, kRowDsdDop},
        {"hold=none", column_sample_hold, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        // The registry is not reset between the cases, so the row gathers the pairs. That does no
        // harm, because each case looks at its own column alone.
        const result_t r = run({"set", "dsd64", c.pair});
        ASSERT_EQ(r.code, 0) << r.err;
        asio_config_t next;
        // Index 10 is the DSD64 row: the ten PCM rates from 44100 to 1411200 take 0 to 9.
        EXPECT_EQ(*editable_field(next.settings.device_config[10], c.column), c.stored);
    }
}

// The panel inside the proxy takes what the proxy probed of the device it holds open, and
// opens no second instance of it; for another device (or none probed) it creates one.
TEST_F(KlConfig, AutoTakesTheOpenDevicesProbe) {
    install("held dev", kClsid);  // nothing can be created from this class id
    asio_config_t config;
    ASSERT_TRUE(config.chooseBaseDevice("held dev"));
    device_caps_t held;
    held.probed = true;
    // DoP carries 16 DSD bits in each sample, so DSD256 needs 11289600 / 16 = 705600 Hz, the
    // highest rate given here.
    held.pcm_rates = {44100, 176400, 352800, 705600};  // DoP up to DSD256
    config.open_device_caps = &held;
    // The probe counts for the device with this class id, so it has to equal the chosen one. Below
    // it is set to GUID_NULL, and the same probe is no longer used.
    config.open_device_clsid = config.settings.base_device_clsid;
    asio_config_t::auto_result_t r = config.autoConfigure(nullptr);
    ASSERT_TRUE(r.done) << r.refusal;
    EXPECT_TRUE(r.saved);
    EXPECT_EQ(config.cellText(0, column_output), "DSD256");
    EXPECT_EQ(config.cellText(0, column_dsd_mode), "DoP");
    // rfind with position 0 can match only at the start, so 0 means the reason begins with this
    // text.
    EXPECT_EQ(config.auto_why[0].rfind("DSD256 as DoP by SDM type E", 0), 0u) << config.auto_why[0];
    config.open_device_clsid = GUID_NULL;  // the proxy holds another device
    r = config.autoConfigure(nullptr);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.refusal.rfind("the base device \"held dev\" cannot be created (0x", 0), 0u)
        << r.refusal;
}

// kl_config auto against the virtual DAC set up as four kinds of device: the whole table,
// and the same table when it runs again. Each row is "output converter hold mode".
class KlConfigAuto : public KlConfig {
  protected:
    // Registers the virtual DAC's class factory with COM by hand, so that creating its class id is
    // served from this process. The order counts: COM has to be initialized before a class object
    // can be registered, and the factory has to exist first.
    void SetUp() override {
        KlConfig::SetUp();
        plat::CoInitialize(nullptr);  // a class object is registered with COM
        ASSERT_EQ(vdacGetClassObject(kVdacClsid, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory_)),
                  S_OK);
        ASSERT_EQ(plat::CoRegisterClassObject(kVdacClsid, factory_, CLSCTX_INPROC_SERVER,
                                              REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    // Undoes SetUp backwards: the registration goes before the reference it was made with, and
    // both before COM itself is closed.
    void TearDown() override {
        plat::CoRevokeClassObject(cookie_);
        factory_->Release();
        plat::CoUninitialize();
        deleteTree(HKEY_CURRENT_USER, kVdacSettingsKey);
        KlConfig::TearDown();
    }
    IClassFactory* factory_ = nullptr;
    // The ticket CoRegisterClassObject gives out; revoking needs it.
    DWORD cookie_ = 0;
};

// Puts a row into one line for comparison, such as "DSD256 SDM type E NONE DoP". It starts at the
// output column, since the input rate is what names the row.
std::string rowText(const asio_config_t& config, size_t row) {
    std::string text;
    for (int c = column_output; c < device_column_count; ++c) {
        if (c != column_output) text += ' ';
        text += config.cellText(row, c);
    }
    return text;
}

// Four devices differ in the PCM rates they take, the DSD rates they take and whether native DSD
// is on. For each, auto has to fill all 14 rows, replace what was there, explain itself, and come
// to the same result when run again.
TEST_F(KlConfigAuto, FillsTheTableFromWhatTheDeviceTakes) {
    const std::string none = "- - - -", dop256 = "DSD256 SDM type E NONE DoP",
                      dop128 = "DSD128 SDM type E NONE DoP", dsd64 = "DSD64 SDM type E NONE DSD",
                      dsd256 = "DSD256 SDM type E NONE DSD", dsd128 = "DSD128 SDM type E NONE DSD",
                      pass_dop = "- - - DoP", pass_dsd = "- - - DSD";
    // Stops below 176400 Hz, the rate DSD64 needs as DoP (2822400 / 16). A device with these rates
    // therefore has no DoP at all, and without native DSD its table stays empty.
    const std::string pcm_only = "44100 48000 88200 96000";
    const struct {
        const char* device;
        std::string pcm_rates, dsd_rates;  // empty: the virtual DAC's defaults
        bool dsd;
        // In the order of default_input_rates, since the loop below uses one index for both. The
        // DSD512 device shows the caps: it takes more, yet the PCM rows stop at DSD256 and the
        // 1411200 row at DSD128.
        std::vector<std::string> rows;  // 44100 ... 1411200, DSD64 ... DSD512
    } cases[] = {
        {"PCM only", pcm_only, "", false,
         {none, none, none, none, none, none, none, none, none, none, none, none, none, none}},
        {"DoP only", "", "", false,
         {dop256, dop256, dop256, dop256, dop256, dop256, dop256, dop256, dop256, dop128,
          pass_dop, pass_dop, pass_dop, pass_dop}},
        {"native DSD64 only", pcm_only, "2822400 3072000", true,
         {dsd64, dsd64, dsd64, dsd64, dsd64, dsd64, dsd64, dsd64, dsd64, dsd64, pass_dsd, dsd64,
          dsd64, dsd64}},
        {"DSD512", "", "2822400 3072000 5644800 6144000 11289600 12288000 22579200 24576000",
         true,
         {dsd256, dsd256, dsd256, dsd256, dsd256, dsd256, dsd256, dsd256, dsd256, dsd128,
          pass_dsd, pass_dsd, pass_dsd, pass_dsd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        resetRegistry();
        deleteTree(HKEY_CURRENT_USER, kVdacSettingsKey);  // under Wine the prefix keeps it
        install("kestrel_vdac", kVdacClsidText);
        if (!c.pcm_rates.empty()) {
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, kVdacSettingsKey, "PcmRates", REG_SZ,
                                 sz(c.pcm_rates)));
        }
        if (!c.dsd_rates.empty()) {
            ASSERT_TRUE(putValue(HKEY_CURRENT_USER, kVdacSettingsKey, "DsdRates", REG_SZ,
                                 sz(c.dsd_rates)));
        }
        ASSERT_TRUE(putDword(HKEY_CURRENT_USER, kVdacSettingsKey, "DsdEnabled", c.dsd ? 1 : 0));
        ASSERT_EQ(run({"base-device", "kestrel_vdac"}).code, 0);
        // Gives the first row a conversion that auto must replace. For the PCM-only device this
        // shows that a row without a possible output is cleared and not left alone.
        ASSERT_EQ(run({"set", "44100", "converter=A", "output=DSD64"}).code, 0);  // replaced

        const result_t first = run({"auto"});
        ASSERT_EQ(first.code, 0) << first.err;
        EXPECT_EQ(first.err, "");
        // Kept as raw bytes, to be held against the table after the second run.
        const stored_t table = getValue(HKEY_CURRENT_USER, ownKey("kestrel_vdac"), "BaseDeviceConfig");
        asio_config_t next;
        for (size_t row = 0; row < driver_settings_t::kRows; ++row) {
            SCOPED_TRACE(rate_text(default_input_rates[row]).text);
            EXPECT_EQ(rowText(next, row), c.rows[row]);
        }
        // Holds for the PCM-only device too, where no row converts.
        EXPECT_EQ(next.settings.upsampling_filter, kUpsamplingSinc);
        // Row by row what it chose and why: the 44100 line, then its reason.
        const size_t line = first.out.find("\n  44100 ");
        ASSERT_NE(line, std::string::npos) << first.out;
        const size_t why = first.out.find("\n           ", line + 1);
        // The first search finds the next indented line, the second the end of the 44100 line.
        // They are equal only when the reason follows directly, with no other row between.
        EXPECT_EQ(why, first.out.find('\n', line + 1)) << first.out;
        // Nothing else is written, and a second run gives the same table.
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "TransitionTime").found);
        EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "DebugMode").found);
        // Starts from the table and filter the first run stored, so equal output shows that the
        // result comes from the device and not from the settings found.
        const result_t again = run({"auto"});
        ASSERT_EQ(again.code, 0);
        EXPECT_EQ(again.out, first.out);
        EXPECT_EQ(getValue(HKEY_CURRENT_USER, ownKey("kestrel_vdac"), "BaseDeviceConfig").data,
                  table.data);
    }
}

// Uses the virtual DAC's defaults, with no native DSD. Its PCM rates reach 1411200 Hz, enough for
// DSD512 as DoP (22579200 / 16), so the reason has to say that the row's cap, and not the device,
// set the limit.
TEST_F(KlConfigAuto, ReasonsNameTheChoiceAndTheCap) {
    deleteTree(HKEY_CURRENT_USER, kVdacSettingsKey);
    install("kestrel_vdac", kVdacClsidText);
    ASSERT_EQ(run({"base-device", "kestrel_vdac"}).code, 0);
    const result_t r = run({"auto"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The first and fourth texts run over the line break, which ties the reason to its own row.
    // The 176400 Hz in the fourth is DSD64 as DoP, 2822400 / 16.
    for (const char* text :
         {"  44100    DSD256   SDM type E  NONE         DoP\n           DSD256 as DoP by SDM "
          "type E: no native DSD; the highest DoP rate of the 44.1 kHz family the device takes "
          "(it takes DSD512 too: beyond the cap of DSD256 for 44100 Hz",
          "48 kHz family", "beyond the cap of DSD128 for 1411200 Hz",
          "  DSD64    -        -           -            DoP\n           passed as it is, as DoP "
          "at 176400 Hz: the device takes no native DSD64\n",
          "upsampling filter: sinc (the steep filter)\n"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// Two ways to fail, a device that is there but does not start and a name with no driver behind it.
// In the first, neither the table nor the filter is found afterwards.
TEST_F(KlConfigAuto, ADeviceThatCannotBeOpenedChangesNothing) {
    deleteTree(HKEY_CURRENT_USER, kVdacSettingsKey);
    install("kestrel_vdac", kVdacClsidText);
    // Makes the virtual DAC refuse its init, so the device can be created and then fails at
    // starting; the message differs from the one for a device that cannot be created.
    ASSERT_TRUE(putDword(HKEY_CURRENT_USER, kVdacSettingsKey, "FailInit", 1));
    ASSERT_EQ(run({"base-device", "kestrel_vdac"}).code, 0);
    result_t r = run({"auto"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kl_config: the base device \"kestrel_vdac\" does not start: device not found\n");
    EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey("kestrel_vdac"), "BaseDeviceConfig").found);
    EXPECT_FALSE(getValue(HKEY_CURRENT_USER, ownKey(), "UpsamplingFilter").found);
    ASSERT_EQ(run({"base-device", "none"}).code, 0);
    // Put in directly because base-device refuses a name that is not installed.
    ASSERT_TRUE(putValue(HKEY_CURRENT_USER, ownKey(), "BaseDevice", REG_SZ, sz("gone dev")));
    r = run({"auto"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kl_config: the base device \"gone dev\" is not installed or without a "
                     "CLSID: nothing to probe\n");
}

}  // namespace
