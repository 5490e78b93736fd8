// The companion under a running stream: a player that was killed, stalls, ends or changes its
// stream while the device plays it. The device then gets idle frames, and the host one reset
// request, so that its next negotiation decides afresh: the host's own audio, or the new
// format. A companion that writes again is played again.
#include "debug/trace_log.h"
#include "driver/asio_proxy.h"
#include "driver/modes.h"
#include "driver/process_globals.h"

namespace {
trace_log_t* const tlog = &g_trace_log;
}  // namespace

void asio_proxy_t::resetCompanionWatch() { companion_watch = {}; }

bool asio_proxy_t::copyCompanion(int32_t index, bool report) {
    const volatile control_block* c = link.control;
    if (!c || !link.dataMapped() || !link_target) return false;
    // One request per event: a host that answers it slowly, or not at all, is not flooded.
    auto askForReset = [&] {
        if (!report || companion_watch.reset_sent) return;
        companion_watch.reset_sent = true;
        if (inp.callbacks.asioMessage)
            inp.callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    };
    auto idle = [&] {
        link_target->fillIdle(index);
        if (!link_target->isMsbFirst()) link_target->swapOrder(index);
        companion_watch.idle = true;
    };

    const bool ended = c->dsd_active == 0;
    const bool changed = c->channels != decision.companion_channels ||
                         static_cast<double>(c->dsd_rate) != decision.companion_rate;
    if (ended || changed) {
        // Our sets are made for the stream that was. What is left of it in the ring is
        // consumed (so that the next stream starts clean), nothing of what follows.
        if (!companion_watch.drained) {
            int64_t frames = 0;
            link.copyCompanionDsd(index, link_target, num_channels, &frames);
            companion_watch.drained = frames == 0;
        }
        idle();
        askForReset();
        return true;
    }

    int64_t frames = 0;
    if (!link.copyCompanionDsd(index, link_target, num_channels, &frames)) return false;
    if (frames > 0) {
        // It writes (again): played, and a later event asks anew.
        companion_watch.quiet = 0;
        companion_watch.idle = false;
        companion_watch.reset_sent = false;
        companion_lost.store(false, std::memory_order_release);
        return true;
    }
    // An empty ring has given idle bytes already. Underruns of a live player are short;
    // one that has written nothing for this long is gone or stuck.
    companion_watch.quiet += out.sample_rate > 0
                                 ? static_cast<double>(out.buffer_size) / out.sample_rate
                                 : kCompanionStallSeconds;
    if (companion_watch.quiet >= kCompanionStallSeconds && !companion_lost.load()) {
        const volatile dsd_data_block* block = link.data;
        companion_lost_fill.store(block->fill, std::memory_order_relaxed);
        companion_lost.store(true, std::memory_order_release);
        companion_watch.idle = true;
        askForReset();
    }
    return true;
}

void asio_proxy_t::noteCompanionLoss() {
    // It stopped writing under a stream. Its objects are let go, so that a companion started
    // anew can make its own (Windows refuses while a handle is open), and every object of the
    // process looks for it again at each negotiation from now on: a host that opens a new
    // driver object at the reset request is not asked for another one a second later.
    if (!companion_lost.exchange(false, std::memory_order_acquire)) return;
    trace_write_detail(tlog, "companion quiet => looked for again\n");
    rememberQuietCompanion(link.control_name, companion_lost_fill.load(std::memory_order_relaxed));
    link.closeAll();
}

bool asio_proxy_t::companionOn() {
    noteCompanionLoss();
    int32_t fill_then = 0;
    if (quietCompanion(link.control_name, &fill_then)) {
        // Taken again once it shows that it writes: a still stuck one would only go quiet
        // again, and ask the host for a reset every time. Until then we hold none of its
        // objects, which would keep a new companion from making them.
        bool writes = false;
        if (link.openControl() == 0 && link.control->dsd_active != 0 && link.openData() == 0) {
            const volatile dsd_data_block* block = link.data;
            writes = block->fill != fill_then;
        }
        if (!writes) {
            link.closeAll();
            return false;
        }
        forgetQuietCompanion(link.control_name);
        link.writeDriverState(driver_state);
        trace_write_detail(tlog, "companion writes => taken again\n");
    }
    // One that was not there when this object was made, or let go since: looked for again,
    // so that a companion started under a stream of the host's PCM is taken at its reset.
    if (!link.controlMapped() && link.openControl() == 0) {
        link.writeDriverState(driver_state);
        trace_write_detail(tlog, "companion found => %d\n", link.control->dsd_active != 0 ? 1 : 0);
    }
    return link.controlMapped() && link.control->dsd_active != 0;
}
