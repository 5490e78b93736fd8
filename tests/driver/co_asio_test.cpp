// The proxy driver object as a host sees it: every IASIO answer without and with a base
// driver, the rescaling between host side and device side, and the order of construction
// and destruction as the trace file records it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "debug/trace_log.h"
#include "driver/co_asio.h"
#include "driver/module/class_factory.h"
#include "fake_base_driver.h"
#include "link/shm_link.h"
#include "platform/platform.h"

namespace {

// Google Test calls SetUp once before the first test of the run and TearDown once after the last.
// COM is therefore initialised on the main thread for the whole run, and the tests need no
// CoInitialize of their own.
class ComEnvironment : public testing::Environment {
  public:
    void SetUp() override { plat::CoInitialize(nullptr); }
    void TearDown() override { plat::CoUninitialize(); }
};
// Registering from a static initialiser puts the environment in place before the tests start.
// Google Test takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const com_environment =
    testing::AddGlobalTestEnvironment(new ComEnvironment);

// The proxy made the way a host makes it: through the module's class factory.
IASIO* makeProxy() {
    // A null result means that either the factory or the object could not be had, so callers check
    // it before the first call. A non-null result carries one reference, which the test has to
    // release.
    IClassFactory* factory = nullptr;
    if (DllGetClassObject(driver_clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) !=
        S_OK)
        return nullptr;
    IASIO* proxy = nullptr;
    // The class id is also passed as the interface id, because ASIO drivers have no separate id
    // for IASIO. The HRESULT is not looked at: proxy starts as null, and that is what the callers
    // test.
    factory->CreateInstance(nullptr, driver_clsid, reinterpret_cast<void**>(&proxy));
    // Only the factory reference goes back here. The proxy lives on its own reference, which is
    // why a single Release in a test is expected to answer 0.
    factory->Release();
    return proxy;
}

// The cast is unchecked, so it holds only for pointers that come from makeProxy. Null stays null,
// which lets a test cast first and assert afterwards.
CoASIO* asProxy(IASIO* p) { return static_cast<CoASIO*>(p); }

// The running test's name is part of the file name, so tests do not append to each other's trace.
// It works only while a test is running, since current_test_info() is null outside one.
std::string traceFileName() {
    return "drv_trace_" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
}

// A file that does not exist reads as an empty string, so a test that needs lines in the trace has
// to look for them explicitly.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Has to run before makeProxy, because the proxy reads these settings while it is constructed; the
// constructor's own lines are already in the trace. Mode 1 is trace, 2 is capture and 3 is both.
void enableTrace(const std::string& file, DWORD mode = 1) {
    set_dword_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "DebugMode", mode);
    set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "DebugFile", file.c_str());
}

// Gives each test empty settings and an empty call record, and checks afterwards that no fake base
// driver is left alive. A test that forgets to release its proxy therefore fails in TearDown, not
// in its own body.
class DriverTest : public testing::Test {
  protected:
    void SetUp() override {
        clean_driver_keys();
        // The record of calls is shared by all fakes in the process, and tests read it by position
        // and by size, so entries of an earlier test would shift what they see.
        fake_calls().clear();
    }
    void TearDown() override {
        clean_driver_keys();
        // By now the locals of the test body, such as its FakeBaseInstall, are gone. A fake still
        // counted here is held by a reference that was not given back.
        EXPECT_EQ(fake_live_objects(), 0) << "the proxy must release its base driver";
    }
};

// ------------------------------------------------------------------ the table of answers

std::string str(long long v) { return std::to_string(v); }

// A host's buffer switch that does nothing: the record of a host that gives one.
void idleSwitch(int32_t, ASIOBool) {}

// One operation with its expected answers in both situations. expectAnswersWithoutDriver compares
// with the first answer, PassesThroughToBaseDriver with the second and with the call that arrived
// at the fake. All rows run in table order on one proxy, so init must stay first: before it,
// commands such as start are refused with ASE_NotPresent.
struct call_case_t {
    const char* op;
    std::function<std::string(IASIO*)> call;  // host-visible result and outputs
    const char* without;                      // no base driver
    const char* with;                         // the scripted fake, ratio 1
    const char* base_call;                    // what reaches the fake ("" = nothing)
};

// The outputs start at 9, 9 and 99, values that no row expects, so a field the driver forgot to
// fill shows up in the text. isInput stays 0 from the empty initialiser, so the question is about
// an output channel. Without a base driver channel 0 is called "Null 1": the name counts from 1.
std::string channelInfo(IASIO* p, int32_t channel) {
    ASIOChannelInfo info{};
    info.channel = channel;
    info.isActive = 9;
    info.channelGroup = 9;
    info.type = 99;
    const ASIOError rc = p->getChannelInfo(&info);
    return str(rc) + " active=" + str(info.isActive) + " group=" + str(info.channelGroup) +
           " type=" + str(info.type) + " " + info.name;
}

// Only the type is set and the rest of the structure stays zero. The result alone is returned;
// what happens to the type field is checked in IoFormatRequests.
std::string ioFormat(IASIO* p, int32_t selector, int32_t type) {
    ASIOIoFormat format{};
    format.FormatType = type;
    return str(p->future(selector, &format));
}

// clang-format off
const call_case_t kCalls[] = {
    {"init", [](IASIO* p) { return str(p->init(reinterpret_cast<void*>(0x1234))); }, "1", "1",
     "init(4660)"},
    {"getDriverName",
     [](IASIO* p) {
         // The buffer is filled with x so that a missing terminator shows: the x characters would
         // follow the name in the string built from it.
         char name[32];
         std::memset(name, 'x', sizeof(name));
         p->getDriverName(name);
         return std::string(name);
     },
     "kestrel_link", "kestrel_link", ""},
    {"getDriverVersion", [](IASIO* p) { return str(p->getDriverVersion()); }, "2", "7",
     "getDriverVersion"},
    {"getErrorMessage",
     [](IASIO* p) {
         // 124 bytes hold at most 123 characters and the terminating zero. This is the limit that
         // the row with the 300-character device name checks.
         char text[124] = {};
         p->getErrorMessage(text);
         return std::string(text);
     },
     "ASIO driver is not selected", "fake error", "getErrorMessage"},
    {"start", [](IASIO* p) { return str(p->start()); }, "-1000", "0", "start"},
    {"stop", [](IASIO* p) { return str(p->stop()); }, "-1000", "0", "stop"},
    {"getChannels",
     [](IASIO* p) {
         // Both counts start at 9, which neither expectation contains, so the answers "0 0 2" and
         // "0 4 6" prove that both were written.
         int32_t in = 9, out = 9;
         const ASIOError rc = p->getChannels(&in, &out);
         return str(rc) + " " + str(in) + " " + str(out);
     },
     "0 0 2", "0 4 6", "getChannels"},
    {"getLatencies",
     [](IASIO* p) {
         // Without a base driver the call fails, and 11 and 22 have to come back unchanged: a
         // refused question leaves the host's variables alone.
         int32_t in = 11, out = 22;
         const ASIOError rc = p->getLatencies(&in, &out);
         return str(rc) + " " + str(in) + " " + str(out);
     },
     "-1000 11 22", "0 100 1024", "getLatencies"},
    {"getBufferSize",
     [](IASIO* p) {
         // Four different start values show two things at once: after a refusal none was touched,
         // and none was exchanged with another.
         int32_t mn = 1, mx = 2, pref = 3, gran = 4;
         const ASIOError rc = p->getBufferSize(&mn, &mx, &pref, &gran);
         return str(rc) + " " + str(mn) + " " + str(mx) + " " + str(pref) + " " + str(gran);
     },
     "-1000 1 2 3 4", "0 512 8192 2048 -1", "getBufferSize"},
    {"canSampleRate", [](IASIO* p) { return str(p->canSampleRate(12345.0)); }, "0", "0",
     "canSampleRate(12345)"},
    {"getSampleRate",
     [](IASIO* p) {
         // The rate is cut to a whole number for the comparison. Without a base driver the call
         // still succeeds and gives 44100, so a host has a rate to work with.
         ASIOSampleRate rate = 1;
         const ASIOError rc = p->getSampleRate(&rate);
         return str(rc) + " " + str(static_cast<long long>(rate));
     },
     "0 44100", "0 96000", "getSampleRate"},
    {"setSampleRate", [](IASIO* p) { return str(p->setSampleRate(48000.0)); }, "-1000", "0",
     "setSampleRate(48000)"},
    {"getClockSources",
     [](IASIO* p) {
         // count goes in as the room in the array, 4, and comes out as the number of sources, 3
         // from the fake. After a refusal it is still 4.
         ASIOClockSource clocks[4] = {};
         int32_t count = 4;
         const ASIOError rc = p->getClockSources(clocks, &count);
         return str(rc) + " " + str(count);
     },
     "-1000 4", "0 3", "getClockSources"},
    {"setClockSource", [](IASIO* p) { return str(p->setClockSource(2)); }, "-1000", "0",
     "setClockSource(2)"},
    {"getSamplePosition",
     [](IASIO* p) {
         // The high word comes first, so these read back as 7 and 8 when the call is refused and
         // leaves them alone.
         ASIOSamples pos{0, 7};
         ASIOTimeStamp stamp{0, 8};
         const ASIOError rc = p->getSamplePosition(&pos, &stamp);
         return str(rc) + " " + str(static_cast<long long>(asioToU64(pos))) + " " +
                str(static_cast<long long>(asioToU64(stamp)));
     },
     "-1000 7 8", "0 1000000 123456789", "getSamplePosition"},
    {"getChannelInfo(0)", [](IASIO* p) { return channelInfo(p, 0); },
     "0 active=0 group=0 type=18 Null 1", "0 active=1 group=5 type=2 Fake 0",
     "getChannelInfo(0)"},
    {"getChannelInfo(7)", [](IASIO* p) { return channelInfo(p, 7); },
     "0 active=0 group=0 type=18 Null 8", "0 active=1 group=5 type=2 Fake 7",
     "getChannelInfo(7)"},
    {"createBuffers",
     [](IASIO* p) {
         // Two output channels, 0 and 1, with empty buffer pointers for the driver to fill.
         ASIOBufferInfo infos[2] = {{0, 0, {nullptr, nullptr}}, {0, 1, {nullptr, nullptr}}};
         // The buffer switch is a real function because createBuffers refuses a host that gives
         // none, before anything reaches the base driver.
         ASIOCallbacks callbacks{idleSwitch, nullptr, nullptr, nullptr};
         return str(p->createBuffers(infos, 2, 512, &callbacks));
     },
     "-1000", "0", "createBuffers(2, 512, callbacks)"},
    {"disposeBuffers", [](IASIO* p) { return str(p->disposeBuffers()); }, "-1000", "0",
     "disposeBuffers"},
    {"controlPanel", [](IASIO* p) { return str(p->controlPanel()); }, "0", "0", ""},
    {"future(other selector)", [](IASIO* p) { return str(p->future(kAsioCanTimeInfo, nullptr)); },
     "-1000", "-1000", ""},
    {"future(set PCM format)", [](IASIO* p) { return ioFormat(p, kAsioSetIoFormat, 0); },
     "-1000", "1061701536", "future(588323169)"},
    {"outputReady", [](IASIO* p) { return str(p->outputReady()); }, "-1000", "0", "outputReady"},
    {"QueryInterface(IClassFactory)",
     [](IASIO* p) {
         // A non-null start value shows that a failed QueryInterface also clears the pointer, as
         // COM demands. The expected result -2147467262 is 0x80004002, E_NOINTERFACE.
         void* out = reinterpret_cast<void*>(1);
         const HRESULT hr = p->QueryInterface(IID_IClassFactory, &out);
         return str(hr) + (out ? " object" : " null");
     },
     "-2147467262 null", "-2147467262 null", ""},
};
// clang-format on

// Every way of ending up without a base driver answers the same, but for the error text:
// a device chosen but not opened is named, with why.
struct no_driver_setup_t {
    // One way of having no base driver. prepare writes the registry after the keys were cleared
    // and before the proxy is made. error_text is compared as a beginning only, and null means
    // that just the length of the message is checked.
    const char* name;
    std::function<void()> prepare;
    bool trace;  // tracing switched on: still no wrapper and the same answers
    const char* error_text;
};

// The rows stop at different stages of opening a device: nothing chosen, no entry for the name, a
// class that COM does not know, and a DLL that does not load. The last row is about the length of
// the message alone.
const no_driver_setup_t kNoDriver[] = {
    {"nothing configured", [] {}, false, "ASIO driver is not selected"},
    {"nothing configured, tracing on", [] {}, true, "ASIO driver is not selected"},
    {"base device without CLSID value",
     [] {
         // Only the choice is written and no entry of that name exists, so the proxy fails on the
         // lookup before it has a class id to create.
         set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "BaseDevice",
                          "missing_device");
     },
     false, "Cannot open \"missing_device\": it is not installed (no ASIO entry with a CLSID)"},
    {"CLSID that nobody serves",
     [] {
         // Here the entry and its class id exist, but no class is registered under that id.
         // Creation fails with 0x80040154, REGDB_E_CLASSNOTREG, and the message carries that code.
         set_string_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\ghost", "CLSID",
                          "{11111111-2222-3333-4444-555555555555}");
         set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "BaseDevice", "ghost");
     },
     true, "Cannot open \"ghost\": its COM class is not registered (0x80040154)"},
    {"a registered DLL that is gone",
     [] {
         // The id differs from the previous row's in its last digit, so the registration made here
         // belongs to this row alone.
         const char* clsid = "{11111111-2222-3333-4444-555555555556}";
         set_string_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\ghost", "CLSID", clsid);
         // The class is registered this time, but its server path leads to no file, so the failure
         // moves on from an unknown class to a DLL that does not load. The expected text ends at
         // the bracket, which leaves the reason after it open.
         set_string_value(HKEY_CLASSES_ROOT,
                          (std::string("CLSID\\") + clsid + "\\InprocServer32").c_str(), "",
                          "C:\\nonexistent\\gone_driver.dll");
         set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "BaseDevice", "ghost");
     },
     false, "Cannot open \"ghost\": its DLL could not be loaded ("},
    {"a name longer than the host's buffer",
     [] {
         // 300 characters cannot fit the 124-byte buffer, so the message has to be cut to 123
         // characters and stay terminated. Its wording is not compared.
         const std::string name(300, 'n');
         set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "BaseDevice",
                          name.c_str());
     },
     false, nullptr},
};

// The answers of a proxy without a base driver, with the error text given.
void expectAnswersWithoutDriver(IASIO* p, const char* error_text) {
    // Runs the whole table on one proxy. Only the error message depends on why the driver is
    // missing; the other answers must be the same for each setup.
    for (const call_case_t& c : kCalls) {
        const std::string got = c.call(p);
        // A message shorter than the expected beginning simply compares unequal, because substr
        // stops at the end of the string.
        if (std::string(c.op) != "getErrorMessage") EXPECT_EQ(got, c.without) << c.op;
        else if (error_text) EXPECT_EQ(got.substr(0, std::strlen(error_text)), error_text) << got;
        else EXPECT_EQ(got.size(), 123u) << "cut to the host's buffer: " << got;
    }
}

// Each setup gets cleared keys and a proxy of its own, since the base device is opened during
// construction.
TEST_F(DriverTest, AnswersWithoutBaseDriver) {
    for (const no_driver_setup_t& setup : kNoDriver) {
        SCOPED_TRACE(setup.name);
        // Takes away the previous row's BaseDevice and debug settings. Without it a row that sets
        // nothing would inherit the device of the row before.
        clean_driver_keys();
        setup.prepare();
        if (setup.trace) enableTrace(traceFileName());
        IASIO* p = makeProxy();
        ASSERT_NE(p, nullptr);
        // With tracing on, the base driver is normally called through a tracing layer. The pointer
        // must be null here as well, so that there is no layer around nothing.
        EXPECT_EQ(asProxy(p)->proxy.driver, nullptr);
        expectAnswersWithoutDriver(p, setup.error_text);
        // An answer of 0 shows that creation through the factory left exactly one reference.
        EXPECT_EQ(p->Release(), 0u);
        // Two rows use the name ghost with different class ids, so the entry and the class
        // registration are removed after each row.
        remove_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\ghost");
        remove_tree(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555556}");
    }
    // The rows that trace all write to the same file, so removing it once after the loop is
    // enough.
    std::remove(traceFileName().c_str());
}

// An entry under another name that carries the proxy's own CLSID must not make the proxy
// create itself again and again.
TEST_F(DriverTest, BaseDeviceAliasOfTheProxyItself) {
    // The factory is needed twice: it is registered with COM below, and it has to stay alive until
    // the registration is withdrawn.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        DllGetClassObject(driver_clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    DWORD cookie = 0;
    // With the class registered in this process COM could really create the proxy by its own id.
    // The null driver below is then the result of the proxy recognising itself, not of an unknown
    // class.
    ASSERT_EQ(plat::CoRegisterClassObject(driver_clsid, factory, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    // A class id in braces is 38 characters long, 32 digits with 4 hyphens and 2 braces, and the
    // terminating zero makes 39.
    char clsid_text[39];
    ASSERT_TRUE(plat::guidToString(driver_clsid, clsid_text));
    set_string_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kestrel_alias", "CLSID", clsid_text);
    set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "BaseDevice",
                     "kestrel_alias");
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    // The proxy itself is still created and answers like any other without a base driver; only the
    // error text tells the host that the alias leads back to it.
    EXPECT_EQ(asProxy(p)->proxy.driver, nullptr);
    expectAnswersWithoutDriver(p, "Cannot open \"kestrel_alias\": it is kestrel_link itself");
    EXPECT_EQ(p->Release(), 0u);
    // The registration is withdrawn before the factory is released, so that no later test can
    // reach the proxy's class through COM.
    plat::CoRevokeClassObject(cookie);
    factory->Release();
    remove_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\kestrel_alias");
}

TEST_F(DriverTest, BaseDriverWhoseCreationFails) {
    fake_script_t script;
    // The class is found here, but its factory fails. The code in the expected message,
    // 0x8007000E, is this E_OUTOFMEMORY.
    script.create_result = E_OUTOFMEMORY;
    // Must be in place before makeProxy, because the proxy's constructor creates the base driver.
    // It also has to outlive the proxy, so it is declared first.
    FakeBaseInstall install(script);
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(asProxy(p)->proxy.driver, nullptr);
    // A driver that could not be created leaves the same state, 1, as a created driver before
    // init. The state alone does not tell the two apart; the driver pointer does.
    EXPECT_EQ(asProxy(p)->proxy.driver_state, 1);
    expectAnswersWithoutDriver(
        p, "Cannot open \"kl_fake_base\": its driver could not be created (0x8007000E)");
    p->Release();
}

TEST_F(DriverTest, PassesThroughToBaseDriver) {
    FakeBaseInstall install;
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    // Guards the loop: without a base driver the rows would fail one by one and hide the real
    // reason.
    ASSERT_NE(asProxy(p)->proxy.driver, nullptr);
    for (const call_case_t& c : kCalls) {
        // The record keeps growing from row to row, so each row is measured from its own starting
        // size.
        const size_t before = fake_calls().size();
        EXPECT_EQ(c.call(p), c.with) << c.op;
        if (std::string(c.op) == "init") {
            // init is where the device is probed, once: its own call comes first.
            ASSERT_GT(fake_calls().size(), before) << c.op;
            EXPECT_EQ(fake_calls()[before], c.base_call) << c.op;
        } else if (*c.base_call) {
            // Exactly one call may arrive. A second one would mean that the proxy asks the device
            // something behind the host's back.
            ASSERT_EQ(fake_calls().size(), before + 1) << c.op;
            EXPECT_EQ(fake_calls().back(), c.base_call) << c.op;
        } else {
            // These rows are answered by the proxy alone, getDriverName for one: the host hears
            // the proxy's name even with a base driver open.
            EXPECT_EQ(fake_calls().size(), before) << c.op << " must not reach the base driver";
        }
    }
    EXPECT_EQ(p->Release(), 0u);
}

// Returns what a host would read as the last error. Asking is itself a driver call, so where it
// stands among the checks matters.
std::string errorText(IASIO* p) {
    char text[124] = {};
    p->getErrorMessage(text);
    return text;
}

// Before init the device is not there for the host: whatever would work it is refused with
// ASE_NotPresent, nothing reaches it, and the error text says why. Questions are answered.
// Once a call succeeds, our refusal is no longer the last error.
TEST_F(DriverTest, CommandsBeforeInitAreRefusedAndSaySo) {
    // These arguments are valid, so the refusals below can come only from the missing init and not
    // from a bad parameter.
    ASIOBufferInfo infos[2] = {{0, 0, {nullptr, nullptr}}, {0, 1, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{idleSwitch, nullptr, nullptr, nullptr};
    ASIOIoFormat format{kASIODSDFormat, {}};
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    // The rows keep references to the locals above, so the table must not outlive them.
    const struct {
        const char* op;
        std::function<ASIOError(IASIO*)> call;
    } commands[] = {
        {"start", [](IASIO* p) { return p->start(); }},
        {"stop", [](IASIO* p) { return p->stop(); }},
        {"setSampleRate", [](IASIO* p) { return p->setSampleRate(48000); }},
        {"setClockSource", [](IASIO* p) { return p->setClockSource(0); }},
        {"createBuffers", [&](IASIO* p) { return p->createBuffers(infos, 2, 512, &callbacks); }},
        {"disposeBuffers", [](IASIO* p) { return p->disposeBuffers(); }},
        {"outputReady", [](IASIO* p) { return p->outputReady(); }},
        {"getSamplePosition", [&](IASIO* p) { return p->getSamplePosition(&pos, &stamp); }},
        {"future(kAsioSetIoFormat)",
         [&](IASIO* p) { return p->future(kAsioSetIoFormat, &format); }},
    };
    FakeBaseInstall install;
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    for (const auto& c : commands) {
        // Clearing for each command drops what construction or an earlier row recorded, so an
        // empty record afterwards speaks for this command alone.
        fake_calls().clear();
        EXPECT_EQ(c.call(p), ASE_NotPresent) << c.op;
        // The text is read before the record is checked, so the next line also proves that the
        // proxy gave this message itself and did not ask the device for it.
        EXPECT_EQ(errorText(p), asio_proxy_t::kNoDeviceBeforeInit) << c.op;
        EXPECT_TRUE(fake_calls().empty()) << c.op << " reached the device before init";
    }
    int32_t in = 0, out = 0;
    // getChannels reaches the device even before init. Its success clears the proxy's own refusal,
    // so the next error text is the device's again.
    EXPECT_EQ(p->getChannels(&in, &out), ASE_OK) << "a question is answered before init";
    EXPECT_EQ(errorText(p), "fake error") << "the device's own text once a call succeeds";

    p->init(nullptr);
    // Null callbacks are refused by the proxy with its own message even after init, before a
    // stream could start with nobody to call.
    EXPECT_EQ(p->createBuffers(infos, 2, 512, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(errorText(p), "no buffer switch callback");
    ASIOSampleRate rate = 0;
    // Another successful call, and the refusal text gives way to the device's once more. The rule
    // is the same before and after init.
    EXPECT_EQ(p->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(errorText(p), "fake error");
    EXPECT_EQ(p->Release(), 0u);
}

// A failing base init: the host still hears ASIOTrue and later calls reach the base driver.
TEST_F(DriverTest, BaseInitFailureStillAnswersTrue) {
    fake_script_t script;
    script.init_result = ASIOFalse;
    FakeBaseInstall install(script);
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->init(nullptr), ASIOTrue);
    // The host is told that init worked, but the state stays at 1 where a successful init makes it
    // 2. The proxy keeps the truth for itself and the companion.
    EXPECT_EQ(asProxy(p)->proxy.driver_state, 1);
    // 7 is the fake's version; a proxy without a base driver answers 2. The failed init therefore
    // did not drop the driver.
    EXPECT_EQ(p->getDriverVersion(), 7);
    p->Release();
}

// ------------------------------------------------------------------ rescaling

struct rescale_case_t {
    // One question asked at a given ratio of device rate to host rate. Frame counts from the
    // device are divided by the ratio on their way to the host, and rates from the host are
    // multiplied by it on their way to the device: 2822400 / 44100 is 64, 22050 / 44100 is 1/2.
    const char* what;
    double inp_rate, out_rate;  // host side and device side
    // Counted in device frames. It is 2048 where a row shows that half a buffer is not added, and
    // 0 where it plays no part.
    uint64_t out_buffer_size;
    fake_script_t script;
    std::function<std::string(IASIO*)> call;
    const char* expected;
};

// Starts from the default script and applies one change, so a table row names only what differs
// from the default fake.
fake_script_t scripted(std::function<void(fake_script_t&)> change) {
    fake_script_t s;
    change(s);
    return s;
}

// By default the fake answers 512, 8192 and 2048, which at ratio 64 become 8, 128 and 32. A
// positive step must give whole device steps: a device step of 3 at ratio 1/2 gives 6, since 6
// host frames are 3 device frames. Doubling a maximum of 2000000000 would overflow 32 bits, so
// 1073741824 is expected instead.
std::string bufferSizes(IASIO* p) {
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    const ASIOError rc = p->getBufferSize(&mn, &mx, &pref, &gran);
    return str(rc) + " " + str(mn) + " " + str(mx) + " " + str(pref) + " " + str(gran);
}

// The quotients are rounded down: 100 device frames at ratio 64 are 1.56 and become 1, while 1024
// become exactly 16.
std::string latencies(IASIO* p) {
    int32_t in = 0, out = 0;
    const ASIOError rc = p->getLatencies(&in, &out);
    return str(rc) + " " + str(in) + " " + str(out);
}

// Only the position is rescaled, 1000000 / 64 = 15625, and the time stamp passes unchanged. The
// row above 32 bits checks that the high word takes part: 64 * 2^32 divided by 64 is 4294967296.
std::string position(IASIO* p) {
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    const ASIOError rc = p->getSamplePosition(&pos, &stamp);
    return str(rc) + " " + str(static_cast<long long>(asioToU64(pos))) + " " +
           str(static_cast<long long>(asioToU64(stamp)));
}

// Starts at -1, so that a failed query is seen to leave the host's variable alone. Three decimals
// would show a rate that was not converted back exactly.
std::string sampleRate(IASIO* p) {
    ASIOSampleRate rate = -1;
    const ASIOError rc = p->getSampleRate(&rate);
    char text[64];
    std::snprintf(text, sizeof(text), "%d %.3f", static_cast<int>(rc), rate);
    return text;
}

// Needs at least one recorded call; the init in the test sees to that. The argument is there only
// to match the other helpers.
std::string lastBaseCall(IASIO*) { return fake_calls().back(); }

// clang-format off
const rescale_case_t kRescale[] = {
    {"buffer sizes at 64", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.granularity = -1; }), bufferSizes, "0 8 128 32 -1"},
    {"granularity above 0 is scaled", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.granularity = 128; }), bufferSizes, "0 8 128 32 2"},
    // A positive device step gives the smallest host step whose device size is a whole
    // number of device steps.
    {"granularity 1 at 64", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.granularity = 1; }), bufferSizes, "0 8 128 32 1"},
    {"granularity 3 at 64", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.granularity = 3; }), bufferSizes, "0 8 128 32 3"},
    {"granularity 8 at 64", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.granularity = 8; }), bufferSizes, "0 8 128 32 1"},
    {"granularity 8 at 4", 44100, 176400, 0,
     scripted([](fake_script_t& s) { s.granularity = 8; }), bufferSizes, "0 128 2048 512 2"},
    {"granularity 3 at 1/2", 44100, 22050, 0,
     scripted([](fake_script_t& s) { s.granularity = 3; }), bufferSizes, "0 1024 16384 4096 6"},
    // Granularity 0: the device takes its preferred size alone, so that is every answer.
    {"granularity 0 stays", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.granularity = 0; }), bufferSizes, "0 32 32 32 0"},
    {"buffer sizes as DoP at 4", 44100, 176400, 0, fake_script_t{}, bufferSizes,
     "0 128 2048 512 -1"},
    {"a failing base leaves its values", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.result = ASE_HWMalfunction; }), bufferSizes,
     "-999 512 8192 2048 -1"},
    {"sizes that do not fit saturate", 44100, 22050, 0,
     scripted([](fake_script_t& s) { s.max_size = 2000000000; }), bufferSizes,
     "0 1024 1073741824 4096 -1"},
    // The device's latency runs from the switch to its output already: no half of ours added.
    {"output latency is the device's, rescaled", 44100, 2822400, 2048, fake_script_t{}, latencies,
     "0 1 16"},
    // In the host's frames, no half added: inside a callback it is the time info's position.
    {"position in the host's frames", 44100, 2822400, 2048, fake_script_t{}, position,
     "0 15625 123456789"},
    {"position above 32 bits", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.position = 64ull << 32; }), position,
     "0 4294967296 123456789"},
    {"device rate back to the host's", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.rate = 2822400; }), sampleRate, "0 44100.000"},
    {"a failing rate query leaves the host's value", 44100, 2822400, 0,
     scripted([](fake_script_t& s) { s.result = ASE_NoClock; }), sampleRate, "-995 -1.000"},
    {"canSampleRate asks the device rate", 44100, 2822400, 0, fake_script_t{},
     [](IASIO* p) {
         // The host asks about its own rate, and the device has to be asked about 44100 * 64 =
         // 2822400.
         p->canSampleRate(44100);
         return lastBaseCall(p);
     },
     "canSampleRate(2822400)"},
    {"setSampleRate sets the device rate", 44100, 176400, 0, fake_script_t{},
     [](IASIO* p) {
         // The same conversion for a command: 44100 * 4 = 176400 is what the device is set to.
         p->setSampleRate(44100);
         return lastBaseCall(p);
     },
     "setSampleRate(176400)"},
};
// clang-format on

TEST_F(DriverTest, RescalesByOutputToInputRatio) {
    for (const rescale_case_t& c : kRescale) {
        SCOPED_TRACE(c.what);
        // Lives for one row only, so each row gets a freshly scripted fake, and the proxy is
        // released before the fake is uninstalled.
        FakeBaseInstall install(c.script);
        IASIO* p = makeProxy();
        ASSERT_NE(p, nullptr);
        // Commands are refused before init, and init also probes the device. It therefore has to
        // run before the rates are put in by hand.
        p->init(nullptr);
        CoASIO* proxy = asProxy(p);
        proxy->proxy.inp.setRate(c.inp_rate);
        proxy->proxy.out.setRate(c.out_rate);
        proxy->proxy.out.setBufferSize(c.out_buffer_size);
        // Negotiation keeps the rates set here, as it does while own buffers exist; the
        // rates negotiation itself arrives at are the routing tests' business.
        proxy->proxy.own_buffers = true;
        EXPECT_EQ(c.call(p), c.expected);
        // No buffers were really made, so the flag is taken back before Release runs the
        // destructor.
        proxy->proxy.own_buffers = false;
        p->Release();
    }
}

TEST_F(DriverTest, RatioIsOneUntilBothRatesAreKnown) {
    // A rate of zero or below counts as unknown, and the ratio is then 1, so sizes and positions
    // pass unscaled and nothing is divided by zero.
    struct {
        double inp, out, ratio;
    } const rows[] = {{0, 0, 1},         {44100, 0, 1},        {0, 2822400, 1},
                      {-1, 2822400, 1},  {44100, 2822400, 64}, {48000, 3072000, 64},
                      {44100, 176400, 4}};
    // No base driver is installed, because the ratio depends on nothing but the two rates. One
    // proxy can therefore serve all rows, each of which sets both.
    CoASIO* proxy = asProxy(makeProxy());
    ASSERT_NE(proxy, nullptr);
    for (const auto& row : rows) {
        proxy->proxy.inp.setRate(row.inp);
        proxy->proxy.out.setRate(row.out);
        EXPECT_EQ(proxy->proxy.getOutputToInputRatio(), row.ratio) << row.inp << " " << row.out;
    }
    proxy->Release();
}

// ------------------------------------------------------------------ I/O format requests

// The host's format requests: answered by us while DSD goes out packed into PCM
// (dsd_method 1..3), handed to the base driver for native DSD (dsd_method 0).
TEST_F(DriverTest, IoFormatRequests) {
    // Each row gives the state before the request, the device's scripted answer, and what the
    // host, the two modes and the format structure show afterwards.
    struct {
        const char* what;
        int32_t dsd_method;
        // In these rows 0 stands for PCM, 1 for DSD and 2 for the companion's own format, for
        // which a get request reports kASIOFormatInvalid.
        int32_t inp_mode;  // before the call
        int32_t selector;
        int32_t type;
        // In the packed rows this is the opposite of the expected result, success against refusal,
        // so an answer taken from the device by mistake would fail the row.
        ASIOError base_answer;
        ASIOError result;
        // With packed DSD the output mode stays 0, because the device goes on receiving PCM. Only
        // in native mode, and only after the device agreed, do both modes change to 1.
        int32_t inp_after, out_after;
        // A get request writes the current format here, so its rows start with 77, which is no
        // expected format. In the row answered by the device 77 has to survive.
        int32_t type_after;
        bool reaches_base;
    } const rows[] = {
        {"packed: set DSD", 1, 0, kAsioSetIoFormat, kASIODSDFormat, ASE_NotPresent, ASE_SUCCESS, 1,
         0, kASIODSDFormat, false},
        {"packed: set PCM", 3, 1, kAsioSetIoFormat, kASIOPCMFormat, ASE_NotPresent, ASE_SUCCESS, 0,
         0, kASIOPCMFormat, false},
        {"packed: set another type", 2, 0, kAsioSetIoFormat, 5, ASE_SUCCESS, ASE_NotPresent, 0, 0,
         5, false},
        {"packed: get after DSD", 1, 1, kAsioGetIoFormat, 77, ASE_NotPresent, ASE_SUCCESS, 1, 0,
         kASIODSDFormat, false},
        {"packed: get with the companion", 1, 2, kAsioGetIoFormat, 77, ASE_NotPresent, ASE_SUCCESS,
         2, 0, kASIOFormatInvalid, false},
        {"packed: can DSD", 2, 0, kAsioCanDoIoFormat, kASIODSDFormat, ASE_NotPresent, ASE_SUCCESS,
         0, 0, kASIODSDFormat, false},
        {"packed: can another type", 2, 0, kAsioCanDoIoFormat, 9, ASE_SUCCESS, ASE_InvalidParameter,
         0, 0, 9, false},
        {"native: device takes DSD", 0, 0, kAsioSetIoFormat, kASIODSDFormat, ASE_SUCCESS,
         ASE_SUCCESS, 1, 1, kASIODSDFormat, true},
        {"native: device refuses DSD", 0, 0, kAsioSetIoFormat, kASIODSDFormat, ASE_NotPresent,
         ASE_NotPresent, 0, 0, kASIODSDFormat, true},
        {"native: device takes an unknown type", 0, 0, kAsioSetIoFormat, 5, ASE_SUCCESS,
         ASE_NotPresent, 0, 0, 5, true},
        {"native: get is the device's", 0, 0, kAsioGetIoFormat, 77, ASE_InvalidMode,
         ASE_InvalidMode, 0, 0, 77, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake_script_t script;
        // This is what the fake returns from future; the proxy passes it on in native mode, except
        // for a type it does not know.
        script.future_result = row.base_answer;
        FakeBaseInstall install(script);
        CoASIO* proxy = asProxy(makeProxy());
        ASSERT_NE(proxy, nullptr);
        proxy->proxy.init_called = true;  // as after init, whose probe has tests of its own
        proxy->proxy.inp.setRate(96000);
        // The row of the device's rate (the fake runs at 96 kHz) asks for the method; the
        // format the host is in was answered with the method of its time.
        const int32_t dsd_mode[] = {kRowDsdNative, kRowDsdDop, kRowDsdMarkerAA, kRowDsdMarkerExD};
        // The row's DSD constant is picked by dsd_method, so method 2 takes kRowDsdMarkerAA. The
        // decision below gets the same method, so that the configuration and the method in force
        // agree.
        proxy->proxy.config.settings.device_config[3] = {96000, 0, 0, 0, dsd_mode[row.dsd_method]};
        proxy->proxy.decision.dsd_method = row.dsd_method;
        proxy->proxy.decision.inp_mode = row.inp_mode;
        ASIOIoFormat format{};
        format.FormatType = row.type;
        // Making the proxy may already have recorded calls, so only growth from here on counts as
        // reaching the device.
        const size_t before = fake_calls().size();
        EXPECT_EQ(proxy->future(row.selector, &format), row.result);
        EXPECT_EQ(proxy->proxy.decision.inp_mode, row.inp_after);
        EXPECT_EQ(proxy->proxy.decision.out_mode, row.out_after);
        EXPECT_EQ(format.FormatType, row.type_after);
        EXPECT_EQ(fake_calls().size() > before, row.reaches_base);
        proxy->Release();
    }
}

TEST_F(DriverTest, IoFormatWithoutParameterIsRefused) {
    FakeBaseInstall install;
    CoASIO* proxy = asProxy(makeProxy());
    ASSERT_NE(proxy, nullptr);
    proxy->proxy.init_called = true;  // as after init
    proxy->proxy.decision.dsd_method = 1;
    // All three selectors need the structure, to read the type or to write it, so null is refused
    // as a bad parameter. Without a base driver the same call answers -1000 instead.
    for (int32_t selector : {kAsioSetIoFormat, kAsioGetIoFormat, kAsioCanDoIoFormat})
        EXPECT_EQ(proxy->future(selector, nullptr), ASE_InvalidParameter) << selector;
    proxy->Release();
}

// ------------------------------------------------------------------ lifecycle in the trace

TEST_F(DriverTest, ConstructionAndDestructionOrderInTrace) {
    const std::string file = traceFileName();
    // The log appends to an existing file, so a leftover of a broken run would put a foreign
    // section in front of the expected text.
    std::remove(file.c_str());
    FakeBaseInstall install;
    enableTrace(file);
    // The stored number is a selector and not a time: 4 appears in the trace as 0.25.
    set_dword_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "TransitionTime", 4);
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    p->init(reinterpret_cast<void*>(0x1234));
    int32_t in = 0, out = 0;
    p->getChannels(&in, &out);
    // The last reference has to go before the file is read, since it is the destructor that writes
    // the closing lines and the footer.
    EXPECT_EQ(p->Release(), 0u);
    // The wrapper's lines carry the wall-clock time; only its shape is fixed.
    std::string trace = readFile(file);
    // Replaces each time stamp at the start of a line by "[time] " so that the whole trace can be
    // compared as one text.
    for (size_t at = trace.find("\n["); at != std::string::npos; at = trace.find("\n[", at + 1)) {
        // A stamp such as "[12:34:56.789] " has 15 characters: colons at 3 and 6, the point at 9,
        // the closing bracket at 13 and a blank at 14. Lines that begin with a bracket but have
        // another shape stay as they are.
        const std::string stamp = trace.substr(at + 1, 15);
        const bool shaped = stamp.size() == 15 && stamp[3] == ':' && stamp[6] == ':' &&
                            stamp[9] == '.' && stamp.substr(13) == "] ";
        if (shaped) trace.replace(at + 1, 15, "[time] ");
    }
    // init probes the device (every rate of the table, both formats) and loads the row of
    // its rate; that part has its own tests, here only its end shows.
    const std::string init_done = "[time] ASIO_Driver::init(0x00001234) => 1\n";
    const size_t probe = trace.find(init_done);
    const size_t exit = trace.find("Tavrix::init() exit");
    // Both marks must exist before the lengths below are computed, because npos in the subtraction
    // would wrap to a huge number.
    ASSERT_NE(probe, std::string::npos);
    ASSERT_NE(exit, std::string::npos);
    const std::string probed =
        trace.substr(probe + init_done.size(), exit - probe - init_done.size());
    EXPECT_NE(probed.find("\tdevice DSD format => 1, PCM rates => 19, DSD rates => 10\n"),
              std::string::npos)
        << probed;
    // Takes out the probe's lines, whose number depends on the rate table. What remains goes from
    // the device's init answer straight to the proxy's exit line.
    trace.erase(probe + init_done.size(), exit - probe - init_done.size());
    // The order is the point: the base driver is created between the constructor's entry and exit,
    // and released between the destructor's. No final Release line follows, because the destructor
    // has closed the log by then.
    EXPECT_EQ(trace,
              ">>> Tavrix 0.9.1 >>>\n"
              "\n"
              "Tavrix::constructor() entry\n"
#if defined(_WIN32) && !defined(_WIN64)
              "\tASIO_MODULE => kestrel_link_x86.dll\n"
#else
              "\tASIO_MODULE => kestrel_link_x64.dll\n"
#endif
              "\tTRANSITION_TIME => 0.25\n"
              "\tOPT_BASE_DRIVER => kl_fake_base\n"
              "fake: CreateInstance\n"
              "\tCoCreateInstance() for base driver => 0\n"
              "Tavrix::constructor() exit\n"
              "\n"
              "Tavrix::AddRef() => 1\n"
              "\n"
              "Tavrix::QueryInterface() => 0\n"
              "\n"
              "Tavrix::init(0x00001234) entry\n"
              "fake: init(4660)\n"
              "[time] ASIO_Driver::init(0x00001234) => 1\n"
              "Tavrix::init() exit => 1\n"
              "\n"
              "Tavrix::getChannels() entry\n"
              "fake: getChannels\n"
              "[time] ASIO_Driver::getChannels(4, 6) => 0\n"
              "Tavrix::getChannels(4, 6) exit => 0\n"
              "\n"
              "Tavrix::destructor() entry\n"
              "fake: Release => 0\n"
              "Tavrix::destructor() exit\n"
              "\n"
              "<<< Tavrix 0.9.1 <<<\n");
    std::remove(file.c_str());
}

// The exact entry and exit lines of the operations, traced without a base driver (which
// gives each its fixed answer).
TEST_F(DriverTest, EntryAndExitLines) {
    const std::string file = traceFileName();
    std::remove(file.c_str());
    enableTrace(file, 3);  // trace and capture: getSamplePosition traces too
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    CoASIO* proxy = asProxy(p);
    char text[124];
    p->getDriverName(text);
    p->getErrorMessage(text);
    // The fraction shows how a rate is printed: 44100.4 appears as 44100, without decimals.
    p->canSampleRate(44100.4);
    p->setSampleRate(88200);
    ASIOSampleRate rate;
    p->getSampleRate(&rate);
    p->setClockSource(3);
    // The two words are joined for the trace, so {0, 5} is printed as 5 and the stamp {1, 0} as
    // 4294967296, which is 2^32. The refused call leaves both as they were.
    ASIOSamples pos{0, 5};
    ASIOTimeStamp stamp{1, 0};
    p->getSamplePosition(&pos, &stamp);
    ASIOChannelInfo info{};
    p->getChannelInfo(&info);
    // The addresses are made up and serve only to be printed in the entry line. This works because
    // there is no base driver: the call ends in its fixed refusal without reading through them.
    p->createBuffers(reinterpret_cast<ASIOBufferInfo*>(0x10), 2, 512,
                     reinterpret_cast<ASIOCallbacks*>(0x20));
    p->future(kAsioGetIoFormat, nullptr);
    // The call is refused, so the exit line must show these four values unchanged and in this
    // order.
    int32_t a = 1, b = 2, c = 3, d = 4;
    p->getBufferSize(&a, &b, &c, &d);
    p->controlPanel();
    p->outputReady();
    // Read while the proxy is still alive. The lines must already be in the file, and the last
    // ones belong to outputReady, not to the destructor.
    const std::string trace = readFile(file);
    const char* expected[] = {
        "\nTavrix::getDriverName() entry\nTavrix::getDriverName(\"kestrel_link\") exit\n",
        "\nTavrix::getErrorMessage() entry\n"
        "Tavrix::getErrorMessage(\"ASIO driver is not selected\") exit\n",
        "\nTavrix::canSampleRate(44100) entry\nTavrix::canSampleRate() exit => 0\n",
        "\nTavrix::setSampleRate(88200) entry\nTavrix::setSampleRate() exit => -1000\n",
        "\nTavrix::getSampleRate() entry\nTavrix::getSampleRate(44100) exit => 0\n",
        "\nTavrix::setClockSource(3) entry\nTavrix::setClockSources() exit => -1000\n",
        "\nTavrix::getSamplePosition() entry\n"
        "Tavrix::getSamplePosition(5, 4294967296) exit => -1000\n",
        "\nTavrix::getChannelInfo() entry\nTavrix::getChannelInfo() => 0\n",
        "\nTavrix::createBuffers(0x00000010, 2, 512, 0x00000020) entry\n"
        "Tavrix::createBuffers() exit => -1000\n",
        "\nTavrix::future(588323203) entry\nTavrix::future() exit => -1000\n",
        "\nTavrix::getBufferSize() entry\nTavrix::getBufferSize(1, 2, 3, 4) exit => -1000\n",
    };
    // Each pair of lines is searched for as one piece, so nothing may come between entry and exit.
    // The order of the operations among themselves is not checked here.
    for (const char* lines : expected) EXPECT_NE(trace.find(lines), std::string::npos) << lines;
    // controlPanel and outputReady leave their lines like every other call, last.
    const std::string tail =
        "\nTavrix::controlPanel() entry\nTavrix::controlPanel() exit => 0\n"
        "\nTavrix::outputReady() entry\nTavrix::outputReady() exit => -1000\n";
    // Without this a trace shorter than the tail would make the subtraction below wrap around.
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail);
    EXPECT_TRUE(proxy->trace_flag);
    EXPECT_TRUE(proxy->capture_flag);
    p->Release();
    std::remove(file.c_str());
}

// Without capture, getSamplePosition stays silent in the trace.
TEST_F(DriverTest, SamplePositionTracedOnlyWithCapture) {
    const std::string file = traceFileName();
    std::remove(file.c_str());
    enableTrace(file, 1);
    IASIO* p = makeProxy();
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    p->getSamplePosition(&pos, &stamp);
    p->Release();
    // The name appears in both the entry and the exit line, so a count of 0 means that neither was
    // written.
    EXPECT_EQ(countOf(readFile(file), "getSamplePosition"), 0);
    std::remove(file.c_str());
}

TEST_F(DriverTest, DebugModesDecideTheFlags) {
    // The mode is compared as a value and not taken as a set of bits: 7 contains the bits of 1 and
    // 2, and yet both flags stay off.
    struct {
        DWORD mode;
        const char* file;
        bool trace, capture;
    } const rows[] = {
        {0, "x.log", false, false}, {1, "x.log", true, false}, {2, "x.log", false, true},
        {3, "x.log", true, true},   {1, "", false, false},     {3, "", false, false},
        {7, "x.log", false, false},
    };
    for (const auto& row : rows) {
        // Each row starts from cleared keys and makes a new proxy, because the flags are decided
        // during construction.
        clean_driver_keys();
        enableTrace(row.file, row.mode);
        CoASIO* proxy = asProxy(makeProxy());
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->trace_flag, row.trace) << row.mode << " '" << row.file << "'";
        EXPECT_EQ(proxy->capture_flag, row.capture) << row.mode << " '" << row.file << "'";
        proxy->Release();
    }
    // The rows with trace on have opened this file, and the log creates it on opening.
    std::remove("x.log");
}

// Two objects share one section; an object that never opened the log does not close it.
TEST_F(DriverTest, TraceSectionSharedByObjects) {
    const std::string file = traceFileName();
    std::remove(file.c_str());
    enableTrace(file, 2);  // capture only: does not hold the log
    // Created and released at once. If an object that only captures opened the log, the file would
    // exist by now.
    asProxy(makeProxy())->Release();
    EXPECT_FALSE(std::ifstream(file).good()) << "capture alone makes no trace file";
    enableTrace(file, 1);
    IASIO* first = makeProxy();
    IASIO* second = makeProxy();
    // Two objects hold the log, and this release takes the count from 2 to 1, so the section stays
    // open for the second one.
    first->Release();
    EXPECT_EQ(countOf(readFile(file), "<<< Tavrix 0.9.1 <<<"), 0) << "footer before the last";
    second->Release();
    const std::string trace = readFile(file);
    // One header and one footer around two constructors and two destructors: the section belongs
    // to the count of holders, not to a single object.
    EXPECT_EQ(countOf(trace, ">>> Tavrix 0.9.1 >>>"), 1);
    EXPECT_EQ(countOf(trace, "<<< Tavrix 0.9.1 <<<"), 1);
    EXPECT_EQ(countOf(trace, "Tavrix::constructor() entry"), 2);
    EXPECT_EQ(countOf(trace, "Tavrix::destructor() exit"), 2);
    // The first object's final Release line is still written; the second's goes nowhere.
    EXPECT_EQ(countOf(trace, "Tavrix::Release() => 0"), 1);
    std::remove(file.c_str());
}

TEST_F(DriverTest, TraceFileThatCannotBeOpened) {
    // Opening a file does not create missing folders, so this path cannot be opened.
    enableTrace("no_such_dir/sub/trace.log", 1);
    FakeBaseInstall install;
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g_trace_log.file, nullptr);
    // The version comes from the fake, which shows that the proxy still works and reaches its base
    // driver when only the trace has failed.
    EXPECT_EQ(p->getDriverVersion(), 7);
    p->Release();
}

// The value comes from the registry and can be anything. As a signed number 0xFFFFFFFF is -1, so
// the rows cover values that are too large and one below zero.
TEST_F(DriverTest, OutOfRangeTransitionTimeReadsSafely) {
    struct {
        DWORD stored;
    } const rows[] = {{11}, {0xFFFFFFFF}, {1000000}};
    for (const auto& row : rows) {
        set_dword_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "TransitionTime",
                        row.stored);
        CoASIO* proxy = asProxy(makeProxy());
        ASSERT_NE(proxy, nullptr);
        // This shows only that the proxy uses the shared conversion. The limits themselves are
        // checked by the next two lines, which demand a time from 0 to 5 seconds.
        EXPECT_EQ(proxy->proxy.transition_seconds,
                  transition_seconds_for(static_cast<int32_t>(row.stored)));
        EXPECT_GE(proxy->proxy.transition_seconds, 0.0);
        EXPECT_LE(proxy->proxy.transition_seconds, 5.0);
        proxy->Release();
    }
}

// ------------------------------------------------------------------ companion control block

class ControlBlock {
  public:
    // Plays the companion's part: makes the named mutex and the shared block that the proxy looks
    // for. It has to exist before makeProxy, since the proxy connects during construction.
    ControlBlock() {
#ifndef _WIN32
        // Outside Windows the names are removed first, so that the block made below is a new one
        // and not the leftover of an earlier run.
        plat::nativeUnlinkNamed(kAccessMutexName);
        plat::nativeUnlinkNamed(kControlMappingName);
#endif
        // Made without taking ownership, so that the proxy can lock it.
        mutex_ = plat::CreateMutexA(nullptr, FALSE, kAccessMutexName);
        // INVALID_HANDLE_VALUE asks for shared memory with no file of its own behind it. The size
        // is that of the full block, because a shorter one is not accepted by the proxy.
        mapping_ = plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(control_block), kControlMappingName);
        view_ = static_cast<control_block*>(
            plat::MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(control_block)));
    }
    // Gives things back in reverse order, the view before its mapping, and skips what could not be
    // obtained.
    ~ControlBlock() {
        if (view_) plat::UnmapViewOfFile(view_);
        if (mapping_) plat::CloseHandle(mapping_);
        if (mutex_) plat::CloseHandle(mutex_);
#ifndef _WIN32
        plat::nativeUnlinkNamed(kAccessMutexName);
        plat::nativeUnlinkNamed(kControlMappingName);
#endif
    }
    // The proxy writes through a mapping of its own, which the compiler cannot see. Volatile makes
    // each look at the block a real read of memory.
    volatile control_block* view() const { return view_; }

  private:
    HANDLE mutex_ = nullptr;
    HANDLE mapping_ = nullptr;
    control_block* view_ = nullptr;
};

TEST_F(DriverTest, DriverStateReachesTheCompanion) {
    ControlBlock companion;
    ASSERT_NE(companion.view(), nullptr);
    // No step leaves -1 behind, so the 1 found after construction must have been written by the
    // proxy.
    companion.view()->driver_state = -1;
    FakeBaseInstall install;
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(asProxy(p)->proxy.link.controlMapped());
    EXPECT_EQ(companion.view()->driver_state, 1);
    ASIOBufferInfo infos[1] = {{0, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{idleSwitch, nullptr, nullptr, nullptr};
    // Each step is followed by the state it must leave: 2 after init, 3 with buffers, 4 while
    // running. stop goes back to 3, as the buffers still exist, and disposeBuffers to 2. The order
    // matters, since each step builds on the one before.
    struct {
        const char* step;
        std::function<void()> call;
        int32_t state;
    } const steps[] = {
        {"init", [&] { p->init(nullptr); }, 2},
        {"createBuffers", [&] { p->createBuffers(infos, 1, 256, &callbacks); }, 3},
        {"start", [&] { p->start(); }, 4},
        {"stop", [&] { p->stop(); }, 3},
        {"disposeBuffers", [&] { p->disposeBuffers(); }, 2},
    };
    for (const auto& step : steps) {
        step.call();
        EXPECT_EQ(companion.view()->driver_state, step.state) << step.step;
        // The proxy's own copy has to agree with what the companion reads in the shared block.
        EXPECT_EQ(asProxy(p)->proxy.driver_state, step.state) << step.step;
    }
    p->Release();
}

// A failing base driver leaves the state where it was.
TEST_F(DriverTest, FailedStepsKeepTheState) {
    fake_script_t script;
    // Both kinds of failure are scripted: init answers false, and the other operations return a
    // hardware error.
    script.init_result = ASIOFalse;
    script.result = ASE_HWMalfunction;
    FakeBaseInstall install(script);
    IASIO* p = makeProxy();
    ASSERT_NE(p, nullptr);
    ASIOBufferInfo infos[1] = {{0, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{idleSwitch, nullptr, nullptr, nullptr};
    p->init(nullptr);
    // The device's own error comes back and not ASE_NotPresent, so after a failed init the
    // commands still reach the base driver.
    EXPECT_EQ(p->createBuffers(infos, 1, 256, &callbacks), ASE_HWMalfunction);
    EXPECT_EQ(p->start(), ASE_HWMalfunction);
    EXPECT_EQ(p->stop(), ASE_HWMalfunction);
    EXPECT_EQ(p->disposeBuffers(), ASE_HWMalfunction);
    // Checked once at the end: had any of the steps moved the state, stop and disposeBuffers would
    // have had to bring it back to 1, which they do not do even on success.
    EXPECT_EQ(asProxy(p)->proxy.driver_state, 1);
    p->Release();
}

// Natively a mapping is exactly as long as it was made; Windows hands out whole pages, so
// there a short block cannot be made in the first place.
#ifndef _WIN32
TEST_F(DriverTest, CompanionBlockTooSmallIsNotUsed) {
    plat::nativeUnlinkNamed(kAccessMutexName);
    plat::nativeUnlinkNamed(kControlMappingName);
    HANDLE mutex = plat::CreateMutexA(nullptr, FALSE, kAccessMutexName);
    // 8 bytes are less than a control_block, so a view of the full size would reach past the end
    // of the mapping.
    HANDLE mapping = plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8,
                                              kControlMappingName);
    ASSERT_NE(mapping, nullptr);
    shm_link_t link;
    // A result other than 0 is an error, so the short block counts as a failure and not as a
    // smaller version of the block.
    EXPECT_NE(link.openControl(), 0u);
    EXPECT_FALSE(link.controlMapped());
    // The mutex exists and could be opened, but the link must not keep half a connection when the
    // block is refused.
    EXPECT_EQ(link.mutex.get(), nullptr);
    link.closeAll();
    plat::CloseHandle(mapping);
    plat::CloseHandle(mutex);
    plat::nativeUnlinkNamed(kAccessMutexName);
    plat::nativeUnlinkNamed(kControlMappingName);
}
#endif

TEST_F(DriverTest, NoCompanionMeansNoControlBlock) {
    shm_link_t link;
    // Neither the mutex nor the mapping exists here. This is the ordinary case of a proxy running
    // without a companion, and it has to end in an error code and nothing mapped.
    EXPECT_NE(link.openControl(), 0u);
    EXPECT_FALSE(link.controlMapped());
    link.writeDriverState(3);  // nowhere to write: must not crash
    // Closing a link that never opened anything must work too, since a proxy without a companion
    // ends in just that state.
    link.closeAll();
}

}  // namespace
