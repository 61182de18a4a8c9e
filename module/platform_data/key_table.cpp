#include "platform_data/platform_data.h"

// The two tables themselves are generated from the key files at build time
// (scripts/gen_key_table.py); this is the PPI that publishes both.
constexpr KEY_TABLE_PPI KeyTablePpi = {&KeyTable, &KeyTableCopy, 0};
