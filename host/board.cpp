#include "host/board.h"

#include <cstring>
#include <stdexcept>

#include "foundation/guids.h"

namespace host {

std::vector<uint8_t> FlashDirectoryData(const std::vector<FlashArea>& areas) {
    std::vector<uint8_t> data(4 + 24 * areas.size(), 0);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&data[off], &v, 4); };
    put32(0, uint32_t(areas.size()));
    for (size_t i = 0; i < areas.size(); ++i) {
        size_t off = 4 + 24 * i;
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
    for (const EarlierHob& h : earlier_hobs)
        f.AddGuidHob(h.name, h.data);
    for (const ForeignPpi& p : earlier_ppis)
        f.InstallFromEarlierModule(Descriptor(p));
    for (const EFI_PEI_PPI_DESCRIPTOR* list : earlier_lists) {
        foreign_.push_back(list);
        f.InstallFromEarlierModule(list);
    }
    for (const BootFault& fault : faults)
        f.FailCall(fault.service, fault.nth, fault.and_after);

    BootFacts facts;
    facts.earlier_ppis = f.ppis().size();
    facts.earlier_notifications = f.notifications().size();
    facts.earlier_notify_runs = f.notify_runs().size();
    facts.earlier_hobs = f.Hobs().size();
    facts.entry_status = emulator_.RunModuleEntry();
    facts.module_ppis_end = f.ppis().size();
    facts.module_notifications_end = f.notifications().size();
    for (const EFI_PEI_PPI_DESCRIPTOR* list : later_lists) {
        foreign_.push_back(list);
        f.InstallFromLaterModule(list);
    }
    for (const ForeignPpi& p : later_ppis)
        f.InstallFromLaterModule(Descriptor(p));
    return facts;
}

const void* Board::SettingPpiInterface() {
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> found = foundation().FindPpis(SETTING_PPI_GUID);
    return found.empty() ? nullptr : found.front()->Ppi;
}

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

void SetUpDefaultBoard(Board& board) {
    board.earlier_hobs.push_back({FLASH_DIRECTORY_GUID, FlashDirectoryData(DefaultFlashAreas())});
}

} // namespace host
