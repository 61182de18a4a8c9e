// peisim: boots the module on an emulated board and shows what it did.
// This first form boots once on an empty board and lists the HOBs and PPIs.
#include <cstdio>
#include <cstring>

#include "host/boot.h"

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "boot") != 0) {
        std::fprintf(stderr, "usage: peisim boot\n");
        return 2;
    }
    host::Emulator emu;
    EFI_STATUS st = emu.RunModuleEntry();
    std::printf("ModuleEntry returned %08X\n\nHOB list:\n", st);
    for (EFI_HOB_GENERIC_HEADER* h : emu.foundation().Hobs()) {
        if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
            auto* g = reinterpret_cast<EFI_HOB_GUID_TYPE*>(h);
            std::printf("  type %04X length %5u  {%s}\n", h->HobType, h->HobLength,
                        host::GuidToString(g->Name).c_str());
        } else {
            std::printf("  type %04X length %5u\n", h->HobType, h->HobLength);
        }
    }
    std::printf("\nPPIs installed:\n");
    for (const auto& p : emu.foundation().ppis()) {
        std::printf("  {%s}\n", host::GuidToString(*p.descriptor->Guid).c_str());
    }
    return 0;
}
