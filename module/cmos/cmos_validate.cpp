// The start-up check of CMOS: whether its contents can be trusted, the
// request another module may leave, and the restores from the backup setting
// or from the defaults.
#include "cmos/cmos.h"

#include "chipset/platform_status.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "settings/defaults_db.h"
#include "settings/setting_ppi.h"

namespace {

static_assert(CMOS_PRESERVE_HOB.MinLength ==
              GUID_HOB_HEADER_SIZE + offsetof(CMOS_PRESERVE, List) + sizeof(uint32_t));

// The list of the last CMOS_PRESERVE HOB long enough to hold it, or null.
const CMOS_PRESERVE_ENTRY* PreserveList(PEI_SERVICES services) {
    HOB_POINTER cursor; // set by HobFindFirst
    const void* last = nullptr;
    for (const void* data = HobFindFirst(services, &CMOS_PRESERVE_HOB, &cursor); data != nullptr;
         data = HobFindNext(services, &CMOS_PRESERVE_HOB, &cursor)) {
        last = data;
    }
    if (last == nullptr) {
        return nullptr;
    }
    uint32_t address = LoadU32(BytePtr(last) + offsetof(CMOS_PRESERVE, List));
    return reinterpret_cast<const CMOS_PRESERVE_ENTRY*>(uintptr_t(address));
}

// Clears CMOS (keeping the preserved bytes), writes every mapped field's
// one-byte default and marks the contents as restored defaults. Rows whose
// bank is not in the table are passed by.
void RestoreDefaults(PEI_SERVICES services, const CMOS_BANK* banks, const DEFAULTS_VIEW* view,
                     const CMOS_FIELD* state_row) {
    CmosClear(services, banks, PreserveList(services));
    CMOS_ROW_WALK walk;
    walk.Map = nullptr;
    const CMOS_FIELD* row;
    while ((row = CmosNextRow(services, &walk)) != nullptr) {
        uint8_t value = 0;
        uint32_t size = 1;
        EFI_STATUS status =
            DefaultsFindById(view, row->SettingId, &walk.Map->Namespace, &size, &value);
        if (status == EFI_SUCCESS && size == 1) {
            CmosWriteField(services, banks, row, value);
        }
    }
    if (state_row != nullptr) {
        CmosWriteField(services, banks, state_row, CMOS_STATE_DEFAULTS);
    }
}

} // namespace

BOOLEAN CmosValidate(PEI_SERVICES services, DEFAULTS_VIEW* view) {
    const CMOS_BANK* banks = CmosGetBanks(services);
    if (banks == nullptr) {
        return TRUE;
    }
    const SETTING_PPI* ppi = view != nullptr ? view->SettingPpi : nullptr;

    // A state row whose bank is not in the table is treated like no state
    // row: trusted, and never written.
    const CMOS_FIELD* state_row =
        CmosFindField(services, SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID);
    int32_t state = CmosFieldAccess(services, banks, state_row, CMOS_FIELD_READ, false);
    if (state == CMOS_NO_BANK) {
        state_row = nullptr;
        state = CMOS_STATE_TRUSTED;
    }

    CmosApplyRequestEnable(services, ppi);

    // Without a CMOS_REQUEST the request reads as 0.
    uint32_t request = 0;
    (void)CmosGetRequest(services, &request);
    bool valid = CmosChecksumsValid(services, banks) != FALSE;
    if (request == CMOS_REQUEST_ACCEPT) {
        // Another module vouches for the contents: only the checksums are
        // brought in line.
        if (!valid) {
            CmosUpdateAllChecksums(services, banks);
        }
        return TRUE;
    }
    // The platform is asked only when the checksums hold.
    bool intact = valid && QueryCmosIntact(services);
    bool trusted = intact && CmosStateTrusted(uint8_t(state));
    if (request == CMOS_REQUEST_RESTORE_BACKUP) {
        if (trusted) {
            return TRUE;
        }
        CmosUpdateAllChecksums(services, banks);
        (void)CmosRestoreBackup(services, ppi);
        if (state_row != nullptr) {
            uint8_t value = CMOS_STATE_TRUSTED;
            (void)CmosWriteSetting(services, state_row, 1, &value);
        }
        RegisterCmosFollowUp(services);
        return FALSE;
    }

    // Intact contents get their follow-up before anything else happens;
    // restored ones after the restore. Restored defaults are kept.
    if (intact) {
        RegisterCmosFollowUp(services);
    }
    if (trusted) {
        return TRUE;
    }
    if (!intact || state != CMOS_STATE_DEFAULTS) {
        RestoreDefaults(services, banks, view, state_row);
    }
    if (!intact) {
        RegisterCmosFollowUp(services);
    }
    return FALSE;
}

void CmosApplyRequestEnable(PEI_SERVICES services, const SETTING_PPI* ppi) {
    if (ppi == nullptr) {
        return;
    }
    uint8_t value = 0;
    uint32_t size = 1;
    EFI_STATUS status = ppi->ReadSetting(services, SETTING_ID_CMOS_REQUEST_ENABLE,
                                         &PLATFORM_SETTING_GUID, &size, &value);
    if (status != EFI_NOT_FOUND) {
        return;
    }
    CMOS_REQUEST* request = CmosFirstRequest(services);
    if (request != nullptr) {
        StoreU32(BytePtr(request) + offsetof(CMOS_REQUEST, Request), 0);
    }
}

EFI_STATUS CmosGetRequest(PEI_SERVICES services, uint32_t* request) {
    if (request == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const CMOS_REQUEST* hob = CmosFirstRequest(services);
    if (hob == nullptr) {
        *request = 0;
        return EFI_NOT_FOUND;
    }
    *request = LoadU32(BytePtr(hob) + offsetof(CMOS_REQUEST, Request));
    return EFI_SUCCESS;
}

EFI_STATUS CmosRestoreBackup(PEI_SERVICES services, const SETTING_PPI* ppi) {
    if (services == nullptr || ppi == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    uint8_t backup[CMOS_BACKUP_MAX];
    uint32_t size = sizeof backup;
    EFI_STATUS status =
        ppi->ReadSetting(services, SETTING_ID_CMOS_BACKUP, &PLATFORM_SETTING_GUID, &size, backup);
    if (EfiError(status)) {
        return status;
    }
    uint32_t rows = 0;
    CMOS_ROW_WALK walk;
    walk.Map = nullptr;
    while (CmosNextRow(services, &walk) != nullptr) {
        ++rows;
    }
    // The size check also keeps a reader that claims more than the buffer
    // holds from sending the walk past it.
    if (rows != size || size > sizeof backup) {
        return EFI_BAD_BUFFER_SIZE;
    }
    // Byte k belongs to row k. A row without a bank answers
    // EFI_ACCESS_DENIED and is passed by.
    walk.Map = nullptr;
    const uint8_t* byte = backup;
    const CMOS_FIELD* row;
    while ((row = CmosNextRow(services, &walk)) != nullptr) {
        (void)CmosWriteSetting(services, row, 1, byte++);
    }
    return status;
}

void* CmosLocatePpi(PEI_SERVICES services, const EFI_GUID* guid) {
    void* interface = nullptr;
    if (EfiError((*services)->LocatePpi(services, guid, 0, nullptr, &interface))) {
        return nullptr;
    }
    return interface;
}

BOOLEAN QueryCmosIntact(PEI_SERVICES services) {
    void* interface = CmosLocatePpi(services, &PLATFORM_STATUS_PPI_GUID);
    if (interface == nullptr) {
        return TRUE;
    }
    // The interface is packed: the member sits at an odd offset.
    uint32_t function = LoadU32(BytePtr(interface) + offsetof(PLATFORM_STATUS_PPI, CmosIntact));
    if (function == 0) {
        return TRUE;
    }
    return reinterpret_cast<PLATFORM_STATUS_QUERY>(uintptr_t(function))(services);
}
