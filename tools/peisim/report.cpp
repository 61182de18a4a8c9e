#include "report.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "foundation/guids.h"
#include "hob_decode.h"
#include "names.h"
#include "chipset/platform_status.h"
#include "cmos/cmos.h"
#include "settings/setting_context.h"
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
            {"interface", AddressText(uint32_t(reinterpret_cast<uintptr_t>(d->Ppi)))}};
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
        host::GpioRegistration* reg = board.gpio_registration();
        if (!reg || !reg->interface()) {
            out["error"] = "no GPIO interface was handed over on this board";
            break;
        }
        EFI_STATUS st;
        if (call.kind == Call::Kind::GpioGet) {
            uint8_t level = 0xEE; // GpioGet leaves it alone on failure
            st = reg->Get(call.group, call.pad, &level);
            if (!EfiError(st))
                out["levelOut"] = level;
        } else {
            st = reg->Set(call.group, call.pad, call.level);
        }
        out["status"] = StatusJson(st);
        break;
    }
    return out;
}

bool Trusted(uint8_t state) {
    return state == 0xA5 || state == 0x55;
}

// The sums of every checksum range of a bank table over a CMOS image (the
// board has one RTC CMOS; banks on other ports cannot be judged here).
bool ChecksumsValid(const CMOS_BANK* banks, const host::CmosRtc::Bytes& cmos, uint32_t* ranges) {
    *ranges = 0;
    bool valid = true;
    for (const CMOS_BANK* b = banks; b && b->Ranges; ++b) {
        for (const CMOS_RANGE* r = b->Ranges; r->First != 0 && r->Last != 0; ++r) {
            ++*ranges;
            uint16_t sum = 0;
            for (uint32_t i = r->First; i <= r->Last; ++i)
                sum = uint16_t(sum + cmos[i & 0x7F]);
            uint16_t stored =
                uint16_t(cmos[r->SumHighIndex & 0x7F] << 8 | cmos[r->SumLowIndex & 0x7F]);
            if (sum != stored)
                valid = false;
        }
    }
    return valid;
}

const uint8_t* FirstHobData(host::PeiFoundation& f, const EFI_GUID& name, size_t* size) {
    std::vector<uint8_t*> found = f.FindGuidHobs(name);
    if (found.empty())
        return nullptr;
    auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(found.front() - GUID_HOB_HEADER_SIZE);
    *size = h->HobLength - GUID_HOB_HEADER_SIZE;
    return found.front();
}

// What restoring the backup made of it, as the check's restore judges it:
// the backup setting read with room for 256 bytes must hold one byte per row
// of all CMOS maps. Read again after the boot through SETTING_PPI.
std::string BackupOutcome(host::Board& board) {
    PEI_SERVICES services = board.foundation().services();
    auto* ppi = static_cast<const SETTING_PPI*>(board.SettingPpiInterface());
    if (!ppi)
        return "backup setting 1438 written back if readable, state 0xA5";
    std::vector<uint8_t> backup(CMOS_BACKUP_MAX);
    uint32_t size = uint32_t(backup.size());
    EFI_STATUS st = ppi->ReadSetting(services, SETTING_ID_CMOS_BACKUP, &PLATFORM_SETTING_GUID,
                                     &size, backup.data());
    if (EfiError(st))
        return "backup setting 1438 not read (" + StatusName(st) + "): fields kept, state 0xA5";
    uint32_t rows = 0;
    CMOS_ROW_WALK walk;
    walk.Map = nullptr;
    while (CmosNextRow(services, &walk) != nullptr)
        ++rows;
    if (rows != size) {
        return "backup setting 1438 is " + std::to_string(size) + " bytes for " +
               std::to_string(rows) + " CMOS map rows: fields kept, state 0xA5";
    }
    return "backup setting 1438 written back, state 0xA5";
}

// The CMOS check: what it found (state, checksums, CmosIntact, request),
// what it did and why, and the bytes that changed.
Json CmosJson(host::Board& board, const host::BootFacts& facts) {
    host::PeiFoundation& f = board.foundation();
    PEI_SERVICES services = f.services();
    Json out = Json::object();
    const CMOS_BANK* banks = CmosGetBanks(services);
    const CMOS_FIELD* state_row =
        CmosFindField(services, SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID);
    uint8_t before = 0xA5, after = 0xA5;
    if (state_row) {
        before = uint8_t((facts.cmos_before[state_row->Index & 0x7F] & state_row->Mask) >>
                         __builtin_ctz(state_row->Mask | 0x100u));
        after = uint8_t((facts.cmos_after[state_row->Index & 0x7F] & state_row->Mask) >>
                        __builtin_ctz(state_row->Mask | 0x100u));
    }
    uint32_t ranges = 0;
    bool sums = ChecksumsValid(banks, facts.cmos_before, &ranges);
    // CmosIntact as the module asked it: through PLATFORM_STATUS_PPI when
    // installed (the status byte is the board's and does not change).
    bool intact = true;
    std::string intact_source = "PLATFORM_STATUS_PPI not installed";
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> status_ppi = f.FindPpis(PLATFORM_STATUS_PPI_GUID);
    if (!status_ppi.empty() && status_ppi.front()->Ppi) {
        auto* ppi = static_cast<const PLATFORM_STATUS_PPI*>(status_ppi.front()->Ppi);
        intact = ppi->CmosIntact(services) != FALSE;
        intact_source = "PLATFORM_STATUS_PPI";
    }
    // The request an earlier module left, and what is left of it.
    Json request = nullptr;
    uint32_t request_before = 0, request_after = 0;
    bool has_request = false;
    for (const host::EarlierHob& h : board.earlier_hobs) {
        if (std::memcmp(&h.name, &CMOS_REQUEST_GUID, sizeof(EFI_GUID)) == 0 &&
            h.data.size() >= 20) {
            std::memcpy(&request_before, &h.data[16], 4);
            has_request = true;
            break;
        }
    }
    size_t req_size = 0;
    if (const uint8_t* req = FirstHobData(f, CMOS_REQUEST_GUID, &req_size); req && req_size >= 20) {
        std::memcpy(&request_after, req + 16, 4);
    }
    if (has_request)
        request = {{"before", request_before}, {"after", request_after}};

    size_t ctx_size = 0;
    const uint8_t* ctx = FirstHobData(f, SETTING_CONTEXT_GUID, &ctx_size);
    Json defaults_mode = nullptr;
    if (ctx && ctx_size >= sizeof(SETTING_CONTEXT)) {
        defaults_mode = reinterpret_cast<const SETTING_CONTEXT*>(ctx)->DefaultsMode;
    }
    bool follow_up = false;
    for (const auto& n : f.notifications()) {
        if (host::IsCmosFollowUp(n.descriptor, board.emulator().image()))
            follow_up = true;
    }

    // Why, in the terms of the check's decision table.
    std::string why;
    auto state_text = [](uint8_t s) { return "state " + Hex8(s); };
    uint32_t req = has_request ? request_after : 0;
    if (!banks) {
        why = "no bank table in force: nothing checked";
    } else if (has_request && request_before != request_after) {
        why = "request " + std::to_string(request_before) + " dropped (setting 1869 absent); ";
    }
    if (banks) {
        if (req == 1) {
            why += sums ? "request 1 (accept): checksums valid, CMOS left as it is"
                        : "request 1 (accept): checksums recomputed";
        } else if (req == 2) {
            why += (sums && intact && Trusted(before))
                       ? "request 2 (restore backup) on trusted CMOS: nothing to do"
                       : "request 2 (restore backup): " + BackupOutcome(board);
        } else if (!sums) {
            why += "checksums do not match: defaults restored, state 0x5A";
        } else if (!intact) {
            why += "CmosIntact is FALSE: defaults restored, state 0x5A";
        } else if (Trusted(before)) {
            why += state_text(before) + " is trusted: normal mode";
        } else if (before == 0x5A) {
            why += "state 0x5A (defaults): defaults mode kept, CMOS not touched";
        } else {
            why += state_text(before) + " is not trusted: defaults restored, state 0x5A";
        }
    }

    out["stateBefore"] = Hex8(before);
    out["stateAfter"] = Hex8(after);
    out["stateRow"] = state_row != nullptr;
    out["bankTable"] = banks != nullptr;
    out["checksumRanges"] = ranges;
    out["checksumsValid"] = sums;
    out["cmosIntact"] = intact;
    out["cmosIntactFrom"] = intact_source;
    out["request"] = request;
    out["defaultsMode"] = defaults_mode;
    out["followUpRegistered"] = follow_up;
    out["why"] = why;
    out["dataPortWrites"] = facts.cmos_data_writes;
    Json changed = Json::array();
    for (size_t i = 0; i < facts.cmos_before.size(); ++i) {
        if (facts.cmos_before[i] != facts.cmos_after[i]) {
            changed.push_back({{"index", Hex8(uint32_t(i))},
                               {"before", Hex8(facts.cmos_before[i])},
                               {"after", Hex8(facts.cmos_after[i])}});
        }
    }
    out["changed"] = changed;
    return out;
}

// The GPIO hand-over and what the chipset saw during the boot.
Json ChipsetJson(host::Board& board) {
    host::Chipset& c = board.chipset();
    Json out = Json::object();
    host::GpioRegistration* reg = board.gpio_registration();
    out["gpioRegistration"] =
        reg ? (reg->interface() ? "interface handed over" : "installed, no interface kept")
            : "not installed";
    out["gpioReady"] = !board.foundation().FindPpis(GPIO_READY_PPI_GUID).empty();
    out["p2sbHiddenAfter"] = c.hidden();
    Json hides = Json::array();
    for (uint8_t v : c.hide_writes()) {
        hides.push_back(v);
    }
    out["hideControlWrites"] = hides;
    out["privateAccesses"] = c.private_log().size();
    out["strayAccesses"] = c.strays().size();
    return out;
}

const char* CodeName(uint32_t value) {
    switch (value) {
    case 0x92009803u:
        return "CODE_CMOS_NOT_INTACT";
    case 0x92009802u:
        return "CODE_CMOS_DEFAULTS";
    default:
        return "";
    }
}

Json StatusCodesJson(host::Board& board) {
    Json out = Json::array();
    for (const auto& r : board.progress_code().reports()) {
        out.push_back({{"type", r.type},
                       {"typeName", r.type == 1   ? "EFI_PROGRESS_CODE"
                                    : r.type == 2 ? "EFI_ERROR_CODE"
                                    : r.type == 3 ? "EFI_DEBUG_CODE"
                                                  : ""},
                       {"value", Hex32(r.value)},
                       {"name", CodeName(r.value)},
                       {"instance", r.instance}});
    }
    return out;
}

// Where ReadSetting takes a key's value from, in its order of precedence.
std::string SourceOf(PEI_SERVICES services, const SettingKey& key) {
    if (CmosFindField(services, key.id, &key.guid))
        return "CMOS";
    if (PendingFind(services, key.id, &key.guid))
        return "pending";
    SETTING_CONTEXT* context = SettingContextGet(services);
    if (!context)
        return "none";
    std::vector<uint8_t> buffer(CMOS_BACKUP_MAX);
    uint32_t size = uint32_t(buffer.size());
    bool in_defaults = SettingContextHasDefaults(context) &&
                       DefaultsFindById(&context->Defaults, key.id, &key.guid, &size,
                                        buffer.data()) == EFI_SUCCESS;
    if (in_defaults && context->DefaultsMode == 1)
        return "defaults";
    size = 0;
    bool in_store = SettingContextHasStore(context) &&
                    StoreGetValue(context, nullptr, key.id, &key.guid, nullptr, &size, nullptr,
                                  nullptr) == EFI_BUFFER_TOO_SMALL;
    if (in_store)
        return "store";
    return in_defaults ? "defaults" : "none";
}

Json SettingsJson(host::Board& board, const std::vector<SettingKey>& keys) {
    Json out = Json::array();
    PEI_SERVICES services = board.foundation().services();
    auto* ppi = static_cast<const SETTING_PPI*>(board.SettingPpiInterface());
    if (!ppi)
        return out;
    for (const SettingKey& key : keys) {
        // The source is judged first: a read of a cached id leaves a record.
        std::string source = SourceOf(services, key);
        std::vector<uint8_t> buffer(CMOS_BACKUP_MAX, 0);
        uint32_t size = uint32_t(buffer.size());
        EFI_STATUS st = ppi->ReadSetting(services, key.id, &key.guid, &size, buffer.data());
        Json row = {
            {"id", Hex32(key.id)}, {"guid", GuidLabel(key.guid)}, {"status", StatusJson(st)}};
        if (!EfiError(st)) {
            row["size"] = size;
            row["value"] = HexBytes(buffer.data(), size < buffer.size() ? size : buffer.size());
            row["source"] = source;
        } else {
            row["source"] = EfiError(st) && st == EFI_NOT_FOUND ? "none" : source;
        }
        out.push_back(row);
    }
    return out;
}

} // namespace

Json StatusJson(EFI_STATUS status) {
    return {{"value", status}, {"name", StatusName(status)}};
}

std::vector<SettingKey> DefaultSettingKeys() {
    std::vector<SettingKey> keys;
    // CMOS-backed, the settings of the CMOS check, stored ones of several
    // kinds (packed booleans, superseded and deleted records), defaults only.
    for (uint32_t id :
         {2u,     1195u,  1197u,  1199u,   120u,    9434u,   121u,   377u,   80u,    1438u,  1869u,
          0x420u, 0x430u, 0x501u, 0x1010u, 0x1011u, 0x1012u, 0x6DCu, 0x711u, 0x712u, 0x26AEu}) {
        keys.push_back({id, PLATFORM_SETTING_GUID});
    }
    keys.push_back({SETTING_ID_DEFAULTS_MODE, DEFAULTS_MODE_GUID});
    return keys;
}

Json BootReport(host::Board& board, const host::BootFacts& facts, int boot_number,
                const ReportInput& input, std::vector<uint8_t>* hob_list) {
    host::PeiFoundation& f = board.foundation();
    Json boot = Json::object();
    boot["boot"] = boot_number;
    boot["entryStatus"] = StatusJson(facts.entry_status);
    Json calls = Json::array();
    for (const Call& c : input.calls) {
        if (c.boot == 0 || c.boot == boot_number)
            calls.push_back(CallJson(board, c));
    }

    // HOB list, decoded from its bytes; HOBs before the entry came from the
    // Foundation and earlier modules.
    std::vector<uint8_t> bytes = HobListBytes(f.hob_list());
    if (hob_list) {
        *hob_list = bytes;
    }
    Json hobs = DecodeHobList(bytes.data(), bytes.size(), "HOB list");
    Json trace = Json::array();
    for (size_t i = 0; i < hobs.size(); ++i) {
        hobs[i]["by"] = i < facts.earlier_hobs ? "earlier" : "module";
        if (hobs[i].value("name", "") == "TRACE_LOG" && hobs[i].contains("fields") &&
            hobs[i]["fields"].contains("Records")) {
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

    boot["cmos"] = CmosJson(board, facts);
    boot["statusCodes"] = StatusCodesJson(board);
    boot["chipset"] = ChipsetJson(board);

    boot["calls"] = calls;
    boot["settings"] = SettingsJson(board, input.settings);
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

void PrintHobs(const Json& hobs, std::ostream& out) {
    out << "HOB list (" << hobs.size() << " HOBs, in list order)\n";
    out << "  " << Pad("offset", 12) << Pad("by", 9) << Pad("type", 20) << Pad("length", 8)
        << "name\n";
    for (const Json& h : hobs) {
        std::string name;
        if (h.contains("guid")) {
            name = "{" + h["guid"].get<std::string>() + "}";
            if (!h["name"].get<std::string>().empty())
                name = h["name"].get<std::string>() + " " + name;
        }
        out << "  " << Pad(Scalar(h["offset"]), 12)
            << Pad(h.contains("by") ? Scalar(h["by"]) : "", 9) << Pad(Scalar(h["typeName"]), 20)
            << Pad(std::to_string(h["length"].get<int>()), 8) << name << "\n";
        if (!h.contains("fields"))
            continue;
        // A TRACE_LOG HOB too short for UsedBytes decodes as {truncated}.
        if (h.value("name", "") == "TRACE_LOG" && h["fields"].contains("UsedBytes")) {
            out << "      UsedBytes " << Scalar(h["fields"]["UsedBytes"]) << "  records "
                << h["fields"]["Records"].size() << "\n";
        } else {
            PrintFields(h["fields"], out, "      ");
        }
    }
}

void PrintBoot(const Json& boot, std::ostream& out) {
    out << "ModuleEntry returned " << StatusText(boot["entryStatus"]) << "\n\n";
    PrintTrace(boot["trace"], out);

    out << "\n";
    PrintHobs(boot["hobs"], out);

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

    const Json& cmos = boot["cmos"];
    out << "\nCMOS check\n";
    out << "  found    state " << Scalar(cmos["stateBefore"])
        << (cmos["stateRow"].get<bool>() ? "" : " (no state row)") << "  checksums "
        << (cmos["checksumsValid"].get<bool>() ? "valid" : "BAD") << " ("
        << cmos["checksumRanges"].get<uint32_t>() << " ranges)  CmosIntact "
        << (cmos["cmosIntact"].get<bool>() ? "TRUE" : "FALSE") << " ("
        << Scalar(cmos["cmosIntactFrom"]) << ")  request ";
    if (cmos["request"].is_null()) {
        out << "none";
    } else {
        out << cmos["request"]["before"].get<uint32_t>();
        if (cmos["request"]["before"] != cmos["request"]["after"]) {
            out << " (now " << cmos["request"]["after"].get<uint32_t>() << ")";
        }
    }
    out << "\n  outcome  " << Scalar(cmos["why"]) << "\n";
    out << "  result   state " << Scalar(cmos["stateAfter"]) << "  "
        << (cmos["defaultsMode"].is_null()         ? "no setting context"
            : cmos["defaultsMode"].get<int>() == 1 ? "defaults mode"
                                                   : "normal mode")
        << "  follow-up "
        << (cmos["followUpRegistered"].get<bool>() ? "registered" : "not registered")
        << "  CMOS data writes " << cmos["dataPortWrites"].get<size_t>() << "\n";
    const Json& changed = cmos["changed"];
    out << "  bytes changed (" << changed.size() << ")";
    for (size_t i = 0; i < changed.size(); ++i) {
        out << (i % 6 == 0 ? "\n   " : "") << "  [" << Scalar(changed[i]["index"]).substr(2) << "] "
            << Scalar(changed[i]["before"]).substr(2) << "->"
            << Scalar(changed[i]["after"]).substr(2);
    }
    out << "\n";

    const Json& chip = boot["chipset"];
    out << "\nChipset\n  GPIO_REGISTRATION_PPI " << Scalar(chip["gpioRegistration"])
        << "  GPIO_READY_PPI " << (chip["gpioReady"].get<bool>() ? "installed" : "not installed")
        << "  P2SB " << (chip["p2sbHiddenAfter"].get<bool>() ? "hidden" : "visible")
        << " after the boot\n  private register accesses " << chip["privateAccesses"].get<size_t>()
        << "  hide-control writes " << chip["hideControlWrites"].size() << "  stray accesses "
        << chip["strayAccesses"].get<size_t>() << "\n";

    const Json& codes = boot["statusCodes"];
    out << "\nStatus codes reported (" << codes.size() << ")\n";
    for (const Json& c : codes) {
        out << "  type " << c["type"].get<uint32_t>() << " " << Pad(Scalar(c["typeName"]), 16)
            << Scalar(c["value"]) << "  " << Scalar(c["name"]) << "\n";
    }

    if (boot.contains("calls") && !boot["calls"].empty()) {
        out << "\nCalls after the entry\n";
        for (const Json& c : boot["calls"]) {
            out << "  " << Scalar(c["call"]);
            for (auto it = c.begin(); it != c.end(); ++it) {
                if (it.key() == "call" || it.key() == "status")
                    continue;
                out << "  " << it.key() << " " << Scalar(it.value());
            }
            if (c.contains("status")) {
                out << "  -> " << StatusText(c["status"]);
            }
            out << "\n";
        }
    }

    const Json& settings = boot["settings"];
    out << "\nSettings read through SETTING_PPI after the boot (" << settings.size() << ")\n";
    out << "  " << Pad("id", 12) << Pad("guid", 24) << Pad("source", 10) << Pad("status", 22)
        << "value\n";
    for (const Json& r : settings) {
        std::string guid = Scalar(r["guid"]);
        guid = guid.substr(0, guid.find(' '));
        out << "  " << Pad(Scalar(r["id"]), 12) << Pad(guid, 24) << Pad(Scalar(r["source"]), 10)
            << Pad(StatusText(r["status"]), 22) << (r.contains("value") ? Scalar(r["value"]) : "")
            << "\n";
    }
}

} // namespace peisim
