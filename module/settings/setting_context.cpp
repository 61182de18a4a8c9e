#include "settings/setting_context.h"

#include "cmos/cmos.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "settings/setting_ppi.h"

namespace {

constexpr uint64_t kAddressSpaceTop = 0x100000000ull;

// Binds a descriptor to one area of the store layout. Flash is reached
// through 32-bit addresses, so an area that does not lie wholly below 4 GiB
// is not bound: the descriptor stays zero and names no region, and no lookup
// walks it (cutting the address to its low half would read unrelated memory).
void BindArea(STORE_DESCRIPTOR* descriptor, uint64_t base, uint64_t size) {
    if (base < kAddressSpaceTop && size <= kAddressSpaceTop - base) {
        StoreDescriptorInit(descriptor, uint32_t(base), uint32_t(size));
    } else {
        MemZero(descriptor, sizeof *descriptor);
    }
}

BOOLEAN BoundStoreIsCurrent(const SETTING_CONTEXT* context) {
    return SettingContextHasStore(context) ? StoreHeaderIsCurrent(&context->Store) : FALSE;
}

} // namespace

void SettingServiceStart(EFI_PEI_FILE_HANDLE /*file_handle*/, PEI_SERVICES services) {
    // The PPI goes in even without a context: every call of it tries again.
    SettingContextGet(services);
    (*services)->InstallPpi(services, &SettingPpiDescriptor);
}

SETTING_CONTEXT* SettingContextGet(PEI_SERVICES services) {
    HOB_POINTER cursor = nullptr;
    auto* context =
        static_cast<SETTING_CONTEXT*>(HobFindFirst(services, &SETTING_CONTEXT_GUID, &cursor));
    if (context == nullptr) {
        const void* db = DefaultsLocate(services);
        if (db == nullptr) {
            return nullptr;
        }
        const uint32_t size = SETTING_CONTEXT_ITEMS_OFFSET + DefaultsItemListSize(db);
        // The HOB exists before it is filled: the CMOS check run by the
        // filling calls back into the PPI, and those calls must find this
        // same context rather than make a second one.
        context =
            static_cast<SETTING_CONTEXT*>(HobCreateGuid(services, &SETTING_CONTEXT_GUID, size));
        if (context == nullptr) {
            return nullptr;
        }
        // Zero-filled, so that a context whose filling stopped early shows
        // it: no store region named and no parsed defaults view.
        MemZero(context, size);
        SettingContextInit(services, context, db);
    }
    context->PeiServices = services;
    context->Cursor.Descriptor = &context->Store;
    context->Defaults.SettingPpi = &SettingPpi;
    context->Defaults.PeiServices = services;
    return context;
}

void SettingContextInit(PEI_SERVICES services, SETTING_CONTEXT* context, const void* db) {
    // StoreValid and DefaultsMode together, in one 16-bit write.
    StoreU16(&context->StoreValid, 0);

    HOB_POINTER cursor = nullptr;
    const uint8_t* layout =
        static_cast<const uint8_t*>(HobFindFirst(services, &NV_STORE_LAYOUT_GUID, &cursor));
    if (layout == nullptr || db == nullptr) {
        return;
    }
    DefaultsParse(&context->Defaults, db, &SettingPpi, services);
    DefaultsBuildItemList(&context->Defaults, SettingContextItems(context));

    const uint64_t store_size = LoadU64(layout + offsetof(NV_STORE_LAYOUT, StoreSize));
    const uint64_t aux_size = LoadU64(layout + offsetof(NV_STORE_LAYOUT, AuxSize));
    BindArea(&context->Store, LoadU64(layout + offsetof(NV_STORE_LAYOUT, StoreBase)), store_size);
    BindArea(&context->AuxStore, LoadU64(layout + offsetof(NV_STORE_LAYOUT, AuxBase)), aux_size);
    context->StoreValid = BoundStoreIsCurrent(context);
    if (context->StoreValid == 0) {
        // The alternate areas stay selected whatever their header says.
        BindArea(&context->Store, LoadU64(layout + offsetof(NV_STORE_LAYOUT, AltStoreBase)),
                 store_size);
        BindArea(&context->AuxStore, LoadU64(layout + offsetof(NV_STORE_LAYOUT, AltAuxBase)),
                 aux_size);
        context->StoreValid = BoundStoreIsCurrent(context);
    }
    if (SettingContextHasStore(context)) {
        StoreAdoptHeaderSize(&context->Store);
        StoreCursorInit(&context->Cursor, &context->Store);
        StoreResetRecent(&context->Store);
    }

    // The store objects are ready before this call: the check reads
    // settings through the PPI, which comes back here for this context.
    if (!CmosValidate(services, &context->Defaults)) {
        EnterDefaultsMode(services, context);
    }
}

void EnterDefaultsMode(PEI_SERVICES services, SETTING_CONTEXT* context) {
    context->DefaultsMode = 1;
    DefaultsClearItemFlags(&context->Defaults);
    // Recorded as a pending setting for later phases; the status is not
    // looked at.
    const uint8_t on = 1;
    SettingPpi.WriteSetting(services, SETTING_ID_DEFAULTS_MODE, &DEFAULTS_MODE_GUID, sizeof on,
                            &on);
}
