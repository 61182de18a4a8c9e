// An emulated EFI_PEI_PROGRESS_CODE_PPI that records every status code
// reported through it. Install it before the module's entry (as an earlier
// module would) or at any dispatch point later (as a later module would).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/progress_code.h"
#include "host/pei_foundation.h"

namespace host {

class ProgressCodePpi {
  public:
    struct Report {
        uint32_t type;
        uint32_t value;
        uint32_t instance;
        std::optional<EFI_GUID> caller; // none when CallerId was null
        bool has_data;                  // Data was not null
        std::vector<uint8_t> data;      // HeaderSize + Size bytes of the data record
    };

    // At most kMaxLive recorders exist at once (the interface carries no
    // "this", so each one gets a routine of its own).
    static constexpr size_t kMaxLive = 16;

    ProgressCodePpi();
    ~ProgressCodePpi();
    ProgressCodePpi(const ProgressCodePpi&) = delete;
    ProgressCodePpi& operator=(const ProgressCodePpi&) = delete;

    const EFI_PEI_PROGRESS_CODE_PPI* interface() const { return &interface_; }
    // A one-entry list with flags 0x80000010.
    const EFI_PEI_PPI_DESCRIPTOR* descriptor() const { return &descriptor_; }

    EFI_STATUS InstallFromEarlierModule(PeiFoundation& foundation) {
        return foundation.InstallFromEarlierModule(&descriptor_);
    }
    // Installs, then lets the dispatcher run the notifications that wait for it.
    EFI_STATUS InstallFromLaterModule(PeiFoundation& foundation) {
        return foundation.InstallFromLaterModule(&descriptor_);
    }

    const std::vector<Report>& reports() const { return reports_; }
    // The values reported, in order.
    std::vector<uint32_t> values() const;
    void Clear() { reports_.clear(); }
    // What ReportStatusCode answers (EFI_SUCCESS unless set).
    void set_status(EFI_STATUS status) { status_ = status; }

    EFI_STATUS Record(uint32_t type, uint32_t value, uint32_t instance, const EFI_GUID* caller,
                      const void* data);

  private:
    size_t slot_;
    EFI_PEI_PROGRESS_CODE_PPI interface_;
    EFI_PEI_PPI_DESCRIPTOR descriptor_;
    std::vector<Report> reports_;
    EFI_STATUS status_ = EFI_SUCCESS;
};

} // namespace host
