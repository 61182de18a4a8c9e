// The emulated PEI Foundation: an IA32 services table, a HOB list, a PPI
// database with both kinds of notification, the CPU I/O PPI routed to the
// emulated platform, a dispatcher for one boot, fault injection and a record
// of every service call (in the platform's access log).
//
// One PeiFoundation is one boot. Consecutive boots make a new one on the
// same Platform, which keeps what a board keeps (CMOS, flash).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/base/guid.h"
#include "foundation/pei_services.h"
#include "host/platform.h"

namespace host {

typedef EFI_STATUS(EFIAPI* PeimEntryPoint)(EFI_PEI_FILE_HANDLE, PEI_SERVICES);

class PeiFoundation {
  public:
    static constexpr uint32_t kDefaultHobSpace = 4u << 20;
    // The value an emulated boot passes as the module's file handle.
    static constexpr uint32_t kModuleFileHandle = 0xFFF81234u;

    // A HOB list with a PHIT HOB and a few other non-GUID HOBs as a real
    // one has; `hob_space` bytes are free for new HOBs and pool.
    explicit PeiFoundation(Platform& platform, uint32_t hob_space = kDefaultHobSpace);
    ~PeiFoundation();
    PeiFoundation(const PeiFoundation&) = delete;
    PeiFoundation& operator=(const PeiFoundation&) = delete;

    Platform& platform() { return platform_; }
    PEI_SERVICES services() const;

    // ---- Services, as the module calls them (recorded, can be failed) ----
    EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
    EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                            const EFI_PEI_PPI_DESCRIPTOR* new_ppi);
    EFI_STATUS LocatePpi(const EFI_GUID* guid, uint32_t instance,
                         EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
    EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
    EFI_STATUS GetHobList(void** list);
    EFI_STATUS CreateHob(uint16_t type, uint16_t length, void** hob);
    EFI_STATUS AllocatePool(uint32_t size, void** buffer);

    // ---- The boot ----
    // Runs a PEIM entry point with the services pointer, then dispatches.
    EFI_STATUS RunModule(PeimEntryPoint entry, uint32_t file_handle = kModuleFileHandle);
    // A dispatch point, as the PI Foundation's dispatcher has one after each
    // PEIM returns. Until neither list grows: the dispatch notifications
    // registered since the last dispatch point run against the PPIs installed
    // before it, then the PPIs installed since run against every notification
    // registered before them, each time in notification order and, for one
    // notification, in PPI order. A reinstalled PPI keeps its place and is not
    // announced again here.
    void Dispatch();
    // A later module installs a PPI list (not recorded, never failed), then
    // the dispatcher runs.
    EFI_STATUS InstallFromLaterModule(const EFI_PEI_PPI_DESCRIPTOR* list);

    // ---- What earlier modules left (not recorded, never failed) ----
    // A GUID HOB with the given data; returns its data address.
    void* AddGuidHob(const EFI_GUID& name, std::span<const uint8_t> data);
    // A GUID HOB of `data_size` bytes, zero-filled; returns its data address.
    void* AddGuidHob(const EFI_GUID& name, uint32_t data_size);
    // A GUID HOB whose HobLength is exactly 24 + the data's size, not rounded
    // up to 8 as CreateHob rounds it (a module that builds its HOBs by hand
    // may leave such a length). When that length is not a multiple of 8 an
    // unused HOB (type 0xFFFE) of 9 to 15 bytes follows it and brings the
    // list back to 8-byte alignment. Returns the data address.
    void* AddGuidHobExact(const EFI_GUID& name, std::span<const uint8_t> data);
    EFI_STATUS InstallFromEarlierModule(const EFI_PEI_PPI_DESCRIPTOR* list);
    // Puts the end of the HOB list against unreadable memory: an unused HOB
    // (type 0xFFFE) goes in first, sized so that the next HOB, of HobLength
    // `next_length` (a multiple of 8), followed by the end-of-list HOB ends
    // exactly at a page boundary, and the pages from there on are made
    // unreadable. A later HOB opens the pages it needs (and the guard moves
    // behind it), so HOB creation goes on as before; a read or write more
    // than 8 bytes past that next HOB faults until then.
    void PlaceNextHobAgainstGuard(uint32_t next_length);

    // ---- The HOB list ----
    EFI_HOB_GENERIC_HEADER* hob_list() const;
    // End-of-list HOB excluded; a HOB whose HobLength is below its header
    // ends the list (it is the last one given).
    std::vector<EFI_HOB_GENERIC_HEADER*> Hobs() const;
    // Data addresses of every GUID HOB with that Name, in list order.
    std::vector<uint8_t*> FindGuidHobs(const EFI_GUID& name) const;
    // The data of the first GUID HOB of that name, as long as its HOB says;
    // empty when there is none.
    std::span<const uint8_t> FirstGuidHobData(const EFI_GUID& name) const;
    uint32_t hob_space_left() const;
    // Limits the free HOB space to `bytes` from now on.
    void SetHobSpaceLeft(uint32_t bytes);
    // Byte that fills the data of every new HOB (real memory is not zeroed).
    void SetNewHobFill(uint8_t fill) { fill_ = fill; }

    // ---- The PPI database ----
    struct InstalledPpi {
        const EFI_PEI_PPI_DESCRIPTOR* descriptor;
        uint32_t serial; // new serials for reinstalled entries
    };
    struct Notification {
        const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
        uint32_t serial;
    };
    const std::vector<InstalledPpi>& ppis() const { return ppis_; }
    const std::vector<Notification>& notifications() const { return notifies_; }
    // PPIs of a GUID in instance order.
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> FindPpis(const EFI_GUID& guid) const;

    // Every notification callback run, in order.
    struct NotifyRun {
        const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
        const EFI_PEI_PPI_DESCRIPTOR* ppi;
        EFI_STATUS status;
    };
    const std::vector<NotifyRun>& notify_runs() const { return runs_; }

    // ---- Fault injection ----
    // The `nth` (1-based) call of the service fails; with `and_after`, every
    // call from the nth on fails. Calls are counted from construction.
    void FailCall(Service service, uint32_t nth, bool and_after = false);
    void ClearFaults();
    uint32_t CallCount(Service service) const { return calls_[size_t(service)]; }

    // A tool's own look through the services (the module's lookup routines
    // called to name what the boot left): while one lives, calls are not
    // counted, never failed by a planted fault and not in the access log, so
    // the look changes nothing the module's own calls meet. Not nested.
    class ToolLook {
      public:
        explicit ToolLook(PeiFoundation& f) : f_(f) { f_.tool_look_ = true; }
        ~ToolLook() { f_.tool_look_ = false; }
        ToolLook(const ToolLook&) = delete;
        ToolLook& operator=(const ToolLook&) = delete;

      private:
        PeiFoundation& f_;
    };

    // ---- Checkpoints (for fuzzing many inputs on one prepared boot) ----
    // The whole state of this boot: HOB list bytes, PPI database,
    // notifications, call counts and faults. Rewind() brings it back and
    // makes this boot's platform current again; device state is not kept.
    struct Checkpoint {
        std::vector<uint8_t> hobs;
        uint8_t* end_hob;
        uint8_t* limit;
        uint8_t fill;
        std::vector<InstalledPpi> ppis;
        std::vector<Notification> notifies;
        size_t ppis_dispatched;
        size_t notifies_dispatched;
        size_t runs;
        uint32_t next_serial;
        std::vector<uint32_t> calls;
        size_t faults;
    };
    Checkpoint Save() const;
    void Rewind(const Checkpoint& checkpoint);

  private:
    struct Fault {
        Service service;
        uint32_t nth;
        bool and_after;
    };
    struct ServicesCell;

    bool Enter(Service s); // counts the call; true when it must fail
    EFI_STATUS Leave(Service s, EFI_STATUS status);
    EFI_STATUS CreateHobInternal(uint16_t type, uint16_t length, void** hob);
    EFI_STATUS InstallInternal(const EFI_PEI_PPI_DESCRIPTOR* list);
    // Runs the notifications of `kind` at [first_note, end_note) of notifies_
    // for the PPIs at [first_ppi, end_ppi) of ppis_: notification by
    // notification, and for each the matching PPIs in order.
    void RunNotifications(uint32_t kind, size_t first_note, size_t end_note, size_t first_ppi,
                          size_t end_ppi);

    Platform& platform_;
    uint8_t* memory_; // HOB memory, page aligned, zero until touched
    size_t memory_size_;
    uint8_t* hob_base_;
    uint8_t* end_hob_;         // the end-of-list HOB
    uint8_t* limit_;           // no HOB may end beyond this
    uint8_t* guard_ = nullptr; // unreadable from here to the end of memory_ (page aligned)
    void OpenGuard(uint8_t* end);
    uint8_t fill_ = 0xAF;
    ServicesCell* cell_;
    std::vector<InstalledPpi> ppis_;
    std::vector<Notification> notifies_;
    // Entries of ppis_ and notifies_ that the last dispatch point covered.
    size_t ppis_dispatched_ = 0;
    size_t notifies_dispatched_ = 0;
    std::vector<NotifyRun> runs_;
    uint32_t next_serial_ = 1;
    uint32_t calls_[size_t(Service::Count)] = {};
    std::vector<Fault> faults_;
    bool tool_look_ = false;
};

using formats::GuidToString;

} // namespace host
