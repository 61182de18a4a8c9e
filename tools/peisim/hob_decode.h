// Decoding of a HOB list: every HOB with its type, name and length, and the
// fields of the GUID HOBs this module creates or reads. The decoders read
// only the HOB's own bytes, so a saved list decodes like a live one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input.h"

namespace peisim {

// Walks a HOB list held in `bytes` up to its end-of-list HOB. A HOB whose
// length is below 8 or which runs past the bytes, or a list without an end,
// is an InputError naming `source` and the offset.
Json DecodeHobList(const uint8_t* bytes, size_t size, const std::string& source);

// The fields of one GUID HOB's data (an empty object for unknown names).
Json DecodeGuidHobData(const EFI_GUID& name, const uint8_t* data, size_t size);

// The records of a TRACE_LOG HOB's data, identity blocks decoded.
Json DecodeTraceLog(const uint8_t* data, size_t size);

// The bytes of a HOB list from its first HOB through its end-of-list HOB
// (or through the header of a HOB whose length is below a header, which
// ends the list).
std::vector<uint8_t> HobListBytes(const void* first_hob);

} // namespace peisim
