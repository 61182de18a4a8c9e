// A store region image for the setting tests: the "QNVS" header and
// id-keyed records that carry their GUID, everything stored as the flash
// format wants it (record headers and integers complemented).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/efi_types.h"

namespace settings_test {

class StoreImage {
  public:
    explicit StoreImage(uint32_t size = 0x7000, uint8_t state = 0x7C)
        : size_(size), state_(state) {}

    // An id-keyed record (type 0x05 unless given) of `data` under `guid`.
    StoreImage& Add(uint32_t id, const EFI_GUID& guid, std::vector<uint8_t> data,
                    uint8_t type = 0x05) {
        Record r{id, guid, std::move(data), type};
        records_.push_back(std::move(r));
        return *this;
    }

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out = {'Q', 'N', 'V', 'S'};
        Int(out, size_, 4);
        out.push_back(state_);
        std::vector<EFI_GUID> groups;
        for (const Record& r : records_) {
            uint32_t group = 0;
            while (group < groups.size() && std::memcmp(&groups[group], &r.guid, 16) != 0) {
                ++group;
            }
            if (group == groups.size()) {
                groups.push_back(r.guid);
            }
            out.push_back(uint8_t(~r.type));
            out.push_back(uint8_t(~0x06)); // keyed by id, GUID present
            // Widths: attributes 1, group 1, id 4, data size 2.
            out.push_back(uint8_t(~0x09));
            Int(out, 0x07, 1);
            Int(out, group + 1, 1);
            const uint8_t* g = reinterpret_cast<const uint8_t*>(&r.guid);
            out.insert(out.end(), g, g + 16);
            Int(out, r.id, 4);
            Int(out, uint32_t(r.data.size()), 2);
            out.insert(out.end(), r.data.begin(), r.data.end());
        }
        return out;
    }

  private:
    struct Record {
        uint32_t id;
        EFI_GUID guid;
        std::vector<uint8_t> data;
        uint8_t type;
    };
    static void Int(std::vector<uint8_t>& out, uint32_t value, int width) {
        for (int i = 0; i < width; ++i) {
            out.push_back(uint8_t(~(value >> (8 * i))));
        }
    }
    uint32_t size_;
    uint8_t state_;
    std::vector<Record> records_;
};

} // namespace settings_test
