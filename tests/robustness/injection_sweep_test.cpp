// Failure injected at every point: a full boot followed by a set of setting
// calls is run once to count every call of the PEI services that can fail,
// then once more for each of those calls with exactly that one failing. Each
// run must complete (the entry returns EFI_SUCCESS, nothing crashes, nothing
// is written through a null result: the sanitizer build catches that), and
// every HOB, PPI and notification of the clean run must still be there
// unless it was the product of the failed call or depends on that product.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/guids.h"
#include "host/boot.h"
#include "host/progress_code.h"
#include "startup/startup.h"
#include "settings/setting_ppi.h"

namespace {

using host::Service;

// Services whose failure is injected.
constexpr Service kSwept[] = {Service::CreateHob,   Service::AllocatePool, Service::LocatePpi,
                              Service::InstallPpi,  Service::NotifyPpi,    Service::GetHobList,
                              Service::ReInstallPpi};

std::string G(const EFI_GUID& g) {
    return host::GuidToString(g);
}

// What a run leaves behind, as multisets of GUIDs.
struct Artifacts {
    std::multiset<std::string> hobs;          // GUID HOBs made during the run
    std::multiset<std::string> ppis;          // PPIs installed
    std::multiset<std::string> notifications; // notifications registered
};

// What each counted call of the clean run produced.
struct Products {
    std::vector<std::string> hob_of_create;                   // per CreateHob call ("" when none)
    std::vector<std::vector<std::string>> ppis_of_install;    // per InstallPpi call
    std::vector<std::vector<std::string>> notifies_of_notify; // per NotifyPpi call
    std::vector<std::vector<std::string>> ppis_using_pool;    // per AllocatePool call
};

// Products that other products need: when the key is missing, the listed
// ones may be missing too. Keys and values are GUIDs of HOBs, PPIs or
// notifications (the SETTING_PPI GUID stands for the PPI and for the CMOS
// follow-up's notification on it).
const std::map<std::string, std::vector<std::string>>& Dependents() {
    static const std::map<std::string, std::vector<std::string>> table = {
        // Without the bank table the CMOS check answers "trusted" at once:
        // no follow-up, no defaults mode (its PENDING_SETTING).
        {G(CMOS_BANKS_GUID), {G(SETTING_PPI_GUID), G(PENDING_SETTING_GUID)}},
        // Without the map there is no state row: the state counts as
        // trusted and defaults mode is not entered.
        {G(CMOS_MAP_GUID), {G(PENDING_SETTING_GUID)}},
        // Without the store layout the context is left unfilled and the CMOS
        // check does not run.
        {G(NV_STORE_LAYOUT_GUID), {G(SETTING_PPI_GUID), G(PENDING_SETTING_GUID)}},
        // The context needs the defaults database.
        {G(DEFAULTS_DB_HOB_GUID), {G(SETTING_CONTEXT_GUID)}},
        // The CMOS check runs while the context is filled; the setting calls
        // probe the store through the context.
        {G(SETTING_CONTEXT_GUID), {G(SETTING_PPI_GUID), G(PENDING_SETTING_GUID)}},
        // Every setting call and the CMOS follow-up go through SETTING_PPI.
        {G(SETTING_PPI_GUID), {G(PENDING_SETTING_GUID)}},
    };
    return table;
}

// Everything that depends on something else: what a failed lookup (which
// makes the module go on as if the item were absent) may take away. The
// start-up products themselves must all stay.
std::set<std::string> AllDependents() {
    std::set<std::string> out;
    for (const auto& [key, values] : Dependents()) {
        out.insert(values.begin(), values.end());
    }
    return out;
}

// The setting calls made after the boot, through the installed SETTING_PPI.
void SettingCalls(host::PeiFoundation& pei) {
    auto found = pei.FindPpis(SETTING_PPI_GUID);
    if (found.empty()) {
        return;
    }
    const auto* ppi = static_cast<const SETTING_PPI*>(found.front()->Ppi);
    PEI_SERVICES s = pei.services();
    const EFI_GUID own = MakeGuid("5EE1C0DE-0000-4000-8000-00000000F00D");
    uint8_t small[2] = {1, 2};
    uint8_t large[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t buffer[64] = {};
    uint32_t size = sizeof buffer;
    ppi->WriteSetting(s, 0x1234, &own, sizeof small, small);
    ppi->WriteSetting(s, 0x1234, &own, sizeof large, large); // grows: a new record
    ppi->ReadSetting(s, 0x1234, &own, &size, buffer);
    ppi->WriteSetting(s, 0x1234, &own, 0, nullptr); // delete
    size = sizeof buffer;
    ppi->ReadSetting(s, 0x9042, &PLATFORM_SETTING_GUID, &size, buffer); // read cache
    size = sizeof buffer;
    ppi->ReadSetting(s, 0x501, &PLATFORM_SETTING_GUID, &size, buffer);
    size = sizeof buffer;
    ppi->ReadSetting(s, SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID, &size, buffer);
    ppi->WriteSetting(s, 0x2504, &PLATFORM_SETTING_GUID, sizeof small, small); // write-once
    size = sizeof buffer;
    ppi->ReadSetting(s, 0x1420, &PLATFORM_SETTING_GUID, &size, buffer); // packed boolean class
}

// Far more than a boot and the setting calls need, and small enough that
// hundreds of runs stay cheap under the sanitizers.
constexpr uint32_t kHobSpace = 256u << 10;

// The boards the sweep runs on; each takes the module down other paths.
enum class Board {
    kBlankCmos,      // first boot: CMOS untrusted, defaults restored, defaults mode
    kTrustedCmos,    // a later boot on CMOS marked trusted: normal mode, event word made
    kEarlierModules, // earlier modules left a device-name list, a trace log, a
                     // progress-code PPI and a CMOS request
};

std::string BoardName(Board b) {
    switch (b) {
    case Board::kBlankCmos:
        return "BlankCmos";
    case Board::kTrustedCmos:
        return "TrustedCmos";
    case Board::kEarlierModules:
        return "EarlierModules";
    }
    return "?";
}

const DEVICE_NAME_LIST kEarlierList = {0, nullptr};
const EFI_PEI_PPI_DESCRIPTOR kEarlierListDescriptor = {PPI_FLAGS_LAST, &DEVICE_NAME_LIST_GUID,
                                                       &kEarlierList};

struct BootRun {
    host::Emulator emulator{kHobSpace};
    host::ProgressCodePpi progress;
    size_t base_hobs = 0;
    size_t base_ppis = 0;
    EFI_STATUS entry_status = EFI_SUCCESS;

    BootRun(Board board, const std::vector<std::pair<Service, uint32_t>>& faults,
            bool and_after = false) {
        Prepare(board);
        host::PeiFoundation& pei = emulator.foundation();
        base_hobs = pei.Hobs().size();
        base_ppis = pei.ppis().size();
        for (auto [service, nth] : faults) {
            pei.FailCall(service, nth, and_after);
        }
        entry_status = emulator.RunModuleEntry();
        SettingCalls(pei);
    }

    void Prepare(Board board) {
        switch (board) {
        case Board::kBlankCmos:
            break;
        case Board::kTrustedCmos: {
            // A clean first boot, then the CMOS state set to trusted through
            // the setting service (which keeps the checksums right).
            emulator.RunModuleEntry();
            auto found = emulator.foundation().FindPpis(SETTING_PPI_GUID);
            if (!found.empty()) {
                const uint8_t trusted = 0xA5;
                static_cast<const SETTING_PPI*>(found.front()->Ppi)
                    ->WriteSetting(emulator.services(), SETTING_ID_CMOS_STATE,
                                   &PLATFORM_SETTING_GUID, 1, &trusted);
            }
            emulator.NewBoot();
            emulator.platform().ClearLog();
            break;
        }
        case Board::kEarlierModules: {
            host::PeiFoundation& pei = emulator.foundation();
            pei.InstallFromEarlierModule(&kEarlierListDescriptor);
            progress.InstallFromEarlierModule(pei);
            const uint8_t trace[8] = {4, 0, 0, 0, 0, 0, 0, 0};
            pei.AddGuidHob(TRACE_LOG_GUID, trace);
            uint8_t request[20] = {};
            request[16] = 1; // accept the CMOS contents as they are
            pei.AddGuidHob(CMOS_REQUEST_GUID, request);
            break;
        }
        }
    }

    Artifacts Collect() {
        Artifacts a;
        host::PeiFoundation& pei = emulator.foundation();
        auto hobs = pei.Hobs();
        for (size_t i = base_hobs; i < hobs.size(); ++i) {
            if (hobs[i]->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
                a.hobs.insert(G(reinterpret_cast<EFI_HOB_GUID_TYPE*>(hobs[i])->Name));
            }
        }
        for (size_t i = base_ppis; i < pei.ppis().size(); ++i) {
            a.ppis.insert(G(*pei.ppis()[i].descriptor->Guid));
        }
        for (const auto& n : pei.notifications()) {
            a.notifications.insert(G(*n.descriptor->Guid));
        }
        return a;
    }

    // Statuses of the calls of one service in this boot, in call order (the
    // log holds this boot alone).
    std::vector<EFI_STATUS> Statuses(Service s) {
        std::vector<EFI_STATUS> out;
        for (const host::Access& a : emulator.platform().log()) {
            if (a.kind == host::AccessKind::ServiceCall && a.service == s) {
                out.push_back(a.value);
            }
        }
        return out;
    }

    // Splits installed descriptors (PPI or notify) into the lists they were
    // installed as: a list runs on through adjacent descriptors up to the one
    // flagged as the last.
    template <typename Entry>
    static std::vector<std::vector<std::string>> Lists(const std::vector<Entry>& entries) {
        std::vector<std::vector<std::string>> lists;
        const void* expected_next = nullptr;
        for (const Entry& e : entries) {
            auto* d = e.descriptor;
            if (d != expected_next || lists.empty()) {
                lists.emplace_back();
            }
            lists.back().push_back(G(*d->Guid));
            expected_next = (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) ? nullptr : d + 1;
        }
        return lists;
    }

    Products Analyse() {
        Products p;
        host::PeiFoundation& pei = emulator.foundation();
        auto hobs = pei.Hobs();
        std::vector<EFI_HOB_GENERIC_HEADER*> created, pools;
        for (size_t i = base_hobs; i < hobs.size(); ++i) {
            (hobs[i]->HobType == EFI_HOB_TYPE_MEMORY_POOL ? pools : created).push_back(hobs[i]);
        }
        size_t k = 0;
        for (EFI_STATUS st : Statuses(Service::CreateHob)) {
            std::string name;
            if (!EfiError(st) && k < created.size()) {
                auto* h = created[k++];
                if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
                    name = G(reinterpret_cast<EFI_HOB_GUID_TYPE*>(h)->Name);
                }
            }
            p.hob_of_create.push_back(name);
        }
        k = 0;
        for (EFI_STATUS st : Statuses(Service::AllocatePool)) {
            std::vector<std::string> users;
            if (!EfiError(st) && k < pools.size()) {
                auto* first = reinterpret_cast<uint8_t*>(pools[k]);
                auto* last = first + pools[k]->HobLength;
                ++k;
                for (const auto& e : pei.ppis()) {
                    auto* d = reinterpret_cast<const uint8_t*>(e.descriptor);
                    if (d >= first && d < last) {
                        users.push_back(G(*e.descriptor->Guid));
                    }
                }
            }
            p.ppis_using_pool.push_back(users);
        }
        auto assign = [](const std::vector<EFI_STATUS>& statuses,
                         const std::vector<std::vector<std::string>>& lists,
                         std::vector<std::vector<std::string>>& out) {
            size_t next = 0;
            for (EFI_STATUS st : statuses) {
                out.push_back(!EfiError(st) && next < lists.size() ? lists[next++]
                                                                   : std::vector<std::string>{});
            }
        };
        std::vector<host::PeiFoundation::InstalledPpi> installed(
            pei.ppis().begin() + long(base_ppis), pei.ppis().end());
        assign(Statuses(Service::InstallPpi), Lists(installed), p.ppis_of_install);
        assign(Statuses(Service::NotifyPpi), Lists(pei.notifications()), p.notifies_of_notify);
        return p;
    }
};

// Everything of `reference` that `actual` lacks, as "kind GUID" strings.
std::vector<std::pair<std::string, std::string>> Missing(const Artifacts& reference,
                                                         const Artifacts& actual) {
    std::vector<std::pair<std::string, std::string>> out;
    auto diff = [&](const char* kind, const std::multiset<std::string>& r,
                    const std::multiset<std::string>& a) {
        std::vector<std::string> d;
        std::set_difference(r.begin(), r.end(), a.begin(), a.end(), std::back_inserter(d));
        for (auto& g : d) {
            out.push_back({kind, g});
        }
    };
    diff("HOB", reference.hobs, actual.hobs);
    diff("PPI", reference.ppis, actual.ppis);
    diff("notification", reference.notifications, actual.notifications);
    return out;
}

std::set<std::string> WithDependents(std::vector<std::string> products) {
    std::set<std::string> allowed;
    while (!products.empty()) {
        std::string g = products.back();
        products.pop_back();
        if (!allowed.insert(g).second) {
            continue;
        }
        auto it = Dependents().find(g);
        if (it != Dependents().end()) {
            products.insert(products.end(), it->second.begin(), it->second.end());
        }
    }
    return allowed;
}

class InjectionSweep : public ::testing::TestWithParam<Board> {
  protected:
    void SetUp() override {
        BootRun clean(GetParam(), {});
        ASSERT_EQ(clean.entry_status, EFI_SUCCESS);
        reference_ = clean.Collect();
        products_ = clean.Analyse();
        for (Service s : kSwept) {
            counts_[s] = clean.emulator.foundation().CallCount(s);
        }
    }

    std::vector<std::string> ProductOf(Service s, uint32_t nth) const {
        size_t i = nth - 1;
        switch (s) {
        case Service::CreateHob:
            return i < products_.hob_of_create.size() && !products_.hob_of_create[i].empty()
                       ? std::vector<std::string>{products_.hob_of_create[i]}
                       : std::vector<std::string>{};
        case Service::AllocatePool:
            return i < products_.ppis_using_pool.size() ? products_.ppis_using_pool[i]
                                                        : std::vector<std::string>{};
        case Service::InstallPpi:
            return i < products_.ppis_of_install.size() ? products_.ppis_of_install[i]
                                                        : std::vector<std::string>{};
        case Service::NotifyPpi:
            return i < products_.notifies_of_notify.size() ? products_.notifies_of_notify[i]
                                                           : std::vector<std::string>{};
        default:
            return {}; // lookups produce nothing of their own
        }
    }

    Artifacts reference_;
    Products products_;
    std::map<Service, uint32_t> counts_;
};

TEST_P(InjectionSweep, EveryCountedCallFailedOnceLeavesEverythingIndependentOfIt) {
    uint32_t runs = 0;
    for (Service s : kSwept) {
        for (uint32_t n = 1; n <= counts_[s]; ++n) {
            SCOPED_TRACE(std::string(host::ServiceName(s)) + " call " + std::to_string(n) + " of " +
                         std::to_string(counts_[s]));
            BootRun run(GetParam(), {{s, n}});
            ++runs;
            EXPECT_EQ(run.entry_status, EFI_SUCCESS);
            bool lookup =
                s == Service::GetHobList || s == Service::LocatePpi || s == Service::ReInstallPpi;
            std::set<std::string> allowed =
                lookup ? AllDependents() : WithDependents(ProductOf(s, n));
            for (const auto& [kind, guid] : Missing(reference_, run.Collect())) {
                EXPECT_TRUE(allowed.count(guid)) << kind << " " << guid << " is missing";
            }
        }
    }
    // The sweep must have covered something: the start-up sequence alone
    // makes HOBs and installs PPIs.
    EXPECT_GT(counts_[Service::CreateHob] + counts_[Service::AllocatePool], 0u);
    EXPECT_GT(counts_[Service::InstallPpi], 0u);
    RecordProperty("injected_runs", int(runs));
}

TEST_P(InjectionSweep, EveryServiceFailingFromItsFirstCallOnStillCompletesTheBoot) {
    for (Service s : kSwept) {
        SCOPED_TRACE(host::ServiceName(s));
        BootRun run(GetParam(), {{s, 1}}, /*and_after=*/true);
        EXPECT_EQ(run.entry_status, EFI_SUCCESS);
    }
    // All at once: no HOB, no pool, no PPI database, no HOB list.
    std::vector<std::pair<Service, uint32_t>> all;
    for (Service s : kSwept) {
        all.push_back({s, 1});
    }
    BootRun run(GetParam(), all, /*and_after=*/true);
    EXPECT_EQ(run.entry_status, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Boards, InjectionSweep,
                         ::testing::Values(Board::kBlankCmos, Board::kTrustedCmos,
                                           Board::kEarlierModules),
                         [](const ::testing::TestParamInfo<Board>& param) {
                             return BoardName(param.param);
                         });

} // namespace
