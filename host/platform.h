// The emulated platform the module runs on in the host build: port I/O
// devices, memory-mapped devices, the flash window at the top of the 32-bit
// space and the IDT through which the PEI services are found. Every port and
// MMIO access is recorded, together with the PEI service calls that the
// emulated Foundation adds, in one ordered access log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/efi_types.h"
#include "host/flash.h"

// Host functions that firmware code calls: the Foundation's services, the
// CPU I/O PPI, other modules' PPIs. The IA32 firmware calling convention
// keeps the stack only 4-byte aligned, while this host's i386 code assumes
// 16 (and the sanitizers lay out their stack redzones by it), so these
// functions realign the stack on entry. The host build of the module keeps
// it aligned anyway; the loaded image does not.
#define HOST_EFIAPI EFIAPI __attribute__((force_align_arg_pointer))

namespace host {

// PEI services and PPI members whose calls are recorded and can be failed.
enum class Service {
    InstallPpi,
    ReInstallPpi,
    LocatePpi,
    NotifyPpi,
    GetHobList,
    CreateHob,
    AllocatePool,
    Unexpected, // a services-table or CPU I/O entry the module must not call
    Count
};
const char* ServiceName(Service s);

// MemoryRead: a read inside a range a ReadWatch watches (host/read_watch.h);
// its value is the range's tag.
enum class AccessKind { IoRead, IoWrite, MmioRead, MmioWrite, FlashMap, ServiceCall, MemoryRead };

struct Access {
    AccessKind kind;
    uint32_t address = 0; // port, MMIO or flash address; table offset for Unexpected
    uint8_t width = 0;    // bytes, for MMIO
    uint32_t value = 0;   // data read or written; status for a service call
    Service service = Service::Count;
};

// A device behind I/O ports. Reads of a port no device claims return 0xFF.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual uint8_t IoRead(uint16_t port) = 0;
    virtual void IoWrite(uint16_t port, uint8_t value) = 0;
};

// A device behind a range of memory addresses. Width is 1, 2 or 4 bytes.
// Reads of an address no device claims return all ones.
class MmioDevice {
  public:
    virtual ~MmioDevice() = default;
    virtual uint32_t MmioRead(uint32_t address, int width) = 0;
    virtual void MmioWrite(uint32_t address, int width, uint32_t value) = 0;
};

class Platform {
  public:
    Platform();
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Devices are not owned; they must outlive their attachment. A later
    // attachment of an overlapping range takes precedence.
    void AttachIo(uint16_t first_port, uint16_t last_port, IoDevice* device);
    void AttachMmio(uint32_t base, uint32_t size, MmioDevice* device);
    void DetachIo(IoDevice* device);
    void DetachMmio(MmioDevice* device);

    uint8_t IoRead8(uint16_t port);
    void IoWrite8(uint16_t port, uint8_t value);
    uint32_t MmioRead(uint32_t address, int width);
    void MmioWrite(uint32_t address, int width, uint32_t value);

    // The flash window at the top of the 32-bit space.
    FlashWindow& flash() { return flash_; }
    const uint8_t* FlashPointer(uint32_t address);
    // Whether flash-pointer requests go into the access log (they do unless
    // switched off; benchmarks switch them off to time the module's own work).
    void SetLogFlashRequests(bool on) { log_flash_requests_ = on; }

    // The IDT: the 4 bytes below its base hold the services pointer.
    uint32_t idt_base() const;
    void SetServicesPointer(uint32_t services);

    // Runs of the shipped image (host/image_run.h): the image finds the
    // services pointer below the CPU's own IDT, so from now on, while this
    // platform is current, the pointer is kept in that word (`cpu_word`,
    // memory this process may write) as well, and idt_base() is the CPU's.
    void UseCpuIdt(uint32_t* cpu_word);
    bool image_runs() const { return cpu_word_ != nullptr; }
    // Whether an attached device decodes the address (reads of other
    // addresses answer all ones).
    bool DecodesMmio(uint32_t address) const { return FindMmio(address) != nullptr; }
    // The ranges attached devices decode, in attachment order.
    std::vector<std::pair<uint32_t, uint32_t>> MmioRanges() const;

    // The access log.
    const std::vector<Access>& log() const { return log_; }
    void ClearLog() { log_.clear(); }
    void Record(const Access& a) { log_.push_back(a); }
    size_t Count(AccessKind kind) const;
    size_t CountService(Service s) const;
    size_t CountIo() const { return Count(AccessKind::IoRead) + Count(AccessKind::IoWrite); }
    size_t CountMmio() const { return Count(AccessKind::MmioRead) + Count(AccessKind::MmioWrite); }

    // The platform the hardware seam forwards to: the most recently made one
    // that still exists, or the one made current explicitly.
    static Platform* Current();
    void MakeCurrent();

  private:
    struct IoRange {
        uint16_t first, last;
        IoDevice* device;
    };
    struct MmioRange {
        uint32_t base, size;
        MmioDevice* device;
    };
    MmioDevice* FindMmio(uint32_t address) const;
    static void SetCurrent(Platform* p);

    std::vector<IoRange> io_;
    std::vector<MmioRange> mmio_;
    FlashWindow flash_;
    std::vector<uint32_t> idt_; // word 0: services pointer; words 1..: the IDT
    std::vector<Access> log_;
    Platform* previous_current_;
    bool log_flash_requests_ = true;
    uint32_t* cpu_word_ = nullptr;
};

std::string FormatAccess(const Access& a);

} // namespace host
