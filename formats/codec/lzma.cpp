#include "formats/codec/lzma.h"

#include <lzma.h>

#include <cstring>

#include "formats/base/error.h"
#include "formats/base/text.h"

namespace formats {

namespace {

constexpr size_t kHeaderSize = 13; // 5 property bytes, 8-byte size

struct Stream {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Stream() { lzma_end(&s); }
};

} // namespace

Bytes LzmaDecompress(ByteView stream, const std::string& place, uint64_t limit) {
    if (stream.size() < kHeaderSize) {
        throw FormatError(place + ": LZMA stream shorter than its header");
    }
    uint64_t size = Get64(stream, 5);
    if (size == UINT64_MAX) {
        throw FormatError(place + ": LZMA stream without its uncompressed size");
    }
    if (size > limit) {
        throw FormatError(place + ": LZMA stream declares " + Hex(size) +
                          " decompressed bytes, more than the " + Hex(limit) + " allowed");
    }
    Bytes out(static_cast<size_t>(size));
    Stream z;
    // The memory limit covers the dictionary the header asks for; the
    // decoder refuses a larger one as a bad stream.
    if (lzma_alone_decoder(&z.s, uint64_t(128) << 20) != LZMA_OK) {
        throw FormatError(place + ": cannot start the LZMA decoder");
    }
    // The dictionary never needs to be larger than the output: a header
    // asking for more is given the output's size (at least 4 KiB), so a
    // stream cannot make the decoder take more memory than its data.
    uint8_t header[kHeaderSize];
    std::memcpy(header, stream.data(), kHeaderSize);
    uint32_t dictionary = Get32(stream, 1);
    uint64_t enough = size < 4096 ? 4096 : size;
    if (dictionary > enough) {
        uint32_t d = uint32_t(enough);
        std::memcpy(header + 1, &d, 4);
    }
    z.s.next_in = header;
    z.s.avail_in = kHeaderSize;
    z.s.next_out = out.data();
    z.s.avail_out = out.size();
    lzma_ret r = lzma_code(&z.s, LZMA_RUN);
    if (r == LZMA_OK) {
        z.s.next_in = stream.data() + kHeaderSize;
        z.s.avail_in = stream.size() - kHeaderSize;
        r = lzma_code(&z.s, LZMA_FINISH);
    }
    if (r == LZMA_OK && z.s.avail_out == 0) {
        // All data is out; the decoder wants to see the end (or the end
        // marker) before it says so.
        uint8_t extra = 0;
        z.s.next_out = &extra;
        z.s.avail_out = 1;
        r = lzma_code(&z.s, LZMA_FINISH);
        if (z.s.avail_out == 0) {
            throw FormatError(place + ": LZMA data go on past the declared size " + Hex(size));
        }
    }
    if (r != LZMA_STREAM_END && z.s.avail_out == 0) {
        throw FormatError(place + ": LZMA data go on past the declared size " + Hex(size));
    }
    if (r != LZMA_STREAM_END) {
        const char* why = r == LZMA_DATA_ERROR       ? "corrupt data"
                          : r == LZMA_FORMAT_ERROR   ? "bad header"
                          : r == LZMA_OPTIONS_ERROR  ? "unsupported properties"
                          : r == LZMA_MEMLIMIT_ERROR ? "dictionary too large"
                          : r == LZMA_BUF_ERROR      ? "truncated data"
                                                     : "decoder error";
        throw FormatError(place + ": LZMA stream: " + why + " (decoded " +
                          Hex(size - z.s.avail_out) + " of " + Hex(size) + " bytes)");
    }
    if (z.s.total_out != size) {
        throw FormatError(place + ": LZMA data decode to " + Hex(z.s.total_out) + " bytes, not " +
                          Hex(size));
    }
    return out;
}

Bytes LzmaCompress(ByteView data, const LzmaSettings& settings) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, settings.level)) {
        throw FormatError("LZMA level " + std::to_string(settings.level) + " is not supported");
    }
    opt.dict_size = settings.dictionary;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    Stream z;
    if (lzma_alone_encoder(&z.s, &opt) != LZMA_OK) {
        throw FormatError("cannot start the LZMA encoder");
    }
    Bytes out(data.size() + data.size() / 8 + 4096);
    z.s.next_in = data.data();
    z.s.avail_in = data.size();
    z.s.next_out = out.data();
    z.s.avail_out = out.size();
    while (true) {
        lzma_ret r = lzma_code(&z.s, LZMA_FINISH);
        if (r == LZMA_STREAM_END) {
            break;
        }
        if (r != LZMA_OK) {
            throw FormatError("LZMA encoder failed (" + std::to_string(int(r)) + ")");
        }
        if (z.s.avail_out == 0) {
            size_t used = out.size();
            out.resize(used * 2);
            z.s.next_out = out.data() + used;
            z.s.avail_out = out.size() - used;
        }
    }
    out.resize(static_cast<size_t>(z.s.total_out));
    // The encoder writes "size unknown"; the firmware's decoder needs it.
    Put64(out, 5, data.size());
    return out;
}

} // namespace formats
