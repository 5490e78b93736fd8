// Capture writers: a stream of interleaved sample blocks becomes a WAV file (PCM types) or
// a DSDIFF file (DSD). A writer knows nothing about ASIO buffers; its creator sets the
// channel count, rate and sample type, then calls open, write per block, and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Width in bits of one sample's container and of its meaningful part, by ASIO sample
// type code (from asio/sample_types.h); 0 for codes outside the published list.
int32_t sample_container_bits(int32_t sample_type);
int32_t sample_valid_bits(int32_t sample_type);

class StreamWriter {
  public:
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int32_t sample_type = 0;
    FILE* file = nullptr;

    StreamWriter() = default;
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Creates or truncates the file and writes the header with the sizes still zero.
    virtual bool open(const char* path) = 0;
    // Writes the sizes that are known only now and closes the file.
    virtual void close() = 0;
    // Appends one block; returns the bytes written. About once per second of sound the
    // sizes in the header are brought up to date and the file is flushed, so that a host
    // that dies leaves a readable file missing at most its last second. No allocation.
    virtual size_t write(const void* data, size_t size);
    // Last in the table, after the three operations; writers are deleted through the base.
    virtual ~StreamWriter() {}

  protected:
    // Brings the header's sizes up to what is in the file; the position stays at the end.
    virtual void patchSizes() {}
    // Bytes of sound between two patches: about a second, from the format set before open.
    void startPatching(uint64_t bytes_per_second);
    size_t writeRaw(const void* data, size_t size);
    void afterWrite(size_t written);

  private:
    uint64_t patch_every_ = 0;
    uint64_t since_patch_ = 0;
};

// WAV: RIFF WAVE with a WAVE_FORMAT_EXTENSIBLE format chunk, the data as handed over, its
// sizes patched as it grows. Two choices for captures, set before open:
//  - rf64_room: a JUNK chunk between the format and the data keeps room for an RF64
//    header, so that a capture that outgrows 32-bit sizes turns into RF64 in place (ds64
//    first, the format chunk behind it) without moving a sample; until then it is a plain
//    WAVE file. Without the room such sizes are written as 0xFFFFFFFF ("to the end").
//  - left_justify: the blocks hold 32-bit containers with fewer valid bits right-justified,
//    as ASIO has them; they are written left-justified, as the header says.
class WAVEWriter : public StreamWriter {
  public:
    int64_t data_start = 0;
    bool rf64_room = false;
    bool left_justify = false;
    // The largest RIFF or data size that stays plain WAVE (tests make it small).
    uint64_t size_limit = 0xFFFFFFFFu;

    bool open(const char* path) override;
    void close() override;
    size_t write(const void* data, size_t size) override;
    bool isRf64() const { return rf64_; }

  protected:
    void patchSizes() override;

  private:
    bool rf64_ = false;
    int shift_ = 0;  // left shift of each 32-bit sample, 0 for none
    uint64_t block_align_ = 0;
    uint8_t fmt_[48] = {};  // the format chunk, for the move behind ds64
    uint8_t word_[4] = {};  // a sample split between two writes
    size_t word_fill_ = 0;
    static constexpr size_t kScratchBytes = 16384;
    uint8_t scratch_[kScratchBytes];
};

// Where the data of a WAV file from WAVEWriter starts: after the format chunk, the room for
// RF64 when kept, and the data chunk's header.
inline constexpr int64_t kWaveDataStart = 68;
inline constexpr int64_t kWaveDataStartRf64Room = 104;

class DSDIFFWriter : public StreamWriter {
  public:
    int64_t data_start = 0;

    bool open(const char* path) override;
    void close() override;

  protected:
    void patchSizes() override;
};

// 64-bit positions on both builds (a DSD capture passes 4 GiB in well under an hour).
int64_t stream_tell(FILE* f);
bool stream_seek(FILE* f, int64_t pos, int whence);
