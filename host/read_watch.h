// Reads of chosen memory, seen as they happen: while a ReadWatch lives, the
// pages holding its ranges have no access rights. Each access to such a page
// faults; an access inside a range goes into the platform's access log
// (AccessKind::MemoryRead, its address), in order with the port and MMIO
// accesses, and the faulting instruction then runs alone with its pages open
// (one trap step) before they close again. Code, host or image, runs
// unchanged; only slower on the watched pages.
//
// It is how a tool learns which bytes answered a call (a store record in
// flash, a default in the module's image, a pending record in a HOB) without
// deciding again what the module would have read. One watch at a time, one
// thread; the ranges' pages get back the rights they had.
#pragma once

#include <cstdint>
#include <vector>

#include "host/platform.h"

namespace host {

struct WatchedRange {
    uint32_t start;
    uint32_t size;
    uint32_t tag; // the caller's name for the range: the log entry's value
};

class ReadWatch {
  public:
    // Starts watching. Pages without rights (guards) and unmapped ones are
    // left alone; a range of size 0 watches nothing. Writes into a range open
    // its page like reads but are not recorded. std::runtime_error when a watch is already
    // running or the handlers cannot be installed (nothing changed then).
    ReadWatch(Platform& platform, const std::vector<WatchedRange>& ranges);
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // Faults taken on the watched pages (inside a range or not).
    uint64_t faults() const;
};

} // namespace host
