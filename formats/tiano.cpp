#include "formats/tiano.h"

#include <algorithm>
#include <cstring>

#include "formats/records/tiano.h"
#include "formats/text.h"

namespace formats {

namespace {

// Alphabets. Char/length set: 256 literals, then copy lengths 3..256.
constexpr unsigned kMinMatch = 3;
constexpr unsigned kCharLenSymbols = 256 + (256 - kMinMatch + 1); // 510
constexpr unsigned kCharLenCountBits = 9;
// Code-length set, which codes the char/length code lengths: lengths 0..16
// as symbols 2..18, and three run-of-zeros symbols.
constexpr unsigned kLengthSymbols = 19;
constexpr unsigned kLengthCountBits = 5;
// Position set: symbol p stands for distances [2^(p-1), 2^p) (0 and 1 for
// themselves). Both variants read up to 31 lengths.
constexpr unsigned kPositionSymbols = 31;
constexpr unsigned kMaxCodeLength = 16;

// Bits from the most significant end of each byte. Peeking past the end
// gives zeros (a decoder looks ahead of what it takes); taking a bit past
// the end is an error.
class BitReader {
  public:
    BitReader(std::span<const uint8_t> data, const std::string& place)
        : data_(data), bits_(uint64_t(data.size()) * 8), place_(place) {}

    // n <= 32.
    uint32_t Peek(unsigned n) const {
        if (n == 0) {
            return 0;
        }
        size_t byte = size_t(pos_ >> 3);
        uint64_t window = 0;
        for (size_t i = 0; i < 5; ++i) {
            window = (window << 8) | (byte + i < data_.size() ? data_[byte + i] : 0);
        }
        // 40 bits in the window; the first (pos_ & 7) are taken already.
        return uint32_t((window << (24 + (pos_ & 7))) >> (64 - n));
    }

    void Skip(unsigned n) {
        pos_ += n;
        if (pos_ > bits_) {
            throw FormatError(place_ + ": the stream needs more than its " + HexText(data_.size()) +
                              " bytes of compressed data");
        }
    }

    uint32_t Read(unsigned n) {
        uint32_t v = Peek(n);
        Skip(n);
        return v;
    }

  private:
    std::span<const uint8_t> data_;
    uint64_t bits_;
    uint64_t pos_ = 0;
    const std::string& place_;
};

// A canonical prefix code given by its code lengths: shorter codes first,
// within a length in symbol order. Decoded through one table indexed by the
// next `bits_` bits of the stream.
class PrefixCode {
  public:
    // A code of one symbol that takes no bits.
    void SetSingle(uint16_t symbol) {
        bits_ = 0;
        table_.assign(1, Entry{symbol, 0});
    }

    // Lengths of 0 leave a symbol out. The lengths must fill the code space
    // exactly, as a Huffman code does; a code with no symbol at all is taken,
    // and refused only when the stream uses it. (EDK2's decoder also takes an
    // incomplete char/length code, then decodes with a table it never
    // filled: such output is garbage, so it is refused here.)
    void Set(const uint8_t* lengths, unsigned count, const char* what, const std::string& place) {
        uint32_t per_length[kMaxCodeLength + 1] = {};
        unsigned longest = 0;
        for (unsigned s = 0; s < count; ++s) {
            per_length[lengths[s]]++;
            longest = std::max<unsigned>(longest, lengths[s]);
        }
        uint32_t space = 0; // in units of 2^-16 of the code space
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            space += per_length[len] << (kMaxCodeLength - len);
        }
        if (space != 0 && space != (1u << kMaxCodeLength)) {
            throw FormatError(place + ": " + what + " code lengths do not form a prefix code");
        }
        bits_ = longest;
        table_.assign(size_t(1) << longest, Entry{0, kUndefined});
        uint32_t next = 0; // next code, left-aligned to `longest` bits
        for (unsigned len = 1; len <= longest; ++len) {
            for (unsigned s = 0; s < count; ++s) {
                if (lengths[s] != len) {
                    continue;
                }
                uint32_t span = 1u << (longest - len);
                std::fill_n(table_.begin() + next, span, Entry{uint16_t(s), uint8_t(len)});
                next += span;
            }
        }
    }

    uint16_t Decode(BitReader& in, const char* what, const std::string& place) const {
        const Entry& e = table_[in.Peek(bits_)];
        if (e.length == kUndefined) {
            throw FormatError(place + ": " + what + " code not defined by the block's table");
        }
        in.Skip(e.length);
        return e.symbol;
    }

  private:
    static constexpr uint8_t kUndefined = 0xFF;
    struct Entry {
        uint16_t symbol;
        uint8_t length;
    };
    unsigned bits_ = 0;
    std::vector<Entry> table_{Entry{0, kUndefined}};
};

// Lengths of the code-length set or the position set: a count, then each
// length in 3 bits, or for 7 and up as 7 followed by one 1 bit per extra
// unit and a 0. A count of 0 means one symbol that takes no bits, given
// next. In the code-length set a 2-bit count of zero lengths follows the
// third length.
void ReadSmallCode(BitReader& in, PrefixCode& code, unsigned symbols, unsigned count_bits,
                   bool zeros_after_third, const char* what, const std::string& place) {
    unsigned count = in.Read(count_bits);
    if (count == 0) {
        unsigned symbol = in.Read(count_bits);
        if (symbol >= symbols) {
            throw FormatError(place + ": " + what + " code's single symbol " +
                              std::to_string(symbol) + " is out of range");
        }
        code.SetSingle(uint16_t(symbol));
        return;
    }
    if (count > symbols) {
        throw FormatError(place + ": " + what + " code gives " + std::to_string(count) +
                          " lengths for " + std::to_string(symbols) + " symbols");
    }
    uint8_t lengths[kPositionSymbols] = {};
    unsigned i = 0;
    while (i < count) {
        unsigned len = in.Read(3);
        if (len == 7) {
            while (in.Read(1) == 1) {
                if (++len > kMaxCodeLength) {
                    throw FormatError(place + ": " + what + " code length over 16");
                }
            }
        }
        lengths[i++] = uint8_t(len);
        if (zeros_after_third && i == 3) {
            // The zeros may run past the count: lengths beyond it are 0.
            i += in.Read(2);
        }
    }
    code.Set(lengths, symbols, what, place);
}

// Lengths of the char/length set, coded with the code-length set: symbols
// 0, 1 and 2 are runs of 1, 3..18 and 20..531 zero lengths, symbol k >= 3 a
// length of k - 2.
void ReadCharLenCode(BitReader& in, PrefixCode& code, const PrefixCode& length_code,
                     const std::string& place) {
    unsigned count = in.Read(kCharLenCountBits);
    if (count == 0) {
        unsigned symbol = in.Read(kCharLenCountBits);
        if (symbol >= kCharLenSymbols) {
            throw FormatError(place + ": char/length code's single symbol " +
                              std::to_string(symbol) + " is out of range");
        }
        code.SetSingle(uint16_t(symbol));
        return;
    }
    if (count > kCharLenSymbols) {
        throw FormatError(place + ": char/length code gives " + std::to_string(count) +
                          " lengths for 510 symbols");
    }
    uint8_t lengths[kCharLenSymbols] = {};
    unsigned i = 0;
    while (i < count) {
        unsigned k = length_code.Decode(in, "code-length", place);
        if (k > 2) {
            lengths[i++] = uint8_t(k - 2);
            continue;
        }
        unsigned zeros = k == 0 ? 1 : k == 1 ? in.Read(4) + 3 : in.Read(kCharLenCountBits) + 20;
        i = std::min<unsigned>(i + zeros, kCharLenSymbols); // already 0
    }
    code.Set(lengths, kCharLenSymbols, "char/length", place);
}

} // namespace

const char* TianoVariantName(TianoVariant variant) {
    return variant == TianoVariant::kEfi ? "EFI" : "Tiano";
}

std::vector<uint8_t> TianoDecompress(std::span<const uint8_t> stream, TianoVariant variant,
                                     const std::string& place, uint64_t limit) {
    records::TianoStreamHeader header;
    if (stream.size() < sizeof header) {
        throw FormatError(place + ": compressed stream shorter than its 8-byte header");
    }
    std::memcpy(&header, stream.data(), sizeof header);
    if (header.CompressedSize > stream.size() - sizeof header) {
        throw FormatError(place + ": compressed stream declares " + HexText(header.CompressedSize) +
                          " bytes of data, only " + HexText(stream.size() - sizeof header) +
                          " follow its header");
    }
    if (header.OriginalSize > limit) {
        throw FormatError(place + ": compressed stream declares " + HexText(header.OriginalSize) +
                          " decompressed bytes, more than the " + HexText(limit) + " allowed");
    }
    const size_t size = header.OriginalSize;
    std::vector<uint8_t> out;
    // Grows with the output; a stream that stops early takes no more memory
    // than it produced.
    out.reserve(std::min<size_t>(size, size_t(64) << 10));
    BitReader in(stream.subspan(sizeof header, header.CompressedSize), place);
    const unsigned position_count_bits = variant == TianoVariant::kEfi ? 4 : 5;
    PrefixCode length_code, char_len_code, position_code;
    uint32_t block_left = 0;
    while (out.size() < size) {
        if (block_left == 0) {
            // A block of 0 symbols is read as 65536, as EDK2's decoder does.
            block_left = in.Read(16);
            if (block_left == 0) {
                block_left = 0x10000;
            }
            ReadSmallCode(in, length_code, kLengthSymbols, kLengthCountBits, true, "code-length",
                          place);
            ReadCharLenCode(in, char_len_code, length_code, place);
            ReadSmallCode(in, position_code, kPositionSymbols, position_count_bits, false,
                          "position", place);
        }
        --block_left;
        unsigned symbol = char_len_code.Decode(in, "char/length", place);
        if (symbol < 256) {
            out.push_back(uint8_t(symbol));
            continue;
        }
        size_t length = symbol - 256 + kMinMatch;
        unsigned p = position_code.Decode(in, "position", place);
        size_t distance = p <= 1 ? p : (size_t(1) << (p - 1)) + in.Read(p - 1);
        if (distance >= out.size()) {
            throw FormatError(place + ": copy from " + HexText(distance + 1) +
                              " bytes back at output offset " + HexText(out.size()) +
                              ", before the start");
        }
        // A copy may overlap its own output, and stops at the declared size.
        length = std::min(length, size - out.size());
        size_t from = out.size() - distance - 1;
        for (size_t k = 0; k < length; ++k) {
            out.push_back(out[from + k]);
        }
    }
    return out;
}

TianoDecoded
TianoDecompressEither(std::span<const uint8_t> stream, const std::string& place, uint64_t limit,
                      const std::function<bool(std::span<const uint8_t>)>& looks_right) {
    std::vector<uint8_t> efi, tiano;
    std::string efi_error, tiano_error;
    try {
        efi = TianoDecompress(stream, TianoVariant::kEfi, place, limit);
    } catch (const FormatError& e) {
        efi_error = e.what();
    }
    try {
        tiano = TianoDecompress(stream, TianoVariant::kTiano, place, limit);
    } catch (const FormatError& e) {
        tiano_error = e.what();
    }
    if (!efi_error.empty() && !tiano_error.empty()) {
        if (efi_error == tiano_error) {
            throw FormatError(efi_error);
        }
        // Both messages start with the place: keep it once.
        auto reason = [&](const std::string& e) {
            return e.compare(0, place.size() + 2, place + ": ") == 0 ? e.substr(place.size() + 2)
                                                                     : e;
        };
        throw FormatError(place + ": neither an EFI stream (" + reason(efi_error) +
                          ") nor a Tiano stream (" + reason(tiano_error) + ")");
    }
    if (tiano_error.empty() && efi_error.empty()) {
        if (efi == tiano) {
            return {TianoVariant::kEfi, false, std::move(efi)};
        }
        if (looks_right && !looks_right(tiano) && looks_right(efi)) {
            return {TianoVariant::kEfi, true, std::move(efi)};
        }
        return {TianoVariant::kTiano, true, std::move(tiano)};
    }
    if (efi_error.empty()) {
        return {TianoVariant::kEfi, false, std::move(efi)};
    }
    return {TianoVariant::kTiano, false, std::move(tiano)};
}

} // namespace formats
