#include "platform_data/platform_data.h"

// Placeholder until the key tables are generated from the key files.
constexpr KEY_TABLE_PPI KeyTablePpi = {nullptr, nullptr, 0};
