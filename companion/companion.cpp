// The companion's entry point and notifications, in the order they run:
//
//  1. Entry, before the platform module: state HOB, the port-backed CPU I/O
//     in the services table, CMOS as found, the flash directory, the GPIO
//     registration PPI, a painted stack, the end of the HOB list marked.
//  2. Dispatch notification on SETTING_PPI (the module's entry has
//     returned): registers a second one, which the Foundation runs after the
//     module's own notifications of the same dispatch point.
//  3. That second notification: what the module used (HOB bytes, pool,
//     stack, CMOS writes), measured before anything else runs.
//  4. Callback notification on the end-of-PEI PPI: the full report and the
//     checks, then a reset (first boot) or the end of the machine (second).
#include "companion/companion.h"
#include "formats/records/records.h"
#include "foundation/progress_code.h"
#include "settings/setting_ppi.h"

namespace companion {
namespace {

constexpr uint32_t kStackPaint = 0xA5C3A5C3u;
constexpr uint32_t kStackPaintBytes = 12 * 1024; // below the entry's stack pointer
constexpr uint32_t kStackGuard = 256;            // left alone below the entry's frame

// ---- Names the report uses (the host decodes everything else by GUID) ----

// GUID HOBs whose data the report carries: the module's, and those it reads.
constexpr const EFI_GUID* kReportedHobs[] = {
    &TRACE_LOG_GUID,       &CMOS_BANKS_GUID,          &CMOS_MAP_GUID,
    &NV_STORE_LAYOUT_GUID, &FLASH_REGIONS_GUID,       &DATA_AREA_GUID,
    &DEFAULTS_DB_HOB_GUID, &PLATFORM_RECORD_HOB_GUID, &KEY_REFERENCE_HOB_GUID,
    &SETTING_CONTEXT_GUID, &PENDING_SETTING_GUID,     &FLASH_DIRECTORY_GUID,
    &CMOS_REQUEST_GUID,    &CMOS_PRESERVE_GUID,
};

// PPIs the module installs (the first four markers share their HOBs' GUIDs).
constexpr const EFI_GUID* kModulePpis[] = {
    &PLATFORM_STATUS_PPI_GUID, &DEVICE_NAME_LIST_GUID,   &DEVICE_NAME_ENTRY_GUID,
    &CMOS_BANKS_GUID,          &CMOS_MAP_GUID,           &NV_STORE_LAYOUT_GUID,
    &DEFAULTS_DB_HOB_GUID,     &SMALL_VALUE_03_PPI_GUID, &SMALL_VALUE_0A06_PPI_GUID,
    &SMALL_VALUE_FF_PPI_GUID,  &KEY_TABLE_PPI_GUID,      &SETTING_GROUP_PPI_GUID,
    &SETTING_PPI_GUID,         &GPIO_READY_PPI_GUID,
};

struct SettingKey {
    uint32_t Id;
    const EFI_GUID* Guid;
};

// The settings table of the emulated board's report: CMOS-backed, those of
// the CMOS check, stored ones of several kinds, defaults only.
constexpr SettingKey kSettings[] = {
    {2, &PLATFORM_SETTING_GUID},      {1195, &PLATFORM_SETTING_GUID},
    {1197, &PLATFORM_SETTING_GUID},   {1199, &PLATFORM_SETTING_GUID},
    {120, &PLATFORM_SETTING_GUID},    {9434, &PLATFORM_SETTING_GUID},
    {121, &PLATFORM_SETTING_GUID},    {377, &PLATFORM_SETTING_GUID},
    {80, &PLATFORM_SETTING_GUID},     {1438, &PLATFORM_SETTING_GUID},
    {1869, &PLATFORM_SETTING_GUID},   {0x420, &PLATFORM_SETTING_GUID},
    {0x430, &PLATFORM_SETTING_GUID},  {0x501, &PLATFORM_SETTING_GUID},
    {0x1010, &PLATFORM_SETTING_GUID}, {0x1011, &PLATFORM_SETTING_GUID},
    {0x1012, &PLATFORM_SETTING_GUID}, {0x6DC, &PLATFORM_SETTING_GUID},
    {0x711, &PLATFORM_SETTING_GUID},  {0x712, &PLATFORM_SETTING_GUID},
    {0x26AE, &PLATFORM_SETTING_GUID}, {SETTING_ID_DEFAULTS_MODE, &DEFAULTS_MODE_GUID},
};

// The FLASH_DIRECTORY of the emulated default board, with "VAROFW" moved to
// the store volume this package places in the machine's flash.
struct FLASH_AREA_ENTRY {
    char Name[12];
    uint32_t EntryValue;
    uint32_t Size;
    uint32_t Base;
};
static_assert(sizeof(FLASH_AREA_ENTRY) == 24);
constexpr FLASH_AREA_ENTRY kFlashAreas[] = {
    {"VAROFW", 0, kStoreVolumeSize, kStoreVolumeBase},
    {"NvStorage", 0, 0xC0000, 0xFF317000u},
    {"VAROPM", 0, 0x40000, 0xFFEC0000u},
    {"VARODATA", 0xDAF000, 0x10000, 0xFFEB0000u},
};
constexpr uint32_t kFlashAreaCount = sizeof(kFlashAreas) / sizeof(kFlashAreas[0]);

// ---- Small helpers ----

void PutStatus(EFI_STATUS status) {
    PutHex(status);
}

bool ServicesAtIdt(PEI_SERVICES services) {
    return ServicesFromIdt() == services;
}

bool Installed(PEI_SERVICES services, const EFI_GUID& guid);

bool MemoryInstalled(PEI_SERVICES services) {
    return Installed(services, MEMORY_DISCOVERED_PPI_GUID);
}

bool Installed(PEI_SERVICES services, const EFI_GUID& guid) {
    void* ppi = nullptr;
    return !EfiError((*services)->LocatePpi(services, &guid, 0, nullptr, &ppi));
}

const void* LocateFirst(PEI_SERVICES services, const EFI_GUID& guid) {
    void* ppi = nullptr;
    if (EfiError((*services)->LocatePpi(services, &guid, 0, nullptr, &ppi))) {
        return nullptr;
    }
    return ppi;
}

bool IsReportedHob(const EFI_GUID* name) {
    for (const EFI_GUID* g : kReportedHobs) {
        if (SameGuid(g, name)) {
            return true;
        }
    }
    return false;
}

// Offset of the end-of-list HOB from the start of the list.
uint32_t HobListEndOffset(PEI_SERVICES services) {
    auto* start = reinterpret_cast<uint8_t*>(HobList(services));
    if (start == nullptr) {
        return 0;
    }
    uint8_t* h = start;
    while (reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST &&
           reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h)->HobLength >= 8) {
        h += reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h)->HobLength;
    }
    return uint32_t(h - start);
}

void PutCmos(const char* tag) {
    uint8_t bytes[128];
    for (uint32_t i = 0; i < 128; ++i) {
        bytes[i] = CmosRead(uint8_t(i));
    }
    Put(tag);
    Put(" ");
    PutBytes(bytes, 128);
    Put("\n");
}

// ---- GPIO_REGISTRATION_PPI: keeps the interface it is handed ----

EFI_STATUS EFIAPI GpioMemberUnexpected() {
    Put("NOTE GPIO_REGISTRATION_PPI member 1 or 2 called\n");
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GpioRegisterInterface(const GPIO_INTERFACE* interface) {
    PEI_SERVICES services = ServicesFromIdt();
    COMPANION_STATE* s = State(services);
    Put("GPIO-HANDOVER interface=");
    PutHex(uint32_t(uintptr_t(interface)));
    Put("\n");
    if (s == nullptr) {
        return EFI_NOT_FOUND;
    }
    ++s->GpioRegistrations;
    s->Gpio = interface;
    return EFI_SUCCESS;
}

// GPIO_REGISTRATION_PPI with its first two members typed, for constant data.
struct GPIO_REGISTRATION {
    EFI_STATUS(EFIAPI* Member1)();
    EFI_STATUS(EFIAPI* Member2)();
    GPIO_REGISTER_INTERFACE RegisterInterface;
};
static_assert(sizeof(GPIO_REGISTRATION) == sizeof(GPIO_REGISTRATION_PPI));
static_assert(offsetof(GPIO_REGISTRATION, RegisterInterface) ==
              offsetof(GPIO_REGISTRATION_PPI, RegisterInterface));
constexpr GPIO_REGISTRATION kGpioRegistration = {GpioMemberUnexpected, GpioMemberUnexpected,
                                                 GpioRegisterInterface};
constexpr EFI_PEI_PPI_DESCRIPTOR kGpioRegistrationDescriptor = {
    PPI_FLAGS_LAST, &GPIO_REGISTRATION_PPI_GUID, &kGpioRegistration};

// ---- Status codes, through the firmware's status-code router ----

typedef EFI_STATUS(EFIAPI* RSC_HANDLER_CALLBACK)(PEI_SERVICES, uint32_t Type, uint32_t Value,
                                                 uint32_t Instance, const EFI_GUID* CallerId,
                                                 const void* Data);
struct RSC_HANDLER_PPI {
    EFI_STATUS(EFIAPI* Register)(RSC_HANDLER_CALLBACK Callback);
    EFI_STATUS(EFIAPI* Unregister)(RSC_HANDLER_CALLBACK Callback);
};

EFI_STATUS EFIAPI OnStatusCode(PEI_SERVICES services, uint32_t type, uint32_t value, uint32_t,
                               const EFI_GUID*, const void*) {
    if ((type & 0xFF) != EFI_ERROR_CODE) {
        return EFI_SUCCESS;
    }
    Put("STATUS-CODE type=");
    PutHex(type);
    Put(" value=");
    PutHex(value);
    Put("\n");
    COMPANION_STATE* s = State(services);
    if (s != nullptr && s->StatusCodeCount < kMaxStatusCodes) {
        s->StatusCodes[s->StatusCodeCount++] = value;
    }
    return EFI_SUCCESS;
}

void RegisterStatusCodes(const RSC_HANDLER_PPI* rsc) {
    EFI_STATUS st = rsc->Register(OnStatusCode);
    Put("STATUS-LISTENER registered=");
    PutStatus(st);
    Put("\n");
}

EFI_STATUS EFIAPI OnRscHandler(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
    RegisterStatusCodes(static_cast<const RSC_HANDLER_PPI*>(ppi));
    return EFI_SUCCESS;
}

// ---- The notifications ----

EFI_STATUS EFIAPI OnModuleDone(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*);
EFI_STATUS EFIAPI OnSettingPpi(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*);
EFI_STATUS EFIAPI OnEndOfPei(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*);

constexpr EFI_PEI_NOTIFY_DESCRIPTOR kRscNotify = {NOTIFY_FLAGS_DISPATCH_LAST, &RSC_HANDLER_PPI_GUID,
                                                  OnRscHandler};
// The end-of-PEI PPI is installed on the way out of PEI, after the last
// dispatch point: only a callback notification runs then.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kEntryNotifies[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &SETTING_PPI_GUID, OnSettingPpi},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     &END_OF_PEI_PPI_GUID, OnEndOfPei},
};
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kModuleDoneNotify = {NOTIFY_FLAGS_DISPATCH_LAST,
                                                         &SETTING_PPI_GUID, OnModuleDone};

EFI_STATUS EFIAPI OnSettingPpi(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
    Put("NOTIFY SETTING_PPI interface=");
    PutHex(uint32_t(uintptr_t(ppi)));
    Put(" mem=");
    PutDec(MemoryInstalled(services) ? 1 : 0);
    Put("\n");
    Check(services, "services-at-idt-4-in-dispatch-notification", ServicesAtIdt(services));
    // Registered now, it runs after the notifications already registered for
    // this dispatch point: the module's follow-up among them.
    (*services)->NotifyPpi(services, &kModuleDoneNotify);
    return EFI_SUCCESS;
}

// The module takes pool only for the descriptors of the device-name PPIs;
// other pool blocks of the same dispatch point are the Foundation's.
bool HoldsModuleDescriptor(PEI_SERVICES services, const uint8_t* hob, uint32_t length) {
    const EFI_GUID* const names[] = {&DEVICE_NAME_LIST_GUID, &DEVICE_NAME_ENTRY_GUID};
    for (const EFI_GUID* guid : names) {
        for (uint32_t instance = 0; instance < 4; ++instance) {
            EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
            void* ppi = nullptr;
            if (EfiError((*services)->LocatePpi(services, guid, instance, &d, &ppi))) {
                break;
            }
            auto at = reinterpret_cast<const uint8_t*>(d);
            if (at >= hob + sizeof(EFI_HOB_GENERIC_HEADER) && at < hob + length) {
                return true;
            }
        }
    }
    return false;
}

EFI_STATUS EFIAPI OnModuleDone(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    COMPANION_STATE* s = State(services);
    if (s == nullptr || s->ModuleDone) {
        return EFI_SUCCESS;
    }
    s->ModuleDone = 1;
    s->MemoryAtModule = MemoryInstalled(services) ? 1 : 0;
    s->ModuleCmosDataWrites = s->CmosDataWrites;

    // HOBs made since the mark: the module's GUID HOBs, pool blocks (memory
    // pool HOBs before memory is installed) and anything else.
    auto* start = reinterpret_cast<uint8_t*>(HobList(services));
    uint32_t guid_bytes = 0, pool_bytes = 0, other_bytes = 0, pool_hobs = 0, module_pool_bytes = 0;
    for (uint8_t* h = start + s->HobMarkOffset;;) {
        auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
        if (g->Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || g->Header.HobLength < 8) {
            break;
        }
        if (g->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && IsReportedHob(&g->Name)) {
            guid_bytes += g->Header.HobLength;
        } else if (g->Header.HobType == EFI_HOB_TYPE_MEMORY_POOL) {
            pool_bytes += g->Header.HobLength;
            ++pool_hobs;
            if (HoldsModuleDescriptor(services, h, g->Header.HobLength)) {
                module_pool_bytes += g->Header.HobLength;
            }
        } else {
            other_bytes += g->Header.HobLength;
            Put("NEW-HOB type=");
            PutHex(g->Header.HobType);
            Put(" len=");
            PutDec(g->Header.HobLength);
            if (g->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
                Put(" guid=");
                PutGuid(g->Name);
            }
            Put("\n");
        }
        h += g->Header.HobLength;
    }
    // Stack: the lowest painted word that changed.
    uint32_t lowest = s->PaintHigh;
    for (uint32_t a = s->PaintLow; a < s->PaintHigh; a += 4) {
        if (*reinterpret_cast<const volatile uint32_t*>(uintptr_t(a)) != kStackPaint) {
            lowest = a;
            break;
        }
    }
    Put("MODULE-USE mem=");
    PutDec(s->MemoryAtModule);
    Put(" guid-hob-bytes=");
    PutDec(guid_bytes);
    Put(" pool-hobs=");
    PutDec(pool_hobs);
    Put(" pool-bytes=");
    PutDec(pool_bytes);
    Put(" module-pool-bytes=");
    PutDec(module_pool_bytes);
    Put(" other-hob-bytes=");
    PutDec(other_bytes);
    Put(" stack-bytes=");
    PutDec(s->EntryStack - lowest);
    Put(" stack-painted=");
    PutDec(s->PaintHigh - s->PaintLow);
    Put(" stack-untouched=");
    PutDec(lowest == s->PaintLow ? 0 : 1);
    Put(" cmos-data-writes=");
    PutDec(s->ModuleCmosDataWrites);
    Put("\n");
    PutCmos("CMOS-AFTER-MODULE");
    Check(services, "services-at-idt-4-after-module", ServicesAtIdt(services));
    return EFI_SUCCESS;
}

// ---- The end of PEI: the report ----

void ReportHobs(PEI_SERVICES services) {
    auto* start = reinterpret_cast<uint8_t*>(HobList(services));
    Put("HOBLIST at=");
    PutHex(uint32_t(uintptr_t(start)));
    Put("\n");
    for (uint8_t* h = start; h != nullptr;) {
        auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
        Put("HOB off=");
        PutHex(uint32_t(h - start));
        Put(" type=");
        PutHex(g->Header.HobType);
        Put(" len=");
        PutDec(g->Header.HobLength);
        if (g->Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || g->Header.HobLength < 8) {
            Put("\n");
            break;
        }
        if (g->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
            Put(" guid=");
            PutGuid(g->Name);
            if (IsReportedHob(&g->Name)) {
                Put(" data=");
                PutBytes(h + GUID_HOB_HEADER_SIZE, g->Header.HobLength - GUID_HOB_HEADER_SIZE);
            }
        }
        Put("\n");
        h += g->Header.HobLength;
    }
}

void ReportPpis(PEI_SERVICES services) {
    for (const EFI_GUID* guid : kModulePpis) {
        for (uint32_t instance = 0; instance < 4; ++instance) {
            EFI_PEI_PPI_DESCRIPTOR* d = nullptr;
            void* ppi = nullptr;
            if (EfiError((*services)->LocatePpi(services, guid, instance, &d, &ppi))) {
                if (instance == 0) {
                    Put("PPI guid=");
                    PutGuid(*guid);
                    Put(" missing\n");
                }
                break;
            }
            Put("PPI guid=");
            PutGuid(*guid);
            Put(" instance=");
            PutDec(instance);
            Put(" descriptor=");
            PutHex(uint32_t(uintptr_t(d)));
            Put(" flags=");
            PutHex(d->Flags);
            Put(" interface=");
            PutHex(uint32_t(uintptr_t(ppi)));
            if (ppi != nullptr) {
                Put(" bytes=");
                PutBytes(ppi, 12);
            }
            Put("\n");
        }
    }
}

// Whether a PENDING_SETTING record in force holds the key: the module then
// answers from it, not from the store.
bool Pending(PEI_SERVICES services, uint32_t id, const EFI_GUID& guid) {
    const auto* hob = reinterpret_cast<const uint8_t*>(HobList(services));
    while (hob != nullptr) {
        uint16_t type = LoadU16(hob);
        uint16_t length = LoadU16(hob + 2);
        if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) {
            return false;
        }
        if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= GUID_HOB_HEADER_SIZE + 32 &&
            SameGuid(reinterpret_cast<const EFI_GUID*>(hob + 8), &PENDING_SETTING_GUID)) {
            const uint8_t* rec = hob + GUID_HOB_HEADER_SIZE;
            if ((LoadU16(rec) & PENDING_VALID) != 0 && LoadU32(rec + 24) == id &&
                SameGuid(reinterpret_cast<const EFI_GUID*>(rec + 8), &guid)) {
                return true;
            }
        }
        hob += length;
    }
    return false;
}

bool CommitRun() {
    const auto* p = reinterpret_cast<const volatile uint8_t*>(uintptr_t(kCodeFlashStore));
    return p[0] == 'Q' && p[1] == 'N' && p[2] == 'V' && p[3] == 'S';
}

void ReportSettings(PEI_SERVICES services, const SETTING_PPI* ppi) {
    for (const SettingKey& key : kSettings) {
        uint8_t buffer[256];
        uint32_t size = sizeof buffer;
        EFI_STATUS st = ppi->ReadSetting(services, key.Id, key.Guid, &size, buffer);
        Put("SETTING id=");
        PutHex(key.Id);
        Put(" guid=");
        PutGuid(*key.Guid);
        Put(" status=");
        PutStatus(st);
        if (!EfiError(st)) {
            Put(" size=");
            PutDec(size);
            Put(" value=");
            PutBytes(buffer, size < sizeof buffer ? size : sizeof buffer);
        }
        Put(Pending(services, key.Id, *key.Guid) ? " pending=1" : " pending=0");
        Put("\n");
    }
}

EFI_STATUS Write(PEI_SERVICES services, const SETTING_PPI* ppi, uint32_t id, uint32_t size,
                 const void* data) {
    EFI_STATUS st = ppi->WriteSetting(services, id, &PLATFORM_SETTING_GUID, size, data);
    Put("CALL WriteSetting id=");
    PutHex(id);
    Put(" data=");
    PutBytes(data, size);
    Put(" -> ");
    PutStatus(st);
    Put("\n");
    return st;
}

// Reads a one-byte setting; returns the status and the byte in *value.
EFI_STATUS Read(PEI_SERVICES services, const SETTING_PPI* ppi, uint32_t id, uint8_t* value) {
    uint8_t buffer[16] = {};
    uint32_t size = sizeof buffer;
    EFI_STATUS st = ppi->ReadSetting(services, id, &PLATFORM_SETTING_GUID, &size, buffer);
    Put("CALL ReadSetting id=");
    PutHex(id);
    Put(" -> ");
    PutStatus(st);
    if (!EfiError(st)) {
        Put(" value=");
        PutBytes(buffer, size < sizeof buffer ? size : sizeof buffer);
    }
    Put("\n");
    *value = buffer[0];
    return st;
}

void WriteTests(PEI_SERVICES services, const SETTING_PPI* ppi, bool stored_by_commit) {
    uint8_t v = 0;
    // A stored setting written for this boot reads back the new value.
    const uint8_t one = 0x01, two = 0x02, probe = 0x3C;
    Check(services, "write-stored-setting", Write(services, ppi, 0x430, 1, &one) == EFI_SUCCESS);
    Check(services, "read-back-written-setting",
          Read(services, ppi, 0x430, &v) == EFI_SUCCESS && v == one);
    // A CMOS-mapped setting lands in CMOS at once; the old value is put back
    // so that the next boot starts from what the module left.
    uint8_t old = 0;
    Read(services, ppi, 1195, &old);
    Check(services, "write-cmos-setting", Write(services, ppi, 1195, 1, &probe) == EFI_SUCCESS);
    Check(services, "read-back-cmos-setting",
          Read(services, ppi, 1195, &v) == EFI_SUCCESS && v == probe);
    Check(services, "cmos-byte-0x69-through-ports", CmosRead(0x69) == probe);
    Write(services, ppi, 1195, 1, &old);
    if (stored_by_commit) {
        // Boot 1's writes are in the store now: the write-once setting has
        // its value there, and the setting boot 1 deleted is gone.
        Check(services, "write-once-stored-refused",
              Write(services, ppi, 0x2504, 1, &two) == EFI_ACCESS_DENIED);
        Check(services, "write-once-stored-value",
              Read(services, ppi, 0x2504, &v) == EFI_SUCCESS && v == one &&
                  !Pending(services, 0x2504, PLATFORM_SETTING_GUID));
        Check(services, "deleted-setting-gone-from-store",
              Write(services, ppi, 0x420, 0, nullptr) == EFI_NOT_FOUND);
        return;
    }
    // A write-once setting takes its first value and refuses the rest.
    Check(services, "write-once-first", Write(services, ppi, 0x2504, 1, &one) == EFI_SUCCESS);
    Check(services, "write-once-refused",
          Write(services, ppi, 0x2504, 1, &two) == EFI_ACCESS_DENIED);
    Check(services, "write-once-delete-refused",
          Write(services, ppi, 0x2504, 0, nullptr) == EFI_ACCESS_DENIED);
    Check(services, "write-once-keeps-value",
          Read(services, ppi, 0x2504, &v) == EFI_SUCCESS && v == one);
    // Deleting a stored setting hides it for the rest of the boot.
    Check(services, "delete-stored-setting",
          Write(services, ppi, 0x420, 0, nullptr) == EFI_SUCCESS);
    Check(services, "deleted-setting-not-found", Read(services, ppi, 0x420, &v) == EFI_NOT_FOUND);
}

void GpioTests(PEI_SERVICES services, COMPANION_STATE* s) {
    const GPIO_INTERFACE* gpio = s->Gpio;
    Put("GPIO registrations=");
    PutDec(s->GpioRegistrations);
    Put(" interface=");
    PutHex(uint32_t(uintptr_t(gpio)));
    Put(" ready=");
    PutDec(Installed(services, GPIO_READY_PPI_GUID) ? 1 : 0);
    Put("\n");
    Check(services, "gpio-interface-handed-over", gpio != nullptr && s->GpioRegistrations == 1);
    Check(services, "gpio-ready-ppi", Installed(services, GPIO_READY_PPI_GUID));
    if (gpio == nullptr) {
        return;
    }
    Check(services, "gpio-interface-revision", gpio->Revision == GPIO_INTERFACE_REVISION);
    struct Call {
        bool set;
        uint8_t group, pad, level;
    };
    constexpr Call kCalls[] = {
        {false, 0, 0, 0}, {false, 0, 4, 0}, {true, 1, 5, 1}, {false, 1, 5, 0}, {false, 0xFF, 0, 0},
    };
    for (const Call& c : kCalls) {
        GPIO_PAD pad = {c.group, c.pad};
        uint8_t level = c.set ? c.level : 0xEE;
        EFI_STATUS st =
            c.set ? gpio->GpioSet(&pad, nullptr, &level) : gpio->GpioGet(&pad, nullptr, &level);
        Put(c.set ? "CALL GpioSet" : "CALL GpioGet");
        Put(" group=");
        PutDec(c.group);
        Put(" pad=");
        PutDec(c.pad);
        Put(" level=");
        PutHex(level);
        Put(" -> ");
        PutStatus(st);
        Put("\n");
    }
    GPIO_PAD none = {GPIO_GROUP_NONE, 0};
    uint8_t level = 0;
    Check(services, "gpio-no-pad-unsupported",
          gpio->GpioGet(&none, nullptr, &level) == EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI OnEndOfPei(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    COMPANION_STATE* s = State(services);
    Put("END-OF-PEI boot=");
    PutDec(s != nullptr ? s->Boot : 0);
    Put(" mem=");
    PutDec(MemoryInstalled(services) ? 1 : 0);
    Put(" services=");
    PutHex(uint32_t(uintptr_t(services)));
    Put(" idt=");
    PutHex(IdtBase());
    Put("\n");
    if (s == nullptr) {
        Put("EXIT fail no-state\n");
        PortOut32(kExitPort, kExitFail);
        return EFI_SUCCESS;
    }
    if (PerfRequested()) {
        PerfRun(services);
        for (;;) {
            __asm__ volatile("cli; hlt");
        }
    }
    Check(services, "services-at-idt-4-at-end-of-pei", ServicesAtIdt(services));
    Check(services, "module-dispatch-seen", s->ModuleDone == 1);

    ReportHobs(services);
    ReportPpis(services);
    const auto* setting = static_cast<const SETTING_PPI*>(LocateFirst(services, SETTING_PPI_GUID));
    Check(services, "setting-ppi-installed", setting != nullptr);
    if (setting != nullptr) {
        Put("MODULE code=");
        PutHex(uint32_t(uintptr_t(setting->WriteSetting)));
        Put(" setting-ppi=");
        PutHex(uint32_t(uintptr_t(setting)));
        Put("\n");
        ReportSettings(services, setting);
    }
    PutCmos("CMOS-END-OF-PEI");
    uint8_t state = CmosRead(0x6F);
    Check(services, "cmos-state-defaults", state == 0x5A);
    if (s->Boot == 2) {
        Check(services, "second-boot-state-kept", s->CmosBefore[0x6F] == 0x5A);
        Check(services, "second-boot-no-cmos-write", s->ModuleCmosDataWrites == 0);
    } else {
        Check(services, "first-boot-cmos-written", s->ModuleCmosDataWrites != 0);
    }
    GpioTests(services, s);
    if (setting != nullptr) {
        uint8_t mode = 0;
        uint32_t size = 1;
        Check(services, "defaults-mode-pending",
              setting->ReadSetting(services, SETTING_ID_DEFAULTS_MODE, &DEFAULTS_MODE_GUID, &size,
                                   &mode) == EFI_SUCCESS &&
                  mode == 1);
        bool commit = CommitRun();
        WriteTests(services, setting, commit && s->Boot == 2);
        if (commit) {
            // Written in boot 1 (pending), read in boot 2 (from the store).
            const uint8_t value[2] = {0xC0, 0x11};
            uint8_t got[16] = {};
            uint32_t got_size = sizeof got;
            if (s->Boot == 1) {
                Check(services, "commit-setting-written",
                      setting->WriteSetting(services, kCommitSettingId, &PLATFORM_SETTING_GUID, 2,
                                            value) == EFI_SUCCESS);
            }
            EFI_STATUS st = setting->ReadSetting(services, kCommitSettingId, &PLATFORM_SETTING_GUID,
                                                 &got_size, got);
            bool pending = Pending(services, kCommitSettingId, PLATFORM_SETTING_GUID);
            Put("COMMIT-SETTING boot=");
            PutDec(s->Boot);
            Put(" id=");
            PutHex(kCommitSettingId);
            Put(" status=");
            PutStatus(st);
            Put(" value=");
            PutBytes(got, st == EFI_SUCCESS && got_size <= sizeof got ? got_size : 0);
            Put(pending ? " pending=1\n" : " pending=0\n");
            Check(services, s->Boot == 1 ? "commit-setting-pending" : "commit-setting-from-store",
                  st == EFI_SUCCESS && got_size == 2 && got[0] == value[0] && got[1] == value[1] &&
                      pending == (s->Boot == 1));
        }
    }
    Put("STATUS-CODES count=");
    PutDec(s->StatusCodeCount);
    Put("\n");
    Put("CMOS-WRITES module=");
    PutDec(s->ModuleCmosDataWrites);
    Put(" total=");
    PutDec(s->CmosDataWrites);
    Put("\n");

    if (s->Boot == 1 && CommitRun()) {
        // DXE runs on: its driver commits this boot's settings, then the
        // script resets the machine.
        CmosWrite(kBootMarkerIndex, kBootMarkerSecond);
        Put("COMMIT-HANDOFF failures=");
        PutDec(s->Failures);
        Put("\n");
        return EFI_SUCCESS;
    }
    if (s->Boot == 1) {
        CmosWrite(kBootMarkerIndex, kBootMarkerSecond);
        Put("RESET failures=");
        PutDec(s->Failures);
        Put("\n");
        PortOut8(kResetPort, kResetFull);
    } else {
        Put(s->Failures == 0 ? "EXIT pass" : "EXIT fail");
        Put(" failures=");
        PutDec(s->Failures);
        Put("\n");
        PortOut32(kExitPort, s->Failures == 0 ? kExitPass : kExitFail);
    }
    for (;;) {
        __asm__ volatile("cli; hlt");
    }
}

// ---- Volumes in flash ----

template <typename T>
T Read(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Announces the first volume held by an FV image file of the compact volume
// behind its first file, through the firmware-volume-info PPI: the Foundation
// then dispatches its files where they sit, after its pass over the volumes
// it knows.
void AnnounceFlashVolume(PEI_SERVICES services, COMPANION_STATE* s) {
    namespace rec = formats::records;
    const auto* cv = reinterpret_cast<const uint8_t*>(uintptr_t(kCompactVolumeBase));
    auto header = Read<rec::FIRMWARE_VOLUME_HEADER>(cv);
    if (header.Signature != rec::kFvSignature) {
        return;
    }
    uint32_t length = uint32_t(header.FvLength);
    uint16_t ext = header.ExtHeaderOffset;
    if (ext == 0 || !SameGuid(reinterpret_cast<const EFI_GUID*>(cv + ext), &COMPACT_VOLUME_NAME)) {
        return;
    }
    uint32_t at = (ext + Read<rec::FIRMWARE_VOLUME_EXT_HEADER>(cv + ext).ExtHeaderSize + 7) & ~7u;
    constexpr uint32_t kFileHeader = sizeof(rec::FFS_FILE_HEADER);
    constexpr uint32_t kSectionHeader = sizeof(rec::COMMON_SECTION_HEADER);
    for (bool first = true; at + kFileHeader <= length; first = false) {
        const uint8_t* file = cv + at;
        auto fh = Read<rec::FFS_FILE_HEADER>(file);
        uint32_t size = rec::Size24(fh.Size);
        if (size < kFileHeader || size == 0xFFFFFF || at + size > length) {
            return;
        }
        if (fh.Type == 0x0B && !first) { // a firmware-volume image file
            for (uint32_t q = kFileHeader; q + kSectionHeader <= size;) {
                auto sh = Read<rec::COMMON_SECTION_HEADER>(file + q);
                uint32_t section = rec::Size24(sh.Size);
                if (section < kSectionHeader || q + section > size) {
                    break;
                }
                const uint8_t* volume = file + q + kSectionHeader;
                if (sh.Type == 0x17 && section >= kSectionHeader + rec::kFvHeaderMinSize &&
                    Read<rec::FIRMWARE_VOLUME_HEADER>(volume).Signature == rec::kFvSignature) {
                    s->FvFormat = FFS2_FILE_SYSTEM_GUID;
                    s->FvInfo = uint32_t(uintptr_t(volume));
                    s->FvInfoSize = uint32_t(Read<rec::FIRMWARE_VOLUME_HEADER>(volume).FvLength);
                    s->FvInfoDescriptor = {PPI_FLAGS_LAST, &FV_INFO_PPI_GUID, &s->FvFormat};
                    EFI_STATUS st = (*services)->InstallPpi(services, &s->FvInfoDescriptor);
                    Put("FLASH-VOLUME at=");
                    PutHex(s->FvInfo);
                    Put(" size=");
                    PutHex(s->FvInfoSize);
                    Put(" announced -> ");
                    PutStatus(st);
                    Put("\n");
                    return;
                }
                q = (q + section + 3) & ~3u;
            }
        }
        at = (at + size + 7) & ~7u;
    }
}

// Paints the stack below the entry's frame, so that the deepest point the
// module reaches can be found afterwards. Before memory the stack lies above
// the temporary heap, which the PHIT HOB's EfiMemoryTop ends.
void PaintStack(PEI_SERVICES services, COMPANION_STATE* s) {
    uint32_t sp = StackPointer();
    uint32_t high = (sp - kStackGuard) & ~3u;
    uint32_t low = high - kStackPaintBytes;
    auto* phit = reinterpret_cast<const uint8_t*>(HobList(services));
    if (phit != nullptr) {
        uint32_t heap_top = uint32_t(*reinterpret_cast<const uint64_t*>(phit + 16));
        if (heap_top <= sp && heap_top > low) {
            low = (heap_top + 3) & ~3u;
        }
    }
    for (uint32_t a = low; a < high; a += 4) {
        *reinterpret_cast<volatile uint32_t*>(uintptr_t(a)) = kStackPaint;
    }
    s->EntryStack = sp;
    s->PaintLow = low;
    s->PaintHigh = high;
}

} // namespace
} // namespace companion

using namespace companion;

extern "C" EFI_STATUS EFIAPI CompanionEntry(EFI_PEI_FILE_HANDLE file, PEI_SERVICES services) {
    // 1. The state HOB.
    void* hob = nullptr;
    constexpr uint32_t kStateHob = GUID_HOB_HEADER_SIZE + sizeof(COMPANION_STATE);
    if (EfiError((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, kStateHob, &hob))) {
        Put("COMPANION no HOB space\n");
        return EFI_SUCCESS;
    }
    auto* g = static_cast<EFI_HOB_GUID_TYPE*>(hob);
    g->Name = COMPANION_STATE_GUID;
    auto* s = reinterpret_cast<COMPANION_STATE*>(static_cast<uint8_t*>(hob) + GUID_HOB_HEADER_SIZE);
    memset(s, 0, sizeof *s);
    s->Boot = CmosRead(kBootMarkerIndex) == kBootMarkerSecond ? 2 : 1;

    // 2. The port-backed CPU I/O, before anything can reach CMOS.
    const EFI_PEI_CPU_IO_PPI* old_io = (*services)->CpuIo;
    const_cast<EFI_PEI_SERVICES*>(*services)->CpuIo = const_cast<EFI_PEI_CPU_IO_PPI*>(CpuIoPpi());

    Put("COMPANION boot=");
    PutDec(s->Boot);
    Put(" mem=");
    PutDec(MemoryInstalled(services) ? 1 : 0);
    Put(" entry=");
    PutHex(uint32_t(uintptr_t(&CompanionEntry)));
    Put(" file=");
    PutHex(uint32_t(uintptr_t(file)));
    Put(" services=");
    PutHex(uint32_t(uintptr_t(services)));
    Put(" idt=");
    PutHex(IdtBase());
    Put(" hob-list=");
    PutHex(uint32_t(uintptr_t(HobList(services))));
    Put(" cpu-io-was=");
    PutHex(uint32_t(uintptr_t(old_io)));
    Put("\n");
    Check(services, "services-at-idt-4-at-entry", ServicesAtIdt(services));

    // 3. CMOS as found.
    for (uint32_t i = 0; i < 128; ++i) {
        s->CmosBefore[i] = CmosRead(uint8_t(i));
    }
    Put("CMOS-BEFORE ");
    PutBytes(s->CmosBefore, 128);
    Put("\n");
    if (PerfRequested()) {
        CmosWrite(kCmosStateIndex, kCmosStateTrusted);
        Put("PERF-RUN cmos-state=trusted\n");
    }

    // 4. The flash directory naming the store volume.
    void* dir = nullptr;
    constexpr uint32_t kDirData = 4 + sizeof kFlashAreas;
    if (!EfiError((*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION,
                                         GUID_HOB_HEADER_SIZE + kDirData, &dir))) {
        static_cast<EFI_HOB_GUID_TYPE*>(dir)->Name = FLASH_DIRECTORY_GUID;
        auto* data = static_cast<uint8_t*>(dir) + GUID_HOB_HEADER_SIZE;
        *reinterpret_cast<uint32_t*>(data) = kFlashAreaCount;
        memcpy(data + 4, kFlashAreas, sizeof kFlashAreas);
        auto* varofw = reinterpret_cast<FLASH_AREA_ENTRY*>(data + 4);
        if (CommitRun()) {
            varofw->Base = kCodeFlashStore;
            varofw->Size = kCodeFlashStoreSize;
        }
        Put("FLASH-DIRECTORY VAROFW base=");
        PutHex(varofw->Base);
        Put(" size=");
        PutHex(varofw->Size);
        Put("\n");
    }

    // 5. The PPIs and notifications of the other modules the module meets.
    EFI_STATUS st = (*services)->InstallPpi(services, &kGpioRegistrationDescriptor);
    Put("INSTALL GPIO_REGISTRATION_PPI -> ");
    PutStatus(st);
    Put("\n");
    const void* rsc = LocateFirst(services, RSC_HANDLER_PPI_GUID);
    if (rsc != nullptr) {
        RegisterStatusCodes(static_cast<const RSC_HANDLER_PPI*>(rsc));
    } else {
        (*services)->NotifyPpi(services, &kRscNotify);
    }
    (*services)->NotifyPpi(services, kEntryNotifies);
    AnnounceFlashVolume(services, s);

    // 6. Last, so that nothing of the companion's own is counted: the stack
    // painted and the end of the HOB list marked.
    PaintStack(services, s);
    s->HobMarkOffset = HobListEndOffset(services);
    return EFI_SUCCESS;
}
