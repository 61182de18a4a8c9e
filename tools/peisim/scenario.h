// A board described in a JSON file (the format is in docs/peisim.md): the
// flash contents, CMOS, what earlier and later modules leave, faults to
// inject and the calls to make after the entry.
#pragma once

#include <string>

#include "host/board.h"
#include "report.h"

namespace peisim {

struct Scenario {
    int boots = 1;
    bool commit = false; // the later phase commits the pending settings after each boot
    ReportInput report;
};

// Reads the scenario file and sets `board` up from it (starting from the
// default board unless the file says "base": "blank"). Any problem is an
// InputError naming the file, the place (a JSON pointer) and the problem;
// the board may then be half set up and must be dropped.
Scenario LoadScenario(const std::string& path, host::Board& board);

} // namespace peisim
