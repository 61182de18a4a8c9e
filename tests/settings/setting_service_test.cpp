// The setting service on the emulated platform: the context built at
// start-up, SETTING_PPI's precedence between pending records, the store and
// the defaults, the pending-record states and the failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmos/cmos.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/boot.h"
#include "settings/defaults_db.h"
#include "settings/setting_context.h"
#include "settings/setting_ppi.h"
#include "tests/settings/store_image.h"

namespace {

using settings_test::StoreImage;

// Without a flash directory the store layout starts at the built-in
// firmware-volume base; erased flash there has no volume header.
constexpr uint32_t kPrimary = 0xFFF00000u;
constexpr uint32_t kAlternate = kPrimary + 0x8000u;
constexpr uint8_t kStateCurrent = 0x7C;
constexpr uint8_t kStateSuperseded = 0x78;

constexpr EFI_GUID kOtherGuid = MakeGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

struct Got {
    EFI_STATUS status;
    uint32_t size;
    std::vector<uint8_t> value;
};

class SettingService : public ::testing::Test {
  protected:
    host::Emulator emu;

    // The board's CMOS holds a trusted state with right checksums, so the
    // start-up check keeps normal mode unless a test says otherwise.
    void SetUp() override { SetCmosState(CMOS_STATE_TRUSTED); }
    void SetCmosState(uint8_t state) {
        CmosPublishHobs(emu.services());
        const CMOS_BANK* banks = CmosGetBanks(emu.services());
        CmosWriteField(emu.services(), banks,
                       CmosFindField(emu.services(), SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID),
                       state);
        CmosUpdateAllChecksums(emu.services(), banks);
        emu.NewBoot();
    }

    void Place(uint32_t address, const StoreImage& image) {
        emu.platform().flash().Write(address, image.Bytes());
    }

    // Boots the module with the given primary store (at the layout's
    // primary address) and returns the installed interface.
    const SETTING_PPI* Boot() {
        EXPECT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
        return Ppi();
    }
    const SETTING_PPI* Ppi() {
        auto ppis = emu.foundation().FindPpis(SETTING_PPI_GUID);
        return ppis.empty() ? nullptr : static_cast<const SETTING_PPI*>(ppis[0]->Ppi);
    }
    SETTING_CONTEXT* Context() {
        auto hobs = emu.foundation().FindGuidHobs(SETTING_CONTEXT_GUID);
        EXPECT_LE(hobs.size(), 1u) << "one context at most";
        return hobs.empty() ? nullptr : reinterpret_cast<SETTING_CONTEXT*>(hobs[0]);
    }

    Got Get(uint32_t id, const EFI_GUID& guid = PLATFORM_SETTING_GUID, uint32_t room = 16) {
        std::vector<uint8_t> buffer(room + 8, 0xEE);
        uint32_t size = room;
        EFI_STATUS status = SettingPpi.ReadSetting(emu.services(), id, &guid, &size, buffer.data());
        if (status == EFI_SUCCESS) {
            buffer.resize(size);
        } else {
            buffer.clear();
        }
        return {status, size, buffer};
    }
    EFI_STATUS Put(uint32_t id, std::vector<uint8_t> value,
                   const EFI_GUID& guid = PLATFORM_SETTING_GUID) {
        return SettingPpi.WriteSetting(emu.services(), id, &guid, uint32_t(value.size()),
                                       value.empty() ? nullptr : value.data());
    }
    EFI_STATUS Delete(uint32_t id, const EFI_GUID& guid = PLATFORM_SETTING_GUID) {
        return SettingPpi.WriteSetting(emu.services(), id, &guid, 0, nullptr);
    }

    // Every record of the key in HOB-list order, valid or not.
    std::vector<PENDING_SETTING*> Records(uint32_t id,
                                          const EFI_GUID& guid = PLATFORM_SETTING_GUID) {
        std::vector<PENDING_SETTING*> out;
        for (uint8_t* data : emu.foundation().FindGuidHobs(PENDING_SETTING_GUID)) {
            auto* rec = reinterpret_cast<PENDING_SETTING*>(data);
            if (rec->SettingId == id && std::memcmp(&rec->Guid, &guid, 16) == 0) {
                out.push_back(rec);
            }
        }
        return out;
    }
    std::vector<uint8_t> Value(PENDING_SETTING* rec) {
        return std::vector<uint8_t>(PendingValue(rec), PendingValue(rec) + rec->Size);
    }
    size_t FlashMaps() { return emu.platform().Count(host::AccessKind::FlashMap); }
    uint32_t NextCreateHob() { return emu.foundation().CallCount(host::Service::CreateHob) + 1; }
};

// ------------------------------------------------------------ context ----

TEST_F(SettingService, ContextChoosesTheCurrentRegion) {
    struct Case {
        const char* name;
        bool primary_present;
        uint8_t primary_state;
        bool alternate_present;
        uint8_t alternate_state;
        uint32_t store;
        uint8_t valid;
        uint8_t value; // of 0x420 as read afterwards
    } cases[] = {
        {"primary current", true, kStateCurrent, true, kStateCurrent, kPrimary, 1, 0x07},
        {"primary superseded, alternate current", true, kStateSuperseded, true, kStateCurrent,
         kAlternate, 1, 0x09},
        {"primary erased, alternate current", false, 0, true, kStateCurrent, kAlternate, 1, 0x09},
        {"neither current", true, kStateSuperseded, true, kStateSuperseded, kAlternate, 0, 0x09},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.platform().flash().Erase();
        emu.NewBoot();
        if (c.primary_present) {
            Place(kPrimary,
                  StoreImage(0x6000, c.primary_state).Add(0x420, PLATFORM_SETTING_GUID, {0x07}));
        }
        if (c.alternate_present) {
            Place(kAlternate,
                  StoreImage(0x5000, c.alternate_state).Add(0x420, PLATFORM_SETTING_GUID, {0x09}));
        }
        ASSERT_NE(Boot(), nullptr);
        SETTING_CONTEXT* context = Context();
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(GuidHobDataSize(GuidHobFromData(context)), 3096u) << "3089 rounded to 8";
        EXPECT_EQ(context->Store.Region, c.store);
        EXPECT_EQ(context->AuxStore.Region, c.store + 0x7000);
        EXPECT_EQ(context->AuxStore.Size, 0x1000u);
        EXPECT_EQ(context->Store.Size, c.store == kPrimary ? 0x6000u : 0x5000u)
            << "size from the header";
        EXPECT_EQ(context->StoreValid, c.valid);
        EXPECT_EQ(context->DefaultsMode, 0);
        EXPECT_EQ(context->Cursor.Descriptor, &context->Store);
        EXPECT_EQ(context->Defaults.SettingPpi, &SettingPpi);
        EXPECT_EQ(context->Defaults.Header,
                  reinterpret_cast<const DEFAULTS_DB_HEADER*>(BuiltinDefaultsDb));
        EXPECT_EQ(context->Defaults.State, DEFAULTS_STATE_PARSED | DEFAULTS_STATE_ITEMS);
        EXPECT_EQ(context->Defaults.Items, SettingContextItems(context));
        EXPECT_EQ(context->Defaults.ItemData,
                  reinterpret_cast<uint8_t*>(SettingContextItems(context)) + 8);
        EXPECT_EQ(context->Defaults.ItemCount, 1u);
        EXPECT_EQ(SettingContextItems(context)->DataOffset, 0);
        Got got = Get(0x420);
        EXPECT_EQ(got.status, EFI_SUCCESS);
        EXPECT_EQ(got.value, std::vector<uint8_t>{c.value});
    }
}

TEST_F(SettingService, LaterCallsFindTheSameContextAndRenewItsPointers) {
    ASSERT_NE(Boot(), nullptr);
    SETTING_CONTEXT* context = Context();
    ASSERT_NE(context, nullptr);
    const uint32_t creates = emu.foundation().CallCount(host::Service::CreateHob);
    const uint32_t high_water = context->Store.HighWater;
    context->PeiServices = nullptr;
    context->Cursor.Descriptor = nullptr;
    context->Defaults.SettingPpi = nullptr;
    context->Defaults.PeiServices = nullptr;
    EXPECT_EQ(SettingContextGet(emu.services()), context);
    EXPECT_EQ(emu.foundation().CallCount(host::Service::CreateHob), creates);
    EXPECT_EQ(context->PeiServices, emu.services());
    EXPECT_EQ(context->Cursor.Descriptor, &context->Store);
    EXPECT_EQ(context->Defaults.SettingPpi, &SettingPpi);
    EXPECT_EQ(context->Defaults.PeiServices, emu.services());
    EXPECT_EQ(context->Store.HighWater, high_water);
}

TEST_F(SettingService, WithoutTheDefaultsHobThereIsNoContextButThePpiWorks) {
    // An earlier module's layout HOB; no defaults HOB.
    NV_STORE_LAYOUT layout = {};
    layout.StoreSize = 0x7000;
    layout.StoreBase = kPrimary;
    layout.AltStoreBase = kAlternate;
    Place(kPrimary, StoreImage().Add(0x420, PLATFORM_SETTING_GUID, {0x07}));
    emu.foundation().AddGuidHob(
        NV_STORE_LAYOUT_GUID,
        std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&layout), sizeof layout));
    SettingServiceStart(nullptr, emu.services());
    EXPECT_EQ(Context(), nullptr);
    ASSERT_EQ(Ppi(), &SettingPpi);

    // The store counts as lacking every key: reads find nothing, writes are
    // recorded, a delete of a key nowhere pending finds nothing.
    EXPECT_EQ(Get(0x420).status, EFI_NOT_FOUND);
    EXPECT_EQ(Delete(0x420), EFI_NOT_FOUND);
    EXPECT_EQ(Put(0x420, {0x33}), EFI_SUCCESS);
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x33});
    EXPECT_EQ(Records(0x420)[0]->Flags, PENDING_VALID);
    EXPECT_EQ(Context(), nullptr);
}

TEST_F(SettingService, AContextWhoseFillingStoppedAnswersFromPendingRecordsOnly) {
    // Defaults HOB, but no store layout HOB: the context is made and stays
    // unfilled; the fill byte of new HOBs must not show through.
    emu.foundation().SetNewHobFill(0xA5);
    Place(kPrimary, StoreImage().Add(0x420, PLATFORM_SETTING_GUID, {0x07}));
    DefaultsPublish(emu.services());
    SettingServiceStart(nullptr, emu.services());
    SETTING_CONTEXT* context = Context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Store.Region, 0u);
    EXPECT_EQ(context->Defaults.Header, nullptr);
    EXPECT_EQ(context->Defaults.State, 0u);
    EXPECT_EQ(context->StoreValid, 0);
    EXPECT_EQ(context->DefaultsMode, 0);

    emu.platform().ClearLog();
    EXPECT_EQ(Get(0x420).status, EFI_NOT_FOUND) << "neither store nor defaults are asked";
    EXPECT_EQ(Get(0x9042).status, EFI_NOT_FOUND);
    EXPECT_EQ(FlashMaps(), 0u);
    EXPECT_EQ(Put(0x420, {0x44}), EFI_SUCCESS);
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x44});
}

TEST_F(SettingService, AStoreLayoutAbove4GiBNamesNoStore) {
    struct Case {
        const char* name;
        uint64_t store, alternate;
    } cases[] = {
        {"both regions above 4 GiB", 0x100000000ull, 0x100008000ull},
        {"primary crosses 4 GiB, alternate above", 0xFFFFC000ull, 0x100004000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.NewBoot();
        // Whatever lies at the low halves of those addresses must not be read.
        if (emu.platform().flash().Contains(uint32_t(c.store), 0x1000)) {
            Place(uint32_t(c.store), StoreImage(0x1000).Add(0x420, PLATFORM_SETTING_GUID, {0x07}));
        }
        NV_STORE_LAYOUT layout = {};
        layout.StoreSize = 0x7000;
        layout.StoreBase = c.store;
        layout.AltStoreBase = c.alternate;
        layout.AuxSize = 0x1000;
        layout.AuxBase = c.store + 0x7000;
        layout.AltAuxBase = c.store + 0xF000;
        emu.foundation().AddGuidHob(
            NV_STORE_LAYOUT_GUID,
            std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&layout), sizeof layout));
        DefaultsPublish(emu.services());
        emu.platform().ClearLog();
        SettingServiceStart(nullptr, emu.services());
        SETTING_CONTEXT* context = Context();
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->Store.Region, 0u);
        EXPECT_EQ(context->StoreValid, 0);
        Got got = Get(0x420);
        EXPECT_EQ(got.status, EFI_SUCCESS);
        EXPECT_EQ(got.value, std::vector<uint8_t>{0x01}) << "the default";
        EXPECT_EQ(Put(0x9042, {1}), EFI_SUCCESS);
        EXPECT_EQ(FlashMaps(), 0u) << "nothing walked";
    }
}

TEST_F(SettingService, ContextRetriedAfterNoHobSpace) {
    emu.foundation().FailCall(host::Service::CreateHob, 1, true);
    DefaultsPublish(emu.services()); // fails too: no defaults HOB
    emu.foundation().ClearFaults();
    PublishFlashLayout(emu.services());
    DefaultsPublish(emu.services());
    emu.foundation().FailCall(host::Service::CreateHob, NextCreateHob());
    SettingServiceStart(nullptr, emu.services());
    EXPECT_EQ(Context(), nullptr);
    EXPECT_EQ(Ppi(), &SettingPpi) << "installed all the same";
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x01}) << "the next call makes the context";
    EXPECT_NE(Context(), nullptr);
}

// The CMOS check runs while the context is being filled and reads setting
// 1869 through the PPI: that nested read must find the half-made context
// with its store already bound. Whether it found 1869 shows in what the
// check does with another module's CMOS request ("accept" is kept only
// while 1869 is found).
TEST_F(SettingService, NestedReadsDuringStartUpFindTheHalfMadeContext) {
    struct Case {
        const char* name;
        bool enable_in_store;
        uint32_t request_after;
        uint8_t defaults_mode;
    } cases[] = {
        {"1869 in the store: the request is honoured", true, CMOS_REQUEST_ACCEPT, 0},
        {"1869 nowhere: the request is dropped", false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCmosState(0x00); // neither trusted nor defaults: only the request keeps normal mode
        emu.platform().flash().Erase();
        StoreImage store;
        store.Add(0x420, PLATFORM_SETTING_GUID, {0x07});
        if (c.enable_in_store) {
            store.Add(SETTING_ID_CMOS_REQUEST_ENABLE, PLATFORM_SETTING_GUID, {0x01});
        }
        Place(kPrimary, store);
        CMOS_REQUEST request = {};
        request.BankOverride = uint32_t(uintptr_t(CmosBuiltinBanks));
        request.Request = CMOS_REQUEST_ACCEPT;
        auto* hob = static_cast<CMOS_REQUEST*>(emu.foundation().AddGuidHob(
            CMOS_REQUEST_GUID,
            std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&request), sizeof request)));

        ASSERT_NE(Boot(), nullptr);
        EXPECT_EQ(emu.foundation().FindGuidHobs(SETTING_CONTEXT_GUID).size(), 1u)
            << "no second context";
        EXPECT_EQ(hob->Request, c.request_after);
        ASSERT_NE(Context(), nullptr);
        EXPECT_EQ(Context()->DefaultsMode, c.defaults_mode);
        EXPECT_EQ(Records(SETTING_ID_DEFAULTS_MODE, DEFAULTS_MODE_GUID).size(),
                  size_t(c.defaults_mode));
    }
}

// The start-up check decides the mode: a trusted CMOS keeps the store's
// value of 0x420, CMOS holding no trusted state brings the default 0x01.
TEST_F(SettingService, ModeDecidedAtStartUpOnTheEmulatedBoard) {
    struct Case {
        const char* name;
        uint8_t cmos_state;
        uint8_t defaults_mode;
        uint8_t value;
    } cases[] = {
        {"trusted CMOS: normal mode", CMOS_STATE_TRUSTED, 0, 0x07},
        {"CMOS in defaults state: defaults mode", CMOS_STATE_DEFAULTS, 1, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetCmosState(c.cmos_state);
        Place(kPrimary, StoreImage().Add(0x420, PLATFORM_SETTING_GUID, {0x07}));
        const SETTING_PPI* ppi = Boot();
        ASSERT_NE(ppi, nullptr);
        ASSERT_NE(Context(), nullptr);
        EXPECT_EQ(Context()->DefaultsMode, c.defaults_mode);
        uint8_t value = 0;
        uint32_t size = 1;
        EXPECT_EQ(ppi->ReadSetting(emu.services(), 0x420, &PLATFORM_SETTING_GUID, &size, &value),
                  EFI_SUCCESS);
        EXPECT_EQ(value, c.value);
        if (c.defaults_mode) {
            auto mode = Records(SETTING_ID_DEFAULTS_MODE, DEFAULTS_MODE_GUID);
            ASSERT_EQ(mode.size(), 1u);
            EXPECT_EQ(Value(mode[0]), std::vector<uint8_t>{1});
        }
    }
}

// ---------------------------------------------------------- precedence ----

TEST_F(SettingService, PrecedenceSourceBySource) {
    Place(kPrimary, StoreImage()
                        .Add(0x420, PLATFORM_SETTING_GUID, {0x07})
                        .Add(0x430, kOtherGuid, {0x55})
                        .Add(0x1234, PLATFORM_SETTING_GUID,
                             {0xFE, 0xFF, 0xFF, 0xFF})); // packed: one cell, value 1
    ASSERT_NE(Boot(), nullptr);
    struct Case {
        const char* name;
        uint32_t id;
        const EFI_GUID* guid;
        EFI_STATUS status;
        std::vector<uint8_t> value;
    } cases[] = {
        {"store before defaults", 0x420, &PLATFORM_SETTING_GUID, EFI_SUCCESS, {0x07}},
        {"defaults when the store lacks it", 0x430, &PLATFORM_SETTING_GUID, EFI_SUCCESS, {0x01}},
        {"store only, other GUID", 0x430, &kOtherGuid, EFI_SUCCESS, {0x55}},
        {"nowhere", 0x410, &PLATFORM_SETTING_GUID, EFI_NOT_FOUND, {}},
        {"packed boolean stored as 4 bytes", 0x1234, &PLATFORM_SETTING_GUID, EFI_SUCCESS, {0x01}},
    };
    for (const Case& c : cases) {
        Got got = Get(c.id, *c.guid);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.value, c.value) << c.name;
        if (c.status == EFI_NOT_FOUND) {
            EXPECT_EQ(got.size, 16u) << c.name << ": size untouched";
        }
    }
    // A CMOS-mapped key comes from CMOS alone (0x79 also has a default and
    // could be in the store), and bit 13 does not make a mapped key
    // write-once.
    const CMOS_FIELD* row = CmosFindField(emu.services(), 0x79, &PLATFORM_SETTING_GUID);
    ASSERT_NE(row, nullptr);
    CmosWriteField(emu.services(), CmosGetBanks(emu.services()), row, 0x03);
    EXPECT_EQ(Get(0x79).value, std::vector<uint8_t>{0x03});
    if (CmosFindField(emu.services(), 0x24DA, &PLATFORM_SETTING_GUID) != nullptr) {
        EXPECT_EQ(Put(0x24DA, {0x01}), EFI_SUCCESS);
        EXPECT_EQ(Put(0x24DA, {0x00}), EFI_SUCCESS);
        EXPECT_TRUE(Records(0x24DA).empty());
    } else {
        ADD_FAILURE() << "0x24DA is not CMOS-mapped";
    }
    EXPECT_TRUE(Records(0x79).empty());

    // A pending record hides both the store and the defaults.
    EXPECT_EQ(Put(0x420, {0x33}), EFI_SUCCESS);
    EXPECT_EQ(Put(0x430, {0x34}), EFI_SUCCESS);
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x33});
    EXPECT_EQ(Get(0x430).value, std::vector<uint8_t>{0x34});
    EXPECT_EQ(Records(0x420)[0]->Flags, PENDING_VALID | PENDING_HAD_VALUE);
    EXPECT_EQ(Records(0x430)[0]->Flags, PENDING_VALID) << "the defaults do not count as a value";
}

// One walk over the HOB list finds a key's map row, pending record and the
// context; the sources still decide in that order wherever their HOBs lie.
TEST_F(SettingService, MapRowsDecideWhereverTheirHobLies) {
    Place(kPrimary, StoreImage().Add(0x420, PLATFORM_SETTING_GUID, {0x07}));
    ASSERT_NE(Boot(), nullptr);
    static const CMOS_FIELD platform_rows[] = {{0x420, 0, 0x40, 0xFF, 0}, {}};
    static const CMOS_FIELD other_rows[] = {{0x430, 0, 0x41, 0xFF, 0}, {}};
    const CMOS_BANK* banks = CmosGetBanks(emu.services());
    CmosWriteField(emu.services(), banks, &platform_rows[0], 0x5C);
    CmosWriteField(emu.services(), banks, &other_rows[0], 0x6D);

    // HOBs too short for what is read from them are passed by: a map that
    // ends in the middle of its rows' address, a record of 0x420 that ends
    // before its Size.
    CMOS_MAP map{};
    map.Namespace = PLATFORM_SETTING_GUID;
    map.Rows = uint64_t(uintptr_t(platform_rows));
    const auto* map_bytes = reinterpret_cast<const uint8_t*>(&map);
    emu.foundation().AddGuidHobExact(CMOS_MAP_GUID, {map_bytes, sizeof map - 4});
    PENDING_SETTING rec{};
    rec.Flags = PENDING_VALID;
    rec.Guid = PLATFORM_SETTING_GUID;
    rec.SettingId = 0x420;
    emu.foundation().AddGuidHobExact(PENDING_SETTING_GUID,
                                     {reinterpret_cast<const uint8_t*>(&rec), sizeof rec - 4});
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x07}) << "the store";
    ASSERT_EQ(Put(0x420, {0x33}), EFI_SUCCESS);
    ASSERT_EQ(Put(0x430, {0x34}), EFI_SUCCESS);
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x33});

    // Whole maps of another module, behind the pending records: the
    // platform one takes 0x420; a row of 0x430 in another namespace takes
    // nothing from the platform's 0x430.
    emu.foundation().AddGuidHob(CMOS_MAP_GUID, {map_bytes, sizeof map});
    map.Namespace = SETUP_GUID;
    map.Rows = uint64_t(uintptr_t(other_rows));
    emu.foundation().AddGuidHob(CMOS_MAP_GUID, {map_bytes, sizeof map});
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x5C}) << "the row, not the record";
    EXPECT_EQ(Put(0x420, {0x42}), EFI_SUCCESS);
    EXPECT_EQ(CmosReadField(emu.services(), banks, &platform_rows[0]), 0x42);
    EXPECT_EQ(Value(Records(0x420).back()), std::vector<uint8_t>{0x33}) << "the record untouched";
    EXPECT_EQ(Get(0x430).value, std::vector<uint8_t>{0x34});
    EXPECT_EQ(Get(0x430, SETUP_GUID).value, std::vector<uint8_t>{0x6D});
}

TEST_F(SettingService, ArgumentsAndBufferSizes) {
    Place(kPrimary, StoreImage().Add(0x6DC, PLATFORM_SETTING_GUID, {0x11, 0x22, 0x33}));
    ASSERT_NE(Boot(), nullptr);
    const size_t records = emu.foundation().FindGuidHobs(PENDING_SETTING_GUID).size();
    uint32_t size = 0;
    EXPECT_EQ(SettingPpi.ReadSetting(emu.services(), 0x420, &PLATFORM_SETTING_GUID, &size, nullptr),
              EFI_INVALID_PARAMETER)
        << "a null buffer is refused even for a size query";
    uint8_t b = 0;
    EXPECT_EQ(SettingPpi.ReadSetting(emu.services(), 0x420, nullptr, &size, &b),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(SettingPpi.ReadSetting(emu.services(), 0x420, &PLATFORM_SETTING_GUID, nullptr, &b),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(SettingPpi.WriteSetting(emu.services(), 0x420, &PLATFORM_SETTING_GUID, 1, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(SettingPpi.WriteSetting(emu.services(), 0x420, nullptr, 1, &b),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(emu.foundation().FindGuidHobs(PENDING_SETTING_GUID).size(), records);

    Got got = Get(0x6DC, PLATFORM_SETTING_GUID, 2);
    EXPECT_EQ(got.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(got.size, 3u);
    EXPECT_EQ(Put(0x6DC, {1, 2, 3, 4}), EFI_SUCCESS);
    got = Get(0x6DC, PLATFORM_SETTING_GUID, 3);
    EXPECT_EQ(got.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(got.size, 4u);
}

// ------------------------------------------------------ pending records ----

TEST_F(SettingService, DeleteNeedsAValueInTheStoreOrAPendingOne) {
    Place(kPrimary, StoreImage().Add(0x420, PLATFORM_SETTING_GUID, {0x07}));
    ASSERT_NE(Boot(), nullptr);

    // 0x430 has a default but is neither pending nor stored.
    EXPECT_EQ(Delete(0x430), EFI_NOT_FOUND);
    EXPECT_TRUE(Records(0x430).empty());

    EXPECT_EQ(Delete(0x420), EFI_SUCCESS);
    auto records = Records(0x420);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Flags, PENDING_VALID | PENDING_DELETED | PENDING_HAD_VALUE);
    EXPECT_EQ(records[0]->Size, 0u);
    EXPECT_EQ(Get(0x420).status, EFI_NOT_FOUND) << "neither the store nor the default";
    EXPECT_EQ(Delete(0x420), EFI_NOT_FOUND);

    // A value brings it back (in a new record: the deletion has no room);
    // a delete of a written value marks it again.
    EXPECT_EQ(Put(0x420, {0x42}), EFI_SUCCESS);
    records = Records(0x420);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->Flags, PENDING_DELETED | PENDING_HAD_VALUE);
    EXPECT_EQ(records[1]->Flags, PENDING_VALID | PENDING_HAD_VALUE);
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x42});
    EXPECT_EQ(Delete(0x420), EFI_SUCCESS);
    EXPECT_EQ(Get(0x420).status, EFI_NOT_FOUND);
    EXPECT_EQ(Records(0x420).size(), 2u);
    EXPECT_EQ(records[1]->Flags, PENDING_VALID | PENDING_DELETED | PENDING_HAD_VALUE);
}

TEST_F(SettingService, ShorterValueReusesTheRecordLongerOneReplacesIt) {
    ASSERT_NE(Boot(), nullptr);
    EXPECT_EQ(Put(0x700, {1, 2, 3, 4}), EFI_SUCCESS);
    EXPECT_EQ(Put(0x700, {5, 6}), EFI_SUCCESS);
    auto records = Records(0x700);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Capacity, 4u);
    EXPECT_EQ(records[0]->Size, 2u);
    Got got = Get(0x700, PLATFORM_SETTING_GUID, 4);
    EXPECT_EQ(got.value, (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(got.size, 2u);

    // Now from a stored key, so that the first record has PENDING_HAD_VALUE.
    emu.NewBoot();
    Place(kPrimary, StoreImage().Add(0x701, PLATFORM_SETTING_GUID, {9}));
    ASSERT_NE(Boot(), nullptr);
    EXPECT_EQ(Put(0x701, {1, 2}), EFI_SUCCESS);
    EXPECT_EQ(Put(0x701, {3, 4, 5, 6}), EFI_SUCCESS);
    records = Records(0x701);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->Flags, PENDING_HAD_VALUE) << "replaced: no longer valid";
    EXPECT_EQ(Value(records[0]), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(records[1]->Flags, PENDING_VALID | PENDING_HAD_VALUE);
    EXPECT_EQ(records[1]->Capacity, 4u);
    EXPECT_EQ(Get(0x701).value, (std::vector<uint8_t>{3, 4, 5, 6}));
}

TEST_F(SettingService, ReadCacheOfTheTwoCachedIds) {
    Place(kPrimary, StoreImage()
                        .Add(0x501, PLATFORM_SETTING_GUID, {0xAB, 0xCD})
                        .Add(0x9042, kOtherGuid, {1, 2, 3, 4}));
    ASSERT_NE(Boot(), nullptr);

    // Cached hit: later reads come from the record, even once the store changed.
    Got got = Get(0x501);
    EXPECT_EQ(got.value, (std::vector<uint8_t>{0xAB, 0xCD}));
    auto records = Records(0x501);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Flags, PENDING_VALID | PENDING_HAD_VALUE | PENDING_FROM_READ);
    EXPECT_EQ(records[0]->Capacity, 2u);
    Place(kPrimary, StoreImage().Add(0x501, PLATFORM_SETTING_GUID, {0x11, 0x11}));
    EXPECT_EQ(Get(0x501).value, (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(Records(0x501).size(), 1u);

    // Cached miss: the record keeps the caller's room and answers "not found"
    // without the store being walked again.
    got = Get(0x9042, PLATFORM_SETTING_GUID, 16);
    EXPECT_EQ(got.status, EFI_NOT_FOUND);
    records = Records(0x9042);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Flags, PENDING_VALID | PENDING_FROM_READ | PENDING_READ_MISS);
    EXPECT_EQ(records[0]->Capacity, 16u);
    emu.platform().ClearLog();
    EXPECT_EQ(Get(0x9042).status, EFI_NOT_FOUND);
    EXPECT_EQ(FlashMaps(), 0u);
    EXPECT_EQ(Put(0x9042, {7, 8}), EFI_SUCCESS);
    EXPECT_EQ(records[0]->Flags, PENDING_VALID | PENDING_READ_MISS);
    EXPECT_EQ(Get(0x9042).value, (std::vector<uint8_t>{7, 8}));

    // Too small a buffer: no record.
    got = Get(0x9042, kOtherGuid, 2);
    EXPECT_EQ(got.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(got.size, 4u);
    EXPECT_TRUE(Records(0x9042, kOtherGuid).empty());

    // Other ids leave nothing behind.
    EXPECT_EQ(Get(0x420).status, EFI_SUCCESS);
    EXPECT_EQ(Get(0x502).status, EFI_NOT_FOUND);
    EXPECT_TRUE(Records(0x420).empty());
    EXPECT_TRUE(Records(0x502).empty());
}

TEST_F(SettingService, WriteOnceKeys) {
    Place(kPrimary, StoreImage().Add(0x2509, PLATFORM_SETTING_GUID, {0x00}));
    ASSERT_NE(Boot(), nullptr);
    // 0x2504: absent from the store.
    EXPECT_EQ(Delete(0x2504), EFI_ACCESS_DENIED);
    EXPECT_EQ(Put(0x2504, {0x05}), EFI_SUCCESS);
    EXPECT_EQ(Put(0x2504, {0x06}), EFI_ACCESS_DENIED);
    EXPECT_EQ(Delete(0x2504), EFI_ACCESS_DENIED);
    EXPECT_EQ(Get(0x2504).value, std::vector<uint8_t>{0x05});
    EXPECT_EQ(Records(0x2504).size(), 1u);
    // 0x2509: in the store, so no value may be given.
    EXPECT_EQ(Put(0x2509, {0x01}), EFI_ACCESS_DENIED);
    EXPECT_EQ(Delete(0x2509), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Records(0x2509).empty());
    // Bit 13 only: 0x6xxx is write-once too, 0x4xxx is not.
    EXPECT_EQ(Put(0x6001, {1}), EFI_SUCCESS);
    EXPECT_EQ(Put(0x6001, {2}), EFI_ACCESS_DENIED);
    EXPECT_EQ(Put(0x4001, {1}), EFI_SUCCESS);
    EXPECT_EQ(Put(0x4001, {2}), EFI_SUCCESS);
}

// --------------------------------------------------------- defaults mode ----

TEST_F(SettingService, DefaultsModeAsksTheDefaultsFirst) {
    Place(kPrimary, StoreImage()
                        .Add(0x420, PLATFORM_SETTING_GUID, {0x07})
                        .Add(0x26AE, PLATFORM_SETTING_GUID, {0x99})
                        .Add(0x6C9, PLATFORM_SETTING_GUID, {1, 2, 3, 4})
                        .Add(0x410, PLATFORM_SETTING_GUID, {0x10}));
    ASSERT_NE(Boot(), nullptr);
    SETTING_CONTEXT* context = Context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x07}) << "normal mode: the store";
    EXPECT_TRUE(Records(SETTING_ID_DEFAULTS_MODE, DEFAULTS_MODE_GUID).empty());

    SettingContextItems(context)->EntryIndex |= 0xE000;
    EnterDefaultsMode(emu.services(), context);
    EXPECT_EQ(context->DefaultsMode, 1);
    EXPECT_EQ(SettingContextItems(context)->EntryIndex, 2) << "item flags cleared";
    auto mode = Records(SETTING_ID_DEFAULTS_MODE, DEFAULTS_MODE_GUID);
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(Value(mode[0]), std::vector<uint8_t>{1});

    struct Case {
        const char* name;
        uint32_t id;
        uint32_t room;
        EFI_STATUS status;
        uint32_t size;
        std::vector<uint8_t> value;
    } cases[] = {
        {"default before the store", 0x420, 4, EFI_SUCCESS, 1, {0x01}},
        {"no default: the store", 0x410, 4, EFI_SUCCESS, 1, {0x10}},
        {"default too large: the store's value fits", 0x26AE, 1, EFI_SUCCESS, 1, {0x99}},
        {"default too large, store lacks it: the default's size",
         0x6DC,
         1,
         EFI_BUFFER_TOO_SMALL,
         2,
         {}},
        {"default fits", 0x6DC, 2, EFI_SUCCESS, 2, {0x04, 0x00}},
    };
    for (const Case& c : cases) {
        Got got = Get(c.id, PLATFORM_SETTING_GUID, c.room);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.size, c.size) << c.name;
        EXPECT_EQ(got.value, c.value) << c.name;
    }
    // The default (32 bytes) does not fit, and neither does the stored value
    // (4 bytes): the store's size comes back and the 2-byte buffer is not
    // overrun.
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t size = 2;
    EXPECT_EQ(SettingPpi.ReadSetting(emu.services(), 0x6C9, &PLATFORM_SETTING_GUID, &size, buffer),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    for (uint8_t b : buffer) {
        EXPECT_EQ(b, 0xEE);
    }

    // Pending records still come first.
    EXPECT_EQ(Put(0x420, {0x22}), EFI_SUCCESS);
    EXPECT_EQ(Get(0x420).value, std::vector<uint8_t>{0x22});
}

// -------------------------------------------------- sizes and HOB space ----

TEST_F(SettingService, ValuesTooLargeForARecordAreRefused) {
    ASSERT_NE(Boot(), nullptr);
    std::vector<uint8_t> big(PENDING_MAX_CAPACITY + 1, 0x5A);
    const size_t hobs = emu.foundation().Hobs().size();
    EXPECT_EQ(Put(0x700, big), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(Put(0x700, {1}), EFI_SUCCESS);
    EXPECT_EQ(Put(0x700, big), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(Get(0x700).value, std::vector<uint8_t>{1}) << "the record is unchanged";
    EXPECT_EQ(emu.foundation().Hobs().size(), hobs + 1);

    // The read cache makes no record for such a room and returns the read's status.
    std::vector<uint8_t> room(70000);
    uint32_t size = uint32_t(room.size());
    EXPECT_EQ(
        SettingPpi.ReadSetting(emu.services(), 0x9042, &PLATFORM_SETTING_GUID, &size, room.data()),
        EFI_NOT_FOUND);
    EXPECT_TRUE(Records(0x9042).empty());
    EXPECT_EQ(
        PendingCreate(emu.services(), 0x700, &PLATFORM_SETTING_GUID, PENDING_MAX_CAPACITY + 1),
        nullptr);
}

TEST_F(SettingService, NoHobSpaceLosesNothing) {
    Place(kPrimary, StoreImage().Add(0x501, PLATFORM_SETTING_GUID, {0xAB}));
    ASSERT_NE(Boot(), nullptr);
    EXPECT_EQ(Put(0x700, {1, 2}), EFI_SUCCESS);

    emu.foundation().FailCall(host::Service::CreateHob, NextCreateHob(), true);
    // Replacing by a larger value: the old record stays valid with its value.
    EXPECT_EQ(Put(0x700, {3, 4, 5, 6}), EFI_OUT_OF_RESOURCES);
    auto records = Records(0x700);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Flags, PENDING_VALID);
    EXPECT_EQ(Get(0x700).value, (std::vector<uint8_t>{1, 2}));
    // A value that fits still goes in place.
    EXPECT_EQ(Put(0x700, {9}), EFI_SUCCESS);
    EXPECT_EQ(Get(0x700).value, std::vector<uint8_t>{9});
    // A first write and a cached read have no record to write.
    EXPECT_EQ(Put(0x701, {1}), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Records(0x701).empty());
    EXPECT_EQ(Get(0x501).status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Records(0x501).empty());

    emu.foundation().ClearFaults();
    EXPECT_EQ(Get(0x501).value, std::vector<uint8_t>{0xAB});
}

} // namespace
