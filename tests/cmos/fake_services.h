// Stand-ins for the two interfaces the CMOS check calls outward: a setting
// service holding values in memory (CMOS-mapped keys go to CMOS, as the real
// one does) and a platform-status PPI whose CmosIntact answer is set by the
// test.
#pragma once

#include <map>
#include <vector>

#include "chipset/platform_status.h"
#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "foundation/mem.h"
#include "settings/setting_ppi.h"

namespace cmos_test {

class FakeSettings {
  public:
    FakeSettings() { current_ = this; }
    ~FakeSettings() { current_ = nullptr; }

    const SETTING_PPI* ppi() const { return &kPpi; }
    const EFI_PEI_PPI_DESCRIPTOR* descriptor() const { return &kDescriptor; }

    // Values of settings under PLATFORM_SETTING_GUID that are not CMOS-mapped.
    std::map<uint32_t, std::vector<uint8_t>> values;
    // A faulty reader: copies what fits but reports the whole value's size
    // with success.
    bool overstate_size = false;
    // Non-CMOS writes, in order.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> writes;

  private:
    static EFI_STATUS EFIAPI Read(PEI_SERVICES s, uint32_t id, const EFI_GUID* guid, uint32_t* size,
                                  void* data) {
        if (const CMOS_FIELD* field = CmosFindField(s, id, guid)) {
            return CmosReadSetting(s, field, size, data);
        }
        auto it = current_->values.find(id);
        if (!GuidEqual(guid, &PLATFORM_SETTING_GUID) || it == current_->values.end()) {
            return EFI_NOT_FOUND;
        }
        uint32_t n = uint32_t(it->second.size());
        if (current_->overstate_size && *size < n) {
            MemCopy(data, it->second.data(), *size);
            *size = n;
            return EFI_SUCCESS;
        }
        if (*size < n) {
            *size = n;
            return EFI_BUFFER_TOO_SMALL;
        }
        MemCopy(data, it->second.data(), n);
        *size = n;
        return EFI_SUCCESS;
    }
    static EFI_STATUS EFIAPI Write(PEI_SERVICES s, uint32_t id, const EFI_GUID* guid, uint32_t size,
                                   const void* data) {
        if (const CMOS_FIELD* field = CmosFindField(s, id, guid)) {
            return CmosWriteSetting(s, field, size, data);
        }
        const uint8_t* p = static_cast<const uint8_t*>(data);
        std::vector<uint8_t> v(p, p + size);
        current_->values[id] = v;
        current_->writes.push_back({id, v});
        return EFI_SUCCESS;
    }

    static inline FakeSettings* current_ = nullptr;
    static constexpr SETTING_PPI kPpi = {&Write, &Read};
    static constexpr EFI_PEI_PPI_DESCRIPTOR kDescriptor = {PPI_FLAGS_LAST, &SETTING_PPI_GUID,
                                                           &kPpi};
};

class FakePlatformStatus {
  public:
    FakePlatformStatus() {
        current_ = this;
        ppi_.Revision = 1;
        ppi_.Size = sizeof(PLATFORM_STATUS_PPI);
        ppi_.CmosIntact = &Intact;
        descriptor_ = {PPI_FLAGS_LAST, &PLATFORM_STATUS_PPI_GUID, &ppi_};
    }
    ~FakePlatformStatus() { current_ = nullptr; }
    const EFI_PEI_PPI_DESCRIPTOR* descriptor() const { return &descriptor_; }

    BOOLEAN intact = TRUE;
    int calls = 0;

  private:
    static BOOLEAN EFIAPI Intact(PEI_SERVICES) {
        ++current_->calls;
        return current_->intact;
    }
    static inline FakePlatformStatus* current_ = nullptr;
    PLATFORM_STATUS_PPI ppi_{};
    EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

} // namespace cmos_test
