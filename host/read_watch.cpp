/*
 * Logs reads of chosen memory ranges by removing all rights from their pages and catching the
 * faults. The constructor works out which mapped pages the ranges cover, installs SIGSEGV and
 * SIGTRAP handlers, and only then protects the pages. A fault on a watched page logs a read if the
 * address lies inside a range, restores that page's rights and sets the trap flag. The trap after
 * the single instruction closes every opened page again. All shared state lives in one
 * process-wide State that the handlers read.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE // REG_EFL and REG_ERR of ucontext_t
#endif
#include "host/read_watch.h"
#include "host/process_maps.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>

#include <algorithm>
#include <stdexcept>

namespace host {

namespace {

constexpr uint32_t kPage = 0x1000;
// EFLAGS.TF makes the CPU raise SIGTRAP after the next instruction.
constexpr greg_t kTrapFlag = 0x100; // EFLAGS.TF: trap after the next instruction
constexpr greg_t kWriteFault = 0x2; // page-fault error code: the access was a write
// Each fault of one instruction opens one more page, for example a copy whose source and
// destination are on two watched pages; past eight, the fault is passed on.
constexpr size_t kMaxOpen = 8;      // pages one instruction can need at once

struct Page {
    uint32_t address;
    int rights;
    bool open;
};

// The running watch. The handlers read it; the constructor fills it before
// they are installed and the destructor takes them out before it is cleared.
struct State {
    Platform* platform = nullptr;
    std::vector<WatchedRange> ranges;
    std::vector<Page> pages; // sorted by address
    Page* open[kMaxOpen] = {};
    size_t open_count = 0;
    uint64_t faults = 0;
    struct sigaction previous_segv = {};
    struct sigaction previous_trap = {};
    bool active = false;
};

State& S() {
    // Allocated and never destroyed, so the handlers can still reach it during static destruction.
    static auto* state = new State;
    return *state;
}

Page* FindPage(uint32_t address) {
    auto& pages = S().pages;
    // Rounds down to the page start: 0x12345 becomes 0x12000, which is then binary-searched in the
    // sorted pages.
    const uint32_t page = address & ~(kPage - 1);
    auto it = std::lower_bound(pages.begin(), pages.end(), page,
                               [](const Page& p, uint32_t a) { return p.address < a; });
    return it != pages.end() && it->address == page ? &*it : nullptr;
}

const WatchedRange* FindRange(uint32_t address) {
    for (const WatchedRange& r : S().ranges) {
        // Subtracting instead of adding start and size avoids overflow near the top of the 32-bit
        // space.
        if (address >= r.start && address - r.start < r.size) {
            return &r;
        }
    }
    return nullptr;
}

void Protect(const Page& p, int rights) {
    mprotect(reinterpret_cast<void*>(uintptr_t(p.address)), kPage, rights);
}

// Hands a fault that is not the watch's to the handler that was there
// before; without one, the default action follows when the instruction runs
// again.
void PassOn(const struct sigaction& previous, int sig, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    sigaction(sig, &previous, nullptr);
}

__attribute__((force_align_arg_pointer)) void OnSegv(int sig, siginfo_t* info, void* context) {
    State& s = S();
    auto* uc = static_cast<ucontext_t*>(context);
    const uint32_t address = uint32_t(uintptr_t(info->si_addr));
    Page* page = s.active ? FindPage(address) : nullptr;
    // An unknown page, or a page already open, means the fault does not come from the watch's
    // protection.
    if (page == nullptr || page->open || s.open_count == kMaxOpen) {
        PassOn(s.previous_segv, sig, info, context);
        return;
    }
    ++s.faults;
    const WatchedRange* range = FindRange(address);
    // Bit 1 of the page-fault error code is set for writes, so writes open the page but are not
    // logged. Faults outside every range are counted but not logged.
    if (range != nullptr && (uc->uc_mcontext.gregs[REG_ERR] & kWriteFault) == 0) {
        Access a{AccessKind::MemoryRead};
        a.address = address;
        a.value = range->tag;
        s.platform->Record(a);
    }
    // The instruction runs again with the page open, alone: the trap after
    // it closes the page.
    Protect(*page, page->rights);
    page->open = true;
    s.open[s.open_count++] = page;
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

__attribute__((force_align_arg_pointer)) void OnTrap(int sig, siginfo_t* info, void* context) {
    State& s = S();
    // Without open pages this trap is not one the watch set.
    if (!s.active || s.open_count == 0) {
        PassOn(s.previous_trap, sig, info, context);
        return;
    }
    for (size_t i = 0; i < s.open_count; ++i) {
        Protect(*s.open[i], PROT_NONE);
        s.open[i]->open = false;
    }
    s.open_count = 0;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}

} // namespace

ReadWatch::ReadWatch(Platform& platform, const std::vector<WatchedRange>& ranges) {
    State& s = S();
    if (s.active) {
        throw std::runtime_error("a read watch is already running");
    }
    const std::vector<ProcessMapping> maps = ProcessMappings();
    std::vector<Page> pages;
    for (const WatchedRange& r : ranges) {
        if (r.size == 0) {
            continue;
        }
        const uint64_t end = uint64_t(r.start) + r.size;
        // The end is computed in 64 bits: start 0xFFFFF000 with size 0x1000 ends at 0x100000000,
        // so the loop still stops.
        for (uint64_t page = r.start & ~uint64_t(kPage - 1); page < end; page += kPage) {
            auto m = std::find_if(maps.begin(), maps.end(), [&](const ProcessMapping& mapping) {
                return page >= mapping.lo && page < mapping.hi;
            });
            // Unmapped pages and pages with no rights are skipped.
            if (m != maps.end() && m->rights != PROT_NONE) {
                pages.push_back({uint32_t(page), m->rights, false});
            }
        }
    }
    std::sort(pages.begin(), pages.end(),
              [](const Page& a, const Page& b) { return a.address < b.address; });
    // Ranges can share pages; sorting and dropping duplicates keeps FindPage's binary search
    // valid.
    pages.erase(std::unique(pages.begin(), pages.end(),
                            [](const Page& a, const Page& b) { return a.address == b.address; }),
                pages.end());

    s.platform = &platform;
    s.ranges = ranges;
    s.pages = std::move(pages);
    s.open_count = 0;
    s.faults = 0;

    struct sigaction sa = {};
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = &OnSegv;
    if (sigaction(SIGSEGV, &sa, &s.previous_segv) != 0) {
        throw std::runtime_error("cannot install the read watch's fault handler");
    }
    sa.sa_sigaction = &OnTrap;
    if (sigaction(SIGTRAP, &sa, &s.previous_trap) != 0) {
        // The SIGSEGV handler is restored before throwing, so a failed start leaves nothing
        // changed.
        sigaction(SIGSEGV, &s.previous_segv, nullptr);
        throw std::runtime_error("cannot install the read watch's trap handler");
    }
    s.active = true;
    // Pages are protected only after both handlers are installed and active is set, so every fault
    // on them is handled.
    for (const Page& p : s.pages) {
        Protect(p, PROT_NONE);
    }
}

ReadWatch::~ReadWatch() {
    State& s = S();
    // Rights come back before the handlers go, so no watched page can fault without the watch's
    // handler.
    for (const Page& p : s.pages) {
        Protect(p, p.rights);
    }
    s.active = false;
    sigaction(SIGTRAP, &s.previous_trap, nullptr);
    sigaction(SIGSEGV, &s.previous_segv, nullptr);
    s.pages.clear();
    s.ranges.clear();
    s.open_count = 0;
    s.platform = nullptr;
}

uint64_t ReadWatch::faults() const {
    return S().faults;
}

} // namespace host
