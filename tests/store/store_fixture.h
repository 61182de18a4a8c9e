// A store region on the emulated flash, placed so that the byte right after
// it is unreadable, and a SETTING_CONTEXT whose store descriptor names it.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "foundation/guids.h"
#include "host/platform.h"
#include "formats/nvram/store_image.h"
#include "settings/setting_context.h"
#include "store/store.h"

namespace store_test {

inline constexpr EFI_GUID kGuidA = MakeGuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
inline constexpr EFI_GUID kGuidB = MakeGuid("F0E1D2C3-B4A5-4697-8879-6A5B4C3D2E1F");

// First byte past every region the fixture places; its page is guarded.
inline constexpr uint32_t kRegionEnd = 0xFFF40000u;

class StoreTest : public ::testing::Test {
  protected:
    // Writes the image so that it ends at kRegionEnd, guards the next page
    // and sets up the context's store descriptor as the setting service
    // does (layout size = image size, then the header's size). Returns the
    // region address.
    uint32_t Place(const std::vector<uint8_t>& image) {
        uint32_t address = kRegionEnd - uint32_t(image.size());
        platform.flash().Write(address, image);
        platform.flash().Guard(kRegionEnd);
        StoreDescriptorInit(&context.Store, address, uint32_t(image.size()));
        StoreAdoptHeaderSize(&context.Store);
        StoreResetRecent(&context.Store);
        return address;
    }

    // (offset, length) of every record the module's walk visits.
    std::vector<std::pair<uint32_t, uint32_t>> Walk() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        STORE_CURSOR cursor;
        StoreCursorInit(&cursor, &context.Store);
        while (StoreCursorNext(&cursor)) {
            out.emplace_back(cursor.Offset, cursor.Length);
        }
        EXPECT_EQ(cursor.Length, 0u) << "a finished walk leaves Length 0";
        return out;
    }

    // The same list from the host decoder (independent of the module).
    static std::vector<std::pair<uint32_t, uint32_t>> Decoded(const std::vector<uint8_t>& image) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const formats::DecodedRecord& r : formats::DecodeStore(image).records) {
            out.emplace_back(r.offset, r.length);
        }
        return out;
    }

    host::Platform platform;
    SETTING_CONTEXT context{};
};

inline std::vector<uint8_t> Data(std::initializer_list<uint8_t> bytes) {
    return bytes;
}

} // namespace store_test
