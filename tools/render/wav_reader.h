// The WAV reader of kl_render: integer PCM of 16, 24 or 32 bits and IEEE float of 32 or 64
// bits from a RIFF WAVE file (plain or extensible), samples left-justified in int32 and
// interleaved. A file is outside input: every chunk is checked against what is left of it
// before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct wav_t {
    int channels = 0;
    double rate = 0;
    std::vector<int32_t> samples;
    // Bytes the data chunk claims beyond the end of the file (a copy or a download cut
    // short), with the part of a frame at the end; 0 for a whole file. The samples are the
    // whole frames that are there.
    uint64_t missing_bytes = 0;
    int bytes_per_frame = 0;
    size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

// False, with a reason in *error, when the bytes are not such a file. A data chunk that
// claims more than the file holds gives what is there.
bool parseWav(const uint8_t* data, size_t size, wav_t* out, std::string* error);
bool readWav(const std::string& path, wav_t* out, std::string* error);
