// The peisim command line. Main() is the whole program; tests call it in
// process with their own streams.
#pragma once

#include <ostream>

namespace peisim {

// Exit codes: 0 done, 1 the emulated run itself failed, 2 bad input (one
// line on `err` naming the file, the place and the problem; nothing written).
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace peisim
