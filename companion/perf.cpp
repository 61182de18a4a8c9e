// The lookup comparison: at the end of PEI, the same settings read through
// EDK2's read-only variable PPI and through SETTING_PPI, each call between
// two marker routines whose port writes the host script cuts the machine's
// instruction log by (scripts/qemu_perf.py, docs/performance.md).
#include "companion/companion.h"
#include "settings/setting_ppi.h"

// The markers: each writes the debug port 0x80 once. Their bodies differ so
// that the linker folds nothing, and each fits in 16 bytes from an aligned
// start, so that the host script can leave their own instructions out.
extern "C" __attribute__((noinline, aligned(16))) void CompanionPerfBegin() {
    __asm__ volatile("outb %0, $0x80" : : "a"(uint8_t(0xB0)) : "memory");
}
extern "C" __attribute__((noinline, aligned(16))) void CompanionPerfEnd() {
    __asm__ volatile("outb %0, $0x80" : : "a"(uint8_t(0xE0)) : "memory");
}

namespace companion {
namespace {

inline constexpr EFI_GUID READ_ONLY_VARIABLE2_PPI_GUID =
    MakeGuid("2AB86EF5-ECB5-4134-B556-3854CA1FE1B4");

struct READ_ONLY_VARIABLE2_PPI {
    EFI_STATUS(EFIAPI* GetVariable)
    (const READ_ONLY_VARIABLE2_PPI* This, const CHAR16* Name, const EFI_GUID* Guid,
     uint32_t* Attributes, uint32_t* DataSize, void* Data);
    void* NextVariableName;
};
static_assert(sizeof(READ_ONLY_VARIABLE2_PPI) == 8);

// The table the host script writes behind the store volume.
constexpr uint32_t kPerfNameChars = 30;
struct PERF_TARGET {
    uint32_t Id;                 // the setting's id in the module's store
    CHAR16 Name[kPerfNameChars]; // the variable's name in EDK2's store, NUL-terminated
};
struct PERF_TABLE {
    char Signature[8]; // "PEERPERF"
    uint32_t Count;    // targets that follow
    uint32_t Calls;    // calls of each service per target, in a row
    EFI_GUID Guid;     // of every record in both stores
    PERF_TARGET Targets[1];
};
static_assert(sizeof(PERF_TARGET) == 64);
static_assert(offsetof(PERF_TABLE, Targets) == 32);
constexpr uint32_t kPerfMaxTargets = 64;
constexpr uint32_t kPerfMaxCalls = 4;
constexpr uint32_t kPerfBuffer = 256;

const PERF_TABLE* Table() {
    return reinterpret_cast<const PERF_TABLE*>(uintptr_t(kPerfTableBase));
}

uint32_t HobCount(PEI_SERVICES services) {
    uint32_t n = 0;
    for (const EFI_HOB_GENERIC_HEADER* h = HobList(services);
         h != nullptr && h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && h->HobLength >= 8;
         h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<const uint8_t*>(h) +
                                                             h->HobLength)) {
        ++n;
    }
    return n;
}

void PutAnswer(uint32_t target, uint32_t call, const char* service, EFI_STATUS status,
               uint32_t size, const uint8_t* data) {
    Put("PERF target=");
    PutDec(target);
    Put(" call=");
    PutDec(call);
    Put(" service=");
    Put(service);
    Put(" status=");
    PutHex(status);
    Put(" size=");
    PutDec(size);
    Put(" data=");
    PutBytes(data, status == EFI_SUCCESS && size <= kPerfBuffer ? size : 0);
    Put("\n");
}

} // namespace

bool PerfRequested() {
    const char* sig = Table()->Signature;
    const char kSig[] = "PEERPERF";
    for (uint32_t i = 0; i < 8; ++i) {
        if (sig[i] != kSig[i]) {
            return false;
        }
    }
    return true;
}

void PerfRun(PEI_SERVICES services) {
    const PERF_TABLE* t = Table();
    const auto* variables = static_cast<const READ_ONLY_VARIABLE2_PPI*>([&]() -> const void* {
        void* ppi = nullptr;
        return EfiError((*services)->LocatePpi(services, &READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr,
                                               &ppi))
                   ? nullptr
                   : ppi;
    }());
    void* setting_ppi = nullptr;
    (*services)->LocatePpi(services, &SETTING_PPI_GUID, 0, nullptr, &setting_ppi);
    const auto* settings = static_cast<const SETTING_PPI*>(setting_ppi);
    Put("PERF-MARKS begin=");
    PutHex(uint32_t(uintptr_t(&CompanionPerfBegin)));
    Put(" end=");
    PutHex(uint32_t(uintptr_t(&CompanionPerfEnd)));
    Put(" hobs=");
    PutDec(HobCount(services));
    Put(" targets=");
    PutDec(t->Count);
    Put("\n");
    if (variables == nullptr || settings == nullptr || t->Count > kPerfMaxTargets ||
        t->Calls > kPerfMaxCalls) {
        Put("PERF-FAIL variables=");
        PutDec(variables != nullptr ? 1 : 0);
        Put(" settings=");
        PutDec(settings != nullptr ? 1 : 0);
        Put("\n");
        PortOut32(kExitPort, kExitFail);
        return;
    }
    uint8_t data[kPerfBuffer];
    for (uint32_t i = 0; i < t->Count; ++i) {
        const PERF_TARGET& target = t->Targets[i];
        for (uint32_t call = 1; call <= t->Calls; ++call) {
            uint32_t size = kPerfBuffer;
            uint32_t attributes = 0;
            memset(data, 0, sizeof data);
            CompanionPerfBegin();
            EFI_STATUS status =
                variables->GetVariable(variables, target.Name, &t->Guid, &attributes, &size, data);
            CompanionPerfEnd();
            PutAnswer(i, call, "edk2", status, size, data);
        }
        for (uint32_t call = 1; call <= t->Calls; ++call) {
            uint32_t size = kPerfBuffer;
            memset(data, 0, sizeof data);
            CompanionPerfBegin();
            EFI_STATUS status = settings->ReadSetting(services, target.Id, &t->Guid, &size, data);
            CompanionPerfEnd();
            PutAnswer(i, call, "ours", status, size, data);
        }
    }
    Put("PERF-DONE\n");
    PortOut32(kExitPort, kExitPass);
}

} // namespace companion
