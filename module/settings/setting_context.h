// SETTING_CONTEXT: all state of the setting service, kept as the data of one
// GUID HOB and found again by its GUID on every call.
#pragma once

#include "foundation/pei_services.h"
#include "settings/defaults_db.h"
#include "store/store.h"

struct SETTING_CONTEXT {
    PEI_SERVICES PeiServices; // of the latest caller
    STORE_RECENT_LIST Recent; // belongs to Store, 244 bytes in front of it
    uint8_t Reserved1[56];
    STORE_CURSOR Cursor;
    STORE_DESCRIPTOR Store;    // the region every store lookup walks
    STORE_DESCRIPTOR AuxStore; // the auxiliary block behind it
    DEFAULTS_VIEW Defaults;
    uint8_t StoreValid;
    uint8_t DefaultsMode;
    uint8_t Reserved2[2];
    // The "Setup" item list and its data area follow (DefaultsItemListSize).
};
static_assert(sizeof(SETTING_CONTEXT) == 380);
static_assert(offsetof(SETTING_CONTEXT, Recent) == 4);
static_assert(offsetof(SETTING_CONTEXT, Cursor) == 192);
static_assert(offsetof(SETTING_CONTEXT, Store) == 248);
static_assert(offsetof(SETTING_CONTEXT, AuxStore) == 276);
static_assert(offsetof(SETTING_CONTEXT, Defaults) == 304);
static_assert(offsetof(SETTING_CONTEXT, StoreValid) == 376);
static_assert(offsetof(SETTING_CONTEXT, DefaultsMode) == 377);
static_assert(offsetof(SETTING_CONTEXT, Store) - offsetof(SETTING_CONTEXT, Recent) ==
              STORE_RECENT_LIST_DISTANCE);

constexpr uint32_t SETTING_CONTEXT_ITEMS_OFFSET = 380;

inline DEFAULTS_ITEM* SettingContextItems(SETTING_CONTEXT* context) {
    return reinterpret_cast<DEFAULTS_ITEM*>(reinterpret_cast<uint8_t*>(context) +
                                            SETTING_CONTEXT_ITEMS_OFFSET);
}

// A context names a store region only once its filling bound one below
// 4 GiB; until then (or when the store layout HOB was missing) store lookups
// answer "not found" without walking anything.
inline BOOLEAN SettingContextHasStore(const SETTING_CONTEXT* context) {
    return context->Store.Region != 0;
}
// The defaults view is parsed only when the filling got that far.
inline BOOLEAN SettingContextHasDefaults(const SETTING_CONTEXT* context) {
    return context->Defaults.Header != nullptr;
}

// Finds the context or creates it (null when neither works), then installs
// SETTING_PPI whatever happened. Called last at start-up.
void SettingServiceStart(EFI_PEI_FILE_HANDLE file_handle, PEI_SERVICES services);
// The context, found or newly created and filled; null when there is no
// defaults HOB or no HOB space.
SETTING_CONTEXT* SettingContextGet(PEI_SERVICES services);
// As SettingContextGet, with the first context HOB's data already found by
// the caller's walk (null: there is none yet, and one is created and filled).
SETTING_CONTEXT* SettingContextBind(PEI_SERVICES services, SETTING_CONTEXT* context);
void EnterDefaultsMode(PEI_SERVICES services, SETTING_CONTEXT* context);
