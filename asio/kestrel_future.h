// The proxy's own question through ASIOFuture, for hosts that know it (kl_render): how often
// the modulator of each converted channel restarted its loop after an overload, since the
// buffers were made. A driver that does not know the selector answers something other than
// ASE_SUCCESS; the proxy answers it from its engine and never passes it on.
#pragma once

#include <cstdint>

inline constexpr int32_t kKestrelGetRestarts = 0x4b4c5253;  // "KLRS"

struct kestrel_restarts_t {
    static constexpr int32_t kMaxChannels = 64;
    // Out: the channels reported (the host's output channels, in its order; 0 when nothing
    // is converted), at most kMaxChannels.
    int32_t channels = 0;
    uint32_t restarts[kMaxChannels] = {};
};
