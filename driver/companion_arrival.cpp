#include "driver/companion_arrival.h"

#include "link/shm_link.h"
#include "platform/platform.h"

namespace {
thread_local const companion_arrival_t* t_watcher = nullptr;
}  // namespace

void companion_arrival_t::start(const char* control_name,
                                int32_t (*asioMessage)(int32_t, int32_t, void*, double*)) {
    stop();
    if (!asioMessage || !control_name) return;
    if (!wake_.valid() && !wake_.create()) return;  // no event: no watch, the stream plays on
    name_ = control_name;
    message_ = asioMessage;
    stop_.store(false);
    requests_.store(0);
    ended_.store(false);
    const bool started = thread_.start(&companion_arrival_t::entry, this);
    if (!started) ended_.store(true);
    running_.store(started);
}

void companion_arrival_t::stop() {
    if (!running_.load()) return;
    stop_.store(true);
    wake_.set();
    if (t_watcher == this) return;  // the next start or the destructor joins
    // One caller joins; one at the same time waits for the same end. The thread wakes at
    // once; a host that hangs in its message handler is its own.
    if (running_.exchange(false)) {
        thread_.join(2000);
        return;
    }
    for (int waited = 0; waited < 2000 && !ended_.load(); ++waited) plat::Sleep(1);
}

void companion_arrival_t::entry(void* self) {
    auto* watcher = static_cast<companion_arrival_t*>(self);
    t_watcher = watcher;
    watcher->run();
    t_watcher = nullptr;
    watcher->ended_.store(true);
}

int companion_arrival_t::look() const {
    plat::unique_handle mapping(plat::OpenFileMappingA(FILE_MAP_READ, FALSE, name_));
    if (!mapping) return -1;
    plat::unique_view view(
        plat::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(control_block)));
    // A block too small to hold its fields is none.
    if (!view || plat::viewSize(view.get()) < sizeof(control_block)) return -1;
    return static_cast<const volatile control_block*>(view.get())->dsd_active != 0 ? 1 : 0;
}

void companion_arrival_t::run() {
    bool on = look() == 1;  // the baseline
    while (!stop_.load()) {
        wake_.wait(kLookMs);
        if (stop_.load()) break;
        const bool now = look() == 1;
        if (now && !on) {
            requests_.fetch_add(1);
            message_(kAsioResetRequest, 0, nullptr, nullptr);
        }
        on = now;
    }
}
