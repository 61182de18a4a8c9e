// The top of the 32-bit space in a process under AddressSanitizer that the
// sanitizer runtime believes the kernel owns.
//
// The i386 sanitizer runtime keeps shadow for [0, 3 GiB) only when it sees
// a 32-bit kernel: uname says i686 and no writable mapping (the stack) lies
// above 3 GiB. Under qemu-i386 it sees exactly that, yet the guest owns all
// 4 GiB, and once the lower part is used up qemu-i386 hands out new
// mappings from the top of the space down. The runtime then stops on the
// first large block it is given above 3 GiB ("AddrIsInMem" in
// PoisonShadow), and, when the guest is limited to 3 GiB, on unmapping a
// block that ends exactly at 3 GiB (it looks up the shadow of the end
// address, one past its last byte of memory).
//
// Such a process therefore fences the top: at start, every free page of
// [3 GiB - 4 KiB, 4 GiB - 4 KiB) is mapped without access rights, so the
// allocator is never given one. The emulated board's fixed mappings there
// (the flash window, device ranges, a loaded image) take their pages out of
// the fence first and give them back when they go. Everywhere else (native
// processes, builds without the sanitizer) nothing is fenced and both calls
// do nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace host {

// Whether this process fences the top of its space (decided once, at start).
bool HighMemoryFenced();

// Before a fixed mapping of [base, base + size): unmaps the fence's pages
// in that range so that the mapping can take them. Nothing outside the
// fence is touched.
void ReleaseHighMemory(uintptr_t base, size_t size);

// After the fixed mapping of [base, base + size) is gone: fences the free
// pages of that range again.
void FenceHighMemoryAgain(uintptr_t base, size_t size);

} // namespace host
