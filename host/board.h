// A whole emulated board for tools, tests and benchmarks: the emulated
// platform with its devices, the flash contents, and what the modules that
// run before and after this one leave on every boot. The same board boots
// any number of times; each boot gets a fresh PEI Foundation while flash,
// CMOS and the other devices keep their state.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/pei_services.h"
#include "host/boot.h"
#include "host/gpio_registration.h"
#include "host/progress_code.h"

namespace host {

// A GUID HOB that an earlier module leaves on every boot.
struct EarlierHob {
    EFI_GUID name;
    std::vector<uint8_t> data;
    // HobLength exactly 24 + the data's size, as a HOB built by hand may
    // have it (PeiFoundation::AddGuidHobExact), instead of rounded up to 8.
    bool exact_length = false;
};

// A PPI installed by another module: its GUID and the bytes of its
// interface (none: a null interface).
struct ForeignPpi {
    EFI_GUID guid;
    std::vector<uint8_t> interface;
};

// Fault injection for each boot: PeiFoundation::FailCall.
struct BootFault {
    Service service;
    uint32_t nth;
    bool and_after;
};

// One FLASH_DIRECTORY entry (FLASH_AREA_ENTRY).
struct FlashArea {
    std::string name; // at most 11 characters
    uint32_t entry_value;
    uint32_t size;
    uint32_t base;
};

// The data of a FLASH_DIRECTORY HOB for the given areas.
std::vector<uint8_t> FlashDirectoryData(const std::vector<FlashArea>& areas);

// What one boot did, as the board saw it from outside the module.
struct BootFacts {
    EFI_STATUS entry_status = EFI_SUCCESS;
    size_t earlier_ppis = 0;          // PPIs installed before the entry
    size_t earlier_notifications = 0; // notifications registered before the entry
    size_t module_ppis_end = 0;       // PPIs installed up to the end of the entry's dispatch
    size_t module_notifications_end = 0;
    size_t earlier_notify_runs = 0;
    // HOBs in the list before the entry (the Foundation's and earlier modules').
    size_t earlier_hobs = 0;
    CmosRtc::Bytes cmos_before{};
    CmosRtc::Bytes cmos_after{}; // after the entry, its dispatch and the later modules
    // Each write to the CMOS data port during the boot: the index latched
    // then, and the value.
    std::vector<std::pair<uint8_t, uint8_t>> cmos_writes;
    // Each read of the power-management status byte during the boot, with
    // what it answered (the module's CmosIntact reads it).
    std::vector<uint8_t> pmc_status_reads;
    // The data of the first CMOS_REQUEST HOB as the boot began (an earlier
    // module's) and as it ended; empty when there was none.
    std::vector<uint8_t> cmos_request_before;
    std::vector<uint8_t> cmos_request_after;
};

// Where another module's PPI comes from on every boot.
enum class PpiPlacement { None, Earlier, Later };

class Board {
  public:
    Board();
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Emulator& emulator() { return emulator_; }
    CmosRtc& cmos() { return emulator_.cmos(); }
    Chipset& chipset() { return emulator_.chipset(); }
    Platform& platform() { return emulator_.platform(); }
    PeiFoundation& foundation() { return emulator_.foundation(); }
    FlashWindow& flash() { return emulator_.platform().flash(); }

    // ---- Configuration applied on every boot ----
    std::vector<EarlierHob> earlier_hobs;
    std::vector<ForeignPpi> earlier_ppis;
    // Installed after the module's entry has returned, in order, each
    // followed by a dispatch.
    std::vector<ForeignPpi> later_ppis;
    std::vector<BootFault> faults;
    // The progress-code PPI of another module; its reports are those of the
    // current boot.
    PpiPlacement progress_code_at = PpiPlacement::None;
    ProgressCodePpi& progress_code() { return progress_code_; }
    // The GPIO registration PPI of another module (made anew for every boot;
    // null before the first boot or when not placed), and the status its
    // hand-over answers (EFI_SUCCESS: it keeps the interface).
    PpiPlacement gpio_registration_at = PpiPlacement::None;
    EFI_STATUS gpio_registration_status = EFI_SUCCESS;
    GpioRegistration* gpio_registration() { return gpio_registration_.get(); }

    // ---- Booting ----
    // Starts the next boot (a new Foundation after the first one), leaves the
    // earlier modules' HOBs and PPIs, arms the faults, runs ModuleEntry and
    // its dispatch, then installs the later modules' PPIs.
    BootFacts Boot();
    int boots() const { return boots_; }

    // SETTING_PPI as installed in the current boot, or null.
    const void* SettingPpiInterface();
    // True for the descriptors of PPIs that the board installed for other
    // modules in the current boot.
    bool IsForeign(const void* descriptor) const;
    // Installs a PPI list of another module before the entry / after it on
    // every boot (the list must stay valid; it is marked foreign).
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> earlier_lists;
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> later_lists;

  private:
    Emulator emulator_;
    ProgressCodePpi progress_code_;
    std::unique_ptr<GpioRegistration> gpio_registration_;
    int boots_ = 0;
    // Interfaces and descriptors of foreign PPIs stay put for the whole boot.
    std::deque<std::vector<uint8_t>> interfaces_;
    std::deque<EFI_PEI_PPI_DESCRIPTOR> descriptors_;
    std::deque<EFI_GUID> guids_;
    std::vector<const void*> foreign_;
    const EFI_PEI_PPI_DESCRIPTOR* Descriptor(const ForeignPpi& ppi);
};

// ---- The default board ----
constexpr uint32_t kDefaultVarofwBase = 0xFFF00000u;
constexpr uint32_t kDefaultStoreSize = 0x7000;
// Where the primary store region of the default board begins (behind the
// volume header); the alternate region is 0x8000 bytes further.
uint32_t DefaultStoreBase();
// The FLASH_DIRECTORY of the default board.
std::vector<FlashArea> DefaultFlashAreas();
// Fills the flash of the default board (a volume header at the "VAROFW"
// base, a primary store with a realistic set of records, a superseded
// alternate region) and sets up the earlier modules' FLASH_DIRECTORY HOB and
// the later modules' progress-code PPI. CMOS stays blank.
void SetUpDefaultBoard(Board& board);

// The address of the module's built-in CMOS bank table, which a CMOS_REQUEST
// names to keep it in force: the host build's, or, for a loaded image, the
// image's, which its CMOS_BANKS HOB on a boot of the default board gives
// (found once per image; the current platform stays current).
uint32_t BuiltinCmosBanks(const LoadedImage* image);

// Whether a registered notification is the module's CMOS follow-up (its
// dispatch notification on SETTING_PPI): the host build's descriptor, or the
// loaded image's copy of it.
bool IsCmosFollowUp(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, const LoadedImage* image);

} // namespace host
