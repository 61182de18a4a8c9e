#include "host/high_memory.h"
#include "host/sanitizer.h"

#include <sys/mman.h>
#include <sys/utsname.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

constexpr uint64_t kPage = 4096;
// The fence starts one page below 3 GiB, so that no block of the allocator
// ends at 3 GiB either, and stops below the last page of the space, which
// qemu-i386 never maps.
constexpr uint64_t kFenceStart = 0xC0000000ull - kPage;
constexpr uint64_t kFenceEnd = 0xFFFFF000ull;
constexpr size_t kFencePages = size_t((kFenceEnd - kFenceStart) / kPage);

// The same test the sanitizer runtime makes at start: a machine whose name
// has no "64" in it and no stack above 3 GiB leaves the top GiB out of the
// shadow.
bool TopLeftOutOfShadow() {
    if (!kAddressSanitizer || sizeof(void*) != 4) {
        return false;
    }
    utsname name;
    if (uname(&name) != 0 || std::strstr(name.machine, "64") != nullptr) {
        return false;
    }
    int local = 0;
    return uint64_t(reinterpret_cast<uintptr_t>(&local)) < 0xC0000000ull;
}

struct Fence {
    bool active = false;
    std::bitset<kFencePages> fenced; // pages this process mapped as fence
};

Fence& State() {
    static Fence fence;
    return fence;
}

size_t PageIndex(uint64_t address) {
    return size_t((address - kFenceStart) / kPage);
}

// Maps the free pages of [first, end) (page-aligned, inside the fence)
// without access rights, a megabyte at a time where it can, page by page
// where a mapping is in the way.
void FenceRange(uint64_t first, uint64_t end) {
    Fence& f = State();
    constexpr uint64_t kChunk = 1u << 20;
    uint64_t at = first;
    while (at < end) {
        uint64_t len = std::min<uint64_t>(kChunk - (at % kChunk), end - at);
        void* want = reinterpret_cast<void*>(uintptr_t(at));
        void* got = mmap(want, size_t(len), PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == want) {
            for (uint64_t p = at; p < at + len; p += kPage) {
                f.fenced.set(PageIndex(p));
            }
            at += len;
            continue;
        }
        const bool in_the_way = got != MAP_FAILED || errno == EEXIST;
        if (got != MAP_FAILED) {
            // Taken as a hint: the range is in use.
            munmap(got, size_t(len));
        }
        if (!in_the_way) {
            // Beyond what the guest may map (qemu-i386 told to keep below
            // some address): nothing above can be mapped either.
            return;
        }
        if (len > kPage) {
            // Something lies in this megabyte: fence around it page by page.
            for (uint64_t p = at; p < at + len; p += kPage) {
                FenceRange(p, p + kPage);
            }
        }
        at += len;
    }
}

// Whole pages of [base, base + size) that lie inside the fence.
bool Clip(uintptr_t base, size_t size, uint64_t& first, uint64_t& end) {
    first = std::max<uint64_t>(uint64_t(base) & ~(kPage - 1), kFenceStart);
    end = std::min<uint64_t>((uint64_t(base) + size + kPage - 1) & ~(kPage - 1), kFenceEnd);
    return first < end;
}

// Decided and put up before main(), before any board maps anything.
[[maybe_unused]] const bool g_fenced_at_start = [] {
    if (TopLeftOutOfShadow()) {
        State().active = true;
        FenceRange(kFenceStart, kFenceEnd);
    }
    return State().active;
}();

} // namespace

bool HighMemoryFenced() {
    return State().active;
}

void ReleaseHighMemory(uintptr_t base, size_t size) {
    Fence& f = State();
    uint64_t first;
    uint64_t end;
    if (!f.active || !Clip(base, size, first, end)) {
        return;
    }
    // Unmap each run of fenced pages in one call.
    uint64_t p = first;
    while (p < end) {
        if (!f.fenced.test(PageIndex(p))) {
            p += kPage;
            continue;
        }
        uint64_t run = p;
        while (run < end && f.fenced.test(PageIndex(run))) {
            f.fenced.reset(PageIndex(run));
            run += kPage;
        }
        munmap(reinterpret_cast<void*>(uintptr_t(p)), size_t(run - p));
        p = run;
    }
}

void FenceHighMemoryAgain(uintptr_t base, size_t size) {
    uint64_t first;
    uint64_t end;
    if (!State().active || !Clip(base, size, first, end)) {
        return;
    }
    FenceRange(first, end);
}

} // namespace host
