// Starting a program again under qemu-i386 when it must run the shipped
// image and finds itself running natively.
//
// Where the kernel runs i386 programs natively, scripts/run-i386 starts
// them so (it is faster). Such a process cannot run the image: the top of
// the 32-bit space holds its stack and vdso, so the flash window cannot be
// shown there, and SIDT gives a table outside the process. qemu-i386 gives
// the guest the whole space and an IDT in guest memory, so a program that
// needs image runs starts itself again under it, from the beginning.
#pragma once

#include <string>

namespace host {

// When this process cannot run images (ImageRunsWorkHere), starts the same
// program again as `qemu-i386 -L / -0 ARGV0 EXE ARGS...`, with the same
// environment plus PEI_I386_RESTARTED=1 (and leak detection off under ASan,
// where it hangs under qemu-i386) and the same open files, after one line
// on stderr saying so; it does not return then. Whatever this process
// wrote to stdout and not yet flushed is dropped: the new start writes it
// again.
// Returns, having started nothing, an empty string when images run here;
// otherwise words that say why the program was not started again, for the
// caller's message: PEI_I386_MODE=native asks for native runs, the process
// is already such a new start (no loop), or qemu-i386 cannot be started.
std::string StartAgainUnderQemu();

} // namespace host
