/*
 * Routes the emulated module's port and MMIO accesses to attached devices and records each one in
 * an ordered log, along with flash-map requests and any entries added through Record. Attachments
 * sit in two vectors that are searched from the back, so the newest range that covers an address
 * answers. A file-level pointer names the current Platform: each constructor makes itself current,
 * and the destructor hands back to the platform it displaced. Once UseCpuIdt supplies a CPU word,
 * the services pointer set by SetServicesPointer is copied into that word whenever this platform
 * is current or becomes current.
 */
#include "host/platform.h"

#include <cstdio>

#include "host/image_run.h"

namespace host {

namespace {
// The platform that Current() returns; only SetCurrent changes it.
Platform* g_current = nullptr;
} // namespace

const char* ServiceName(Service s) {
    switch (s) {
    case Service::InstallPpi:
        return "InstallPpi";
    case Service::ReInstallPpi:
        return "ReInstallPpi";
    case Service::LocatePpi:
        return "LocatePpi";
    case Service::NotifyPpi:
        return "NotifyPpi";
    case Service::GetHobList:
        return "GetHobList";
    case Service::CreateHob:
        return "CreateHob";
    case Service::AllocatePool:
        return "AllocatePool";
    case Service::Unexpected:
        return "Unexpected";
    case Service::Count:
        break;
    }
    return "?";
}

// idt_ holds the services pointer in word 0, followed by 256 gate descriptors of two 32-bit words
// each, so 513 zeroed words. The platform that was current is remembered before this one takes
// over.
Platform::Platform() : idt_(1 + 256 * 2, 0), previous_current_(g_current) {
    SetCurrent(this);
}

Platform::~Platform() {
    // Hands back only while this platform is still current; if another one was made current since,
    // that one stays.
    if (g_current == this) {
        SetCurrent(previous_current_);
    }
}

Platform* Platform::Current() {
    return g_current;
}
void Platform::MakeCurrent() {
    SetCurrent(this);
}

void Platform::SetCurrent(Platform* p) {
    g_current = p;
    // Making a platform that has a CPU word current copies its stored services pointer into that
    // word before ImageRunsBecameCurrent runs. The word below the CPU IDT then belongs to the
    // newly current platform.
    if (p != nullptr && p->cpu_word_ != nullptr) {
        *p->cpu_word_ = p->idt_[0];
        ImageRunsBecameCurrent(*p);
    }
}

void Platform::UseCpuIdt(uint32_t* cpu_word) {
    cpu_word_ = cpu_word;
    // A platform that is not current leaves the CPU word alone; SetCurrent writes it later.
    if (g_current == this) {
        *cpu_word_ = idt_[0];
    }
}

std::vector<std::pair<uint32_t, uint32_t>> Platform::MmioRanges() const {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const MmioRange& r : mmio_) {
        ranges.emplace_back(r.base, r.size);
    }
    return ranges;
}

void Platform::AttachIo(uint16_t first_port, uint16_t last_port, IoDevice* device) {
    io_.push_back({first_port, last_port, device});
}

void Platform::AttachMmio(uint32_t base, uint32_t size, MmioDevice* device) {
    mmio_.push_back({base, size, device});
    if (cpu_word_ != nullptr) {
        // While image runs are in use, each newly decoded range is also passed to
        // ImageRunsReserveMmio.
        ImageRunsReserveMmio(base, size);
    }
}

void Platform::DetachIo(IoDevice* device) {
    std::erase_if(io_, [&](const IoRange& r) { return r.device == device; });
}

void Platform::DetachMmio(MmioDevice* device) {
    std::erase_if(mmio_, [&](const MmioRange& r) { return r.device == device; });
}

uint8_t Platform::IoRead8(uint16_t port) {
    uint8_t value = 0xFF;
    // Searched newest first, so of two overlapping attachments the later one answers. The read is
    // logged after dispatch, so the entry holds the value returned, which is 0xFF when no device
    // claims the port.
    for (auto it = io_.rbegin(); it != io_.rend(); ++it) {
        if (port >= it->first && port <= it->last) {
            value = it->device->IoRead(port);
            break;
        }
    }
    Record({AccessKind::IoRead, port, 1, value});
    return value;
}

void Platform::IoWrite8(uint16_t port, uint8_t value) {
    // Logged before dispatch, and logged even when no device claims the port.
    Record({AccessKind::IoWrite, port, 1, value});
    for (auto it = io_.rbegin(); it != io_.rend(); ++it) {
        if (port >= it->first && port <= it->last) {
            it->device->IoWrite(port, value);
            return;
        }
    }
}

MmioDevice* Platform::FindMmio(uint32_t address) const {
    for (auto it = mmio_.rbegin(); it != mmio_.rend(); ++it) {
        // The end is computed in 64 bits so a range that reaches the top of the space still
        // matches. Base 0xFFFFF000 with size 0x1000 ends at 0x100000000 instead of wrapping to 0.
        if (address >= it->base && uint64_t(address) < uint64_t(it->base) + it->size) {
            return it->device;
        }
    }
    return nullptr;
}

uint32_t Platform::MmioRead(uint32_t address, int width) {
    MmioDevice* d = FindMmio(address);
    // A mask of width bytes of ones. Width 4 is handled apart because shifting a 32-bit 1 by 32 is
    // undefined. For width 2 it is (1 << 16) - 1 = 0xFFFF, which also trims a device's wider
    // answer.
    uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    uint32_t value = d ? (d->MmioRead(address, width) & ones) : ones;
    Record({AccessKind::MmioRead, address, uint8_t(width), value});
    return value;
}

void Platform::MmioWrite(uint32_t address, int width, uint32_t value) {
    Record({AccessKind::MmioWrite, address, uint8_t(width), value});
    if (MmioDevice* d = FindMmio(address)) {
        d->MmioWrite(address, width, value);
    }
}

const uint8_t* Platform::FlashPointer(uint32_t address) {
    if (log_flash_requests_) {
        Record({AccessKind::FlashMap, address, 0, 0});
    }
    return flash_.At(address);
}

uint32_t Platform::idt_base() const {
    if (cpu_word_ != nullptr) {
        // With the CPU's IDT in use, the base is the word just after the CPU word, so the services
        // pointer sits in the 4 bytes below the base, the same layout as idt_.
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu_word_ + 1));
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&idt_[1]));
}

void Platform::SetServicesPointer(uint32_t services) {
    idt_[0] = services;
    if (cpu_word_ != nullptr && g_current == this) {
        *cpu_word_ = services;
    }
}

size_t Platform::Count(AccessKind kind) const {
    size_t n = 0;
    for (const Access& a : log_) {
        // The comparison adds 0 or 1.
        n += a.kind == kind;
    }
    return n;
}

size_t Platform::CountService(Service s) const {
    size_t n = 0;
    for (const Access& a : log_) {
        n += a.kind == AccessKind::ServiceCall && a.service == s;
    }
    return n;
}

std::string FormatAccess(const Access& a) {
    char buf[96];
    switch (a.kind) {
    case AccessKind::IoRead:
        std::snprintf(buf, sizeof buf, "in  port %04X -> %02X", a.address, a.value);
        break;
    case AccessKind::IoWrite:
        std::snprintf(buf, sizeof buf, "out port %04X <- %02X", a.address, a.value);
        break;
    case AccessKind::MmioRead:
        // The value gets two hex digits per byte after a bit count: width 2 with value 0x1F prints
        // as read16 followed by 001F.
        std::snprintf(buf, sizeof buf, "read%-2d %08X -> %0*X", a.width * 8, a.address, a.width * 2,
                      a.value);
        break;
    case AccessKind::MmioWrite:
        std::snprintf(buf, sizeof buf, "write%-2d %08X <- %0*X", a.width * 8, a.address,
                      a.width * 2, a.value);
        break;
    case AccessKind::FlashMap:
        std::snprintf(buf, sizeof buf, "flash %08X", a.address);
        break;
    case AccessKind::ServiceCall:
        std::snprintf(buf, sizeof buf, "%s -> %08X", ServiceName(a.service), a.value);
        break;
    case AccessKind::MemoryRead:
        std::snprintf(buf, sizeof buf, "memory %08X (watched range %u)", a.address, a.value);
        break;
    }
    return buf;
}

} // namespace host
