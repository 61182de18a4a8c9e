// GUIDs shared between blocks of the module, written in their registry form
// and turned into the stored form at compile time.
#pragma once

#include "foundation/efi_types.h"

namespace guid_detail {
// Not constexpr: reaching it during constant evaluation stops the build.
void MalformedGuidText();

consteval uint32_t Hex(const char* s, int from, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        char c = s[from + i];
        uint32_t d = (c >= '0' && c <= '9')   ? uint32_t(c - '0')
                     : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10)
                     : (c >= 'a' && c <= 'f') ? uint32_t(c - 'a' + 10)
                                              : (MalformedGuidText(), 0u);
        v = (v << 4) | d;
    }
    return v;
}
} // namespace guid_detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" to the stored little-endian form.
consteval EFI_GUID MakeGuid(const char (&s)[37]) {
    using guid_detail::Hex;
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
        guid_detail::MalformedGuidText();
    }
    return EFI_GUID{Hex(s, 0, 8),
                    uint16_t(Hex(s, 9, 4)),
                    uint16_t(Hex(s, 14, 4)),
                    {uint8_t(Hex(s, 19, 2)), uint8_t(Hex(s, 21, 2)), uint8_t(Hex(s, 24, 2)),
                     uint8_t(Hex(s, 26, 2)), uint8_t(Hex(s, 28, 2)), uint8_t(Hex(s, 30, 2)),
                     uint8_t(Hex(s, 32, 2)), uint8_t(Hex(s, 34, 2))}};
}

// Namespace of the platform's numbered settings.
inline constexpr EFI_GUID PLATFORM_SETTING_GUID = MakeGuid("417ACEE0-6FA9-4A82-99D7-F9B1DD271E48");

// PPIs installed by the module.
inline constexpr EFI_GUID SETTING_PPI_GUID = MakeGuid("24C4C504-FD7E-4918-817F-33929762E543");
inline constexpr EFI_GUID PLATFORM_STATUS_PPI_GUID =
    MakeGuid("3392B928-31E2-47EE-BFD0-BF6A19198BE4");
inline constexpr EFI_GUID DEVICE_NAME_LIST_GUID = MakeGuid("441EEE11-A798-4786-BD71-F045B724082C");
inline constexpr EFI_GUID DEVICE_NAME_ENTRY_GUID = MakeGuid("7A442304-8075-49D7-84D3-3A0DBAAD0555");
inline constexpr EFI_GUID SMALL_VALUE_03_PPI_GUID =
    MakeGuid("D784C13F-0422-4634-B907-42392B855D45");
inline constexpr EFI_GUID SMALL_VALUE_0A06_PPI_GUID =
    MakeGuid("032E1D91-09F6-41E9-9188-95A2B7D2D144");
inline constexpr EFI_GUID SMALL_VALUE_FF_PPI_GUID =
    MakeGuid("58CA3B18-89F7-425B-9183-B10EBE27AE68");
inline constexpr EFI_GUID KEY_TABLE_PPI_GUID = MakeGuid("D7AAE6A1-FA3E-410F-ACD6-D1A10F9C593E");
inline constexpr EFI_GUID SETTING_GROUP_PPI_GUID = MakeGuid("D988358A-157F-43B7-9A7A-2757D663DCEB");
inline constexpr EFI_GUID GPIO_READY_PPI_GUID = MakeGuid("B5FEC9FA-0B32-451E-8226-3AFC876728C1");

// PPIs of other modules that the module uses.
inline constexpr EFI_GUID GPIO_REGISTRATION_PPI_GUID =
    MakeGuid("5C8E58F8-0C7F-4515-9DDB-3B7DA3D52DCC");
inline constexpr EFI_GUID EFI_PEI_PROGRESS_CODE_PPI_GUID =
    MakeGuid("229832D3-7A30-4B36-B827-F40CB7D45436");

// A GUID HOB Name as the HOB finders take it (foundation/hob.h): the Name,
// then the least HobLength a HOB of that Name must have to be found, the 24
// bytes of header and Name plus the data read from it. Any module may make a
// HOB of any Name, shorter than what is read; such a HOB is passed by.
struct HOB_NAME {
    EFI_GUID Name;
    uint32_t MinLength;
};

consteval HOB_NAME MakeHobName(const char (&s)[37], uint32_t min_data) {
    return HOB_NAME{MakeGuid(s), 24 + min_data};
}

// GUID HOBs the module looks for, with the least data each must have (the
// reasons are listed beside HobFindFirst). The _GUID names are their Names.
inline constexpr HOB_NAME CMOS_BANKS_HOB = MakeHobName("14EBD956-6D12-469D-9EDA-A35589FBB6EE", 8);
inline constexpr HOB_NAME CMOS_MAP_HOB = MakeHobName("5FA36425-AD27-46C0-8EC4-6BD664690774", 24);
inline constexpr HOB_NAME NV_STORE_LAYOUT_HOB =
    MakeHobName("A41F77B5-E1C4-4629-BC8D-969054BED0B1", 56);
inline constexpr HOB_NAME DEFAULTS_DB_HOB = MakeHobName("C6A7565B-5310-4C6A-B69F-A6E6C4533196", 8);
inline constexpr HOB_NAME TRACE_LOG_HOB = MakeHobName("EB916BD4-6691-4549-909E-08A7B60ABF0F", 0);
inline constexpr HOB_NAME SETTING_CONTEXT_HOB =
    MakeHobName("3071CAC1-EB0D-4016-BA6C-88C9FE74B710", 378);
inline constexpr HOB_NAME PENDING_SETTING_HOB =
    MakeHobName("4CCD8083-0575-4EF8-AF23-CD77F96AAAC4", 32);
inline constexpr HOB_NAME FLASH_DIRECTORY_HOB =
    MakeHobName("4F2DBEF2-CCB1-4CBD-BDCE-DA2039E9B40C", 4);
inline constexpr HOB_NAME CMOS_REQUEST_HOB =
    MakeHobName("B438D8A7-47EB-13D7-DB17-748D6B922212", 20);
inline constexpr HOB_NAME CMOS_PRESERVE_HOB =
    MakeHobName("8F4A269A-7886-4B90-9AE4-E800AB04742F", 20);

// GUID HOBs created by the module (also the marker PPIs of some of them).
inline constexpr const EFI_GUID& CMOS_BANKS_GUID = CMOS_BANKS_HOB.Name;
inline constexpr const EFI_GUID& CMOS_MAP_GUID = CMOS_MAP_HOB.Name;
inline constexpr const EFI_GUID& NV_STORE_LAYOUT_GUID = NV_STORE_LAYOUT_HOB.Name;
inline constexpr EFI_GUID FLASH_REGIONS_GUID = MakeGuid("4D3BFFC6-04E6-4839-81AF-433546264006");
inline constexpr EFI_GUID DATA_AREA_GUID = MakeGuid("46E96683-44F4-4FEE-BF14-D824CF92BCAC");
inline constexpr const EFI_GUID& DEFAULTS_DB_HOB_GUID = DEFAULTS_DB_HOB.Name;
inline constexpr EFI_GUID PLATFORM_RECORD_HOB_GUID =
    MakeGuid("60DF2749-2D3D-47D6-9495-1E591BFE86E5");
inline constexpr EFI_GUID KEY_REFERENCE_HOB_GUID = MakeGuid("41DF3B73-4B9A-4F91-BB72-637B4A0040B3");
inline constexpr const EFI_GUID& TRACE_LOG_GUID = TRACE_LOG_HOB.Name;
inline constexpr const EFI_GUID& SETTING_CONTEXT_GUID = SETTING_CONTEXT_HOB.Name;
inline constexpr const EFI_GUID& PENDING_SETTING_GUID = PENDING_SETTING_HOB.Name;

// GUID HOBs of other modules that the module reads.
inline constexpr const EFI_GUID& FLASH_DIRECTORY_GUID = FLASH_DIRECTORY_HOB.Name;
inline constexpr const EFI_GUID& CMOS_REQUEST_GUID = CMOS_REQUEST_HOB.Name;
inline constexpr const EFI_GUID& CMOS_PRESERVE_GUID = CMOS_PRESERVE_HOB.Name;

// Setting namespaces.
inline constexpr EFI_GUID DEFAULTS_MODE_GUID = MakeGuid("8B698ACF-04EB-43BF-B797-270C58278C27");
inline constexpr EFI_GUID SETUP_GUID = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
