// PENDING_SETTING records whose counts claim more than their HOB holds, and
// HOB lists broken by a HobLength below a header.
//
// A record of another module, or one of the module's own that another
// module changed afterwards, with room for 8 value bytes in its HOB but a
// Capacity or Size above that. The damaged HOB is the last one of the list:
// behind it lie only the end-of-list HOB and then unreadable memory, so a
// read or write that runs more than 8 bytes past the HOB faults, and one
// that runs less changes or gives out the end-of-list HOB, which the checks
// see. Every row runs on the host build and on the shipped image: the call's
// status, every byte of the HOB list (nothing outside the record changes,
// a record that replaces it is the only new HOB), and the next calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "host/board.h"
#include "settings/setting_ppi.h"
#include "tests/shipped_image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pei_test::Build;

// A key that nothing but the pending records holds: not CMOS-mapped, not in
// the store or the defaults, neither write-once nor read-cached.
constexpr EFI_GUID kKeyGuid = MakeGuid("5EE1C0DE-0000-4000-8000-0000000D00D5");
constexpr uint32_t kKeyId = 0x100;
// A key the default board's store holds (read after every row).
constexpr uint32_t kStoredId = 0x420;

// Every damaged record has room for this many value bytes in its HOB.
constexpr uint32_t kRoom = 8;
constexpr uint32_t kHobLength = GUID_HOB_HEADER_SIZE + sizeof(PENDING_SETTING) + kRoom;
static_assert(kHobLength % 8 == 0);

Bytes Value(uint32_t n, uint8_t first) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) {
        b[i] = uint8_t(first + i);
    }
    return b;
}

PENDING_SETTING* Record(uint8_t* data) {
    return reinterpret_cast<PENDING_SETTING*>(data);
}

// The HOB list from its first byte through the end-of-list HOB.
Bytes ListBytes(host::PeiFoundation& f) {
    auto hobs = f.Hobs();
    const auto* first = reinterpret_cast<const uint8_t*>(f.hob_list());
    const auto* end = reinterpret_cast<const uint8_t*>(hobs.back()) + HobLengthOf(hobs.back()) + 8;
    return Bytes(first, end);
}

enum class Origin { Foreign, Own };
enum class Op { Read, WriteInPlace, WriteLarger, Delete };

struct Damage {
    const char* name;
    uint32_t capacity;
    uint32_t size;
    bool whole; // the Size bytes lie within the room and within Capacity
};
constexpr Damage kDamages[] = {
    // Capacity claims more than the HOB holds; the value itself lies in it.
    {"capacity_above_room", 4096, kRoom, true},
    {"capacity_all_ones", 0xFFFFFFFFu, 4, true},
    // Size above Capacity: within the room, and past it.
    {"size_above_capacity", 4, kRoom, false},
    {"size_16_above_capacity_8", kRoom, 16, false},
    // Size above the room, Capacity too.
    {"size_above_room", 4096, 8192, false},
    {"size_all_ones", 0xFFFFFFFFu, 0xFFFFFFFFu, false},
};

struct Op_ {
    const char* name;
    Op op;
};
constexpr Op_ kOps[] = {
    {"read", Op::Read},
    {"write_in_place", Op::WriteInPlace}, // 4 bytes: fit the room
    {"write_larger", Op::WriteLarger},    // 64 bytes: need a record of their own
    {"delete", Op::Delete},
};

struct Case {
    std::string name;
    Build build;
    Origin origin;
    Damage damage;
    Op op;
};

std::vector<Case> Cases() {
    std::vector<Case> out;
    for (Build b : {Build::Host, Build::Image}) {
        for (Origin o : {Origin::Foreign, Origin::Own}) {
            for (const Damage& d : kDamages) {
                for (const Op_& op : kOps) {
                    out.push_back({std::string(pei_test::BuildName(b)) + "_" +
                                       (o == Origin::Foreign ? "foreign_" : "own_") + d.name + "_" +
                                       op.name,
                                   b, o, d, op.op});
                }
            }
        }
    }
    return out;
}

class BootedBoard {
  public:
    // Boots the default board on the chosen build; false (with the test
    // failed or skipped) when the image is needed and missing.
    void Start(Build build) {
        host::SetUpDefaultBoard(board_);
        if (build == Build::Image) {
            PEI_SHIPPED_IMAGE(image);
            std::string error;
            ASSERT_TRUE(board_.emulator().UseImage(image, error)) << error;
        }
        ASSERT_EQ(board_.Boot().entry_status, EFI_SUCCESS);
        ppi_ = static_cast<const SETTING_PPI*>(board_.SettingPpiInterface());
        ASSERT_NE(ppi_, nullptr);
        started_ = true;
    }
    bool started() const { return started_; }

    host::PeiFoundation& foundation() { return board_.foundation(); }
    EFI_STATUS Write(uint32_t id, const EFI_GUID& guid, const Bytes& value) {
        return ppi_->WriteSetting(board_.emulator().services(), id, &guid, uint32_t(value.size()),
                                  value.empty() ? nullptr : value.data());
    }
    // The status, and on success the value; the buffer beyond what came
    // back and *Size on failure are checked to be untouched.
    // The room is larger than every damaged Size but the all-ones one, so a
    // copy of that Size would run into the guard.
    std::pair<EFI_STATUS, Bytes> Read(uint32_t id, const EFI_GUID& guid) {
        constexpr uint32_t kReadRoom = 0x3000;
        const Bytes untouched(kReadRoom + 64, 0xCC);
        Bytes buffer = untouched;
        uint32_t size = kReadRoom;
        EFI_STATUS st =
            ppi_->ReadSetting(board_.emulator().services(), id, &guid, &size, buffer.data());
        if (st != EFI_SUCCESS) {
            EXPECT_EQ(size, kReadRoom) << "*Size changed by a failed read";
            EXPECT_EQ(buffer, untouched) << "the buffer changed on a failed read";
            return {st, {}};
        }
        EXPECT_LE(size, kReadRoom);
        EXPECT_TRUE(std::equal(buffer.begin() + size, buffer.end(), untouched.begin() + size));
        return {st, Bytes(buffer.begin(), buffer.begin() + size)};
    }

  private:
    host::Board board_;
    const SETTING_PPI* ppi_ = nullptr;
    bool started_ = false;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class DamagedPending : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedPending, StaysInsideItsHobAndReportsNoLoss) {
    const Case& c = GetParam();
    BootedBoard board;
    board.Start(c.build);
    if (!board.started()) {
        return;
    }
    host::PeiFoundation& f = board.foundation();
    const auto [stored_status, stored_value] = board.Read(kStoredId, PLATFORM_SETTING_GUID);
    ASSERT_EQ(stored_status, EFI_SUCCESS);

    // The record, last in the list, with kRoom value bytes in its HOB.
    const Bytes original = Value(kRoom, 0x40);
    f.PlaceNextHobAgainstGuard(kHobLength);
    PENDING_SETTING* rec = nullptr;
    if (c.origin == Origin::Foreign) {
        Bytes data(sizeof(PENDING_SETTING) + kRoom, 0);
        rec = Record(data.data());
        rec->Flags = PENDING_VALID | PENDING_HAD_VALUE;
        rec->Guid = kKeyGuid;
        rec->SettingId = kKeyId;
        std::memcpy(data.data() + sizeof(PENDING_SETTING), original.data(), kRoom);
        rec = Record(static_cast<uint8_t*>(f.AddGuidHobExact(PENDING_SETTING_GUID, data)));
    } else {
        ASSERT_EQ(board.Write(kKeyId, kKeyGuid, original), EFI_SUCCESS);
        auto records = f.FindGuidHobs(PENDING_SETTING_GUID);
        ASSERT_FALSE(records.empty());
        rec = Record(records.back());
        ASSERT_EQ(rec->Capacity, kRoom);
    }
    // Then another module changes its counts.
    rec->Capacity = c.damage.capacity;
    rec->Size = c.damage.size;
    HOB_POINTER hob = GuidHobFromData(rec);
    ASSERT_EQ(HobLengthOf(hob), kHobLength);
    ASSERT_EQ(f.Hobs().back(), hob) << "the record is not the last HOB";

    const Bytes before = ListBytes(f);
    const size_t rec_at =
        size_t(reinterpret_cast<uint8_t*>(hob) - reinterpret_cast<uint8_t*>(f.hob_list()));
    Bytes expected = before; // the list as the call must leave it
    auto expected_rec = [&] { return Record(expected.data() + rec_at + GUID_HOB_HEADER_SIZE); };

    // What the key reads as afterwards: a status and a value.
    std::pair<EFI_STATUS, Bytes> answer;
    Bytes successor; // the value of a record that replaces the damaged one
    EFI_STATUS status;
    switch (c.op) {
    case Op::Read: {
        auto [st, got] = board.Read(kKeyId, kKeyGuid);
        status = st;
        if (c.damage.whole) {
            EXPECT_EQ(st, EFI_SUCCESS);
            EXPECT_EQ(got, Bytes(original.begin(), original.begin() + c.damage.size));
        } else {
            EXPECT_EQ(st, EFI_VOLUME_CORRUPTED);
        }
        answer = {st, got};
        break;
    }
    case Op::WriteInPlace: {
        const Bytes value = Value(4, 0x70);
        status = board.Write(kKeyId, kKeyGuid, value);
        EXPECT_EQ(status, EFI_SUCCESS);
        expected_rec()->Size = 4;
        std::memcpy(expected.data() + rec_at + kHobLength - kRoom, value.data(), value.size());
        answer = {EFI_SUCCESS, value};
        break;
    }
    case Op::WriteLarger: {
        successor = Value(64, 0x80);
        status = board.Write(kKeyId, kKeyGuid, successor);
        EXPECT_EQ(status, EFI_SUCCESS);
        expected_rec()->Flags &= uint16_t(~PENDING_VALID);
        answer = {EFI_SUCCESS, successor};
        break;
    }
    case Op::Delete:
        status = board.Write(kKeyId, kKeyGuid, {});
        EXPECT_EQ(status, EFI_SUCCESS);
        expected_rec()->Size = 0;
        expected_rec()->Flags |= PENDING_DELETED;
        answer = {EFI_NOT_FOUND, {}};
        break;
    }

    // Every byte up to and including the record as expected; behind it the
    // end-of-list HOB, or the one record that took over.
    const Bytes after = ListBytes(f);
    if (!successor.empty()) {
        // The Foundation moves the PHIT's free-memory bottom and end of the
        // list (bytes 40 to 55) when it makes a HOB.
        std::copy(after.begin() + 40, after.begin() + 56, expected.begin() + 40);
    }
    ASSERT_GE(after.size(), expected.size() - 8);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end() - 8, after.begin()))
        << "bytes of the HOB list changed outside what the call may change";
    auto records = f.FindGuidHobs(PENDING_SETTING_GUID);
    ASSERT_FALSE(records.empty());
    if (successor.empty()) {
        EXPECT_EQ(after, expected) << "a HOB was made, or the end-of-list HOB changed";
    } else {
        const uint32_t next_length =
            GUID_HOB_HEADER_SIZE + sizeof(PENDING_SETTING) + uint32_t(successor.size());
        EXPECT_EQ(after.size(), expected.size() + next_length)
            << "the new record is not the only HOB made";
        PENDING_SETTING* next = Record(records.back());
        ASSERT_NE(next, rec) << "no record took over";
        EXPECT_EQ(reinterpret_cast<uint8_t*>(GuidHobFromData(next)),
                  reinterpret_cast<uint8_t*>(hob) + kHobLength)
            << "the new record is not the only HOB made";
        EXPECT_EQ(next->Flags, PENDING_VALID | (rec->Flags & PENDING_HAD_VALUE));
        EXPECT_EQ(next->Capacity, successor.size());
        EXPECT_EQ(next->Size, successor.size());
        EXPECT_EQ(Bytes(PendingValue(next), PendingValue(next) + successor.size()), successor);
    }

    // The next calls return: the same key, a stored key (its walk passes the
    // record), and a write of another key.
    EXPECT_EQ(board.Read(kKeyId, kKeyGuid), answer);
    EXPECT_EQ(board.Read(kStoredId, PLATFORM_SETTING_GUID),
              std::make_pair(EFI_STATUS(EFI_SUCCESS), stored_value));
    EXPECT_EQ(board.Write(kKeyId + 1, kKeyGuid, {1, 2}), EFI_SUCCESS);
    EXPECT_EQ(board.Read(kKeyId + 1, kKeyGuid),
              std::make_pair(EFI_STATUS(EFI_SUCCESS), Bytes{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedPending, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// ---- A HOB list broken by a HobLength below a header ----
//
// A HOB of another module whose HobLength is 0 (a walk would stay on it for
// ever) or 1 to 7 (a walk would step into the middle of its header) ends
// every walk of the module there. It lies in front of the module's HOBs (the
// module then finds none of its own) or behind them; either way the entry
// and every call return. A hang ends the program through the alarm.
struct BrokenCase {
    std::string name;
    Build build;
    uint16_t length;
    bool before_module;
};

std::vector<BrokenCase> BrokenCases() {
    std::vector<BrokenCase> out;
    for (Build b : {Build::Host, Build::Image}) {
        for (uint16_t length : {0, 1, 7}) {
            for (bool before : {true, false}) {
                out.push_back({std::string(pei_test::BuildName(b)) + "_length_" +
                                   std::to_string(length) +
                                   (before ? "_before_the_module" : "_behind_the_module"),
                               b, length, before});
            }
        }
    }
    return out;
}

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenHobList : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenHobList, EndsEveryWalkAndEveryCallReturns) {
    const BrokenCase& c = GetParam();
    host::Board board;
    host::SetUpDefaultBoard(board);
    if (c.build == Build::Image) {
        PEI_SHIPPED_IMAGE(image);
        std::string error;
        ASSERT_TRUE(board.emulator().UseImage(image, error)) << error;
    }
    auto add_broken = [&](host::PeiFoundation& f) {
        void* data = f.AddGuidHobExact(kKeyGuid, Bytes(16, 0xEE));
        HOB_POINTER hob = GuidHobFromData(data);
        std::memcpy(reinterpret_cast<uint8_t*>(hob) + 2, &c.length, sizeof c.length);
    };

    alarm(60);
    if (c.before_module) {
        host::PeiFoundation& f = board.emulator().NewBoot();
        f.AddGuidHob(FLASH_DIRECTORY_GUID, host::FlashDirectoryData(host::DefaultFlashAreas()));
        add_broken(f);
        EXPECT_EQ(board.emulator().RunModuleEntry(), EFI_SUCCESS);
    } else {
        ASSERT_EQ(board.Boot().entry_status, EFI_SUCCESS);
        add_broken(board.foundation());
    }
    const auto* ppi = static_cast<const SETTING_PPI*>(board.SettingPpiInterface());
    ASSERT_NE(ppi, nullptr);
    PEI_SERVICES s = board.emulator().services();
    uint8_t buffer[64] = {};
    uint32_t size = sizeof buffer;
    const EFI_STATUS stored = ppi->ReadSetting(s, kStoredId, &PLATFORM_SETTING_GUID, &size, buffer);
    if (!c.before_module) {
        // The module's own HOBs lie in front of the broken one.
        EXPECT_EQ(stored, EFI_SUCCESS);
        EXPECT_EQ(size, 1u);
    }
    const uint8_t value[2] = {1, 2};
    EXPECT_EQ(ppi->WriteSetting(s, kKeyId, &kKeyGuid, sizeof value, value), EFI_SUCCESS);
    size = sizeof buffer;
    (void)ppi->ReadSetting(s, kKeyId, &kKeyGuid, &size, buffer);
    size = sizeof buffer;
    (void)ppi->ReadSetting(s, 0x501, &PLATFORM_SETTING_GUID, &size, buffer);
    (void)ppi->WriteSetting(s, kStoredId, &PLATFORM_SETTING_GUID, 0, nullptr);
    alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenHobList, ::testing::ValuesIn(BrokenCases()),
                         [](const ::testing::TestParamInfo<BrokenCase>& p) {
                             return p.param.name;
                         });

} // namespace
