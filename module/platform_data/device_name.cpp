/*
 * Constant interfaces published as PPIs: a device-name entry naming "SATA" and three small values.
 */
#include "platform_data/platform_data.h"

namespace {
constexpr char kSataName[] = "SATA";
}

constexpr DEVICE_NAME_ENTRY DeviceNameEntry = {kSataName, {0, 0, 0, 0, 0}};

constexpr uint8_t SmallValue03 = 0x03;
constexpr uint32_t SmallValue0A06 = 0x0A06;
constexpr uint8_t SmallValueFF = 0xFF;
