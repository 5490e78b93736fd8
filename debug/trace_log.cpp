#include "debug/trace_log.h"

#include <cstdarg>

#include "platform/platform.h"

namespace {

constexpr char kTraceTitle[] = "Tavrix 0.9.1";

// Text mode on Windows, so each line feed is stored as CR LF; there is no such mode here.
#ifdef _WIN32
constexpr char kTraceMode[] = "a+t";
#else
constexpr char kTraceMode[] = "a+";
#endif

// Prefix and text go out within one hold of the lock, so a line from another thread can
// never land inside this one. The stream is tested under the lock: a close may be running.
void writeLine(trace_log_t* log, const char* prefix, const char* format, va_list args) {
    plat::LockGuard hold(log->lock);
    if (log->file == nullptr) return;
    if (prefix != nullptr) std::fputs(prefix, log->file);
    std::vfprintf(log->file, format, args);
    std::fflush(log->file);  // write and flush errors are of no consequence to the driver
}

// The footer and the close of the last holder. The caller holds the lock.
void closeFile(trace_log_t* log) {
    if (log->file == nullptr) return;
    trace_write(log, "\n<<< %s <<<\n", log->title);
    std::fclose(log->file);
    log->file = nullptr;
}

}  // namespace

trace_log_t g_trace_log;

trace_log_t::~trace_log_t() { trace_unload(this); }

// The count changes atomically and the open or close it decides on happens within the same
// hold of the lock, so a close racing with a new first open can never shut the new file.
void trace_open(const char* path) {
    trace_log_t* log = &g_trace_log;
    plat::LockGuard hold(log->lock);
    if (log->open_count.fetch_add(1) + 1 != 1) return;
    if (path == nullptr) return;
    FILE* file = std::fopen(path, kTraceMode);
    if (file == nullptr) return;
    log->file = file;
    log->title = kTraceTitle;
    trace_write(log, ">>> %s >>>\n", log->title);
}

void trace_close() {
    trace_log_t* log = &g_trace_log;
    plat::LockGuard hold(log->lock);
    // A close without an open would push the count below 0 and stop the next first open
    // from opening; it is ignored.
    if (log->open_count.load() <= 0) return;
    if (log->open_count.fetch_sub(1) - 1 != 0) return;
    closeFile(log);
}

void trace_unload(trace_log_t* log) {
    plat::LockGuard hold(log->lock);
    if (log->open_count.exchange(0) > 0) closeFile(log);
}

void trace_write(trace_log_t* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(log, nullptr, format, args);
    va_end(args);
}

void trace_write_timed(trace_log_t* log, const char* format, ...) {
    // The time is read before the lock is taken, so waiting for the lock does not move it.
    SYSTEMTIME now;
    plat::GetLocalTime(&now);
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "[%02d:%02d:%02d.%03d] ", now.wHour, now.wMinute,
                  now.wSecond, now.wMilliseconds);
    va_list args;
    va_start(args, format);
    writeLine(log, prefix, format, args);
    va_end(args);
}

void trace_write_detail(trace_log_t* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(log, "\t", format, args);
    va_end(args);
}
