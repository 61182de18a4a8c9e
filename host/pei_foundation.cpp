/*
 * Emulates the PEI Foundation for one boot: a services table whose slots call back into this
 * object, a HOB list in a private page-aligned mapping, and a PPI database with callback and
 * dispatch notifications. The module is handed the address of ServicesCell::table, and each thunk
 * recovers the owning PeiFoundation from the word after it and forwards to the matching member.
 * Each member counts the call through Enter, may fail it by an injected fault, and records its
 * status through Leave. New HOBs go in where the end-of-list HOB stood, and the PHIT's free-memory
 * bounds follow each one. Installs and registrations run callback notifications at once, Dispatch
 * runs the dispatch ones, and Save and Rewind let one prepared boot be replayed.
 */
#include "host/pei_foundation.h"
#include "host/high_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

namespace host {

namespace {

// HobLength of the PHIT HOB: 8-byte header, version and boot mode, then five 64-bit bounds ending
// at offset 56.
constexpr uint16_t kPhitLength = 56;
// An install or registration list whose entry index reaches this count is refused without reading
// that entry; InstallInternal returns EFI_OUT_OF_RESOURCES, NotifyPpi EFI_INVALID_PARAMETER.
constexpr uint32_t kMaxPpiList = 256;

template <typename T>
void Put(uint8_t* p, T v) {
    // memcpy lets HOB fields be written at any alignment without breaking aliasing rules.
    std::memcpy(p, &v, sizeof v);
}

template <typename T>
T Get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool SameGuid(const void* a, const void* b) {
    return std::memcmp(a, b, sizeof(EFI_GUID)) == 0;
}

// Type of a HOB that holds nothing (EFI_HOB_TYPE_UNUSED).
constexpr uint16_t kHobTypeUnused = 0xFFFE;

} // namespace

// Member order is relied on: the module gets &table, and Owner reads owner as the pointer-sized
// word right after it, so table and owner must stay first and second.
struct PeiFoundation::ServicesCell {
    const EFI_PEI_SERVICES* table; // PEI_SERVICES points here
    PeiFoundation* owner;
    EFI_PEI_SERVICES storage;
    EFI_PEI_CPU_IO_PPI cpu_io;
};

namespace {

// PEI_SERVICES points at the first member of the services cell; the owning
// Foundation's address is the word after it.
PeiFoundation& Owner(PEI_SERVICES s) {
    return **reinterpret_cast<PeiFoundation* const*>(reinterpret_cast<const uint8_t*>(s) +
                                                     sizeof(void*));
}

// Each thunk turns the module's services pointer back into its PeiFoundation and forwards the
// arguments unchanged.
EFI_STATUS HOST_EFIAPI ThunkInstallPpi(PEI_SERVICES s, const EFI_PEI_PPI_DESCRIPTOR* list) {
    return Owner(s).InstallPpi(list);
}
EFI_STATUS HOST_EFIAPI ThunkReInstallPpi(PEI_SERVICES s, const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                         const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
    return Owner(s).ReInstallPpi(old_ppi, new_ppi);
}
EFI_STATUS HOST_EFIAPI ThunkLocatePpi(PEI_SERVICES s, const EFI_GUID* guid, uint32_t instance,
                                      EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
    return Owner(s).LocatePpi(guid, instance, descriptor, ppi);
}
EFI_STATUS HOST_EFIAPI ThunkNotifyPpi(PEI_SERVICES s, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    return Owner(s).NotifyPpi(list);
}
EFI_STATUS HOST_EFIAPI ThunkGetHobList(PEI_SERVICES s, void** list) {
    return Owner(s).GetHobList(list);
}
EFI_STATUS HOST_EFIAPI ThunkCreateHob(PEI_SERVICES s, uint16_t type, uint16_t length, void** hob) {
    return Owner(s).CreateHob(type, length, hob);
}
EFI_STATUS HOST_EFIAPI ThunkAllocatePool(PEI_SERVICES s, uint32_t size, void** buffer) {
    return Owner(s).AllocatePool(size, buffer);
}
// The 64-bit address is cut to a 16-bit I/O port and the PPI pointer is ignored; IoWrite8 does the
// same.
uint8_t HOST_EFIAPI ThunkIoRead8(PEI_SERVICES s, const EFI_PEI_CPU_IO_PPI*, uint64_t address) {
    return Owner(s).platform().IoRead8(static_cast<uint16_t>(address));
}
void HOST_EFIAPI ThunkIoWrite8(PEI_SERVICES s, const EFI_PEI_CPU_IO_PPI*, uint64_t address,
                               uint8_t data) {
    Owner(s).platform().IoWrite8(static_cast<uint16_t>(address), data);
}

// A slot the module must never call: the call is recorded with the slot's
// byte offset (CPU I/O PPI slots offset by 0x1000).
template <uint32_t Offset>
void HOST_EFIAPI Unexpected(PEI_SERVICES s) {
    // Nothing is returned; the slot's offset goes into the record so the log tells which slot was
    // called.
    Owner(s).platform().Record(
        {AccessKind::ServiceCall, Offset, 0, EFI_UNSUPPORTED, Service::Unexpected});
}

template <uint32_t Base, size_t... I>
void FillUnexpected(EFI_PEI_UNUSED_SERVICE* slots, std::index_sequence<I...>) {
    ((slots[I] = reinterpret_cast<EFI_PEI_UNUSED_SERVICE>(&Unexpected<Base + uint32_t(I) * 4>)),
     ...);
}

} // namespace

PeiFoundation::PeiFoundation(Platform& platform, uint32_t hob_space)
    : platform_(platform), cell_(new ServicesCell{}) {
    // Services table: every slot first records an unexpected call, then the
    // used services are put in their places.
    constexpr size_t kSlots = (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 4;
    // Starting at InstallPpi, at offset 24 just past the 24-byte table header, every 4-byte slot
    // is filled, so slots later assigned below and slots never assigned alike have a function.
    FillUnexpected<24>(reinterpret_cast<EFI_PEI_UNUSED_SERVICE*>(&cell_->storage.InstallPpi),
                       std::make_index_sequence<kSlots>{});
    constexpr size_t kIoSlots = sizeof(EFI_PEI_CPU_IO_PPI) / 4;
    // Every 4-byte word of the CPU I/O PPI gets an unexpected-call entry first; IoRead8 and
    // IoWrite8 replace theirs below.
    FillUnexpected<0x1000>(reinterpret_cast<EFI_PEI_UNUSED_SERVICE*>(&cell_->cpu_io),
                           std::make_index_sequence<kIoSlots>{});
    EFI_PEI_SERVICES& t = cell_->storage;
    t.Hdr.Signature = 0x5652455320494550ull; // "PEI SERV"
    // Upper 16 bits hold 1, lower 16 bits hold 70.
    t.Hdr.Revision = (1u << 16) | 70;
    t.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
    t.InstallPpi = ThunkInstallPpi;
    t.ReInstallPpi = ThunkReInstallPpi;
    t.LocatePpi = ThunkLocatePpi;
    t.NotifyPpi = ThunkNotifyPpi;
    t.GetHobList = ThunkGetHobList;
    t.CreateHob = ThunkCreateHob;
    t.AllocatePool = ThunkAllocatePool;
    cell_->cpu_io.IoRead8 = ThunkIoRead8;
    cell_->cpu_io.IoWrite8 = ThunkIoWrite8;
    // CpuIo points into the same cell, so it lives exactly as long as cell_.
    t.CpuIo = &cell_->cpu_io;
    cell_->table = &cell_->storage;
    cell_->owner = this;

    // HOB memory: the fixed HOBs of earlier phases, then the free space.
    constexpr uint32_t kFixed = 256;
    // Mapped rather than allocated: pages cost nothing until a HOB uses them.
    memory_size_ = (size_t(kFixed) + hob_space + 16 + 0xFFF) & ~size_t(0xFFF);
    void* mem =
        mmap(nullptr, memory_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        // The destructor does not run when a constructor throws, so the cell is freed here.
        delete cell_;
        throw std::runtime_error("cannot map HOB memory");
    }
    memory_ = static_cast<uint8_t*>(mem);
    hob_base_ = memory_;
    uint8_t* p = hob_base_;
    // p is captured by reference, so each header lands where p has advanced to.
    auto header = [&](uint16_t type, uint16_t length) {
        Put<uint16_t>(p, type);
        Put<uint16_t>(p + 2, length);
        Put<uint32_t>(p + 4, 0);
    };
    // PHIT: version, boot mode, then the memory bounds (filled in below).
    header(EFI_HOB_TYPE_HANDOFF, kPhitLength);
    // Version 9 at offset 8; the boot mode at offset 12 stays 0 because the anonymous mapping
    // starts zeroed.
    Put<uint32_t>(p + 8, 9);
    p += kPhitLength;
    // CPU HOB: 36 address bits, 16 I/O bits.
    header(EFI_HOB_TYPE_CPU, 16);
    p[8] = 36;
    p[9] = 16;
    p += 16;
    // Resource descriptor: 16 MiB of system memory at 1 MiB.
    header(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
    // Offsets 8 to 23 hold the owner GUID, left all zero by the mapping.
    Put<uint32_t>(p + 24, 0);         // EFI_RESOURCE_SYSTEM_MEMORY
    Put<uint32_t>(p + 28, 0x07);      // present, initialized, tested
    Put<uint64_t>(p + 32, 0x100000);  // start
    Put<uint64_t>(p + 40, 0x1000000); // length
    p += 48;
    // Firmware volume HOB: the top MiB of flash.
    header(EFI_HOB_TYPE_FV, 24);
    Put<uint64_t>(p + 8, 0xFFF00000ull);
    Put<uint64_t>(p + 16, 0x100000ull);
    p += 24;
    // end_hob_ is hob_base_ + 144 here and marks where the end-of-list HOB goes.
    end_hob_ = p;
    // Provisional: SetHobSpaceLeft replaces it, and it needs end_hob_ set first. With the size
    // rounded above, the requested space always fits, so hob_space_left() equals hob_space.
    limit_ = memory_ + memory_size_ - 8;
    SetHobSpaceLeft(hob_space);
    Put<uint16_t>(end_hob_, EFI_HOB_TYPE_END_OF_HOB_LIST);
    Put<uint16_t>(end_hob_ + 2, 8);
    Put<uint32_t>(end_hob_ + 4, 0);
    // Written after limit_ is final. Free memory runs from just past the end-of-list HOB to
    // limit_, and EndOfHobList points at that HOB.
    Put<uint64_t>(hob_base_ + 16, uint64_t(uintptr_t(limit_)));    // EfiMemoryTop
    Put<uint64_t>(hob_base_ + 24, uint64_t(uintptr_t(hob_base_))); // EfiMemoryBottom
    Put<uint64_t>(hob_base_ + 32, uint64_t(uintptr_t(limit_)));    // EfiFreeMemoryTop
    Put<uint64_t>(hob_base_ + 40, uint64_t(uintptr_t(end_hob_ + 8)));
    Put<uint64_t>(hob_base_ + 48, uint64_t(uintptr_t(end_hob_)));

    // The platform is given only the low 32 bits of the address of cell_->table, the value
    // services() returns.
    platform_.SetServicesPointer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cell_->table)));
    platform_.MakeCurrent();
}

PeiFoundation::~PeiFoundation() {
    // Every program that boots the module links the fence's start-up
    // (host/high_memory.h) through this reference, boards or not.
    (void)HighMemoryFenced();
    // munmap removes any pages still made unreadable by a guard together with the rest.
    munmap(memory_, memory_size_);
    delete cell_;
}

PEI_SERVICES PeiFoundation::services() const {
    // The address of the table member, not the table, is the services pointer; Owner depends on
    // that.
    return &cell_->table;
}

bool PeiFoundation::Enter(Service s) {
    // During a ToolLook the call is neither counted nor failed.
    if (tool_look_) {
        return false;
    }
    // The count goes up before faults are checked, so nth is 1-based. Example: FailCall(s, 2)
    // fails only the second call; with and_after it fails the second and every later one. Any
    // matching fault is enough.
    uint32_t n = ++calls_[size_t(s)];
    for (const Fault& f : faults_) {
        if (f.service == s && (n == f.nth || (f.and_after && n >= f.nth))) {
            return true;
        }
    }
    return false;
}

EFI_STATUS PeiFoundation::Leave(Service s, EFI_STATUS status) {
    if (!tool_look_) {
        // Every service result, failed or not, is logged with zero for the two address fields.
        platform_.Record({AccessKind::ServiceCall, 0, 0, status, s});
    }
    return status;
}

void PeiFoundation::FailCall(Service service, uint32_t nth, bool and_after) {
    faults_.push_back({service, nth, and_after});
}

void PeiFoundation::ClearFaults() {
    faults_.clear();
}

PeiFoundation::Checkpoint PeiFoundation::Save() const {
    Checkpoint c;
    // Copies from the PHIT through the end-of-list HOB inclusive, hence the 8 bytes past end_hob_.
    c.hobs.assign(hob_base_, end_hob_ + 8);
    c.end_hob = end_hob_;
    c.limit = limit_;
    c.fill = fill_;
    c.ppis = ppis_;
    c.notifies = notifies_;
    c.ppis_dispatched = ppis_dispatched_;
    c.notifies_dispatched = notifies_dispatched_;
    // Only the length of runs_ is kept; Rewind trims back to it.
    c.runs = runs_.size();
    c.next_serial = next_serial_;
    c.calls.assign(std::begin(calls_), std::end(calls_));
    // Only the count of faults is kept: Rewind drops faults added later but cannot restore faults
    // cleared since.
    c.faults = faults_.size();
    return c;
}

void PeiFoundation::Rewind(const Checkpoint& c) {
    // Opens every guarded page first so the copy and later HOB writes cannot hit them; this also
    // leaves guard_ null, so no guard is in place after Rewind.
    OpenGuard(memory_ + memory_size_);
    // Bytes written after the checkpoint beyond the saved end-of-list HOB are left as they are;
    // they lie past the list.
    std::memcpy(hob_base_, c.hobs.data(), c.hobs.size());
    end_hob_ = c.end_hob;
    limit_ = c.limit;
    fill_ = c.fill;
    ppis_ = c.ppis;
    notifies_ = c.notifies;
    ppis_dispatched_ = c.ppis_dispatched;
    notifies_dispatched_ = c.notifies_dispatched;
    // runs_ and faults_ only shrink here: entries removed after Save stay removed.
    runs_.resize(std::min(runs_.size(), c.runs));
    next_serial_ = c.next_serial;
    std::copy(c.calls.begin(), c.calls.end(), std::begin(calls_));
    faults_.resize(std::min(faults_.size(), c.faults));
    platform_.SetServicesPointer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cell_->table)));
    platform_.MakeCurrent();
}

// ---- HOBs ----

EFI_STATUS PeiFoundation::CreateHobInternal(uint16_t type, uint16_t length, void** hob) {
    // HobLength is rounded up to a multiple of 8; from 0xFFF9 on that would
    // wrap the 16-bit length, so such a length is refused.
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length >= 0xFFF9) {
        return EFI_INVALID_PARAMETER;
    }
    // Example: length 13 becomes 16; 0xFFF8 stays 0xFFF8, the largest that fits in 16 bits.
    uint32_t rounded = (uint32_t(length) + 7) & ~7u;
    // The new HOB and the end-of-list HOB that follows it must both end at or before limit_.
    if (end_hob_ + rounded + 8 > limit_) {
        return EFI_OUT_OF_RESOURCES;
    }
    // A guard placed by PlaceNextHobAgainstGuard is opened only as far as this HOB and its
    // end-of-list HOB need.
    OpenGuard(end_hob_ + rounded + 8);
    uint8_t* h = end_hob_;
    // The whole rounded HOB, padding included, starts as fill_; the header then overwrites its
    // first 8 bytes.
    std::memset(h, fill_, rounded);
    Put<uint16_t>(h, type);
    Put<uint16_t>(h + 2, static_cast<uint16_t>(rounded));
    Put<uint32_t>(h + 4, 0);
    // The returned HOB starts where the old end-of-list HOB stood; a new one is written right
    // after it.
    end_hob_ += rounded;
    Put<uint16_t>(end_hob_, EFI_HOB_TYPE_END_OF_HOB_LIST);
    Put<uint16_t>(end_hob_ + 2, 8);
    Put<uint32_t>(end_hob_ + 4, 0);
    Put<uint64_t>(hob_base_ + 40, uint64_t(uintptr_t(end_hob_ + 8))); // EfiFreeMemoryBottom
    Put<uint64_t>(hob_base_ + 48, uint64_t(uintptr_t(end_hob_)));     // EfiEndOfHobList
    *hob = h;
    return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::CreateHob(uint16_t type, uint16_t length, void** hob) {
    // An injected fault returns before any argument check, so a null hob is not seen.
    if (Enter(Service::CreateHob)) {
        return Leave(Service::CreateHob, EFI_OUT_OF_RESOURCES);
    }
    if (hob == nullptr) {
        return Leave(Service::CreateHob, EFI_INVALID_PARAMETER);
    }
    return Leave(Service::CreateHob, CreateHobInternal(type, length, hob));
}

EFI_STATUS PeiFoundation::AllocatePool(uint32_t size, void** buffer) {
    if (Enter(Service::AllocatePool)) {
        // Even a forced failure clears the caller's pointer when there is one.
        if (buffer != nullptr) {
            *buffer = nullptr;
        }
        return Leave(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    }
    // Before permanent memory, pool is a memory-pool HOB whose data is the
    // block; the same 16-bit HobLength limits it.
    if (buffer == nullptr) {
        return Leave(Service::AllocatePool, EFI_INVALID_PARAMETER);
    }
    // A failed allocation hands back a null block.
    *buffer = nullptr;
    // Size limit 0xFFF0, so size plus the 8-byte header is at most 0xFFF8 and CreateHobInternal
    // never refuses the length. A size of 0 still succeeds with an 8-byte HOB.
    if (size > 0xFFF8u - sizeof(EFI_HOB_GENERIC_HEADER)) {
        return Leave(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    }
    void* hob = nullptr;
    EFI_STATUS st =
        CreateHobInternal(EFI_HOB_TYPE_MEMORY_POOL,
                          static_cast<uint16_t>(size + sizeof(EFI_HOB_GENERIC_HEADER)), &hob);
    if (EfiError(st)) {
        // Every HOB failure, including too little space, is reported as EFI_OUT_OF_RESOURCES.
        return Leave(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    }
    *buffer = static_cast<uint8_t*>(hob) + sizeof(EFI_HOB_GENERIC_HEADER);
    return Leave(Service::AllocatePool, EFI_SUCCESS);
}

EFI_STATUS PeiFoundation::GetHobList(void** list) {
    if (Enter(Service::GetHobList)) {
        return Leave(Service::GetHobList, EFI_OUT_OF_RESOURCES);
    }
    if (list == nullptr) {
        return Leave(Service::GetHobList, EFI_INVALID_PARAMETER);
    }
    *list = hob_base_;
    return Leave(Service::GetHobList, EFI_SUCCESS);
}

void* PeiFoundation::AddGuidHob(const EFI_GUID& name, std::span<const uint8_t> data) {
    void* hob = nullptr;
    // Throws rather than returning a status: this stands for what an earlier phase left, not for a
    // module call.
    if (data.size() > GUID_HOB_MAX_DATA ||
        EfiError(CreateHobInternal(EFI_HOB_TYPE_GUID_EXTENSION,
                                   uint16_t(data.size() + GUID_HOB_HEADER_SIZE), &hob))) {
        throw std::runtime_error("no room for an earlier module's GUID HOB");
    }
    uint8_t* h = static_cast<uint8_t*>(hob);
    std::memcpy(h + 8, &name, sizeof name);
    // room uses the rounded HobLength, so the padding after the data is zeroed, replacing the
    // fill_ pattern. Example: 5 data bytes give HobLength 32 and 8 zeroed bytes before the data is
    // copied.
    uint32_t room = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h)->HobLength - GUID_HOB_HEADER_SIZE;
    std::memset(h + GUID_HOB_HEADER_SIZE, 0, room);
    if (!data.empty()) {
        std::memcpy(h + GUID_HOB_HEADER_SIZE, data.data(), data.size());
    }
    return h + GUID_HOB_HEADER_SIZE;
}

void* PeiFoundation::AddGuidHob(const EFI_GUID& name, uint32_t data_size) {
    std::vector<uint8_t> zeros(data_size, 0);
    return AddGuidHob(name, zeros);
}

void* PeiFoundation::AddGuidHobExact(const EFI_GUID& name, std::span<const uint8_t> data) {
    const uint32_t length = uint32_t(data.size()) + GUID_HOB_HEADER_SIZE;
    // The filler needs its own 8-byte header, so it takes 9 to 15 bytes.
    const uint32_t filler = length % 8 == 0 ? 0 : 16 - length % 8;
    void* hob = nullptr;
    if (length + filler > 0xFFF8 ||
        EfiError(CreateHobInternal(EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(length + filler), &hob))) {
        throw std::runtime_error("no room for an earlier module's GUID HOB");
    }
    uint8_t* h = static_cast<uint8_t*>(hob);
    // Overwrites the rounded HobLength with the exact one, so a list walk lands on the filler at h
    // + length.
    Put<uint16_t>(h + 2, uint16_t(length));
    std::memcpy(h + 8, &name, sizeof name);
    if (!data.empty()) {
        std::memcpy(h + GUID_HOB_HEADER_SIZE, data.data(), data.size());
    }
    if (filler != 0) {
        // The filler starts unaligned whenever it exists; it is zeroed, which also zeroes its
        // reserved word, then given its type and length.
        uint8_t* f = h + length;
        std::memset(f, 0, filler);
        Put<uint16_t>(f, kHobTypeUnused);
        Put<uint16_t>(f + 2, uint16_t(filler));
    }
    return h + GUID_HOB_HEADER_SIZE;
}

void PeiFoundation::PlaceNextHobAgainstGuard(uint32_t next_length) {
    constexpr uintptr_t kPage = 0x1000;
    if (next_length < sizeof(EFI_HOB_GENERIC_HEADER) || next_length % 8 != 0 ||
        next_length > 0xFFF8) {
        throw std::runtime_error(
            "PlaceNextHobAgainstGuard: length must be a HOB's, a multiple of 8");
    }
    // Any earlier guard is removed before a new one is placed.
    OpenGuard(memory_ + memory_size_);
    const uintptr_t end = uintptr_t(end_hob_) + next_length + 8;
    // end_hob_ is 8-aligned, so the filler is 0 or at least a header long.
    const uint32_t filler = uint32_t((kPage - end % kPage) % kPage);
    uint8_t* guard = reinterpret_cast<uint8_t*>(end + filler);
    // At least one whole page must be left to protect, and the guard may not lie past the HOB
    // space limit.
    if (guard + kPage > memory_ + memory_size_ || guard > limit_) {
        throw std::runtime_error("PlaceNextHobAgainstGuard: no HOB space for the guard");
    }
    if (filler != 0) {
        void* hob = nullptr;
        // The filler's end-of-list HOB must still fit before limit_, or this throws.
        if (EfiError(CreateHobInternal(kHobTypeUnused, uint16_t(filler), &hob))) {
            throw std::runtime_error("PlaceNextHobAgainstGuard: no HOB space for the filler");
        }
    }
    // The filler has moved end_hob_, so a HOB of next_length plus its end-of-list HOB now ends
    // exactly at guard; CreateHobInternal then passes guard itself, which needs no opening.
    if (mprotect(guard, size_t(memory_ + memory_size_ - guard), PROT_NONE) != 0) {
        throw std::runtime_error("PlaceNextHobAgainstGuard: mprotect failed");
    }
    guard_ = guard;
}

void PeiFoundation::OpenGuard(uint8_t* end) {
    // Nothing to open when there is no guard or the new end does not pass it.
    if (guard_ == nullptr || end <= guard_) {
        return;
    }
    constexpr uintptr_t kPage = 0x1000;
    // Opens whole pages. Example: end 16 bytes past the guard opens one page, and the guard moves
    // to the next page boundary.
    uint8_t* open_to = reinterpret_cast<uint8_t*>((uintptr_t(end) + kPage - 1) & ~(kPage - 1));
    open_to = std::min(open_to, memory_ + memory_size_);
    if (mprotect(guard_, size_t(open_to - guard_), PROT_READ | PROT_WRITE) != 0) {
        throw std::runtime_error("cannot open guarded HOB memory");
    }
    // When the opened range reaches the end of the mapping, no guard is left.
    guard_ = open_to < memory_ + memory_size_ ? open_to : nullptr;
}

EFI_HOB_GENERIC_HEADER* PeiFoundation::hob_list() const {
    return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_base_);
}

std::vector<EFI_HOB_GENERIC_HEADER*> PeiFoundation::Hobs() const {
    std::vector<EFI_HOB_GENERIC_HEADER*> out;
    // Header words are read unaligned: a HOB of AddGuidHobExact leaves the
    // filler behind it unaligned.
    for (uint8_t* p = hob_base_; p < end_hob_;) {
        out.push_back(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(p));
        // Get reads the length without assuming alignment.
        const uint16_t length = Get<uint16_t>(p + 2);
        if (length < sizeof(EFI_HOB_GENERIC_HEADER)) {
            break; // a damaged length: nothing behind it can be found
        }
        // The walk also stops once a length carries p to or past the end-of-list HOB.
        p += length;
    }
    return out;
}

std::vector<uint8_t*> PeiFoundation::FindGuidHobs(const EFI_GUID& name) const {
    std::vector<uint8_t*> out;
    for (EFI_HOB_GENERIC_HEADER* h : Hobs()) {
        auto* p = reinterpret_cast<uint8_t*>(h);
        // The length is checked before the name at offset 8 is read, so a short HOB is skipped
        // without comparing past its end.
        if (Get<uint16_t>(p) == EFI_HOB_TYPE_GUID_EXTENSION &&
            Get<uint16_t>(p + 2) >= GUID_HOB_HEADER_SIZE && SameGuid(p + 8, &name)) {
            out.push_back(p + GUID_HOB_HEADER_SIZE);
        }
    }
    return out;
}

std::span<const uint8_t> PeiFoundation::FirstGuidHobData(const EFI_GUID& name) const {
    std::vector<uint8_t*> found = FindGuidHobs(name);
    if (found.empty()) {
        return {};
    }
    const uint8_t* data = found.front();
    // The span runs to the HobLength recorded: AddGuidHob's padding is included, AddGuidHobExact's
    // filler is not.
    return {data, size_t(Get<uint16_t>(data - GUID_HOB_HEADER_SIZE + 2) - GUID_HOB_HEADER_SIZE)};
}

uint32_t PeiFoundation::hob_space_left() const {
    // The 8 bytes of the end-of-list HOB are not counted as free.
    return static_cast<uint32_t>(limit_ - (end_hob_ + 8));
}

void PeiFoundation::SetHobSpaceLeft(uint32_t bytes) {
    uint8_t* buffer_end = memory_ + memory_size_;
    // Computed in 64 bits so a large request cannot wrap; it is capped at the end of the mapping.
    uint64_t want = uint64_t(uintptr_t(end_hob_)) + 8 + bytes;
    limit_ = want > uint64_t(uintptr_t(buffer_end)) ? buffer_end
                                                    : reinterpret_cast<uint8_t*>(uintptr_t(want));
}

// ---- PPIs ----

EFI_STATUS PeiFoundation::InstallInternal(const EFI_PEI_PPI_DESCRIPTOR* list) {
    if (list == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    size_t first = ppis_.size();
    for (uint32_t i = 0;; ++i) {
        // The entry count is checked before the entry is read, so at most 256 entries are ever
        // looked at.
        const EFI_PEI_PPI_DESCRIPTOR* d = &list[i];
        // Every entry must be a PPI; otherwise the whole list is rolled back.
        if (i >= kMaxPpiList || (d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 ||
            d->Guid == nullptr) {
            // Entries already appended are removed, but the serials they took are not given back.
            ppis_.resize(first);
            return i >= kMaxPpiList ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
        }
        ppis_.push_back({d, next_serial_++});
        if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
            break;
        }
    }
    // Callback notifications run from within the install itself, for the new
    // entries only.
    RunNotifications(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, 0, notifies_.size(), first,
                     ppis_.size());
    return EFI_SUCCESS;
}

void PeiFoundation::RunNotifications(uint32_t kind, size_t first_note, size_t end_note,
                                     size_t first_ppi, size_t end_ppi) {
    // Both bounds are checked against the current sizes on every pass because a callback may
    // install PPIs or register notifications, which grows the vectors.
    for (size_t n = first_note; n < end_note && n < notifies_.size(); ++n) {
        const EFI_PEI_NOTIFY_DESCRIPTOR* nd = notifies_[n].descriptor;
        if ((nd->Flags & kind) == 0) {
            continue;
        }
        for (size_t p = first_ppi; p < end_ppi && p < ppis_.size(); ++p) {
            const EFI_PEI_PPI_DESCRIPTOR* ppi = ppis_[p].descriptor;
            if (SameGuid(nd->Guid, ppi->Guid)) {
                // A callback may install PPIs and so run notifications of its own; those runs are
                // recorded before this one, since this one is pushed after the callback returns.
                EFI_STATUS st = nd->Notify(services(), nd, const_cast<void*>(ppi->Ppi));
                runs_.push_back({nd, ppi, st});
            }
        }
    }
}

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
    if (Enter(Service::InstallPpi)) {
        return Leave(Service::InstallPpi, EFI_OUT_OF_RESOURCES);
    }
    return Leave(Service::InstallPpi, InstallInternal(list));
}

EFI_STATUS PeiFoundation::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                       const EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
    if (Enter(Service::ReInstallPpi)) {
        return Leave(Service::ReInstallPpi, EFI_OUT_OF_RESOURCES);
    }
    if (old_ppi == nullptr || new_ppi == nullptr ||
        (new_ppi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
        return Leave(Service::ReInstallPpi, EFI_INVALID_PARAMETER);
    }
    for (size_t i = 0; i < ppis_.size(); ++i) {
        // Matches by descriptor address, not by GUID; only the first match is replaced.
        if (ppis_[i].descriptor == old_ppi) {
            // Replaced in place: instance numbers stay. Callback
            // notifications announce the new entry; dispatch notifications do
            // not see it again once a dispatch point has covered its place.
            ppis_[i] = {new_ppi, next_serial_++};
            // Only this slot is announced, and callbacks match on the new descriptor's GUID. If
            // its place is past ppis_dispatched_, the next Dispatch still covers the new
            // descriptor.
            RunNotifications(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, 0, notifies_.size(), i, i + 1);
            return Leave(Service::ReInstallPpi, EFI_SUCCESS);
        }
    }
    return Leave(Service::ReInstallPpi, EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::LocatePpi(const EFI_GUID* guid, uint32_t instance,
                                    EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
    if (Enter(Service::LocatePpi)) {
        // An injected fault reports EFI_NOT_FOUND rather than an out-of-resources status.
        return Leave(Service::LocatePpi, EFI_NOT_FOUND);
    }
    if (guid == nullptr || ppi == nullptr) {
        return Leave(Service::LocatePpi, EFI_INVALID_PARAMETER);
    }
    uint32_t seen = 0;
    for (const InstalledPpi& e : ppis_) {
        // Instances are 0-based and count only entries of this GUID. Example: GUIDs A, B, A with
        // instance 1 of A finds the third entry.
        if (SameGuid(e.descriptor->Guid, guid) && seen++ == instance) {
            if (descriptor != nullptr) {
                *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(e.descriptor);
            }
            *ppi = const_cast<void*>(e.descriptor->Ppi);
            return Leave(Service::LocatePpi, EFI_SUCCESS);
        }
    }
    return Leave(Service::LocatePpi, EFI_NOT_FOUND);
}

EFI_STATUS PeiFoundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
    if (Enter(Service::NotifyPpi)) {
        return Leave(Service::NotifyPpi, EFI_OUT_OF_RESOURCES);
    }
    if (list == nullptr) {
        return Leave(Service::NotifyPpi, EFI_INVALID_PARAMETER);
    }
    size_t first = notifies_.size();
    constexpr uint32_t kKinds =
        EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
    for (uint32_t i = 0;; ++i) {
        const EFI_PEI_NOTIFY_DESCRIPTOR* d = &list[i];
        // Each entry needs a callback or dispatch flag, a GUID and a function; too many entries
        // are also reported as EFI_INVALID_PARAMETER here.
        if (i >= kMaxPpiList || (d->Flags & kKinds) == 0 || d->Guid == nullptr ||
            d->Notify == nullptr) {
            notifies_.resize(first);
            return Leave(Service::NotifyPpi, EFI_INVALID_PARAMETER);
        }
        notifies_.push_back({d, next_serial_++});
        if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
            break;
        }
    }
    // New callback notifications run at once for the PPIs already installed.
    RunNotifications(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, first, notifies_.size(), 0,
                     ppis_.size());
    return Leave(Service::NotifyPpi, EFI_SUCCESS);
}

std::vector<const EFI_PEI_PPI_DESCRIPTOR*> PeiFoundation::FindPpis(const EFI_GUID& guid) const {
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> out;
    // Same order as LocatePpi's instances; this lookup is neither counted nor logged.
    for (const InstalledPpi& e : ppis_) {
        if (SameGuid(e.descriptor->Guid, &guid)) {
            out.push_back(e.descriptor);
        }
    }
    return out;
}

// ---- Dispatch ----

void PeiFoundation::Dispatch() {
    constexpr uint32_t kDispatch = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
    for (;;) {
        // A notification may register more; each round takes the list as it
        // stood when the round began.
        while (notifies_dispatched_ != notifies_.size()) {
            size_t end = notifies_.size();
            // New notifications meet only the PPIs the last dispatch point already covered; newer
            // PPIs are left to the loop below.
            RunNotifications(kDispatch, notifies_dispatched_, end, 0, ppis_dispatched_);
            notifies_dispatched_ = end;
        }
        while (ppis_dispatched_ != ppis_.size()) {
            size_t end = ppis_.size();
            // New PPIs meet every notification covered so far, including those just added above.
            RunNotifications(kDispatch, 0, notifies_dispatched_, ppis_dispatched_, end);
            ppis_dispatched_ = end;
        }
        if (notifies_dispatched_ == notifies_.size()) {
            // The PPI loop exits only when caught up, and nothing runs between it and this test,
            // so both lists are fully covered on return.
            break;
        }
    }
}

EFI_STATUS PeiFoundation::RunModule(PeimEntryPoint entry, uint32_t file_handle) {
    // The platform is pointed at this boot's table again before each module runs.
    platform_.SetServicesPointer(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cell_->table)));
    platform_.MakeCurrent();
    EFI_STATUS st =
        entry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t(file_handle)), services());
    // Dispatch runs whatever status the entry point returned.
    Dispatch();
    return st;
}

EFI_STATUS PeiFoundation::InstallFromLaterModule(const EFI_PEI_PPI_DESCRIPTOR* list) {
    // Uses the internal path, so it is not counted, failed or logged; Dispatch runs even when the
    // list was refused.
    EFI_STATUS st = InstallInternal(list);
    Dispatch();
    return st;
}

EFI_STATUS PeiFoundation::InstallFromEarlierModule(const EFI_PEI_PPI_DESCRIPTOR* list) {
    // No dispatch point follows, so these PPIs reach dispatch notifications only at the next
    // Dispatch; callback notifications still run inside the install.
    return InstallInternal(list);
}

} // namespace host
