// The trace log: one plain-text file per process, shared by every driver object in it. The
// first object that asks for tracing opens the file and writes the section header, the last
// one to let go writes the footer and closes it. Lines are written whole under the lock and
// flushed at once, so a host that dies leaves every line up to the last in the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/sync.h"

#if defined(__GNUC__)
#define KL_TRACE_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KL_TRACE_FORMAT(fmt, args)
#endif

struct trace_log_t {
    plat::RecursiveLock lock;            // serialises every access to file
    const char* title = nullptr;         // set at the first successful open, never cleared
    FILE* file = nullptr;                // null while the log is closed
    std::atomic<int32_t> open_count{0};  // driver objects holding the log open

    trace_log_t() = default;
    ~trace_log_t();  // module unload: closes the log if somebody still holds it
    trace_log_t(const trace_log_t&) = delete;
    trace_log_t& operator=(const trace_log_t&) = delete;
};

extern trace_log_t g_trace_log;

// Counts one more holder; the holder that raises the count from 0 opens path for appending
// and writes the header. A file that cannot be opened leaves the log closed and is not tried
// again until every holder has closed.
void trace_open(const char* path);
// Counts one holder less; the one that brings the count to 0 writes the footer and closes.
void trace_close();
// What module unload does: while anybody still holds the log, close it as the last holder
// would (one footer, the file closed once), leaving the count at 0.
void trace_unload(trace_log_t* log);

// The caller's format carries its own line feed; nothing is added after it. All three do
// nothing while no file is open.
void trace_write(trace_log_t* log, const char* format, ...) KL_TRACE_FORMAT(2, 3);
// Prefixed with the local time, "[hh:mm:ss.mmm] ".
void trace_write_timed(trace_log_t* log, const char* format, ...) KL_TRACE_FORMAT(2, 3);
// Prefixed with one tab: detail beneath an entry or wrapper line.
void trace_write_detail(trace_log_t* log, const char* format, ...) KL_TRACE_FORMAT(2, 3);
