// EDK2 variable stores and fault-tolerant-write working blocks: bodies built
// here (plain and authenticated variables, deleted ones, a working block with
// its CRC), a table of damaged bodies, and Debian's OVMF variable images.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "formats/base/guid.h"
#include "formats/nvram/var_store.h"
#include "tests/formats/var_store_builder.h"

namespace {

using formats::FormatError;
using formats::NvArea;
using namespace varstoretest;

// kVarAdded & kVarDeleted clears the bits of both, and the parser reports that state as deleted.
// The same name then appears again as a live variable. The last name holds non-ASCII letters and a
// surrogate pair, and has no data.
const std::vector<Var> kVars = {
    {u"Boot0000", formats::kVarAdded& formats::kVarDeleted, 7, {1, 2, 3}},
    {u"Boot0000", formats::kVarAdded, 7, {4, 5, 6, 7, 8}},
    {u"Größe\U0001F600", formats::kVarAdded, 3, {}},
};

TEST(VarStore, ListsStoreVariablesAndWorkingBlock) {
    for (bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "authenticated" : "plain");
        // Builds a 0x300-byte store and parses it at base 0x48, so every reported offset is the
        // body offset plus 0x48.
        Bytes body = Body(Store(authenticated, kVars, 0x300));
        auto nv = formats::ParseNvStorage(body, 0x48);
        ASSERT_TRUE(nv.store);
        EXPECT_EQ(nv.problems, std::vector<std::string>{});
        const auto& s = *nv.store;
        EXPECT_EQ(s.authenticated, authenticated);
        EXPECT_EQ(s.offset, 0x48u);
        ASSERT_EQ(s.variables.size(), 3u);
        // Plain and authenticated variable headers take 32 and 60 bytes.
        size_t header = authenticated ? 60 : 32;
        // The first variable follows the 28-byte store header.
        EXPECT_EQ(s.variables[0].offset, 0x48u + 28);
        // The size is the header, then 18 name bytes (8 characters and the NUL in UTF-16), then 3
        // data bytes.
        EXPECT_EQ(s.variables[0].size(), header + 18 + 3);
        EXPECT_FALSE(s.variables[0].live());
        EXPECT_EQ(formats::VariableStateText(s.variables[0].state), "deleted");
        // The next header on a 4-byte boundary.
        EXPECT_EQ(s.variables[1].offset, 0x48u + ((28 + header + 21 + 3) & ~size_t(3)));
        EXPECT_TRUE(s.variables[1].live());
        EXPECT_EQ(s.variables[1].data_size, 5u);
        // The name comes back as UTF-8, where the surrogate pair becomes one four-byte sequence.
        EXPECT_EQ(s.variables[2].name, "Größe\xF0\x9F\x98\x80");
        EXPECT_EQ(formats::VariableAttributesText(s.variables[2].attributes), "NV+BS");
        EXPECT_EQ(formats::GuidToString(s.variables[2].vendor), formats::GuidToString(kVendor));
        if (authenticated) {
            EXPECT_EQ(s.variables[2].monotonic_count, 5u);
        }
        // Free space runs from the last variable to the store end at 0x48 + 0x300.
        EXPECT_EQ(s.free_offset + s.free_size, 0x48u + 0x300);
        ASSERT_TRUE(nv.working_block);
        EXPECT_TRUE(nv.working_block->valid);
        EXPECT_TRUE(nv.working_block->crc_ok);
        // The size is the 32-byte header plus the 0x200 - 32 queue bytes that Body asks for.
        EXPECT_EQ(nv.working_block->size, 0x200u);
        // Store, erased gap, working block, spare: together the whole body.
        ASSERT_EQ(nv.areas.size(), 4u);
        EXPECT_EQ(nv.areas[0].kind, NvArea::Kind::kVariableStore);
        EXPECT_EQ(nv.areas[1].kind, NvArea::Kind::kPadding);
        EXPECT_TRUE(nv.areas[1].erased);
        // The padding covers body offsets 0x300 to 0x400, between the store end and the block.
        EXPECT_EQ(nv.areas[1].offset, 0x48u + 0x300);
        EXPECT_EQ(nv.areas[2].kind, NvArea::Kind::kFtwWorkingBlock);
        EXPECT_EQ(nv.areas[2].offset, 0x48u + 0x400);
        EXPECT_EQ(nv.areas[3].kind, NvArea::Kind::kFree);
        // The spare ends where the 0x800-byte body ends.
        EXPECT_EQ(nv.areas[3].offset + nv.areas[3].size, 0x48u + 0x800);
    }
}

// One damaged body. Exactly one of thrown and problem is set in each case: thrown is matched whole
// against the exception text, and problem as a substring of the first listed problem.
struct Damage {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* thrown;  // the whole message, or nullptr when listed
    const char* problem; // the first problem when listed
};

// Writes v at byte offset `at` in host byte order.
void Put32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

TEST(VarStore, DamagedBodies) {
    // Within a plain variable, State lies at +2, DataSize at +12 and the name from +32.
    const size_t var0 = 28; // first variable header (plain store)
    // Offset 16 is the store's Size field and 20 its Format byte. var0 + 32 + 16 is the low byte
    // of the name's NUL, so 'x' leaves no terminator inside the 18 name bytes. 0x2F0 lies in the
    // erased tail of the 0x300 store. 0x400 + 24 is the block's write queue size: flipping its low
    // bit gives 0x1E1, still inside the body, so only the CRC disagrees.
    const Damage cases[] = {
        {"truncated store header", [](Bytes& b) { b.resize(20); },
         "0x0: variable store header runs past the volume end", nullptr},
        {"store larger than the body", [](Bytes& b) { Put32(b, 16, 0x900); },
         "0x0: variable store declares 0x900 bytes, more than the 0x800 up to the volume end",
         nullptr},
        {"store smaller than its header", [](Bytes& b) { Put32(b, 16, 8); },
         "0x0: variable store declares 0x8 bytes, less than its header", nullptr},
        {"not formatted", [](Bytes& b) { b[20] = 0xFF; }, nullptr,
         "0x0: variable store format 0xFF, state 0xFE (not formatted and healthy)"},
        {"variable past the store end", [&](Bytes& b) { Put32(b, var0 + 12, 0x1000); }, nullptr,
         "0x1C: variable of 0x12 name and 0x1000 data bytes runs past the variable "
         "store end"},
        {"name without terminator", [&](Bytes& b) { b[var0 + 32 + 16] = 'x'; }, nullptr,
         "0x1C: variable name \"Boot0000x\" is not a NUL-terminated UTF-16 string"},
        {"unknown state", [&](Bytes& b) { b[var0 + 2] = 0x12; }, nullptr,
         "0x1C: variable \"Boot0000\" has state 0x12"},
        {"bytes behind the variables", [](Bytes& b) { b[0x2F0] = 0; }, nullptr,
         "bytes behind the last variable are not all erased"},
        {"working block CRC", [](Bytes& b) { b[0x400 + 24] ^= 1; }, nullptr,
         "0x400: working block CRC"},
        {"write queue past the end", [](Bytes& b) { Put32(b, 0x400 + 24, 0x1000); },
         "0x400: working block declares a write queue of 0x1000 bytes, past the volume end",
         nullptr},
    };
    for (const auto& c : cases) {
        Bytes body = Body(Store(false, kVars, 0x300));
        // Each case damages a fresh body, so no case affects another.
        c.damage(body);
        try {
            auto nv = formats::ParseNvStorage(body, 0);
            // A case that should have thrown but was parsed is reported and skipped.
            if (c.thrown) {
                ADD_FAILURE() << c.name << ": accepted";
                continue;
            }
            // Listed problems let parsing go on; only the first one is checked.
            ASSERT_FALSE(nv.problems.empty()) << c.name;
            EXPECT_NE(nv.problems[0].find(c.problem), std::string::npos)
                << c.name << ": " << nv.problems[0];
        } catch (const FormatError& e) {
            // A listed case that reaches this point fails, since its thrown is null.
            EXPECT_TRUE(c.thrown && std::string(e.what()) == c.thrown)
                << c.name << ": " << e.what();
        }
    }
}

Bytes ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, which the size check below reports.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Figures UEFIExtract gives for the same images (docs/fvtool.md).
TEST(VarStore, DebianOvmfVariableImages) {
    struct Image {
        const char* path;
        size_t variables, live, store_free;
        uint64_t block_offset, block_size;
    };
    const Image images[] = {
        {"/usr/share/OVMF/OVMF_VARS_4M.ms.fd", 57, 31, 0x3A668, 0x41000, 0x1000},
        {"/usr/share/OVMF/OVMF32_VARS_4M.fd", 0, 0, 0x3FF9C, 0x41000, 0x1000},
        {"/usr/share/OVMF/OVMF_VARS.fd", 0, 0, 0xDF9C, 0xF000, 0x1000},
        {"/usr/share/AAVMF/AAVMF_VARS.ms.fd", 29, 22, 0x3D9C8, 0x40000, 0x40000},
    };
    for (const auto& image : images) {
        Bytes bytes = ReadFile(image.path);
        ASSERT_GE(bytes.size(), 0x48u) << image.path << " is missing: scripts/setup.sh installs it";
        uint16_t header_length;
        uint64_t length;
        // Reads HeaderLength at offset 48 and FvLength at offset 32 of the firmware volume header.
        std::memcpy(&header_length, bytes.data() + 48, 2);
        std::memcpy(&length, bytes.data() + 32, 8);
        ASSERT_LE(length, bytes.size());
        // Parses only the volume's data after its header, with header_length as the base so that
        // offsets are relative to the image.
        auto nv = formats::ParseNvStorage(
            std::span(bytes).subspan(header_length, length - header_length), header_length);
        EXPECT_EQ(nv.problems, std::vector<std::string>{}) << image.path;
        ASSERT_TRUE(nv.store && nv.working_block) << image.path;
        EXPECT_EQ(nv.store->variables.size(), image.variables) << image.path;
        size_t live = 0;
        for (const auto& v : nv.store->variables) {
            // live() converts to 0 or 1, so this counts the live variables.
            live += v.live();
        }
        EXPECT_EQ(live, image.live) << image.path;
        EXPECT_EQ(nv.store->free_size, image.store_free) << image.path;
        EXPECT_EQ(nv.working_block->offset, image.block_offset) << image.path;
        EXPECT_EQ(nv.working_block->size, image.block_size) << image.path;
        EXPECT_TRUE(nv.working_block->crc_ok && nv.working_block->valid) << image.path;
    }
}

} // namespace
