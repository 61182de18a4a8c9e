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

// Walks every row of every CMOS_MAP HOB in HOB-list order, whatever the
// map's namespace, calling visit(map, row) until it returns false.
template <typename Visit>
void ForEachMapRow(PEI_SERVICES services, Visit visit) {
    HOB_POINTER cursor = nullptr;
    for (const void* data = HobFindFirst(services, &CMOS_MAP_GUID, &cursor); data != nullptr;
         data = HobFindNext(services, &CMOS_MAP_GUID, &cursor)) {
        const CMOS_MAP* map = static_cast<const CMOS_MAP*>(data);
        const CMOS_FIELD* row = reinterpret_cast<const CMOS_FIELD*>(uintptr_t(uint32_t(map->Rows)));
        for (; row != nullptr && row->SettingId != 0; ++row) {
            if (!visit(map, row)) {
                return;
            }
        }
    }
}

CMOS_REQUEST* FirstRequest(PEI_SERVICES services) {
    HOB_POINTER cursor = nullptr;
    return static_cast<CMOS_REQUEST*>(HobFindFirst(services, &CMOS_REQUEST_GUID, &cursor));
}

// The list of the last CMOS_PRESERVE HOB, or null.
const CMOS_PRESERVE_ENTRY* PreserveList(PEI_SERVICES services) {
    HOB_POINTER cursor = nullptr;
    const void* last = nullptr;
    for (const void* data = HobFindFirst(services, &CMOS_PRESERVE_GUID, &cursor); data != nullptr;
         data = HobFindNext(services, &CMOS_PRESERVE_GUID, &cursor)) {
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
    ForEachMapRow(services, [&](const CMOS_MAP* map, const CMOS_FIELD* row) {
        uint8_t value = 0;
        uint32_t size = 1;
        EFI_STATUS status = DefaultsFindById(view, row->SettingId, &map->Namespace, &size, &value);
        if (status == EFI_SUCCESS && size == 1) {
            CmosWriteField(services, banks, row, value);
        }
        return true;
    });
    if (state_row != nullptr) {
        CmosWriteField(services, banks, state_row, CMOS_STATE_DEFAULTS);
    }
}

bool Trusted(uint8_t state) {
    return state == CMOS_STATE_TRUSTED || state == CMOS_STATE_TRUSTED_ALT;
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
    if (CmosFieldBank(banks, state_row) == nullptr) {
        state_row = nullptr;
    }
    uint8_t state =
        state_row != nullptr ? CmosReadField(services, banks, state_row) : CMOS_STATE_TRUSTED;

    CmosApplyRequestEnable(services, ppi);

    uint32_t request = 0;
    bool have_request = CmosGetRequest(services, &request) == EFI_SUCCESS;
    if (have_request && request == CMOS_REQUEST_ACCEPT) {
        // Another module vouches for the contents: only the checksums are
        // brought in line.
        if (!CmosChecksumsValid(services, banks)) {
            CmosUpdateAllChecksums(services, banks);
        }
        return TRUE;
    }
    if (have_request && request == CMOS_REQUEST_RESTORE_BACKUP) {
        if (CmosChecksumsValid(services, banks) && QueryCmosIntact(services) && Trusted(state)) {
            return TRUE;
        }
        CmosUpdateAllChecksums(services, banks);
        (void)CmosRestoreBackup(services, ppi);
        if (state_row != nullptr) {
            uint8_t trusted = CMOS_STATE_TRUSTED;
            (void)CmosWriteSetting(services, state_row, 1, &trusted);
        }
        RegisterCmosFollowUp(services);
        return FALSE;
    }

    if (CmosChecksumsValid(services, banks) && QueryCmosIntact(services)) {
        RegisterCmosFollowUp(services);
        if (Trusted(state)) {
            return TRUE;
        }
        if (state == CMOS_STATE_DEFAULTS) {
            return FALSE;
        }
        // Valid sums but an unknown state: restore, without a second follow-up.
        RestoreDefaults(services, banks, view, state_row);
        return FALSE;
    }
    RestoreDefaults(services, banks, view, state_row);
    RegisterCmosFollowUp(services);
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
    CMOS_REQUEST* request = FirstRequest(services);
    if (request != nullptr) {
        StoreU32(BytePtr(request) + offsetof(CMOS_REQUEST, Request), 0);
    }
}

EFI_STATUS CmosGetRequest(PEI_SERVICES services, uint32_t* request) {
    if (request == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    const CMOS_REQUEST* hob = FirstRequest(services);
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
    ForEachMapRow(services, [&](const CMOS_MAP*, const CMOS_FIELD*) {
        ++rows;
        return true;
    });
    // The size check also keeps a reader that claims more than the buffer
    // holds from sending the walk past it.
    if (rows != size || size > sizeof backup) {
        return EFI_BAD_BUFFER_SIZE;
    }
    // Byte k belongs to row k. A row without a bank answers
    // EFI_ACCESS_DENIED and is passed by.
    uint32_t k = 0;
    ForEachMapRow(services, [&](const CMOS_MAP*, const CMOS_FIELD* row) {
        (void)CmosWriteSetting(services, row, 1, &backup[k]);
        ++k;
        return true;
    });
    return status;
}

BOOLEAN QueryCmosIntact(PEI_SERVICES services) {
    void* interface = nullptr;
    EFI_STATUS status =
        (*services)->LocatePpi(services, &PLATFORM_STATUS_PPI_GUID, 0, nullptr, &interface);
    if (EfiError(status) || interface == nullptr) {
        return TRUE;
    }
    // The interface is packed: the member sits at an odd offset.
    uint32_t function = LoadU32(BytePtr(interface) + offsetof(PLATFORM_STATUS_PPI, CmosIntact));
    if (function == 0) {
        return TRUE;
    }
    return reinterpret_cast<PLATFORM_STATUS_QUERY>(uintptr_t(function))(services);
}
