#include "tools/companion/companion.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/platform.h"

companion_names_t companion_names_t::withSuffix(const std::string& suffix) {
    return {kAccessMutexName + suffix, kControlMappingName + suffix, kDataMappingName + suffix};
}

// ---------------------------------------------------------------- sources

tone_source_t::tone_source_t(int32_t channels, int32_t rate, double freq_hz, double level)
    : channels_(channels),
      rate_(rate),
      freq_(freq_hz),
      level_(level),
      integrator_(static_cast<size_t>(channels > 0 ? channels : 0), 0.0) {}

uint64_t tone_source_t::read(uint8_t* frames, uint64_t max_frames) {
    const double step = 2.0 * 3.14159265358979323846 * freq_ / rate_;
    for (uint64_t f = 0; f < max_frames; ++f) {
        for (int32_t j = 0; j < channels_; ++j) {
            double& acc = integrator_[static_cast<size_t>(j)];
            uint8_t byte = 0;
            for (int b = 0; b < 8; ++b) {
                const double x = level_ * std::sin(step * (j + 1) * double(bit_ + b));
                const bool one = acc >= 0.0;  // 1 is the positive level
                acc += x - (one ? 1.0 : -1.0);
                byte = static_cast<uint8_t>(byte << 1 | (one ? 1 : 0));  // earliest bit first
            }
            frames[f * channels_ + j] = byte;
        }
        bit_ += 8;
    }
    return max_frames;
}

uint8_t pattern_source_t::patternByte(uint64_t frame, int32_t channel) {
    // Differs between neighbouring frames and channels, and repeats only after 65536 frames.
    return static_cast<uint8_t>(frame * 7 + (frame >> 8) * 3 + uint64_t(channel) * 101 + 1);
}

uint64_t pattern_source_t::read(uint8_t* frames, uint64_t max_frames) {
    for (uint64_t f = 0; f < max_frames; ++f, ++frame_)
        for (int32_t j = 0; j < channels_; ++j) frames[f * channels_ + j] = patternByte(frame_, j);
    return max_frames;
}

namespace {

uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
// An abandoned mutex (its last owner ended holding it) is ours all the same, as on Windows;
// refusing it would leave it taken for good.
bool lockLink(HANDLE mutex) {
    const DWORD r = plat::WaitForSingleObject(mutex, kLinkMutexWaitMs);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

bool fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool file_source_t::open(const std::string& path, int32_t raw_channels, int32_t raw_rate,
                         std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot open the file");
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (file.size() >= 4 && std::memcmp(file.data(), "DSD ", 4) == 0) return parseDsf(file, error);
    if (file.size() >= 4 && std::memcmp(file.data(), "FRM8", 4) == 0)
        return parseDsdiff(file, error);
    if (raw_channels < 1 || raw_channels > 8 || raw_rate <= 0)
        return fail(error, "raw DSD needs a channel count of 1 to 8 and a rate");
    channels_ = raw_channels;
    rate_ = raw_rate;
    file.resize(file.size() / raw_channels * raw_channels);
    bytes_ = std::move(file);
    pos_ = 0;
    return true;
}

bool file_source_t::parseDsf(const std::vector<uint8_t>& f, std::string* error) {
    // "DSD " chunk (28 bytes), "fmt " chunk (52 bytes), "data" chunk.
    if (f.size() < 28 + 52 + 12) return fail(error, "DSF file too short");
    if (le(f.data() + 4, 8) != 28) return fail(error, "DSF header of an unknown size");
    const uint8_t* fmt = f.data() + 28;
    if (std::memcmp(fmt, "fmt ", 4) != 0 || le(fmt + 4, 8) != 52)
        return fail(error, "DSF file without its fmt chunk");
    const uint64_t channels = le(fmt + 24, 4), rate = le(fmt + 28, 4), bits = le(fmt + 32, 4);
    const uint64_t samples = le(fmt + 36, 8), block = le(fmt + 44, 4);
    if (le(fmt + 16, 4) != 0) return fail(error, "DSF file not in raw DSD");
    if (channels < 1 || channels > 8 || rate == 0 || rate > 0x7fffffff || block == 0 ||
        (bits != 1 && bits != 8))
        return fail(error, "DSF format not supported");
    const uint8_t* data = fmt + 52;
    if (std::memcmp(data, "data", 4) != 0) return fail(error, "DSF file without its data chunk");
    // The data chunk's size counts its own 12-byte header; a smaller one holds nothing.
    const uint64_t data_size = le(data + 4, 8);
    const uint64_t data_bytes =
        std::min<uint64_t>(data_size < 12 ? 0 : data_size - 12, f.size() - (28 + 52 + 12));
    const uint64_t per_channel = samples / 8 + (samples % 8 != 0);  // rounded up, no wrap
    const uint64_t groups = data_bytes / (block * channels);
    const uint64_t frames = std::min(per_channel, groups * block);
    std::vector<uint8_t> out(frames * channels);
    const uint8_t* payload = data + 12;
    for (uint64_t i = 0; i < frames; ++i)
        for (uint64_t j = 0; j < channels; ++j) {
            const uint8_t b = payload[(i / block) * block * channels + j * block + i % block];
            out[i * channels + j] = bits == 1 ? g_bit_reverse[b] : b;  // LSB-first in DSF
        }
    channels_ = static_cast<int32_t>(channels);
    rate_ = static_cast<int32_t>(rate);
    bytes_ = std::move(out);
    pos_ = 0;
    return true;
}

bool file_source_t::parseDsdiff(const std::vector<uint8_t>& f, std::string* error) {
    if (f.size() < 16 || std::memcmp(f.data() + 12, "DSD ", 4) != 0)
        return fail(error, "not a DSDIFF file");
    const uint64_t form_size = be(f.data() + 4, 8);
    const uint64_t form_end = form_size > f.size() - 12 ? f.size() : 12 + form_size;
    uint64_t channels = 0, rate = 0;
    const uint8_t* dsd = nullptr;
    uint64_t dsd_bytes = 0;
    // Chunks: id, 8-byte big-endian size, data padded to an even length.
    for (uint64_t at = 16; at + 12 <= form_end;) {
        const uint8_t* c = f.data() + at;
        const uint64_t size = std::min<uint64_t>(be(c + 4, 8), form_end - at - 12);
        if (std::memcmp(c, "PROP", 4) == 0 && size >= 4 && std::memcmp(c + 12, "SND ", 4) == 0) {
            for (uint64_t p = 4; p + 12 <= size;) {
                const uint8_t* s = c + 12 + p;
                const uint64_t sz = std::min<uint64_t>(be(s + 4, 8), size - p - 12);
                if (std::memcmp(s, "FS  ", 4) == 0 && sz >= 4) rate = be(s + 12, 4);
                if (std::memcmp(s, "CHNL", 4) == 0 && sz >= 2) channels = be(s + 12, 2);
                if (std::memcmp(s, "CMPR", 4) == 0 && sz >= 4 &&
                    std::memcmp(s + 12, "DSD ", 4) != 0)
                    return fail(error, "compressed DSDIFF is not supported");
                p += 12 + sz + (sz & 1);
            }
        } else if (std::memcmp(c, "DSD ", 4) == 0) {
            dsd = c + 12;
            dsd_bytes = size;
        }
        at += 12 + size + (size & 1);
    }
    if (channels < 1 || channels > 8 || rate == 0 || rate > 0x7fffffff || !dsd)
        return fail(error, "DSDIFF file without channels, rate or DSD data");
    channels_ = static_cast<int32_t>(channels);
    rate_ = static_cast<int32_t>(rate);
    bytes_.assign(dsd, dsd + dsd_bytes / channels * channels);
    pos_ = 0;
    return true;
}

uint64_t file_source_t::read(uint8_t* frames, uint64_t max_frames) {
    const uint64_t n = std::min(max_frames, framesTotal() - pos_);
    if (n == 0) return 0;
    std::memcpy(frames, bytes_.data() + pos_ * channels_, n * channels_);
    pos_ += n;
    return n;
}

// ---------------------------------------------------------------- shared memory side

DWORD companion_t::create(const companion_names_t& names, int32_t capacity, int32_t frame_bytes) {
    close();
    if (capacity <= 0 || frame_bytes <= 0) return ERROR_INVALID_PARAMETER;
    DWORD error = 0;
    auto made = [&](HANDLE h) {
        // An object that already exists belongs to another companion: never share it.
        if (h && plat::GetLastError() == ERROR_ALREADY_EXISTS) error = ERROR_ALREADY_EXISTS;
        else if (!h) error = plat::GetLastError();
        return h;
    };
    mutex_.reset(made(plat::CreateMutexA(nullptr, FALSE, names.mutex.c_str())));
    if (!error)
        control_mapping_.reset(
            made(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(control_block), names.control.c_str())));
    const uint64_t data_bytes = uint64_t(capacity) + kDataSpareBytes;
    if (!error)
        data_mapping_.reset(made(plat::CreateFileMappingA(
            INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(data_bytes >> 32),
            static_cast<DWORD>(data_bytes), names.data.c_str())));
    if (!error) {
        control_view_.reset(plat::MapViewOfFile(control_mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0,
                                                sizeof(control_block)));
        data_view_.reset(plat::MapViewOfFile(data_mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0,
                                             static_cast<SIZE_T>(data_bytes)));
        control_ = static_cast<volatile control_block*>(control_view_.get());
        data_ = static_cast<volatile dsd_data_block*>(data_view_.get());
        if (!control_ || !data_)
            error = plat::GetLastError() ? plat::GetLastError() : ERROR_INVALID_HANDLE;
    }
    if (error) {
        close();
        return error;
    }
    // A new mapping starts zeroed. The control block is left alone from here on: a proxy
    // may already have opened it and written its state. The data header is safe to write,
    // as no proxy maps the data block before the stream is announced.
    data_->frame_bytes = frame_bytes;
    data_->fill = 0;
    data_->capacity = capacity;
    data_->read_pos = 0;
    data_->reserved = 0;
    capacity_ = capacity;
    frame_bytes_ = frame_bytes;
    write_pos_ = 0;
    last_state_ = 0;
    states_seen_ = 0;
    return 0;
}

void companion_t::close() {
    control_ = nullptr;
    data_ = nullptr;
    // Views before the mappings they belong to, the mutex last.
    control_view_.reset();
    data_view_.reset();
    data_mapping_.reset();
    control_mapping_.reset();
    mutex_.reset();
}

void companion_t::announce(bool active, int32_t channels, int32_t rate) {
    if (!control_) return;
    control_->channels = channels;
    control_->dsd_rate = rate;
    control_->dsd_active = active ? 1 : 0;
}

int32_t companion_t::fill() {
    if (!data_) return 0;
    const bool owned = lockLink(mutex_.get());
    const int32_t f = data_->fill;
    if (owned) plat::ReleaseMutex(mutex_.get());
    return f;
}

uint64_t companion_t::write(const uint8_t* frames, uint64_t count, int32_t channels) {
    if (!data_ || count == 0) return 0;
    // Free room under the mutex; the reader only lowers fill, so the room cannot shrink
    // while we copy without it.
    if (!lockLink(mutex_.get())) return 0;
    const int32_t fill_now = data_->fill;
    plat::ReleaseMutex(mutex_.get());
    const int64_t room = int64_t(capacity_) - fill_now;
    const uint64_t fit = room > 0 ? uint64_t(room) / uint64_t(frame_bytes_) : 0;
    const uint64_t n = std::min(count, fit);
    volatile uint8_t* ring = data_->ring;
    for (uint64_t f = 0; f < n; ++f) {
        for (int32_t k = 0; k < frame_bytes_; ++k) {
            // Bytes of the frame beyond the stream's channels carry silence.
            ring[write_pos_] = k < channels ? frames[f * channels + k] : kDsdIdleByte;
            if (++write_pos_ == capacity_) write_pos_ = 0;
        }
    }
    if (n == 0) return 0;
    if (!lockLink(mutex_.get())) {
        // Cannot publish: take the bytes back so the next round writes them again.
        write_pos_ = (write_pos_ - int64_t(n) * frame_bytes_) % capacity_;
        if (write_pos_ < 0) write_pos_ += capacity_;
        return 0;
    }
    data_->fill = data_->fill + static_cast<int32_t>(n * frame_bytes_);
    plat::ReleaseMutex(mutex_.get());
    return n;
}

void companion_t::reportState(std::FILE* out, bool verbose) {
    const int32_t s = driverState();
    if (s >= 0 && s < 32) states_seen_ |= 1u << s;
    if (s == last_state_) return;
    last_state_ = s;
    static const char* const names[] = {"none", "loaded", "initialized", "prepared", "running"};
    if (verbose && out) {
        std::fprintf(out, "driver_state %d (%s)\n", s, s >= 0 && s <= 4 ? names[s] : "unknown");
        std::fflush(out);
    }
}

uint64_t companion_t::stream(dsd_source_t& first, const companion_options_t& o, std::FILE* out) {
    using clock = std::chrono::steady_clock;
    auto stopped = [&] { return o.stop && o.stop->load(); };
    // Gives the reader time to take what is in the ring (at most the drain time).
    auto drain = [&] {
        const auto until = clock::now() + std::chrono::duration<double>(o.drain_seconds);
        while (fill() >= frame_bytes_ && clock::now() < until && !stopped()) {
            reportState(out, o.verbose);
            plat::Sleep(1);
        }
    };
    const bool changes = o.change_to && o.change_after >= 0 && o.change_after < o.seconds;
    dsd_source_t* source = &first;
    double seconds = changes ? o.change_after : o.seconds;  // of this part of the stream
    uint64_t written_total = 0;
    for (int part = 0;; ++part) {
        const int32_t ch = source->channels();
        const double bytes_per_second = source->rate() / 8.0;
        const uint64_t total = static_cast<uint64_t>(seconds * bytes_per_second);
        // At real-time pace the ring may run ahead by half its size, like a player's
        // pre-buffer.
        const uint64_t head_start = uint64_t(capacity_ / frame_bytes_) / 2;
        announce(true, ch, source->rate());
        std::vector<uint8_t> chunk(4096 * static_cast<size_t>(ch));
        uint64_t have = 0, used = 0, written = 0;
        bool ended = false;
        auto t0 = clock::now();
        auto last_progress = t0;
        bool paused = part > 0 || !(o.pause_after >= 0);
        while (written < total && !stopped()) {
            reportState(out, o.verbose);
            auto now = clock::now();
            uint64_t allowed = total;
            if (o.real_time && !paused &&
                std::chrono::duration<double>(now - t0).count() >= o.pause_after) {
                // Hung: announced, holding its objects, writing nothing; then on as if the
                // pause had not been (the pace starts again from here).
                paused = true;
                const auto until = now + std::chrono::duration<double>(o.pause_seconds);
                while (clock::now() < until && !stopped()) plat::Sleep(5);
                t0 += clock::now() - now;
                now = clock::now();
            }
            if (o.real_time) {
                const double elapsed = std::chrono::duration<double>(now - t0).count();
                if (elapsed >= seconds) break;  // the stream's time is over, read or not
                allowed =
                    std::min(total, static_cast<uint64_t>(elapsed * bytes_per_second) + head_start);
            } else if (std::chrono::duration<double>(now - last_progress).count() >
                       o.stall_seconds) {
                break;  // nobody reads
            }
            if (used == have && !ended) {
                have = source->read(chunk.data(), std::min<uint64_t>(4096, total - written));
                used = 0;
                ended = have == 0;
            }
            if (used == have && ended) break;
            uint64_t n = 0;
            if (written < allowed)
                n = write(chunk.data() + used * ch, std::min(have - used, allowed - written), ch);
            used += n;
            written += n;
            if (n) last_progress = now;
            else plat::Sleep(1);
        }
        written_total += written;
        if (part > 0 || !changes || stopped()) break;
        // The change: announced first, so that a reader stops taking our frames as the old
        // stream's; the rest of the old stream drains; then the frames of the new one.
        source = o.change_to;
        announce(true, source->channels(), source->rate());
        drain();
        const int32_t fb =
            o.change_frame_bytes >= source->channels() ? o.change_frame_bytes : source->channels();
        if (lockLink(mutex_.get())) {
            data_->frame_bytes = fb;
            plat::ReleaseMutex(mutex_.get());
        }
        frame_bytes_ = fb;
        seconds = o.seconds - o.change_after;
    }
    // Give the reader time to take the rest before the stream goes off.
    drain();
    reportState(out, o.verbose);
    announce(false, source->channels(), source->rate());
    return written_total;
}
