// The one error type of the formats library: bad input is thrown as
// FormatError, whose text names the place (an offset, a file, a section) and
// the problem in one line.
#pragma once

#include <stdexcept>

namespace formats {

struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace formats
