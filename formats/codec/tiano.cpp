#include "formats/codec/tiano.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "formats/records/tiano.h"
#include "formats/base/text.h"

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
            throw FormatError(place_ + ": the stream needs more than its " + Hex(data_.size()) +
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

// ---------------------------------------------------------------- encoder --

// Bits to the most significant end of each byte.
class BitWriter {
  public:
    void Put(uint32_t value, unsigned n) {
        for (unsigned done = 0; done < n;) {
            unsigned take = std::min(n - done, 24u);
            uint32_t part = uint32_t((uint64_t(value) >> (n - done - take)) & ((1u << take) - 1));
            acc_ = (acc_ << take) | part;
            bits_ += take;
            done += take;
            while (bits_ >= 8) {
                bytes_.push_back(uint8_t(acc_ >> (bits_ - 8)));
                bits_ -= 8;
            }
            acc_ &= (1u << bits_) - 1;
        }
    }
    std::vector<uint8_t> Finish() {
        if (bits_ > 0) {
            Put(0, 8 - bits_);
        }
        return std::move(bytes_);
    }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t acc_ = 0;
    unsigned bits_ = 0;
};

// Huffman code lengths for `freq` (0 for symbols not used), none over 16:
// when the tree is deeper, the counts are halved (keeping each used symbol
// at 1 or more) and the code built again, until it fits.
std::vector<uint8_t> CodeLengths(std::vector<uint32_t> freq) {
    const size_t n = freq.size();
    std::vector<uint8_t> lengths(n, 0);
    while (true) {
        // Nodes 0..n-1 are the symbols, the rest joins of two.
        std::vector<uint64_t> weight(freq.begin(), freq.end());
        std::vector<size_t> parent(n, SIZE_MAX);
        std::vector<size_t> heap;
        auto heavier = [&](size_t a, size_t b) { return weight[a] > weight[b]; };
        for (size_t i = 0; i < n; ++i) {
            if (freq[i] != 0) {
                heap.push_back(i);
            }
        }
        if (heap.size() < 2) {
            return lengths; // no code: the caller writes a single symbol
        }
        std::make_heap(heap.begin(), heap.end(), heavier);
        while (heap.size() > 1) {
            size_t a = heap.front();
            std::pop_heap(heap.begin(), heap.end(), heavier);
            heap.pop_back();
            size_t b = heap.front();
            std::pop_heap(heap.begin(), heap.end(), heavier);
            heap.pop_back();
            size_t joined = weight.size();
            weight.push_back(weight[a] + weight[b]);
            parent.push_back(SIZE_MAX);
            parent[a] = parent[b] = joined;
            heap.push_back(joined);
            std::push_heap(heap.begin(), heap.end(), heavier);
        }
        unsigned longest = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned depth = 0;
            for (size_t at = i; freq[i] != 0 && parent[at] != SIZE_MAX; at = parent[at]) {
                ++depth;
            }
            lengths[i] = uint8_t(std::min(depth, 255u));
            longest = std::max(longest, depth);
        }
        if (longest <= kMaxCodeLength) {
            return lengths;
        }
        for (auto& f : freq) {
            f = f == 0 ? 0 : (f + 1) / 2;
        }
    }
}

// Canonical codes for the lengths, in the order the decoder assigns them.
std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
    uint32_t count[kMaxCodeLength + 1] = {};
    for (uint8_t len : lengths) {
        count[len]++;
    }
    count[0] = 0;
    uint32_t next[kMaxCodeLength + 2] = {};
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        next[len] = (next[len - 1] + count[len - 1]) << 1;
    }
    std::vector<uint16_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) {
            codes[s] = uint16_t(next[lengths[s]]++);
        }
    }
    return codes;
}

// A code as written: lengths (all 0 for a single symbol, which takes no
// bits) and codes.
struct WriteCode {
    std::vector<uint8_t> lengths;
    std::vector<uint16_t> codes;
    int single = -1; // the one symbol of a code that has one (or none)

    explicit WriteCode(const std::vector<uint32_t>& freq) : lengths(CodeLengths(freq)) {
        codes = CanonicalCodes(lengths);
        if (std::all_of(lengths.begin(), lengths.end(), [](uint8_t l) { return l == 0; })) {
            single = 0;
            for (size_t s = 0; s < freq.size(); ++s) {
                if (freq[s] != 0) {
                    single = int(s);
                }
            }
        }
    }
    void Put(BitWriter& out, unsigned symbol) const {
        if (single < 0) {
            out.Put(codes[symbol], lengths[symbol]);
        }
    }
    // Symbols up to the last one with a length.
    unsigned Count() const {
        unsigned n = unsigned(lengths.size());
        while (n > 0 && lengths[n - 1] == 0) {
            --n;
        }
        return n;
    }
};

// The code-length or position code, as ReadSmallCode reads it.
void WriteSmallCode(BitWriter& out, const WriteCode& code, unsigned count_bits,
                    bool zeros_after_third) {
    if (code.single >= 0) {
        out.Put(0, count_bits);
        out.Put(unsigned(code.single), count_bits);
        return;
    }
    unsigned n = code.Count();
    out.Put(n, count_bits);
    for (unsigned i = 0; i < n;) {
        unsigned len = code.lengths[i++];
        if (len < 7) {
            out.Put(len, 3);
        } else {
            out.Put(7, 3);
            out.Put(((1u << (len - 7)) - 1) << 1, len - 6); // len - 7 ones, a zero
        }
        if (zeros_after_third && i == 3) {
            unsigned zeros = 0;
            while (zeros < 3 && i + zeros < n && code.lengths[i + zeros] == 0) {
                ++zeros;
            }
            out.Put(zeros, 2);
            i += zeros;
        }
    }
}

struct Symbol {
    uint16_t c;        // literal, or 256 + copy length - 3
    uint32_t distance; // copies: bytes back - 1
};

unsigned PositionSymbol(uint32_t distance) {
    unsigned p = 0;
    while (distance >> p) {
        ++p;
    }
    return p; // 0 for 0, 1 for 1, bit width above
}

void WriteBlock(BitWriter& out, const std::vector<Symbol>& symbols, unsigned position_symbols,
                unsigned position_count_bits) {
    std::vector<uint32_t> char_freq(kCharLenSymbols, 0), position_freq(position_symbols, 0);
    for (const auto& s : symbols) {
        char_freq[s.c]++;
        if (s.c >= 256) {
            position_freq[PositionSymbol(s.distance)]++;
        }
    }
    WriteCode char_code(char_freq), position_code(position_freq);
    out.Put(uint32_t(symbols.size()), 16);
    if (char_code.single >= 0) {
        // The code-length code is read all the same: one symbol.
        out.Put(0, kLengthCountBits);
        out.Put(0, kLengthCountBits);
        out.Put(0, kCharLenCountBits);
        out.Put(unsigned(char_code.single), kCharLenCountBits);
    } else {
        // Char/length code lengths as code-length symbols: runs of zeros as
        // symbols 0 (one), 1 (3..18) and 2 (20..531), a length L as L + 2.
        struct LengthSymbol {
            unsigned symbol, extra, extra_bits;
        };
        std::vector<LengthSymbol> coded;
        unsigned n = char_code.Count();
        for (unsigned i = 0; i < n;) {
            if (char_code.lengths[i] != 0) {
                coded.push_back({char_code.lengths[i++] + 2u, 0, 0});
                continue;
            }
            unsigned run = 0;
            while (i + run < n && char_code.lengths[i + run] == 0) {
                ++run;
            }
            i += run;
            if (run <= 2) {
                coded.insert(coded.end(), run, {0, 0, 0});
            } else if (run <= 18) {
                coded.push_back({1, run - 3, 4});
            } else if (run == 19) {
                coded.push_back({0, 0, 0});
                coded.push_back({1, 15, 4});
            } else {
                coded.push_back({2, run - 20, kCharLenCountBits});
            }
        }
        std::vector<uint32_t> length_freq(kLengthSymbols, 0);
        for (const auto& c : coded) {
            length_freq[c.symbol]++;
        }
        WriteCode length_code(length_freq);
        WriteSmallCode(out, length_code, kLengthCountBits, true);
        out.Put(n, kCharLenCountBits);
        for (const auto& c : coded) {
            length_code.Put(out, c.symbol);
            out.Put(c.extra, c.extra_bits);
        }
    }
    WriteSmallCode(out, position_code, position_count_bits, false);
    for (const auto& s : symbols) {
        char_code.Put(out, s.c);
        if (s.c >= 256) {
            unsigned p = PositionSymbol(s.distance);
            position_code.Put(out, p);
            if (p > 1) {
                out.Put(s.distance - (1u << (p - 1)), p - 1);
            }
        }
    }
}

} // namespace

const char* TianoVariantName(TianoVariant variant) {
    return variant == TianoVariant::kEfi ? "EFI" : "Tiano";
}

std::vector<uint8_t> TianoDecompress(std::span<const uint8_t> stream, TianoVariant variant,
                                     const std::string& place, uint64_t limit) {
    records::TIANO_STREAM_HEADER header;
    if (stream.size() < sizeof header) {
        throw FormatError(place + ": compressed stream shorter than its 8-byte header");
    }
    std::memcpy(&header, stream.data(), sizeof header);
    if (header.CompressedSize > stream.size() - sizeof header) {
        throw FormatError(place + ": compressed stream declares " + Hex(header.CompressedSize) +
                          " bytes of data, only " + Hex(stream.size() - sizeof header) +
                          " follow its header");
    }
    if (header.OriginalSize > limit) {
        throw FormatError(place + ": compressed stream declares " + Hex(header.OriginalSize) +
                          " decompressed bytes, more than the " + Hex(limit) + " allowed");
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
            throw FormatError(place + ": copy from " + Hex(distance + 1) +
                              " bytes back at output offset " + Hex(out.size()) +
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

std::vector<uint8_t> TianoCompress(std::span<const uint8_t> data, TianoVariant variant) {
    if (data.size() > UINT32_MAX) {
        throw FormatError("cannot compress " + Hex(data.size()) + " bytes: more than 4 GiB");
    }
    // Copies reach back at most 8 KiB (EFI, whose 4-bit count allows 15
    // position symbols) or 64 KiB (Tiano).
    const unsigned window_bits = variant == TianoVariant::kEfi ? 13 : 16;
    const size_t window = size_t(1) << window_bits;
    const unsigned position_symbols = window_bits + 1;
    const unsigned position_count_bits = variant == TianoVariant::kEfi ? 4 : 5;
    constexpr size_t kMaxMatch = 256;
    constexpr unsigned kChain = 128;
    constexpr size_t kBlockSymbols = 0x4000;
    constexpr unsigned kHashBits = 15;

    BitWriter out;
    std::vector<Symbol> symbols;
    std::vector<int32_t> head(size_t(1) << kHashBits, -1);
    std::vector<int32_t> prev(data.size(), -1);
    auto hash = [&](size_t at) {
        return ((data[at] << 10) ^ (data[at + 1] << 5) ^ data[at + 2]) & ((1u << kHashBits) - 1);
    };
    auto insert = [&](size_t at) {
        if (at + kMinMatch <= data.size()) {
            unsigned h = hash(at);
            prev[at] = head[h];
            head[h] = int32_t(at);
        }
    };
    // The longest match at `at` (its length, where it starts), nearest first.
    auto longest = [&](size_t at, size_t& from_out) {
        size_t best = 0;
        if (at + kMinMatch > data.size()) {
            return best;
        }
        size_t most = std::min(kMaxMatch, data.size() - at);
        int32_t from = head[hash(at)];
        for (unsigned step = 0; from >= 0 && at - size_t(from) <= window && step < kChain;
             ++step, from = prev[size_t(from)]) {
            size_t len = 0;
            while (len < most && data[size_t(from) + len] == data[at + len]) {
                ++len;
            }
            if (len > best) {
                best = len;
                from_out = size_t(from);
                if (len == most) {
                    break;
                }
            }
        }
        return best;
    };
    size_t hashed = 0; // positions below are in the chains
    auto hash_up_to = [&](size_t end) {
        for (; hashed < end; ++hashed) {
            insert(hashed);
        }
    };
    for (size_t at = 0; at < data.size();) {
        size_t best_from = 0;
        size_t best = longest(at, best_from);
        if (best >= kMinMatch && best < kMaxMatch) {
            // A longer match one byte on: this byte goes as a literal.
            hash_up_to(at + 1);
            size_t next_from = 0;
            if (longest(at + 1, next_from) > best) {
                best = 0;
            }
        }
        if (best >= kMinMatch) {
            symbols.push_back({uint16_t(256 + best - kMinMatch), uint32_t(at - best_from - 1)});
            at += best;
        } else {
            symbols.push_back({data[at], 0});
            ++at;
        }
        hash_up_to(at);
        if (symbols.size() == kBlockSymbols) {
            WriteBlock(out, symbols, position_symbols, position_count_bits);
            symbols.clear();
        }
    }
    if (!symbols.empty()) {
        WriteBlock(out, symbols, position_symbols, position_count_bits);
    }
    std::vector<uint8_t> bits = out.Finish();
    records::TIANO_STREAM_HEADER header = {uint32_t(bits.size()), uint32_t(data.size())};
    std::vector<uint8_t> stream(sizeof header + bits.size());
    std::memcpy(stream.data(), &header, sizeof header);
    std::copy(bits.begin(), bits.end(), stream.begin() + sizeof header);
    return stream;
}

} // namespace formats
