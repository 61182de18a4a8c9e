// The mappings of this process as /proc/self/maps lists them (under
// qemu-user the emulator shows the guest's view), in address order.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

struct ProcessMapping {
    uint64_t lo, hi; // [lo, hi)
    int rights;      // PROT_READ, PROT_WRITE, PROT_EXEC
    bool stack;      // the main thread's stack
};

std::vector<ProcessMapping> ProcessMappings();

} // namespace host
