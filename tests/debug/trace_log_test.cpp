// The process-wide trace log: sections, sharing between holders, a file that cannot be
// opened, the three line kinds, unload, and lines from many threads.
#include "debug/trace_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

const std::string kHeader = ">>> Tavrix 0.9.1 >>>\n";
const std::string kFooter = "\n<<< Tavrix 0.9.1 <<<\n";

// Text mode read: on Windows the file holds CR LF, which reads back as "\n".
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Each test writes into a folder of its own below the working directory, which belongs to
// the build tree (natively and under Wine alike).
class TraceLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        trace_unload(&g_trace_log);  // whatever an earlier test left open
        dir_ =
            fs::current_path() / (std::string("trace_log_") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "trace.txt").string();
    }
    void TearDown() override {
        trace_unload(&g_trace_log);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string contents() const { return readText(path_); }

    fs::path dir_;
    std::string path_;
};

TEST_F(TraceLogTest, ExistingFileGetsANewSectionAppended) {
    { std::ofstream(path_) << "earlier run\n"; }
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "first %d\n", 1);
    trace_close();
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "second\n");
    trace_close();
    EXPECT_EQ(contents(),
              "earlier run\n" + kHeader + "first 1\n" + kFooter + kHeader + "second\n" + kFooter);
    EXPECT_STREQ(g_trace_log.title, "Tavrix 0.9.1");  // kept after the close
    EXPECT_EQ(g_trace_log.file, nullptr);
}

#ifdef _WIN32
TEST_F(TraceLogTest, FileIsWrittenInTextMode) {
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "line\n");
    trace_close();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    EXPECT_EQ(raw.str(), ">>> Tavrix 0.9.1 >>>\r\nline\r\n\r\n<<< Tavrix 0.9.1 <<<\r\n");
}
#endif

TEST_F(TraceLogTest, TwoHoldersShareOneSection) {
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "a\n");
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "b\n");
    trace_close();
    EXPECT_EQ(contents(), kHeader + "a\nb\n");  // the first close writes no footer
    trace_write(&g_trace_log, "c\n");
    trace_close();
    EXPECT_EQ(contents(), kHeader + "a\nb\nc\n" + kFooter);
    EXPECT_EQ(g_trace_log.open_count.load(), 0);
}

// Objects that never opened the log do not close it: a stray close neither lowers the count
// of a holder nor stops a later first open.
TEST_F(TraceLogTest, CloseWithoutOpenChangesNothing) {
    trace_close();
    EXPECT_EQ(g_trace_log.open_count.load(), 0);
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "held\n");
    EXPECT_EQ(contents(), kHeader + "held\n");
    trace_close();
    trace_close();
    EXPECT_EQ(contents(), kHeader + "held\n" + kFooter);
    EXPECT_EQ(g_trace_log.open_count.load(), 0);
}

TEST_F(TraceLogTest, UnopenableFileLeavesTracingOffUntilEveryHolderClosed) {
    const std::string bad = (dir_ / "missing" / "folder" / "trace.txt").string();
    trace_open(bad.c_str());
    trace_write(&g_trace_log, "lost\n");
    trace_write_detail(&g_trace_log, "lost\n");
    trace_write_timed(&g_trace_log, "lost\n");
    EXPECT_EQ(g_trace_log.file, nullptr);
    EXPECT_EQ(g_trace_log.open_count.load(), 1);

    // A second holder while the first is alive does not try again, even with a good path.
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "lost too\n");
    EXPECT_FALSE(fs::exists(path_));
    trace_close();
    trace_close();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(g_trace_log.open_count.load(), 0);

    // Once the count is back at 0 the next first open opens.
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "kept\n");
    trace_close();
    EXPECT_EQ(contents(), kHeader + "kept\n" + kFooter);
}

TEST_F(TraceLogTest, WritesWhileClosedGoNowhere) {
    trace_write(&g_trace_log, "nobody opened\n");
    EXPECT_EQ(g_trace_log.file, nullptr);
    trace_open(path_.c_str());
    trace_close();
    trace_write(&g_trace_log, "after the close\n");
    EXPECT_EQ(contents(), kHeader + kFooter);
}

TEST_F(TraceLogTest, LineKindsAndValueFormats) {
    const struct {
        const char* label;
        void (*write)();
        const char* expected;
    } cases[] = {
        {"plain entry line",
         [] { trace_write(&g_trace_log, "Tavrix::init(0x%08x) entry\n", 0xbeefu); },
         "Tavrix::init(0x0000beef) entry\n"},
        {"separator", [] { trace_write(&g_trace_log, "\n"); }, "\n"},
        {"detail gets one tab",
         [] { trace_write_detail(&g_trace_log, "TRANSITION_TIME => %.2f\n", 0.25); },
         "\tTRANSITION_TIME => 0.25\n"},
        {"detail with a name",
         [] { trace_write_detail(&g_trace_log, "OPT_BASE_DRIVER => %s\n", "Dev"); },
         "\tOPT_BASE_DRIVER => Dev\n"},
        {"rate", [] { trace_write(&g_trace_log, "rate(%.0f)\n", 2822400.0); }, "rate(2822400)\n"},
        {"64-bit extremes",
         [] {
             trace_write(&g_trace_log, "%lld %lld\n", static_cast<long long>(INT64_MIN),
                         static_cast<long long>(INT64_MAX));
         },
         "-9223372036854775808 9223372036854775807\n"},
        {"nothing is added after the text", [] { trace_write(&g_trace_log, "no line feed"); },
         "no line feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(path_);
        trace_open(path_.c_str());
        c.write();
        EXPECT_EQ(contents(), kHeader + c.expected);
        trace_close();
    }
}

TEST_F(TraceLogTest, TimedLinesCarryTheLocalTime) {
    trace_open(path_.c_str());
    SYSTEMTIME before;
    plat::GetLocalTime(&before);
    trace_write_timed(&g_trace_log, "ASIO_Driver::start() => %d\n", 0);
    SYSTEMTIME after;
    plat::GetLocalTime(&after);
    trace_close();

    const std::vector<std::string> all = lines(contents());
    ASSERT_EQ(all.size(), 4u);  // header, line, blank, footer
    std::smatch m;
    const std::regex timed(R"(^\[(\d{2}):(\d{2}):(\d{2})\.(\d{3})\] ASIO_Driver::start\(\) => 0$)");
    ASSERT_TRUE(std::regex_match(all[1], m, timed)) << all[1];
    const auto ms_of_day = [](int h, int mi, int s, int ms) {
        return ((h * 60 + mi) * 60 + s) * 1000 + ms;
    };
    const int stamp = ms_of_day(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]));
    const int lo = ms_of_day(before.wHour, before.wMinute, before.wSecond, before.wMilliseconds);
    const int hi = ms_of_day(after.wHour, after.wMinute, after.wSecond, after.wMilliseconds);
    if (lo <= hi) {  // not across midnight
        EXPECT_GE(stamp, lo);
        EXPECT_LE(stamp, hi);
    }
}

TEST_F(TraceLogTest, UnloadClosesOnceWhileSomebodyHoldsTheLog) {
    trace_open(path_.c_str());
    trace_open(path_.c_str());
    trace_write(&g_trace_log, "still held\n");
    trace_unload(&g_trace_log);
    EXPECT_EQ(g_trace_log.file, nullptr);
    EXPECT_EQ(g_trace_log.open_count.load(), 0);
    // Holders that close after the unload find nothing left to close.
    trace_close();
    trace_close();
    trace_unload(&g_trace_log);
    EXPECT_EQ(contents(), kHeader + "still held\n" + kFooter);

    // Unload of a log nobody holds writes nothing.
    trace_unload(&g_trace_log);
    EXPECT_EQ(count(contents(), kFooter), 1u);
}

// Many threads writing all three kinds at once: every line arrives whole and in the order
// its thread wrote it.
TEST_F(TraceLogTest, LinesFromManyThreadsNeverSplit) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const std::string filler(120, 'x');
    trace_open(path_.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kLines; ++i) {
                switch (i % 3) {
                case 0: trace_write(&g_trace_log, "T%d L%d %s\n", t, i, filler.c_str()); break;
                case 1:
                    trace_write_detail(&g_trace_log, "T%d L%d %s\n", t, i, filler.c_str());
                    break;
                default:
                    trace_write_timed(&g_trace_log, "T%d L%d %s\n", t, i, filler.c_str());
                    break;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    trace_close();

    const std::vector<std::string> all = lines(contents());
    ASSERT_EQ(all.size(), size_t(kThreads * kLines + 3));
    EXPECT_EQ(all.front() + "\n", kHeader);
    const std::regex line(R"(^(\t|\[\d{2}:\d{2}:\d{2}\.\d{3}\] )?T(\d+) L(\d+) x{120}$)");
    std::vector<int> next(kThreads, 0);
    for (size_t n = 1; n + 2 < all.size(); ++n) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(all[n], m, line)) << "line " << n << ": " << all[n];
        const int t = std::stoi(m[2]);
        const int i = std::stoi(m[3]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        const std::string prefix = m[1];
        EXPECT_EQ(prefix.empty() ? 0 : prefix == "\t" ? 1 : 2, i % 3) << all[n];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// Holders that come and go on many threads while others write: the count decides who opens
// and who closes, so every section is whole and no holder's line is lost.
TEST_F(TraceLogTest, HoldersComingAndGoingKeepSectionsWhole) {
    constexpr int kThreads = 8;
    constexpr int kCycles = 500;
    std::vector<std::thread> threads;
    const std::string path = path_;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &path, &ready] {
            // All start together, so that opens and closes really meet.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kCycles; ++i) {
                trace_open(path.c_str());
                trace_write(&g_trace_log, "T%d C%d\n", t, i);
                trace_close();
            }
        });
    }
    for (std::thread& th : threads) th.join();

    const std::vector<std::string> all = lines(contents());
    bool inside = false;
    size_t written = 0;
    for (size_t n = 0; n < all.size(); ++n) {
        const std::string& l = all[n];
        if (l == ">>> Tavrix 0.9.1 >>>") {
            ASSERT_FALSE(inside) << "header inside a section at line " << n;
            inside = true;
        } else if (l.empty()) {
            ASSERT_TRUE(inside);
            ASSERT_LT(n + 1, all.size());
            ASSERT_EQ(all[n + 1], "<<< Tavrix 0.9.1 <<<") << "line " << n;
            inside = false;
            ++n;
        } else {
            ASSERT_TRUE(inside) << "line outside a section: " << l;
            ASSERT_EQ(l[0], 'T');
            ++written;
        }
    }
    EXPECT_FALSE(inside);
    EXPECT_EQ(written, size_t(kThreads * kCycles));
    EXPECT_EQ(g_trace_log.open_count.load(), 0);
}

}  // namespace
