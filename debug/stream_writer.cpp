/*
 * Turns a stream of sample blocks into a WAVE or DSDIFF file whose header sizes are renewed as the
 * file grows. Opening writes the header with zero sizes, notes where the data begins and sets the
 * patch interval. Each write then appends, counts its bytes and, once the interval is full, has
 * the format's own patch step store the real sizes. All of this relies on the file position
 * standing at the end between calls, so patching has to return there. Channels, rate and sample
 * type must be set before opening, and the writer must be closed before it is deleted, because the
 * destructor does not do it.
 */
#include "debug/stream_writer.h"

#include <cstring>

#include "asio/asio.h"
#include "asio/sample_types.h"

int32_t sample_container_bits(int32_t sample_type) {
    return sampleTypeInfo(sample_type).container_bits;
}

int32_t sample_valid_bits(int32_t sample_type) { return sampleTypeInfo(sample_type).valid_bits; }

// Yields -1 on failure, which the patch steps catch by comparing the position with data_start
// before they compute a size from it.
int64_t stream_tell(FILE* f) {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return static_cast<int64_t>(ftello(f));
#endif
}

bool stream_seek(FILE* f, int64_t pos, int whence) {
#ifdef _WIN32
    return _fseeki64(f, pos, whence) == 0;
#else
    return fseeko(f, static_cast<off_t>(pos), whence) == 0;
#endif
}

// The element size of 1 makes fwrite's result a byte count, so a short write is reported exactly.
size_t StreamWriter::writeRaw(const void* data, size_t size) {
    if (!file || !data || size == 0) return 0;
    return fwrite(data, 1, size, file);
}

void StreamWriter::startPatching(uint64_t bytes_per_second) {
    // Without a rate to go by, every mebibyte.
    patch_every_ = bytes_per_second ? bytes_per_second : uint64_t(1) << 20;
    since_patch_ = 0;
}

// The counter restarts at 0 and drops any excess, so patches fall on block ends: with an interval
// of 384000 bytes and blocks of 4096, the first comes after block 94, at 385024 bytes. Before open
// has set an interval, nothing is patched.
void StreamWriter::afterWrite(size_t written) {
    since_patch_ += written;
    if (!file || patch_every_ == 0 || since_patch_ < patch_every_) return;
    since_patch_ = 0;
    patchSizes();
    fflush(file);
}

size_t StreamWriter::write(const void* data, size_t size) {
    const size_t n = writeRaw(data, size);
    afterWrite(n);
    return n;
}

namespace {

// These helpers store byte by byte with shifts, so the file comes out the same whatever the byte
// order of the machine: WAVE fields are little-endian, DSDIFF fields big-endian. Bits above the
// field's width are dropped.
void putLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void putBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
bool writeAll(FILE* f, const void* p, size_t n) { return fwrite(p, 1, n, f) == n; }

// A chunk header: four-character identifier and a 64-bit big-endian size.
bool writeChunkHeader(FILE* f, const char* id, uint64_t size) {
    uint8_t h[12];
    std::memcpy(h, id, 4);
    putBe64(h + 4, size);
    return writeAll(f, h, sizeof h);
}

}  // namespace

bool WAVEWriter::open(const char* path) {
    if (!path) return false;
    file = fopen(path, "w+b");
    if (!file) return false;

    const uint32_t bits = static_cast<uint32_t>(sample_container_bits(sample_type));
    const uint32_t valid = static_cast<uint32_t>(sample_valid_bits(sample_type));
    // Bytes of one frame over all channels, kept to the header's 16-bit field: 2 channels of 32
    // bits give 8. The byte rate, the patch interval and the RF64 frame count all derive from it.
    const uint32_t align = (static_cast<uint32_t>(channels) * bits / 8) & 0xFFFF;

    uint8_t riff[12];
    std::memcpy(riff, "RIFF", 4);
    putLe32(riff + 4, 0);
    std::memcpy(riff + 8, "WAVE", 4);

    uint8_t fmt[48] = {};
    std::memcpy(fmt, "fmt ", 4);
    // 40 is the 48-byte chunk without its 8-byte header; the 22 further down counts the extension
    // behind that field.
    putLe32(fmt + 4, 40);
    putLe16(fmt + 8, 0xFFFE);
    putLe16(fmt + 10, static_cast<uint32_t>(channels) & 0xFFFF);
    putLe32(fmt + 12, static_cast<uint32_t>(sample_rate));
    putLe32(fmt + 16, static_cast<uint32_t>(sample_rate) * align);
    putLe16(fmt + 20, align);
    putLe16(fmt + 22, bits);
    putLe16(fmt + 24, 22);
    putLe16(fmt + 26, valid);
    putLe32(fmt + 28, 0);
    // Sub-format {0000000X-0000-0010-8000-00AA00389B71}: Data1..Data3 little-endian, then
    // the eight bytes as they stand.
    static const uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt[32] = sampleTypeInfo(sample_type).is_float ? 0x03 : 0x01;
    fmt[33] = 0x00;
    std::memcpy(fmt + 34, kSubFormatTail, sizeof kSubFormatTail);

    uint8_t data[8];
    std::memcpy(data, "data", 4);
    putLe32(data + 4, 0);

    // The room a ds64 chunk takes (three 64-bit sizes and an empty table) if the file becomes
    // RF64; readers skip it as JUNK until then.
    uint8_t junk[kWaveDataStartRf64Room - kWaveDataStart] = {};
    std::memcpy(junk, "JUNK", 4);
    putLe32(junk + 4, sizeof junk - 8);

    if (!writeAll(file, riff, sizeof riff) || !writeAll(file, fmt, sizeof fmt) ||
        (rf64_room && !writeAll(file, junk, sizeof junk)) || !writeAll(file, data, sizeof data)) {
        // With file back at null, later write and close calls do nothing.
        fclose(file);
        file = nullptr;
        return false;
    }
    static_assert(12 + sizeof fmt + sizeof data == kWaveDataStart);
    data_start = rf64_room ? kWaveDataStartRf64Room : kWaveDataStart;
    std::memcpy(fmt_, fmt, sizeof fmt_);
    rf64_ = false;
    // WAVE_FORMAT_EXTENSIBLE means left-justified samples; ASIO's 32-bit containers with
    // fewer valid bits hold them right-justified.
    shift_ = left_justify && bits == 32 && valid < 32 && !sampleTypeInfo(sample_type).is_float
                 ? int(32 - valid)
                 : 0;
    // A half sample left from an earlier file must not lead the new one.
    word_fill_ = 0;
    block_align_ = align;
    startPatching(uint64_t(sample_rate > 0 ? sample_rate : 0) * align);
    fflush(file);
    return true;
}

// The block may end inside a sample: its last bytes wait in word_ and are joined with the start of
// the next block. Given 6 bytes, the shifted path writes 4 and holds 2.
size_t WAVEWriter::write(const void* data, size_t size) {
    if (!file || !data || size == 0) return 0;
    if (shift_ == 0) return StreamWriter::write(data, size);
    // Shifted through our own scratch room, so the caller's block stays as it is.
    const auto* in = static_cast<const uint8_t*>(data);
    size_t done = 0, lost = 0;
    while (done < size) {
        size_t out = 0;
        while (done < size && out + 4 <= kScratchBytes) {
            word_[word_fill_++] = in[done++];
            if (word_fill_ < 4) continue;
            word_fill_ = 0;
            // For 24 valid bits the shift is 8: 0x00123456 becomes 0x12345600, and the copies of
            // the sign bit in the top byte fall out.
            const uint32_t v = (uint32_t(word_[0]) | uint32_t(word_[1]) << 8 |
                                uint32_t(word_[2]) << 16 | uint32_t(word_[3]) << 24)
                               << shift_;
            putLe32(scratch_ + out, v);
            out += 4;
        }
        if (out) lost += out - writeRaw(scratch_, out);
    }
    afterWrite(size - lost);
    return size - lost;
}

void WAVEWriter::patchSizes() {
    if (!stream_seek(file, 0, SEEK_END)) return;
    const int64_t end = stream_tell(file);
    if (end < data_start || data_start < kWaveDataStart) return;
    // The RIFF size leaves out its own 8-byte header but includes everything after it. With the
    // RF64 room and 1000 bytes of data, end is 1104, riff 1096 and data 1000. So riff reaches the
    // limit before data does.
    const uint64_t riff = uint64_t(end) - 8, data = uint64_t(end - data_start);
    const bool too_big = riff > size_limit || data > size_limit;
    if (too_big && data_start == kWaveDataStartRf64Room) rf64_ = true;  // and RF64 it stays
    uint8_t v[4];
    if (rf64_) {
        // ds64 first, then the format chunk moved into the JUNK chunk's room, which ends
        // where the data chunk's header begins; the 32-bit sizes say "see ds64".
        uint8_t head[kWaveDataStartRf64Room - 8];
        // The new head fills exactly 96 bytes: 12 for RF64 and WAVE, 36 for ds64, 48 for the
        // format chunk. It ends just before the data chunk's identifier at 96, so only that
        // chunk's size field, at 100, needs a separate write.
        std::memcpy(head, "RF64", 4);
        putLe32(head + 4, 0xFFFFFFFFu);
        std::memcpy(head + 8, "WAVE", 4);
        std::memcpy(head + 12, "ds64", 4);
        putLe32(head + 16, 28);
        const uint64_t frames = block_align_ ? data / block_align_ : 0;
        const uint64_t sizes[3] = {riff, data, frames};
        for (int i = 0; i < 3; ++i) {
            putLe32(head + 20 + 8 * i, static_cast<uint32_t>(sizes[i]));
            putLe32(head + 24 + 8 * i, static_cast<uint32_t>(sizes[i] >> 32));
        }
        putLe32(head + 44, 0);  // no table
        std::memcpy(head + 48, fmt_, sizeof fmt_);
        if (stream_seek(file, 0, SEEK_SET)) writeAll(file, head, sizeof head);
        putLe32(v, 0xFFFFFFFFu);
        if (stream_seek(file, data_start - 4, SEEK_SET)) writeAll(file, v, 4);
    } else {
        // Sizes that 32 bits cannot hold say "to the end of the file" rather than wrap.
        putLe32(v, riff > size_limit ? 0xFFFFFFFFu : static_cast<uint32_t>(riff));
        if (stream_seek(file, 4, SEEK_SET)) writeAll(file, v, 4);
        putLe32(v, data > size_limit ? 0xFFFFFFFFu : static_cast<uint32_t>(data));
        if (stream_seek(file, data_start - 4, SEEK_SET)) writeAll(file, v, 4);
    }
    // The next block is written at the current position, so without this it would overwrite the
    // header.
    stream_seek(file, end, SEEK_SET);
}

void WAVEWriter::close() {
    if (!file) return;
    // A sample cut short by the last write goes out as it came.
    if (word_fill_) writeRaw(word_, word_fill_);
    word_fill_ = 0;
    // Must follow the leftover bytes above, since the sizes are taken from the file's length.
    patchSizes();
    fclose(file);
    file = nullptr;
    data_start = 0;
}

bool DSDIFFWriter::open(const char* path) {
    if (!path) return false;
    file = fopen(path, "w+b");
    if (!file) return false;

    // Channel counts outside what the CHNL chunk can name are kept to its 16-bit field;
    // the identifiers follow the count actually written.
    const uint32_t n = channels < 0 ? 0u : (static_cast<uint32_t>(channels) & 0xFFFF);

    writeChunkHeader(file, "FRM8", 0);
    writeAll(file, "DSD ", 4);

    writeChunkHeader(file, "FVER", 4);
    uint8_t version[4];
    putBe32(version, 0x01050000);
    writeAll(file, version, 4);

    // Counts what the property chunk holds: 4 for "SND ", 16 for the rate chunk, 14 + 4n for the
    // channels and 32 for the compression chunk. Two channels give 74. Any change to those chunks
    // must change this sum and data_start.
    writeChunkHeader(file, "PROP", 66 + 4 * static_cast<uint64_t>(n));
    writeAll(file, "SND ", 4);

    writeChunkHeader(file, "FS  ", 4);
    uint8_t rate[4];
    putBe32(rate, static_cast<uint32_t>(sample_rate));
    writeAll(file, rate, 4);

    writeChunkHeader(file, "CHNL", 2 + 4 * static_cast<uint64_t>(n));
    uint8_t count[2];
    putBe16(count, n);
    writeAll(file, count, 2);
    for (uint32_t i = 0; i < n; ++i) {
        char id[5];
        // The modulo keeps every identifier at four characters, C000 to C999; channel 1000 starts
        // again at C000. The fifth byte is only for the terminator and is not written.
        snprintf(id, sizeof id, "C%03u", i % 1000);
        writeAll(file, id, 4);
    }

    writeChunkHeader(file, "CMPR", 20);
    writeAll(file, "DSD ", 4);
    const uint8_t name_length = 14;
    writeAll(file, &name_length, 1);
    writeAll(file, "not compressed", 14);
    // The length byte and its 14 letters make 15 bytes; this one makes the count even and is
    // included in the chunk's 20.
    const uint8_t pad = 0;
    writeAll(file, &pad, 1);

    writeChunkHeader(file, "DSD ", 0);
    // All bytes written so far, 130 for two channels. It is always even, so an odd file position
    // later means an odd amount of sound data.
    data_start = 122 + 4 * static_cast<int64_t>(n);
    // One bit per sample: two channels at 2822400 Hz give 705600 bytes per second.
    startPatching(uint64_t(sample_rate > 0 ? sample_rate : 0) / 8 * n);
    fflush(file);
    return true;
}

void DSDIFFWriter::patchSizes() {
    // Both sizes as they stand; a pad byte, if one is needed, comes only with close.
    if (!stream_seek(file, 0, SEEK_END)) return;
    const int64_t end = stream_tell(file);
    if (end < data_start || data_start < 12) return;
    // The 12 bytes before the data are its chunk header, identifier and 64-bit size, and are
    // rewritten whole.
    if (stream_seek(file, data_start - 12, SEEK_SET))
        writeChunkHeader(file, "DSD ", static_cast<uint64_t>(end - data_start));
    if (stream_seek(file, 0, SEEK_SET))
        writeChunkHeader(file, "FRM8", static_cast<uint64_t>(end - 12));
    stream_seek(file, end, SEEK_SET);
}

// The pad byte counts in the outer FRM8 size but not in the sound chunk's own. With two channels
// and 5 bytes of data, p is 135 and e is 136, so the sound chunk says 5 and FRM8 says 124. Both
// positions must be read before the first seek back.
void DSDIFFWriter::close() {
    if (!file) return;
    const int64_t p = stream_tell(file);
    if (p & 1) {
        const uint8_t pad = 0;
        writeAll(file, &pad, 1);
    }
    const int64_t e = stream_tell(file);
    if (p >= data_start && stream_seek(file, data_start - 12, SEEK_SET))
        writeChunkHeader(file, "DSD ", static_cast<uint64_t>(p - data_start));
    if (e >= 12 && stream_seek(file, 0, SEEK_SET))
        writeChunkHeader(file, "FRM8", static_cast<uint64_t>(e - 12));
    fclose(file);
    file = nullptr;
    data_start = 0;
}
