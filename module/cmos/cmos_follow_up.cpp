// What happens after the setting service is up: the event word that records
// why CMOS was not trusted, and the status codes that report it, at once or
// once a progress-code PPI is installed.
#include "cmos/cmos.h"

#include "foundation/guids.h"
#include "foundation/progress_code.h"
#include "settings/setting_ppi.h"

namespace {

EFI_STATUS Report(PEI_SERVICES services, const void* ppi, uint32_t value) {
    if (ppi == nullptr) {
        return EFI_NOT_FOUND;
    }
    return static_cast<const EFI_PEI_PROGRESS_CODE_PPI*>(ppi)->ReportStatusCode(
        services, EFI_ERROR_CODE, value, 0, nullptr, nullptr);
}

// The callback of both code descriptors: the code to report follows the
// descriptor the Foundation hands back.
EFI_STATUS EFIAPI ReportWhenReady(PEI_SERVICES services,
                                  const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
    return Report(services, ppi, reinterpret_cast<const CMOS_CODE_NOTIFY*>(descriptor)->Code);
}

// Each event bit's status code: bit 0 (not intact) 0x92009803, bit 1
// (defaults) 0x92009802.
constexpr uint32_t kCodeOfBitBase = CODE_CMOS_NOT_INTACT + CMOS_EVENT_NOT_INTACT;
static_assert(kCodeOfBitBase - CMOS_EVENT_NOT_INTACT == CODE_CMOS_NOT_INTACT);
static_assert(kCodeOfBitBase - CMOS_EVENT_DEFAULTS == CODE_CMOS_DEFAULTS);

} // namespace

constexpr EFI_PEI_NOTIFY_DESCRIPTOR CmosFollowUpNotify = {NOTIFY_FLAGS_DISPATCH_LAST,
                                                          &SETTING_PPI_GUID, CmosFollowUp};
constexpr CMOS_CODE_NOTIFY CmosCodeNotifies[2] = {
    {{NOTIFY_FLAGS_DISPATCH_LAST, &EFI_PEI_PROGRESS_CODE_PPI_GUID, ReportWhenReady},
     CODE_CMOS_DEFAULTS},
    {{NOTIFY_FLAGS_DISPATCH_LAST, &EFI_PEI_PROGRESS_CODE_PPI_GUID, ReportWhenReady},
     CODE_CMOS_NOT_INTACT},
};
static_assert(CODE_CMOS_NOT_INTACT == CODE_CMOS_DEFAULTS + 1, "slot = code - CODE_CMOS_DEFAULTS");

void RegisterCmosFollowUp(PEI_SERVICES services) {
    (void)(*services)->NotifyPpi(services, &CmosFollowUpNotify);
}

EFI_STATUS EFIAPI CmosFollowUp(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
    const SETTING_PPI* settings = static_cast<const SETTING_PPI*>(ppi);
    if (settings == nullptr) {
        return EFI_SUCCESS;
    }

    // 1. The event word as an earlier boot left it.
    // A 16-bit word, kept in the low half of a 32-bit one (little-endian).
    uint32_t events = 0;
    uint32_t size = sizeof(uint16_t);
    bool missing = EfiError(settings->ReadSetting(services, SETTING_ID_CMOS_EVENTS,
                                                  &PLATFORM_SETTING_GUID, &size, &events));
    if (missing) {
        events = 0;
    }
    uint32_t old_events = events;

    // 2. The new events, added only to a word that exists.
    if (!missing && !QueryCmosIntact(services)) {
        events |= CMOS_EVENT_NOT_INTACT;
    }
    uint32_t state = 0;
    size = sizeof state;
    EFI_STATUS state_status = settings->ReadSetting(services, SETTING_ID_CMOS_STATE,
                                                    &PLATFORM_SETTING_GUID, &size, &state);
    bool write;
    if (missing) {
        // Trusted contents and no word yet: create it (as 0).
        write = CmosStateTrusted(state);
    } else {
        if (!EfiError(state_status) && state == CMOS_STATE_DEFAULTS) {
            events |= CMOS_EVENT_DEFAULTS;
        }
        write = events != old_events;
    }
    if (write) {
        (void)settings->WriteSetting(services, SETTING_ID_CMOS_EVENTS, &PLATFORM_SETTING_GUID,
                                     sizeof(uint16_t), &events);
    }

    // 3. Bits kept from earlier boots are reported again until cleared: not
    // intact first, then defaults.
    for (uint32_t bit = CMOS_EVENT_NOT_INTACT; bit <= CMOS_EVENT_DEFAULTS; bit <<= 1) {
        if (events & bit) {
            ReportCmosCode(services, kCodeOfBitBase - bit);
        }
    }
    return EFI_SUCCESS;
}

void ReportCmosCode(PEI_SERVICES services, uint32_t value) {
    void* ppi = CmosLocatePpi(services, &EFI_PEI_PROGRESS_CODE_PPI_GUID);
    if (ppi != nullptr) {
        (void)Report(services, ppi, value);
        return;
    }
    // Not there yet: report from a dispatch notification once it is.
    uint32_t slot = value - CODE_CMOS_DEFAULTS;
    if (slot < 2) {
        (void)(*services)->NotifyPpi(services, &CmosCodeNotifies[slot].Descriptor);
    }
}
