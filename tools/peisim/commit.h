// The commit the later phase makes after a boot: the PENDING_SETTING
// records the boot left in the HOB list, written into the store in flash by
// the store writer (store_writer/), as a DXE driver does it on real firmware.
#pragma once

#include "host/board.h"
#include "input.h"

namespace peisim {

// Commits the current boot's pending settings into the board's flash, at
// the regions the boot's NV_STORE_LAYOUT HOB names. The report: the
// records taken, the writer's status and result, and the flash operations
// it took. Without the layout HOB nothing is written ("skipped" says why).
Json CommitPending(host::Board& board);

// The text form of that report.
void PrintCommit(const Json& commit, std::ostream& out);

} // namespace peisim
