// Fuzz target: CMOS contents, CMOS_REQUEST and CMOS_PRESERVE HOBs and the
// CMOS settings in the store, through the CMOS check and its follow-up,
// over consecutive boots of one board.
//
// Input: the CMOS bytes, the store's request-enable and backup settings,
// then for each boot a request (with an optional bank table of another
// module replacing the built-in one) and a preserve list. Bank tables,
// range lists and preserve lists end at unreadable pages. The HOBs of other
// modules may be cut short, down to no data (their HobLength exact, not
// rounded up to 8): a request or preserve HOB of any length, a short one in
// front of the request or behind the preserve HOB, and short HOBs of the
// other Names the module looks up. A HOB too short for what is read from it
// does not count. Properties:
//  - every boot completes and installs SETTING_PPI;
//  - no byte of the HOBs of other modules, nor of the tables they point
//    to, changes, but the Request word of the request that counts, which
//    may be withdrawn (set to 0);
//  - after a boot on the built-in banks (no CMOS_REQUEST HOB, whose
//    BankOverride replaces them) the CMOS state reads 0xA5, 0x55 or 0x5A:
//    the check never leaves contents it did not trust unmarked;
//  - a further plain boot after such boots (no request, no preserve list)
//    changes no CMOS byte: what one boot settles, the next accepts.
//
// Built a second time as cmos_image (PEI_FUZZ_IMAGE): each boot runs the
// shipped image's entry point, which publishes the start-up HOBs itself
// (after the other modules' HOBs of the input) and starts the setting
// service, instead of the module's routines that do so here.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "cmos/cmos.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/cmos_rtc.h"
#include "host/pei_foundation.h"
#include "host/progress_code.h"
#include "formats/nvram/store_image.h"
#include "settings/defaults_db.h"
#include "settings/setting_context.h"
#include "settings/setting_ppi.h"
#include "support/fuzz_support.h"
#if defined(PEI_FUZZ_IMAGE)
#include "support/image_support.h"
#endif

namespace {

constexpr uint32_t kStoreBase = 0xFFF00000u; // no volume header in front: the store starts here

host::Platform& TheBoard() {
    static host::Platform* board = new host::Platform();
    board->MakeCurrent();
    board->ClearLog();
    return *board;
}

host::CmosRtc& TheCmos() {
    static host::CmosRtc* cmos = [] {
        auto* c = new host::CmosRtc();
        c->Attach(TheBoard());
        return c;
    }();
    return *cmos;
}

// The module's start-up HOBs that the CMOS check reads, made once; every
// boot rewinds to them.
struct Prepared {
    host::PeiFoundation* pei;
    host::PeiFoundation::Checkpoint checkpoint;
};
Prepared& Boot() {
    static Prepared* p = [] {
        auto* pei = new host::PeiFoundation(TheBoard(), 256u << 10);
#if !defined(PEI_FUZZ_IMAGE)
        PEI_SERVICES s = pei->services();
        CmosPublishHobs(s);
        PublishFlashLayout(s);
        DefaultsPublish(s);
#endif
        return new Prepared{pei, pei->Save()};
    }();
    return *p;
}

fuzz::GuardedBuffer& BankTable() {
    static auto* b = new fuzz::GuardedBuffer(0x1000);
    return *b;
}
fuzz::GuardedBuffer& RangeList() {
    static auto* b = new fuzz::GuardedBuffer(0x1000);
    return *b;
}
fuzz::GuardedBuffer& PreserveList() {
    static auto* b = new fuzz::GuardedBuffer(0x1000);
    return *b;
}

uint8_t ReadState(PEI_SERVICES s, const SETTING_PPI* ppi) {
    uint32_t state = 0;
    uint32_t size = sizeof state;
    ppi->ReadSetting(s, SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID, &size, &state);
    return uint8_t(state);
}

struct BootResult {
    const SETTING_PPI* ppi;
    PEI_SERVICES services;
};

// An earlier module's HOB of `length` data bytes, cut from `record` (input
// bytes past its end), with a HobLength not rounded up to 8.
void AddCut(host::PeiFoundation& pei, const EFI_GUID& name, std::span<const uint8_t> record,
            uint32_t length, fuzz::Reader& in) {
    std::vector<uint8_t> data(record.begin(),
                              record.begin() + std::min<size_t>(length, record.size()));
    if (data.size() < length) {
        auto more = in.Bytes(length - data.size());
        data.insert(data.end(), more.begin(), more.end());
        data.resize(length, 0xEE);
    }
    pei.AddGuidHobExact(name, data);
}

template <typename T>
std::span<const uint8_t> BytesOf(const T& record) {
    return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

// What another module points at: its bytes must stay as they were.
struct Watched {
    const uint8_t* at;
    std::vector<uint8_t> bytes;
};
std::vector<Watched>& WatchedTables() {
    static auto* w = new std::vector<Watched>();
    return *w;
}
void Watch(const uint8_t* at, std::span<const uint8_t> bytes) {
    WatchedTables().push_back({at, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

// Names of other modules' HOBs that the boot looks up, each with the least
// data it needs; a shorter HOB is never read.
constexpr const HOB_NAME* kShortNames[] = {&SETTING_CONTEXT_HOB, &CMOS_MAP_HOB,
                                           &PENDING_SETTING_HOB, &CMOS_BANKS_HOB,
                                           &DEFAULTS_DB_HOB,     &NV_STORE_LAYOUT_HOB};

// One boot: the HOBs of earlier modules, the setting service's start (which
// runs the CMOS check), the dispatcher (the follow-up), and possibly a
// progress-code PPI installed by a later module.
BootResult RunBoot(fuzz::Reader& in, bool plain, bool* used_override, uint32_t* request_out) {
    Prepared& boot = Boot();
    host::PeiFoundation& pei = *boot.pei;
    pei.Rewind(boot.checkpoint);
    TheBoard().ClearLog();
    *used_override = false;
    *request_out = 0;
    WatchedTables().clear();
    const size_t hobs_before = pei.Hobs().size();
    uint8_t* request_counted = nullptr; // the CMOS_REQUEST that counts, if any
    if (!plain) {
        uint8_t what = in.U8();
        if (what & 0x10) {
            // A request HOB too short to count, in front of the one below.
            CMOS_REQUEST bad{};
            bad.BankOverride = 0xEEEEEEE0u; // nothing is mapped there
            bad.Request = CMOS_REQUEST_RESTORE_BACKUP;
            AddCut(pei, CMOS_REQUEST_GUID, BytesOf(bad),
                   in.U8() % (CMOS_REQUEST_HOB.MinLength - GUID_HOB_HEADER_SIZE), in);
        }
        if (what & 1) {
            CMOS_REQUEST request{};
            uint8_t kind = in.U8();
            request.Request = kind < 64 ? 1 : kind < 128 ? 2 : kind < 192 ? 0 : in.U32();
            *request_out = request.Request;
            // A request HOB names the bank table in force: with BankOverride
            // 0 there is none at all, and the built-in one no longer counts.
            *used_override = true;
            if (what & 2) {
                // Another module's bank table: up to 3 banks over one range
                // list, each with ports from the input.
                uint32_t banks = 1 + in.U8() % 3;
                uint32_t ranges = in.U8() % 6;
                std::vector<uint8_t> range_bytes;
                for (uint32_t r = 0; r < ranges; ++r) {
                    uint8_t first = uint8_t(1 + in.U8() % 0x7F);
                    uint8_t last = uint8_t(first + in.U8() % (0x80 - first));
                    range_bytes.insert(range_bytes.end(), {first, last, in.U8(), in.U8()});
                }
                range_bytes.insert(range_bytes.end(), {0, 0, 0, 0});
                const uint8_t* range_list = RangeList().Place(range_bytes);
                std::vector<CMOS_BANK> table(banks + 1);
                for (uint32_t b = 0; b < banks; ++b) {
                    table[b].Ranges = reinterpret_cast<const CMOS_RANGE*>(range_list);
                    bool rtc = in.Bool();
                    table[b].IndexPort = rtc ? 0x70 : in.U8();
                    table[b].DataPort = rtc ? 0x71 : in.U8();
                }
                table[banks] = CMOS_BANK{};
                std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(table.data()),
                                               table.size() * sizeof(CMOS_BANK));
                request.BankOverride = uint32_t(uintptr_t(BankTable().Place(bytes)));
                Watch(reinterpret_cast<const uint8_t*>(uintptr_t(request.BankOverride)), bytes);
                Watch(range_list, range_bytes);
            }
            uint32_t length = sizeof request;
            if (what & 8) {
                length = in.U8() % (sizeof request + 9); // none up to past the record
            }
            AddCut(pei, CMOS_REQUEST_GUID, BytesOf(request), length, in);
            if (length >= sizeof request) {
                request_counted = pei.FindGuidHobs(CMOS_REQUEST_GUID).back();
            } else {
                // Too short to count: the built-in banks stay in force.
                *used_override = false;
                *request_out = 0;
            }
        }
        if (what & 4) {
            // A preserve list, always ended by an entry of Index 0.
            uint32_t entries = in.U8() % 16;
            std::vector<uint8_t> list;
            for (uint32_t e = 0; e < entries; ++e) {
                list.push_back(in.U8());
                list.push_back(uint8_t(1 + in.U8() % 0x7F));
            }
            list.insert(list.end(), {0, 0});
            CMOS_PRESERVE preserve{};
            preserve.List = uint32_t(uintptr_t(PreserveList().Place(list)));
            Watch(reinterpret_cast<const uint8_t*>(uintptr_t(preserve.List)), list);
            uint32_t length = sizeof preserve;
            if (what & 0x20) {
                length = in.U8() % (sizeof preserve + 9);
            }
            AddCut(pei, CMOS_PRESERVE_GUID, BytesOf(preserve), length, in);
        }
        if (what & 0x40) {
            // A preserve HOB too short to count, behind the one above: the
            // last one long enough counts.
            CMOS_PRESERVE bad{};
            bad.List = 0xEEEEEEE0u;
            AddCut(pei, CMOS_PRESERVE_GUID, BytesOf(bad),
                   in.U8() % (CMOS_PRESERVE_HOB.MinLength - GUID_HOB_HEADER_SIZE), in);
        }
        if (what & 0x80) {
            // Short HOBs of the other Names the boot looks up, after the
            // module's start-up HOBs: the context is looked for before it is
            // made, every map and every pending record is walked.
            for (uint32_t n = 1 + in.U8() % 3; n > 0; --n) {
                const HOB_NAME& name = *kShortNames[in.U8() % std::size(kShortNames)];
                uint32_t least = name.MinLength - GUID_HOB_HEADER_SIZE;
                AddCut(pei, name.Name, {}, in.U16() % least, in);
            }
        }
    }
    // The HOBs of other modules, as they were before the boot.
    const auto hobs = pei.Hobs();
    const uint8_t* foreign =
        hobs_before < hobs.size() ? reinterpret_cast<const uint8_t*>(hobs[hobs_before]) : nullptr;
    std::vector<uint8_t> foreign_before;
    if (foreign != nullptr) {
        const uint8_t* end =
            reinterpret_cast<const uint8_t*>(hobs.back()) + HobLengthOf(hobs.back());
        foreign_before.assign(foreign, end);
    }
    PEI_SERVICES s = pei.services();
#if defined(PEI_FUZZ_IMAGE)
    pei.RunModule(fuzz::ImageEntry(TheBoard()));
#else
    SettingServiceStart(reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t(0xFFF81234u)), s);
    pei.Dispatch();
#endif
    auto found = pei.FindPpis(SETTING_PPI_GUID);
    FUZZ_CHECK(found.size() == 1);

    // Nothing of other modules changed but the counted request's Request
    // word, which may only have been withdrawn.
    if (foreign != nullptr) {
        std::vector<uint8_t> expect = foreign_before;
        if (request_counted != nullptr) {
            uint32_t now = LoadU32(request_counted + offsetof(CMOS_REQUEST, Request));
            FUZZ_CHECK(now == 0 || now == *request_out);
            std::memcpy(expect.data() + (request_counted - foreign) +
                            offsetof(CMOS_REQUEST, Request),
                        &now, sizeof now);
        }
        FUZZ_CHECK(std::memcmp(foreign, expect.data(), expect.size()) == 0);
    }
    for (const Watched& w : WatchedTables()) {
        FUZZ_CHECK(std::memcmp(w.at, w.bytes.data(), w.bytes.size()) == 0);
    }
    if (!plain && in.Bool()) {
        static auto* progress = new host::ProgressCodePpi();
        progress->Clear();
        progress->InstallFromLaterModule(pei);
    }
    return {static_cast<const SETTING_PPI*>(found.front()->Ppi), s};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    host::CmosRtc& cmos = TheCmos();
    Boot();

    // ---- The board: CMOS bytes and the CMOS settings in the store ----
    uint8_t fill = in.U8();
    cmos.Fill(fill);
    auto bytes = in.Bytes(in.U8() % 129);
    for (size_t i = 0; i < bytes.size(); ++i) {
        cmos.Set(uint8_t(i), bytes[i]);
    }
    uint8_t store_kind = in.U8();
    formats::StoreImageBuilder store(0x7000);
    bool first = true;
    auto add = [&](uint32_t id, std::vector<uint8_t> value) {
        auto r = formats::StoreRecord::ById(1, id, std::move(value));
        if (first) {
            r.WithGuid(PLATFORM_SETTING_GUID);
            first = false;
        }
        store.Add(r);
    };
    if (store_kind & 1) {
        add(SETTING_ID_CMOS_REQUEST_ENABLE, {1});
    }
    if (store_kind & 2) {
        static const uint32_t kLengths[] = {13, 12, 14, 1, 256, 257, 300, 13};
        uint32_t length = kLengths[(store_kind >> 2) % 8];
        std::vector<uint8_t> backup(length);
        for (auto& b : backup) {
            b = in.U8();
        }
        add(SETTING_ID_CMOS_BACKUP, backup);
    }
    if (store_kind & 0x40) {
        add(SETTING_ID_CMOS_EVENTS, {in.U8(), in.U8()});
    }
    TheBoard().flash().Write(kStoreBase, store.Build());

    // ---- Consecutive boots ----
    uint32_t boots = 1 + in.U8() % 3;
    bool override_seen = false;
    uint32_t last_request = 0;
    for (uint32_t b = 0; b < boots; ++b) {
        bool used_override = false;
        BootResult r = RunBoot(in, false, &used_override, &last_request);
        override_seen |= used_override;
        if (!override_seen) {
            uint8_t state = ReadState(r.services, r.ppi);
            if (last_request != CMOS_REQUEST_ACCEPT) {
                FUZZ_CHECK(state == CMOS_STATE_TRUSTED || state == CMOS_STATE_TRUSTED_ALT ||
                           state == CMOS_STATE_DEFAULTS);
            }
        }
    }

    // ---- A plain boot accepts what the last one settled ----
    if (!override_seen && last_request != CMOS_REQUEST_ACCEPT) {
        host::CmosRtc::Bytes before = cmos.bytes();
        bool unused = false;
        uint32_t none = 0;
        RunBoot(in, true, &unused, &none);
        FUZZ_CHECK(cmos.bytes() == before);
    }
    return 0;
}
