// Parsing and checking PE32, PE32+ and TE images into the one view.
#include "formats/exe/exe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "formats/base/bytes.h"
#include "formats/base/text.h"
#include "formats/exe/exe_internal.h"

namespace formats {

using exe_detail::RelocationWidth;

namespace {

namespace r = records;

// Sizes come from the record structs, so the bounds checks below match what ReadRecord reads.
constexpr uint32_t kTeHeaderSize = sizeof(r::TeHeader);
constexpr uint32_t kSectionHeaderSize = sizeof(r::SectionHeader);
constexpr uint32_t kBlockHeaderSize = sizeof(r::BaseRelocationBlock);

// Every parse fault ends here, as a FormatError whose text starts with the image's name.
[[noreturn]] void Fail(const std::string& name, const std::string& problem) {
    throw FormatError(name + ": " + problem);
}

// Gives e.g. "section 2 (.text)", or "section 0" when the name is empty.
std::string SectionLabel(const ExeSection& s, size_t index) {
    std::string label = "section " + std::to_string(index);
    if (!s.name.empty()) {
        label += " (" + s.name + ")";
    }
    return label;
}

// Stops at the first zero byte or after n bytes, so a name that fills the whole field still ends;
// bytes outside printable ASCII become '?', e.g. 2E 74 01 00 gives ".t?".
std::string Printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && p[i] != 0; ++i) {
        s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
    }
    return s;
}

// The relocation types each machine's images use (ABSOLUTE aside), as a
// list for messages.
const char* AllowedRelocations(uint16_t machine) {
    // Must stay in step with RelocationAllowed, which decides; this only words the refusal.
    switch (machine) {
    case r::kMachineIa32:
        return "ABSOLUTE, HIGHLOW";
    case r::kMachineX64:
    case r::kMachineAArch64:
        return "ABSOLUTE, HIGHLOW, DIR64";
    case r::kMachineArmThumbMixed:
        return "ABSOLUTE, HIGHLOW, ARM_MOV32A, ARM_MOV32T";
    default:
        return "ABSOLUTE only";
    }
}

bool RelocationAllowed(uint16_t machine, uint8_t type) {
    // ABSOLUTE is accepted for every machine; RelocationWidth gives it 0, so CheckRelocation
    // patches and checks nothing for it.
    if (type == r::kRelocAbsolute) {
        return true;
    }
    switch (machine) {
    case r::kMachineIa32:
        return type == r::kRelocHighLow;
    case r::kMachineX64:
    case r::kMachineAArch64:
        return type == r::kRelocHighLow || type == r::kRelocDir64;
    case r::kMachineArmThumbMixed:
        return type == r::kRelocHighLow || type == r::kRelocArmMov32 || type == r::kRelocThumbMov32;
    // A machine not listed accepts ABSOLUTE only.
    default:
        return false;
    }
}

// Reads one image in a fixed order (headers, section table, layout, relocations), each step
// relying on fields the earlier ones filled and checked; the first fault throws, so an ExeImage
// that Run returns has passed every check.
class Parser {
  public:
    // name_ keeps a reference, so the parser must not outlive `name`; Parse builds and runs it in
    // one expression.
    Parser(std::span<const uint8_t> file, const std::string& name) : file_(file), name_(name) {}

    ExeImage Run() {
        ExeImage img;
        // Clamped so a span of 4 GiB or more still fits the field.
        img.file_size = uint32_t(std::min<uint64_t>(file_.size(), UINT32_MAX));
        uint64_t table = 0;
        uint32_t count = 0;
        // Only a leading "VZ" selects TE; anything else takes the PE path, which refuses a missing
        // "MZ" itself.
        if (file_.size() >= 2 && file_[0] == 'V' && file_[1] == 'Z') {
            ReadTeHeader(img, table, count);
        } else {
            ReadPeHeaders(img, table, count);
        }
        img.section_table_offset = uint32_t(table);
        ReadSections(img, table, count);
        CheckLayout(img);
        ReadRelocations(img);
        return img;
    }

  private:
    uint64_t size() const { return file_.size(); }

    // DOS header, PE signature, COFF header, optional header and its
    // directories; `table` and `count` give the section table.
    void ReadPeHeaders(ExeImage& img, uint64_t& table, uint32_t& count) {
        // Each record is checked to lie in the file before ReadRecord reads it, in the order the
        // headers chain: DOS header, PE signature, COFF header, optional header.
        const uint64_t n = size();
        if (n < 2 || file_[0] != 'M' || file_[1] != 'Z') {
            Fail(name_, "not a PE32, PE32+ or TE image: no MZ or VZ signature");
        }
        if (n < sizeof(r::DosHeader)) {
            Fail(name_, "truncated file: " + std::to_string(n) + " bytes, the DOS header needs 64");
        }
        const auto dos = ReadRecord<r::DosHeader>(file_, 0);
        img.pe_offset = dos.e_lfanew;
        const uint64_t pe = img.pe_offset;
        // e_lfanew is 32 bits but pe is 64, so pe + 4 cannot wrap; e.g. e_lfanew 0x80 in a
        // 0x82-byte file fails here.
        if (pe + 4 > n) {
            Fail(name_, "truncated file: the PE signature at " + Hex(pe) + " is past its end (" +
                            std::to_string(n) + " bytes)");
        }
        if (ReadRecord<uint32_t>(file_, pe) != r::kPeSignature) {
            Fail(name_, "not a PE image: no PE signature at " + Hex(pe));
        }
        const uint64_t coff_at = pe + 4;
        if (coff_at + sizeof(r::CoffFileHeader) > n) {
            Fail(name_, "truncated file: the COFF header at " + Hex(coff_at) + " is cut off");
        }
        const auto coff = ReadRecord<r::CoffFileHeader>(file_, coff_at);
        img.machine = coff.Machine;
        img.timestamp = coff.TimeDateStamp;
        img.characteristics = coff.Characteristics;
        count = coff.NumberOfSections;
        const uint64_t opt = coff_at + sizeof(r::CoffFileHeader);
        img.optional_header_offset = uint32_t(opt);
        if (opt + 2 > n) {
            Fail(name_, "truncated file: the optional header at " + Hex(opt) + " is cut off");
        }
        const uint16_t magic = ReadRecord<uint16_t>(file_, opt);
        if (magic != r::kPe32Magic && magic != r::kPe32PlusMagic) {
            Fail(name_, "not a PE32 or PE32+ image: optional header magic " + Hex(magic) +
                            " (PE32 is 0x10B, PE32+ 0x20B)");
        }
        const bool plus = magic == r::kPe32PlusMagic;
        img.format = plus ? ExeFormat::kPe32Plus : ExeFormat::kPe32;
        // The size of the fixed part before the data directories, which differs between PE32 and
        // PE32+.
        const uint32_t fixed = plus ? sizeof(r::OptionalHeader64) : sizeof(r::OptionalHeader32);
        const uint16_t optional_size = coff.SizeOfOptionalHeader;
        // First the declared size must hold the fixed part, then it must fit the file; together
        // these make the full ReadRecord below stay inside the file.
        if (optional_size < fixed) {
            Fail(name_, "optional header of " + std::to_string(optional_size) +
                            " bytes is too short for " + FormatName(img.format) + " (" +
                            std::to_string(fixed) + " before the data directories)");
        }
        if (opt + optional_size > n) {
            Fail(name_, "truncated file: the optional header at " + Hex(opt) + " of " +
                            std::to_string(optional_size) + " bytes is cut off");
        }
        uint32_t dir_count = 0;
        if (plus) {
            const auto o = ReadRecord<r::OptionalHeader64>(file_, opt);
            ReadOptionalFields(img, o);
            img.image_base = o.ImageBase;
            // The file offset of ImageBase, kept so that rebasing can rewrite it in place.
            img.image_base_offset = uint32_t(opt + offsetof(r::OptionalHeader64, ImageBase));
            dir_count = o.NumberOfRvaAndSizes;
        } else {
            const auto o = ReadRecord<r::OptionalHeader32>(file_, opt);
            ReadOptionalFields(img, o);
            img.image_base = o.ImageBase;
            img.image_base_offset = uint32_t(opt + offsetof(r::OptionalHeader32, ImageBase));
            dir_count = o.NumberOfRvaAndSizes;
        }
        // A count above the limit is refused before the size check below multiplies it.
        if (dir_count > r::kMaxDirectories) {
            Fail(name_, "optional header claims " + std::to_string(dir_count) +
                            " data directories (at most 16)");
        }
        // Counted in 64 bits, so a large count cannot wrap past optional_size.
        if (fixed + uint64_t(dir_count) * sizeof(r::DataDirectory) > optional_size) {
            Fail(name_, "optional header of " + std::to_string(optional_size) +
                            " bytes cannot hold its " + std::to_string(dir_count) +
                            " data directories");
        }
        for (uint32_t i = 0; i < dir_count; ++i) {
            const auto d =
                ReadRecord<r::DataDirectory>(file_, opt + fixed + i * sizeof(r::DataDirectory));
            img.directories.push_back({d.VirtualAddress, d.Size});
        }
        // The section table follows the optional header at its declared size, not at the fixed
        // struct size, so any extra bytes in between are skipped.
        table = opt + optional_size;
        const uint64_t table_end = table + uint64_t(count) * kSectionHeaderSize;
        CheckTableInFile(table, count);
        // SizeOfHeaders must cover the table, fit the file and fit SizeOfImage; ReadSections and
        // CheckRelocation later use it as the bound that sections and relocation targets must stay
        // above.
        if (img.size_of_headers < table_end) {
            Fail(name_, "SizeOfHeaders " + Hex(img.size_of_headers) +
                            " does not cover the section table, which ends at " + Hex(table_end));
        }
        if (img.size_of_headers > n) {
            Fail(name_, "truncated file: SizeOfHeaders is " + Hex(img.size_of_headers) +
                            ", the file " + std::to_string(n) + " bytes");
        }
        if (img.size_of_image < img.size_of_headers) {
            Fail(name_, "SizeOfImage " + Hex(img.size_of_image) + " is smaller than the headers (" +
                            Hex(img.size_of_headers) + ")");
        }
    }

    template <class Optional>
    static void ReadOptionalFields(ExeImage& img, const Optional& o) {
        img.entry_point = o.AddressOfEntryPoint;
        img.base_of_code = o.BaseOfCode;
        img.section_alignment = o.SectionAlignment;
        img.file_alignment = o.FileAlignment;
        img.size_of_image = o.SizeOfImage;
        img.size_of_headers = o.SizeOfHeaders;
        img.checksum = o.CheckSum;
        img.subsystem = o.Subsystem;
    }

    // The TE header; the image's size is known only once the sections are
    // read.
    void ReadTeHeader(ExeImage& img, uint64_t& table, uint32_t& count) {
        const uint64_t n = size();
        // The TE format keeps in StrippedSize how many bytes of the PE headers were dropped;
        // ReadSections checks raw offsets against it and subtracts HeaderShift() from them.
        if (n < kTeHeaderSize) {
            Fail(name_, "truncated file: " + std::to_string(n) + " bytes, the TE header needs 40");
        }
        const auto te = ReadRecord<r::TeHeader>(file_, 0);
        img.format = ExeFormat::kTe;
        img.machine = te.Machine;
        img.subsystem = te.Subsystem;
        img.stripped_size = te.StrippedSize;
        img.entry_point = te.AddressOfEntryPoint;
        img.base_of_code = te.BaseOfCode;
        img.image_base = te.ImageBase;
        img.image_base_offset = offsetof(r::TeHeader, ImageBase);
        // A StrippedSize no larger than the TE header itself is refused.
        if (te.StrippedSize <= kTeHeaderSize) {
            Fail(name_, "TE header's StrippedSize " + Hex(te.StrippedSize) +
                            " is not larger than the TE header (40 bytes)");
        }
        // TE keeps only the relocation and debug directories; the list is sized up to the debug
        // index so both sit at their PE indexes and Directory lookups work alike for both formats.
        img.directories.resize(r::kDirectoryDebug + 1);
        img.directories[r::kDirectoryBaseRelocation] = {te.BaseRelocation.VirtualAddress,
                                                        te.BaseRelocation.Size};
        img.directories[r::kDirectoryDebug] = {te.Debug.VirtualAddress, te.Debug.Size};
        count = te.NumberOfSections;
        table = kTeHeaderSize;
        CheckTableInFile(table, count);
        // E.g. StrippedSize 0x1C8 with 3 sections gives 0x1C8 plus 3 times kSectionHeaderSize;
        // SizeOfImage starts there and grows in ReadSections to the end of the highest section.
        img.size_of_headers = img.stripped_size + count * kSectionHeaderSize;
        img.size_of_image = img.size_of_headers;
    }

    void CheckTableInFile(uint64_t table, uint32_t count) {
        // Summed in 64 bits, so a section count near the 32-bit limit cannot wrap past the file
        // size.
        if (table + uint64_t(count) * kSectionHeaderSize > size()) {
            Fail(name_, "truncated file: the section table of " + std::to_string(count) +
                            " entries at " + Hex(table) + " is cut off");
        }
    }

    void ReadSections(ExeImage& img, uint64_t table, uint32_t count) {
        const uint64_t n = size();
        // Only TE images use the shift; a PE section's raw offset is already an offset in this
        // file.
        const uint32_t shift = img.HeaderShift();
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t h = table + uint64_t(i) * kSectionHeaderSize;
            const auto sh = ReadRecord<r::SectionHeader>(file_, h);
            ExeSection s;
            s.name = Printable(sh.Name, sizeof sh.Name);
            s.virtual_size = sh.VirtualSize;
            s.virtual_address = sh.VirtualAddress;
            s.raw_size = sh.SizeOfRawData;
            s.raw_offset = sh.PointerToRawData;
            s.characteristics = sh.Characteristics;
            s.header_offset = uint32_t(h);
            const std::string label = SectionLabel(s, i);
            // Sections without raw data keep their offset as stored, unshifted and unchecked.
            if (s.raw_size != 0 && img.IsTe()) {
                if (s.raw_offset < img.stripped_size) {
                    Fail(name_, label + " raw data at " + Hex(s.raw_offset) +
                                    " lies in the stripped headers (StrippedSize " +
                                    Hex(img.stripped_size) + ")");
                }
                s.raw_offset -= shift;
            }
            // The end is summed in 64 bits, so offset plus size cannot wrap below n.
            if (s.raw_size != 0 && uint64_t(s.raw_offset) + s.raw_size > n) {
                Fail(name_, label + " raw data " + Hex(s.raw_offset) + "+" + Hex(s.raw_size) +
                                " outside the file (" + std::to_string(n) + " bytes)");
            }
            if (img.IsTe()) {
                // E.g. sections ending at RVA 0x3000 and 0x5400 leave SizeOfImage at 0x5400; each
                // end is clamped to 32 bits, so for TE the next check can fail only past that
                // clamp.
                img.size_of_image = uint32_t(std::max<uint64_t>(
                    img.size_of_image,
                    std::min<uint64_t>(uint64_t(s.virtual_address) + s.MemorySize(), UINT32_MAX)));
            }
            if (uint64_t(s.virtual_address) + s.MemorySize() > img.size_of_image) {
                Fail(name_, label + " at RVA " + Hex(s.virtual_address) + "+" +
                                Hex(s.MemorySize()) + " outside the image (SizeOfImage " +
                                Hex(img.size_of_image) + ")");
            }
            // A section with no memory size is not placed anywhere, so it may carry any RVA.
            if (s.MemorySize() != 0 && s.virtual_address < img.size_of_headers) {
                Fail(name_, label + " at RVA " + Hex(s.virtual_address) +
                                " overlaps the headers (" + Hex(img.size_of_headers) + " bytes)");
            }
            img.sections.push_back(s);
        }
    }

    // Sections apart from each other; entry point and directories inside.
    void CheckLayout(const ExeImage& img) {
        // In order of RVA, each section must end before the next one with
        // memory begins (sorting keeps this quick for any section count).
        std::vector<size_t> order;
        // Only sections with memory take part, matching the exemption in ReadSections.
        for (size_t i = 0; i < img.sections.size(); ++i) {
            if (img.sections[i].MemorySize() != 0) {
                order.push_back(i);
            }
        }
        // Equal RVAs are ordered by index, so the sort, and the pair a message names, do not
        // depend on the sort's tie handling.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return img.sections[a].virtual_address < img.sections[b].virtual_address ||
                   (img.sections[a].virtual_address == img.sections[b].virtual_address && a < b);
        });
        // After sorting by start, any overlap shows up between neighbours: if the first of three
        // overlaps the third, it also overlaps the second. E.g. 0x1000+0x2000 then 0x2000: 0x3000
        // > 0x2000 fails.
        for (size_t k = 1; k < order.size(); ++k) {
            const ExeSection& a = img.sections[order[k - 1]];
            const ExeSection& b = img.sections[order[k]];
            if (uint64_t(a.virtual_address) + a.MemorySize() > b.virtual_address) {
                // The pair is named lower index first, whichever order the RVAs put them in.
                const size_t i = std::min(order[k - 1], order[k]);
                const size_t j = std::max(order[k - 1], order[k]);
                Fail(name_, SectionLabel(img.sections[i], i) + " and " +
                                SectionLabel(img.sections[j], j) + " overlap");
            }
        }
        // An entry point of 0 is taken as none and passes.
        if (img.entry_point != 0 && img.entry_point >= img.size_of_image) {
            Fail(name_, "entry point " + Hex(img.entry_point) + " outside the image (SizeOfImage " +
                            Hex(img.size_of_image) + ")");
        }
        for (uint32_t i = 0; i < img.directories.size(); ++i) {
            const ExeDirectory& d = img.directories[i];
            // The PE standard gives the security directory a file offset, not an RVA, so it is not
            // bounded by SizeOfImage; empty directories are skipped too.
            if (i == r::kDirectorySecurity || d.size == 0) {
                continue;
            }
            if (uint64_t(d.rva) + d.size > img.size_of_image) {
                Fail(name_, "data directory " + std::to_string(i) + " at RVA " + Hex(d.rva) + "+" +
                                Hex(d.size) + " outside the image (SizeOfImage " +
                                Hex(img.size_of_image) + ")");
            }
        }
    }

    void ReadRelocations(ExeImage& img) {
        const ExeDirectory dir = img.Directory(r::kDirectoryBaseRelocation);
        if (dir.size == 0) {
            return;
        }
        // The whole directory must fall within the loaded raw data of the section holding its
        // start, so it can be read from the file through that section's raw offset.
        const ExeSection* s = img.SectionAt(dir.rva);
        if (s == nullptr ||
            uint64_t(dir.rva) + dir.size > uint64_t(s->virtual_address) + s->LoadedRawSize()) {
            Fail(name_, "relocation directory at RVA " + Hex(dir.rva) + "+" + Hex(dir.size) +
                            " outside the file (not within one section's raw data)");
        }
        // E.g. directory RVA 0x6000 in a section at RVA 0x5000 with raw offset 0x4400 gives file
        // offset 0x5400.
        const uint64_t dir_offset = uint64_t(s->raw_offset) + (dir.rva - s->virtual_address);
        uint32_t at = 0;
        // `at` stays below dir.size in the loop, so dir.size - at below never underflows.
        while (at < dir.size) {
            const uint64_t block_at = dir_offset + at;
            if (dir.size - at < kBlockHeaderSize) {
                Fail(name_, "relocation block at RVA " + Hex(dir.rva + at) +
                                " outside the relocation directory (" +
                                std::to_string(dir.size - at) +
                                " bytes left, a block header needs 8)");
            }
            const auto block = ReadRecord<r::BaseRelocationBlock>(file_, block_at);
            // Each entry is 2 bytes after the block header, so a size below the header or an odd
            // size is malformed; a size of at least the header also makes `at` grow each turn, so
            // the loop ends.
            if (block.SizeOfBlock < kBlockHeaderSize || block.SizeOfBlock % 2 != 0) {
                Fail(name_, "relocation block at RVA " + Hex(dir.rva + at) + " has size " +
                                Hex(block.SizeOfBlock) + " (at least 8 and even)");
            }
            if (block.SizeOfBlock > dir.size - at) {
                Fail(name_, "relocation block at RVA " + Hex(dir.rva + at) + " of " +
                                Hex(block.SizeOfBlock) +
                                " bytes outside the relocation directory (" + Hex(dir.size - at) +
                                " bytes left)");
            }
            // Each entry keeps the type in its top 4 bits and the offset within the block's page
            // in the low 12; e.g. entry 0xA123 with PageRva 0x3000 gives type 0xA at RVA 0x3123.
            for (uint32_t e = kBlockHeaderSize; e < block.SizeOfBlock; e += 2) {
                const uint16_t entry = ReadRecord<uint16_t>(file_, block_at + e);
                ExeRelocation rel;
                rel.type = uint8_t(entry >> 12);
                rel.entry_offset = uint32_t(block_at + e);
                const uint64_t rva = uint64_t(block.PageRva) + (entry & 0x0FFFu);
                // The RVA is checked in 64 bits before being stored in 32.
                rel.rva = uint32_t(rva);
                CheckRelocation(img, rel.type, rva);
                img.relocations.push_back(rel);
            }
            at += block.SizeOfBlock;
        }
    }

    void CheckRelocation(const ExeImage& img, uint8_t type, uint64_t rva) {
        // The type must suit the machine before its width is looked up.
        if (!RelocationAllowed(img.machine, type)) {
            const std::string machine = MachineName(img.machine);
            Fail(name_, "relocation type " + exe_detail::RelocationTypeLabel(type) + " at RVA " +
                            Hex(rva) + " not supported in " + machine + " images (" +
                            AllowedRelocations(img.machine) + ")");
        }
        const uint32_t width = RelocationWidth(type);
        // A type of width 0 patches nothing, so no range check applies to it.
        if (width == 0) {
            return;
        }
        // Summed in 64 bits: the patched field must end inside the image.
        if (rva + width > img.size_of_image) {
            Fail(name_, "relocation at RVA " + Hex(rva) + " writes outside the image (" +
                            Hex(img.size_of_image) + " bytes)");
        }
        if (img.IsTe() && rva < img.stripped_size) {
            Fail(name_, "relocation at RVA " + Hex(rva) +
                            " patches the stripped headers (StrippedSize " +
                            Hex(img.stripped_size) + ")");
        }
        // An image moved where it lies must still parse afterwards: nothing
        // a loader needs to read may change with its address.
        if (rva < img.size_of_headers) {
            Fail(name_, "relocation at RVA " + Hex(rva) + " patches the headers (" +
                            Hex(img.size_of_headers) + " bytes)");
        }
        const ExeDirectory dir = img.Directory(r::kDirectoryBaseRelocation);
        // Half-open ranges: the field [rva, rva + width) must not meet [dir.rva, dir.rva +
        // dir.size), or patching would change the relocation entries themselves.
        if (rva < uint64_t(dir.rva) + dir.size && rva + width > dir.rva) {
            Fail(name_, "relocation at RVA " + Hex(rva) + " patches the relocation directory (" +
                            Hex(dir.rva) + "+" + Hex(dir.size) + ")");
        }
    }

    // A view only; the bytes belong to the caller of Parse and must outlive the parse.
    std::span<const uint8_t> file_;
    const std::string& name_;
};

} // namespace

std::string exe_detail::RelocationTypeLabel(uint8_t type) {
    // A named type gives e.g. "DIR64 (10)"; a type with no name is its number alone, since
    // RelocationTypeName then returns just that.
    const std::string name = RelocationTypeName(type);
    const std::string number = std::to_string(type);
    return name == number ? number : name + " (" + number + ")";
}

uint32_t exe_detail::RelocationWidth(uint8_t type) {
    // The bytes a relocation of each type patches; the MOV32 types patch an 8-byte pair of
    // instructions.
    switch (type) {
    case r::kRelocHighLow:
        return 4;
    case r::kRelocDir64:
    case r::kRelocArmMov32:
    case r::kRelocThumbMov32:
        return 8;
    case r::kRelocHigh:
    case r::kRelocLow:
    case r::kRelocHighAdj:
        return 2;
    default:
        return 0;
    }
}

const char* FormatName(ExeFormat format) {
    switch (format) {
    case ExeFormat::kPe32:
        return "PE32";
    case ExeFormat::kPe32Plus:
        return "PE32+";
    case ExeFormat::kTe:
        return "TE";
    }
    // Reached only for a value outside the enum's members.
    return "?";
}

std::string MachineName(uint16_t machine) {
    switch (machine) {
    case r::kMachineIa32:
        return "IA32";
    case r::kMachineX64:
        return "X64";
    case r::kMachineArmThumbMixed:
        return "ARM";
    case r::kMachineAArch64:
        return "AArch64";
    default:
        return "machine " + Hex(machine);
    }
}

std::string RelocationTypeName(uint8_t type) {
    switch (type) {
    case r::kRelocAbsolute:
        return "ABSOLUTE";
    case r::kRelocHigh:
        return "HIGH";
    case r::kRelocLow:
        return "LOW";
    case r::kRelocHighLow:
        return "HIGHLOW";
    case r::kRelocHighAdj:
        return "HIGHADJ";
    case r::kRelocArmMov32:
        return "ARM_MOV32A";
    case r::kRelocThumbMov32:
        return "ARM_MOV32T";
    case r::kRelocDir64:
        return "DIR64";
    default:
        return std::to_string(type);
    }
}

std::string SubsystemName(uint16_t subsystem) {
    switch (subsystem) {
    case r::kSubsystemEfiApplication:
        return "EFI application";
    case r::kSubsystemEfiBootServiceDriver:
        return "EFI boot-service driver";
    case r::kSubsystemEfiRuntimeDriver:
        return "EFI runtime driver";
    default:
        return "subsystem " + std::to_string(subsystem);
    }
}

ExeImage ExeImage::Parse(std::span<const uint8_t> file, const std::string& name) {
    // Parses and checks in one call; on any fault FormatError names `name`.
    return Parser(file, name).Run();
}

bool ExeImage::Is32Bit() const {
    // A TE image carries no PE32 or PE32+ magic, so its width is judged from the machine: X64 and
    // AArch64 are 64-bit, all others 32-bit.
    if (format != ExeFormat::kTe) {
        return format == ExeFormat::kPe32;
    }
    return machine != r::kMachineX64 && machine != r::kMachineAArch64;
}

bool ExeImage::RelocationsStripped() const {
    // A TE image with an all-zero relocation directory counts as stripped, while one with an RVA
    // and no entries does not; LinkImage relies on this split. A PE image is judged by its
    // RelocsStripped flag alone.
    if (IsTe()) {
        const ExeDirectory d = Directory(r::kDirectoryBaseRelocation);
        return d.rva == 0 && d.size == 0;
    }
    return (characteristics & r::kFileRelocsStripped) != 0;
}

const ExeSection* ExeImage::SectionAt(uint32_t rva) const {
    // Linear scan by memory size; after CheckLayout sections do not overlap, so at most one
    // section can match. An RVA in the headers or in a gap gives nullptr.
    for (const ExeSection& s : sections) {
        if (rva >= s.virtual_address &&
            uint64_t(rva) < uint64_t(s.virtual_address) + s.MemorySize()) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace formats
