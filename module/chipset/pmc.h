// The power-management controller's status byte, memory-mapped.
#pragma once

#include <stdint.h>

constexpr uint32_t PMC_STATUS_ADDRESS = 0xFE043020u;
// Bit 2 set: the CMOS contents cannot be trusted (the controller saw the
// battery-backed well lose power).
constexpr uint8_t PMC_STATUS_CMOS_LOST = 1u << 2;
