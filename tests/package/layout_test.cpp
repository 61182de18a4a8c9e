// The consumer package's C headers against the module's C++ records: every
// record and field of the package (tests/package/layout_table.inc and the
// records each side declares alone) at the same offset with the same size,
// every record covered whole by its fields, and the values and GUIDs a
// caller needs equal by name. A field moved on one side alone fails here.
#include "tests/package/layout_cpp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Key = std::pair<std::string, std::string>; // record, field ("" for the size)

std::vector<LayoutRow> PackageLayout() {
    return {PackageLayoutC, PackageLayoutC + PackageLayoutCCount};
}

std::map<Key, LayoutRow> ByKey(const std::vector<LayoutRow>& rows, const char* side) {
    std::map<Key, LayoutRow> out;
    for (const LayoutRow& r : rows) {
        EXPECT_TRUE(out.emplace(Key{r.Record, r.Field}, r).second)
            << side << ": " << r.Record << "." << r.Field << " is listed twice";
    }
    return out;
}

std::string Name(const Key& k) {
    return k.second.empty() ? k.first + " (size)" : k.first + "." + k.second;
}

TEST(PackageLayout, EveryRecordAndFieldAgreesWithTheModule) {
    const auto c = ByKey(PackageLayout(), "C headers");
    const auto cpp = ByKey(ModuleLayout(), "module");
    ASSERT_FALSE(c.empty());
    for (const auto& [key, row] : c) {
        auto it = cpp.find(key);
        if (it == cpp.end()) {
            ADD_FAILURE() << Name(key) << ": in the C headers only";
            continue;
        }
        EXPECT_EQ(row.Offset, it->second.Offset) << Name(key) << ": offset (C, module)";
        EXPECT_EQ(row.Size, it->second.Size) << Name(key) << ": size (C, module)";
    }
    for (const auto& [key, row] : cpp) {
        EXPECT_TRUE(c.count(key)) << Name(key) << ": in the module only";
    }
}

// Each table lists every field of its records: the fields, by offset, follow
// each other without a gap or an overlap and end at the record's size. So a
// field that one side has and the table forgets is caught as a gap.
TEST(PackageLayout, TheFieldsOfEachRecordCoverItWhole) {
    for (const auto& [side, rows] :
         {std::pair{"C headers", PackageLayout()}, std::pair{"module", ModuleLayout()}}) {
        std::map<std::string, uint32_t> sizes;
        std::map<std::string, std::vector<LayoutRow>> fields;
        for (const LayoutRow& r : rows) {
            if (r.Field[0] == '\0') {
                sizes[r.Record] = r.Size;
            } else {
                fields[r.Record].push_back(r);
            }
        }
        for (auto& [record, list] : fields) {
            ASSERT_TRUE(sizes.count(record)) << side << ": " << record << " has no size row";
            std::sort(list.begin(), list.end(),
                      [](const LayoutRow& a, const LayoutRow& b) { return a.Offset < b.Offset; });
            uint32_t end = 0;
            for (const LayoutRow& f : list) {
                EXPECT_EQ(f.Offset, end) << side << ": " << record << "." << f.Field
                                         << (f.Offset > end ? " leaves a gap before it"
                                                            : " overlaps the field before it");
                end = f.Offset + f.Size;
            }
            EXPECT_EQ(end, sizes[record]) << side << ": " << record << ": fields end at " << end
                                          << ", the record is " << sizes[record] << " bytes";
        }
        for (const auto& [record, size] : sizes) {
            EXPECT_TRUE(fields.count(record)) << side << ": " << record << " lists no field";
        }
    }
}

TEST(PackageValues, EveryValueAgreesWithTheModule) {
    std::map<std::string, uint64_t> module;
    for (const ValueRow& v : ModuleValues()) {
        module[v.Name] = v.Value;
    }
    ASSERT_EQ(PackageValuesCCount, module.size());
    for (uint32_t i = 0; i < PackageValuesCCount; ++i) {
        const ValueRow& v = PackageValuesC[i];
        ASSERT_TRUE(module.count(v.Name)) << v.Name;
        EXPECT_EQ(v.Value, module[v.Name]) << v.Name << " (C, module)";
    }
}

TEST(PackageGuids, EveryGuidAgreesWithTheModule) {
    const std::vector<GuidRow> module = ModuleGuids();
    ASSERT_EQ(PackageGuidsCCount, module.size());
    for (uint32_t i = 0; i < PackageGuidsCCount; ++i) {
        const GuidRow& c = PackageGuidsC[i];
        EXPECT_STREQ(c.Name, module[i].Name);
        EXPECT_EQ(0, std::memcmp(&c.Guid, &module[i].Guid, sizeof(c.Guid))) << c.Name;
    }
}

} // namespace
