// The fvtool command line. Main() is the whole program; tests call it in
// process with their own streams.
#pragma once

#include <ostream>

namespace fvtool {

// Exit codes: 0 done, 2 bad input or an edit that cannot be made (one line
// on `err` naming the file, the place and the problem; nothing written),
// 3 `verify` found problems in the image (each named in its listing).
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace fvtool
