// Negotiation, own buffers and the callbacks as the base driver drives them: the modes and
// rates a settings row leads to, the sizes of the sets, DoP and marker packing in every
// device byte order, the silent transition, and the refusals of createBuffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "asio/kestrel_future.h"
#include "driver/co_asio.h"
#include "fake_base_driver.h"
#include "platform/platform.h"
#include "tests/link/link_fixture.h"

namespace {

class ComEnvironment : public testing::Environment {
  public:
    void SetUp() override { plat::CoInitialize(nullptr); }
    void TearDown() override { plat::CoUninitialize(); }
};
[[maybe_unused]] testing::Environment* const com_environment =
    testing::AddGlobalTestEnvironment(new ComEnvironment);

// What the rows vary of the device behind the proxy: it owns real halves, keeps the
// callbacks it is given, takes DSD when told to and accepts rates up to a limit.
struct script_t {
    int32_t channel_type = ASIOSTInt32LSB;
    bool accepts_dsd = false;
    double max_rate = 1e9;  // canSampleRate answers ASE_OK up to this rate
    ASIOError channel_info_result = ASE_OK;
    ASIOError create_result = ASE_OK;
    ASIOError dispose_result = ASE_OK;
    std::optional<std::array<int32_t, 4>> dsd_sizes = std::nullopt;  // none: 2048 in both
};

fake_script_t deviceScript(const script_t& s) {
    fake_script_t f;
    f.driver_name = "scripted";
    f.version = 1;
    f.error_text = "";
    f.inputs = 2;  // the tests with input channels ask for two
    f.outputs = 8;
    f.input_latency = f.output_latency = 0;
    // Any size the tests ask for, PCM frames or one-bit DSD samples: createBuffers asks.
    f.min_size = 64;
    f.max_size = 262144;
    f.preferred_size = 2048;
    f.granularity = -1;
    f.rate = 44100;
    f.max_rate = s.max_rate;
    f.clock_count = 0;
    f.position = 0;
    f.timestamp = 555;
    f.channel_type = s.channel_type;
    f.channel_info_result = s.channel_info_result;
    f.create_buffers_result = s.create_result;
    f.dispose_result = s.dispose_result;
    f.dsd_sizes = s.dsd_sizes;
    f.io_formats = true;
    f.accepts_dsd = s.accepts_dsd;
    f.make_halves = true;
    f.half_fill = 0xEE;
    f.record_calls = false;
    return f;
}

// The host side: counts its calls and writes a constant into its halves.
struct host_t {
    int switches = 0;
    int time_infos = 0;
    double rate = 0;
    std::vector<int32_t> messages;
    std::vector<uint64_t> positions;  // from time info
    std::vector<uint64_t> stamps;
    std::vector<int32_t> indices;  // of every switch
    bool output_ready = false;     // calls outputReady inside its switch
};
host_t g_host;
CoASIO* g_host_proxy = nullptr;

void hostSwitch(int32_t index, ASIOBool) {
    ++g_host.switches;
    g_host.indices.push_back(index);
    CoASIO* p = g_host_proxy;
    for (int32_t j = 0; j < p->proxy.inp.num_channels; ++j) {
        auto* s = static_cast<int32_t*>(p->proxy.inp.buffer_infos[j].buffers[index]);
        for (uint64_t i = 0; i < p->proxy.inp.buffer_size; ++i) s[i] = 1 << 28;
    }
    if (g_host.output_ready) p->outputReady();
}
ASIOError g_dispose_inside = ASE_OK;
void disposeFromSwitch(int32_t index, ASIOBool direct) {
    hostSwitch(index, direct);
    g_dispose_inside = g_host_proxy->disposeBuffers();
}
ASIOTime* hostTimeInfo(ASIOTime* t, int32_t index, ASIOBool direct) {
    ++g_host.time_infos;
    g_host.positions.push_back(asioToU64(t->timeInfo.samplePosition));
    if (t->timeInfo.flags & kSystemTimeValid)
        g_host.stamps.push_back(asioToU64(t->timeInfo.systemTime));
    hostSwitch(index, direct);
    return t;
}
void hostRate(ASIOSampleRate rate) { g_host.rate = rate; }
int32_t hostMessage(int32_t selector, int32_t value, void*, double*) {
    g_host.messages.push_back(selector);
    return selector == kAsioBufferSizeChange ? value : 1;
}
ASIOCallbacks g_host_callbacks{hostSwitch, hostRate, hostMessage, nullptr};

struct row_t {
    int32_t input_rate, output_rate, converter, sample_hold, dsd_mode;
};

class RoutingTest : public testing::Test {
  protected:
    void SetUp() override {
        clean_driver_keys();
        g_last_out_mode = 0;
        g_host = host_t{};
    }
    void TearDown() override {
        for (CoASIO* p : proxies) {
            if (p->proxy.own_buffers) p->disposeBuffers();
            p->Release();
        }
        EXPECT_EQ(g_current_proxy.load(), nullptr);
        clean_driver_keys();
    }

    // A proxy with the scripted base behind it and one settings row in its table.
    CoASIO* make(const script_t& script, const row_t& row, double host_rate = 44100) {
        HRESULT hr = E_FAIL;
        CoASIO* p = new CoASIO(nullptr, &hr);
        p->AddRef();
        base = new FakeBaseDriver(deviceScript(script));
        base->AddRef();
        p->proxy.base_driver = p->proxy.driver = base;
        p->proxy.transition_seconds = 0;
        for (rate_config_t& r : p->proxy.config.settings.device_config)
            if (r.input_rate == row.input_rate)
                r = {row.input_rate, row.output_rate, row.converter, row.sample_hold, row.dsd_mode};
        p->proxy.inp.setRate(host_rate);
        proxies.push_back(p);
        g_host_proxy = p;
        // As every host begins: the device is probed here, once.
        p->init(nullptr);
        return p;
    }

    // channels below -1: that many input channels and no output.
    ASIOError create(CoASIO* p, int32_t channels, int32_t size) {
        infos.assign(16, ASIOBufferInfo{});
        for (int32_t j = 0; j < 16; ++j) infos[j].channelNum = j;
        if (channels < -1) {
            for (int32_t j = 0; j < -channels; ++j) infos[j].isInput = ASIOTrue;
            channels = -channels;
        }
        return p->createBuffers(infos.data(), channels, size, &g_host_callbacks);
    }

    std::vector<CoASIO*> proxies;
    std::vector<ASIOBufferInfo> infos;
    FakeBaseDriver* base = nullptr;  // owned by the proxy
};

// ------------------------------------------------------------------ negotiation

TEST_F(RoutingTest, SettingsRowDecidesModesAndDeviceRate) {
    struct {
        const char* what;
        double host_rate;
        row_t row;
        script_t base;
        int32_t dsd_method, out_mode;
        bool engine;
        double device_rate, ratio;
        // clang-format off
    } const rows[] = {
        {"DoP at DSD64", 44100, {44100, 2822400, 1, 1, 2}, {}, 1, 3, true, 176400, 4},
        {"native DSD64", 44100, {44100, 2822400, 1, 1, 1}, {.accepts_dsd = true}, 0, 1, true,
         2822400, 64},
        {"native DSD256", 44100, {44100, 11289600, 1, 1, 1}, {.accepts_dsd = true}, 0, 1, true,
         11289600, 256},
        {"native DSD512", 44100, {44100, 22579200, 1, 1, 1}, {.accepts_dsd = true}, 0, 1, true,
         22579200, 512},
        {"48 kHz family", 48000, {48000, 2822400, 1, 1, 1}, {.accepts_dsd = true}, 0, 1, true,
         3072000, 64},
        {"odd output rate: probed", 44100, {44100, 8467200, 1, 1, 1},
         {.accepts_dsd = true, .max_rate = 5644800}, 0, 1, true, 5644800, 128},
        {"odd output rate as DoP: probed at a sixteenth", 44100, {44100, 8467200, 1, 1, 2},
         {.max_rate = 352800}, 1, 3, true, 352800, 8},
        {"no rate taken anywhere: PCM as it comes", 44100, {44100, 8467200, 1, 1, 1},
         {.accepts_dsd = true, .max_rate = 0}, 0, 0, false, 44100, 1},
        {"no row for 32 kHz", 32000, {44100, 2822400, 1, 1, 2}, {}, 0, 0, false, 32000, 1},
        {"88.2 kHz belongs to the 44.1 family", 88200, {88200, 2822400, 1, 1, 1},
         {.accepts_dsd = true}, 0, 1, true, 2822400, 32},
        {"no converter: PCM through", 44100, {44100, 2822400, 0, 1, 2}, {}, 1, 0, false, 44100,
         1},
        {"dCS AA", 44100, {44100, 2822400, 5, 2, 3}, {}, 2, 3, true, 176400, 4},
        {"exD AA/BB", 44100, {44100, 5644800, 4, 4, 4}, {}, 3, 3, true, 352800, 8},
        {"native refused by the device: DoP instead", 44100, {44100, 2822400, 1, 1, 1}, {}, 1,
         3, true, 176400, 4},
        {"native and DoP refused: PCM as it comes", 44100, {44100, 2822400, 1, 1, 1},
         {.max_rate = 96000}, 0, 0, false, 44100, 1},
        {"native DSD1024", 44100, {44100, 45158400, 1, 1, 1}, {.accepts_dsd = true}, 0, 1, true,
         45158400, 1024},
        {"native DSD1024 of the 48 kHz family", 48000, {48000, 45158400, 1, 1, 1},
         {.accepts_dsd = true}, 0, 1, true, 49152000, 1024},
        {"DSD1024 as DoP: no container, PCM as it comes", 44100, {44100, 45158400, 1, 1, 2},
         {}, 1, 0, false, 44100, 1},
        {"native DSD1024 refused: no container for DoP either", 44100,
         {44100, 45158400, 1, 1, 1}, {}, 0, 0, false, 44100, 1},
        {"odd output rate probed up to DSD1024", 44100, {44100, 8467200, 1, 1, 1},
         {.accepts_dsd = true}, 0, 1, true, 45158400, 1024},
    };
    // clang-format on
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        CoASIO* p = make(c.base, c.row, c.host_rate);
        p->proxy.negotiateFormats();
        EXPECT_EQ(p->proxy.decision.dsd_method, c.dsd_method);
        EXPECT_EQ(p->proxy.decision.out_mode, c.out_mode);
        EXPECT_EQ(p->proxy.cnv2dsd.isActive(), c.engine);
        EXPECT_EQ(p->proxy.out.sample_rate, c.device_rate);
        EXPECT_EQ(p->proxy.getOutputToInputRatio(), c.ratio);
    }
}

TEST_F(RoutingTest, OptionsReachTheEngine) {
    struct {
        row_t row;
        int32_t sdm, precision, hold;
    } const rows[] = {
        {{44100, 2822400, 1, 1, 2}, 0, 0, 0},
        {{44100, 2822400, 4, 2, 2}, 3, 0, 1},
        {{44100, 2822400, 5, 3, 2},
         4,
         1,
         2},  // type E, always in double {{44100, 2822400, 8, 4, 2}, 3, 1, 3},
        {{44100, 2822400, 6, 9, 2}, 1, 1, 1},  // an unknown hold code reads as "8X"
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.row.converter);
        CoASIO* p = make({}, c.row);
        p->proxy.negotiateFormats();
        EXPECT_EQ(p->proxy.cnv2dsd.options[cnv2dsd_t::kSlotModulator], c.sdm);
        EXPECT_EQ(p->proxy.cnv2dsd.options[cnv2dsd_t::kSlotPrecision], c.precision);
        EXPECT_EQ(p->proxy.cnv2dsd.options[cnv2dsd_t::kSlotHold], c.hold);
    }
}

// The stored "UpsamplingFilter" reaches the engine's PCM converters, and the steep filter's
// delay the output latency, in host frames, also for a host that asks before it creates
// buffers; where no PCM is converted nothing is added.
TEST_F(RoutingTest, SteepFilterReachesTheEngineAndTheOutputLatency) {
    struct {
        const char* what;
        double host_rate;
        row_t row;
        script_t base;
        int32_t added;  // host frames the steep filter's delay adds over the linear step's one
    } const rows[] = {
        {"DoP at DSD64, factor 8: 55.5 frames", 44100, {44100, 2822400, 1, 1, 2}, {}, 55},
        {"native DSD128, hold 8X, factor 8",
         44100,
         {44100, 5644800, 4, 2, 1},
         {.accepts_dsd = true},
         55},
        {"48 kHz into DSD256 as DoP", 48000, {48000, 12288000, 1, 1, 2}, {.max_rate = 768000}, 55},
        {"1411.2 kHz into DSD64, factor 2: 51 frames",
         1411200,
         {1411200, 2822400, 1, 1, 1},
         {.accepts_dsd = true},
         50},
        {"705.6 kHz into DSD64 with hold 4X: the linear step alone",
         705600,
         {705600, 2822400, 1, 3, 1},
         {.accepts_dsd = true},
         0},
        {"no converter: PCM through", 44100, {44100, 2822400, 0, 1, 2}, {}, 0},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        // Before and after createBuffers.
        int32_t out_lat[2][2] = {}, in_lat[2][2] = {};
        for (int32_t filter : {kUpsamplingLinear, kUpsamplingSinc}) {
            CoASIO* p = make(c.base, c.row, c.host_rate);
            p->proxy.config.settings.upsampling_filter = filter;
            ASSERT_EQ(p->getLatencies(&in_lat[0][filter], &out_lat[0][filter]), ASE_OK);
            ASSERT_EQ(create(p, 2, 256), ASE_OK);
            if (c.row.converter != 0) {
                EXPECT_EQ(p->proxy.cnv2dsd.upsampling,
                          filter == kUpsamplingSinc ? kPcmFilterSinc : kPcmFilterLinear);
            }
            ASSERT_EQ(p->getLatencies(&in_lat[1][filter], &out_lat[1][filter]), ASE_OK);
            p->disposeBuffers();
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(out_lat[k][1] - out_lat[k][0], c.added) << (k ? "after" : "before");
            EXPECT_EQ(in_lat[k][1], in_lat[k][0]) << "inputs pass no filter";
        }
    }
}

TEST_F(RoutingTest, HostDsdFormatIsOursWhilePacking) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    p->proxy.negotiateFormats();
    ASIOIoFormat format{};
    format.FormatType = kASIODSDFormat;
    EXPECT_EQ(p->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    format.FormatType = kASIOFormatInvalid;
    EXPECT_EQ(p->future(kAsioGetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(format.FormatType, kASIODSDFormat);
    EXPECT_EQ(p->proxy.decision.inp_mode, 1);
    EXPECT_FALSE(base->dsd_on) << "the device never heard of it";
}

// ------------------------------------------------------------------ own buffers

TEST_F(RoutingTest, SetsTakeTheSizesOfTheMode) {
    struct {
        const char* what;
        row_t row;
        script_t base;
        int32_t host_size;
        uint64_t out_size, out_bytes, aux_out_size;
        int32_t out_type;
        bool dop_from_aux;
        // clang-format off
    } const rows[] = {
        {"native DSD64", {44100, 2822400, 1, 1, 1}, {.accepts_dsd = true}, 512, 32768, 4096, 0,
         ASIOSTDSDInt8MSB1, false},
        {"DoP DSD64", {44100, 2822400, 1, 1, 2}, {}, 512, 2048, 8192, 32768, ASIOSTInt32LSB,
         true},
        {"DoP DSD128 in 24 bits", {44100, 5644800, 1, 1, 2}, {.channel_type = ASIOSTInt24LSB},
         256, 2048, 6144, 32768, ASIOSTInt24LSB, true},
    };
    // clang-format on
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        CoASIO* p = make(c.base, c.row);
        ASSERT_EQ(create(p, 2, c.host_size), ASE_OK);
        EXPECT_EQ(p->proxy.inp.sample_type, ASIOSTInt32LSB);
        EXPECT_EQ(p->proxy.inp.buffer_size, static_cast<uint64_t>(c.host_size));
        EXPECT_EQ(p->proxy.out.buffer_size, c.out_size);
        EXPECT_EQ(p->proxy.out.channelBytes(), c.out_bytes);
        EXPECT_EQ(p->proxy.out.sample_type, c.out_type);
        EXPECT_EQ(p->proxy.aux_out.buffer_size, c.aux_out_size);
        EXPECT_EQ(p->proxy.dop_source, c.dop_from_aux ? &p->proxy.aux_out : nullptr);
        EXPECT_EQ(p->proxy.cnv2dsd.input, &p->proxy.inp);
        EXPECT_EQ(p->proxy.cnv2dsd.output, c.dop_from_aux ? &p->proxy.aux_out : &p->proxy.out);
        EXPECT_EQ(base->buffer_size, static_cast<int32_t>(c.out_size));
        // The host writes into our halves, not the device's.
        EXPECT_EQ(infos[0].buffers[0], p->proxy.inp.buffer_infos[0].buffers[0]);
        EXPECT_EQ(g_current_proxy.load(), &p->proxy);
        EXPECT_EQ(p->disposeBuffers(), ASE_OK);
        EXPECT_EQ(g_current_proxy.load(), nullptr);
        EXPECT_EQ(p->proxy.inp.buffer_infos[0].buffers[0], nullptr);
    }
}

// Whatever the ratio and however small the device's minimum, every size the host is told is
// one createBuffers makes into a device size the device takes: at least one frame, within its
// bounds, on its granularity (DSD in whole bytes).
TEST_F(RoutingTest, EverySizeTheHostIsToldIsOneTheDeviceTakes) {
    auto takes = [](int64_t d, int32_t mn, int32_t mx, int32_t pref, int32_t g, bool dsd) {
        if (d < mn || d > mx || (dsd && d % 8 != 0)) return false;
        if (g == -1) return (d & (d - 1)) == 0;
        return g == 0 ? d == pref : (d - mn) % g == 0;
    };
    struct {
        double host_rate;
        row_t row;
        // clang-format off
    } const rows[] = {
        {44100, {44100, 2822400, 1, 1, 2}},   {44100, {44100, 5644800, 1, 1, 2}},
        {44100, {44100, 11289600, 1, 1, 2}},  {44100, {44100, 22579200, 1, 1, 2}},
        {88200, {88200, 22579200, 1, 1, 2}},  {176400, {176400, 2822400, 1, 1, 2}},
        {48000, {48000, 22579200, 1, 1, 2}},  {192000, {192000, 5644800, 1, 1, 2}},
        {44100, {44100, 2822400, 1, 1, 1}},   {44100, {44100, 22579200, 1, 1, 1}},
        {44100, {44100, 45158400, 1, 1, 1}},  {352800, {352800, 5644800, 1, 1, 1}},
        {96000, {96000, 11289600, 1, 1, 1}},  {48000, {48000, 45158400, 1, 1, 1}},
    };
    // clang-format on
    for (const auto& c : rows) {
        for (int32_t g : {-1, 1, 3}) {
            const bool native = c.row.dsd_mode == 1;
            CoASIO* p = make({.accepts_dsd = native, .max_rate = 1e9}, c.row, c.host_rate);
            // Into the row's format once, so that the device is asked in it from now on.
            ASSERT_EQ(create(p, 2, 64), ASE_OK);
            ASSERT_EQ(p->disposeBuffers(), ASE_OK);
            const double r = p->proxy.getOutputToInputRatio();
            for (int32_t device_min = 1; device_min <= 64; ++device_min) {
                SCOPED_TRACE(std::to_string(c.row.input_rate) + " -> " +
                             std::to_string(c.row.output_rate) + " mode " +
                             std::to_string(c.row.dsd_mode) + ", granularity " + std::to_string(g) +
                             ", device minimum " + std::to_string(device_min));
                // A device's maximum and preferred size lie on its own grid.
                auto onGrid = [&](int32_t v) {
                    return g > 0 ? device_min + (v - device_min) / g * g : v;
                };
                const int32_t dmx = onGrid(native ? 262144 : 8192);
                const int32_t dpref = onGrid(native ? 32768 : 1024);
                base->script.min_size = device_min;
                base->script.max_size = dmx;
                base->script.preferred_size = dpref;
                base->script.granularity = g;
                base->script.dsd_sizes = std::array<int32_t, 4>{device_min, dmx, dpref, g};
                int32_t mn = 0, mx = 0, pref = 0, gran = 0;
                ASSERT_EQ(p->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
                EXPECT_GE(mn, 1);
                EXPECT_LE(mn, pref);
                EXPECT_LE(pref, mx);
                for (int32_t size : {mn, pref, mx}) {
                    ASSERT_EQ(create(p, 2, size), ASE_OK) << "told " << size << " at ratio " << r;
                    EXPECT_TRUE(takes(base->buffer_size, device_min, dmx, dpref, g, native))
                        << "host " << size << " gives the device " << base->buffer_size;
                    ASSERT_EQ(p->disposeBuffers(), ASE_OK);
                }
            }
        }
    }
}

TEST_F(RoutingTest, CreateBuffersRefusals) {
    enum callbacks_t { kCallbacks, kNoCallbacks, kNoSwitch };
    constexpr row_t kDop{44100, 2822400, 1, 1, 2};
    struct {
        const char* what;
        row_t row;
        script_t base;
        int32_t channels, size;
        ASIOError result;
        int base_creates;
        callbacks_t callbacks = kCallbacks;
        std::optional<ASIOBufferInfo> second = std::nullopt;  // in place of descriptor 1
        // clang-format off
    } const rows[] = {
        {"nine channels", {44100, 2822400, 1, 1, 2}, {}, 9, 512, ASE_InvalidParameter, 0},
        {"negative channels", {44100, 2822400, 1, 1, 2}, {}, -1, 512, ASE_InvalidParameter, 0},
        {"no buffer size", {44100, 2822400, 1, 1, 2}, {}, 2, 0, ASE_InvalidMode, 0},
        {"no output channel", {44100, 2822400, 1, 1, 2}, {}, -2, 512, ASE_InvalidMode, 0},
        {"device channel info fails", {44100, 2822400, 1, 1, 2},
         {.channel_info_result = ASE_HWMalfunction}, 2, 512, ASE_NotPresent, 0},
        {"device createBuffers fails", {44100, 2822400, 1, 1, 2},
         {.create_result = ASE_NoMemory}, 2, 512, ASE_NoMemory, 1},
        // Refused before anything is allocated: what the device would refuse, or what would
        // leave it playing halves nobody fills.
        {"no callbacks at all", kDop, {}, 2, 512, ASE_InvalidParameter, 0, kNoCallbacks},
        {"no buffer switch of either kind", kDop, {}, 2, 512, ASE_InvalidParameter, 0,
         kNoSwitch},
        {"an output the device does not have", kDop, {}, 2, 512, ASE_InvalidParameter, 0,
         kCallbacks, ASIOBufferInfo{ASIOFalse, 8, {}}},
        {"an input the device does not have", kDop, {}, 2, 512, ASE_InvalidParameter, 0,
         kCallbacks, ASIOBufferInfo{ASIOTrue, 2, {}}},
        {"a negative channel", kDop, {}, 2, 512, ASE_InvalidParameter, 0, kCallbacks,
         ASIOBufferInfo{ASIOFalse, -1, {}}},
        {"the same output twice", kDop, {}, 2, 512, ASE_InvalidParameter, 0, kCallbacks,
         ASIOBufferInfo{ASIOFalse, 0, {}}},
        {"2^30 frames", kDop, {}, 2, 1 << 30, ASE_InvalidMode, 0},
        {"more than the device's largest", kDop, {}, 2, 262144 / 4 + 1, ASE_InvalidMode, 0},
        {"less than the device's smallest", kDop, {}, 2, 64 / 4 - 1, ASE_InvalidMode, 0},
        {"the largest is taken", kDop, {}, 2, 262144 / 4, ASE_OK, 1},
    };
    // clang-format on
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        CoASIO* p = make(c.base, c.row);
        const ULONG refs = p->ref_count.load();
        infos.assign(16, ASIOBufferInfo{});
        for (int32_t j = 0; j < 16; ++j) infos[j].channelNum = j;
        if (c.channels < -1) EXPECT_EQ(create(p, c.channels, c.size), c.result);
        else {
            if (c.second) infos[1] = *c.second;
            ASIOCallbacks callbacks = c.callbacks == kCallbacks ? g_host_callbacks
                                      : c.callbacks == kNoSwitch
                                          ? ASIOCallbacks{nullptr, hostRate, hostMessage, nullptr}
                                          : ASIOCallbacks{};
            EXPECT_EQ(p->createBuffers(infos.data(), c.channels, c.size,
                                       c.callbacks == kNoCallbacks ? nullptr : &callbacks),
                      c.result);
        }
        EXPECT_EQ(base->create_calls, c.base_creates);
        if (c.result == ASE_OK) {
            EXPECT_EQ(p->disposeBuffers(), ASE_OK);
            continue;
        }
        EXPECT_EQ(p->proxy.inp.buffer_infos[0].buffers[0], nullptr) << "nothing allocated";
        // Nothing is left pinned: the object is free to go and another may stream.
        EXPECT_EQ(g_current_proxy.load(), nullptr);
        EXPECT_EQ(p->ref_count.load(), refs);
        EXPECT_FALSE(p->proxy.own_buffers);
    }
}

// A request no device could serve gets one code whichever route its row takes, through our
// sets or straight to the device (this one would take anything), and never reaches the
// device; the error text tells it. The same setup's good request shows the route.
TEST_F(RoutingTest, BadRequestsGetTheSameCodeOnEitherRoute) {
    enum callbacks_t { kCallbacks, kNoCallbacks, kNoSwitch };
    const struct {
        const char* what;
        int32_t channels, size;
        ASIOError result;
        callbacks_t callbacks = kCallbacks;
        bool no_descriptors = false;
        bool dsd_only = false;
    } cases[] = {
        {"no descriptors", 2, 512, ASE_InvalidParameter, kCallbacks, true},
        {"0 channels", 0, 512, ASE_InvalidParameter},
        {"-1 channels", -1, 512, ASE_InvalidParameter},
        {"no callbacks", 2, 512, ASE_InvalidParameter, kNoCallbacks},
        {"no buffer switch", 2, 512, ASE_InvalidParameter, kNoSwitch},
        {"0 frames", 2, 0, ASE_InvalidMode},
        {"-1 frames", 2, -1, ASE_InvalidMode},
        {"-512 frames", 2, -512, ASE_InvalidMode},
        {"511 DSD samples", 2, 511, ASE_InvalidMode, kCallbacks, false, true},
        {"4 DSD samples", 2, 4, ASE_InvalidMode, kCallbacks, false, true},
    };
    const struct {
        const char* what;
        row_t row;
        script_t base;
        bool dsd_host;
        bool own_sets;
    } routes[] = {
        {"PCM into DoP", {44100, 2822400, 1, 1, 2}, {}, false, true},
        {"PCM straight through", {44100, 0, 0, 0, 0}, {}, false, false},
        {"DSD packed into PCM", {44100, 0, 0, 0, 2}, {}, true, true},
        {"DSD straight through", {44100, 0, 0, 0, 0}, {.accepts_dsd = true}, true, false},
    };
    const ASIOCallbacks no_switch{nullptr, hostRate, hostMessage, nullptr};
    for (const auto& route : routes) {
        for (const auto& c : cases) {
            if (c.dsd_only && !route.dsd_host) continue;
            SCOPED_TRACE(std::string(route.what) + ": " + c.what);
            CoASIO* p = make(route.base, route.row);
            if (route.dsd_host) {
                ASIOIoFormat f{};
                f.FormatType = kASIODSDFormat;
                ASSERT_EQ(p->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
            }
            infos.assign(16, ASIOBufferInfo{});
            for (int32_t j = 0; j < 16; ++j) infos[j].channelNum = j;
            const ASIOCallbacks* callbacks = c.callbacks == kCallbacks  ? &g_host_callbacks
                                             : c.callbacks == kNoSwitch ? &no_switch
                                                                        : nullptr;
            EXPECT_EQ(p->createBuffers(c.no_descriptors ? nullptr : infos.data(), c.channels,
                                       c.size, const_cast<ASIOCallbacks*>(callbacks)),
                      c.result);
            EXPECT_EQ(base->create_calls, 0) << "reached the device";
            char text[124] = {};
            p->getErrorMessage(text);
            EXPECT_NE(text[0], '\0') << "no error text";
            // 2048: packed DSD goes out at 16 samples a device frame, 128 of them.
            ASSERT_EQ(create(p, 2, 2048), ASE_OK);
            EXPECT_EQ(p->proxy.own_buffers, route.own_sets) << "the route";
            EXPECT_EQ(p->disposeBuffers(), ASE_OK);
        }
    }
}

TEST_F(RoutingTest, DisposeWithoutOwnBuffersOnlyPassesOn) {
    CoASIO* p = make({}, {44100, 0, 0, 0, 0});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_EQ(g_current_proxy.load(), nullptr) << "host and device share buffers";
    const ULONG refs = p->ref_count.load();
    EXPECT_EQ(p->disposeBuffers(), ASE_OK);
    EXPECT_EQ(base->dispose_calls, 1);
    EXPECT_EQ(p->ref_count.load(), refs);
    EXPECT_EQ(p->proxy.driver_state, 2);
}

TEST_F(RoutingTest, OneObjectStreamsThroughOwnBuffersAtATime) {
    CoASIO* first = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(first, 2, 512), ASE_OK);
    CoASIO* second = make({}, {44100, 2822400, 1, 1, 2});
    EXPECT_EQ(create(second, 2, 512), ASE_InvalidMode);
    EXPECT_EQ(g_current_proxy.load(), &first->proxy);
}

TEST_F(RoutingTest, HostCallsWhileOwnBuffersExistLeaveTheirDecisionAlone) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    // The user switches the row off meanwhile; the stream keeps what it was made with.
    for (rate_config_t& r : p->proxy.config.settings.device_config)
        if (r.input_rate == 44100) r = {44100, 0, 0, 0, 0};
    struct {
        const char* what;
        std::function<ASIOError()> call;
        ASIOError result;
    } const rows[] = {
        {"a rate question", [p] { return p->canSampleRate(48000); }, ASE_OK},
        {"a rate question the device refuses",
         [&] {
             base->script.max_rate = 100000;
             return p->canSampleRate(44100);
         },
         ASE_NoClock},
        {"the same rate again", [p] { return p->setSampleRate(44100); }, ASE_OK},
        {"another rate", [p] { return p->setSampleRate(48000); }, ASE_InvalidMode},
        {"another format",
         [p] {
             ASIOIoFormat f{};
             f.FormatType = kASIODSDFormat;
             return p->future(kAsioSetIoFormat, &f);
         },
         ASE_InvalidMode},
        {"sizes",
         [p] {
             int32_t a, b, c, d;
             return p->getBufferSize(&a, &b, &c, &d);
         },
         ASE_OK},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(p->proxy.inp.sample_rate, 44100);
        EXPECT_EQ(p->proxy.out.sample_rate, 176400);
        EXPECT_EQ(p->proxy.decision.out_mode, 3);
        EXPECT_TRUE(p->proxy.cnv2dsd.isActive());
    }
    EXPECT_EQ(base->probed.back(), 4 * 44100.0) << "asked at the stream's ratio";
    ASSERT_EQ(p->disposeBuffers(), ASE_OK);
    EXPECT_EQ(p->proxy.decision.out_mode, 0) << "negotiated afresh once the buffers are gone";
}

// ------------------------------------------------------------------ packing

// Reads the 24 bits of a device sample as marker, a, b whatever the container and order.
struct packed_t {
    uint8_t marker, a, b;
};

packed_t readSample(const uint8_t* s, int32_t type, int32_t method) {
    uint8_t bytes[4];
    switch (type) {
    case ASIOSTInt32LSB: std::memcpy(bytes, s, 4); break;
    case ASIOSTInt32MSB:
        bytes[0] = s[3];
        bytes[1] = s[2];
        bytes[2] = s[1];
        bytes[3] = s[0];
        break;
    case ASIOSTInt24LSB:
        bytes[0] = 0;
        std::memcpy(bytes + 1, s, 3);
        break;
    default:
        bytes[0] = 0;
        bytes[1] = s[2];
        bytes[2] = s[1];
        bytes[3] = s[0];
        break;  // 24 MSB
    }
    EXPECT_EQ(bytes[0], 0) << "the low byte of a 32-bit container stays 0";
    if (method == 3) return {bytes[1], bytes[3], bytes[2]};
    return {bytes[3], bytes[2], bytes[1]};
}

TEST_F(RoutingTest, PacksDsdIntoEveryDeviceOrder) {
    struct {
        const char* what;
        int32_t dsd_mode;
        int32_t type;
    } const rows[] = {
        {"DoP, 32-bit LSB", 2, ASIOSTInt32LSB},
        {"DoP, 32-bit MSB", 2, ASIOSTInt32MSB},
        {"DoP, 24-bit LSB", 2, ASIOSTInt24LSB},
        {"DoP, 24-bit MSB", 2, ASIOSTInt24MSB},
        {"dCS AA", 3, ASIOSTInt32LSB},
        {"exD AA/BB, 32-bit MSB", 4, ASIOSTInt32MSB},
        {"exD AA/BB, 24-bit LSB", 4, ASIOSTInt24LSB},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        g_host = host_t{};
        CoASIO* p = make({.channel_type = c.type}, {44100, 2822400, 1, 1, c.dsd_mode});
        constexpr int32_t kChannels = 3;
        ASSERT_EQ(create(p, kChannels, 64), ASE_OK);
        ASSERT_EQ(p->start(), ASE_OK);
        const int w = static_cast<int>(p->proxy.out.bytes_per_sample);
        uint8_t expected_marker = 0x05;
        for (int32_t half = 0; half < 4; ++half) {
            const int32_t index = half % 2;
            base->callbacks.bufferSwitch(index, ASIOFalse);
            for (uint64_t i = 0; i < p->proxy.out.buffer_size; ++i) {
                for (int32_t j = 0; j < kChannels; ++j) {
                    const auto* dsd = static_cast<const uint8_t*>(
                        p->proxy.aux_out.buffer_infos[j].buffers[index]);
                    const packed_t s = readSample(base->half(j, index) + i * w, c.type,
                                                  p->proxy.decision.dsd_method);
                    ASSERT_EQ(s.a, dsd[2 * i]) << "sample " << i;
                    ASSERT_EQ(s.b, dsd[2 * i + 1]) << "sample " << i;
                    const uint8_t marker = c.dsd_mode == 2   ? expected_marker
                                           : c.dsd_mode == 3 ? 0xAA
                                                             : uint8_t(0xAA + 0x11 * j);
                    ASSERT_EQ(s.marker, marker) << "half " << half << " sample " << i;
                }
                // The alternation runs on across halves.
                expected_marker = expected_marker == 0x05 ? 0xFA : 0x05;
            }
        }
        // Parts of a half (odd counts too, as after the device's change of size) move the
        // alternation on by just as many samples.
        for (const uint64_t frames : {3, 5, 1, 2}) {
            if (c.dsd_mode != 2) break;
            p->proxy.packDopFrames(0, &p->proxy.aux_out, &p->proxy.out, frames);
            for (uint64_t i = 0; i < frames; ++i) {
                for (int32_t j = 0; j < kChannels; ++j)
                    ASSERT_EQ(readSample(base->half(j, 0) + i * w, c.type, 2).marker,
                              expected_marker)
                        << frames << " frames, sample " << i;
                expected_marker = expected_marker == 0x05 ? 0xFA : 0x05;
            }
        }
        EXPECT_EQ(g_host.switches, 4);
        p->stop();
        p->disposeBuffers();
    }
}

// The trace of the objects made after this, in a file of the test's own name.
std::string traceToFile() {
    const std::string file =
        "routing_trace_" +
        std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log";
    std::remove(file.c_str());
    set_dword_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "DebugMode", 1);
    set_string_value(HKEY_CURRENT_USER, "SOFTWARE\\ASIO\\kestrel_link", "DebugFile", file.c_str());
    return file;
}

// What the trace holds once its last object is gone; the file is removed.
std::string takeTrace(const std::string& file) {
    std::string text;
    {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    std::remove(file.c_str());
    return text;
}

// A DSD host stream far too hot for type E (every byte 0x00, the negative rail) makes its
// guard restart the loops; the driver writes how often to the trace when it tears down, and
// answers a host that asks through its own future selector.
void hotDsdSwitch(int32_t index, ASIOBool) {
    ++g_host.switches;
    CoASIO* p = g_host_proxy;
    for (int32_t j = 0; j < p->proxy.inp.num_channels; ++j)
        std::memset(p->proxy.inp.buffer_infos[j].buffers[index], 0x00, p->proxy.inp.channelBytes());
}

TEST_F(RoutingTest, TypeERestartsReachTheTraceAtTeardownAndTheHost) {
    const std::string file = traceToFile();
    CoASIO* p = make({.accepts_dsd = true}, {44100, 0, 0, 0, 0});
    for (rate_config_t& r : p->proxy.config.settings.device_config)
        if (r.input_rate == 2822400) r = {2822400, 5644800, kConverterTypeE, 1, 1};
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    ASSERT_EQ(p->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
    infos.assign(2, ASIOBufferInfo{});
    for (int32_t j = 0; j < 2; ++j) infos[j].channelNum = j;
    ASIOCallbacks hot{hotDsdSwitch, hostRate, hostMessage, nullptr};
    ASSERT_EQ(p->createBuffers(infos.data(), 2, 512, &hot), ASE_OK);
    ASSERT_TRUE(p->proxy.cnv2dsd.isActive());
    ASSERT_EQ(p->start(), ASE_OK);
    for (int k = 0; k < 8; ++k) base->callbacks.bufferSwitch(k % 2, ASIOFalse);
    EXPECT_GT(p->proxy.cnv2dsd.overloads(), 0u);
    p->stop();
    // ... and tells a host that asks each channel's count, until the buffers go
    kestrel_restarts_t q;
    ASSERT_EQ(p->future(kKestrelGetRestarts, &q), ASE_SUCCESS);
    ASSERT_EQ(q.channels, 2);
    EXPECT_GT(q.restarts[0], 0u);
    EXPECT_EQ(uint64_t(q.restarts[0]) + q.restarts[1], p->proxy.cnv2dsd.overloads());
    EXPECT_EQ(q.restarts[2], 0u);
    EXPECT_EQ(p->future(kKestrelGetRestarts, nullptr), ASE_InvalidParameter);
    p->disposeBuffers();
    ASSERT_EQ(p->future(kKestrelGetRestarts, &q), ASE_SUCCESS);
    EXPECT_EQ(q.channels, 0);
    // the last object closes the trace, so that the file can be read and removed anywhere
    proxies.clear();
    p->Release();
    const std::string text = takeTrace(file);
    EXPECT_NE(text.find("\tcnv2dsd.overloads() => "), std::string::npos) << text;
}

// A row with an output rate and no converter (or the other way round) plays PCM as it
// comes; the trace says why, so a user who set half a row can find it.
TEST_F(RoutingTest, HalfARowTracesWhyItDoesNotConvert) {
    const std::string file = traceToFile();
    CoASIO* p = make({}, {44100, 5644800, 0, 1, 2});
    for (rate_config_t& r : p->proxy.config.settings.device_config)
        if (r.input_rate == 48000) r = {48000, 0, 2, 1, 2};
    infos.assign(2, ASIOBufferInfo{});
    for (int32_t j = 0; j < 2; ++j) infos[j].channelNum = j;
    ASSERT_EQ(p->setSampleRate(44100), ASE_OK);
    ASSERT_EQ(p->createBuffers(infos.data(), 2, 512, &g_host_callbacks), ASE_OK);
    EXPECT_FALSE(p->proxy.cnv2dsd.isActive());
    p->disposeBuffers();
    ASSERT_EQ(p->setSampleRate(48000), ASE_OK);
    proxies.clear();
    p->Release();
    const std::string text = takeTrace(file);
    EXPECT_NE(text.find("\trow 44100 does not convert: output 5644800 needs a converter"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\trow 48000 does not convert: converter 2 needs an output rate"),
              std::string::npos)
        << text;
}

// Each build of the engine names the filter that takes the host's PCM up, and a host that
// lets go while streaming still leaves its Release line, also when its object held the log
// last (the teardown closes it).
TEST_F(RoutingTest, TraceNamesEachBuildsFilterAndEveryRelease) {
    const std::string file = traceToFile();
    CoASIO* p = make({.accepts_dsd = true}, {44100, 2822400, 1, 1, 2});
    for (rate_config_t& r : p->proxy.config.settings.device_config)
        if (r.input_rate == 2822400) r = {2822400, 5644800, 1, 1, 1};
    for (int32_t filter : {kUpsamplingLinear, kUpsamplingSinc}) {
        p->proxy.config.settings.upsampling_filter = filter;
        ASSERT_EQ(create(p, 2, 512), ASE_OK);
        ASSERT_EQ(p->disposeBuffers(), ASE_OK);
    }
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    ASSERT_EQ(p->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
    infos.assign(2, ASIOBufferInfo{});
    for (int32_t j = 0; j < 2; ++j) infos[j].channelNum = j;
    ASIOCallbacks dsd_host{hotDsdSwitch, hostRate, hostMessage, nullptr};  // writes DSD bytes
    ASSERT_EQ(p->createBuffers(infos.data(), 2, 512, &dsd_host), ASE_OK);
    ASSERT_TRUE(p->proxy.cnv2dsd.isActive());
    ASSERT_EQ(p->start(), ASE_OK);
    base->callbacks.bufferSwitch(0, ASIOFalse);
    proxies.clear();
    EXPECT_EQ(p->Release(), 0u);
    const std::string text = takeTrace(file);
    std::vector<std::string> builds;
    for (size_t at = text.find("\tcnv2dsd.setUpsampling("); at != std::string::npos;
         at = text.find("\tcnv2dsd.setUpsampling(", at + 1))
        builds.push_back(text.substr(at + 1, text.find('\n', at) - at - 1));
    EXPECT_EQ(builds, (std::vector<std::string>{"cnv2dsd.setUpsampling(linear)",
                                                "cnv2dsd.setUpsampling(sinc)",
                                                "cnv2dsd.setUpsampling(none: DSD input)"}))
        << text;
    EXPECT_NE(text.find("\nTavrix::Release() => 0\n"), std::string::npos) << text;
}

// ------------------------------------------------------------------ the companion's stream

TEST_F(RoutingTest, CompanionDsdGoesToTheDeviceInsteadOfTheHostsPcm) {
    struct {
        const char* what;
        bool data_block;
    } const rows[] = {{"with its ring", true}, {"without a data block", false}};
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        g_host = host_t{};
        link_test::fixture_names_t names(link_test::uniqueSuffix());
        link_test::fake_companion_t companion(names);
        ASSERT_TRUE(companion.makeMutex() && companion.makeControl(2, 2822400));
        if (c.data_block) {
            ASSERT_TRUE(companion.makeData(65536, 2));
            companion.data()->fill = 65536;
        }
        CoASIO* p = make({.accepts_dsd = true}, {44100, 0, 0, 0, 0});
        p->proxy.link.closeAll();
        names.pointLinkAt(p->proxy.link);
        ASSERT_EQ(p->proxy.link.openControl(), 0u);

        ASSERT_EQ(create(p, 2, 512), ASE_OK);
        EXPECT_EQ(p->proxy.decision.inp_mode, 2);
        EXPECT_EQ(p->proxy.decision.out_mode, 1);
        EXPECT_FALSE(p->proxy.cnv2dsd.isActive()) << "DSD64 in, DSD64 out";
        EXPECT_EQ(p->proxy.link_target, &p->proxy.out);
        EXPECT_EQ(p->proxy.out.buffer_size, 32768u);
        ASSERT_EQ(p->start(), ASE_OK);
        base->callbacks.bufferSwitch(0, ASIOFalse);
        EXPECT_EQ(g_host.switches, 1) << "the host is still called";
        if (c.data_block) {
            EXPECT_TRUE(g_host.messages.empty());
            // Half 1, played first, took the ring's start at start; half 0 what follows.
            for (int32_t j = 0; j < 2; ++j) {
                EXPECT_EQ(base->half(j, 1)[0], link_test::fake_companion_t::ringByte(j));
                EXPECT_NE(base->half(j, 0)[0], 0xEE);
            }
        } else {
            EXPECT_EQ(g_host.messages,
                      (std::vector<int32_t>{kAsioResetRequest, kAsioResyncRequest}));
            EXPECT_EQ(base->half(0, 0)[0], 0xEE) << "the half keeps what it held";
        }
        p->stop();
        p->disposeBuffers();
        p->proxy.link.closeAll();
    }
}

TEST_F(RoutingTest, CompanionStreamOnADeviceWithoutNativeDsd) {
    struct {
        const char* what;
        double max_rate;
        int32_t inp_mode, out_mode;
        bool own_buffers;
        double device_rate;
    } const rows[] = {
        {"DoP when the device takes its rate", 1e9, 2, 3, true, 176400},
        {"else the host's PCM as it comes", 96000, 0, 0, false, 44100},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        g_host = host_t{};
        link_test::fixture_names_t names(link_test::uniqueSuffix());
        link_test::fake_companion_t companion(names);
        ASSERT_TRUE(companion.makeMutex() && companion.makeControl(2, 2822400));
        ASSERT_TRUE(companion.makeData(65536, 2));
        companion.data()->fill = 65536;
        // The table as it comes: all zero.
        CoASIO* p = make({.max_rate = c.max_rate}, {44100, 0, 0, 0, 0});
        p->proxy.link.closeAll();
        names.pointLinkAt(p->proxy.link);
        ASSERT_EQ(p->proxy.link.openControl(), 0u);
        ASSERT_EQ(create(p, 2, 512), ASE_OK);
        EXPECT_EQ(p->proxy.decision.inp_mode, c.inp_mode);
        EXPECT_EQ(p->proxy.decision.out_mode, c.out_mode);
        EXPECT_EQ(p->proxy.own_buffers, c.own_buffers);
        EXPECT_EQ(p->proxy.out.sample_rate, c.device_rate);
        if (c.own_buffers) {
            ASSERT_EQ(p->start(), ASE_OK);
            base->callbacks.bufferSwitch(0, ASIOFalse);
            EXPECT_TRUE(g_host.messages.empty()) << "the ring was read";
            for (uint64_t i = 0; i < p->proxy.out.buffer_size; ++i)
                ASSERT_EQ(base->half(0, 0)[4 * i + 3], i % 2 == 0 ? 0x05 : 0xFA) << i;
            p->stop();
        }
        p->disposeBuffers();
        p->proxy.link.closeAll();
    }
}

// A companion that goes quiet, ends or changes its stream while the device plays it: the
// device gets idle frames and the host one reset request, however long it takes the host.
TEST_F(RoutingTest, CompanionThatStopsOrChangesLeavesIdleFramesAndOneReset) {
    struct {
        const char* what;
        std::function<void(volatile control_block*)> event;  // null: it stops writing
        // clang-format off
    } const rows[] = {
        {"stops writing (killed)", nullptr},
        {"turns its stream off", [](volatile control_block* c) { c->dsd_active = 0; }},
        {"goes on at DSD128", [](volatile control_block* c) { c->dsd_rate = 5644800; }},
        {"goes on in mono", [](volatile control_block* c) { c->channels = 1; }},
    };
    // clang-format on
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        g_host = host_t{};
        link_test::fixture_names_t names(link_test::uniqueSuffix());
        link_test::fake_companion_t companion(names);
        ASSERT_TRUE(companion.makeAll(2, 65536, 2));
        companion.data()->fill = 65536;
        CoASIO* p = make({.accepts_dsd = true}, {44100, 0, 0, 0, 0});
        p->proxy.link.closeAll();
        names.pointLinkAt(p->proxy.link);
        ASSERT_EQ(p->proxy.link.openControl(), 0u);
        ASSERT_EQ(create(p, 2, 512), ASE_OK);
        ASSERT_EQ(p->proxy.link_target, &p->proxy.out);
        ASSERT_EQ(p->start(), ASE_OK);
        base->callbacks.bufferSwitch(0, ASIOFalse);
        ASSERT_EQ(base->half(0, 0)[0], link_test::fake_companion_t::ringByte(8192));
        if (c.event) c.event(companion.control());
        // A second and a half of the device's halves (32768 samples, 11.6 ms each).
        for (int k = 1; k <= 130; ++k) base->callbacks.bufferSwitch(k % 2, ASIOFalse);
        EXPECT_EQ(g_host.messages, (std::vector<int32_t>{kAsioResetRequest}));
        EXPECT_EQ(g_host.switches, 131) << "the host is still called";
        for (int32_t j = 0; j < 2; ++j)
            for (int h = 0; h < 2; ++h)
                for (uint64_t i = 0; i < base->half_bytes; ++i)
                    ASSERT_EQ(base->half(j, h)[i], 0x69) << "channel " << j << " byte " << i;
        if (c.event) {
            // What the ring held of the old stream is consumed; what follows is not ours.
            companion.data()->fill = 4096;
            base->callbacks.bufferSwitch(1, ASIOFalse);
            EXPECT_EQ(companion.data()->fill, 4096);
            EXPECT_EQ(base->half(0, 1)[0], 0x69);
        } else {
            // It writes again: played again, and no new request.
            companion.data()->fill = 8192;
            base->callbacks.bufferSwitch(1, ASIOFalse);
            EXPECT_EQ(companion.data()->fill, 0);
            EXPECT_NE(base->half(0, 1)[0], 0x69);
            EXPECT_EQ(g_host.messages.size(), 1u);
        }
        p->stop();
        p->disposeBuffers();
        p->proxy.link.closeAll();
    }
}

// After the host's reset a companion that went quiet is let go, and looked for again at every
// negotiation: one that is still stuck, or started anew but silent so far, is not taken (it
// would only go quiet again); one that writes is.
TEST_F(RoutingTest, QuietCompanionIsLetGoAndTakenAgainOnceItWrites) {
    link_test::fixture_names_t names(link_test::uniqueSuffix());
    auto companion = std::make_unique<link_test::fake_companion_t>(names);
    ASSERT_TRUE(companion->makeAll(2, 65536, 2));
    CoASIO* p = make({.accepts_dsd = true}, {44100, 0, 0, 0, 0});
    p->proxy.link.closeAll();
    names.pointLinkAt(p->proxy.link);
    ASSERT_EQ(p->proxy.link.openControl(), 0u);
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    ASSERT_EQ(p->start(), ASE_OK);
    for (int k = 0; k < 100; ++k) base->callbacks.bufferSwitch(k % 2, ASIOFalse);
    ASSERT_EQ(g_host.messages, (std::vector<int32_t>{kAsioResetRequest}));
    // The host's reset, with the companion stuck, then gone, then started anew.
    p->stop();
    p->disposeBuffers();
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_EQ(p->proxy.decision.inp_mode, kInpPcm) << "stuck: the host's own audio";
    p->disposeBuffers();
    companion.reset();
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_EQ(p->proxy.decision.inp_mode, kInpPcm) << "gone";
    EXPECT_FALSE(p->proxy.link.controlMapped());
    p->disposeBuffers();
    companion = std::make_unique<link_test::fake_companion_t>(names);
    ASSERT_TRUE(companion->makeAll(2, 65536, 2));
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_EQ(p->proxy.decision.inp_mode, kInpPcm) << "started anew, nothing written yet";
    p->disposeBuffers();
    companion->data()->fill = 2;  // it writes
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_EQ(p->proxy.decision.inp_mode, kInpCompanion);
    EXPECT_EQ(companion->control()->driver_state, 3) << "it sees our state";
    p->disposeBuffers();
    p->proxy.link.closeAll();
}

// A companion stopped without dying (SIGSTOP, a hung player): it still announces its stream.
// A host that answers the reset request by releasing the driver and opening a new object
// gets one request in all, then its own audio, then the companion's stream once it writes.
TEST_F(RoutingTest, StoppedCompanionCostsOneResetAlsoToAHostThatReopensAtEachRequest) {
    link_test::fixture_names_t names(link_test::uniqueSuffix());
    link_test::fake_companion_t companion(names);
    ASSERT_TRUE(companion.makeAll(2, 65536, 2));
    companion.data()->fill = 8192;
    // An object as the host makes one at each reset request; the fixture releases them all.
    auto reopen = [&] {
        CoASIO* p = make({.accepts_dsd = true}, {44100, 0, 0, 0, 0});
        p->proxy.link.closeAll();
        names.pointLinkAt(p->proxy.link);
        p->proxy.link.openControl();
        EXPECT_EQ(create(p, 2, 512), ASE_OK);
        EXPECT_EQ(p->start(), ASE_OK);
        return p;
    };
    CoASIO* p = reopen();
    ASSERT_EQ(p->proxy.decision.inp_mode, kInpCompanion);
    // Ten seconds of the device's halves (11.6 ms each) with nothing more written; the host
    // reopens at every request, the first time without stop or dispose.
    int halves = 0;
    for (int object = 0; halves < 870; ++object) {
        const size_t requests = g_host.messages.size();
        for (int k = 0; k < 870 && g_host.messages.size() == requests; ++k, ++halves)
            base->callbacks.bufferSwitch(k % 2, ASIOFalse);
        if (g_host.messages.size() == requests) break;
        if (object > 0) {
            p->stop();
            p->disposeBuffers();
        }
        p->Release();
        proxies.erase(std::find(proxies.begin(), proxies.end(), p));
        p = reopen();
        EXPECT_EQ(p->proxy.decision.inp_mode, kInpPcm)
            << "the host's own audio while it is stopped";
        EXPECT_FALSE(p->proxy.link.controlMapped()) << "none of its objects held";
    }
    EXPECT_EQ(g_host.messages, (std::vector<int32_t>{kAsioResetRequest})) << "after " << halves;
    // It writes again: the host's next buffers, and the next object's, take its stream.
    companion.data()->fill = 4096;
    p->stop();
    p->disposeBuffers();
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_EQ(p->proxy.decision.inp_mode, kInpCompanion);
    ASSERT_EQ(p->start(), ASE_OK);  // the first half the device plays is filled at start
    EXPECT_EQ(base->half(0, 1)[0], link_test::fake_companion_t::ringByte(8192))
        << "on from where it stopped";
    p->stop();
    p->disposeBuffers();
    p->proxy.link.closeAll();
}

// ------------------------------------------------------------------ transition

TEST_F(RoutingTest, TransitionSilencesTheDeviceThenTheHostResumes) {
    struct {
        const char* what;
        row_t row;
        script_t base;
        int32_t host_size;
        double seconds;
        int silent_halves;  // the time's halves, and one more when that ends on a half 0
        // clang-format off
    } const rows[] = {
        {"half a second of native DSD64", {44100, 2822400, 1, 1, 1}, {.accepts_dsd = true}, 512,
         0.5, 44},
        {"half a second of DoP", {44100, 2822400, 1, 1, 2}, {}, 512, 0.5, 44},
        // A half is 11.6 ms: 0.01 s ends in the first half, 0.05 s in the fifth, each a half 0;
        // one more silent half keeps the host's first switch at half 0.
        {"0.01 s of native DSD64", {44100, 2822400, 1, 1, 1}, {.accepts_dsd = true}, 512, 0.01,
         2},
        {"0.05 s of DoP", {44100, 2822400, 1, 1, 2}, {}, 512, 0.05, 6},
        {"no transition time", {44100, 2822400, 1, 1, 1}, {.accepts_dsd = true}, 512, 0, 0},
    };
    // clang-format on
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        g_last_out_mode = 0;
        g_host = host_t{};
        CoASIO* p = make(c.base, c.row);
        p->proxy.transition_seconds = c.seconds;
        ASSERT_EQ(create(p, 2, c.host_size), ASE_OK);
        ASSERT_EQ(p->start(), ASE_OK);
        for (int half = 0; half < c.silent_halves; ++half) {
            base->callbacks.bufferSwitch(half % 2, ASIOFalse);
            ASSERT_EQ(g_host.switches, 0) << "half " << half;
            const uint8_t* h = base->half(1, half % 2);
            if (p->proxy.decision.out_mode == 1) {
                for (uint64_t i = 0; i < base->half_bytes; ++i) ASSERT_EQ(h[i], 0x69);
            } else {
                // DoP frames of idle DSD, markers still alternating.
                for (uint64_t i = 0; i < p->proxy.out.buffer_size; ++i) {
                    ASSERT_EQ(h[4 * i + 1], 0x69);
                    ASSERT_EQ(h[4 * i + 2], 0x69);
                    ASSERT_EQ(h[4 * i + 3], i % 2 == 0 ? 0x05 : 0xFA);
                }
            }
        }
        // From there on the host's switches go in turn from half 0, as the device's do.
        for (int half = c.silent_halves; half < c.silent_halves + 4; ++half)
            base->callbacks.bufferSwitch(half % 2, ASIOFalse);
        EXPECT_EQ(g_host.indices, (std::vector<int32_t>{0, 1, 0, 1}));
        p->stop();
        p->disposeBuffers();
    }
}

TEST_F(RoutingTest, StartArmsTheTransitionOnAChangeOfOutputMode) {
    // Each start: the row in force and whether the transition gets armed.
    struct step_t {
        int32_t dsd_mode;  // 0: PCM through, 1: native DSD, 2: DoP
        bool armed;
    };
    struct {
        const char* what;
        std::vector<step_t> steps;
    } const rows[] = {
        {"PCM first is no change", {{0, false}, {0, false}}},
        {"DSD twice arms once", {{1, true}, {1, false}}},
        {"PCM after DSD arms again", {{1, true}, {0, true}, {0, false}}},
        {"DoP first arms once", {{2, true}, {2, false}}},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        g_last_out_mode = 0;
        CoASIO* p = make({.accepts_dsd = true}, {44100, 2822400, 1, 1, 0});
        p->proxy.transition_seconds = 1;
        for (const step_t& s : c.steps) {
            rate_config_t& row = p->proxy.config.settings.device_config[0];
            row = s.dsd_mode == 0 ? rate_config_t{44100, 0, 0, 0, 0}
                                  : rate_config_t{44100, 2822400, 1, 1, s.dsd_mode};
            p->proxy.negotiateFormats();
            p->proxy.run.transition_active = false;
            ASSERT_EQ(p->start(), ASE_OK);
            EXPECT_EQ(p->proxy.run.transition_active, s.armed) << "dsd_mode " << s.dsd_mode;
            p->stop();
        }
    }
}

// ------------------------------------------------------------------ messages from the device

TEST_F(RoutingTest, DeviceBufferSizeChangeReachesTheHostScaledAndStopsTouchingHalves) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    ASSERT_EQ(p->start(), ASE_OK);
    // The device shrinks its halves to 1024 frames (host 256).
    EXPECT_EQ(base->callbacks.asioMessage(kAsioBufferSizeChange, 1024, nullptr, nullptr), 256);
    EXPECT_EQ(p->proxy.inp.buffer_size, 512u) << "the host's halves are still the old ones";
    std::memset(base->halves[0].data(), 0xEE, base->half_bytes);
    base->callbacks.bufferSwitch(0, ASIOFalse);
    EXPECT_EQ(g_host.switches, 0);
    // The device plays DoP idle with valid markers, over no more than its new size.
    const uint8_t* h = base->half(0, 0);
    for (uint64_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(h[4 * i + 1], 0x69) << i;
        ASSERT_EQ(h[4 * i + 2], 0x69) << i;
        ASSERT_EQ(h[4 * i + 3], i % 2 == 0 ? 0x05 : 0xFA) << i;
    }
    EXPECT_EQ(h[4 * 1024 + 3], 0xEE) << "nothing beyond the device's new size";
    // Other selectors pass unchanged; time info is the host's to claim. The host was asked
    // to make its buffers again.
    EXPECT_EQ(base->callbacks.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr), 1);
    EXPECT_EQ(g_host.messages, (std::vector<int32_t>{kAsioBufferSizeChange, kAsioResetRequest,
                                                     kAsioSupportsTimeInfo}));
    p->stop();
    ASSERT_EQ(p->disposeBuffers(), ASE_OK);
    ASSERT_EQ(create(p, 2, 256), ASE_OK);
    base->callbacks.bufferSwitch(0, ASIOFalse);
    EXPECT_EQ(g_host.switches, 1) << "new buffers stream again";
}

TEST_F(RoutingTest, DeviceRateChangeKeepsTheRatio) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    base->callbacks.sampleRateDidChange(192000);
    EXPECT_EQ(g_host.rate, 48000) << "the host hears its side of the change";
    EXPECT_EQ(p->proxy.inp.sample_rate, 48000);
    EXPECT_EQ(p->proxy.out.sample_rate, 192000) << "the device side is the device's rate";
    EXPECT_EQ(p->proxy.aux_out.sample_rate, 16 * 192000.0);
    EXPECT_EQ(p->proxy.out.buffer_size, 2048u) << "the halves stay the device's";
    ASIOSampleRate told = 0;
    ASSERT_EQ(p->getSampleRate(&told), ASE_OK);
    EXPECT_EQ(told, 48000) << "the host's rate follows through the ratio";
    // A host that does not listen for the news is told the same when it asks.
    p->proxy.inp.callbacks.sampleRateDidChange = nullptr;
    base->callbacks.sampleRateDidChange(176400);
    ASSERT_EQ(p->getSampleRate(&told), ASE_OK);
    EXPECT_EQ(told, 44100);
}

TEST_F(RoutingTest, CallbacksWithoutOwnBuffersDoNothing) {
    EXPECT_EQ(proxy_asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr), 0);
    proxy_bufferSwitch(0, ASIOFalse);
    proxy_sampleRateDidChange(48000);
    ASIOTime t{};
    EXPECT_EQ(proxy_bufferSwitchTimeInfo(&t, 1, ASIOFalse), &t);
    EXPECT_EQ(g_host.switches, 0);
}

// ------------------------------------------------------------------ host call orders

TEST_F(RoutingTest, QuestionsChangeNothingNeitherHereNorInTheDevice) {
    struct {
        const char* what;
        row_t row;
        script_t base;
        std::vector<double> asked;
        int32_t out_mode;
        double device_rate;
        bool device_dsd;
        // clang-format off
    } const rows[] = {
        {"DoP: other rates and nonsense", {44100, 2822400, 1, 1, 2}, {},
         {96000, 32000, 0, -1, std::nan(""), HUGE_VAL}, 3, 176400, false},
        {"native DSD: a rate without a row", {44100, 2822400, 1, 1, 1}, {.accepts_dsd = true},
         {32000, 48000}, 1, 2822400, true},
    };
    // clang-format on
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        CoASIO* p = make(c.base, c.row);
        ASSERT_EQ(p->setSampleRate(44100), ASE_OK);
        for (double rate : c.asked) {
            p->canSampleRate(rate);
            EXPECT_EQ(p->proxy.inp.sample_rate, 44100) << rate;
            EXPECT_EQ(p->proxy.decision.out_mode, c.out_mode) << rate;
            EXPECT_EQ(p->proxy.out.sample_rate, c.device_rate) << rate;
            EXPECT_EQ(base->dsd_on, c.device_dsd) << "the device stays where the set put it";
            ASIOSampleRate told = 0;
            ASSERT_EQ(p->getSampleRate(&told), ASE_OK);
            EXPECT_EQ(told, 44100) << rate;
        }
        const double nonsense[] = {0, -1, std::nan(""), HUGE_VAL};
        for (double rate : nonsense) EXPECT_EQ(p->canSampleRate(rate), ASE_NoClock) << rate;
        ASSERT_EQ(create(p, 2, 512), ASE_OK);
        EXPECT_EQ(p->proxy.out.buffer_size,
                  static_cast<uint64_t>(512 * p->proxy.getOutputToInputRatio()));
        p->disposeBuffers();
    }
}

// What a host asks between init and its first rate call, as hosts that read before they
// set: nothing it asks reaches the device as a change of format or rate (the probe was at
// init), and every answer is the one it hears after setting the device's own rate.
TEST_F(RoutingTest, QuestionsBeforeAnyRateMoveNothingAndAnswerAsAfterOne) {
    const std::array<int32_t, 4> dsd_sizes = {2048, 262144, 32768, -1};
    struct {
        const char* what;
        row_t row;
        script_t base;
        // clang-format off
    } const rows[] = {
        {"fresh table: every row -", {44100, 0, 0, 0, 0}, {.accepts_dsd = true}},
        {"DoP row, device without native DSD", {44100, 2822400, 1, 1, 2}, {}},
        {"native DSD64 row", {44100, 2822400, 1, 1, 1}, {.accepts_dsd = true, .dsd_sizes = dsd_sizes}},
        {"native DSD512 row", {44100, 22579200, 1, 1, 1}, {.accepts_dsd = true, .dsd_sizes = dsd_sizes}},
        {"native DSD1024 row", {44100, 45158400, 1, 1, 1}, {.accepts_dsd = true, .dsd_sizes = dsd_sizes}},
        {"native row refused: DoP instead", {44100, 5644800, 1, 1, 1}, {}},
    };
    // clang-format on
    auto answers = [](CoASIO* p) {
        std::string a;
        int32_t mn = 0, mx = 0, pref = 0, gran = 0;
        a += "sizes " + std::to_string(p->getBufferSize(&mn, &mx, &pref, &gran)) + " " +
             std::to_string(mn) + " " + std::to_string(mx) + " " + std::to_string(pref) + " " +
             std::to_string(gran);
        ASIOSampleRate rate = 0;
        a += "; rate " + std::to_string(p->getSampleRate(&rate)) + " " + std::to_string(rate);
        for (double r : {44100.0, 48000.0, 88200.0})
            a += "; can " + std::to_string(r) + " " + std::to_string(p->canSampleRate(r));
        for (int32_t type : {kASIODSDFormat, kASIOPCMFormat}) {
            ASIOIoFormat f{};
            f.FormatType = type;
            a += "; can format " + std::to_string(type) + " " +
                 std::to_string(p->future(kAsioCanDoIoFormat, &f));
        }
        ASIOChannelInfo info{};
        a += "; type " + std::to_string(p->getChannelInfo(&info)) + " " + std::to_string(info.type);
        int32_t in = 0, out = 0;
        a += "; latency " + std::to_string(p->getLatencies(&in, &out));
        return a;
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        CoASIO* p = make(c.base, c.row, 0);  // a host that has set nothing
        const int rates = base->set_rate_calls, formats = base->set_format_calls;
        const bool dsd_on = base->dsd_on;
        const std::string first = answers(p);
        EXPECT_EQ(base->set_rate_calls, rates) << "a question set the device's rate";
        EXPECT_EQ(base->set_format_calls, formats) << "a question switched the device's format";
        EXPECT_EQ(base->dsd_on, dsd_on);
        ASSERT_EQ(p->setSampleRate(44100), ASE_OK);
        EXPECT_EQ(answers(p), first);
        // What it was told it can make.
        int32_t mn = 0, mx = 0, pref = 0, gran = 0;
        ASSERT_EQ(p->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
        ASSERT_EQ(create(p, 2, pref), ASE_OK);
        EXPECT_EQ(base->buffer_size, static_cast<int32_t>(pref * p->proxy.getOutputToInputRatio()));
        p->disposeBuffers();
    }
}

TEST_F(RoutingTest, NativeDsdSizesBeforeAnyRateAreTheDevicesDsdSizes) {
    struct {
        int32_t output_rate;
        int32_t min, max, preferred;  // what the host is told
        // clang-format off
    } const rows[] = {
        {2822400, 32, 4096, 512}, {5644800, 16, 2048, 256}, {11289600, 8, 1024, 128},
        {22579200, 4, 512, 64},   {45158400, 2, 256, 32},
    };
    // clang-format on
    for (const auto& c : rows) {
        SCOPED_TRACE(c.output_rate);
        CoASIO* p = make(
            {.accepts_dsd = true, .dsd_sizes = std::array<int32_t, 4>{2048, 262144, 32768, -1}},
            {44100, c.output_rate, 1, 1, 1}, 0);
        int32_t mn = 0, mx = 0, pref = 0, gran = 0;
        ASSERT_EQ(p->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
        EXPECT_EQ(mn, c.min);
        EXPECT_EQ(mx, c.max);
        EXPECT_EQ(pref, c.preferred);
        EXPECT_EQ(gran, -1);
        EXPECT_FALSE(base->dsd_on) << "asked, not switched";
    }
}

// A host that has not called init gets nothing made and nothing set, and a rate that is no
// whole number is no row's: it is not taken for the one below it.
TEST_F(RoutingTest, NothingBeforeInitAndNoRowForAFractionalRate) {
    HRESULT hr = E_FAIL;
    CoASIO* p = new CoASIO(nullptr, &hr);
    p->AddRef();
    base = new FakeBaseDriver(deviceScript({}));
    base->AddRef();
    p->proxy.base_driver = p->proxy.driver = base;
    proxies.push_back(p);
    g_host_proxy = p;
    EXPECT_EQ(p->setSampleRate(44100), ASE_NotPresent);
    EXPECT_EQ(create(p, 2, 512), ASE_NotPresent);
    EXPECT_EQ(base->set_rate_calls, 0);
    EXPECT_EQ(base->create_calls, 0);
    EXPECT_FALSE(p->proxy.own_buffers);
    EXPECT_EQ(infos[0].buffers[0], nullptr);

    // The 44100 row converts to DoP; 44100.5 is not 44100: the device is asked for it as it
    // is (this one takes any rate; the virtual DAC refuses it).
    CoASIO* q = make({.max_rate = 1e9}, {44100, 2822400, 1, 1, 2});
    EXPECT_EQ(q->setSampleRate(44100.5), ASE_OK);
    EXPECT_EQ(base->set_rate, 44100.5);
    EXPECT_EQ(q->proxy.out.sample_rate, 44100.5);
    EXPECT_FALSE(q->proxy.cnv2dsd.isActive());
}

// Host and device sharing their buffers: a rate set meanwhile goes to the device as it is
// (the ratio stays 1), and a converting row of that rate waits for the next buffers.
TEST_F(RoutingTest, RateSetWhileSharingBuffersReachesTheDevice) {
    CoASIO* p = make({}, {48000, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    ASSERT_FALSE(p->proxy.own_buffers);
    EXPECT_EQ(p->setSampleRate(48000), ASE_OK);
    EXPECT_EQ(base->set_rate, 48000);
    ASIOSampleRate told = 0;
    ASSERT_EQ(p->getSampleRate(&told), ASE_OK);
    EXPECT_EQ(p->proxy.getOutputToInputRatio(), 1);
    EXPECT_EQ(p->proxy.inp.sample_rate, 48000);
    ASSERT_EQ(p->disposeBuffers(), ASE_OK);
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_TRUE(p->proxy.own_buffers) << "the 48 kHz row converts from the next buffers on";
    EXPECT_EQ(p->proxy.out.sample_rate, 192000);
}

TEST_F(RoutingTest, CreateBuffersPutsTheDeviceIntoTheDecision) {
    // The host never sets a rate: the device is moved at createBuffers.
    CoASIO* p = make({.accepts_dsd = true}, {44100, 2822400, 1, 1, 1});
    ASSERT_EQ(p->canSampleRate(44100), ASE_OK);
    EXPECT_FALSE(base->dsd_on) << "a question moves nothing";
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_TRUE(base->dsd_on);
    EXPECT_EQ(base->buffer_size, 32768);
}

TEST_F(RoutingTest, HostDsdLooksUpTheRowOfItsDsdRate) {
    CoASIO* p = make({}, {44100, 0, 0, 0, 2});
    for (rate_config_t& r : p->proxy.config.settings.device_config)
        if (r.input_rate == 2822400 || r.input_rate == 0) {
            r = {2822400, 5644800, 1, 1, 2};
            break;
        }
    ASSERT_EQ(p->proxy.config.settings.rowFor(2822400).output_rate, 5644800);
    p->proxy.negotiateFormats();
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    ASSERT_EQ(p->future(kAsioSetIoFormat, &f), ASE_SUCCESS);
    p->proxy.negotiateFormats();
    EXPECT_EQ(p->proxy.inp.sample_rate, 2822400) << "DSD64 of the host's family";
    EXPECT_TRUE(p->proxy.cnv2dsd.isActive()) << "the DSD64 row converts to DSD128";
    EXPECT_EQ(p->proxy.out.sample_rate, 352800) << "DSD128 as DoP";
}

TEST_F(RoutingTest, TimeInfoReachesAHostThatTakesIt) {
    struct {
        const char* what;
        ASIOCallbacks host;
        bool device_time_info;
        int time_infos;
    } const rows[] = {
        {"a host with only time info", {nullptr, hostRate, hostMessage, hostTimeInfo}, false, 3},
        {"a host that says yes, the device calls plainly",
         {hostSwitch, hostRate, hostMessage, hostTimeInfo},
         false,
         3},
        {"a host that says yes, the device calls with time info",
         {hostSwitch, hostRate, hostMessage, hostTimeInfo},
         true,
         3},
        {"a host without time info", g_host_callbacks, true, 0},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        g_host = host_t{};
        CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
        infos.assign(2, ASIOBufferInfo{});
        infos[1].channelNum = 1;
        ASIOCallbacks cb = c.host;
        ASSERT_EQ(p->createBuffers(infos.data(), 2, 512, &cb), ASE_OK);
        ASSERT_EQ(p->start(), ASE_OK);
        for (int32_t n = 0; n < 3; ++n) {
            ASIOTime t{};
            t.timeInfo.flags = kSystemTimeValid | kSamplePositionValid;
            asioFromU64(uint64_t(n) * 2048, t.timeInfo.samplePosition);
            asioFromU64(777, t.timeInfo.systemTime);
            if (c.device_time_info) base->callbacks.bufferSwitchTimeInfo(&t, n % 2, ASIOFalse);
            else base->callbacks.bufferSwitch(n % 2, ASIOFalse);
        }
        EXPECT_EQ(g_host.switches, 3);
        EXPECT_EQ(g_host.time_infos, c.time_infos);
        if (c.time_infos) {
            EXPECT_EQ(g_host.positions, (std::vector<uint64_t>{0, 512, 1024}))
                << "positions in the host's frames";
            const uint64_t stamp = c.device_time_info ? 777 : 555;
            EXPECT_EQ(g_host.stamps, (std::vector<uint64_t>{stamp, stamp, stamp}))
                << "the device's system time";
        }
        p->stop();
        p->disposeBuffers();
    }
}

TEST_F(RoutingTest, OutputReadyReachesTheDeviceOncePacked) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    g_host.output_ready = true;
    ASSERT_EQ(create(p, 2, 64), ASE_OK);
    ASSERT_EQ(p->start(), ASE_OK);
    base->last_index = 0;
    base->callbacks.bufferSwitch(0, ASIOFalse);
    ASSERT_EQ(base->output_ready_calls, 1);
    // What the device sent is the packed half: DoP markers, not the 0xEE it started with.
    const std::vector<uint8_t>& sent = base->sent_at_output_ready;
    ASSERT_EQ(sent.size(), base->half_bytes);
    for (uint64_t i = 0; i < p->proxy.out.buffer_size; ++i)
        ASSERT_EQ(sent[4 * i + 3], i % 2 == 0 ? 0x05 : 0xFA) << i;
    // Outside the buffer switch the call goes straight on.
    EXPECT_EQ(p->outputReady(), ASE_OK);
    EXPECT_EQ(base->output_ready_calls, 2);
}

TEST_F(RoutingTest, HostInputsHoldSilenceAndTheDevicesAreNeverWritten) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 4});
    infos.assign(4, ASIOBufferInfo{});
    infos[0] = {ASIOTrue, 0, {}};
    infos[1] = {ASIOFalse, 2, {}};
    infos[2] = {ASIOTrue, 1, {}};
    infos[3] = {ASIOFalse, 3, {}};
    ASSERT_EQ(p->createBuffers(infos.data(), 4, 64, &g_host_callbacks), ASE_OK);
    EXPECT_EQ(base->created_channels, 2) << "only the outputs reach the device";
    EXPECT_EQ(base->created_inputs, 0);
    EXPECT_EQ(p->proxy.num_channels, 2);
    for (const ASIOBufferInfo& b : infos) ASSERT_NE(b.buffers[0], nullptr);
    ASSERT_EQ(p->start(), ASE_OK);
    base->callbacks.bufferSwitch(0, ASIOFalse);
    for (int k : {0, 2})
        for (int h = 0; h < 2; ++h) {
            const auto* s = static_cast<const int32_t*>(infos[k].buffers[h]);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(s[i], 0) << "input " << k;
        }
    // exD AA/BB: the marker is the device channel's (2 and 3), not the descriptor's.
    for (int32_t j = 0; j < 2; ++j)
        for (uint64_t i = 0; i < p->proxy.out.buffer_size; ++i)
            ASSERT_EQ(base->half(j, 0)[4 * i + 1], 0xAA + 0x11 * (j + 2)) << j << " " << i;
    p->stop();
    p->disposeBuffers();
}

TEST_F(RoutingTest, DisposeRefusedOrFromTheCallbackKeepsTheSets) {
    CoASIO* p = make({.dispose_result = ASE_HWMalfunction}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    ASSERT_EQ(p->start(), ASE_OK);
    EXPECT_EQ(p->disposeBuffers(), ASE_HWMalfunction);
    EXPECT_TRUE(p->proxy.own_buffers);
    EXPECT_EQ(g_current_proxy.load(), &p->proxy);
    base->callbacks.bufferSwitch(0, ASIOFalse);
    EXPECT_EQ(g_host.switches, 1) << "the device runs on and so do we";

    base->script.dispose_result = ASE_OK;
    const int disposes = base->dispose_calls;
    // From inside the buffer switch: refused without asking the device.
    p->proxy.inp.callbacks.bufferSwitch = disposeFromSwitch;
    base->callbacks.bufferSwitch(1, ASIOFalse);
    EXPECT_EQ(g_dispose_inside, ASE_InvalidMode);
    EXPECT_EQ(base->dispose_calls, disposes);
    EXPECT_TRUE(p->proxy.own_buffers);
    p->stop();
    EXPECT_EQ(p->disposeBuffers(), ASE_OK);
    EXPECT_FALSE(p->proxy.own_buffers);
}

TEST_F(RoutingTest, TeardownRestoresTheDeviceSideSizes) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    EXPECT_EQ(p->proxy.out.buffer_size, 2048u);
    ASSERT_EQ(p->disposeBuffers(), ASE_OK);
    EXPECT_EQ(p->proxy.out.buffer_size, 0u);
    // The next session through the device's own buffers: as a fresh one.
    for (rate_config_t& r : p->proxy.config.settings.device_config)
        if (r.input_rate == 44100) r = {44100, 0, 0, 0, 0};
    ASSERT_EQ(create(p, 2, 1024), ASE_OK);
    EXPECT_EQ(g_current_proxy.load(), nullptr);
    int32_t in = -1, out = -1;
    ASSERT_EQ(p->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(out, 0) << "no half of an earlier session added";
    p->disposeBuffers();
}

TEST_F(RoutingTest, ReleaseWhileStreamingStopsAndTearsDown) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    ASSERT_EQ(p->start(), ASE_OK);
    base->callbacks.bufferSwitch(0, ASIOFalse);
    const ASIOCallbacks device = base->callbacks;
    proxies.pop_back();  // the host's only reference goes now
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(g_current_proxy.load(), nullptr);
    // A device that calls once more anyway reaches nobody.
    device.bufferSwitch(1, ASIOFalse);
    EXPECT_EQ(g_host.switches, 1);
    // Another object streams in the same process.
    CoASIO* next = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(next, 2, 512), ASE_OK);
    ASSERT_EQ(next->start(), ASE_OK);
    base->callbacks.bufferSwitch(0, ASIOFalse);
    EXPECT_EQ(g_host.switches, 2);
    next->stop();
    next->disposeBuffers();
}

// A host may release without stop or dispose through the device's own buffers too: the device
// stops and gives its buffers back before it is released, so its thread has made its last
// call into the host, or into us, by then.
TEST_F(RoutingTest, ReleaseThroughTheDevicesBuffersStopsAndDisposesFirst) {
    CoASIO* p = make({}, {44100, 0, 0, 0, 0});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    ASSERT_EQ(g_current_proxy.load(), nullptr) << "host and device share buffers";
    ASSERT_EQ(p->start(), ASE_OK);
    base->script.record_calls = true;
    fake_calls().clear();
    proxies.pop_back();
    EXPECT_EQ(p->Release(), 0u);
    ASSERT_GE(fake_calls().size(), 3u);
    EXPECT_EQ(fake_calls()[0], "stop");
    EXPECT_EQ(fake_calls()[1], "disposeBuffers");
    EXPECT_EQ(fake_calls().back(), "Release => 0");
}

// What the host calls again while the device plays changes nothing of the stream: not the
// DoP markers, the host's frame count or the driver state, nor the device's buffers.
TEST_F(RoutingTest, StartInitOrCreateBuffersAgainWhileRunningChangeNothing) {
    for (const row_t& row : {row_t{44100, 2822400, 1, 1, 2}, row_t{44100, 0, 0, 0, 0}}) {
        SCOPED_TRACE(row.output_rate ? "through our sets" : "through the device's buffers");
        g_host = host_t{};
        CoASIO* p = make({}, row);
        ASSERT_EQ(create(p, 2, 512), ASE_OK);
        ASSERT_EQ(p->start(), ASE_OK);
        for (int32_t k = 0; k < 3; ++k) base->callbacks.bufferSwitch(k % 2, ASIOFalse);
        const uint8_t marker = p->proxy.run.dop_marker;
        const uint64_t frames = p->proxy.run.host_frames;
        const int creates = base->create_calls;
        base->script.record_calls = true;
        fake_calls().clear();
        EXPECT_EQ(p->start(), ASE_OK);
        EXPECT_EQ(p->init(nullptr), ASIOTrue);
        EXPECT_EQ(create(p, 2, 512), ASE_InvalidMode);
        char text[124] = {};
        p->getErrorMessage(text);
        EXPECT_STREQ(text, "buffers exist already");
        EXPECT_EQ(p->proxy.run.dop_marker, marker);
        EXPECT_EQ(p->proxy.run.host_frames, frames);
        EXPECT_EQ(p->proxy.driver_state, kDriverRunning);
        EXPECT_EQ(base->create_calls, creates);
        EXPECT_EQ(std::count(fake_calls().begin(), fake_calls().end(), "start"), 0)
            << "the device is not started twice";
        p->stop();
        EXPECT_EQ(p->disposeBuffers(), ASE_OK);
    }
}

TEST_F(RoutingTest, SampleTypeStaysWhileStreaming) {
    CoASIO* p = make({}, {44100, 2822400, 1, 1, 2});
    ASSERT_EQ(create(p, 2, 512), ASE_OK);
    ASIOChannelInfo info{};
    base->script.channel_type = ASIOSTInt16LSB;
    ASSERT_EQ(p->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(p->proxy.inp.sample_type, ASIOSTInt32LSB);
    p->disposeBuffers();
}

}  // namespace
