/*
 * Builds the flash directory HOB data, the default board's flash and chipset state, and runs one
 * boot of a Board in a fixed order. Boot puts the earlier modules' HOBs and PPIs in place,
 * dispatches, arms faults, runs the module entry, and then installs the later modules' PPIs. It
 * then replays the platform's access log into BootFacts. Foreign PPI storage lives in deques owned
 * by the Board and is cleared only when the next boot starts. BuiltinCmosBanks boots a throwaway
 * default board once per image to learn that image's CMOS bank table address.
 */
#include "host/board.h"

#include <cstring>
#include <stdexcept>

#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "formats/fv/fv_image.h"
#include "formats/nvram/store_image.h"

namespace host {

using formats::BuildFvHeader;
using formats::FvHeaderSpec;
using formats::FvStoreBase;
using formats::NameEncoding;
using formats::StoreImageBuilder;
using formats::StoreRecord;

std::vector<uint8_t> FlashDirectoryData(const std::vector<FlashArea>& areas) {
    // Layout: a 4-byte count, then 24 bytes per area: the name at 0 (zero-padded), entry_value at
    // 12, size at 16 and base at 20, in host byte order. With two areas the data is 52 bytes and
    // the second entry starts at offset 28.
    std::vector<uint8_t> data(4 + 24 * areas.size(), 0);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&data[off], &v, 4); };
    put32(0, uint32_t(areas.size()));
    for (size_t i = 0; i < areas.size(); ++i) {
        size_t off = 4 + 24 * i;
        // A name of at most 11 bytes always leaves byte 11 of its 12-byte slot zero, because the
        // vector starts zeroed.
        if (areas[i].name.size() > 11)
            throw std::invalid_argument("flash area name longer than 11 characters");
        std::memcpy(&data[off], areas[i].name.data(), areas[i].name.size());
        put32(off + 12, areas[i].entry_value);
        put32(off + 16, areas[i].size);
        put32(off + 20, areas[i].base);
    }
    return data;
}

Board::Board() = default;
Board::~Board() = default;

// Copies the interface bytes into a deque, so the pointer stays valid as later PPIs are added. An
// empty interface gives a null Ppi. The descriptor is recorded in foreign_, so IsForeign
// recognises it.
const EFI_PEI_PPI_DESCRIPTOR* Board::Descriptor(const ForeignPpi& ppi) {
    const void* iface = nullptr;
    if (!ppi.interface.empty()) {
        interfaces_.push_back(ppi.interface);
        iface = interfaces_.back().data();
    }
    guids_.push_back(ppi.guid);
    descriptors_.push_back({PPI_FLAGS_LAST, &guids_.back(), iface});
    foreign_.push_back(&descriptors_.back());
    return &descriptors_.back();
}

BootFacts Board::Boot() {
    // The first boot uses the Foundation the emulator already has. Later boots take a new one and
    // drop the previous boot's foreign descriptors, which that Foundation held pointers to.
    if (boots_ > 0) {
        emulator_.NewBoot();
        interfaces_.clear();
        descriptors_.clear();
        guids_.clear();
        foreign_.clear();
    }
    ++boots_;
    PeiFoundation& f = emulator_.foundation();
    platform().ClearLog();
    progress_code_.Clear();
    // The GPIO registration PPI is rebuilt every boot, so its configured failure status applies
    // afresh each time.
    gpio_registration_.reset();
    if (gpio_registration_at != PpiPlacement::None) {
        gpio_registration_ = std::make_unique<GpioRegistration>();
        gpio_registration_->FailWith(gpio_registration_status);
    }
    chipset().ClearRecords();
    BootFacts facts;
    facts.cmos_before = cmos().bytes();
    for (const EarlierHob& h : earlier_hobs) {
        // Only the first CMOS_REQUEST HOB among the earlier ones is kept as the starting request.
        if (facts.cmos_request_before.empty() &&
            std::memcmp(&h.name, &CMOS_REQUEST_GUID, sizeof(EFI_GUID)) == 0) {
            facts.cmos_request_before = h.data;
        }
        if (h.exact_length) {
            f.AddGuidHobExact(h.name, h.data);
        } else {
            f.AddGuidHob(h.name, h.data);
        }
    }
    for (const ForeignPpi& p : earlier_ppis)
        f.InstallFromEarlierModule(Descriptor(p));
    if (gpio_registration_at == PpiPlacement::Earlier) {
        foreign_.push_back(gpio_registration_->descriptor());
        f.InstallFromEarlierModule(gpio_registration_->descriptor());
    }
    if (progress_code_at == PpiPlacement::Earlier) {
        foreign_.push_back(progress_code_.descriptor());
        progress_code_.InstallFromEarlierModule(f);
    }
    for (const EFI_PEI_PPI_DESCRIPTOR* list : earlier_lists) {
        foreign_.push_back(list);
        f.InstallFromEarlierModule(list);
    }
    // The earlier modules' dispatch points have passed: what they installed
    // is old news when the module registers its notifications.
    f.Dispatch();
    // Faults are armed only after the earlier modules' installs and their dispatch, so those setup
    // calls never hit an injected failure.
    for (const BootFault& fault : faults)
        f.FailCall(fault.service, fault.nth, fault.and_after);

    // These counts mark where the earlier modules' entries end. Tests can then tell the module's
    // PPIs, notifications and HOBs apart from what was already there.
    facts.earlier_ppis = f.ppis().size();
    facts.earlier_notifications = f.notifications().size();
    facts.earlier_notify_runs = f.notify_runs().size();
    facts.earlier_hobs = f.Hobs().size();
    facts.entry_status = emulator_.RunModuleEntry();
    facts.module_ppis_end = f.ppis().size();
    facts.module_notifications_end = f.notifications().size();
    // Later PPIs go in after the entry has returned, so the module sees them only through the
    // notifications it registered.
    if (gpio_registration_at == PpiPlacement::Later) {
        foreign_.push_back(gpio_registration_->descriptor());
        f.InstallFromLaterModule(gpio_registration_->descriptor());
    }
    if (progress_code_at == PpiPlacement::Later) {
        foreign_.push_back(progress_code_.descriptor());
        progress_code_.InstallFromLaterModule(f);
    }
    for (const EFI_PEI_PPI_DESCRIPTOR* list : later_lists) {
        foreign_.push_back(list);
        f.InstallFromLaterModule(list);
    }
    for (const ForeignPpi& p : later_ppis) {
        f.InstallFromLaterModule(Descriptor(p));
    }
    facts.cmos_after = cmos().bytes();
    // Replays the log in order. Each index-port write latches its low 7 bits, and each data-port
    // write is paired with the latched index. For example, an index write of 0x8E followed by a
    // data write of 0x05 gives the pair (0x0E, 0x05). A data write before any index write is
    // paired with 0.
    uint8_t latched = 0;
    for (const Access& a : platform().log()) {
        if (a.kind == AccessKind::IoWrite && a.address == CmosRtc::kIndexPort) {
            latched = uint8_t(a.value & 0x7F);
        }
        if (a.kind == AccessKind::IoWrite && a.address == CmosRtc::kDataPort) {
            facts.cmos_writes.emplace_back(latched, uint8_t(a.value));
        }
        if (a.kind == AccessKind::MmioRead && a.address == Chipset::kPmcStatusAddress) {
            facts.pmc_status_reads.push_back(uint8_t(a.value));
        }
    }
    // The request is read from the Foundation after the whole boot, so changes the module made to
    // that HOB show here.
    std::span<const uint8_t> request = f.FirstGuidHobData(CMOS_REQUEST_GUID);
    facts.cmos_request_after.assign(request.begin(), request.end());
    return facts;
}

const void* Board::SettingPpiInterface() {
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> found = foundation().FindPpis(SETTING_PPI_GUID);
    // When several SETTING_PPI descriptors are installed, the first one found is the one answered.
    return found.empty() ? nullptr : found.front()->Ppi;
}

// Walks each recorded list from its start to the entry flagged TERMINATE_LIST, comparing addresses
// only. Each list must therefore be terminated.
bool Board::IsForeign(const void* descriptor) const {
    for (const void* list : foreign_) {
        for (auto* d = static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(list);; ++d) {
            if (d == descriptor)
                return true;
            if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
                break;
        }
    }
    return false;
}

std::vector<FlashArea> DefaultFlashAreas() {
    return {
        {"VAROFW", 0, 0x11000, 0xFFF00000u},
        {"NvStorage", 0, 0xC0000, 0xFF317000u},
        {"VAROPM", 0, 0x40000, 0xFFEC0000u},
        {"VARODATA", 0xDAF000, 0x10000, 0xFFEB0000u},
    };
}

namespace {

constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Little-endian byte order: 0xFFFFFFFE gives FE FF FF FF.
std::vector<uint8_t> U32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The primary region: settings by id of several classes, name-keyed
// variables in both encodings, superseded and deleted records, and the CMOS
// backup setting.
std::vector<uint8_t> DefaultPrimaryStore() {
    // Every record gets attributes 0x07 through these two helpers.
    StoreImageBuilder b(kDefaultStoreSize);
    auto id = [](uint32_t setting, std::vector<uint8_t> data) {
        StoreRecord r = StoreRecord::ById(1, setting, std::move(data));
        r.attributes = 0x07;
        return r;
    };
    auto named = [](uint32_t group, std::u16string name, std::vector<uint8_t> data,
                    NameEncoding encoding) {
        StoreRecord r = StoreRecord::ByName(group, std::move(name), std::move(data), encoding);
        r.attributes = 0x07;
        return r;
    };
    // Group 1: the platform's numbered settings.
    b.Add(id(0x420, {0x00}).WithGuid(PLATFORM_SETTING_GUID));
    b.Add(id(0x430, {0x00}));
    b.Add(id(0x1010, U32(0xFFFFFFFEu)));           // packed boolean: true
    b.Add(id(0x1011, U32(0xFFFFFFF8u)));           // packed boolean: false, then true
    b.Add(id(0x1012, U32(0xFFFFFFFCu)));           // packed boolean: false
    b.Add(id(0x6DC, {0x02, 0x00}).WithType(0x15)); // superseded by the 0x05 record below
    b.Add(id(0x6DC, {0x08, 0x00}));
    b.Add(id(0x711, {0x28}).WithType(0x15)); // two superseded records: the last one counts
    b.Add(id(0x711, {0x30}).WithType(0x15));
    b.Add(id(0x712, {0x10}).WithType(0x55)); // deleted: the default answers
    b.Add(id(0x501, {0x01, 0x00, 0x00, 0x00}).WithWidths(1, 1, 2, 1));
    b.Add(id(80, {0x00, 0x00})); // CMOS event word, no event yet
    // CMOS backup: one field value per built-in CMOS map row.
    b.Add(id(1438, {0xA5, 0x11, 0x22, 0x33, 0x01, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x0A, 0x05}));
    // Group 2: variables of the setup GUID, one byte per character and UTF-16.
    b.Add(named(2, u"Setup", {0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0A, 0x05}, NameEncoding::Ascii)
              .WithGuid(SETUP_GUID));
    b.Add(named(2, u"VaroBrightnessValue", {0x05, 0x0A}, NameEncoding::Utf16));
    // Group 3: global variables.
    b.Add(named(3, u"Timeout", {0x05, 0x00}, NameEncoding::Utf16).WithGuid(kGlobalVariableGuid));
    b.Add(named(3, u"BootOrder", {0x00, 0x00, 0x01, 0x00}, NameEncoding::Ascii));
    return b.Build();
}

// The alternate region: an older copy, marked superseded ('x').
std::vector<uint8_t> DefaultAlternateStore() {
    // State 0x78 marks the region superseded. Its 0x420 and 0x430 values (0x01) differ from the
    // primary's (0x00), so reading the wrong region gives different answers.
    StoreImageBuilder b(kDefaultStoreSize);
    b.State(0x78);
    b.Add(StoreRecord::ById(1, 0x420, {0x01}).WithGuid(PLATFORM_SETTING_GUID));
    b.Add(StoreRecord::ById(1, 0x430, {0x01}));
    return b.Build();
}

} // namespace

uint32_t DefaultStoreBase() {
    // Uses a default FvHeaderSpec, the same one SetUpDefaultBoard writes, so this base agrees with
    // the header actually in flash.
    FvHeaderSpec fv;
    return uint32_t(FvStoreBase(kDefaultVarofwBase, fv));
}

void SetUpDefaultBoard(Board& board) {
    // "VAROFW": a firmware-volume header, then the primary store region, its
    // auxiliary block, the alternate region and its auxiliary block.
    FvHeaderSpec fv;
    board.flash().Write(kDefaultVarofwBase, BuildFvHeader(fv));
    uint32_t store = DefaultStoreBase();
    board.flash().Write(store, DefaultPrimaryStore());
    // The alternate region starts 0x8000 past the primary one. The primary image is
    // kDefaultStoreSize (0x7000) bytes, which leaves 0x1000 between them.
    board.flash().Write(store + 0x8000, DefaultAlternateStore());

    board.earlier_hobs.push_back({FLASH_DIRECTORY_GUID, FlashDirectoryData(DefaultFlashAreas())});
    board.progress_code_at = PpiPlacement::Later;
    board.gpio_registration_at = PpiPlacement::Later;

    // The chipset as firmware finds it: P2SB hidden with SBREG_BAR
    // programmed and memory decoding on; pads of each community set up as
    // a board would use them.
    Chipset& c = board.chipset();
    c.SetHidden(true);
    c.SetSbregBar(Chipset::kDefaultSbregBar);
    c.SetMemoryDecoding(true);
    c.SetPmcStatus(0x00);
    c.SetPad(0, 0, PadMode::Output, true);  // power enable, driven high
    c.SetPad(0, 1, PadMode::Output, false); // reset, driven low
    c.SetPad(0, 4, PadMode::Input, true);   // presence detect, high on the pin
    c.SetPad(1, 5, PadMode::Output, true);
    c.SetPad(1, 6, PadMode::Input, false);
    c.SetPad(2, 3, PadMode::Output, true, 1); // owned by another agent
    c.SetPad(3, 10, PadMode::Off, false);
}

uint32_t BuiltinCmosBanks(const LoadedImage* image) {
    // Without an image, the host build's own table address is answered, cut to 32 bits.
    if (image == nullptr) {
        return uint32_t(reinterpret_cast<uintptr_t>(&CmosBuiltinBanks[0]));
    }
    static const LoadedImage* probed = nullptr;
    static uint32_t banks = 0;
    // The result is cached per image pointer; a call with a different image probes again.
    if (probed != image) {
        // The probe board's boot may change the current platform, so the caller's is restored
        // after the probe board's scope ends.
        Platform* current = Platform::Current();
        {
            Board probe;
            SetUpDefaultBoard(probe);
            std::string error;
            if (!probe.emulator().UseImage(image, error)) {
                throw std::runtime_error(error);
            }
            probe.Boot();
            banks = 0;
            // If several CMOS_BANKS HOBs exist, the last one wins.
            for (const uint8_t* data : probe.foundation().FindGuidHobs(CMOS_BANKS_GUID)) {
                banks = uint32_t(reinterpret_cast<const CMOS_BANKS*>(data)->Banks);
            }
        }
        if (current != nullptr) {
            current->MakeCurrent();
        }
        // A zero result throws without updating probed, so the next call probes this image again.
        if (banks == 0) {
            throw std::runtime_error("the image leaves no CMOS_BANKS HOB on the default board");
        }
        probed = image;
    }
    return banks;
}

bool IsCmosFollowUp(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, const LoadedImage* image) {
    if (descriptor == &CmosFollowUpNotify) {
        return true;
    }
    // Contains is checked first, so a descriptor outside the image is never read. A copy inside
    // the image must also match the host descriptor's Flags and be registered on SETTING_PPI_GUID.
    return image != nullptr && image->Contains(uint32_t(reinterpret_cast<uintptr_t>(descriptor))) &&
           descriptor->Flags == CmosFollowUpNotify.Flags && descriptor->Guid != nullptr &&
           std::memcmp(descriptor->Guid, &SETTING_PPI_GUID, sizeof(EFI_GUID)) == 0;
}

} // namespace host
