// StoreCommitDxe: the later phase of the settings that PEI left pending. At
// the end of DXE (the EndOfDxe event group, after the drivers that may
// still read settings have run and before anything third-party runs) it
// takes the PENDING_SETTING records of the HOB list and commits them into
// the store region that NV_STORE_LAYOUT names, through the store writer on
// the memory-mapped CFI flash. It writes nothing else: the two store regions
// and their auxiliary blocks are the only flash it programs or erases.
//
// A line on the debug console (I/O port 0xE9, where QEMU's isa-debugcon
// listens; nothing answers there on a board) says what it did.
#include "dxe/pflash.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "settings/setting_ppi.h"
#include "store_writer/store_writer.h"

namespace {

// ---- The few UEFI records this driver uses (IA32: pointers and UINTN are 32-bit) ----

struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t Crc32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    void* FirmwareVendor;
    uint32_t FirmwareRevision;
    void* ConsoleInHandle;
    void* ConIn;
    void* ConsoleOutHandle;
    void* ConOut;
    void* StandardErrorHandle;
    void* StdErr;
    void* RuntimeServices;
    struct EFI_BOOT_SERVICES* BootServices;
    uint32_t NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

typedef void(EFIAPI* EFI_EVENT_NOTIFY)(void* Event, void* Context);

// Boot services by their place in the table: the header, then 44 entries.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    void* Entries0To4[5];
    EFI_STATUS(EFIAPI* AllocatePool)(uint32_t PoolType, uint32_t Size, void** Buffer);
    void* Entries6To42[37];
    EFI_STATUS(EFIAPI* CreateEventEx)
    (uint32_t Type, uint32_t NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void* NotifyContext,
     const EFI_GUID* EventGroup, void** Event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 24 + 5 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 24 + 43 * 4);

constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr uint32_t TPL_CALLBACK = 8;
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4;

constexpr EFI_GUID HOB_LIST_GUID = MakeGuid("7739F24C-93D7-11D4-9A3A-0090273FC14D");
constexpr EFI_GUID END_OF_DXE_EVENT_GROUP_GUID = MakeGuid("02CE967A-DD7E-4FFC-9EE7-810CF0470880");

// The most pending records one commit takes (the rest wait for the next boot).
constexpr uint32_t kMaxPending = 512;
constexpr uint32_t kFlashBlock = 0x1000;
constexpr uint16_t kDebugPort = 0xE9;

struct DRIVER_STATE {
    EFI_BOOT_SERVICES* BootServices;
    const uint8_t* HobList;
};

// ---- Debug console ----

void Put(const char* text) {
    for (; *text != '\0'; ++text) {
        __asm__ volatile("outb %0, %1" : : "a"(*text), "Nd"(kDebugPort));
    }
}

void PutHex(uint32_t value) {
    char text[11] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) {
        uint32_t nibble = (value >> (28 - 4 * i)) & 0xF;
        text[2 + i] = char(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
    }
    text[10] = '\0';
    Put(text);
}

void PutDec(uint32_t value) {
    char text[11];
    int n = 10;
    text[n] = '\0';
    do {
        text[--n] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Put(text + n);
}

bool SameGuid(const void* a, const EFI_GUID& b) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = reinterpret_cast<const uint8_t*>(&b);
    for (uint32_t i = 0; i < 16; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

// Calls `visit(data, size)` for each GUID HOB of that name, in list order,
// up to where the module's own walk ends (foundation/hob.h).
template <typename Visit>
void ForGuidHobs(const uint8_t* hob, const EFI_GUID& name, Visit visit) {
    while (hob != nullptr) {
        const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
        if (HobIsEnd(header)) {
            return;
        }
        uint16_t length = HobLengthOf(header);
        if (HobTypeOf(header) == EFI_HOB_TYPE_GUID_EXTENSION && length >= GUID_HOB_HEADER_SIZE &&
            SameGuid(hob + sizeof(EFI_HOB_GENERIC_HEADER), name)) {
            visit(hob + GUID_HOB_HEADER_SIZE, uint32_t(length - GUID_HOB_HEADER_SIZE));
        }
        hob += length;
    }
}

void Commit(DRIVER_STATE* state) {
    STORE_WRITER_LAYOUT layout{};
    bool have_layout = false;
    ForGuidHobs(state->HobList, NV_STORE_LAYOUT_GUID, [&](const uint8_t* data, uint32_t size) {
        if (have_layout || size < offsetof(NV_STORE_LAYOUT, NotWritten)) {
            return;
        }
        layout.StoreSize = uint32_t(LoadU64(data + offsetof(NV_STORE_LAYOUT, StoreSize)));
        layout.StoreBase = uint32_t(LoadU64(data + offsetof(NV_STORE_LAYOUT, StoreBase)));
        layout.AltStoreBase = uint32_t(LoadU64(data + offsetof(NV_STORE_LAYOUT, AltStoreBase)));
        layout.AuxSize = uint32_t(LoadU64(data + offsetof(NV_STORE_LAYOUT, AuxSize)));
        layout.AuxBase = uint32_t(LoadU64(data + offsetof(NV_STORE_LAYOUT, AuxBase)));
        layout.AltAuxBase = uint32_t(LoadU64(data + offsetof(NV_STORE_LAYOUT, AltAuxBase)));
        have_layout = true;
    });
    if (!have_layout) {
        Put("DXE-COMMIT skipped=no-layout\n");
        return;
    }
    uint32_t scratch_size = StoreWriterScratchSize(&layout);
    void* scratch = nullptr;
    STORE_PENDING* entries = nullptr;
    if (state->BootServices->AllocatePool(EFI_BOOT_SERVICES_DATA, scratch_size, &scratch) !=
            EFI_SUCCESS ||
        state->BootServices->AllocatePool(EFI_BOOT_SERVICES_DATA,
                                          kMaxPending * sizeof(STORE_PENDING),
                                          reinterpret_cast<void**>(&entries)) != EFI_SUCCESS) {
        Put("DXE-COMMIT skipped=no-memory\n");
        return;
    }
    uint32_t count = 0;
    ForGuidHobs(state->HobList, PENDING_SETTING_GUID, [&](const uint8_t* data, uint32_t size) {
        if (count < kMaxPending &&
            StorePendingFromHob(data, size, STORE_NEW_KEY_ATTRIBUTES, &entries[count])) {
            Put("PENDING id=");
            PutHex(entries[count].Id);
            Put(entries[count].Delete ? " delete\n" : " value\n");
            ++count;
        }
    });
    PFLASH pflash;
    STORE_FLASH flash;
    PflashInterface(&pflash, kFlashBlock, &flash);
    STORE_COMMIT_RESULT result;
    EFI_STATUS status =
        StoreCommit(&flash, &layout, entries, count, scratch, scratch_size, &result);
    Put("DXE-COMMIT status=");
    PutHex(status);
    Put(" records=");
    PutDec(count);
    Put(" written=");
    PutDec(result.Written);
    Put(" deleted=");
    PutDec(result.Deleted);
    Put(" unchanged=");
    PutDec(result.Unchanged);
    Put(" repaired=");
    PutDec(result.Repaired);
    Put(" reclaimed=");
    PutDec(result.Reclaimed);
    Put(" region=");
    PutHex(result.Region);
    Put(" bytes-programmed=");
    PutDec(pflash.Programs);
    Put(" erases=");
    PutDec(pflash.Erases);
    Put("\n");
}

void EFIAPI OnEndOfDxe(void*, void* context) {
    Commit(static_cast<DRIVER_STATE*>(context));
}

} // namespace

extern "C" EFI_STATUS EFIAPI StoreCommitDxeEntry(void* image_handle, EFI_SYSTEM_TABLE* system) {
    (void)image_handle;
    EFI_BOOT_SERVICES* bs = system->BootServices;
    const uint8_t* hobs = nullptr;
    for (uint32_t i = 0; i < system->NumberOfTableEntries; ++i) {
        if (SameGuid(&system->ConfigurationTable[i].VendorGuid, HOB_LIST_GUID)) {
            hobs = static_cast<const uint8_t*>(system->ConfigurationTable[i].VendorTable);
        }
    }
    Put("DXE-COMMIT loaded hobs=");
    PutHex(uint32_t(uintptr_t(hobs)));
    Put("\n");
    if (hobs == nullptr) {
        return EFI_NOT_FOUND;
    }
    DRIVER_STATE* state = nullptr;
    if (bs->AllocatePool(EFI_BOOT_SERVICES_DATA, sizeof(DRIVER_STATE),
                         reinterpret_cast<void**>(&state)) != EFI_SUCCESS) {
        return EFI_OUT_OF_RESOURCES;
    }
    state->BootServices = bs;
    state->HobList = hobs;
    void* event = nullptr;
    return bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnEndOfDxe, state,
                             &END_OF_DXE_EVENT_GROUP_GUID, &event);
}
