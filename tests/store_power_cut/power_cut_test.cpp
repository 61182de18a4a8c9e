// Power cuts at every flash operation of a table of commits, with the last
// byte torn and the last erase half done: after each cut the shipped image
// on the emulated board answers every key with its value from before the
// commit or from after it, and no other key changes; a commit with nothing
// pending then brings the store to one clean state that answers the same,
// and the commit done again gives a boot that answers the committed values.
//
// A program of its own, on one board: a thousand boots of the image in one
// process are the most any test makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "host/image_run.h"
#include "host/store_flash.h"
#include "settings/setting_context.h"
#include "settings/setting_ppi.h"
#include "store/store.h"
#include "tests/shipped_image.h"
#include "tests/store_writer/writer_fixture.h"

namespace {

using namespace writer_test;

using Answers = std::map<Key, std::string>;

std::string Hex(const uint8_t* p, uint32_t n) {
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// The default board with the shipped image; one for the whole table, its
// store area put back before each row.
class CutBoard {
  public:
    explicit CutBoard(const host::LoadedImage* image) {
        std::string error;
        EXPECT_TRUE(board.emulator().UseImage(image, error)) << error;
        host::SetUpDefaultBoard(board);
        cmos = board.cmos().bytes();
        fresh = Save();
    }

    // Boots the image and asks it for every key: id keys through
    // SETTING_PPI, name keys (the PPI has no name form) through the store
    // lookup on the context the image made.
    Answers Ask(const std::vector<Key>& keys) {
        board.cmos().Load(cmos);
        board.Boot();
        auto* ppi = static_cast<const SETTING_PPI*>(board.SettingPpiInterface());
        EXPECT_NE(ppi, nullptr);
        std::vector<uint8_t*> contexts = board.foundation().FindGuidHobs(SETTING_CONTEXT_GUID);
        EXPECT_EQ(contexts.size(), 1u);
        Answers out;
        std::vector<uint8_t> buffer(0x8000);
        for (const Key& k : keys) {
            EFI_GUID guid;
            std::memcpy(&guid, k.guid.data(), 16);
            uint32_t size = uint32_t(buffer.size());
            EFI_STATUS status;
            if (k.is_name) {
                std::u16string name = k.name;
                name.push_back(0);
                status = StoreGetValue(reinterpret_cast<SETTING_CONTEXT*>(contexts[0]),
                                       reinterpret_cast<const CHAR16*>(name.data()), 0, &guid,
                                       nullptr, &size, buffer.data(), nullptr);
            } else {
                status = ppi->ReadSetting(board.foundation().services(), k.id, &guid, &size,
                                          buffer.data());
            }
            char s[16];
            std::snprintf(s, sizeof s, "%08X:", status);
            out[k] = s + (status == EFI_SUCCESS ? Hex(buffer.data(), size) : "");
        }
        return out;
    }

    std::vector<uint8_t> Save() { return board.flash().Read(DefaultLayout().StoreBase, 0x10000); }
    void Restore(const std::vector<uint8_t>& bytes) {
        board.flash().Write(DefaultLayout().StoreBase, bytes);
    }

    host::Board board;
    host::CmosRtc::Bytes cmos;
    std::vector<uint8_t> fresh; // the default board's store area
};

struct Row {
    const char* name;
    std::vector<std::vector<Change>> before; // commits that set the store up
    std::vector<Change> commit;
};

std::vector<Change> FirstKeys() {
    std::vector<Change> c;
    for (uint32_t id = 1; id <= 8; ++id)
        c.push_back(Change::Id(id, {uint8_t(id), uint8_t(0xA0 + id)}));
    c.push_back(Change::Name(u"Brightness", {0x33}));
    return c;
}

std::vector<Change> HundredKeys() {
    std::vector<Change> c;
    for (uint32_t i = 0; i < 100; ++i)
        c.push_back(Change::Id(0x200 + i, {uint8_t(i), 0x5A, uint8_t(i >> 1)}, kGuidB));
    return c;
}

std::vector<Row> Rows() {
    return {
        {"one update", {FirstKeys()}, {Change::Id(3, {0x30, 0x31})}},
        {"a new key", {FirstKeys()}, {Change::Id(0x40, {0x44})}},
        {"a new key of a new GUID", {FirstKeys()}, {Change::Id(0x41, {0x45}, kGuidB)}},
        {"a deletion", {FirstKeys()}, {Change::Delete(5)}},
        {"a value that grows", {FirstKeys()}, {Change::Id(4, Bytes(40, 4))}},
        {"an update, a deletion and a platform setting",
         {FirstKeys()},
         {Change::Id(2, {0x22}), Change::Delete(7),
          Change::Id(0x430, {0x09}, PLATFORM_SETTING_GUID)}},
        {"a commit that fills the region and reclaims",
         {FirstKeys(),
          {Change::Id(0x100, Bytes(0x3400, 9))},
          {Change::Id(0x100, Bytes(0x3400, 10))}},
         {Change::Id(0x101, Bytes(0x900, 1)), Change::Id(1, {0x11}), Change::Delete(2)}},
        {"a reclaim back into the primary",
         {FirstKeys(),
          {Change::Id(0x100, Bytes(0x3400, 9))},
          {Change::Id(0x100, Bytes(0x3400, 10))},
          {Change::Id(0x101, Bytes(0x900, 1))},
          {Change::Id(0x102, Bytes(0x1800, 2))},
          {Change::Id(0x102, Bytes(0x1800, 3))}},
         {Change::Id(0x103, Bytes(0x800, 3)), Change::Delete(0x100)}},
        {"100 keys at once", {FirstKeys()}, HundredKeys()},
        {"a name-keyed UTF-16 record",
         {FirstKeys()},
         {Change::Name(u"Brightness", {0x34, 0x35}), Change::Name(u"Lumi\u00E8re\u2600", {0x01})}},
    };
}

std::vector<Key> KeysOf(const View& a, const View& b, const std::vector<Change>& changes) {
    std::map<Key, bool> keys;
    for (const auto& [k, v] : a)
        keys[k] = true;
    for (const auto& [k, v] : b)
        keys[k] = true;
    for (const Change& c : changes)
        keys[KeyOf(c)] = true;
    std::vector<Key> out;
    for (const auto& [k, v] : keys)
        out.push_back(k);
    return out;
}

std::string Expected(const View& view, const Key& k) {
    auto it = view.find(k);
    if (it == view.end())
        return "";
    return "00000000:" + Hex(it->second.data(), uint32_t(it->second.size()));
}

// PEI_CUT_SHARD=i/n: this process tries every n-th cut point from the i-th
// on (ctest deals the table out to processes that run side by side); the
// commits without a cut and their checks run in every one. Unset: all.
std::pair<uint64_t, uint64_t> Shard() {
    const char* v = std::getenv("PEI_CUT_SHARD");
    unsigned long long i = 0, n = 1;
    if (v != nullptr && (std::sscanf(v, "%llu/%llu", &i, &n) != 2 || n == 0 || i >= n)) {
        ADD_FAILURE() << "PEI_CUT_SHARD=" << v << ": expected i/n with i < n";
        i = 0;
        n = 1;
    }
    return {i, n};
}

TEST(PowerCut, EveryCutOfEveryCommitLeavesOldOrNewValuesAndRecovers) {
    PEI_SHIPPED_IMAGE(image);
    const auto [shard, shards] = Shard();
    std::printf("%-46s %5s %6s %6s %9s %9s\n", "commit", "ops", "cuts", "torn", "programmed",
                "erased");
    uint64_t all_cuts = 0, dealt = 0;
    CutBoard b(image);
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        b.Restore(b.fresh);
        host::StoreFlash flash(b.board.flash());
        for (const std::vector<Change>& c : row.before)
            ASSERT_EQ(Commit(flash.flash(), c), EFI_SUCCESS);
        const std::vector<uint8_t> initial = b.Save();
        const View old_view = ReaderView(b.board.flash());
        const View new_view = Apply(old_view, row.commit);

        // The commit without a cut: its operations, and the answers after it.
        flash.ResetCounts();
        ASSERT_EQ(Commit(flash.flash(), row.commit), EFI_SUCCESS);
        const std::vector<host::FlashOp> ops = flash.ops();
        const host::FlashOpCounts counts = flash.counts();
        ASSERT_EQ(ReaderView(b.board.flash()), new_view);
        const std::vector<Key> keys = KeysOf(old_view, new_view, row.commit);
        const Answers new_answers = b.Ask(keys);
        b.Restore(initial);
        const Answers old_answers = b.Ask(keys);
        // The image reads what the commit wrote for every key the store answers.
        for (const Change& c : row.commit) {
            if (!c.remove && std::memcmp(&c.guid, &PLATFORM_SETTING_GUID, 16) != 0) {
                EXPECT_EQ(new_answers.at(KeyOf(c)), Expected(new_view, KeyOf(c)))
                    << KeyName(KeyOf(c));
            }
        }
        std::map<Key, bool> changed;
        for (const Change& c : row.commit)
            changed[KeyOf(c)] = true;

        uint64_t cuts = 0, torn = 0;
        for (size_t n = 0; n < ops.size(); ++n) {
            std::vector<host::CutMode> modes = {host::CutMode::Before};
            if (ops[n].erase) {
                modes.push_back(host::CutMode::EraseLowHalf);
                modes.push_back(host::CutMode::EraseHighHalf);
            } else if (ops[n].last_byte_bits >= 2) {
                modes.push_back(host::CutMode::TornLowBit);
                modes.push_back(host::CutMode::TornHighBits);
            }
            for (host::CutMode mode : modes) {
                if (dealt++ % shards != shard)
                    continue;
                SCOPED_TRACE("cut at operation " + std::to_string(n) + " of " +
                             std::to_string(ops.size()) + ", " + host::CutModeName(mode));
                b.Restore(initial);
                host::StoreFlash cut(b.board.flash());
                cut.CutAt(n, mode);
                ASSERT_EQ(Commit(cut.flash(), row.commit), STORE_WRITER_FLASH_FAILED);
                ASSERT_TRUE(cut.cut_happened());
                ++cuts;
                torn += mode != host::CutMode::Before;

                const Answers seen = b.Ask(keys);
                for (const Key& k : keys) {
                    const std::string& v = seen.at(k);
                    if (changed.count(k)) {
                        EXPECT_TRUE(v == old_answers.at(k) || v == new_answers.at(k))
                            << KeyName(k) << ": " << v;
                    } else {
                        EXPECT_EQ(v, old_answers.at(k)) << KeyName(k);
                    }
                }
                // Recovery alone keeps every answer and leaves one clean state.
                const View cut_view = ReaderView(b.board.flash());
                host::StoreFlash again(b.board.flash());
                ASSERT_EQ(Commit(again.flash(), {}), EFI_SUCCESS);
                EXPECT_EQ(ReaderView(b.board.flash()), cut_view);
                EXPECT_EQ(Dirt(b.board.flash()), "");
                // The commit done again: the next boot answers the new values.
                ASSERT_EQ(Commit(again.flash(), row.commit), EFI_SUCCESS);
                EXPECT_EQ(Dirt(b.board.flash()), "");
                EXPECT_EQ(again.violation(), "");
                EXPECT_EQ(b.Ask(keys), new_answers);
                if (HasFatalFailure() || HasFailure())
                    return;
            }
        }
        all_cuts += cuts;
        std::printf("%-46s %5zu %6llu %6llu %9llu %9llu\n", row.name, ops.size(),
                    (unsigned long long)cuts, (unsigned long long)torn,
                    (unsigned long long)counts.bytes_programmed,
                    (unsigned long long)counts.bytes_erased);
    }
    std::printf("cut points tried: %llu of %llu (shard %llu of %llu)\n",
                (unsigned long long)all_cuts, (unsigned long long)dealt,
                (unsigned long long)shard + 1, (unsigned long long)shards);
}

} // namespace
