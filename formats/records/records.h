// The exact records of the firmware formats, for host readers and writers
// and for freestanding code alike (stdint/stddef only).
#pragma once

#include "formats/records/image.h"
#include "formats/records/tiano.h"
#include "formats/records/var_store.h"
#include "formats/records/volume.h"
