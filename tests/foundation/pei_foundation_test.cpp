// The emulated PEI Foundation behaves as the module relies on: dispatch after
// the installing module returns, instance order, HOB length rounding and the
// moving end of the list, pool HOBs between GUID HOBs, and fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/guids.h"
#include "host/boot.h"

namespace {

// GUIDs that the PPI and notification tests install and watch.
constexpr EFI_GUID kGuidA = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr EFI_GUID kGuidB = MakeGuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// A notification that logs each (descriptor, PPI) pair it is called with, so a test can check
// which notification ran, for which PPI and in what order.
struct Recorder {
    // Static, so it outlives each fixture; SetUp clears it before every test.
    static inline std::vector<std::pair<const void*, const void*>> calls; // (descriptor, ppi)
    static EFI_STATUS EFIAPI Notify(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR* d, void* ppi) {
        calls.push_back({d, ppi});
        return EFI_SUCCESS;
    }
};

// gtest builds a fresh fixture for each test, so every test starts from a new Emulator with its
// own HOB list and PPI database.
class FoundationTest : public ::testing::Test {
  protected:
    void SetUp() override { Recorder::calls.clear(); }
    host::Emulator emu;
    host::PeiFoundation& pei() { return emu.foundation(); }
};

TEST_F(FoundationTest, ServicesPointerSitsBelowTheIdtBase) {
    uint32_t base = emu.platform().idt_base();
    uint32_t stored;
    // Reads the 32-bit word just below the IDT base, which must hold the address of the services
    // table.
    std::memcpy(&stored, reinterpret_cast<void*>(uintptr_t(base - 4)), 4);
    EXPECT_EQ(stored, uint32_t(uintptr_t(emu.services())));
    // The table's header reports its own size.
    EXPECT_EQ((*emu.services())->Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));
}

TEST_F(FoundationTest, HobListStartsWithPhitAndCreateHobAppendsBeforeTheEnd) {
    auto hobs = pei().Hobs();
    ASSERT_FALSE(hobs.empty());
    // The handoff (PHIT) HOB heads the list.
    EXPECT_EQ(hobs.front()->HobType, EFI_HOB_TYPE_HANDOFF);
    size_t before = hobs.size();

    // Lengths are rounded up to a multiple of 8, so 25 becomes 32. 0xFFF9 would round to 0x10000,
    // which does not fit HobLength's 16 bits, so both it and 0xFFFF are refused.
    struct Case {
        const char* name;
        uint16_t length;
        EFI_STATUS status;
        uint16_t stored;
    } cases[] = {
        {"already a multiple of 8", 32, EFI_SUCCESS, 32},
        {"rounded up", 25, EFI_SUCCESS, 32},
        {"largest accepted", 0xFFF8, EFI_SUCCESS, 0xFFF8},
        {"would wrap when rounded", 0xFFF9, EFI_INVALID_PARAMETER, 0},
        {"largest 16-bit value", 0xFFFF, EFI_INVALID_PARAMETER, 0},
    };
    size_t made = 0;
    for (const Case& c : cases) {
        void* hob = nullptr;
        EXPECT_EQ(pei().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, c.length, &hob), c.status) << c.name;
        if (c.status == EFI_SUCCESS) {
            ++made;
            auto* h = static_cast<EFI_HOB_GENERIC_HEADER*>(hob);
            EXPECT_EQ(h->HobLength, c.stored) << c.name;
            // The end-of-list HOB follows the newest HOB.
            auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<uint8_t*>(hob) +
                                                                  h->HobLength);
            // The end HOB sits at the new HOB's address plus its stored length, so it moves each
            // time a HOB is added.
            EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST) << c.name;
        }
    }
    // Refused lengths add no HOB.
    EXPECT_EQ(pei().Hobs().size(), before + made);
}

TEST_F(FoundationTest, HobSpaceRunsOut) {
    // With 64 bytes left, a 64-byte HOB fits exactly. After it, even 8 bytes fails, and so does a
    // 4-byte pool, since pool comes from the same space.
    pei().SetHobSpaceLeft(64);
    void* hob = nullptr;
    EXPECT_EQ(pei().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 64, &hob), EFI_SUCCESS);
    EXPECT_EQ(pei().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 8, &hob), EFI_OUT_OF_RESOURCES);
    void* pool = nullptr;
    EXPECT_EQ(pei().AllocatePool(4, &pool), EFI_OUT_OF_RESOURCES);
}

TEST_F(FoundationTest, PoolIsCarvedFromTheHobListWithTheSameLimit) {
    void* pool = nullptr;
    ASSERT_EQ(pei().AllocatePool(12, &pool), EFI_SUCCESS);
    // A pool block sits right behind an 8-byte HOB header.
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<uint8_t*>(pool) - 8);
    EXPECT_EQ(h->HobType, EFI_HOB_TYPE_MEMORY_POOL);
    // 12 data bytes plus the 8-byte header is 20, which is rounded up to 24.
    EXPECT_EQ(h->HobLength, 24);
    // 0xFFF0 + 8 = 0xFFF8 is the largest HOB length; 0xFFF8 + 8 = 0x10000 no longer fits 16 bits.
    EXPECT_EQ(pei().AllocatePool(0xFFF0, &pool), EFI_SUCCESS);
    EXPECT_EQ(pei().AllocatePool(0xFFF8, &pool), EFI_OUT_OF_RESOURCES);
}

TEST_F(FoundationTest, LocatePpiCountsInstancesInInstallOrder) {
    static const int first = 1, second = 2;
    // Instance numbers count only the descriptors of the asked GUID. list[0] is instance 0 of A
    // and list[2] is instance 1; the B entry between them is not counted.
    static const EFI_PEI_PPI_DESCRIPTOR list[] = {
        {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &first},
        {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidB, nullptr},
        {PPI_FLAGS_LAST, &kGuidA, &second},
    };
    ASSERT_EQ(pei().InstallPpi(list), EFI_SUCCESS);
    void* ppi = nullptr;
    EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
    ASSERT_EQ(pei().LocatePpi(&kGuidA, 0, &d, &ppi), EFI_SUCCESS);
    EXPECT_EQ(ppi, &first);
    // The descriptor handed back is the installed one itself.
    EXPECT_EQ(d, &list[0]);
    // A null descriptor pointer is accepted when only the PPI is wanted.
    ASSERT_EQ(pei().LocatePpi(&kGuidA, 1, nullptr, &ppi), EFI_SUCCESS);
    EXPECT_EQ(ppi, &second);
    // Asking for an instance past the last one gives EFI_NOT_FOUND.
    EXPECT_EQ(pei().LocatePpi(&kGuidA, 2, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST_F(FoundationTest, ListsWithABadFlagAreRolledBackWhole) {
    // The second entry ends the list without the PPI flag, so the whole list is refused and the
    // valid first entry is not kept either.
    static const EFI_PEI_PPI_DESCRIPTOR ppis[] = {
        {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, nullptr},
        {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, nullptr}, // PPI flag missing
    };
    EXPECT_EQ(pei().InstallPpi(ppis), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(pei().ppis().empty());

    // A notification list whose last entry also carries the PPI flag is refused the same way,
    // leaving no notification registered.
    static const EFI_PEI_NOTIFY_DESCRIPTOR notes[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &kGuidA, Recorder::Notify},
        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
         Recorder::Notify},
    };
    EXPECT_EQ(pei().NotifyPpi(notes), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(pei().notifications().empty());
}

TEST_F(FoundationTest, ReInstallReplacesInPlaceAndKeepsInstanceNumbers) {
    static const int old_value = 1, new_value = 2, other = 3;
    static const EFI_PEI_PPI_DESCRIPTOR old_ppi[] = {{PPI_FLAGS_LAST, &kGuidA, &old_value}};
    static const EFI_PEI_PPI_DESCRIPTOR second[] = {{PPI_FLAGS_LAST, &kGuidA, &other}};
    // ReInstall matches the descriptor, not the GUID: the second ReInstall below fails even though
    // `second` still installs GUID A.
    static const EFI_PEI_PPI_DESCRIPTOR new_ppi[] = {{PPI_FLAGS_LAST, &kGuidA, &new_value}};
    pei().InstallPpi(old_ppi);
    pei().InstallPpi(second);
    // The replacement keeps its position: instance 0 becomes new_value and instance 1 stays other.
    ASSERT_EQ(pei().ReInstallPpi(old_ppi, new_ppi), EFI_SUCCESS);
    void* ppi = nullptr;
    pei().LocatePpi(&kGuidA, 0, nullptr, &ppi);
    EXPECT_EQ(ppi, &new_value);
    pei().LocatePpi(&kGuidA, 1, nullptr, &ppi);
    EXPECT_EQ(ppi, &other);
    // The old descriptor is gone: reinstalling it again finds nothing.
    EXPECT_EQ(pei().ReInstallPpi(old_ppi, new_ppi), EFI_NOT_FOUND);
}

// A module that registers a dispatch notification and installs the awaited
// PPI during its entry point: the callback must not run before it returns.
struct DispatchProbe {
    // Set at the end of Entry; Notify records whether it ever ran while this was still false.
    static inline bool returned = false;
    static inline bool ran_before_return = false;
    static inline int runs = 0;
    static EFI_STATUS EFIAPI Notify(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
        ran_before_return = ran_before_return || !returned;
        ++runs;
        return EFI_SUCCESS;
    }
    static constexpr EFI_PEI_NOTIFY_DESCRIPTOR kNotify[] = {
        {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidA, Notify}};
    static constexpr EFI_PEI_PPI_DESCRIPTOR kPpi[] = {{PPI_FLAGS_LAST, &kGuidA, nullptr}};
    // Registers the notification first and then installs the PPI it waits for, both from inside
    // the entry point.
    static EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE, PEI_SERVICES s) {
        (*s)->NotifyPpi(s, kNotify);
        (*s)->InstallPpi(s, kPpi);
        returned = true;
        return EFI_SUCCESS;
    }
};

TEST_F(FoundationTest, DispatchNotificationsRunOnlyAfterTheModuleReturns) {
    // The notification runs once within RunModule, but only after Entry has set returned.
    pei().RunModule(&DispatchProbe::Entry);
    EXPECT_FALSE(DispatchProbe::ran_before_return);
    EXPECT_EQ(DispatchProbe::runs, 1);
    // Dispatching again finds nothing new.
    pei().Dispatch();
    // A notification and a PPI already paired are not paired again.
    EXPECT_EQ(DispatchProbe::runs, 1);
}

TEST_F(FoundationTest, DispatchPairsEveryNotificationWithEveryMatchingPpi) {
    static const EFI_PEI_PPI_DESCRIPTOR early[] = {{PPI_FLAGS_LAST, &kGuidA, nullptr}};
    static const EFI_PEI_NOTIFY_DESCRIPTOR note[] = {
        {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidA, Recorder::Notify}};
    static const EFI_PEI_PPI_DESCRIPTOR later[] = {{PPI_FLAGS_LAST, &kGuidA, &later}};
    static const EFI_PEI_PPI_DESCRIPTOR unrelated[] = {{PPI_FLAGS_LAST, &kGuidB, nullptr}};
    // The PPI comes from a module that ran earlier, before the notification existed.
    pei().InstallFromEarlierModule(early);
    pei().NotifyPpi(note); // registered after its PPI was installed: still runs
    EXPECT_TRUE(Recorder::calls.empty()) << "a dispatch notification ran outside the dispatcher";
    pei().Dispatch();
    // Dispatch pairs the late notification with the earlier PPI.
    ASSERT_EQ(Recorder::calls.size(), 1u);
    pei().InstallFromLaterModule(unrelated);
    // InstallFromLaterModule runs the notification with no explicit Dispatch. The B PPI matches
    // nothing, and the A PPI adds the second call.
    pei().InstallFromLaterModule(later);
    ASSERT_EQ(Recorder::calls.size(), 2u);
    // later's Ppi field points at the list itself, which only gives a distinct pointer to check.
    EXPECT_EQ(Recorder::calls[1].second, &later);
}

TEST_F(FoundationTest, CallbackNotificationsRunFromWithinInstallPpi) {
    static const EFI_PEI_NOTIFY_DESCRIPTOR note[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
         Recorder::Notify}};
    static const EFI_PEI_PPI_DESCRIPTOR ppi[] = {{PPI_FLAGS_LAST, &kGuidB, nullptr}};
    pei().NotifyPpi(note);
    pei().InstallPpi(ppi);
    // The callback ran inside InstallPpi, with no Dispatch.
    EXPECT_EQ(Recorder::calls.size(), 1u);
}

TEST_F(FoundationTest, ReInstallRunsCallbacksForTheReinstalledPpiOnly) {
    static const int old_value = 1, new_value = 2;
    static const EFI_PEI_NOTIFY_DESCRIPTOR notes[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kGuidA, Recorder::Notify},
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
         Recorder::Notify}};
    static const EFI_PEI_PPI_DESCRIPTOR old_ppi[] = {{PPI_FLAGS_LAST, &kGuidA, &old_value}};
    static const EFI_PEI_PPI_DESCRIPTOR later[] = {{PPI_FLAGS_LAST, &kGuidB, nullptr}};
    static const EFI_PEI_PPI_DESCRIPTOR new_ppi[] = {{PPI_FLAGS_LAST, &kGuidA, &new_value}};
    pei().NotifyPpi(notes);
    pei().InstallPpi(old_ppi);
    pei().InstallPpi(later);
    // One call came for each PPI as it was installed.
    ASSERT_EQ(Recorder::calls.size(), 2u);
    Recorder::calls.clear();

    // Only the entry that was replaced counts as newly installed; a PPI
    // installed after it is not announced a second time.
    ASSERT_EQ(pei().ReInstallPpi(old_ppi, new_ppi), EFI_SUCCESS);
    // Only the callback on A runs, with the new PPI; B's callback is not repeated.
    ASSERT_EQ(Recorder::calls.size(), 1u);
    EXPECT_EQ(Recorder::calls[0].first, &notes[0]);
    EXPECT_EQ(Recorder::calls[0].second, &new_value);
}

// A callback that installs a PPI of its own: the nested install announces
// that PPI, and the outer install does not announce it a second time.
struct NestedInstall {
    static inline int runs_b = 0;
    static constexpr EFI_PEI_PPI_DESCRIPTOR kB[] = {{PPI_FLAGS_LAST, &kGuidB, nullptr}};
    // Installs B from inside A's callback, nesting a second InstallPpi within the first.
    static EFI_STATUS EFIAPI OnA(PEI_SERVICES s, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
        return (*s)->InstallPpi(s, kB);
    }
    static EFI_STATUS EFIAPI OnB(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
        ++runs_b;
        return EFI_SUCCESS;
    }
};

TEST_F(FoundationTest, CallbackThatInstallsAPpiAnnouncesItOnce) {
    static const EFI_PEI_NOTIFY_DESCRIPTOR notes[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kGuidA, NestedInstall::OnA},
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
         NestedInstall::OnB}};
    static const EFI_PEI_PPI_DESCRIPTOR a[] = {{PPI_FLAGS_LAST, &kGuidA, nullptr}};
    pei().NotifyPpi(notes);
    ASSERT_EQ(pei().InstallPpi(a), EFI_SUCCESS);
    // B is installed once and its callback runs once, from the nested install only.
    EXPECT_EQ(pei().FindPpis(kGuidB).size(), 1u);
    EXPECT_EQ(NestedInstall::runs_b, 1);
}

TEST_F(FoundationTest, FaultInjectionFailsTheNthCallOrEveryOneFromIt) {
    struct Case {
        const char* name;
        uint32_t nth;
        bool and_after;
        std::vector<bool> fails; // calls 1..5
    } cases[] = {
        {"only the second", 2, false, {false, true, false, false, false}},
        {"from the fourth on", 4, true, {false, false, false, true, true}},
    };
    for (const Case& c : cases) {
        // NewBoot gives a fresh Foundation for each case, so call counts start again at 1.
        host::PeiFoundation& f = emu.NewBoot();
        // Fails the nth CreateHob call, and with and_after every call from that one on.
        f.FailCall(host::Service::CreateHob, c.nth, c.and_after);
        for (size_t i = 0; i < c.fails.size(); ++i) {
            void* hob = nullptr;
            EFI_STATUS st = f.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 24, &hob);
            EXPECT_EQ(EfiError(st), c.fails[i]) << c.name << " call " << i + 1;
        }
        // Failed calls are counted too: five calls, five counted.
        EXPECT_EQ(f.CallCount(host::Service::CreateHob), c.fails.size());
    }
}

TEST_F(FoundationTest, EveryServiceCallIsRecordedAndUnusedSlotsAreFlagged) {
    // Clears earlier calls so the log holds only the two made below.
    emu.platform().ClearLog();
    void* list = nullptr;
    (*emu.services())->GetHobList(emu.services(), &list);
    // GetBootMode (offset 40) is never used by the module.
    reinterpret_cast<void(EFIAPI*)(PEI_SERVICES)>((*emu.services())->GetBootMode)(emu.services());
    // GetBootMode is called through a cast with only the services argument. The log marks that
    // call Unexpected, with its table offset 40, rather than as a known service.
    ASSERT_EQ(emu.platform().log().size(), 2u);
    EXPECT_EQ(emu.platform().CountService(host::Service::GetHobList), 1u);
    EXPECT_EQ(emu.platform().log()[1].service, host::Service::Unexpected);
    EXPECT_EQ(emu.platform().log()[1].address, 40u);
}

} // namespace

// ---- Order and repetition of notifications, as the PI Foundation has them ----

namespace {
// A third GUID for the ordering tests below.
constexpr EFI_GUID kGuidC = MakeGuid("CCCCCCCC-1111-2222-3333-444444444444");
} // namespace

TEST_F(FoundationTest, DispatchRunsNewNotificationsOnOldPpisBeforeOldNotificationsOnNewPpis) {
    // Dispatched before the module: a PPI of A, and a notification on B.
    static const EFI_PEI_PPI_DESCRIPTOR old_a[] = {{PPI_FLAGS_LAST, &kGuidA, nullptr}};
    static const EFI_PEI_NOTIFY_DESCRIPTOR old_on_b[] = {
        {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidB, Recorder::Notify}};
    pei().InstallFromEarlierModule(old_a);
    pei().NotifyPpi(old_on_b);
    pei().Dispatch();
    // The first Dispatch finds no B for old_on_b and no notification on A, so nothing runs.
    ASSERT_TRUE(Recorder::calls.empty());
    // The module registers a notification on A (first) and installs B.
    static const EFI_PEI_NOTIFY_DESCRIPTOR new_on_a[] = {
        {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidA, Recorder::Notify}};
    static const EFI_PEI_PPI_DESCRIPTOR new_b[] = {{PPI_FLAGS_LAST, &kGuidB, nullptr}};
    pei().NotifyPpi(new_on_a);
    pei().InstallPpi(new_b);
    // Two pairs are new at this Dispatch: the new notification with the old PPI A, and the old
    // notification with the new PPI B.
    pei().Dispatch();
    ASSERT_EQ(Recorder::calls.size(), 2u);
    EXPECT_EQ(Recorder::calls[0].first, new_on_a) << "new notification on an old PPI first";
    EXPECT_EQ(Recorder::calls[1].first, old_on_b);
}

// A dispatch notification that registers another one on the same PPI: the
// new one runs at the same dispatch point, after every notification that was
// registered before it.
struct Chain {
    // Records the order in which the callbacks ran: 1 for First, 2 for Other, 3 for Second.
    static inline std::vector<int> order;
    static EFI_STATUS EFIAPI Second(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
        order.push_back(3);
        return EFI_SUCCESS;
    }
    static constexpr EFI_PEI_NOTIFY_DESCRIPTOR kSecond[] = {
        {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidC, Second}};
    static EFI_STATUS EFIAPI First(PEI_SERVICES s, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
        order.push_back(1);
        // Registers kSecond on C while the dispatch of C is still going on.
        return (*s)->NotifyPpi(s, kSecond);
    }
    static EFI_STATUS EFIAPI Other(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
        order.push_back(2);
        return EFI_SUCCESS;
    }
};

TEST_F(FoundationTest, NotificationRegisteredInADispatchNotificationRunsLastAtTheSamePoint) {
    // First lacks the terminate flag, so Other belongs to the same list and is registered before
    // Second.
    static const EFI_PEI_NOTIFY_DESCRIPTOR notes[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &kGuidC, Chain::First},
        {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidC, Chain::Other}};
    static const EFI_PEI_PPI_DESCRIPTOR c[] = {{PPI_FLAGS_LAST, &kGuidC, nullptr}};
    Chain::order.clear();
    pei().NotifyPpi(notes);
    pei().InstallPpi(c);
    pei().Dispatch();
    // Second was registered during the dispatch yet still runs at this point, after Other.
    EXPECT_EQ(Chain::order, (std::vector<int>{1, 2, 3}));
}

TEST_F(FoundationTest, ReInstallOfADispatchedPpiIsNotAnnouncedToDispatchNotifications) {
    static const int old_value = 1, new_value = 2;
    static const EFI_PEI_NOTIFY_DESCRIPTOR note[] = {
        {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidA, Recorder::Notify}};
    static const EFI_PEI_PPI_DESCRIPTOR old_ppi[] = {{PPI_FLAGS_LAST, &kGuidA, &old_value}};
    static const EFI_PEI_PPI_DESCRIPTOR new_ppi[] = {{PPI_FLAGS_LAST, &kGuidA, &new_value}};
    pei().NotifyPpi(note);
    pei().InstallPpi(old_ppi);
    pei().Dispatch();
    ASSERT_EQ(Recorder::calls.size(), 1u);
    ASSERT_EQ(pei().ReInstallPpi(old_ppi, new_ppi), EFI_SUCCESS);
    pei().Dispatch();
    // A dispatch notification is not run again for a reinstalled PPI, whereas callbacks are.
    EXPECT_EQ(Recorder::calls.size(), 1u);
}

TEST_F(FoundationTest, CallbackNotificationRunsAtOnceForAPpiInstalledBeforeIt) {
    static const EFI_PEI_PPI_DESCRIPTOR ppi[] = {{PPI_FLAGS_LAST, &kGuidB, nullptr}};
    static const EFI_PEI_NOTIFY_DESCRIPTOR note[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
         Recorder::Notify}};
    pei().InstallPpi(ppi);
    pei().NotifyPpi(note);
    // A callback registered after its PPI runs at once, inside NotifyPpi.
    ASSERT_EQ(Recorder::calls.size(), 1u);
    EXPECT_EQ(Recorder::calls[0].first, note);
}

TEST_F(FoundationTest, CallbacksOfOneInstallRunNotificationByNotification) {
    // Notifications on B then A; one list installs A then B: B's runs first.
    static const EFI_PEI_NOTIFY_DESCRIPTOR notes[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kGuidB, Recorder::Notify},
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA,
         Recorder::Notify}};
    static const int a = 1, b = 2;
    // The list installs A before B.
    static const EFI_PEI_PPI_DESCRIPTOR list[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &a},
                                                  {PPI_FLAGS_LAST, &kGuidB, &b}};
    pei().NotifyPpi(notes);
    pei().InstallPpi(list);
    ASSERT_EQ(Recorder::calls.size(), 2u);
    // Calls follow the order of the notifications, B first, not the order of the installed PPIs.
    EXPECT_EQ(Recorder::calls[0].second, &b);
    EXPECT_EQ(Recorder::calls[1].second, &a);
}

TEST_F(FoundationTest, FailedAllocationHandsBackANullBlock) {
    // pool starts non-null so the test can see it set to null on failure.
    void* pool = &pool;
    // 0xFFF1 + 8 goes past the 0xFFF8 limit, so the allocation is refused.
    EXPECT_EQ(pei().AllocatePool(0xFFF1, &pool), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pool, nullptr);
    pool = &pool;
    // Injects a failure on the next AllocatePool call, counting on from the calls made so far.
    pei().FailCall(host::Service::AllocatePool, pei().CallCount(host::Service::AllocatePool) + 1);
    EXPECT_EQ(pei().AllocatePool(12, &pool), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pool, nullptr);
}
