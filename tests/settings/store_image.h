// Store regions for the setting tests: id-keyed records that carry their
// GUID (one group per GUID, in the order the GUIDs first appear), with the
// field widths the platform's own store uses, built by
// formats::StoreImageBuilder.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/nvram/store_image.h"
#include "foundation/efi_types.h"

namespace settings_test {

class StoreImage {
  public:
    explicit StoreImage(uint32_t size = 0x7000, uint8_t state = 0x7C) : builder_(size) {
        builder_.State(state);
    }

    // An id-keyed record (type 0x05 unless given) of `data` under `guid`.
    StoreImage& Add(uint32_t id, const EFI_GUID& guid, std::vector<uint8_t> data,
                    uint8_t type = 0x05) {
        uint32_t group = 0;
        while (group < groups_.size() && std::memcmp(&groups_[group], &guid, sizeof guid) != 0) {
            ++group;
        }
        if (group == groups_.size()) {
            groups_.push_back(guid);
        }
        formats::StoreRecord r = formats::StoreRecord::ById(group + 1, id, std::move(data));
        r.WithGuid(guid).WithType(type).WithWidths(1, 1, 4, 2);
        r.attributes = 0x07;
        builder_.Add(r);
        return *this;
    }

    // The header and the records: the flash behind them is left as it is.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> region = builder_.Build();
        region.resize(builder_.next_offset());
        return region;
    }

  private:
    formats::StoreImageBuilder builder_;
    std::vector<EFI_GUID> groups_;
};

} // namespace settings_test
