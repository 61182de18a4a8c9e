// `peisim defaults dump`: the built-in defaults database as tables.
#pragma once

#include <ostream>

namespace peisim {

int DefaultsDump(bool json, std::ostream& out);

} // namespace peisim
