#include "foundation/guids.h"
#include "platform_data/platform_data.h"

#define K(id)                                                                                      \
    { &PLATFORM_SETTING_GUID, id }

// Every key names its setting under the one constant PLATFORM_SETTING_GUID.
constexpr SETTING_KEY SettingGroupKeys[SETTING_GROUP_KEY_COUNT + 1] = {
    K(1036), K(1037), K(1038), K(1604), K(1063), K(1557), K(1538),      K(1539), K(1161),
    K(1582), K(1663), K(1634), K(1635), K(1636), K(1808), K(1809),      K(1810), K(1811),
    K(1812), K(1813), K(1814), K(1815), K(1816), K(1258), K(1259),      K(1261), K(1262),
    K(1263), K(1264), K(1265), K(1266), K(1267), K(1268), K(1269),      K(1270), K(1271),
    K(1272), K(1273), K(1274), K(1275), K(1820), K(1654), K(1658),      K(1659), K(1664),
    K(1647), K(1653), K(3636), K(3618), K(1554), K(1749), {nullptr, 0}, // ends the list
};

#undef K

constexpr SETTING_GROUP SettingGroup = {
    MakeGuid("778582DC-0A65-4F30-8888-82A55357541B"),
    6,
    SettingGroupKeys,
};

namespace {
// The group array, ended by a null pointer.
constexpr const SETTING_GROUP* kGroups[] = {&SettingGroup, nullptr};
} // namespace

constexpr SETTING_GROUP_PPI SettingGroupPpi = {kGroups};
