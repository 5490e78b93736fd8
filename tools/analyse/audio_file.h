// The recordings kl_analyse reads: DSDIFF (native DSD, or the DoP payload the virtual DAC
// unpacked), PCM WAV, and WAV whose samples carry DoP (a capture, or the virtual DAC's
// recording with DopUnpack 0), which is measured as the DSD inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A recording as multibit channels; values at 50% modulation (PCM full scale) are +-0.5.
struct audio_t {
    std::string format;     // "dsd" or "pcm": what is measured
    std::string container;  // "dsdiff", "wav", or "dop" (DoP in a WAV)
    double dsd_rate = 0;    // one-bit rate of a DSD recording
    double container_rate = 0;  // the PCM rate of a DoP WAV
    double rate = 0;            // rate of `channels`
    std::vector<std::vector<double>> channels;
    // The DSD decoder's own magnitude response at f Hz, divided out of every level (1 for
    // PCM), so a level is the one the one-bit stream holds.
    double response(double f) const;
    int rate_class = -1;  // the decoder's taps; -1 for PCM
};

// False with a message for a file it cannot read; each size is bounded by what is there.
bool readAudio(const std::string& path, audio_t* a, std::string* error);
// The same reading over a file's bytes already in memory.
bool parseAudio(const std::vector<unsigned char>& bytes, audio_t* a, std::string* error);

// Where the decoder of a DSD stream at `dsd_rate` falls 3 dB under its passband: the top of
// what a DSD recording's spectrum shows.
double decoderBandTop(double dsd_rate);
