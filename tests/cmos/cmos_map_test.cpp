// The CMOS map and bank table, field access through the ports, checksums,
// clearing, and the CMOS branch of ReadSetting and WriteSetting.
#include "cmos_board.h"

#include <sys/mman.h>
#include <unistd.h>

#include "foundation/mem.h"

namespace cmos_test {
namespace {

// Every index-port write carries this bit, so each expected selection ORs it into the CMOS index.
constexpr uint8_t kSel = CMOS_INDEX_NMI_MASK;

// ---- Publication and lookup ----

TEST_F(CmosBoard, PublishedHobsNameTheBuiltInTables) {
    // The banks HOB holds a 64-bit pointer to the bank table. The map HOB holds the namespace GUID
    // and, 16 bytes in, a 64-bit pointer to the rows, the same layout AddMap builds.
    auto banks = foundation().FindGuidHobs(CMOS_BANKS_GUID);
    auto maps = foundation().FindGuidHobs(CMOS_MAP_GUID);
    ASSERT_EQ(banks.size(), 1u);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(LoadU64(banks[0]), uint64_t(uintptr_t(CmosBuiltinBanks)));
    EXPECT_TRUE(GuidEqual(maps[0], &PLATFORM_SETTING_GUID));
    EXPECT_EQ(LoadU64(maps[0] + 16), uint64_t(uintptr_t(CmosBuiltinMap)));
    // With no request HOB, CmosGetBanks answers from the banks HOB. The built-in table has a
    // single bank on ports 70 and 71.
    EXPECT_EQ(CmosGetBanks(services()), CmosBuiltinBanks);
    EXPECT_EQ(CmosBankCount(CmosBuiltinBanks), 1u);
    EXPECT_EQ(CmosBuiltinBanks[0].IndexPort, 0x70);
    EXPECT_EQ(CmosBuiltinBanks[0].DataPort, 0x71);
}

TEST(CmosPublish, AHobThatCannotBeMadeIsSkipped) {
    host::Emulator emu;
    // The failed CreateHob costs only the banks HOB: the map HOB is still made, and without a
    // banks HOB CmosGetBanks returns null.
    emu.foundation().FailCall(host::Service::CreateHob, 1);
    CmosPublishHobs(emu.services());
    EXPECT_TRUE(emu.foundation().FindGuidHobs(CMOS_BANKS_GUID).empty());
    EXPECT_EQ(emu.foundation().FindGuidHobs(CMOS_MAP_GUID).size(), 1u);
    EXPECT_EQ(CmosGetBanks(emu.services()), nullptr);
}

TEST_F(CmosBoard, ModuleEntryPublishesBothHobs) {
    // A second emulator shows that the entry point itself publishes both HOBs, since the fixture's
    // SetUp has already published them on emu.
    host::Emulator board;
    board.RunModuleEntry();
    EXPECT_EQ(board.foundation().FindGuidHobs(CMOS_BANKS_GUID).size(), 1u);
    EXPECT_EQ(board.foundation().FindGuidHobs(CMOS_MAP_GUID).size(), 1u);
    EXPECT_EQ(CmosFindField(board.services(), 121, &PLATFORM_SETTING_GUID), &CmosBuiltinMap[11]);
}

TEST_F(CmosBoard, FindFieldGoesByNamespaceThenMapOrderThenRowOrder) {
    // The built-in rows are found under the platform namespace in backup
    // order; another namespace sees none of them.
    const uint32_t order[] = {2,    1195, 1197, 1199, 120, 9434, 9435,
                              9436, 9437, 9438, 9439, 121, 377};
    // Row k of the built-in map holds order[k], and the same id is not found under SETUP_GUID.
    for (uint32_t k = 0; k < CMOS_BUILTIN_ROWS; ++k) {
        EXPECT_EQ(Row(order[k]), &CmosBuiltinMap[k]) << "id " << order[k];
        EXPECT_EQ(CmosFindField(services(), order[k], &SETUP_GUID), nullptr) << "id " << order[k];
    }
    // Id 0 and the absent id 3 find nothing, and neither does a null namespace.
    EXPECT_EQ(Row(0), nullptr);
    EXPECT_EQ(Row(3), nullptr);
    EXPECT_EQ(CmosFindField(services(), 2, nullptr), nullptr);

    // A later map in the same namespace is consulted only for ids the first
    // one lacks; a map of another namespace serves its own ids.
    static const CMOS_FIELD later[] = {{121, 0, 0x40, 0xFF, 0}, {5000, 0, 0x41, 0xFF, 0}, {}};
    static const CMOS_FIELD other[] = {{2, 0, 0x42, 0xFF, 0}, {}};
    // Maps of the same namespace are searched in HOB order. Id 121 therefore still hits the
    // built-in row, 5000 is found only in the later map, and id 2 under SETUP_GUID comes from the
    // other map.
    AddMap(PLATFORM_SETTING_GUID, later);
    AddMap(SETUP_GUID, other);
    EXPECT_EQ(Row(121), &CmosBuiltinMap[11]);
    EXPECT_EQ(Row(5000), &later[1]);
    EXPECT_EQ(CmosFindField(services(), 2, &SETUP_GUID), &other[0]);
}

TEST(CmosFieldShift, TrailingZerosUpToEight) {
    struct Case {
        uint8_t mask, shift;
    } cases[] = {{0xFF, 0}, {0x01, 0}, {0x0F, 0}, {0x40, 6},
                 {0xF0, 4}, {0x80, 7}, {0x0C, 2}, {0x00, 8}};
    // FieldShift counts the mask's trailing zero bits, and an empty mask gives 8.
    for (const Case& c : cases) {
        EXPECT_EQ(FieldShift(c.mask), c.shift) << "mask " << int(c.mask);
    }
}

// ---- Fields through the ports ----

TEST_F(CmosBoard, FieldReadIsOneSelectionAndOneDataRead) {
    cmos().Set(0x79, 0xA7);
    ClearLog();
    // Row 377 is the high nibble of byte 79: A7 shifted right by four gives 0A.
    EXPECT_EQ(CmosReadField(services(), CmosBuiltinBanks, Row(377)), 0x0A);
    EXPECT_EQ(Ports(), (std::vector<Port>{Out(0x70, 0x79 | kSel), In(0x71, 0xA7)}));
}

TEST_F(CmosBoard, MaskedWriteReadsTheByteAndKeepsItsOtherBits) {
    cmos().Set(0x79, 0xA7);
    ClearLog();
    // Row 121 is the low nibble of the same byte. Writing 3 reads A7, keeps the high nibble A and
    // writes A3, with a fresh selection before the data write. NMI stays masked because every
    // selection carries kSel.
    CmosWriteField(services(), CmosBuiltinBanks, Row(121), 0x03);
    EXPECT_EQ(Ports(), (std::vector<Port>{Out(0x70, 0x79 | kSel), In(0x71, 0xA7),
                                          Out(0x70, 0x79 | kSel), Out(0x71, 0xA3)}));
    EXPECT_TRUE(cmos().nmi_masked());
}

TEST_F(CmosBoard, FullByteWriteSelectsAndWritesWithoutReading) {
    cmos().Set(0x69, 0x11);
    ClearLog();
    // Row 1195 covers all of byte 69, so no other bits need keeping and the byte is not read
    // first.
    CmosWriteField(services(), CmosBuiltinBanks, Row(1195), 0xC3);
    EXPECT_EQ(Ports(), (std::vector<Port>{Out(0x70, 0x69 | kSel), Out(0x71, 0xC3)}));
    EXPECT_EQ(cmos().Get(0x69), 0xC3);
}

TEST_F(CmosBoard, NibbleFieldsShareTheirByte) {
    cmos().Set(0x79, 0x00);
    CmosWriteField(services(), CmosBuiltinBanks, Row(121), 0x0A);
    CmosWriteField(services(), CmosBuiltinBanks, Row(377), 0x05);
    EXPECT_EQ(cmos().Get(0x79), 0x5A);
    EXPECT_EQ(CmosReadField(services(), CmosBuiltinBanks, Row(121)), 0x0A);
    EXPECT_EQ(CmosReadField(services(), CmosBuiltinBanks, Row(377)), 0x05);
    // Value bits beyond the field are dropped.
    CmosWriteField(services(), CmosBuiltinBanks, Row(121), 0x1F);
    EXPECT_EQ(cmos().Get(0x79), 0x5F);
    CmosWriteField(services(), CmosBuiltinBanks, Row(377), 0x13);
    EXPECT_EQ(cmos().Get(0x79), 0x3F);
}

TEST_F(CmosBoard, OneBitFieldSetsAndClearsOnlyItsBit) {
    struct Case {
        const char* name;
        uint8_t before, value, after, read;
    } cases[] = {
        {"1 sets bit 6", 0xA5, 1, 0xE5, 1},
        {"0 clears bit 6", 0xFF, 0, 0xBF, 0},
        {"2 shifts past the mask and clears", 0xE5, 2, 0xA5, 0},
        {"3 keeps only its low bit", 0x00, 3, 0x40, 1},
    };
    for (const Case& c : cases) {
        cmos().Set(0x78, c.before);
        // Row 120 is bit 6 of byte 78: the value is shifted left by six and masked with 40. So 2
        // becomes 80 and is dropped, while 3 becomes C0 and keeps 40.
        CmosWriteField(services(), CmosBuiltinBanks, Row(120), c.value);
        EXPECT_EQ(cmos().Get(0x78), c.after) << c.name;
        EXPECT_EQ(CmosReadField(services(), CmosBuiltinBanks, Row(120)), c.read) << c.name;
    }
}

// ---- Checksums, with a bank table given by a CMOS_REQUEST override ----

// Two banks: the standard ports with two ranges (one of them First > Last),
// and a second CMOS behind 0x72/0x73 with one range.
const CMOS_RANGE kRanges0[] = {{0x40, 0x4F, 0x50, 0x51}, {0x60, 0x5F, 0x52, 0x53}, {0, 0, 0, 0}};
// Each range holds First, Last, then the indexes of the stored sum's high and low bytes, in the
// order Stored reads them. An all-zero range ends a list, and an all-zero bank ends kTwoBanks.
const CMOS_RANGE kRanges1[] = {{0x10, 0x12, 0x20, 0x21}, {0, 0, 0, 0}};
const CMOS_BANK kTwoBanks[] = {{kRanges0, 0, 0x70, 0x71, {}}, {kRanges1, 0, 0x72, 0x73, {}}, {}};

class CmosOverride : public CmosBoard {
  protected:
    void SetUp() override {
        // The request HOB makes CmosGetBanks return kTwoBanks in place of the built-in table. The
        // second chip answers on 72 and 73, and the two chips get different fill patterns, so the
        // stored sums start out wrong.
        CmosBoard::SetUp();
        upper.Attach(emu.platform());
        AddRequest(kTwoBanks, 0);
        for (int i = 0; i < 128; ++i) {
            cmos().Set(uint8_t(i), uint8_t(i * 7 + 3));
            upper.Set(uint8_t(i), uint8_t(i * 5 + 1));
        }
    }
    uint16_t Stored(host::CmosRtc& c, uint8_t hi, uint8_t lo) {
        // The stored sum is big-endian: its high byte is at hi and its low byte at lo.
        return uint16_t(c.Get(hi) << 8 | c.Get(lo));
    }
    uint16_t Sum(host::CmosRtc& c, int first, int last) {
        // Expected sum: the bytes First through Last added in 16 bits with wraparound. If first is
        // greater than last, the loop does not run and the sum is 0.
        uint16_t s = 0;
        for (int i = first; i <= last; ++i) {
            s = uint16_t(s + c.Get(uint8_t(i)));
        }
        return s;
    }
    host::CmosRtc upper{0x72, 0x73};
};

TEST_F(CmosOverride, UpdateAllThenValidAndAFlippedByteInvalid) {
    EXPECT_EQ(CmosGetBanks(services()), kTwoBanks);
    EXPECT_FALSE(CmosChecksumsValid(services(), kTwoBanks));
    CmosUpdateAllChecksums(services(), kTwoBanks);
    EXPECT_EQ(Stored(cmos(), 0x50, 0x51), Sum(cmos(), 0x40, 0x4F));
    // The range 60..5F sums no bytes, so 0 is stored in 52 and 53.
    EXPECT_EQ(Stored(cmos(), 0x52, 0x53), 0) << "First > Last sums to 0";
    EXPECT_EQ(Stored(upper, 0x20, 0x21), Sum(upper, 0x10, 0x12));
    EXPECT_TRUE(CmosChecksumsValid(services(), kTwoBanks));

    struct Case {
        const char* name;
        host::CmosRtc* c;
        uint8_t index;
    } flips[] = {{"summed byte, bank 0", &cmos(), 0x47},
                 {"stored low byte", &cmos(), 0x51},
                 {"empty range's stored byte", &cmos(), 0x52},
                 {"summed byte, bank 1", &upper, 0x11}};
    // Flipping bit 0 of any summed or stored byte must fail the check, including the empty range's
    // stored byte, which has to stay 0. Restoring the byte makes the check pass again, so the
    // cases do not affect each other.
    for (const Case& f : flips) {
        uint8_t was = f.c->Get(f.index);
        f.c->Set(f.index, uint8_t(was ^ 0x01));
        EXPECT_FALSE(CmosChecksumsValid(services(), kTwoBanks)) << f.name;
        f.c->Set(f.index, was);
        EXPECT_TRUE(CmosChecksumsValid(services(), kTwoBanks)) << f.name;
    }
}

TEST_F(CmosOverride, VerificationOnlyReadsAndReadsEveryRange) {
    ClearLog();
    EXPECT_FALSE(CmosChecksumsValid(services(), kTwoBanks));
    // Each selection is followed by exactly one data read, so writes are half of all accesses, and
    // every write goes to an index port, 70 or 72.
    EXPECT_TRUE(PortWrites().size() == Ports().size() / 2) << "every write is an index selection";
    for (const Port& p : PortWrites()) {
        EXPECT_TRUE(p.port == 0x70 || p.port == 0x72) << p;
    }
    // 16 + 2 bytes in bank 0 (the empty range reads only its stored bytes),
    // 3 + 2 in bank 1; no early exit on the first mismatch.
    EXPECT_EQ(Ports().size(), 2u * (16 + 2 + 2 + 3 + 2));
}

TEST_F(CmosOverride, RangeListEndsAtFirstOrLastZero) {
    // The second entry ends the list, by its First or by its Last; the third
    // is never looked at.
    static const CMOS_RANGE first_zero[] = {
        {0x40, 0x41, 0x50, 0x51}, {0, 0x30, 0x52, 0x53}, {0x60, 0x61, 0x54, 0x55}, {}};
    static const CMOS_RANGE last_zero[] = {
        {0x40, 0x41, 0x50, 0x51}, {0x30, 0, 0x52, 0x53}, {0x60, 0x61, 0x54, 0x55}, {}};
    struct Case {
        const char* name;
        const CMOS_RANGE* ranges;
    } cases[] = {{"First 0", first_zero}, {"Last 0", last_zero}};
    for (const Case& c : cases) {
        // One bank on ports 70 and 71 using the case's range list, ended by an all-zero bank.
        const CMOS_BANK banks[] = {{c.ranges, 0, 0x70, 0x71, {}}, {}};
        // The snapshot lets the loop below show that the stored bytes of the second and third
        // ranges are left alone.
        const host::CmosRtc::Bytes before = cmos().bytes();
        ClearLog();
        CmosUpdateAllChecksums(services(), banks);
        // Only the first range is summed (two selections) and stored (two
        // selections, two data writes).
        EXPECT_EQ(PortWrites().size(), 2u + 2u * 2u) << c.name;
        EXPECT_EQ(Stored(cmos(), 0x50, 0x51), Sum(cmos(), 0x40, 0x41)) << c.name;
        for (uint8_t i : {0x52, 0x53, 0x54, 0x55}) {
            EXPECT_EQ(cmos().Get(i), before[i]) << c.name << " index " << int(i);
        }
        // Verification reads the same single range: two bytes summed, two
        // stored bytes, each behind a selection. The third range's stored
        // sum does not match, so reading it would fail the check.
        ASSERT_NE(Stored(cmos(), 0x54, 0x55), Sum(cmos(), 0x60, 0x61)) << c.name;
        ClearLog();
        EXPECT_TRUE(CmosChecksumsValid(services(), banks)) << c.name;
        // Four reads, each behind its own selection, make eight accesses.
        EXPECT_EQ(Ports().size(), 2u * (2 + 2)) << c.name;
    }
}

TEST_F(CmosOverride, WriteSettingUpdatesChecksumsOnlyForBytesInARange) {
    // Rows in bank 0 of the override: 0x45 lies in the first range, 0x70 in
    // none. Their own Range values are the opposite of what the ranges say.
    static const CMOS_FIELD rows[] = {{7001, 0, 0x45, 0xFF, 0xFF}, {7002, 0, 0x70, 0xFF, 0}, {}};
    // Row 7001 lies at 45, inside the first range, with Range FF; row 7002 lies at 70, inside no
    // range, with Range 0.
    AddMap(PLATFORM_SETTING_GUID, rows);
    CmosUpdateAllChecksums(services(), kTwoBanks);
    uint8_t v = 0x99;

    ClearLog();
    // The check still passes after byte 45 changed, so writing this row recomputed the first
    // range's stored sum.
    EXPECT_EQ(CmosWriteSetting(services(), Row(7001), 1, &v), EFI_SUCCESS);
    EXPECT_EQ(cmos().Get(0x45), 0x99);
    EXPECT_TRUE(CmosChecksumsValid(services(), kTwoBanks));

    ClearLog();
    EXPECT_EQ(CmosWriteSetting(services(), Row(7002), 1, &v), EFI_SUCCESS);
    // A byte outside every range gets only a selection and a data write, with no checksum traffic,
    // even though its row's Range is 0.
    EXPECT_EQ(PortWrites(), (std::vector<Port>{Out(0x70, 0x70 | kSel), Out(0x71, 0x99)}));

    // Written directly, a row goes by its own Range: 0 recomputes.
    cmos().Set(0x41, uint8_t(cmos().Get(0x41) + 1));
    CmosWriteField(services(), kTwoBanks, Row(7002), 0x98);
    EXPECT_TRUE(CmosChecksumsValid(services(), kTwoBanks));
}

TEST_F(CmosBoard, BuiltInTablesHaveNoChecksums) {
    for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
        // The built-in bank has no ranges, so any contents verify, whatever the fill.
        cmos().Fill(fill);
        EXPECT_TRUE(CmosChecksumsValid(services(), CmosBuiltinBanks)) << int(fill);
    }
    ClearLog();
    CmosUpdateAllChecksums(services(), CmosBuiltinBanks);
    EXPECT_TRUE(Ports().empty());
    uint8_t v = 0x12;
    // A one-byte setting write of row 1197 takes exactly a selection and a data write, with no
    // checksum update.
    EXPECT_EQ(CmosWriteSetting(services(), Row(1197), 1, &v), EFI_SUCCESS);
    EXPECT_EQ(Ports().size(), 2u);
}

// ---- Clearing ----

TEST_F(CmosBoard, ClearKeepsTheClockAndThePreservedBytes) {
    // Each entry's second member is the index to keep. The entry {0x44, 0x00} ends the list, so
    // 0x72 after it is cleared. An entry whose first member is 0x33 still keeps 0x70 in bank 0.
    static const CMOS_PRESERVE_ENTRY keep[] = {
        {0x33, 0x70}, {0x00, 0x71}, {0x44, 0x00}, {0x00, 0x72}};
    cmos().Fill(0xEE);
    CmosClear(services(), CmosBuiltinBanks, keep);
    for (int i = 0; i < 128; ++i) {
        // Bytes below 0x10 survive together with the listed 70 and 71; every other byte becomes
        // zero.
        bool kept = i < 0x10 || i == 0x70 || i == 0x71;
        EXPECT_EQ(cmos().Get(uint8_t(i)), kept ? 0xEE : 0x00) << "index " << i;
    }
    cmos().Fill(0xEE);
    // With no list, only the bytes below 0x10 survive.
    CmosClear(services(), CmosBuiltinBanks, nullptr);
    EXPECT_EQ(cmos().Get(0x0F), 0xEE);
    EXPECT_EQ(cmos().Get(0x10), 0x00);
    EXPECT_EQ(cmos().Get(0x7F), 0x00);
}

TEST_F(CmosOverride, ClearStartsAtZeroInLaterBanks) {
    static const CMOS_PRESERVE_ENTRY keep[] = {{0, 0x05}, {0, 0x40}, {0, 0}};
    cmos().Fill(0xEE);
    upper.Fill(0xEE);
    // The list applies to both banks. In bank 0, bytes below 0x10 are kept anyway, so listing 05
    // changes nothing there. Bank 1 is cleared from index 0, so only 05 and 40 survive.
    CmosClear(services(), kTwoBanks, keep);
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(cmos().Get(uint8_t(i)), i < 0x10 || i == 0x40 ? 0xEE : 0) << "bank 0 index " << i;
        EXPECT_EQ(upper.Get(uint8_t(i)), i == 0x05 || i == 0x40 ? 0xEE : 0) << "bank 1 index " << i;
    }
}

// ---- ReadSetting / WriteSetting branch ----

TEST_F(CmosBoard, SettingStatusesAndSizes) {
    cmos().Set(0x69, 0x42);
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t size = 0;
    // A size of 0 gives EFI_BUFFER_TOO_SMALL, reports the needed size of 1 and leaves the buffer
    // untouched.
    EXPECT_EQ(CmosReadSetting(services(), Row(1195), &size, buf), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buf[0], 0xEE);
    size = 4;
    // With room for four bytes, the size is trimmed to 1 and only buf[0] is written.
    EXPECT_EQ(CmosReadSetting(services(), Row(1195), &size, buf), EFI_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(buf[1], 0xEE);

    ClearLog();
    uint8_t two[2] = {1, 2};
    // Sizes other than 1 are refused before any port access, and the byte keeps its value.
    EXPECT_EQ(CmosWriteSetting(services(), Row(1195), 2, two), EFI_INVALID_PARAMETER);
    EXPECT_EQ(CmosWriteSetting(services(), Row(1195), 0, two), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Ports().empty());
    EXPECT_EQ(cmos().Get(0x69), 0x42);
}

TEST_F(CmosBoard, NoBankTableDeniesEveryAccess) {
    // A request HOB whose override is 0 hides the CMOS_BANKS HOB.
    AddRequest(nullptr, 0);
    EXPECT_EQ(CmosGetBanks(services()), nullptr);
    ClearLog();
    uint8_t v = 7;
    uint32_t size = 4;
    // A denied read leaves the caller's size unchanged and touches no port.
    EXPECT_EQ(CmosReadSetting(services(), Row(1195), &size, &v), EFI_ACCESS_DENIED);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(CmosWriteSetting(services(), Row(1195), 1, &v), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Ports().empty());
}

// A bank table placed right before an unreadable page: any read past its
// terminator faults the test.
class CmosGuardedTable : public CmosBoard {
  protected:
    void SetUp() override {
        CmosBoard::SetUp();
        // Two pages are mapped and the second is made unreadable. The bank plus its terminator are
        // then placed so that the terminator ends exactly at the boundary.
        long page = sysconf(_SC_PAGESIZE);
        memory = static_cast<uint8_t*>(mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(memory, MAP_FAILED);
        ASSERT_EQ(mprotect(memory + page, size_t(page), PROT_NONE), 0);
        page_size = size_t(page);
        auto* banks = reinterpret_cast<CMOS_BANK*>(memory + page - 2 * sizeof(CMOS_BANK));
        banks[0] = CmosBuiltinBanks[0];
        banks[1] = CMOS_BANK{};
        table = banks;
        AddRequest(table, 0);
    }
    // Unmaps both pages, using the page size SetUp saved.
    void TearDown() override { munmap(memory, 2 * page_size); }
    uint8_t* memory = nullptr;
    size_t page_size = 0;
    const CMOS_BANK* table = nullptr;
};

TEST_F(CmosGuardedTable, RowBeyondTheTableHasNoBank) {
    // Row 8001 names bank 1, the terminator's slot; 8002 names bank 9, which is past the table.
    // Row 8003 uses bank 0.
    static const CMOS_FIELD rows[] = {
        {8001, 1, 0x50, 0xFF, 0}, {8002, 9, 0x51, 0x0F, 0}, {8003, 0, 0x52, 0xFF, 0}, {}};
    AddMap(PLATFORM_SETTING_GUID, rows);
    EXPECT_EQ(CmosBankCount(table), 1u);
    for (uint32_t id : {8001u, 8002u}) {
        ClearLog();
        uint8_t v = 0x33;
        uint32_t size = 1;
        // Neither row has a bank: both setting calls are denied, CmosReadField returns 0,
        // CmosWriteField does nothing, and no port is touched.
        EXPECT_EQ(CmosFieldBank(table, Row(id)), nullptr) << id;
        EXPECT_EQ(CmosReadSetting(services(), Row(id), &size, &v), EFI_ACCESS_DENIED) << id;
        EXPECT_EQ(CmosWriteSetting(services(), Row(id), 1, &v), EFI_ACCESS_DENIED) << id;
        EXPECT_EQ(CmosReadField(services(), table, Row(id)), 0) << id;
        CmosWriteField(services(), table, Row(id), v);
        EXPECT_TRUE(Ports().empty()) << id;
    }
    uint8_t v = 0x33;
    // A bank 0 row still works through the guarded table.
    EXPECT_EQ(CmosWriteSetting(services(), Row(8003), 1, &v), EFI_SUCCESS);
    EXPECT_EQ(cmos().Get(0x52), 0x33);
}

} // namespace
} // namespace cmos_test
