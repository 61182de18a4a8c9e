#include "platform_data/platform_data.h"

namespace {
constexpr const SETTING_GROUP* kGroups[1] = {nullptr};
}

// Placeholder until the setting group and its keys are filled in.
constexpr SETTING_GROUP_PPI SettingGroupPpi = {kGroups};
