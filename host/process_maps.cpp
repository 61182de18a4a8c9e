/*
 * Reads /proc/self/maps line by line into address ranges, each with its read, write and execute
 * rights as PROT_ flags and a mark for the stack mapping.
 */
#include "host/process_maps.h"

#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace host {

std::vector<ProcessMapping> ProcessMappings() {
    std::vector<ProcessMapping> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        char perms[8] = {};
        // Lines without a start, an end and a permission field are skipped; %7s leaves room for
        // the terminator in perms.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3) {
            continue;
        }
        const int rights = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                           (perms[2] == 'x' ? PROT_EXEC : 0);
        out.push_back({lo, hi, rights, line.ends_with("[stack]")});
    }
    return out;
}

} // namespace host
