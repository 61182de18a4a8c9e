/*
 * Parses the built-in defaults database with host::ReadDefaults and prints it either as one JSON
 * document or as text tables. The JSON document is built first on both paths. For image rows the
 * text path reads that document, where the non-zero byte count already sits; for every other table
 * it reads the parsed content directly. The eight header counts are labelled by position, so
 * kCounts must follow the order of db.counts.
 */
#include "defaults_tool.h"

#include <cstdio>

#include "host/defaults_reader.h"
#include "input.h"
#include "names.h"
#include "settings/defaults_db.h"

namespace peisim {

namespace {

// Formats one 32-bit value with a printf format into a fixed buffer; snprintf truncates rather
// than overruns, and 32 bytes holds any 32-bit value in hex or decimal.
std::string Cell(const char* format, uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Pads to the width and always appends one separating space, so a value as long as the width or
// longer stays apart from the next column; for example, "size" at width 6 becomes "size" plus
// three spaces, 7 characters.
std::string PadRight(std::string s, size_t width) {
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s + " ";
}

} // namespace

int DefaultsDump(bool json, std::ostream& out) {
    host::DefaultsContent db = host::ReadDefaults(BuiltinDefaultsDb);
    static const char* const kCounts[8] = {"VariableCount", "FieldCount", "GroupCount",
                                           "IdEntryCount",  "ImageCount", "GuidCount",
                                           "NamePoolChars", "DataSize"};
    Json doc = Json::object();
    Json counts = Json::object();
    // Each count is named by its position: db.counts[i] is written under kCounts[i].
    for (int i = 0; i < 8; ++i) {
        counts[kCounts[i]] = db.counts[i];
    }
    doc["size"] = BUILTIN_DEFAULTS_DB_SIZE;
    doc["counts"] = counts;
    Json variables = Json::array();
    for (const host::DefaultsVariableInfo& v : db.variables) {
        Json fields = Json::array();
        for (const host::DefaultsFieldInfo& f : v.fields) {
            fields.push_back({{"id", Hex32(f.id)},
                              {"guid", GuidLabel(f.guid)},
                              {"offset", f.offset},
                              {"size", f.size}});
        }
        variables.push_back(
            {{"name", v.name}, {"guid", GuidLabel(v.guid)}, {"size", v.size}, {"fields", fields}});
    }
    doc["variables"] = variables;
    Json ids = Json::array();
    for (const host::DefaultsIdValue& d : db.ids) {
        ids.push_back({{"guid", GuidLabel(d.guid)},
                       {"id", Hex32(d.id)},
                       {"size", d.value.size()},
                       {"value", HexBytes(d.value.data(), d.value.size())}});
    }
    doc["ids"] = ids;
    Json images = Json::array();
    for (const host::DefaultsImageInfo& im : db.images) {
        // Counts the non-zero bytes of each image, so an image that is mostly zero shows up
        // without reading its hex.
        size_t nonzero = 0;
        for (uint8_t b : im.bytes) {
            nonzero += b != 0;
        }
        images.push_back({{"name", im.name},
                          {"guid", GuidLabel(im.guid)},
                          {"size", im.bytes.size()},
                          {"nonZeroBytes", nonzero},
                          {"bytes", HexBytes(im.bytes.data(), im.bytes.size(), "")}});
    }
    doc["images"] = images;
    // JSON output stops here; the text tables below are written only for the plain form. Both
    // forms return 0.
    if (json) {
        out << doc.dump(2) << "\n";
        return 0;
    }

    out << "Built-in defaults database, " << BUILTIN_DEFAULTS_DB_SIZE << " bytes\n  ";
    for (int i = 0; i < 8; ++i) {
        // Breaks the count line after the fourth count (i == 3), giving two rows of four.
        out << kCounts[i] << " " << db.counts[i] << (i == 3 ? "\n  " : "  ");
    }
    out << "\n\nNamed variables (" << db.variables.size() << ")\n";
    out << "  " << PadRight("name", 22) << PadRight("size", 6) << PadRight("fields", 7) << "guid\n";
    for (const host::DefaultsVariableInfo& v : db.variables) {
        out << "  " << PadRight(v.name, 22) << PadRight(std::to_string(v.size), 6)
            << PadRight(std::to_string(v.fields.size()), 7) << GuidLabel(v.guid) << "\n";
    }
    out << "\nFields (id@offset/size) by variable\n";
    for (const host::DefaultsVariableInfo& v : db.variables) {
        out << "  " << v.name << ":";
        for (size_t i = 0; i < v.fields.size(); ++i) {
            const host::DefaultsFieldInfo& f = v.fields[i];
            // Opens a new indented line every six fields; for example, the seventh field (i = 6)
            // starts the second line.
            out << (i % 6 == 0 ? "\n    " : "  ") << Cell("0x%X", f.id) << "@" << f.offset << "/"
                << f.size;
        }
        out << "\n";
    }
    out << "\nDefaults by id (" << db.ids.size() << ")\n";
    out << "  " << PadRight("id", 8) << PadRight("size", 5) << "value\n";
    // Ids keep database order. A group header is printed whenever the GUID label differs from the
    // previous row's, so a GUID that reappears after another one gets a second header.
    std::string group;
    for (const host::DefaultsIdValue& d : db.ids) {
        std::string g = GuidLabel(d.guid);
        if (g != group) {
            out << "  group " << g << "\n";
            group = g;
        }
        out << "  " << PadRight(Cell("0x%X", d.id), 8)
            << PadRight(std::to_string(d.value.size()), 5)
            << HexBytes(d.value.data(), d.value.size()) << "\n";
    }
    out << "\nImages (" << db.images.size() << ")\n";
    out << "  " << PadRight("name", 14) << PadRight("size", 6) << PadRight("non-zero", 9)
        << "guid\n";
    // Walks the JSON rows built above, so the non-zero counts are not computed a second time.
    for (const Json& im : images) {
        out << "  " << PadRight(im["name"].get<std::string>(), 14)
            << PadRight(std::to_string(im["size"].get<size_t>()), 6)
            << PadRight(std::to_string(im["nonZeroBytes"].get<size_t>()), 9)
            << im["guid"].get<std::string>() << "\n";
    }
    out << "\nGUID table (" << db.guids.size() << ")\n";
    for (size_t i = 0; i < db.guids.size(); ++i) {
        // The index column is the position in db.guids.
        out << "  " << PadRight(std::to_string(i), 3) << GuidLabel(db.guids[i]) << "\n";
    }
    return 0;
}

} // namespace peisim
