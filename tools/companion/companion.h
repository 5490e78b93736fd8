// The companion simulator: plays the part of the media player's output plug-in. It creates
// the mutex, the control block and the data block, announces a DSD stream and keeps the
// ring fed, the way the proxy expects a real companion to behave.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "link/shm_link.h"

// The three object names, the companion's own or with a suffix (tests and parallel runs).
struct companion_names_t {
    std::string mutex, control, data;
    static companion_names_t withSuffix(const std::string& suffix);
};

// Where the DSD bytes come from. Every source gives interleaved frames, one MSB-first byte
// per channel, and says how many frames are left (or that it never ends).
class dsd_source_t {
  public:
    virtual ~dsd_source_t() = default;
    virtual int32_t channels() const = 0;
    virtual int32_t rate() const = 0;
    // Writes up to max_frames frames of channels() bytes; returns how many (0 at the end).
    virtual uint64_t read(uint8_t* frames, uint64_t max_frames) = 0;
};

// A sine per channel (channel j at freq × (j + 1)), through a first-order sigma-delta loop.
class tone_source_t : public dsd_source_t {
  public:
    tone_source_t(int32_t channels, int32_t rate, double freq_hz, double level);
    int32_t channels() const override { return channels_; }
    int32_t rate() const override { return rate_; }
    uint64_t read(uint8_t* frames, uint64_t max_frames) override;

  private:
    int32_t channels_, rate_;
    double freq_, level_;
    uint64_t bit_ = 0;
    std::vector<double> integrator_;
};

// A counting pattern a reader can check byte by byte (see patternByte).
class pattern_source_t : public dsd_source_t {
  public:
    pattern_source_t(int32_t channels, int32_t rate) : channels_(channels), rate_(rate) {}
    int32_t channels() const override { return channels_; }
    int32_t rate() const override { return rate_; }
    uint64_t read(uint8_t* frames, uint64_t max_frames) override;
    static uint8_t patternByte(uint64_t frame, int32_t channel);

  private:
    int32_t channels_, rate_;
    uint64_t frame_ = 0;
};

// DSD from a file: DSF (bits LSB-first, channel blocks), DSDIFF (DSD chunk, byte-interleaved)
// or raw interleaved bytes (channels and rate from the options). The file is read whole.
class file_source_t : public dsd_source_t {
  public:
    // False, with a reason in *error, when the file cannot be read or understood.
    bool open(const std::string& path, int32_t raw_channels, int32_t raw_rate, std::string* error);
    int32_t channels() const override { return channels_; }
    int32_t rate() const override { return rate_; }
    uint64_t read(uint8_t* frames, uint64_t max_frames) override;
    uint64_t framesTotal() const { return channels_ > 0 ? bytes_.size() / channels_ : 0; }

    // Parsers over a whole file in memory; false when the bytes are not such a file.
    bool parseDsf(const std::vector<uint8_t>& file, std::string* error);
    bool parseDsdiff(const std::vector<uint8_t>& file, std::string* error);

  private:
    int32_t channels_ = 0, rate_ = 0;
    std::vector<uint8_t> bytes_;  // interleaved frames, MSB-first
    uint64_t pos_ = 0;            // in frames
};

struct companion_options_t {
    int32_t capacity = 1 << 16;   // ring bytes
    int32_t frame_bytes = 0;      // 0: one byte per channel
    double seconds = 5.0;         // how long to stream (a file ends earlier when shorter)
    bool real_time = true;        // else as fast as the reader drains the ring
    double drain_seconds = 2.0;   // after the last byte: how long to wait for the reader
    double stall_seconds = 10.0;  // as fast as read: give up when nothing is read this long
    bool verbose = true;          // print the proxy's driver_state changes
    // Set from elsewhere (a signal) to end the stream early; it still ends as announced.
    const std::atomic<bool>* stop = nullptr;
    // A change of stream in the middle, as a player that goes on to a track of another
    // format: after change_after seconds (of the stream) the new source's channels and rate
    // are announced, the ring is left to drain (at most drain_seconds), the frames take
    // change_frame_bytes (0: one per channel) and the new source is written for the rest
    // of the time. Negative: no change.
    double change_after = -1;
    dsd_source_t* change_to = nullptr;
    int32_t change_frame_bytes = 0;
    // A player that hangs without dying: after pause_after seconds (of the stream, real-time
    // pace) nothing is written for pause_seconds while the stream stays announced, then the
    // stream goes on from where it was. Negative: no pause.
    double pause_after = -1;
    double pause_seconds = 0;
};

// The companion's side of the three named objects.
class companion_t {
  public:
    companion_t() = default;
    ~companion_t() { close(); }
    companion_t(const companion_t&) = delete;
    companion_t& operator=(const companion_t&) = delete;

    // Creates the mutex, the control block and the data block with the given ring. 0, or
    // the error code of the step that failed (everything made so far is closed again).
    DWORD create(const companion_names_t& names, int32_t capacity, int32_t frame_bytes);
    void close();

    // Announces the stream (dsd_active, channels, rate) in the control block.
    void announce(bool active, int32_t channels, int32_t rate);
    // Appends whole frames, as many as fit beside fill; returns how many were written.
    // fill is raised under the mutex and never above capacity.
    uint64_t write(const uint8_t* frames, uint64_t count, int32_t channels);
    int32_t fill();
    int32_t driverState() const { return control_ ? control_->driver_state : 0; }
    // Bit s set once driver_state s (0..31) has been seen while streaming.
    uint32_t statesSeen() const { return states_seen_; }
    volatile control_block* control() const { return control_; }
    volatile dsd_data_block* data() const { return data_; }

    // Streams the source for the options' duration; prints driver_state changes to out when
    // verbose. At real-time pace it ends when the duration has passed, read or not; as fast
    // as read, when everything is written or the reader has stalled. Returns the frames
    // written.
    uint64_t stream(dsd_source_t& source, const companion_options_t& options, std::FILE* out);

  private:
    plat::unique_handle mutex_, control_mapping_, data_mapping_;
    plat::unique_view control_view_, data_view_;
    // The two views, typed; they live as long as the owners above.
    volatile control_block* control_ = nullptr;
    volatile dsd_data_block* data_ = nullptr;
    int32_t capacity_ = 0, frame_bytes_ = 0;
    int64_t write_pos_ = 0;  // ours: where the next frame goes
    int32_t last_state_ = 0;
    uint32_t states_seen_ = 0;
    void reportState(std::FILE* out, bool verbose);
};
