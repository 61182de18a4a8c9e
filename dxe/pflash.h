// The store writer's flash interface on an Intel-command-set CFI NOR flash
// mapped into memory (QEMU's pflash among others): reads in read-array
// mode, one byte programmed per command (0x40), a block erased with
// 0x20/0xD0, the status register polled until ready and checked for errors.
#pragma once

#include "store_writer/store_writer.h"

struct PFLASH {
    uint32_t BlockSize; // the erase block of the part (4 KiB on QEMU's)
    uint32_t Programs;  // bytes programmed, and blocks erased, so far
    uint32_t Erases;
};

// The STORE_FLASH for the part; `pflash` is its Context.
void PflashInterface(PFLASH* pflash, uint32_t block_size, STORE_FLASH* flash);
