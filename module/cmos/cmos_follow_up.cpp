// What happens after the setting service is up: the event word that records
// why CMOS was not trusted, and the status codes that report it, at once or
// once a progress-code PPI is installed.
#include "cmos/cmos.h"

#include "foundation/guids.h"
#include "foundation/progress_code.h"
#include "settings/setting_ppi.h"

namespace {

EFI_STATUS Report(PEI_SERVICES services, const EFI_PEI_PROGRESS_CODE_PPI* ppi, uint32_t value) {
    if (ppi == nullptr) {
        return EFI_NOT_FOUND;
    }
    return ppi->ReportStatusCode(services, EFI_ERROR_CODE, value, 0, nullptr, nullptr);
}

EFI_STATUS EFIAPI ReportDefaultsWhenReady(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR*,
                                          void* ppi) {
    return Report(services, static_cast<const EFI_PEI_PROGRESS_CODE_PPI*>(ppi), CODE_CMOS_DEFAULTS);
}

EFI_STATUS EFIAPI ReportNotIntactWhenReady(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR*,
                                           void* ppi) {
    return Report(services, static_cast<const EFI_PEI_PROGRESS_CODE_PPI*>(ppi),
                  CODE_CMOS_NOT_INTACT);
}

} // namespace

constexpr EFI_PEI_NOTIFY_DESCRIPTOR CmosFollowUpNotify = {NOTIFY_FLAGS_DISPATCH_LAST,
                                                          &SETTING_PPI_GUID, CmosFollowUp};
constexpr EFI_PEI_NOTIFY_DESCRIPTOR CmosDefaultsCodeNotify = {
    NOTIFY_FLAGS_DISPATCH_LAST, &EFI_PEI_PROGRESS_CODE_PPI_GUID, ReportDefaultsWhenReady};
constexpr EFI_PEI_NOTIFY_DESCRIPTOR CmosNotIntactCodeNotify = {
    NOTIFY_FLAGS_DISPATCH_LAST, &EFI_PEI_PROGRESS_CODE_PPI_GUID, ReportNotIntactWhenReady};

void RegisterCmosFollowUp(PEI_SERVICES services) {
    (void)(*services)->NotifyPpi(services, &CmosFollowUpNotify);
}

EFI_STATUS EFIAPI CmosFollowUp(PEI_SERVICES services, const EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
    const SETTING_PPI* settings = static_cast<const SETTING_PPI*>(ppi);
    if (settings == nullptr) {
        return EFI_SUCCESS;
    }

    // 1. The event word as an earlier boot left it.
    uint16_t old_events = 0;
    uint32_t size = sizeof old_events;
    bool missing = EfiError(settings->ReadSetting(services, SETTING_ID_CMOS_EVENTS,
                                                  &PLATFORM_SETTING_GUID, &size, &old_events));
    if (missing) {
        old_events = 0;
    }
    uint16_t new_events = old_events;

    // 2. The new events, added only to a word that exists.
    if (!missing && !QueryCmosIntact(services)) {
        new_events |= CMOS_EVENT_NOT_INTACT;
    }
    uint32_t state = 0;
    size = sizeof state;
    EFI_STATUS state_status = settings->ReadSetting(services, SETTING_ID_CMOS_STATE,
                                                    &PLATFORM_SETTING_GUID, &size, &state);
    bool write = false;
    if (!missing) {
        if (!EfiError(state_status) && state == CMOS_STATE_DEFAULTS) {
            new_events |= CMOS_EVENT_DEFAULTS;
        }
    } else if (state == CMOS_STATE_TRUSTED || state == CMOS_STATE_TRUSTED_ALT) {
        // Trusted contents and no word yet: create it (as 0).
        write = true;
    }
    if (new_events != old_events) {
        write = true;
    }
    if (write) {
        (void)settings->WriteSetting(services, SETTING_ID_CMOS_EVENTS, &PLATFORM_SETTING_GUID,
                                     sizeof new_events, &new_events);
    }

    // 3. Bits kept from earlier boots are reported again until cleared.
    if (new_events & CMOS_EVENT_NOT_INTACT) {
        ReportCmosCode(services, CODE_CMOS_NOT_INTACT);
    }
    if (new_events & CMOS_EVENT_DEFAULTS) {
        ReportCmosCode(services, CODE_CMOS_DEFAULTS);
    }
    return EFI_SUCCESS;
}

void ReportCmosCode(PEI_SERVICES services, uint32_t value) {
    void* ppi = nullptr;
    EFI_STATUS status =
        (*services)->LocatePpi(services, &EFI_PEI_PROGRESS_CODE_PPI_GUID, 0, nullptr, &ppi);
    if (!EfiError(status) && ppi != nullptr) {
        (void)Report(services, static_cast<const EFI_PEI_PROGRESS_CODE_PPI*>(ppi), value);
        return;
    }
    // Not there yet: report from a dispatch notification once it is.
    const EFI_PEI_NOTIFY_DESCRIPTOR* notify =
        value == CODE_CMOS_NOT_INTACT ? &CmosNotIntactCodeNotify
        : value == CODE_CMOS_DEFAULTS ? &CmosDefaultsCodeNotify
                                      : nullptr;
    if (notify != nullptr) {
        (void)(*services)->NotifyPpi(services, notify);
    }
}
