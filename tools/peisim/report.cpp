#include "report.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "foundation/guids.h"
#include "hob_decode.h"
#include "names.h"
#include "settings/setting_ppi.h"

namespace peisim {

namespace {

std::string Label(const EFI_GUID* g) {
    return g ? GuidLabel(*g) : "(null)";
}

Json PpiJson(const EFI_PEI_PPI_DESCRIPTOR* d, const char* by) {
    return {{"by", by},
            {"flags", Hex32(d->Flags)},
            {"guid", d->Guid ? GuidText(*d->Guid) : ""},
            {"name", d->Guid ? GuidName(*d->Guid) : ""},
            {"interface", Hex32(uint32_t(reinterpret_cast<uintptr_t>(d->Ppi)))}};
}

Json CallJson(host::Board& board, const Call& call) {
    Json out = Json::object();
    PEI_SERVICES services = board.foundation().services();
    auto* ppi = static_cast<const SETTING_PPI*>(board.SettingPpiInterface());
    switch (call.kind) {
    case Call::Kind::ReadSetting: {
        out["call"] = "ReadSetting";
        out["id"] = Hex32(call.id);
        out["guid"] = GuidLabel(call.guid);
        out["size"] = call.size;
        if (!ppi) {
            out["error"] = "SETTING_PPI is not installed";
            break;
        }
        std::vector<uint8_t> buffer(call.size ? call.size : 1, 0);
        uint32_t size = call.size;
        EFI_STATUS st = ppi->ReadSetting(services, call.id, &call.guid, &size, buffer.data());
        out["status"] = StatusJson(st);
        out["sizeOut"] = size;
        if (!EfiError(st))
            out["value"] = HexBytes(buffer.data(), size < buffer.size() ? size : buffer.size());
        break;
    }
    case Call::Kind::WriteSetting: {
        out["call"] = "WriteSetting";
        out["id"] = Hex32(call.id);
        out["guid"] = GuidLabel(call.guid);
        out["data"] = HexBytes(call.data.data(), call.data.size());
        if (!ppi) {
            out["error"] = "SETTING_PPI is not installed";
            break;
        }
        EFI_STATUS st = ppi->WriteSetting(services, call.id, &call.guid, uint32_t(call.data.size()),
                                          call.data.empty() ? nullptr : call.data.data());
        out["status"] = StatusJson(st);
        break;
    }
    case Call::Kind::GpioGet:
    case Call::Kind::GpioSet:
        out["call"] = call.kind == Call::Kind::GpioGet ? "GpioGet" : "GpioSet";
        out["group"] = call.group;
        out["pad"] = call.pad;
        if (call.kind == Call::Kind::GpioSet)
            out["level"] = call.level;
        out["error"] = "no GPIO interface was handed over on this board";
        break;
    }
    return out;
}

} // namespace

Json StatusJson(EFI_STATUS status) {
    return {{"value", status}, {"name", StatusName(status)}};
}

std::vector<SettingKey> DefaultSettingKeys() {
    std::vector<SettingKey> keys;
    for (uint32_t id : {2u, 1195u, 1197u, 1199u, 120u, 9434u, 121u, 377u})
        keys.push_back({id, PLATFORM_SETTING_GUID});
    for (uint32_t id : {80u, 1438u, 1869u, 0x420u, 0x501u, 0x1010u, 0x1011u, 0x26AEu, 0x6DCu}) {
        keys.push_back({id, PLATFORM_SETTING_GUID});
    }
    keys.push_back({SETTING_ID_DEFAULTS_MODE, DEFAULTS_MODE_GUID});
    return keys;
}

Json BootReport(host::Board& board, const host::BootFacts& facts, int boot_number,
                const ReportInput& input) {
    host::PeiFoundation& f = board.foundation();
    Json boot = Json::object();
    boot["boot"] = boot_number;
    boot["entryStatus"] = StatusJson(facts.entry_status);

    // HOB list, decoded from its bytes; HOBs before the entry came from the
    // Foundation and earlier modules.
    std::vector<uint8_t> bytes = HobListBytes(f.hob_list());
    Json hobs = DecodeHobList(bytes.data(), bytes.size(), "HOB list");
    Json trace = Json::array();
    for (size_t i = 0; i < hobs.size(); ++i) {
        hobs[i]["by"] = i < facts.earlier_hobs ? "earlier" : "module";
        if (hobs[i].value("name", "") == "TRACE_LOG" && hobs[i].contains("fields")) {
            for (const Json& r : hobs[i]["fields"]["Records"])
                trace.push_back(r);
        }
    }
    boot["trace"] = trace;
    boot["hobs"] = hobs;

    Json ppis = Json::array();
    for (const auto& p : f.ppis()) {
        ppis.push_back(PpiJson(p.descriptor, board.IsForeign(p.descriptor) ? "other" : "module"));
    }
    boot["ppis"] = ppis;
    Json notes = Json::array();
    for (const auto& n : f.notifications()) {
        notes.push_back({{"flags", Hex32(n.descriptor->Flags)},
                         {"guid", n.descriptor->Guid ? GuidText(*n.descriptor->Guid) : ""},
                         {"name", n.descriptor->Guid ? GuidName(*n.descriptor->Guid) : ""}});
    }
    boot["notifications"] = notes;
    Json runs = Json::array();
    for (const auto& r : f.notify_runs()) {
        runs.push_back({{"on", Label(r.descriptor->Guid)}, {"status", StatusJson(r.status)}});
    }
    boot["notificationsRun"] = runs;

    Json calls = Json::array();
    for (const Call& c : input.calls)
        calls.push_back(CallJson(board, c));
    boot["calls"] = calls;
    return boot;
}

// ---------------------------------------------------------------- text ----

namespace {

std::string Scalar(const Json& v) {
    if (v.is_string())
        return v.get<std::string>();
    return v.dump();
}

// "key value  key value" for the scalar fields of an object; nested objects
// as key{...}; arrays on their own lines below.
void PrintFields(const Json& fields, std::ostream& out, const std::string& indent) {
    std::string line;
    std::vector<std::pair<std::string, const Json*>> lists;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.value().is_array()) {
            lists.push_back({it.key(), &it.value()});
            continue;
        }
        std::string item;
        if (it.value().is_object()) {
            item = it.key() + " {";
            bool first = true;
            for (auto jt = it.value().begin(); jt != it.value().end(); ++jt) {
                item += (first ? "" : " ") + jt.key() + " " + Scalar(jt.value());
                first = false;
            }
            item += "}";
        } else {
            item = it.key() + " " + Scalar(it.value());
        }
        if (!line.empty() && line.size() + item.size() + 2 > 96) {
            out << indent << line << "\n";
            line.clear();
        }
        line += (line.empty() ? "" : "  ") + item;
    }
    if (!line.empty())
        out << indent << line << "\n";
    for (auto& [key, list] : lists) {
        for (size_t i = 0; i < list->size(); ++i) {
            const Json& e = (*list)[i];
            if (e.is_object()) {
                std::ostringstream inner;
                PrintFields(e, inner, "");
                std::string text = inner.str();
                if (std::count(text.begin(), text.end(), '\n') <= 1) {
                    out << indent << key << "[" << i << "]  " << text;
                } else {
                    out << indent << key << "[" << i << "]\n";
                    PrintFields(e, out, indent + "  ");
                }
            } else {
                out << indent << key << "[" << i << "] " << Scalar(e) << "\n";
            }
        }
    }
}

std::string Pad(const std::string& s, size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

std::string StatusText(const Json& st) {
    return st["name"].get<std::string>();
}

void PrintTrace(const Json& trace, std::ostream& out) {
    out << "Trace records (" << trace.size() << ")\n";
    for (size_t i = 0; i < trace.size(); ++i) {
        const Json& r = trace[i];
        out << "  " << i + 1 << ". type " << r["Type"].get<int>() << "  handle "
            << Scalar(r["Handle"]) << "  length " << r["Length"].get<uint32_t>();
        if (r.contains("Identity")) {
            const Json& id = r["Identity"];
            out << "  identity {" << Scalar(id.value("guid", Json(""))) << "}\n     ";
            if (id.contains("items")) {
                for (const Json& item : id["items"]) {
                    out << " " << Scalar(item["tag"]).substr(2);
                    if (item.contains("value") && !Scalar(item["value"]).empty())
                        out << "=" << Scalar(item["value"]);
                }
            }
        }
        out << "\n";
    }
}

} // namespace

void PrintBoot(const Json& boot, std::ostream& out) {
    out << "ModuleEntry returned " << StatusText(boot["entryStatus"]) << "\n\n";
    PrintTrace(boot["trace"], out);

    const Json& hobs = boot["hobs"];
    out << "\nHOB list (" << hobs.size() << " HOBs, in list order)\n";
    out << "  " << Pad("offset", 12) << Pad("by", 9) << Pad("type", 20) << Pad("length", 8)
        << "name\n";
    for (const Json& h : hobs) {
        std::string name =
            h.contains("guid")
                ? (h["name"].get<std::string>().empty()
                       ? "{" + h["guid"].get<std::string>() + "}"
                       : h["name"].get<std::string>() + " {" + h["guid"].get<std::string>() + "}")
                : "";
        out << "  " << Pad(Scalar(h["offset"]), 12) << Pad(Scalar(h["by"]), 9)
            << Pad(Scalar(h["typeName"]), 20) << Pad(std::to_string(h["length"].get<int>()), 8)
            << name << "\n";
        if (h.contains("fields") && h.value("name", "") != "TRACE_LOG")
            PrintFields(h["fields"], out, "      ");
        if (h.value("name", "") == "TRACE_LOG" && h.contains("fields")) {
            out << "      UsedBytes " << Scalar(h["fields"]["UsedBytes"]) << "  records "
                << h["fields"]["Records"].size() << "\n";
        }
    }

    const Json& ppis = boot["ppis"];
    out << "\nPPIs installed (" << ppis.size() << ", in order)\n";
    for (const Json& p : ppis) {
        std::string name = p["name"].get<std::string>();
        out << "  " << Pad(Scalar(p["by"]), 8) << Pad(Scalar(p["flags"]), 12)
            << (name.empty() ? "" : name + " ") << "{" << Scalar(p["guid"]) << "}\n";
    }
    const Json& notes = boot["notifications"];
    out << "\nNotifications registered (" << notes.size() << ")\n";
    for (const Json& n : notes) {
        std::string name = n["name"].get<std::string>();
        out << "  " << Pad(Scalar(n["flags"]), 12) << (name.empty() ? "" : name + " ") << "{"
            << Scalar(n["guid"]) << "}\n";
    }
    const Json& runs = boot["notificationsRun"];
    out << "\nNotifications run (" << runs.size() << ")\n";
    for (const Json& r : runs)
        out << "  on " << Scalar(r["on"]) << " -> " << StatusText(r["status"]) << "\n";

    if (boot.contains("calls") && !boot["calls"].empty()) {
        out << "\nCalls after the entry\n";
        for (const Json& c : boot["calls"]) {
            out << "  " << Scalar(c["call"]);
            for (auto it = c.begin(); it != c.end(); ++it) {
                if (it.key() == "call" || it.key() == "status")
                    continue;
                out << "  " << it.key() << " " << Scalar(it.value());
            }
            if (c.contains("status"))
                out << "  -> " << StatusText(c["status"]);
            out << "\n";
        }
    }
}

} // namespace peisim
