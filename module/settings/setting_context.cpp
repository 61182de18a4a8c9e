#include "settings/setting_context.h"

#include "cmos/cmos.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "settings/setting_ppi.h"

// The finders pass by HOBs shorter than what is read from them: the store
// layout up to its last base, a context found up to DefaultsMode.
static_assert(NV_STORE_LAYOUT_HOB.MinLength ==
              GUID_HOB_HEADER_SIZE + offsetof(NV_STORE_LAYOUT, AltAuxBase) + sizeof(uint64_t));
static_assert(SETTING_CONTEXT_HOB.MinLength ==
              GUID_HOB_HEADER_SIZE + offsetof(SETTING_CONTEXT, DefaultsMode) + 1);

namespace {

constexpr uint64_t kAddressSpaceTop = 0x100000000ull;

// The auxiliary block's size, base and alternate base follow the store's
// in the layout at one fixed stride, and its descriptor follows the store's.
constexpr uint32_t kLayoutStride =
    offsetof(NV_STORE_LAYOUT, AuxSize) - offsetof(NV_STORE_LAYOUT, StoreSize);
static_assert(offsetof(NV_STORE_LAYOUT, AuxBase) - offsetof(NV_STORE_LAYOUT, StoreBase) ==
              kLayoutStride);
static_assert(offsetof(NV_STORE_LAYOUT, AltAuxBase) - offsetof(NV_STORE_LAYOUT, AltStoreBase) ==
              kLayoutStride);
static_assert(offsetof(SETTING_CONTEXT, AuxStore) - offsetof(SETTING_CONTEXT, Store) ==
              sizeof(STORE_DESCRIPTOR));

// Binds a descriptor to the area whose size lies at area and whose base
// lies base_offset further on. Flash is reached through 32-bit addresses, so
// an area that does not lie wholly below 4 GiB is not bound: the descriptor
// stays zero and names no region, and no lookup walks it (cutting the
// address to its low half would read unrelated memory).
void BindArea(STORE_DESCRIPTOR* descriptor, const uint8_t* area, uint32_t base_offset) {
    const uint64_t base = LoadU64(area + base_offset);
    const uint64_t size = LoadU64(area);
    if (base < kAddressSpaceTop && size <= kAddressSpaceTop - base) {
        StoreDescriptorInit(descriptor, uint32_t(base), uint32_t(size));
    } else {
        MemZero(descriptor, sizeof *descriptor);
    }
}

// Binds the store and then its auxiliary block to the areas whose bases lie
// at base_offset in the layout (the primary or the alternate ones), and
// answers whether the bound store's header is current.
BOOLEAN BindStore(SETTING_CONTEXT* context, const uint8_t* layout, uint32_t base_offset) {
    const uint8_t* sizes = layout + offsetof(NV_STORE_LAYOUT, StoreSize);
    base_offset -= offsetof(NV_STORE_LAYOUT, StoreSize);
    BindArea(&context->Store, sizes, base_offset);
    BindArea(&context->AuxStore, sizes + kLayoutStride, base_offset);
    return SettingContextHasStore(context) ? StoreHeaderIsCurrent(&context->Store) : FALSE;
}

// Fills a new, zero-filled context whose links (services, cursor, PPI) are
// set: without the store layout HOB it stays as it is.
void SettingContextInit(PEI_SERVICES services, SETTING_CONTEXT* context, const void* db) {
    HOB_POINTER cursor;
    const uint8_t* layout =
        static_cast<const uint8_t*>(HobFindFirst(services, &NV_STORE_LAYOUT_HOB, &cursor));
    if (layout == nullptr) {
        return;
    }
    DefaultsParse(&context->Defaults, db, context->Defaults.SettingPpi, services);
    DefaultsBuildItemList(&context->Defaults, SettingContextItems(context));

    // The alternate areas stay selected whatever their header says.
    context->StoreValid = BindStore(context, layout, offsetof(NV_STORE_LAYOUT, StoreBase)) ||
                          BindStore(context, layout, offsetof(NV_STORE_LAYOUT, AltStoreBase));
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

} // namespace

void SettingServiceStart(EFI_PEI_FILE_HANDLE /*file_handle*/, PEI_SERVICES services) {
    // The PPI goes in even without a context: every call of it tries again.
    SettingContextGet(services);
    (*services)->InstallPpi(services, &SettingPpiDescriptor);
}

SETTING_CONTEXT* SettingContextGet(PEI_SERVICES services) {
    HOB_POINTER cursor;
    return SettingContextBind(services, static_cast<SETTING_CONTEXT*>(
                                            HobFindFirst(services, &SETTING_CONTEXT_HOB, &cursor)));
}

SETTING_CONTEXT* SettingContextBind(PEI_SERVICES services, SETTING_CONTEXT* context) {
    const void* db = nullptr;
    if (context == nullptr) {
        db = DefaultsLocate(services);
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
    }
    context->PeiServices = services;
    context->Cursor.Descriptor = &context->Store;
    context->Defaults.SettingPpi = &SettingPpi;
    context->Defaults.PeiServices = services;
    if (db != nullptr) {
        SettingContextInit(services, context, db);
    }
    return context;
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
