/*
 * Sets up a host::Board and a Scenario (boot count, commit flag, the calls to make and the
 * settings to list) from a scenario JSON file. LoadScenario checks the top-level keys, starts from
 * the default board unless "base" is "blank", then hands each section to its loader in a fixed
 * order: flash, earlier, later, faults, commit, calls, settings, cmos, chipset. Every loader
 * rejects unknown keys with Node::Only and reports a bad value through Node::Error at that value's
 * place. ServiceByName falls off its end after Error, so Error must never return. The earlier and
 * later sections write the same placement fields on the board, and the later section runs second.
 */
#include "scenario.h"

#include <cstring>
#include <stdexcept>

#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "formats/fv/fv_image.h"
#include "names.h"
#include "store_tool.h"

namespace peisim {

namespace {

// A flash image file must be exactly this size, and it is also the longest "erase" run a region
// accepts.
constexpr uint32_t kFlashSize = 0x1000000;
// The most data a GUID HOB of an earlier module can carry: the Foundation
// rounds HobLength up to a multiple of 8 within 16 bits, so 0xFFF8 at most.
constexpr uint32_t kEarlierHobMaxData = 0xFFF8 - GUID_HOB_HEADER_SIZE;

// Declared ahead because LoadEarlier and LoadLater both call it before its definition.
void LoadGpioRegistration(const Node& n, host::Board& board, host::PpiPlacement where);

// Returns the address of a region of `length` bytes once the board's flash is found to hold all of
// it; the message gives the window as running from the flash base up to the top of the 32-bit
// space.
uint32_t FlashAddress(const Node& n, host::Board& board, uint64_t length) {
    uint64_t address = n.Number();
    if (!board.flash().Contains(uint32_t(address), length) || address < board.flash().base()) {
        char buf[96];
        std::snprintf(
            buf, sizeof buf,
            "address 0x%llX (+0x%llX bytes) lies outside the flash window 0x%08X-0xFFFFFFFF",
            static_cast<unsigned long long>(address), static_cast<unsigned long long>(length),
            board.flash().base());
        n.Error(buf);
    }
    return uint32_t(address);
}

// A firmware-volume header: {"header_length", "ext_header_size",
// "signature", "fv_length"}, each optional.
formats::FvHeaderSpec LoadFv(const Node& n) {
    // Any field left out keeps the FvHeaderSpec default that BuildFvHeader then uses.
    n.Only({"header_length", "ext_header_size", "signature", "fv_length"});
    formats::FvHeaderSpec fv;
    if (auto h = n.Find("header_length"))
        fv.header_length = uint16_t(h->Number(0xFFFF));
    if (auto e = n.Find("ext_header_size")) {
        fv.ext_header_size = uint32_t(e->Number());
        // Checked only when the size is given; a missing ext_header_size stays unset.
        if (*fv.ext_header_size < 20)
            e->Error("an extended header is at least 20 bytes");
    }
    if (auto sig = n.Find("signature"))
        fv.signature = sig->Bool();
    if (auto l = n.Find("fv_length"))
        fv.fv_length = l->Number(UINT64_MAX);
    return fv;
}

// The image is loaded first and the regions are then written over it in list order, so where two
// regions overlap the later one wins.
void LoadFlash(const Node& flash, host::Board& board) {
    flash.Only({"image", "regions"});
    if (auto image = flash.Find("image")) {
        std::string path = image->Path();
        std::vector<uint8_t> bytes = ReadFile(path);
        // The size must match exactly; a shorter or longer file is rejected, not padded or cut.
        if (bytes.size() != kFlashSize) {
            Fail(path, "",
                 "flash image is " + std::to_string(bytes.size()) + " bytes, expected " +
                     std::to_string(kFlashSize) + " (16 MiB)");
        }
        board.flash().Load(bytes);
    }
    if (auto regions = flash.Find("regions")) {
        for (size_t i = 0; i < regions->Size(); ++i) {
            Node r = regions->Item(i);
            r.Only({"address", "bytes", "erase", "store", "fv"});
            // Counts the content keys present so that a region with none or with two of them is
            // rejected before any bytes are built.
            int kinds =
                int(r.Has("bytes")) + int(r.Has("erase")) + int(r.Has("store")) + int(r.Has("fv"));
            if (kinds != 1) {
                r.Error("a region gives exactly one of \"bytes\", \"erase\", \"store\" or \"fv\"");
            }
            std::vector<uint8_t> b;
            if (auto bytes = r.Find("bytes")) {
                b = bytes->Hex();
            } else if (auto erase = r.Find("erase")) {
                // An erased run is N bytes of 0xFF; for example "erase": 4096 writes 4096 bytes of
                // 0xFF at the address.
                b.assign(erase->Number(kFlashSize), 0xFF);
            } else if (auto store = r.Find("store")) {
                b = BuildStoreRegion(*store);
            } else {
                b = formats::BuildFvHeader(LoadFv(r.At("fv")));
            }
            // The address is checked only here because the region's length is known only once its
            // bytes are built.
            uint32_t address = FlashAddress(r.At("address"), board, b.size());
            board.flash().Write(address, b);
        }
    }
}

// Returns `size` zero bytes with `v` copied in host byte order at offset `at`; for example
// U32Bytes(5, 16, 20) gives 20 bytes with 5 in bytes 16 to 19. `at + 4` must not exceed `size`.
std::vector<uint8_t> U32Bytes(uint32_t v, size_t at, size_t size) {
    std::vector<uint8_t> data(size, 0);
    std::memcpy(&data[at], &v, 4);
    return data;
}

// A HOB is either the "cmos_request" shorthand, which must be its only key, or a generic one named
// by "guid" with optional "data" and "size".
host::EarlierHob LoadHob(const Node& h, host::Board& board) {
    if (h.Has("cmos_request")) {
        h.Only({"cmos_request"});
        Node r = h.At("cmos_request");
        r.Only({"request", "bank_override"});
        // Request at data offset 16; BankOverride at 8 names the bank table
        // the request puts in force: the module's own unless given (0: none).
        std::vector<uint8_t> data = U32Bytes(uint32_t(r.At("request").Number()), 16, 20);
        // Without "bank_override" the HOB names the module's own built-in bank table.
        uint32_t banks = host::BuiltinCmosBanks(board.emulator().image());
        if (auto o = r.Find("bank_override")) {
            // The string "builtin" keeps that default; any other value is read as a number.
            if (!(o->IsString() && o->String() == "builtin")) {
                banks = uint32_t(o->Number());
                // The module reads the table at that address: only flash
                // (written by the scenario's regions) holds one on this board.
                if (banks != 0 && !board.flash().Contains(banks, sizeof(CMOS_BANK)))
                    o->Error("a bank table lies in flash (0xFF000000 and up); give its "
                             "address there, \"builtin\" or 0 for none");
            }
        }
        // The bank table address goes at data offset 8, after the request was placed at offset 16.
        std::memcpy(&data[8], &banks, 4);
        return {CMOS_REQUEST_GUID, data};
    }
    // Generic form: the data is the given hex, then padded by "size".
    h.Only({"guid", "data", "size"});
    EFI_GUID name = h.At("guid").Guid();
    std::vector<uint8_t> data;
    if (h.Has("data"))
        data = h.At("data").Hex();
    // "size" pads with zeros and never cuts; for example data "0102" with size 8 gives 8 bytes,
    // the last 6 zero.
    if (auto size = h.Find("size")) {
        uint64_t n = size->Number(kEarlierHobMaxData);
        if (n < data.size())
            size->Error("size is smaller than the data given");
        data.resize(n, 0);
    }
    // Still needed when no "size" is given, since the hex data alone can be longer than the limit.
    if (data.size() > kEarlierHobMaxData) {
        h.Error("data of " + std::to_string(data.size()) + " bytes does not fit a HOB (at most " +
                std::to_string(kEarlierHobMaxData) + ")");
    }
    return {name, data};
}

// A PPI without "interface" gets an empty interface byte vector.
host::ForeignPpi LoadPpi(const Node& p) {
    p.Only({"guid", "interface"});
    host::ForeignPpi ppi{p.At("guid").Guid(), {}};
    if (p.Has("interface"))
        ppi.interface = p.At("interface").Hex();
    return ppi;
}

// Fills in what modules before the one under test leave behind: GPIO and progress-code PPI
// placement, a flash directory HOB, further HOBs and foreign PPIs.
void LoadEarlier(const Node& e, host::Board& board) {
    e.Only({"flash_directory", "hobs", "ppis", "progress_code", "gpio_registration"});
    if (auto g = e.Find("gpio_registration")) {
        LoadGpioRegistration(*g, board, host::PpiPlacement::Earlier);
    }
    if (auto p = e.Find("progress_code")) {
        // False clears the placement only if it was Earlier, so it never undoes a placement made
        // by the later section.
        if (p->Bool())
            board.progress_code_at = host::PpiPlacement::Earlier;
        else if (board.progress_code_at == host::PpiPlacement::Earlier)
            board.progress_code_at = host::PpiPlacement::None;
    }
    // Any flash directory HOB already present (from the default board, say) is removed first; null
    // leaves none, and a list puts a new one in.
    if (auto dir = e.Find("flash_directory")) {
        std::erase_if(board.earlier_hobs, [](const host::EarlierHob& h) {
            return std::memcmp(&h.name, &FLASH_DIRECTORY_GUID, sizeof(EFI_GUID)) == 0;
        });
        if (!dir->json().is_null()) {
            std::vector<host::FlashArea> areas;
            for (size_t i = 0; i < dir->Size(); ++i) {
                Node a = dir->Item(i);
                a.Only({"name", "base", "size", "entry_value"});
                std::string name = a.At("name").String();
                // Names of up to 11 characters are accepted; longer ones are rejected.
                if (name.size() > 11)
                    a.At("name").Error("a flash area name has at most 11 characters");
                // FlashArea takes name, entry_value, size, base, in that order, not the JSON
                // order; a missing entry_value becomes 0.
                areas.push_back({name,
                                 a.Has("entry_value") ? uint32_t(a.At("entry_value").Number()) : 0,
                                 uint32_t(a.At("size").Number()), uint32_t(a.At("base").Number())});
            }
            // Inserted at the front, so the directory comes before every other earlier HOB,
            // including those added below.
            board.earlier_hobs.insert(board.earlier_hobs.begin(),
                                      {FLASH_DIRECTORY_GUID, host::FlashDirectoryData(areas)});
        }
    }
    if (auto hobs = e.Find("hobs")) {
        for (size_t i = 0; i < hobs->Size(); ++i)
            board.earlier_hobs.push_back(LoadHob(hobs->Item(i), board));
    }
    if (auto ppis = e.Find("ppis")) {
        for (size_t i = 0; i < ppis->Size(); ++i)
            board.earlier_ppis.push_back(LoadPpi(ppis->Item(i)));
    }
}

// The same as LoadEarlier for the Later placement, without HOBs; because it runs after
// LoadEarlier, a true here replaces an earlier placement.
void LoadLater(const Node& l, host::Board& board) {
    l.Only({"ppis", "progress_code", "gpio_registration"});
    if (auto g = l.Find("gpio_registration")) {
        LoadGpioRegistration(*g, board, host::PpiPlacement::Later);
    }
    if (auto p = l.Find("progress_code")) {
        if (p->Bool())
            board.progress_code_at = host::PpiPlacement::Later;
        else if (board.progress_code_at == host::PpiPlacement::Later)
            board.progress_code_at = host::PpiPlacement::None;
    }
    if (auto ppis = l.Find("ppis")) {
        for (size_t i = 0; i < ppis->Size(); ++i)
            board.later_ppis.push_back(LoadPpi(ppis->Item(i)));
    }
}

// Either "file" or "bytes" gives all 128 bytes; "set" then patches single bytes, so its values win
// over the loaded image.
void LoadCmos(const Node& c, host::Board& board) {
    c.Only({"file", "bytes", "set"});
    if (c.Has("file") && c.Has("bytes"))
        c.Error("give \"file\" or \"bytes\", not both");
    if (auto file = c.Find("file")) {
        std::string path = file->Path();
        std::vector<uint8_t> bytes = ReadFile(path);
        if (bytes.size() != host::CmosRtc::kSize) {
            Fail(path, "", "CMOS file is " + std::to_string(bytes.size()) + " bytes, expected 128");
        }
        board.cmos().Load(bytes);
    }
    if (auto bytes = c.Find("bytes")) {
        std::vector<uint8_t> b = bytes->Hex();
        if (b.size() != host::CmosRtc::kSize) {
            bytes->Error("CMOS bytes are " + std::to_string(b.size()) + " bytes, expected 128");
        }
        board.cmos().Load(b);
    }
    if (auto set = c.Find("set")) {
        if (!set->IsObject())
            set->Error("expected an object of index: value pairs");
        for (auto it = set->json().begin(); it != set->json().end(); ++it) {
            // JSON object keys are strings, so the key itself becomes a node whose place is the
            // key's JSON pointer, and errors point at it.
            Node index(Json(it.key()), set->file(), set->place() + "/" + it.key());
            // A key that does not parse as a number, or that is above 0x7F, is rejected.
            std::optional<uint64_t> i = ParseNumber(Json(it.key()));
            if (!i || *i > 0x7F)
                index.Error("a CMOS index is 0x00 to 0x7F");
            Node value(it.value(), set->file(), set->place() + "/" + it.key());
            board.cmos().Set(uint8_t(*i), uint8_t(value.Number(0xFF)));
        }
    }
}

// Each key that is present sets one piece of chipset state; keys left out keep whatever the board
// already had.
void LoadChipset(const Node& c, host::Board& board) {
    c.Only({"p2sb_hidden", "sbreg_bar", "memory_decoding", "pm_status", "pm_status_next_reads",
            "pads"});
    host::Chipset& chip = board.chipset();
    if (auto h = c.Find("p2sb_hidden"))
        chip.SetHidden(h->Bool());
    if (auto b = c.Find("sbreg_bar"))
        chip.SetSbregBar(uint32_t(b->Number()));
    if (auto m = c.Find("memory_decoding"))
        chip.SetMemoryDecoding(m->Bool());
    if (auto s = c.Find("pm_status"))
        chip.SetPmcStatus(uint8_t(s->Number(0xFF)));
    // The listed values are handed over in list order, ahead of the steady "pm_status" value.
    if (auto reads = c.Find("pm_status_next_reads")) {
        // A planted fault: a status byte that answers these first.
        std::vector<uint8_t> values;
        for (size_t i = 0; i < reads->Size(); ++i)
            values.push_back(uint8_t(reads->Item(i).Number(0xFF)));
        chip.SetPmcStatusNextReads(std::move(values));
    }
    if (auto pads = c.Find("pads")) {
        for (size_t i = 0; i < pads->Size(); ++i) {
            Node p = pads->Item(i);
            p.Only({"group", "pad", "mode", "level", "owner"});
            // The group is bounded by 3 before it indexes kCommunities below.
            uint64_t group = p.At("group").Number(3);
            uint64_t pad = p.At("pad").Number(0xFF);
            // Pad numbers run from 0 to one less than the group's pad count; for example a group
            // of 24 pads takes 0 to 23.
            if (pad >= host::Chipset::kCommunities[group].pads) {
                p.At("pad").Error("group " + std::to_string(group) + " has pads 0 to " +
                                  std::to_string(host::Chipset::kCommunities[group].pads - 1));
            }
            std::string mode = p.Has("mode") ? p.At("mode").String() : "input";
            host::PadMode m;
            if (mode == "input")
                m = host::PadMode::Input;
            else if (mode == "output")
                m = host::PadMode::Output;
            else if (mode == "off")
                m = host::PadMode::Off;
            else if (mode == "txrx")
                m = host::PadMode::TxRx;
            else
                p.At("mode").Error("mode is \"input\", \"output\", \"off\" or \"txrx\", not \"" +
                                   mode + "\"");
            // Any nonzero level is high; a pad with no "level" is low and one with no "owner" gets
            // owner 0.
            bool level = p.Has("level") ? p.At("level").Number(1) != 0 : false;
            uint8_t owner = p.Has("owner") ? uint8_t(p.At("owner").Number(3)) : 0;
            chip.SetPad(int(group), int(pad), m, level, owner);
        }
    }
}

// "gpio_registration": true, false, or {"fail_with": status}.
void LoadGpioRegistration(const Node& n, host::Board& board, host::PpiPlacement where) {
    if (n.json().is_boolean()) {
        if (n.Bool())
            board.gpio_registration_at = where;
        else if (board.gpio_registration_at == where)
            board.gpio_registration_at = host::PpiPlacement::None;
        return;
    }
    n.Only({"fail_with"});
    board.gpio_registration_at = where;
    board.gpio_registration_status = uint32_t(n.At("fail_with").Number());
}

// Compares the name with each Service value below Unexpected, so Unexpected itself can never be
// named.
host::Service ServiceByName(const Node& n) {
    std::string s = n.String();
    for (int i = 0; i < int(host::Service::Unexpected); ++i) {
        if (s == host::ServiceName(host::Service(i)))
            return host::Service(i);
    }
    n.Error("unknown service \"" + s +
            "\" (one of InstallPpi, ReInstallPpi, LocatePpi, NotifyPpi, GetHobList, CreateHob, "
            "AllocatePool)");
}

// Each kind has its own set of allowed keys, checked once the kind is known; "boot" is allowed for
// every kind.
Call LoadCall(const Node& c) {
    std::string kind = c.At("call").String();
    Call call{};
    if (kind == "ReadSetting") {
        c.Only({"call", "id", "guid", "size", "boot"});
        call.kind = Call::Kind::ReadSetting;
        call.id = uint32_t(c.At("id").Number());
        call.guid = c.Has("guid") ? c.At("guid").Guid() : PLATFORM_SETTING_GUID;
        // The buffer room defaults to 16 bytes and may be up to 0x10000.
        call.size = c.Has("size") ? uint32_t(c.At("size").Number(0x10000)) : 16;
    } else if (kind == "WriteSetting") {
        c.Only({"call", "id", "guid", "data", "boot"});
        call.kind = Call::Kind::WriteSetting;
        call.id = uint32_t(c.At("id").Number());
        call.guid = c.Has("guid") ? c.At("guid").Guid() : PLATFORM_SETTING_GUID;
        call.data = c.At("data").Hex();
    } else if (kind == "GpioGet" || kind == "GpioSet") {
        call.kind = kind == "GpioGet" ? Call::Kind::GpioGet : Call::Kind::GpioSet;
        if (call.kind == Call::Kind::GpioGet)
            c.Only({"call", "group", "pad", "boot"});
        else
            c.Only({"call", "group", "pad", "level", "boot"});
        call.group = uint8_t(c.At("group").Number(0xFF));
        call.pad = uint8_t(c.At("pad").Number(0xFF));
        if (call.kind == Call::Kind::GpioSet)
            call.level = uint8_t(c.At("level").Number(0xFF));
    } else {
        c.At("call").Error("unknown call \"" + kind +
                           "\" (one of ReadSetting, WriteSetting, GpioGet, GpioSet)");
    }
    // A call without "boot" keeps 0 and is made in every boot; a given one runs from 1 to 1000.
    if (c.Has("boot")) {
        call.boot = int(c.At("boot").Number(1000));
        if (call.boot < 1)
            c.At("boot").Error("boot counts from 1");
    }
    return call;
}

} // namespace

// The order of the loaders below sets precedence: all of them run after SetUpDefaultBoard, so what
// the file gives overrides the default board.
Scenario LoadScenario(const std::string& path, host::Board& board) {
    Json doc = ParseJsonFile(path);
    Node root(doc, path);
    root.Only({"description", "base", "boots", "commit", "flash", "cmos", "chipset", "earlier",
               "later", "faults", "calls", "settings"});
    // Read only so that a non-string description is rejected.
    if (root.Has("description"))
        root.At("description").String();
    std::string base = root.Has("base") ? root.At("base").String() : "default";
    if (base == "default")
        host::SetUpDefaultBoard(board);
    else if (base != "blank")
        root.At("base").Error("base is \"default\" or \"blank\", not \"" + base + "\"");

    Scenario s;
    // The default keys stay unless "settings" is given, which replaces them entirely (an empty
    // list gives no keys).
    s.report.settings = DefaultSettingKeys();
    if (auto boots = root.Find("boots")) {
        s.boots = int(boots->Number(1000));
        if (s.boots < 1)
            boots->Error("boots must be at least 1");
    }
    if (auto flash = root.Find("flash"))
        LoadFlash(*flash, board);
    if (auto earlier = root.Find("earlier"))
        LoadEarlier(*earlier, board);
    if (auto later = root.Find("later"))
        LoadLater(*later, board);
    if (auto faults = root.Find("faults")) {
        for (size_t i = 0; i < faults->Size(); ++i) {
            Node f = faults->Item(i);
            f.Only({"service", "nth", "and_after"});
            uint32_t nth = uint32_t(f.At("nth").Number());
            if (nth == 0)
                f.At("nth").Error("nth counts from 1");
            // A fault fails the nth call (counting from 1) of the named service; with "and_after"
            // it also fails the calls after it.
            board.faults.push_back({ServiceByName(f.At("service")), nth,
                                    f.Has("and_after") ? f.At("and_after").Bool() : false});
        }
    }
    if (auto commit = root.Find("commit")) {
        s.commit = commit->Bool();
    }
    if (auto calls = root.Find("calls")) {
        for (size_t i = 0; i < calls->Size(); ++i)
            s.report.calls.push_back(LoadCall(calls->Item(i)));
    }
    if (auto settings = root.Find("settings")) {
        s.report.settings.clear();
        for (size_t i = 0; i < settings->Size(); ++i) {
            Node k = settings->Item(i);
            k.Only({"id", "guid"});
            s.report.settings.push_back(
                {uint32_t(k.At("id").Number()),
                 k.Has("guid") ? k.At("guid").Guid() : PLATFORM_SETTING_GUID});
        }
    }
    if (auto cmos = root.Find("cmos")) {
        LoadCmos(*cmos, board);
    }
    if (auto chipset = root.Find("chipset")) {
        LoadChipset(*chipset, board);
    }
    return s;
}

} // namespace peisim
