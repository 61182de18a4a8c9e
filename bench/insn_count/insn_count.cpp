// The operations whose instructions scripts/insn_count.py counts under
// qemu-i386: every case sets up its board, then performs one operation
// between a call of InsnCountBegin and one of InsnCountEnd. The script logs
// the instructions executed in the module's code and in the two markers, and
// counts the module's instructions between each pair of marker calls; set-up
// and the emulated platform's own code are not counted.
//
//     pei_insn_count --list                              the cases, one a line
//     pei_insn_count [--image FILE] --ranges             the ranges the log is cut by
//     pei_insn_count [--image FILE] [--fresh] CASE...    runs the cases in this order
//
// The module is the host build linked into this program, or with --image
// the given PE32 image, loaded at host::LoadedImage::kDefaultBase and booted
// in place of it (host/image_run.h). The host build's module code is linked
// into a section of its own (module_text.ld), so its range is known to the
// program itself.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_board.h"
#include "chipset/gpio.h"
#include "cmos/cmos.h"
#include "formats/nvram/store_image.h"
#include "foundation/guids.h"
#include "host/board.h"
#include "host/image_loader.h"
#include "settings/setting_ppi.h"

// Bounds of the module's code (module_text.ld) and of the sections the
// markers and the bare pass are placed in (the linker defines __start_ and
// __stop_ symbols for a section whose name is an identifier).
extern "C" const uint8_t __pei_module_text_start[];
extern "C" const uint8_t __pei_module_text_end[];
extern "C" const uint8_t __start_insn_count_marks[];
extern "C" const uint8_t __stop_insn_count_marks[];
extern "C" const uint8_t __start_insn_count_bare[];
extern "C" const uint8_t __stop_insn_count_bare[];

// The markers: each logs its first instruction once per call. Their bodies
// differ so that no optimisation can merge them.
extern "C" __attribute__((noinline, noipa, section("insn_count_marks"))) void InsnCountBegin() {
    asm volatile("nop" ::: "memory");
}
extern "C" __attribute__((noinline, noipa, section("insn_count_marks"))) void InsnCountEnd() {
    asm volatile("nop\n\tnop" ::: "memory");
}

// The bare pass: every byte of the region read once, the least a walk over
// the region can do. The loop stays a plain byte loop (five instructions a
// byte), whatever the vectoriser would make of it.
extern "C"
    __attribute__((noinline, noipa, optimize("no-tree-vectorize"), section("insn_count_bare")))
    uint32_t
    InsnCountBarePass(const uint8_t* bytes, uint32_t size) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; ++i) {
        sum += bytes[i];
    }
    return sum;
}

namespace {

constexpr uint32_t kCmosId = 1195;      // a whole CMOS byte of the built-in map
constexpr uint32_t kDefaultsId = 0x420; // in the defaults database, not in the store
constexpr uint32_t kPendingId = 0x0C01; // written during the boot
constexpr uint32_t kMissingId = 0x0BAD; // nowhere: CMOS map, pending, store and defaults miss

// ---- The peer stores ----
// The stores that the comparison with EDK2's variable service in OVMF builds
// (scripts/qemu_perf.py, docs/performance.md): the default board's primary
// region holding `records` settings of one owner, ids kPeerFirstId on, each
// with kPeerDataSize bytes, the first record carrying the owner's GUID; read
// at the end of PEI with kPeerHobs HOBs in the list.
constexpr EFI_GUID kPeerGuid = MakeGuid("5C1E9A70-3B2D-4F86-A41E-7D90C3B5E228");
constexpr uint32_t kPeerFirstId = 0x0200;
constexpr uint32_t kPeerDataSize = 44;
constexpr uint32_t kPeerHobs = 89;
constexpr uint32_t kPeerMostRecords = 0; // as many as the region holds
// What a peer read answers when it found a value other than its record's.
constexpr EFI_STATUS kWrongValue = 0x8000000Au;

formats::StoreRecord PeerRecord(uint32_t index) {
    std::vector<uint8_t> data(kPeerDataSize);
    for (uint32_t i = 0; i < kPeerDataSize; ++i) {
        data[i] = uint8_t(index + i);
    }
    formats::StoreRecord r = formats::StoreRecord::ById(1, kPeerFirstId + index, data);
    r.attributes = 7; // non-volatile, boot and run time, as the peer's
    if (index == 0) {
        r.WithGuid(kPeerGuid);
    }
    return r;
}

// The region of `records` peer records (kPeerMostRecords: as many as fit);
// `records` becomes the count written.
std::vector<uint8_t> PeerStore(uint32_t* records) {
    formats::StoreImageBuilder b(host::kDefaultStoreSize);
    for (uint32_t i = 0; *records == kPeerMostRecords || i < *records; ++i) {
        formats::StoreRecord r = PeerRecord(i);
        if (b.next_offset() + formats::EncodeStoreRecord(r).size() > host::kDefaultStoreSize) {
            *records = i;
            break;
        }
        b.Add(r);
    }
    return b.Build();
}

// ---- Boards ----

// The paths of the CMOS start-up check, as the boot-cost test boots them
// (tests/perf/boot_cost_test.cpp): the default board with the request-enable
// setting appended to its store.
constexpr CMOS_RANGE kRanges[] = {{0x40, 0x43, 0x44, 0x45}, {0, 0, 0, 0}};
const CMOS_BANK kRangedBanks[] = {{kRanges, 0, 0x70, 0x71, {}}, {nullptr, 0, 0, 0, {}}};

enum class Banks { BuiltIn, Ranged, None };

struct BootPath {
    const char* name;
    uint8_t state;    // CMOS state byte before the boot
    uint32_t request; // 0: no CMOS_REQUEST HOB
    Banks banks;      // bank table in force (a request can replace it)
    bool checksum_ok; // with Banks::Ranged: the stored sum matches
};

const BootPath kBootPaths[] = {
    {"NoBankTable", 0xA5, 1, Banks::None, true},
    {"AcceptChecksumsValid", 0xA5, CMOS_REQUEST_ACCEPT, Banks::Ranged, true},
    {"AcceptChecksumsRecomputed", 0xA5, CMOS_REQUEST_ACCEPT, Banks::Ranged, false},
    {"RestoreBackupTrusted", 0xA5, CMOS_REQUEST_RESTORE_BACKUP, Banks::BuiltIn, true},
    {"RestoreBackupUntrusted", 0x00, CMOS_REQUEST_RESTORE_BACKUP, Banks::BuiltIn, true},
    {"Trusted", 0xA5, 0, Banks::BuiltIn, true},
    {"TrustedAlt", 0x55, 0, Banks::BuiltIn, true},
    {"DefaultsKept", 0x5A, 0, Banks::BuiltIn, true},
    {"BlankRestoresDefaults", 0x00, 0, Banks::BuiltIn, true},
    {"BadChecksumRestoresDefaults", 0xA5, 0, Banks::Ranged, false},
};

// A board and the calls of other modules into the module: through the
// interfaces it installs, as another module's would.
struct Session {
    host::Board board;
    bench::StoreKeys keys{};
    uint8_t buffer[256] = {};

    // The default board of the boot-cost paths, not booted yet.
    void SetUpBootPath(const BootPath& p) {
        host::SetUpDefaultBoard(board);
        board.platform().SetLogFlashRequests(false);
        uint32_t store = host::DefaultStoreBase();
        formats::StoreDump dump =
            formats::DecodeStore(board.flash().Read(store, host::kDefaultStoreSize));
        const formats::DecodedRecord& last = dump.records.back();
        board.flash().Write(store + last.offset + last.length,
                            formats::EncodeStoreRecord(formats::StoreRecord::ById(
                                1, SETTING_ID_CMOS_REQUEST_ENABLE, {1})));
        board.cmos().Fill(0x00);
        board.cmos().Set(0x6F, p.state);
        if (p.banks == Banks::Ranged && !p.checksum_ok) {
            board.cmos().Set(0x40, 0x01);
        }
        if (p.request != 0 || p.banks != Banks::BuiltIn) {
            CMOS_REQUEST r{};
            r.BankOverride = p.banks == Banks::None ? 0
                             : p.banks == Banks::Ranged
                                 ? uint32_t(uintptr_t(kRangedBanks))
                                 : host::BuiltinCmosBanks(board.emulator().image());
            r.Request = p.request;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
            board.earlier_hobs.push_back(
                {CMOS_REQUEST_GUID, std::vector<uint8_t>(bytes, bytes + sizeof r)});
        }
    }

    // The benchmark board: trusted CMOS and the full realistic store region
    // (bench/bench_board.h), booted once.
    void SetUpBenchBoard() {
        board.platform().SetLogFlashRequests(false);
        board.flash().Write(bench::kPrimaryStore, bench::BuildRealisticStore(&keys));
        board.cmos().Fill(0x00);
        board.cmos().Set(0x6F, CMOS_STATE_TRUSTED);
        Boot();
    }

    // The default board with trusted CMOS and a peer store of `records`
    // records (kPeerMostRecords: as many as fit; set to the count), with
    // `fillers` GUID HOBs of an earlier module in front, booted once.
    void SetUpPeerBoard(uint32_t* records, uint32_t fillers) {
        host::SetUpDefaultBoard(board);
        board.platform().SetLogFlashRequests(false);
        board.flash().Write(host::DefaultStoreBase(), PeerStore(records));
        board.cmos().Fill(0x00);
        board.cmos().Set(0x6F, CMOS_STATE_TRUSTED);
        for (uint32_t i = 0; i < fillers; ++i) {
            board.earlier_hobs.push_back({kPeerGuid, std::vector<uint8_t>(8, uint8_t(i))});
        }
        Boot();
    }

    // The default board with trusted CMOS, booted once (the GPIO interface
    // is handed to the later module's registration PPI).
    void SetUpGpioBoard() {
        host::SetUpDefaultBoard(board);
        board.platform().SetLogFlashRequests(false);
        board.cmos().Set(0x6F, CMOS_STATE_TRUSTED);
        Boot();
    }

    void Boot() {
        if (board.Boot().entry_status != EFI_SUCCESS) {
            Fail("the set-up boot failed");
        }
    }

    const SETTING_PPI& Settings() {
        const void* ppi = board.SettingPpiInterface();
        if (ppi == nullptr) {
            Fail("SETTING_PPI is not installed");
        }
        return *static_cast<const SETTING_PPI*>(ppi);
    }

    const GPIO_INTERFACE& Gpio() {
        const GPIO_INTERFACE* gpio =
            board.gpio_registration() ? board.gpio_registration()->interface() : nullptr;
        if (gpio == nullptr) {
            Fail("the GPIO interface was not handed over");
        }
        return *gpio;
    }

    EFI_STATUS Read(uint32_t id) {
        uint32_t size = sizeof buffer;
        return Settings().ReadSetting(board.emulator().services(), id, &PLATFORM_SETTING_GUID,
                                      &size, buffer);
    }
    EFI_STATUS Write(uint32_t id, uint32_t size, const void* data) {
        return Settings().WriteSetting(board.emulator().services(), id, &PLATFORM_SETTING_GUID,
                                       size, data);
    }

    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "pei_insn_count: %s\n", what);
        std::exit(1);
    }
};

// The boards of a run, one at a time (a board's devices claim fixed
// addresses). A boot of the benchmark board runs several full store walks,
// and every instruction of the module is logged, set-up or not; so that
// board is booted once and its boot (HOB list, PPI database) brought back
// before each further case that uses it. Nothing those cases do changes a
// device (flash, CMOS, chipset), so each starts from the state of a fresh
// boot. With `fresh`, every case boots a board of its own instead.
class Boards {
  public:
    // `image`: the module to boot in place of the host build, or null.
    Boards(const host::LoadedImage* image, bool fresh) : image_(image), fresh_(fresh) {}

    Session& New() {
        current_.reset();
        reused_ = kNone;
        current_ = std::make_unique<Session>();
        std::string error;
        if (!current_->board.emulator().UseImage(image_, error)) {
            std::fprintf(stderr, "pei_insn_count: %s\n", error.c_str());
            std::exit(2);
        }
        return *current_;
    }

    Session& Bench() {
        if (reused_ != kBench || fresh_) {
            New().SetUpBenchBoard();
            booted_ = current_->board.foundation().Save();
            reused_ = kBench;
        }
        current_->board.foundation().Rewind(booted_);
        return *current_;
    }

    // A booted peer board of that many records (kPeerMostRecords: as many
    // as fit), brought back like the benchmark board; `records` becomes the
    // count. Its earlier modules leave as many GUID HOBs as bring the list
    // to kPeerHobs after the boot.
    Session& Peer(uint32_t* records) {
        const uint64_t key = uint64_t(*records) + 1;
        if (reused_ != key || fresh_) {
            if (peer_fillers_ < 0) {
                uint32_t few = 16;
                New().SetUpPeerBoard(&few, 0);
                const size_t hobs = current_->board.foundation().Hobs().size();
                if (hobs > kPeerHobs) {
                    Session::Fail("a boot of the peer board leaves more HOBs than the peer's");
                }
                peer_fillers_ = int(kPeerHobs - hobs);
            }
            New().SetUpPeerBoard(records, uint32_t(peer_fillers_));
            if (current_->board.foundation().Hobs().size() != kPeerHobs) {
                Session::Fail("the peer board's HOB list is not as long as the peer's");
            }
            booted_ = current_->board.foundation().Save();
            peer_records_ = *records;
            reused_ = key;
        }
        *records = peer_records_;
        current_->board.foundation().Rewind(booted_);
        return *current_;
    }

  private:
    const host::LoadedImage* image_;
    bool fresh_;
    // Which booted board current_ is: none, the benchmark board, or a peer
    // board (its record count + 1).
    static constexpr uint64_t kNone = 0;
    static constexpr uint64_t kBench = uint64_t(1) << 40;
    uint64_t reused_ = kNone;
    int peer_fillers_ = -1;
    uint32_t peer_records_ = 0;
    std::unique_ptr<Session> current_;
    host::PeiFoundation::Checkpoint booted_{};
};

// ---- Cases ----

// A case prepares its session and returns the operation to count, which
// answers the status it must answer.
using Operation = std::function<EFI_STATUS()>;
struct Case {
    std::string name;
    std::function<Operation(Boards&)> prepare;
    EFI_STATUS expect;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const BootPath& p : kBootPaths) {
        // A boot: the entry point, its dispatch and the later modules' PPIs
        // with the callbacks they trigger.
        cases.push_back({std::string("ModuleEntry/") + p.name,
                         [&p](Boards& boards) -> Operation {
                             Session& s = boards.New();
                             s.SetUpBootPath(p);
                             return [&s] { return s.board.Boot().entry_status; };
                         },
                         EFI_SUCCESS});
    }
    struct Read {
        const char* name;
        uint32_t bench::StoreKeys::*key; // or null: `id`
        uint32_t id;
        EFI_STATUS expect;
    };
    const Read reads[] = {
        {"Cmos", nullptr, kCmosId, EFI_SUCCESS},
        {"Pending", nullptr, kPendingId, EFI_SUCCESS},
        {"StoreFirst", &bench::StoreKeys::first, 0, EFI_SUCCESS},
        {"StoreMiddle", &bench::StoreKeys::middle, 0, EFI_SUCCESS},
        {"StoreLast", &bench::StoreKeys::last, 0, EFI_SUCCESS},
        {"DefaultsAfterMiss", nullptr, kDefaultsId, EFI_SUCCESS},
        {"PackedBool", &bench::StoreKeys::packed_bool, 0, EFI_SUCCESS},
        // The full store walk: a key found nowhere.
        {"Missing", nullptr, kMissingId, EFI_NOT_FOUND},
    };
    for (const Read& r : reads) {
        cases.push_back({std::string("ReadSetting/") + r.name,
                         [r](Boards& boards) -> Operation {
                             Session& s = boards.Bench();
                             if (r.id == kPendingId) {
                                 uint32_t value = 0x12345678;
                                 if (s.Write(kPendingId, sizeof value, &value) != EFI_SUCCESS) {
                                     Session::Fail("the pending write failed");
                                 }
                             }
                             uint32_t id = r.key ? s.keys.*r.key : r.id;
                             return [&s, id] { return s.Read(id); };
                         },
                         r.expect});
    }
    // The peer comparison's reads (docs/performance.md): the first, middle
    // and last record and a missing id of the owner, in stores of 16, 64 and
    // as many records as fit.
    struct PeerSize {
        const char* name;
        uint32_t records;
    };
    static const PeerSize kPeerSizes[] = {{"16", 16}, {"64", 64}, {"Most", kPeerMostRecords}};
    struct PeerTarget {
        const char* name;
        uint32_t (*index)(uint32_t records);
        EFI_STATUS expect;
    };
    static const PeerTarget kPeerTargets[] = {
        {"First", [](uint32_t) { return 0u; }, EFI_SUCCESS},
        {"Middle", [](uint32_t n) { return n / 2; }, EFI_SUCCESS},
        {"Last", [](uint32_t n) { return n - 1; }, EFI_SUCCESS},
        {"Missing", [](uint32_t n) { return n; }, EFI_NOT_FOUND},
    };
    for (const PeerSize& size : kPeerSizes) {
        for (const PeerTarget& target : kPeerTargets) {
            cases.push_back(
                {std::string("ReadSetting/Peer") + size.name + "/" + target.name,
                 [&size, &target](Boards& boards) -> Operation {
                     uint32_t records = size.records;
                     Session& s = boards.Peer(&records);
                     uint32_t index = target.index(records);
                     return [&s, index] {
                         uint32_t room = sizeof s.buffer;
                         EFI_STATUS status = s.Settings().ReadSetting(s.board.emulator().services(),
                                                                      kPeerFirstId + index,
                                                                      &kPeerGuid, &room, s.buffer);
                         // The value read must be the record's own.
                         if (status == EFI_SUCCESS &&
                             (room != kPeerDataSize || s.buffer[0] != uint8_t(index) ||
                              s.buffer[kPeerDataSize - 1] != uint8_t(index + kPeerDataSize - 1))) {
                             return kWrongValue;
                         }
                         return status;
                     };
                 },
                 target.expect});
        }
    }
    static const uint32_t kValue = 7;
    static const uint8_t kSmall = 1;
    cases.push_back({"WriteSetting/New",
                     [](Boards& boards) -> Operation {
                         Session& s = boards.Bench();
                         return [&s] { return s.Write(kPendingId, sizeof kValue, &kValue); };
                     },
                     EFI_SUCCESS});
    cases.push_back({"WriteSetting/InPlace",
                     [](Boards& boards) -> Operation {
                         Session& s = boards.Bench();
                         uint32_t first = 6;
                         if (s.Write(kPendingId, sizeof first, &first) != EFI_SUCCESS) {
                             Session::Fail("the first write failed");
                         }
                         return [&s] { return s.Write(kPendingId, sizeof kValue, &kValue); };
                     },
                     EFI_SUCCESS});
    cases.push_back({"WriteSetting/Replaced",
                     [](Boards& boards) -> Operation {
                         Session& s = boards.Bench();
                         if (s.Write(kPendingId, sizeof kSmall, &kSmall) != EFI_SUCCESS) {
                             Session::Fail("the first write failed");
                         }
                         return [&s] { return s.Write(kPendingId, sizeof kValue, &kValue); };
                     },
                     EFI_SUCCESS});
    // Every byte of the benchmark region read once, by the program's own
    // loop: what the store walk is measured against.
    cases.push_back({"BarePass",
                     [](Boards& boards) -> Operation {
                         Session& s = boards.Bench();
                         const uint8_t* bytes =
                             s.board.platform().FlashPointer(bench::kPrimaryStore);
                         uint32_t used = s.keys.used;
                         if (used != bench::kStoreSize) {
                             Session::Fail("the benchmark region is not filled to its end");
                         }
                         return [bytes, used] {
                             volatile uint32_t sum = InsnCountBarePass(bytes, used);
                             (void)sum;
                             return EFI_SUCCESS;
                         };
                     },
                     EFI_SUCCESS});
    static const GPIO_PAD kInputPad = {0, 4};
    static const GPIO_PAD kOutputPad = {0, 1};
    cases.push_back({"GpioGet/InputPad",
                     [](Boards& boards) -> Operation {
                         Session& s = boards.New();
                         s.SetUpGpioBoard();
                         const GPIO_INTERFACE& gpio = s.Gpio();
                         return [&s, &gpio] {
                             return gpio.GpioGet(&kInputPad, nullptr, &s.buffer[0]);
                         };
                     },
                     EFI_SUCCESS});
    cases.push_back({"GpioSet/OutputPad",
                     [](Boards& boards) -> Operation {
                         Session& s = boards.New();
                         s.SetUpGpioBoard();
                         const GPIO_INTERFACE& gpio = s.Gpio();
                         s.buffer[0] = 1;
                         return [&s, &gpio] {
                             return gpio.GpioSet(&kOutputPad, nullptr, &s.buffer[0]);
                         };
                     },
                     EFI_SUCCESS});
    return cases;
}

void PrintRange(const char* what, const void* start, const void* end) {
    std::printf("%s 0x%08" PRIxPTR " 0x%" PRIxPTR "\n", what, uintptr_t(start),
                uintptr_t(end) - uintptr_t(start));
}

int Usage() {
    std::fprintf(stderr,
                 "usage: pei_insn_count --list | [--image FILE] (--ranges | [--fresh] CASE...)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<Case> cases = Cases();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--list") {
        for (const Case& c : cases) {
            std::printf("%s\n", c.name.c_str());
        }
        return 0;
    }
    std::unique_ptr<host::LoadedImage> image;
    if (args.size() >= 2 && args[0] == "--image") {
        std::string error;
        image = host::LoadedImage::LoadFile(args[1], error);
        if (!image) {
            std::fprintf(stderr, "pei_insn_count: %s\n", error.c_str());
            return 2;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 1 && args[0] == "--ranges") {
        // Address and size of each range, in hexadecimal.
        if (image) {
            std::printf("module 0x%08x 0x%x\n", unsigned(image->base()), unsigned(image->size()));
        } else {
            PrintRange("module", __pei_module_text_start, __pei_module_text_end);
        }
        PrintRange("marks", __start_insn_count_marks, __stop_insn_count_marks);
        PrintRange("bare", __start_insn_count_bare, __stop_insn_count_bare);
        std::printf("begin 0x%08" PRIxPTR "\n", uintptr_t(&InsnCountBegin));
        std::printf("end 0x%08" PRIxPTR "\n", uintptr_t(&InsnCountEnd));
        // The bytes the store walk and the bare pass cover.
        std::printf("region_bytes %u\n", unsigned(bench::kStoreSize));
        return 0;
    }
    bool fresh = false;
    if (!args.empty() && args[0] == "--fresh") {
        fresh = true;
        args.erase(args.begin());
    }
    if (args.empty()) {
        return Usage();
    }
    // Every name is checked before anything runs.
    std::vector<const Case*> run;
    for (const std::string& name : args) {
        const Case* found = nullptr;
        for (const Case& c : cases) {
            if (c.name == name) {
                found = &c;
            }
        }
        if (found == nullptr) {
            std::fprintf(stderr, "pei_insn_count: %s: no such case (--list names them)\n",
                         name.c_str());
            return 2;
        }
        run.push_back(found);
    }
    if (image) {
        // The image's own CMOS bank table, which the request paths name, is
        // found by a boot of its own: done here, before any case's board.
        try {
            host::BuiltinCmosBanks(image.get());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pei_insn_count: %s\n", e.what());
            return 2;
        }
    }
    Boards boards(image.get(), fresh);
    for (const Case* c : run) {
        Operation op = c->prepare(boards);
        InsnCountBegin();
        EFI_STATUS status = op();
        InsnCountEnd();
        if (status != c->expect) {
            std::fprintf(stderr, "pei_insn_count: %s: status 0x%08x, expected 0x%08x\n",
                         c->name.c_str(), unsigned(status), unsigned(c->expect));
            return 1;
        }
        std::printf("%s\n", c->name.c_str());
    }
    return 0;
}
