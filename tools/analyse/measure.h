// What kl_analyse measures on one channel: where the sound is, the level of a tone at a
// known frequency, the response to a source's tones with their images, and the averaged
// spectrum that the demo's picture draws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/analyse/audio_file.h"

// A recording shorter than this (of sound, after the edges) gives no figure worth reading.
inline constexpr double kMinSoundSeconds = 0.1;
inline constexpr size_t kMinSoundSamples = 4096;

struct span_t {
    size_t from = 0, to = 0;
    size_t size() const { return to - from; }
};

// Where the sound is: from the first to the last 10 ms window whose RMS below 20 kHz comes
// within 40 dB of the loudest window's, less 20 ms at both ends for the filter's and the
// converter's start and end. Empty when every window is silent.
span_t soundSpan(const std::vector<double>& x, double rate);

// A 4th-order Butterworth low-pass at `hi` Hz, so a DSD stream's ultrasonic noise does not
// count as sound; nothing is done at or above half the rate.
std::vector<double> audioBand(const std::vector<double>& x, double rate, double hi);

// The level of a channel in the band below `hi` Hz, flat to `hi` (a tone at any frequency up
// to it reads its own level), with a DSD decoder's droop divided out: the mean square of
// x[s] from the spectra of sine-windowed halves that overlap by half (their squares add to
// one, so the band's power adds up bin by bin), and the peak of the band-limited signal
// those halves add up to again. The first and last half of a window are weighed in fading;
// the windows are as long as a quarter of the span allows, up to 2^18 values.
struct band_level_t {
    double rms = 0, peak = 0;
};
band_level_t bandLevel(const audio_t& a, size_t channel, span_t s, double hi);

// Whether a tone stands near f Hz in x[s] (within 1% of f or 3 bins): the strongest line
// there in a Kaiser-windowed spectrum, at least 20 dB over the spectrum around it and less
// than 170 dB under the strongest line, its frequency refined to a small part of a bin; and
// the strongest line above 10 Hz either way, so that a search that finds nothing can say
// what is there.
struct tone_search_t {
    bool found = false;
    double frequency = 0;
    double strongest_hz = 0, strongest_amplitude = 0;  // amplitude with the droop divided out
};
tone_search_t findTone(const audio_t& a, size_t channel, span_t s, double f);

// A harmonic (2 .. 50 x f) within `resolution` Hz of frequency g, or 0: an image there is the
// modulator's distortion as much as an image.
int harmonicNear(double g, double f, double resolution);

// Amplitude of the sinusoid at f Hz in x[from, to), by least squares of cos, sin and a
// constant weighted with a cos^4 window: exact for a pure tone of a few cycles, and a
// neighbour thousands of times stronger 3 bins away or more leaks in at under -200 dB.
double toneAmplitude(const std::vector<double>& x, span_t s, double rate, double f);

// An image counts as seen this far over the mean of eight probes of the floor beside it:
// noise alone gets there about once in 20000 images.
inline constexpr double kImageOverFloorDb = 13;

// One tone of a source and what the recording made of it.
struct image_t {
    int k = 0, sign = 0;     // at k * source rate + sign * tone
    double frequency = 0;
    double db_re_tone = 0;   // the image's level under the recorded tone
    double floor_db = 0;     // the recording's level beside it, re the tone: what it can show
    int harmonic = 0;        // n when n x tone lies within the fit's main lobe of it
    bool stands_out = false; // at least kImageOverFloorDb over its floor: an image seen
};
struct response_point_t {
    double frequency = 0;
    double source_db = 0;      // the tone in the source, dBFS
    double level_re_source_db = 0;
    std::vector<image_t> images;
};

// The source's tones, one after another with silence between them (a single tone is a set
// of one), each matched with the recording by the time from the first sound on; images at
// k * source rate +- f, k = 1, 2, below the recording's top. False with a message when the
// source holds no tone or the recording ends before the source's last tone.
bool measureResponse(const audio_t& rec, size_t rec_channel, const audio_t& src,
                     size_t src_channel, std::vector<response_point_t>* out, std::string* error);

// Averaged magnitude per bin (Welch, Kaiser window beta 28: its sidelobes lie under
// -250 dB, so a 32-bit PCM recording shows its true floor), in dB re full scale (DSD's
// 0 dB): a sine reads its level at its bin, noise reads its level per bin of `bin_hz`.
struct spectrum_t {
    double bin_hz = 0;
    double enbw_bins = 0;  // equivalent noise bandwidth of the window, in bins
    std::vector<double> db;  // bins 0 .. nfft / 2
};
spectrum_t averagedSpectrum(const audio_t& a, size_t channel, span_t s);
