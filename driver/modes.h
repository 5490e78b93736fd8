// The numbers the driver decides by. They are plain int32_t because the tests, the trace
// and the negotiation's saved copies carry them as such; the values never change.
#pragma once

#include <cstdint>

#include "asio/rates.h"

// inp_mode: where the stream comes from and what the host's buffers carry.
inline constexpr int32_t kInpPcm = 0;        // PCM from the host, ASIOSTInt32LSB
inline constexpr int32_t kInpDsd = 1;        // native DSD from the host, ASIOSTDSDInt8MSB1
inline constexpr int32_t kInpCompanion = 2;  // DSD from the companion; the host's PCM unused

// out_mode: what the device receives. 2 is never used.
inline constexpr int32_t kOutPcm = 0;     // PCM in the device's own sample type
inline constexpr int32_t kOutDsd = 1;     // native DSD, the device took kASIODSDFormat
inline constexpr int32_t kOutPacked = 3;  // DSD packed into PCM samples by dsd_method

// dsd_method: how DSD reaches the device (decoded from the device table's dsd_mode).
inline constexpr int32_t kMethodNative = 0;     // native DSD
inline constexpr int32_t kMethodDop = 1;        // DoP, markers 0x05 / 0xFA alternating
inline constexpr int32_t kMethodMarkerAA = 2;   // "dCS AA": the constant marker 0xAA
inline constexpr int32_t kMethodMarkerExD = 3;  // "exD AA/BB": a marker per device channel

// DSD samples per device sample when DSD goes out packed into PCM: as many as DoP carries.
inline constexpr int32_t kPackedDsdPerSample = kDopDsdPerFrame;

// A companion whose ring stays empty this long (the device's time) while it announces its
// stream has stopped writing: the device gets idle frames and the host one reset request.
inline constexpr double kCompanionStallSeconds = 1.0;
