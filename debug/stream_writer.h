// Capture writers: a stream of interleaved sample blocks becomes a WAV file (PCM types) or
// a DSDIFF file (DSD). A writer knows nothing about ASIO buffers; its creator sets the
// channel count, rate and sample type, then calls open, write per block, and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Width in bits of one sample's container and of its meaningful part, by ASIO sample
// type code; 0 for codes outside the published list.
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
    // Appends one block as it stands; returns the bytes written.
    virtual size_t write(const void* data, size_t size);
    // Last in the table, after the three operations; writers are deleted through the base.
    virtual ~StreamWriter() {}
};

class WAVEWriter : public StreamWriter {
public:
    int64_t data_start = 0;

    bool open(const char* path) override;
    void close() override;
};

class DSDIFFWriter : public StreamWriter {
public:
    int64_t data_start = 0;

    bool open(const char* path) override;
    void close() override;
};

// 64-bit positions on both builds (a DSD capture passes 4 GiB in well under an hour).
int64_t stream_tell(FILE* f);
bool stream_seek(FILE* f, int64_t pos, int whence);
