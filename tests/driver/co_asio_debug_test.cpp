// The logging wrapper between the proxy and a base driver: results pass unchanged, each call
// leaves its exact line, records their detail lines, callbacks reach the host and are traced,
// and the output halves end up in a capture file exactly as the device got them.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "debug/co_asio_debug.h"
#include "debug/trace_log.h"
#include "driver/co_asio.h"
#include "driver/module/class_factory.h"
#include "fake_base_driver.h"
#include "platform/platform.h"
#include "tools/vdac/vdac_api.h"
#include "tools/vdac/vdac_driver.h"

namespace {

// COM is set up once for the whole run: Google Test calls SetUp before the first test and TearDown
// after the last one, so single tests can create COM objects without initialising anything
// themselves.
class ComEnvironment : public testing::Environment {
  public:
    void SetUp() override { plat::CoInitialize(nullptr); }
    void TearDown() override { plat::CoUninitialize(); }
};
// The pointer exists so that the registration runs as part of static initialisation, before the
// tests start. Google Test takes ownership of the environment and deletes it, so nothing here may
// delete it.
[[maybe_unused]] testing::Environment* const com_environment =
    testing::AddGlobalTestEnvironment(new ComEnvironment);

// Binary mode keeps carriage returns and sample bytes as they are on disk. A file that cannot be
// opened comes back as an empty string, which the callers see as no lines or as a header that is
// too short.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The log's lines with the time prefix of the wrapper's lines checked and cut off; the
// section header and footer are left out.
std::vector<std::string> traceLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // The file was read in binary mode, so a CRLF line end still has its carriage return here
        // and would spoil the exact comparisons.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.rfind(">>> ", 0) == 0 || line.rfind("<<< ", 0) == 0) continue;
        if (line[0] == '[') {
            // The expected prefix is fifteen characters, "[hh:mm:ss.mmm] ": colons at 3 and 6, the
            // dot at 9, and the closing bracket with its blank at 13. The length is tested first
            // so that the indexing stays inside the line.
            const bool shaped = line.size() >= 15 && line[3] == ':' && line[6] == ':' &&
                                line[9] == '.' && line.compare(13, 2, "] ") == 0;
            // A non-fatal check, because Google Test's ASSERT macros need a function returning
            // void. A misshapen line is then kept uncut, so the caller's comparison sees it as
            // well.
            EXPECT_TRUE(shaped) << line;
            // The "T " marks a line that carried a time, which tells it from the untimed detail
            // lines: "[12:34:56.789] ASIO_Driver::start() => -999" becomes "T ASIO_Driver::start()
            // => -999".
            if (shaped) line = "T " + line.substr(15);
        }
        lines.push_back(line);
    }
    return lines;
}

// Used for failure messages, so that a wrong line count shows the lines that were really written.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// An open trace log for one test, closed (and its lines read) at the end.
class TraceScope {
  public:
    // A file left from an earlier run is deleted before opening, so the lines read later belong to
    // this scope alone.
    explicit TraceScope(const std::string& path) : path_(path) {
        std::remove(path_.c_str());
        trace_open(path_.c_str());
    }
    ~TraceScope() { close(); }
    // May be called more than once: open_ lets trace_close run a single time, while the file is
    // read again on each call. The destructor relies on this after a test has closed the log
    // itself and even deleted the file, which then simply yields no lines.
    std::vector<std::string> close() {
        if (open_) trace_close();
        open_ = false;
        return traceLines(path_);
    }
    std::vector<std::string> lines() const { return traceLines(path_); }
    // A copy would carry its own open_ flag and close the log a second time, so copying is ruled
    // out.
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    std::string path_;
    bool open_ = true;
};

// Little-endian, as in WAV headers: the bytes 44 AC 00 00 give 0xAC44, which is 44100. The step
// through uint8_t matters because plain char may be signed and would otherwise extend its sign
// over the higher bytes. The caller must make sure that four bytes exist at this offset.
uint32_t le32(const std::string& f, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(f[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(f[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(f[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(f[at + 3])) << 24;
}
uint16_t le16(const std::string& f, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1])
                                                                   << 8);
}
// Big-endian, as in DFF headers, for fields of up to eight bytes: each round moves the value up by
// eight bits and adds the next byte, so 00 2B 11 00 gives 0x2B1100, which is 2822400.
uint64_t be(const std::string& f, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(f[at + i]);
    return v;
}

// ------------------------------------------------------------------ a scriptable base driver

// The scripted base as a device: owns its halves, keeps the callbacks it was given so the
// test can call back from its own thread, and answers from its script.
fake_script_t deviceScript() {
    // Returned by value, so a test can change its own copy without touching the next one. The
    // values differ from one another where they are printed side by side, so that swapped
    // arguments show up in the expected lines.
    fake_script_t f;
    // 32 bytes without a NUL: a careless driver.
    f.driver_name = "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN";
    f.version = 77;
    f.error_text = "device \"gone\"";
    f.inputs = 2;
    f.outputs = 8;
    f.input_latency = 111;
    f.output_latency = 222;
    f.min_size = 64;
    f.max_size = 4096;
    f.preferred_size = 512;
    f.granularity = -1;
    f.rate = 44100.0;
    f.clock_count = 2;
    f.describe_clocks = true;
    // The position needs more than 32 bits (4294967301 in decimal), so losing the high word would
    // show.
    f.position = 0x100000005ull;
    // The timestamp is the largest unsigned 32-bit value, 4294967295, and would print as -1 if it
    // were taken as a signed number.
    f.timestamp = 0xFFFFFFFFull;
    f.channel_type = ASIOSTInt32LSB;
    f.channel_group = 0;
    f.channel_name = "Out %d";
    f.channel_info_result = ASE_OK;
    f.report_format = true;
    f.make_halves = true;
    f.record_calls = false;
    // The wrapper tests make the fake a local variable, so the enclosing scope ends its life and
    // not a reference count.
    f.owned_by_caller = true;
    return f;
}

// What the host's callbacks saw.
struct host_log_t {
    // Calls in the order they arrived, as text with their arguments. There is no lock, so a test
    // may look at this only while no other thread can be calling back.
    std::vector<std::string> calls;
    int32_t message_answer = 1;
    // The address matters more than the content: hostTimeInfo returns it, and a test checks that
    // the very same pointer comes back through the wrapper.
    ASIOTime time_answer = {};
    std::function<void(int32_t)> fill;  // writes a half as the host would
};
// ASIO callbacks are plain functions without a context argument, so they need a global to find the
// state of the running test. WrapperTest points it at its own host log for the duration of a test,
// and the callbacks use it without a null check.
host_log_t* g_host = nullptr;

// The half is filled before the callback returns, as a real host does it. The capture tests expect
// these very bytes in the file, so the wrapper has to read the half after the host's callback and
// not before.
void hostSwitch(int32_t index, ASIOBool direct) {
    g_host->calls.push_back("bufferSwitch(" + std::to_string(index) + "," + std::to_string(direct) +
                            ")");
    if (g_host->fill) g_host->fill(index);
}
// The cast to int keeps the text short: 48000.0 is logged as "48000" and not with the six decimals
// that std::to_string gives a double.
void hostRate(ASIOSampleRate rate) {
    g_host->calls.push_back("sampleRateDidChange(" + std::to_string(static_cast<int>(rate)) + ")");
}
int32_t hostMessage(int32_t selector, int32_t value, void*, double*) {
    g_host->calls.push_back("asioMessage(" + std::to_string(selector) + "," +
                            std::to_string(value) + ")");
    return g_host->message_answer;
}
// The time record passed in is ignored, so the wrapper may be called with a null one, as the
// capture test does. The filling works as in hostSwitch, which makes both ways of switching
// buffers usable for captures.
ASIOTime* hostTimeInfo(ASIOTime*, int32_t index, ASIOBool direct) {
    g_host->calls.push_back("bufferSwitchTimeInfo(" + std::to_string(index) + "," +
                            std::to_string(direct) + ")");
    if (g_host->fill) g_host->fill(index);
    return &g_host->time_answer;
}

// The order is that of the ASIOCallbacks record: buffer switch, rate change, message, switch with
// time info. It is not const because createBuffers takes a pointer to a mutable record.
ASIOCallbacks kHostCallbacks = {hostSwitch, hostRate, hostMessage, hostTimeInfo};

// Google Test builds a new fixture for each test, so every test starts with an empty host log. The
// check at the end guards the tests that follow: a wrapper still registered in g_current_debug
// would receive later callbacks after its own destruction.
class WrapperTest : public testing::Test {
  protected:
    void SetUp() override { g_host = &host; }
    void TearDown() override {
        // Cleared first, so the log of a finished test cannot be reached through the global any
        // longer.
        g_host = nullptr;
        EXPECT_EQ(g_current_debug.load(), nullptr) << "a wrapper was left current";
    }
    host_log_t host;
};

// ------------------------------------------------------------------ forwarding and lines

struct line_case_t {
    const char* op;
    std::function<std::string(IASIO*)> call;  // result and outputs as the caller sees them
    const char* answer;                       // with the base driver answering ASE_OK
    std::vector<std::string> lines;           // with ASE_OK: the timed line, then details
};

std::string str(long long v) { return std::to_string(v); }

// clang-format off
const line_case_t kLines[] = {
    {"init", [](IASIO* p) { return str(p->init(reinterpret_cast<void*>(0xABCDEF12345ull))); }, "1",
     {"T ASIO_Driver::init(0xdef12345) => 1"}},
    {"getDriverName",
     [](IASIO* p) {
         // Zeroed and larger than the 32 bytes the script supplies, so the text is terminated for
         // the caller even though the driver sends no NUL.
         char name[40] = {};
         p->getDriverName(name);
         return std::string(name);
     },
     "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
     {"T ASIO_Driver::getDriverName(\"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\")"}},
    {"getDriverVersion", [](IASIO* p) { return str(p->getDriverVersion()); }, "77",
     {"T ASIO_Driver::getDriverVersion() => 77"}},
    {"getErrorMessage",
     [](IASIO* p) {
         // 124 bytes is the room that ASIO callers give for an error text. The scripted text
         // contains quotes, and the expected line shows them written without escaping.
         char text[124] = {};
         p->getErrorMessage(text);
         return std::string(text);
     },
     "device \"gone\"", {"T ASIO_Driver::getErrorMessage(\"device \"gone\"\")"}},
    {"getChannels",
     [](IASIO* p) {
         int32_t in = 0, out = 0;
         const ASIOError rc = p->getChannels(&in, &out);
         return str(rc) + " " + str(in) + " " + str(out);
     },
     "0 2 8", {"T ASIO_Driver::getChannels(2, 8) => 0"}},
    {"getBufferSize",
     [](IASIO* p) {
         // Four different values, so an exchange of any two outputs changes the answer or the
         // line. The -1 also shows that the granularity is printed as a signed number.
         int32_t a = 0, b = 0, c = 0, d = 0;
         const ASIOError rc = p->getBufferSize(&a, &b, &c, &d);
         return str(rc) + " " + str(a) + " " + str(b) + " " + str(c) + " " + str(d);
     },
     "0 64 4096 512 -1", {"T ASIO_Driver::getBufferSize(64, 4096, 512, -1) => 0"}},
    {"canSampleRate", [](IASIO* p) { return str(p->canSampleRate(2822400.4)); }, "0",
     {"T ASIO_Driver::canSampleRate(2822400) => 0"}},
    {"getSampleRate",
     [](IASIO* p) {
         double r = 0;
         const ASIOError rc = p->getSampleRate(&r);
         return str(rc) + " " + str(static_cast<long long>(r));
     },
     "0 44100", {"T ASIO_Driver::getSampleRate(44100) => 0"}},
    {"setClockSource", [](IASIO* p) { return str(p->setClockSource(3)); }, "0",
     {"T ASIO_Driver::setClockSources(3) => 0"}},
    {"getSamplePosition",
     [](IASIO* p) {
         // asioToU64 joins the two words of the position: a high word of 1 and a low word of 5
         // make 4294967301. The result string leaves out the timestamp, which the trace line
         // checks instead.
         ASIOSamples pos{};
         ASIOTimeStamp stamp{};
         const ASIOError rc = p->getSamplePosition(&pos, &stamp);
         return str(rc) + " " + str(static_cast<long long>(asioToU64(pos)));
     },
     "0 4294967301", {"T ASIO_Driver::getSamplePosition(4294967301, 4294967295) => 0"}},
    {"getClockSources (the base reports more than there is room for)",
     [](IASIO* p) {
         // Room for one clock, while the base reports two. The count of 2 goes back unchanged, but
         // detail lines are expected for clocks[0] alone, since reading clocks[1] would run past
         // the caller's array.
         ASIOClockSource clocks[1] = {};
         int32_t n = 1;
         const ASIOError rc = p->getClockSources(clocks, &n);
         return str(rc) + " " + str(n);
     },
     "0 2",
     {"T ASIO_Driver::getClockSources(0x@, 2) => 0", "\tclocks[0].index             = 0",
      "\tclocks[0].associatedChannel = -1", "\tclocks[0].associatedGroup   = -1",
      "\tclocks[0].isCurrentSource   = 1", "\tclocks[0].name              = \"Clock 0\""}},
    {"getChannelInfo",
     [](IASIO* p) {
         // Channel 5 is the question, and the zeroed record makes it an output. The driver's name
         // pattern "Out %d" then yields "Out 5", and type 18 is the ASIOSTInt32LSB set in the
         // script.
         ASIOChannelInfo info{};
         info.channel = 5;
         const ASIOError rc = p->getChannelInfo(&info);
         return str(rc) + " " + str(info.type) + " " + info.name;
     },
     "0 18 Out 5",
     {"T ASIO_Driver::getChannelInfo(0x@) => 0", "\tinfo.channel      = 5",
      "\tinfo.isInput      = 0", "\tinfo.isActive     = 1", "\tinfo.channelGroup = 0",
      "\tinfo.type         = 18", "\tinfo.name         = \"Out 5\""}},
    {"future",
     [](IASIO* p) { return str(p->future(kAsioCanTimeInfo, reinterpret_cast<void*>(0x10))); },
     "1061701536", {"T ASIO_Driver::future(0x0000000a, 0x00000010) => 1061701536"}},
    {"controlPanel", [](IASIO* p) { return str(p->controlPanel()); }, "0",
     {"T ASIO_Driver::controlPanel() => 0"}},
    {"outputReady", [](IASIO* p) { return str(p->outputReady()); }, "0", {}},
    {"AddRef and Release",
     [](IASIO* p) {
         // The counts 2 and 1 mean that a single reference was held before. The pair leaves the
         // count as it was, which matters because the wrapper is a local variable. The empty list
         // of lines expects no trace of either call although tracing is on.
         const ULONG a = p->AddRef();
         const ULONG b = p->Release();
         return str(a) + " " + str(b);
     },
     "2 1", {}},
};
// clang-format on

// Addresses differ from run to run: "0x@" in an expectation stands for any eight hex digits.
bool lineMatches(const std::string& want, const std::string& got) {
    // Two positions are needed because the texts advance at different speeds: the placeholder
    // takes three characters in the expectation and ten in the real line. g does not pass the end
    // of got, where std::string::compare would throw.
    size_t w = 0, g = 0;
    while (w < want.size()) {
        if (want.compare(w, 3, "0x@") == 0) {
            // "0x" and eight digits make ten characters, checked for before the loop reads them.
            // Eight are enough on 64-bit builds too, because the lines show the low 32 bits of a
            // pointer: the init row passes 0xABCDEF12345 and expects 0xdef12345.
            if (got.compare(g, 2, "0x") != 0 || g + 10 > got.size()) return false;
            for (size_t i = g + 2; i < g + 10; ++i)
                if (!std::isxdigit(static_cast<unsigned char>(got[i]))) return false;
            w += 3;
            g += 10;
        } else {
            if (g >= got.size() || got[g] != want[w]) return false;
            ++w;
            ++g;
        }
    }
    // Text left over at the end of the real line counts as a mismatch.
    return g == got.size();
}

// Every row gets its own fake, log and wrapper, so no state passes from one call to the next. The
// row's function sees the wrapper through IASIO, just as a host would.
TEST_F(WrapperTest, ForwardsResultsAndWritesItsLines) {
    for (const line_case_t& c : kLines) {
        SCOPED_TRACE(c.op);
        FakeBaseDriver base(deviceScript());
        TraceScope trace("dbg_lines.log");
        // The second argument switches tracing on and the last one capture. Both are needed here,
        // because getSamplePosition leaves its line only while capture is on as well.
        CoASIODebug wrapper(&base, true, "", true);
        EXPECT_EQ(c.call(&wrapper), c.answer);
        // Closed before the lines are judged, so that the log is finished when it is read. The
        // wrapper is still alive at this point, and whatever its destructor does falls outside the
        // comparison.
        const std::vector<std::string> got = trace.close();
        // Fatal on purpose, since the loop below uses one index for both lists.
        ASSERT_EQ(got.size(), c.lines.size()) << joined(got);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(lineMatches(c.lines[i], got[i])) << c.lines[i] << "\n" << got[i];
    }
    std::remove("dbg_lines.log");
}

// A failing base driver: its result comes back as it is, the line shows it, and records get
// no detail lines (their contents are not to be trusted).
TEST_F(WrapperTest, FailedCallsKeepTheirResultAndWriteNoDetails) {
    struct fail_case_t {
        const char* op;
        std::function<ASIOError(IASIO*)> call;
        const char* line;
    };
    // clang-format off
    const fail_case_t cases[] = {
        {"start", [](IASIO* p) { return p->start(); }, "T ASIO_Driver::start() => -999"},
        {"getClockSources",
         [](IASIO* p) {
             // Room for four is offered, yet the expected line shows 2: the line prints the count
             // the base driver wrote, even though the call failed.
             ASIOClockSource clocks[4] = {};
             int32_t n = 4;
             return p->getClockSources(clocks, &n);
         },
         "T ASIO_Driver::getClockSources(0x@, 2) => -999"},
        {"getChannelInfo",
         [](IASIO* p) {
             ASIOChannelInfo info{};
             return p->getChannelInfo(&info);
         },
         "T ASIO_Driver::getChannelInfo(0x@) => -999"},
        {"createBuffers",
         [](IASIO* p) {
             ASIOBufferInfo infos[2] = {{0, 0, {}}, {0, 1, {}}};
             return p->createBuffers(infos, 2, 512, &kHostCallbacks);
         },
         "T ASIO_Driver::createBuffers(0x@, 2, 512, 0x@) => -999"},
    };
    // clang-format on
    for (const fail_case_t& c : cases) {
        SCOPED_TRACE(c.op);
        FakeBaseDriver base(deviceScript());
        // The channel info call has a result of its own in the script, which deviceScript sets to
        // ASE_OK, so both results have to be changed for every row to fail.
        base.script.result = ASE_HWMalfunction;
        base.script.channel_info_result = ASE_HWMalfunction;
        TraceScope trace("dbg_fail.log");
        {
            // Capture is on with a usable file name, so a missing writer after createBuffers is
            // due to the base driver's failure and not to the settings. The inner scope destroys
            // the wrapper before the log closes, so a line written by its destructor would break
            // the count of one below.
            CoASIODebug wrapper(&base, true, "dbg_fail_capture", true);
            EXPECT_EQ(c.call(&wrapper), ASE_HWMalfunction);
            EXPECT_EQ(wrapper.writer, nullptr);
        }
        const std::vector<std::string> got = trace.close();
        ASSERT_EQ(got.size(), 1u) << joined(got);
        EXPECT_TRUE(lineMatches(c.line, got[0])) << got[0];
    }
    std::remove("dbg_fail.log");
}

// Tracing is on in both rounds, so the capture flag alone decides whether the line appears. The
// position has to reach the caller in both.
TEST_F(WrapperTest, SamplePositionTracedOnlyWithCapture) {
    for (bool capture : {false, true}) {
        FakeBaseDriver base(deviceScript());
        TraceScope trace("dbg_pos.log");
        CoASIODebug wrapper(&base, true, "", capture);
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        EXPECT_EQ(wrapper.getSamplePosition(&pos, &stamp), ASE_OK);
        EXPECT_EQ(asioToU64(pos), 0x100000005ull);
        EXPECT_EQ(trace.close().size(), capture ? 1u : 0u) << capture;
    }
    std::remove("dbg_pos.log");
}

// Selectors count from 1, so selector s belongs to names[s - 1].
TEST(SelectorNames, PublishedNamesAndTheRest) {
    const char* const names[] = {
        "kAsioSelectorSupported",    "kAsioEngineVersion",       "kAsioResetRequest",
        "kAsioBufferSizeChange",     "kAsioResyncRequest",       "kAsioLatenciesChanged",
        "kAsioSupportsTimeInfo",     "kAsioSupportsTimeCode",    "kAsioMMCCommand",
        "kAsioSupportsInputMonitor", "kAsioSupportsInputGain",   "kAsioSupportsInputMeter",
        "kAsioSupportsOutputGain",   "kAsioSupportsOutputMeter", "kAsioOverload"};
    for (int32_t s = 1; s <= 15; ++s) EXPECT_STREQ(asio_selector_name(s), names[s - 1]) << s;
    // The neighbours of the valid range, then the extreme values, which would give a wild index if
    // the range check missed one side. The cast keeps the list of one type, because the bare
    // literal 0x80000000 is unsigned.
    for (int32_t s : {0, 16, -1, 0x7fffffff, static_cast<int32_t>(0x80000000)})
        EXPECT_STREQ(asio_selector_name(s), "<Unknown Selector>") << s;
}

// ------------------------------------------------------------------ callbacks

TEST_F(WrapperTest, MessagesReachTheHostAndAreNamed) {
    struct message_case_t {
        int32_t selector, value, answer;
        const char* detail;
    };
    // The rows cover three forms of the detail line. kAsioSelectorSupported shows its value as the
    // name of the selector asked about, notifications and questions without an argument show empty
    // brackets even though a value is passed, and the rest, unknown selectors included, show the
    // value as a number.
    const message_case_t cases[] = {
        {kAsioSelectorSupported, kAsioResetRequest, 1,
         "\tkAsioSelectorSupported(\"kAsioResetRequest\") => 1"},
        {kAsioSelectorSupported, 99, 0, "\tkAsioSelectorSupported(\"<Unknown Selector>\") => 0"},
        {kAsioEngineVersion, 0, 2, "\tkAsioEngineVersion() => 2"},
        {kAsioResetRequest, 0, 1, "\tkAsioResetRequest() => 1"},
        {kAsioResyncRequest, 0, 1, "\tkAsioResyncRequest() => 1"},
        {kAsioLatenciesChanged, 0, 1, "\tkAsioLatenciesChanged() => 1"},
        {kAsioSupportsTimeInfo, 0, 1, "\tkAsioSupportsTimeInfo() => 1"},
        {kAsioSupportsTimeCode, 0, 0, "\tkAsioSupportsTimeCode() => 0"},
        {kAsioOverload, 0, 0, "\tkAsioOverload() => 0"},
        {kAsioBufferSizeChange, 256, 1, "\tkAsioBufferSizeChange(256) => 1"},
        {kAsioMMCCommand, 7, 0, "\tkAsioMMCCommand(7) => 0"},
        {kAsioSupportsOutputMeter, 0, 0, "\tkAsioSupportsOutputMeter(0) => 0"},
        {0, 5, 0, "\t<Unknown Selector>(5) => 0"},
        {16, -3, 4, "\t<Unknown Selector>(-3) => 4"},
    };
    FakeBaseDriver base(deviceScript());
    CoASIODebug wrapper(&base, true, "", false);
    ASIOBufferInfo infos[1] = {{0, 0, {}}};
    // Done before any log is opened, so the lines of createBuffers do not mix with the two lines
    // expected for each message.
    ASSERT_EQ(wrapper.createBuffers(infos, 1, 64, &kHostCallbacks), ASE_OK);
    ASSERT_NE(base.given_callbacks, nullptr);
    // If the base driver held the host's own record, it would call the host directly and the
    // wrapper would see neither messages nor buffer switches.
    ASSERT_NE(base.given_callbacks, &kHostCallbacks)
        << "the base driver gets the wrapper's callbacks";
    for (const message_case_t& c : cases) {
        SCOPED_TRACE(c.detail);
        host.calls.clear();
        host.message_answer = c.answer;
        TraceScope trace("dbg_msg.log");
        EXPECT_EQ(base.given_callbacks->asioMessage(c.selector, c.value, nullptr, nullptr),
                  c.answer);
        // Comparing the whole list proves that the host was asked exactly once and with the
        // original numbers.
        EXPECT_EQ(host.calls, std::vector<std::string>{"asioMessage(" + str(c.selector) + "," +
                                                       str(c.value) + ")"});
        const std::vector<std::string> got = trace.close();
        ASSERT_EQ(got.size(), 2u) << joined(got);
        // The two null pointers of the call are printed as eight zeros. The timed line gives the
        // raw numbers, and the detail line after it gives the names.
        EXPECT_EQ(got[0], "T ASIO_Driver::asioMessage(" + str(c.selector) + ", " + str(c.value) +
                              ", 0x00000000, 0x00000000) => " + str(c.answer));
        EXPECT_EQ(got[1], c.detail);
    }
    EXPECT_EQ(wrapper.disposeBuffers(), ASE_OK);
    std::remove("dbg_msg.log");
}

TEST_F(WrapperTest, BufferSwitchesAndRateChangesReachTheHost) {
    FakeBaseDriver base(deviceScript());
    base.script.message_in_create = kAsioSupportsTimeInfo;  // asked while the buffers are made
    TraceScope trace("dbg_cb.log");
    {
        CoASIODebug wrapper(&base, true, "", false);
        ASIOBufferInfo infos[2] = {{0, 0, {}}, {0, 1, {}}};
        ASSERT_EQ(wrapper.createBuffers(infos, 2, 64, &kHostCallbacks), ASE_OK);
        base.given_callbacks->bufferSwitch(0, ASIOTrue);
        ASIOTime params{};
        // The host's pointer must come back itself and not a copy, hence the comparison of
        // addresses.
        EXPECT_EQ(base.given_callbacks->bufferSwitchTimeInfo(&params, 1, ASIOFalse),
                  &host.time_answer);
        base.given_callbacks->sampleRateDidChange(48000.0);
        EXPECT_EQ(wrapper.disposeBuffers(), ASE_OK);
        // After disposeBuffers nobody is current: a late callback is dropped quietly.
        base.given_callbacks->bufferSwitch(1, ASIOTrue);
        // With no wrapper current there is no host to ask, so the answers are fixed: 0 for a
        // message and a null time record. Neither call may show up in the host's list or in the
        // log.
        EXPECT_EQ(base.given_callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr), 0);
        EXPECT_EQ(base.given_callbacks->bufferSwitchTimeInfo(nullptr, 0, ASIOTrue), nullptr);
    }
    EXPECT_EQ(host.calls, (std::vector<std::string>{"asioMessage(7,0)", "bufferSwitch(0,1)",
                                                    "bufferSwitchTimeInfo(1,0)",
                                                    "sampleRateDidChange(48000)"}));
    const std::vector<std::string> got = trace.close();
    // Two lines for the message during creation, one for createBuffers, four details for each of
    // two buffers (direction, channel and both halves), then two switches, the rate change and the
    // disposal: 2 + 1 + 8 + 4 = 15.
    ASSERT_EQ(got.size(), 15u) << joined(got);
    // The message comes before the createBuffers line because a call is logged with its result,
    // after the base has returned. It also shows that the wrapper must be current before it calls
    // the base's createBuffers, or this early question would be dropped.
    EXPECT_EQ(got[0], "T ASIO_Driver::asioMessage(7, 0, 0x00000000, 0x00000000) => 1");
    EXPECT_EQ(got[1], "\tkAsioSupportsTimeInfo() => 1");
    EXPECT_TRUE(lineMatches("T ASIO_Driver::createBuffers(0x@, 2, 64, 0x@) => 0", got[2]))
        << got[2];
    EXPECT_EQ(got[3], "\tbufferInfos[0].isInput    = 0");
    EXPECT_EQ(got[4], "\tbufferInfos[0].channelNum = 0");
    EXPECT_TRUE(lineMatches("\tbufferInfos[0].buffers[0] = 0x@", got[5])) << got[5];
    EXPECT_EQ(got[8], "\tbufferInfos[1].channelNum = 1");
    EXPECT_EQ(got[11], "T ASIO_Driver::bufferSwitch(0, 1)");
    EXPECT_EQ(got[12], "T ASIO_Driver::bufferSwitchTimeInfo(1, 0)");
    EXPECT_EQ(got[13], "T ASIO_Driver::sampleRateDidChange(48000)");
    EXPECT_EQ(got[14], "T ASIO_Driver::disposeBuffers() => 0");
    std::remove("dbg_cb.log");
}

// A caller that gives no callbacks record: the base driver is told so, not handed ours.
TEST_F(WrapperTest, NullCallbacksRecordIsPassedOnAsNull) {
    // Both switches are off here, so passing on the null record does not depend on tracing or
    // capture.
    FakeBaseDriver base(deviceScript());
    CoASIODebug wrapper(&base, false, "", false);
    ASIOBufferInfo infos[1] = {{0, 0, {}}};
    wrapper.createBuffers(infos, 1, 64, nullptr);
    EXPECT_EQ(base.given_callbacks, nullptr);
    wrapper.disposeBuffers();
}

// ------------------------------------------------------------------ capture

struct wav_t {
    // The zero defaults double as the failure result: a file that readWav cannot use fails the
    // first comparison with a channel count of 0.
    uint16_t channels = 0, block_align = 0, bits = 0, valid_bits = 0, sub_format = 0;
    uint32_t rate = 0, riff_size = 0, data_size = 0;
    std::string data;
};

wav_t readWav(const std::string& path) {
    const std::string f = readFile(path);
    wav_t w;
    // Captures keep room for an RF64 header between the format chunk and the data.
    constexpr size_t data = kWaveDataStartRf64Room;
    // The length check covers all the header reads below, since they lie before the start of the
    // data.
    if (f.size() < data || f.compare(0, 4, "RIFF") != 0) return w;
    // Fixed offsets work because the format chunk directly follows the RIFF header: its content
    // starts at 20, with channels at 22, rate at 24, block size at 32 and sample width at 34.
    w.riff_size = le32(f, 4);
    w.channels = le16(f, 22);
    w.rate = le32(f, 24);
    w.block_align = le16(f, 32);
    w.bits = le16(f, 34);
    w.valid_bits = le16(f, 38);
    // The first two bytes of the extensible format's sub-format GUID hold the plain format code, 1
    // for integer PCM and 3 for floating point.
    w.sub_format = le16(f, 44);
    // The size of the data chunk is the last header field, directly before the first sample byte.
    w.data_size = le32(f, data - 4);
    w.data = f.substr(data);
    return w;
}

struct dff_t {
    uint64_t form_size = 0, sound_size = 0;
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::string data;
};

dff_t readDff(const std::string& path) {
    const std::string f = readFile(path);
    dff_t d;
    if (f.size() < 122 || f.compare(0, 4, "FRM8") != 0) return d;
    d.form_size = be(f, 4, 8);
    d.rate = static_cast<uint32_t>(be(f, 60, 4));
    d.channels = static_cast<uint16_t>(be(f, 76, 2));
    // The header lists a four-byte name for each channel, so the sound data moves back with the
    // channel count: it starts at 130 for stereo. The eight bytes before it hold the size of the
    // sound data.
    const size_t start = 122 + 4u * d.channels;
    d.sound_size = be(f, start - 8, 8);
    d.data = f.substr(start);
    return d;
}

// The sample a host writes: a distinct byte pattern per channel, frame and half, so that
// interleaving, order and the half used all show in the file.
uint8_t patternByte(int32_t half, int32_t channel, int32_t frame, int32_t byte) {
    // The sum wraps at 256. For half 1, channel 1, frame 4 it is 128 + 32 + 12 = 172. Halves lie
    // 0x80 apart and channels 0x20, so a mix-up at the same position changes the byte.
    return static_cast<uint8_t>(half * 0x80 + channel * 0x20 + frame * 3 + byte);
}

// The base driver's halves filled as the host would fill them for each switch.
void fillHalves(FakeBaseDriver& base, int32_t index) {
    // The fake stores two halves per buffer info, one after the other, so info c owns entries 2c
    // and 2c + 1. Inputs are filled too, which lets the PCM test show that their content stays out
    // of the capture.
    for (size_t c = 0; c < base.halves.size() / 2; ++c) {
        std::vector<uint8_t>& h = base.halves[2 * c + static_cast<size_t>(index)];
        // The byte's position in the half is passed as the frame, with a byte number of 0. The
        // checks that rebuild the pattern have to do it the same way.
        for (size_t b = 0; b < h.size(); ++b)
            h[b] = patternByte(index, static_cast<int32_t>(c), static_cast<int32_t>(b), 0);
    }
}

TEST_F(WrapperTest, PcmCaptureInterleavesLeastSignificantByteFirst) {
    struct pcm_case_t {
        int32_t type;
        int32_t bytes;  // per sample
        bool msb;
    };
    const pcm_case_t cases[] = {
        {ASIOSTInt32LSB, 4, false},
        {ASIOSTInt32MSB, 4, true},
        {ASIOSTInt24MSB, 3, true},
        {ASIOSTInt16LSB, 2, false},
        {ASIOSTFloat64LSB, 8, false},
        // One DSD sample per byte: the bytes go to the file as the device gets them.
        {ASIOSTDSDInt8NER8, 1, false},
    };
    constexpr int32_t kFrames = 512;
    for (const pcm_case_t& c : cases) {
        SCOPED_TRACE(c.type);
        FakeBaseDriver base(deviceScript());
        base.script.channel_type = c.type;
        // The fake is captured by reference and lives for one round, so the next round has to
        // install a new function before it triggers a callback.
        host.fill = [&base](int32_t index) { fillHalves(base, index); };
        std::string path;
        {
            CoASIODebug wrapper(&base, false, "dbg_pcm", true);
            // An input in the middle widens every frame by a slot that stays zero.
            ASIOBufferInfo infos[3] = {{0, 0, {}}, {1, 0, {}}, {0, 1, {}}};
            ASSERT_EQ(wrapper.createBuffers(infos, 3, kFrames, &kHostCallbacks), ASE_OK);
            ASSERT_NE(wrapper.writer, nullptr);
            // One switch takes 512 frames of three slots, which is 6144 bytes for four-byte
            // samples. The input counts as a slot.
            EXPECT_EQ(wrapper.interleave_size, kFrames * 3 * c.bytes);
            // Copied while the wrapper exists, because the file is read after the wrapper has
            // gone.
            path = wrapper.capture_path;
            base.given_callbacks->bufferSwitch(0, ASIOTrue);
            // The middle switch goes through the other callback, so both entry points have to feed
            // the capture. The order of halves is 0, 1, 0, which the comparison below repeats.
            base.given_callbacks->bufferSwitchTimeInfo(nullptr, 1, ASIOTrue);
            base.given_callbacks->bufferSwitch(0, ASIOTrue);
            EXPECT_EQ(wrapper.disposeBuffers(), ASE_OK);
            // disposeBuffers has to finish the file and give up the capture state by itself,
            // without waiting for the destructor.
            EXPECT_EQ(wrapper.writer, nullptr);
            EXPECT_EQ(wrapper.interleave_buffer, nullptr);
        }
        const wav_t w = readWav(path);
        EXPECT_EQ(w.channels, 3);
        EXPECT_EQ(w.rate, 44100u);
        EXPECT_EQ(w.bits, c.bytes * 8);
        EXPECT_EQ(w.block_align, 3 * c.bytes);
        EXPECT_EQ(w.sub_format, c.type == ASIOSTFloat64LSB ? 3 : 1);
        const size_t block = static_cast<size_t>(kFrames) * 3 * c.bytes;
        EXPECT_EQ(w.data_size, 3 * block);
        // A RIFF size leaves out the tag and the size field itself, hence the 8 bytes less than
        // the whole file.
        EXPECT_EQ(w.riff_size, kWaveDataStartRf64Room - 8 + 3 * block);
        ASSERT_EQ(w.data.size(), 3 * block);
        int bad = 0;
        const int32_t halves[3] = {0, 1, 0};
        for (int32_t s = 0; s < 3; ++s) {
            for (int32_t j = 0; j < kFrames; ++j) {
                for (int32_t slot = 0; slot < 3; ++slot) {
                    // Maps a slot of the file to the buffer info that filled it. Slot 1 is the
                    // input, for which zero is expected below whatever value this gives.
                    const int32_t channel = slot == 0 ? 0 : 2;  // index of the buffer info
                    for (int32_t k = 0; k < c.bytes; ++k) {
                        // The file wants the least significant byte first. For a big-endian sample
                        // of four bytes, file byte 0 therefore comes from source byte 3, and file
                        // byte 3 from source byte 0.
                        const int32_t src_byte = c.msb ? c.bytes - 1 - k : k;
                        const uint8_t want =
                            slot == 1 ? 0
                                      : patternByte(halves[s], channel, j * c.bytes + src_byte, 0);
                        // Whole switches first, then frames of three slots, then the byte in the
                        // sample. For switch 1, frame 2, slot 2, byte 0 and four-byte samples this
                        // is 6144 + (2 * 3 + 2) * 4 = 6176.
                        const size_t at =
                            s * block + (static_cast<size_t>(j) * 3 + slot) * c.bytes + k;
                        // The counter moves on mismatches alone, because of the order of the
                        // conditions. The first three are reported in detail, so a wholly wrong
                        // file does not flood the output.
                        if (static_cast<uint8_t>(w.data[at]) != want && bad++ < 3)
                            ADD_FAILURE() << "switch " << s << " frame " << j << " slot " << slot
                                          << " byte " << k;
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0);
        std::remove(path.c_str());
    }
}

TEST_F(WrapperTest, DsdCaptureHoldsEarliestSampleInTheTopBit) {
    constexpr int32_t kSamples = 4096;  // one-bit samples per half: 512 bytes
    for (int32_t type : {ASIOSTDSDInt8MSB1, ASIOSTDSDInt8LSB1}) {
        SCOPED_TRACE(type);
        FakeBaseDriver base(deviceScript());
        // DSD mode is set on the fake directly, before createBuffers, so this test needs no format
        // request through future.
        base.dsd_on = true;
        base.script.channel_type = type;
        base.script.rate = 2822400.0;
        host.fill = [&base](int32_t index) { fillHalves(base, index); };
        std::string path;
        {
            CoASIODebug wrapper(&base, false, "dbg_dsd", true);
            ASIOBufferInfo infos[2] = {{0, 0, {}}, {0, 1, {}}};
            ASSERT_EQ(wrapper.createBuffers(infos, 2, kSamples, &kHostCallbacks), ASE_OK);
            path = wrapper.capture_path;
            // One-bit samples go to a DFF file, whereas the type with one DSD sample per byte goes
            // to a WAV file in the PCM test.
            EXPECT_EQ(path.substr(path.size() - 4), ".dff");
            // Half 1 comes first here, so a capture that assumed a start with half 0 instead of
            // using the index would fail.
            base.given_callbacks->bufferSwitch(1, ASIOTrue);
            base.given_callbacks->bufferSwitch(0, ASIOTrue);
            wrapper.disposeBuffers();
        }
        const dff_t d = readDff(path);
        EXPECT_EQ(d.channels, 2);
        EXPECT_EQ(d.rate, 2822400u);
        // Two switches of two channels with 4096 / 8 = 512 bytes each make 2048 bytes.
        EXPECT_EQ(d.sound_size, 2u * 2 * kSamples / 8);
        ASSERT_EQ(d.data.size(), 2u * 2 * kSamples / 8);
        int bad = 0;
        const int32_t halves[2] = {1, 0};
        for (int32_t s = 0; s < 2; ++s) {
            for (int32_t j = 0; j < kSamples / 8; ++j) {
                for (int32_t ch = 0; ch < 2; ++ch) {
                    const uint8_t src = patternByte(halves[s], ch, j, 0);
                    // A DFF byte holds its earliest sample in the top bit. The MSB-first type
                    // already has that order, while LSB-first bytes must be mirrored, so that 0x01
                    // becomes 0x80.
                    const uint8_t want = type == ASIOSTDSDInt8MSB1 ? src : g_bit_reverse[src];
                    // A switch covers 4096 / 4 = 1024 bytes, which is 512 from each of two
                    // channels, and the channels alternate byte by byte.
                    const size_t at = static_cast<size_t>(s) * kSamples / 4 + j * 2u + ch;
                    if (static_cast<uint8_t>(d.data[at]) != want && bad++ < 3)
                        ADD_FAILURE() << "switch " << s << " byte " << j << " channel " << ch;
                }
            }
        }
        EXPECT_EQ(bad, 0);
        std::remove(path.c_str());
    }
}

TEST_F(WrapperTest, CaptureFileNameFromBaseNameTimeAndNumber) {
    FakeBaseDriver base(deviceScript());
    CoASIODebug wrapper(&base, false, "dbg_name", true);
    ASIOBufferInfo infos[1] = {{0, 0, {}}};
    ASSERT_EQ(wrapper.createBuffers(infos, 1, 64, &kHostCallbacks), ASE_OK);
    const std::string path = wrapper.capture_path;
    wrapper.disposeBuffers();
    // dbg_name_hh_mm_ss_mmm_rrrr.wav
    ASSERT_EQ(path.size(), std::string("dbg_name_00_00_00_000_0000.wav").size()) << path;
    EXPECT_EQ(path.substr(0, 8), "dbg_name");
    // With eight characters of base name the separators fall at 8, 11, 14, 17 and 21. The digits
    // between them are the time down to milliseconds and a four-digit number.
    for (size_t at : {8u, 11u, 14u, 17u, 21u}) EXPECT_EQ(path[at], '_') << path;
    for (size_t at = 9; at < 26; ++at) {
        const bool digit = std::isdigit(static_cast<unsigned char>(path[at])) != 0;
        EXPECT_TRUE(digit || path[at] == '_') << path;
    }
    EXPECT_EQ(path.substr(26), ".wav");
    EXPECT_TRUE(std::ifstream(path).good());
    std::remove(path.c_str());
}

// Whatever goes wrong with the capture, the buffer set streams on as without it.
TEST_F(WrapperTest, CaptureThatCannotRunLeavesStreamingWorking) {
    // Each row breaks one condition of the capture through the script, the file name, the flag or
    // the channel count. The expectations on streaming are the same for all rows.
    struct broken_case_t {
        const char* what;
        std::function<void(FakeBaseDriver&)> script;
        const char* base_name;
        bool capture;
        int32_t channels;
        bool writer;  // a file is still made (with what can be captured)
    };
    // clang-format off
    const broken_case_t cases[] = {
        {"capture off", [](FakeBaseDriver&) {}, "dbg_off", false, 2, false},
        {"file cannot be created", [](FakeBaseDriver&) {}, "no_such_dir/sub/dbg", true, 2, false},
        {"channel info fails: no guess at the sample width",
         [](FakeBaseDriver& b) { b.script.channel_info_result = ASE_NotPresent; }, "dbg_noinfo",
         true, 2, false},
        {"null halves from the base driver", [](FakeBaseDriver& b) { b.script.null_halves = true; },
         "dbg_null", true, 2, true},
        {"more buffer infos than copies", [](FakeBaseDriver&) {}, "dbg_many", true, 70, true},
        {"sample type outside the table",
         [](FakeBaseDriver& b) { b.script.channel_type = 99; }, "dbg_unknown", true, 2, true},
    };
    // clang-format on
    for (const broken_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBaseDriver base(deviceScript());
        c.script(base);
        host.calls.clear();
        // With no filling, the halves keep what the base driver put there, so the data of any file
        // made must be zero.
        host.fill = nullptr;
        std::string path;
        {
            CoASIODebug wrapper(&base, false, c.base_name, c.capture);
            std::vector<ASIOBufferInfo> infos(static_cast<size_t>(c.channels));
            for (int32_t i = 0; i < c.channels; ++i) infos[i] = {0, i, {}};
            // ASE_OK is expected in every row: trouble with the capture must not turn into an
            // error for the host.
            ASSERT_EQ(wrapper.createBuffers(infos.data(), c.channels, 256, &kHostCallbacks),
                      ASE_OK);
            EXPECT_EQ(wrapper.writer != nullptr, c.writer);
            path = wrapper.capture_path;
            base.given_callbacks->bufferSwitch(0, ASIOTrue);
            base.given_callbacks->bufferSwitch(1, ASIOTrue);
            EXPECT_EQ(wrapper.disposeBuffers(), ASE_OK);
        }
        EXPECT_EQ(host.calls, (std::vector<std::string>{"bufferSwitch(0,1)", "bufferSwitch(1,1)"}));
        if (c.writer) {
            const wav_t w = readWav(path);
            // A capture takes at most 64 buffers, so the row with 70 infos gets a file of 64
            // channels while the host still streams all 70.
            const int32_t slots = c.channels < 64 ? c.channels : 64;
            EXPECT_EQ(w.channels, slots);
            // Container bytes times 256 frames, the captured channels and two switches: for two
            // channels of 32-bit samples that is 4 * 256 * 2 * 2 = 4096. Null halves do not
            // shorten the file, as their slots are still written.
            const size_t bytes =
                static_cast<size_t>(sample_container_bits(base.script.channel_type)) / 8 * 256 *
                slots * 2;
            EXPECT_EQ(w.data.size(), bytes);
            EXPECT_EQ(w.data, std::string(bytes, '\0'));  // nothing was filled in
            std::remove(path.c_str());
        }
    }
}

// There is no disposeBuffers here, so the destructor has to write the final sizes into the header
// and withdraw the wrapper from g_current_debug. The fake is declared first and therefore outlives
// the wrapper.
TEST_F(WrapperTest, WrapperDestroyedWithBuffersFinishesTheFile) {
    FakeBaseDriver base(deviceScript());
    std::string path;
    {
        CoASIODebug wrapper(&base, false, "dbg_undisposed", true);
        ASIOBufferInfo infos[2] = {{0, 0, {}}, {0, 1, {}}};
        ASSERT_EQ(wrapper.createBuffers(infos, 2, 128, &kHostCallbacks), ASE_OK);
        path = wrapper.capture_path;
        base.given_callbacks->bufferSwitch(0, ASIOTrue);
    }
    EXPECT_EQ(g_current_debug.load(), nullptr);
    const wav_t w = readWav(path);
    EXPECT_EQ(w.data_size, 2u * 128 * 4);
    EXPECT_EQ(w.riff_size, kWaveDataStartRf64Room - 8 + 2 * 128 * 4);
    std::remove(path.c_str());
}

// ------------------------------------------------------------------ the virtual DAC's clock

// The device calls back from its own clock thread; the host writes a running count into each
// sample, and the capture must hold every frame in order.
TEST_F(WrapperTest, CaptureFromTheVirtualDacClockThread) {
    struct dac_case_t {
        const char* what;
        bool dsd;
        int32_t type;
        int32_t buffer;
    };
    const dac_case_t cases[] = {
        {"PCM big-endian", false, ASIOSTInt32MSB, 256},
        {"DSD LSB first", true, ASIOSTDSDInt8LSB1, 4096},
    };
    for (const dac_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        vdac_settings_t s;
        s.clock = vdac_clock_t::fast;
        // The limit equals six buffers in either mode, 1536 frames or 24576 one-bit samples, which
        // is where the six switches expected later come from.
        s.length_limit = c.dsd ? 4096 * 6 : 256 * 6;
        // Both sample types are given a value, and the mode not under test gets an ordinary one.
        // normalise runs after the fields have been set.
        s.pcm_type = c.dsd ? ASIOSTInt32LSB : c.type;
        s.dsd_enabled = c.dsd;
        s.dsd_type = c.dsd ? c.type : ASIOSTDSDInt8MSB1;
        s.normalise();
        // Made with new because the device is a reference-counted COM object. The Release further
        // down gives up this reference, so it must not be deleted directly.
        auto* dac = new CoVirtualDAC(s);
        if (c.dsd) {
            ASIOIoFormat f{};
            f.FormatType = kASIODSDFormat;
            // The format is switched before createBuffers, as the buffers that follow are expected
            // to hold one-bit samples. future reports success with ASE_SUCCESS, which is a
            // different value from ASE_OK.
            ASSERT_EQ(dac->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
        }
        ASIOBufferInfo infos[2] = {{0, 0, {}}, {0, 1, {}}};
        // Raised on the clock thread and read on the test thread, hence atomic.
        std::atomic<uint32_t> counter{0};
        // A half takes 4096 / 8 = 512 bytes in DSD and 256 * 4 = 1024 bytes in PCM.
        const int32_t half_bytes = c.dsd ? c.buffer / 8 : c.buffer * 4;
        // Runs on the clock thread: one count per sample (PCM) or per byte (DSD).
        host.fill = [&](int32_t index) {
            // fetch_add returns the old value, so the switches are numbered from 0, matching the
            // loop over s in the comparison.
            const uint32_t base_count = counter.fetch_add(1);
            for (int ch = 0; ch < 2; ++ch) {
                // infos receives its pointers in createBuffers, before start lets the clock run,
                // so they are in place by the first switch.
                auto* h = static_cast<uint8_t*>(infos[ch].buffers[index]);
                for (int32_t i = 0; i < half_bytes; ++i)
                    h[i] = static_cast<uint8_t>(base_count * 37 + ch * 101 + i);
            }
        };
        std::string path;
        {
            CoASIODebug wrapper(dac, false, "dbg_vdac", true);
            ASSERT_EQ(wrapper.createBuffers(infos, 2, c.buffer, &kHostCallbacks), ASE_OK);
            path = wrapper.capture_path;
            ASSERT_EQ(wrapper.start(), ASE_OK);
            vdac_status_t st{};
            // The device is asked directly, past the wrapper, until it reports the end. The bound
            // on the rounds keeps a clock that never finishes from hanging the test run.
            for (int i = 0; i < 20000 && !st.finished; ++i) {
                dac->future(kVdacGetStatus, &st);
                if (!st.finished) plat::Sleep(1);
            }
            ASSERT_TRUE(st.finished);
            EXPECT_EQ(wrapper.stop(), ASE_OK);
            EXPECT_EQ(wrapper.disposeBuffers(), ASE_OK);
        }
        // Released after the inner scope, because the wrapper works with this device until its
        // destructor is through.
        dac->Release();
        const uint32_t switches = counter.load();
        EXPECT_EQ(switches, 6u);
        std::string data;
        if (c.dsd) {
            const dff_t d = readDff(path);
            EXPECT_EQ(d.channels, 2);
            data = d.data;
        } else {
            const wav_t w = readWav(path);
            EXPECT_EQ(w.channels, 2);
            data = w.data;
        }
        // Fatal, because the loops below index the data without further checks. A lost or doubled
        // block shows up here first.
        ASSERT_EQ(data.size(), static_cast<size_t>(switches) * 2 * half_bytes);
        int bad = 0;
        for (uint32_t s = 0; s < switches; ++s) {
            for (int32_t i = 0; i < half_bytes; ++i) {
                for (int ch = 0; ch < 2; ++ch) {
                    // Rebuilds the host's byte with the switch number in place of the counter: for
                    // s = 2, ch = 1, i = 5 it is 74 + 101 + 5 = 180. Blocks written out of order
                    // would therefore not match.
                    const uint8_t src = static_cast<uint8_t>(s * 37 + ch * 101 + i);
                    size_t at;
                    uint8_t want = src;
                    if (c.dsd) {
                        at = s * 2u * half_bytes + i * 2u + ch;
                        want = g_bit_reverse[src];
                    } else {
                        const int32_t frame = i / 4, byte = i % 4;
                        // The device takes big-endian samples and the file little-endian ones, so
                        // byte 0 of a sample lands at place 3. For the first switch, i = 5 and
                        // channel 1, frame 1 and byte 1 give (2 + 1) * 4 + 2 = 14.
                        at = s * 2u * half_bytes + (frame * 2u + ch) * 4 + (3 - byte);
                    }
                    if (static_cast<uint8_t>(data[at]) != want && bad++ < 3)
                        ADD_FAILURE() << "switch " << s << " byte " << i << " channel " << ch;
                }
            }
        }
        EXPECT_EQ(bad, 0);
        std::remove(path.c_str());
    }
}

// ------------------------------------------------------------------ inside the proxy

class ProxyWrapperTest : public testing::Test {
  protected:
    // The proxy takes its settings from the registry, so the keys are cleared before and after
    // each test to keep leftovers from deciding the outcome. The count of live fakes at the end
    // catches a base driver that was not released.
    void SetUp() override { clean_driver_keys(); }
    void TearDown() override {
        clean_driver_keys();
        EXPECT_EQ(fake_live_objects(), 0);
    }
};

// Goes the way COM does, from class object to factory to instance, so the proxy is built as for a
// real host. The class id also serves as interface id, which is the ASIO convention. The factory
// reference is dropped here, and the caller owns the one reference to the proxy.
IASIO* makeProxy() {
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(driver_clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) !=
        S_OK)
        return nullptr;
    IASIO* proxy = nullptr;
    factory->CreateInstance(nullptr, driver_clsid, reinterpret_cast<void**>(&proxy));
    factory->Release();
    return proxy;
}

// Called before makeProxy, so that the settings are in place when the proxy is built.
void setDebug(DWORD mode, const char* file) {
    set_dword_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "DebugMode", mode);
    set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "DebugFile", file);
}

TEST_F(ProxyWrapperTest, WrapperOnlyWithBaseDriverAndDebugMode) {
    struct proxy_case_t {
        DWORD mode;
        const char* file;
        bool base;
        bool wrapper;
        const char* capture_base;
    };
    // Modes 1 and 3 trace, modes 2 and 3 capture. The capture name is the file name without its
    // last extension: "dbg_proxy.x.trc" gives "dbg_proxy.x", and a name without an extension stays
    // whole. In the rows without a base driver no wrapper is expected, whatever the mode.
    const proxy_case_t cases[] = {
        {0, "dbg_proxy.trc", true, false, ""},
        {1, "dbg_proxy.trc", true, true, ""},
        {2, "dbg_proxy.trc", true, true, "dbg_proxy"},
        {3, "dbg_proxy.x.trc", true, true, "dbg_proxy.x"},
        {2, "dbg_proxy", true, true, "dbg_proxy"},
        {3, "", true, false, ""},
        {3, "dbg_proxy.trc", false, false, ""},
        {1, "dbg_proxy.trc", false, false, ""},
    };
    for (const proxy_case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " '" + c.file + "' base " + std::to_string(c.base));
        clean_driver_keys();
        setDebug(c.mode, c.file);
        {
            // Declared before the proxy pointer and destroyed at the end of the scope, so the fake
            // installation is still there when the proxy is released.
            std::unique_ptr<FakeBaseInstall> install;
            if (c.base) install = std::make_unique<FakeBaseInstall>();
            IASIO* p = makeProxy();
            ASSERT_NE(p, nullptr);
            auto* proxy = static_cast<CoASIO*>(p);
            EXPECT_EQ(proxy->proxy.base_driver != nullptr, c.base);
            const asio_proxy_t& core = proxy->proxy;
            // driver is the object the proxy calls, and base_driver is the real one behind it. A
            // wrapper is in use exactly when driver is set and differs from base_driver.
            EXPECT_EQ(core.driver != nullptr && core.driver != core.base_driver, c.wrapper);
            if (c.wrapper) {
                auto* w = static_cast<CoASIODebug*>(proxy->proxy.driver);
                EXPECT_EQ(w->base, proxy->proxy.base_driver);
                EXPECT_EQ(w->capture_base_name, c.capture_base);
                EXPECT_EQ(w->trace_flag, c.mode == 1 || c.mode == 3);
                EXPECT_EQ(w->capture_flag, c.mode >= 2);
                // Through the wrapper the host gets the base driver's answers.
                int32_t in = 0, out = 0;
                EXPECT_EQ(p->getChannels(&in, &out), ASE_OK);
                // These are the installed fake's own channel counts, not the 2 and 8 of
                // deviceScript, which plays no part here.
                EXPECT_EQ(in, 4);
                EXPECT_EQ(out, 6);
            }
            // Zero shows that the proxy held no extra reference to itself. It must be gone before
            // the installation is undone and before the log files are deleted below.
            EXPECT_EQ(p->Release(), 0u);
        }
        std::remove("dbg_proxy.trc");
        std::remove("dbg_proxy.x.trc");
    }
}

}  // namespace
