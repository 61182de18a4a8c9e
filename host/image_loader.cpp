/*
 * Loads an IA32 PE32 boot-service driver at a fixed address. The file is parsed and checked, a
 * page-rounded anonymous mapping is made at the base, and headers and section data are copied in.
 * Relocations are then applied for that base, and the pages become read and execute only. The
 * high-memory fence is released before the mapping and restored after any failure or on
 * destruction, and the image stays registered for its lifetime.
 */
#include "host/image_loader.h"
#include "host/high_memory.h"

#include "host/image_run.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <iterator>
#include <vector>

namespace host {

namespace {

constexpr uint32_t kPage = 0x1000;

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

std::unique_ptr<LoadedImage> LoadedImage::Load(std::span<const uint8_t> file,
                                               const std::string& name, std::string& error,
                                               uint32_t base, uint32_t window) {
    // Held in an optional because Parse may throw, in which case there is nothing to check.
    std::optional<formats::ExeImage> pe;
    try {
        pe = formats::ExeImage::Parse(file, name);
    } catch (const formats::FormatError& e) {
        error = e.what();
        return nullptr;
    }
    if (pe->machine != formats::kMachineIa32) {
        error = name + ": wrong machine " + Hex(pe->machine) + " (IA32 is 0x14C)";
        return nullptr;
    }
    if (pe->format != formats::ExeFormat::kPe32) {
        error = name + ": not a PE32 file (" + formats::FormatName(pe->format) + ")";
        return nullptr;
    }
    if (pe->subsystem != formats::kSubsystemEfiBootServiceDriver) {
        error = name + ": not an EFI boot-service driver (" +
                formats::SubsystemName(pe->subsystem) + ")";
        return nullptr;
    }
    if (pe->entry_point == 0) {
        error = name + ": no entry point";
        return nullptr;
    }
    if (base % kPage != 0) {
        error = name + ": load address " + Hex(base) + " is not page aligned";
        return nullptr;
    }
    if (pe->size_of_image > window) {
        error = name + ": image of " + Hex(pe->size_of_image) +
                " bytes too large for its window of " + Hex(window) + " bytes";
        return nullptr;
    }
    // Rounded up to whole pages: an image of 0x2345 bytes maps 0x3000.
    const uint64_t mapped = (uint64_t(pe->size_of_image) + kPage - 1) & ~uint64_t(kPage - 1);
    // The mapping must end at or below the last page's start: base 0xFFFFD000 with 0x3000 mapped
    // would end at 4 GiB and is refused.
    if (uint64_t(base) + mapped > 0xFFFFF000ull) {
        error = name + ": image of " + Hex(pe->size_of_image) +
                " bytes does not fit below 4 GiB at " + Hex(base);
        return nullptr;
    }

    // The address is asked for; MAP_FIXED_NOREPLACE is only a hint under
    // some emulators, so the answer is checked rather than trusted.
    void* want = reinterpret_cast<void*>(uintptr_t(base));
    // Fenced pages in the range would otherwise make the no-replace mapping fail.
    ReleaseHighMemory(uintptr_t(base), size_t(mapped));
    void* p = mmap(want, size_t(mapped), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != want) {
        if (p != MAP_FAILED) {
            munmap(p, size_t(mapped));
        }
        FenceHighMemoryAgain(uintptr_t(base), size_t(mapped));
        error = name + ": cannot map the image at " + Hex(base) + " (the address is in use)";
        return nullptr;
    }
    uint8_t* mem = static_cast<uint8_t*>(p);
    // Headers, then each section's raw data; the rest stays zero.
    std::memcpy(mem, file.data(), pe->size_of_headers);
    // Each section's raw bytes go to its virtual address, an offset from the mapping's start.
    for (const formats::ExeSection& s : pe->sections) {
        if (s.LoadedRawSize() != 0) {
            std::memcpy(mem + s.virtual_address, file.data() + s.raw_offset, s.LoadedRawSize());
        }
    }
    try {
        // Applied while the pages are still writable, over the whole mapped span; a failure undoes
        // the mapping and the fence release.
        pe->ApplyRelocations(std::span<uint8_t>(mem, size_t(mapped)), base, name);
    } catch (const formats::FormatError& e) {
        munmap(p, size_t(mapped));
        FenceHighMemoryAgain(uintptr_t(base), size_t(mapped));
        error = e.what();
        return nullptr;
    }
    // Once read and execute only, a stray write into the image faults.
    if (mprotect(p, size_t(mapped), PROT_READ | PROT_EXEC) != 0) {
        munmap(p, size_t(mapped));
        FenceHighMemoryAgain(uintptr_t(base), size_t(mapped));
        error = name + ": cannot make the image at " + Hex(base) + " read-only";
        return nullptr;
    }
    std::unique_ptr<LoadedImage> image(new LoadedImage(name, base, uint32_t(mapped), *pe));
    // Registered only after every step succeeded, so a failed load never registers anything.
    RegisterImage(image.get());
    return image;
}

// Reads the whole file into memory and passes the path as the name, so every error from Load names
// the file.
std::unique_ptr<LoadedImage> LoadedImage::LoadFile(const std::string& path, std::string& error,
                                                   uint32_t base, uint32_t window) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the file";
        return nullptr;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": cannot read the file";
        return nullptr;
    }
    return Load(bytes, path, error, base, window);
}

// Reverses Load: the image leaves the registry, its mapping is removed and its pages return to the
// fence.
LoadedImage::~LoadedImage() {
    UnregisterImage(this);
    munmap(reinterpret_cast<void*>(uintptr_t(base_)), mapped_);
    FenceHighMemoryAgain(uintptr_t(base_), mapped_);
}

// The offset from the base in hex, followed by the section's name in parentheses when SectionAt
// finds a section holding it.
std::string LoadedImage::Describe(uint32_t address) const {
    std::string s = "base+" + Hex(address - base_);
    if (const formats::ExeSection* sec = pe_.SectionAt(address - base_)) {
        s += " (" + sec->name + ")";
    }
    return s;
}

} // namespace host
