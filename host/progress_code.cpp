/*
 * Emulates the progress-code PPI and records every status code reported through it. The PPI
 * interface carries no object pointer, so up to kMaxLive objects each take a slot in a global
 * table. Each slot owns its own instantiated thunk, and that thunk forwards to the object stored
 * in its slot. A constructor claims the first free slot and wires that slot's thunk into the
 * interface. The destructor frees the slot.
 */
#include "host/progress_code.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "foundation/guids.h"

namespace host {

namespace {

std::array<ProgressCodePpi*, ProgressCodePpi::kMaxLive> g_live{};

template <size_t Slot>
EFI_STATUS HOST_EFIAPI ReportThunk(PEI_SERVICES, uint32_t type, uint32_t value, uint32_t instance,
                                   const EFI_GUID* caller, const void* data) {
    // Slot is fixed at compile time, so each thunk reaches exactly one recorder.
    return g_live[Slot]->Record(type, value, instance, caller, data);
}

template <size_t... I>
constexpr std::array<EFI_PEI_REPORT_STATUS_CODE, sizeof...(I)>
MakeThunks(std::index_sequence<I...>) {
    return {&ReportThunk<I>...};
}

constexpr auto kThunks = MakeThunks(std::make_index_sequence<ProgressCodePpi::kMaxLive>{});

} // namespace

ProgressCodePpi::ProgressCodePpi() {
    size_t slot = 0;
    while (slot < g_live.size() && g_live[slot] != nullptr) {
        ++slot;
    }
    // All 16 slots are taken, so no thunk is free for this object.
    if (slot == g_live.size()) {
        throw std::runtime_error("too many emulated progress-code PPIs at once");
    }
    g_live[slot] = this;
    slot_ = slot;
    interface_.ReportStatusCode = kThunks[slot];
    descriptor_ = {PPI_FLAGS_LAST, &EFI_PEI_PROGRESS_CODE_PPI_GUID, &interface_};
}

ProgressCodePpi::~ProgressCodePpi() {
    g_live[slot_] = nullptr;
}

std::vector<uint32_t> ProgressCodePpi::values() const {
    std::vector<uint32_t> out;
    for (const Report& r : reports_) {
        out.push_back(r.value);
    }
    return out;
}

EFI_STATUS ProgressCodePpi::Record(uint32_t type, uint32_t value, uint32_t instance,
                                   const EFI_GUID* caller, const void* data) {
    Report r{type, value, instance, std::nullopt, data != nullptr, {}};
    if (caller != nullptr) {
        r.caller = *caller;
    }
    if (data != nullptr) {
        // EFI_STATUS_CODE_DATA: u16 HeaderSize, u16 Size, then the rest of
        // the header and Size bytes of payload.
        uint16_t header_size = 0, size = 0;
        std::memcpy(&header_size, data, 2);
        std::memcpy(&size, static_cast<const uint8_t*>(data) + 2, 2);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        // The copy starts at the header and covers HeaderSize plus Size bytes: a header of 20 with
        // a payload of 4 keeps 24 bytes.
        r.data.assign(p, p + header_size + size);
    }
    reports_.push_back(std::move(r));
    // Every report is recorded, whatever status the caller is then given.
    return status_;
}

} // namespace host
