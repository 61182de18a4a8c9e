/*
 * Builds the JSON report of one boot from the board's state and the facts recorded during the
 * boot, and prints that JSON as text. BootReport is the entry point. It makes the calls the input
 * asks for, decodes the HOB list, and lists PPIs and notifications. It then judges the CMOS check
 * inside a ToolLook, summarises the chipset and status codes, and finally reads settings through
 * SETTING_PPI while a ReadWatch records what each read touched. The printers (PrintBoot,
 * PrintHobs) read only this JSON, so every key the printers look up must match a key the JSON side
 * writes.
 */
#include "report.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>

#include "foundation/guids.h"
#include "hob_decode.h"
#include "names.h"
#include "chipset/platform_status.h"
#include "chipset/pmc.h"
#include "cmos/cmos.h"
#include "settings/setting_context.h"
#include "settings/setting_ppi.h"
#include "host/read_watch.h"

namespace peisim {

namespace {

// A null GUID pointer shows as "(null)" and is never dereferenced.
std::string Label(const EFI_GUID* g) {
    return g ? GuidLabel(*g) : "(null)";
}

// When the descriptor has no GUID, "guid" and "name" are empty strings. The interface pointer is
// narrowed to 32 bits before AddressText, so a pointer inside the loaded image is shown relative
// to the image base.
Json PpiJson(const EFI_PEI_PPI_DESCRIPTOR* d, const char* by) {
    return {{"by", by},
            {"flags", Hex32(d->Flags)},
            {"guid", d->Guid ? GuidText(*d->Guid) : ""},
            {"name", d->Guid ? GuidName(*d->Guid) : ""},
            {"interface", AddressText(uint32_t(reinterpret_cast<uintptr_t>(d->Ppi)))}};
}

// Makes one call into the module after the boot. The inputs of the call are recorded before it
// runs, so a row for a missing interface still shows what was asked, with "error" in place of
// "status".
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
        // The buffer holds at least one byte, so data() points at real storage even when the call
        // asks for size 0; the size passed to the PPI is still call.size.
        std::vector<uint8_t> buffer(call.size ? call.size : 1, 0);
        uint32_t size = call.size;
        EFI_STATUS st = ppi->ReadSetting(services, call.id, &call.guid, &size, buffer.data());
        out["status"] = StatusJson(st);
        // Records whatever the PPI left in size, whether the call succeeded or failed.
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
        // Empty data is passed as nullptr with length 0, not as the data pointer of an empty
        // vector.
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
        // GPIO calls go through the registration the board kept; both the registration and the
        // interface it holds must exist.
        host::GpioRegistration* reg = board.gpio_registration();
        if (!reg || !reg->interface()) {
            out["error"] = "no GPIO interface was handed over on this board";
            break;
        }
        EFI_STATUS st;
        if (call.kind == Call::Kind::GpioGet) {
            uint8_t level = 0xEE; // GpioGet leaves it alone on failure
            st = reg->Get(call.group, call.pad, &level);
            // levelOut is written only on success, so the sentinel value never reaches the report.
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

// The sums of every checksum range of a bank table over a CMOS image (the
// board has one RTC CMOS; banks on other ports cannot be judged here): a
// fact about the bytes the boot began with, shown beside what the check did.
bool ChecksumsValid(const CMOS_BANK* banks, const host::CmosRtc::Bytes& cmos, uint32_t* ranges) {
    *ranges = 0;
    bool valid = true;
    // The bank table ends at the first bank with null Ranges, and each range list ends at the
    // first range whose First or Last is zero.
    for (const CMOS_BANK* b = banks; b && b->Ranges; ++b) {
        for (const CMOS_RANGE* r = b->Ranges; r->First != 0 && r->Last != 0; ++r) {
            ++*ranges;
            uint16_t sum = 0;
            // The sum is 16 bits and wraps, and every index is masked to 0..0x7F. Example: bytes
            // 0xFF, 0xFF and 0x03 sum to 0x0201, which must equal the high byte at SumHighIndex
            // followed by the low byte at SumLowIndex.
            for (uint32_t i = r->First; i <= r->Last; ++i)
                sum = uint16_t(sum + cmos[i & 0x7F]);
            uint16_t stored =
                uint16_t(cmos[r->SumHighIndex & 0x7F] << 8 | cmos[r->SumLowIndex & 0x7F]);
            if (sum != stored)
                valid = false;
        }
    }
    // The result is true only if every range matches. With a null bank table, or no ranges, it
    // stays true and ranges is 0.
    return valid;
}

// The Request word of CMOS_REQUEST data, when the data hold one.
std::optional<uint32_t> RequestOf(const std::vector<uint8_t>& data) {
    // The data must reach the end of the Request field; shorter or empty data, such as an absent
    // HOB, yields nullopt.
    if (data.size() < offsetof(CMOS_REQUEST, Request) + sizeof(uint32_t))
        return std::nullopt;
    uint32_t request = 0;
    std::memcpy(&request, data.data() + offsetof(CMOS_REQUEST, Request), sizeof request);
    return request;
}

// The value of a CMOS map row in a CMOS image.
uint8_t FieldIn(const CMOS_FIELD* row, const host::CmosRtc::Bytes& cmos) {
    // Masks the byte, then shifts it down by the mask's lowest set bit: mask 0x30 over byte 0x25
    // gives 0x20 >> 4 = 2. ORing in 0x100 keeps the ctz argument non-zero, so a zero mask shifts
    // by 8 and yields 0.
    return uint8_t((cmos[row->Index & 0x7F] & row->Mask) >> __builtin_ctz(row->Mask | 0x100u));
}

std::string StateText(uint8_t state) {
    std::string text = "state " + Hex8(state);
    switch (state) {
    case CMOS_STATE_TRUSTED:
        return text + " (CMOS_STATE_TRUSTED)";
    case CMOS_STATE_TRUSTED_ALT:
        return text + " (CMOS_STATE_TRUSTED_ALT)";
    case CMOS_STATE_DEFAULTS:
        return text + " (CMOS_STATE_DEFAULTS)";
    default:
        return text;
    }
}

// What the CMOS check did, from what the board recorded during the boot:
// the bytes before and after, the data-port writes, the power-management
// status the module's CmosIntact read, the CMOS_REQUEST HOB before and
// after, and the defaults mode the module left in SETTING_CONTEXT. Nothing
// is decided again here: a boot that took a branch the bytes alone would
// not explain is reported as it went.
std::string WhatTheCheckDid(host::Board& board, const host::BootFacts& facts,
                            const CMOS_FIELD* state_row, std::optional<bool> intact,
                            bool status_ppi, std::optional<uint8_t> defaults_mode) {
    PEI_SERVICES services = board.foundation().services();
    std::string what;
    std::optional<uint32_t> before = RequestOf(facts.cmos_request_before);
    std::optional<uint32_t> after = RequestOf(facts.cmos_request_after);
    // A request that changed during the boot is noted first, as a prefix to whichever outcome
    // follows.
    if (before && after && *before != *after) {
        what = "request " + std::to_string(*before) + " dropped (setting " +
               std::to_string(SETTING_ID_CMOS_REQUEST_ENABLE) + " absent); ";
    }
    // When the after-HOB is missing, the request counts as 0. That matches neither request code,
    // so the state-based branches below decide the outcome.
    uint32_t request = after.value_or(0);
    // Any data-port write at all counts, whatever byte it targets.
    bool written = !facts.cmos_writes.empty();
    uint8_t state_before = 0, state_after = 0;
    if (state_row) {
        state_before = FieldIn(state_row, facts.cmos_before);
        state_after = FieldIn(state_row, facts.cmos_after);
    }
    if (request == CMOS_REQUEST_ACCEPT) {
        return what + (written ? "request 1 (accept): checksums recomputed"
                               : "request 1 (accept): no byte written, CMOS left as it is");
    }
    if (request == CMOS_REQUEST_RESTORE_BACKUP) {
        if (!written)
            return what + "request 2 (restore backup) on trusted CMOS: nothing to do";
        // The rows of the CMOS maps, other than the state, that were written.
        uint32_t rows = 0, restored = 0;
        CMOS_ROW_WALK walk;
        walk.Map = nullptr;
        // A null Map starts the walk at the first map; CmosNextRow returns null when the maps run
        // out.
        while (const CMOS_FIELD* row = CmosNextRow(services, &walk)) {
            ++rows;
            if (row == state_row || (state_row && row->Index == state_row->Index))
                continue;
            for (const auto& w : facts.cmos_writes) {
                if (w.first == (row->Index & 0x7F)) {
                    ++restored;
                    break;
                }
            }
        }
        std::string backup = "backup setting " + std::to_string(SETTING_ID_CMOS_BACKUP);
        return what + "request 2 (restore backup): " +
               (restored ? backup + " written back (" + std::to_string(restored) + " of " +
                               std::to_string(rows) + " CMOS map rows besides the state), "
                         : backup + " not written back: fields kept, ") +
               "state " + Hex8(state_after);
    }
    // Why CmosIntact holds what it does: the PPI is missing, the status byte was never read
    // (intact is nullopt), or it was read and gave this answer.
    std::string asked = !status_ppi ? "PLATFORM_STATUS_PPI not installed"
                        : !intact   ? "CmosIntact not asked"
                        : *intact   ? "CmosIntact answered TRUE"
                                    : "CmosIntact answered FALSE";
    // Defaults count as restored only when bytes were written and the state row ends at
    // CMOS_STATE_DEFAULTS. The reason depends on CmosIntact: never asked with the PPI present
    // points at the checksums; answered FALSE gives that answer; otherwise the earlier state is
    // blamed.
    if (written && state_row && state_after == CMOS_STATE_DEFAULTS) {
        std::string why = status_ppi && !intact ? "checksums do not hold (CmosIntact not asked)"
                          : intact && !*intact
                              ? asked
                              : StateText(state_before) + " is not trusted (" + asked + ")";
        return what + why + ": defaults restored, " + StateText(state_after);
    }
    // With nothing written, the defaults mode the module left tells the story: 0 is normal mode
    // and 1 is defaults kept.
    if (!written && defaults_mode && *defaults_mode == 0) {
        return what + StateText(state_before) + " is trusted: normal mode";
    }
    if (!written && defaults_mode && *defaults_mode == 1) {
        return what + StateText(state_before) + ": defaults mode kept, CMOS not touched";
    }
    if (!written) {
        // No defaults mode to tell (no SETTING_CONTEXT, say): what was left.
        return what + "CMOS not touched, " + StateText(state_before) + " kept (" + asked + ")";
    }
    // Any other combination reports the write count and the state change without explaining it
    // further.
    return what + std::to_string(facts.cmos_writes.size()) + " CMOS data-port writes, " +
           StateText(state_before) + " -> " + StateText(state_after) + " (" + asked + ")";
}

// The CMOS check: what it found (state, checksums, CmosIntact, request),
// what it did, and the bytes that changed; all from what the boot recorded.
Json CmosJson(host::Board& board, const host::BootFacts& facts) {
    host::PeiFoundation& f = board.foundation();
    PEI_SERVICES services = f.services();
    Json out = Json::object();
    const CMOS_BANK* banks = CmosGetBanks(services);
    const CMOS_FIELD* state_row =
        CmosFindField(services, SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID);
    // Without a state row, both states read as CMOS_STATE_TRUSTED, and stateRow=false in the
    // output marks them as assumed.
    uint8_t before = CMOS_STATE_TRUSTED, after = CMOS_STATE_TRUSTED;
    if (state_row) {
        before = FieldIn(state_row, facts.cmos_before);
        after = FieldIn(state_row, facts.cmos_after);
    }
    uint32_t ranges = 0;
    // The checksums are judged on the bytes the boot began with, not on those it left.
    bool sums = ChecksumsValid(banks, facts.cmos_before, &ranges);
    // CmosIntact as the module's check got it: the first read of the
    // power-management status byte during the boot (PLATFORM_STATUS_PPI's
    // CmosIntact reads it; without the PPI the check takes TRUE).
    bool status_ppi = false;
    // The PPI counts as installed only if some descriptor with its GUID has a non-null interface.
    for (const EFI_PEI_PPI_DESCRIPTOR* d : f.FindPpis(PLATFORM_STATUS_PPI_GUID))
        status_ppi = status_ppi || d->Ppi != nullptr;
    std::optional<bool> intact;
    Json intact_json = nullptr;
    std::string intact_source;
    if (!status_ppi) {
        intact = true;
        intact_json = true;
        intact_source = "PLATFORM_STATUS_PPI not installed";
    } else if (!facts.pmc_status_reads.empty()) {
        uint8_t status = facts.pmc_status_reads.front();
        intact = (status & PMC_STATUS_CMOS_LOST) == 0;
        intact_json = *intact;
        intact_source = "power-management status " + Hex8(status) + " read during the boot" +
                        (*intact ? "" : " (PMC_STATUS_CMOS_LOST)");
    } else {
        intact_source = "not asked during the boot";
    }
    Json pmc_reads = Json::array();
    for (uint8_t v : facts.pmc_status_reads)
        pmc_reads.push_back(Hex8(v));
    // The request an earlier module left, and what is left of it.
    Json request = nullptr;
    // A request is reported only if the before-HOB holds one; if the after-HOB lost it, "after"
    // shows 0.
    if (std::optional<uint32_t> r = RequestOf(facts.cmos_request_before)) {
        request = {{"before", *r}, {"after", RequestOf(facts.cmos_request_after).value_or(0)}};
    }
    std::span<const uint8_t> ctx = f.FirstGuidHobData(SETTING_CONTEXT_GUID);
    Json defaults_mode = nullptr;
    std::optional<uint8_t> mode;
    // The defaults mode is read only when the HOB data covers a whole SETTING_CONTEXT; otherwise
    // it stays null.
    if (ctx.size() >= sizeof(SETTING_CONTEXT)) {
        mode = reinterpret_cast<const SETTING_CONTEXT*>(ctx.data())->DefaultsMode;
        defaults_mode = *mode;
    }
    bool follow_up = false;
    // Set if any registered notification is the CMOS follow-up, as host::IsCmosFollowUp judges it
    // against the loaded image.
    for (const auto& n : f.notifications()) {
        if (host::IsCmosFollowUp(n.descriptor, board.emulator().image()))
            follow_up = true;
    }

    out["stateBefore"] = Hex8(before);
    out["stateAfter"] = Hex8(after);
    out["stateRow"] = state_row != nullptr;
    out["bankTable"] = banks != nullptr;
    out["checksumRanges"] = ranges;
    out["checksumsValid"] = sums;
    out["cmosIntact"] = intact_json;
    out["cmosIntactFrom"] = intact_source;
    out["pmStatusReads"] = pmc_reads;
    out["request"] = request;
    out["defaultsMode"] = defaults_mode;
    out["followUpRegistered"] = follow_up;
    // With no bank table the outcome is not analysed, and "why" says so.
    out["why"] = banks ? WhatTheCheckDid(board, facts, state_row, intact, status_ppi, mode)
                       : "no bank table in force: nothing checked";
    out["dataPortWrites"] = facts.cmos_writes.size();
    Json changed = Json::array();
    // Lists each index whose byte differs, e.g. byte 0x0E going from 0x00 to 0x10 gives one entry
    // with both values in hex.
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
    // Three cases: the interface was handed over, the registration was installed but kept no
    // interface, or it was not installed.
    out["gpioRegistration"] =
        reg ? (reg->interface() ? "interface handed over" : "installed, no interface kept")
            : "not installed";
    // Counts the PPI as present if any descriptor has its GUID, whatever its interface.
    out["gpioReady"] = !board.foundation().FindPpis(GPIO_READY_PPI_GUID).empty();
    out["p2sbHiddenAfter"] = c.hidden();
    Json hides = Json::array();
    for (uint8_t v : c.hide_writes()) {
        hides.push_back(v);
    }
    out["hideControlWrites"] = hides;
    // Only the counts of private and stray accesses are reported, not their contents.
    out["privateAccesses"] = c.private_log().size();
    out["strayAccesses"] = c.strays().size();
    return out;
}

// Returns an empty name for any value other than the two CMOS codes.
const char* CodeName(uint32_t value) {
    switch (value) {
    case CODE_CMOS_NOT_INTACT:
        return "CODE_CMOS_NOT_INTACT";
    case CODE_CMOS_DEFAULTS:
        return "CODE_CMOS_DEFAULTS";
    default:
        return "";
    }
}

Json StatusCodesJson(host::Board& board) {
    Json out = Json::array();
    for (const auto& r : board.progress_code().reports()) {
        // Type names cover types 1 to 3; any other type gets an empty name.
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

// What a read's answer was taken from, as the access log shows it: the
// source the module read last before it answered (a key the module finds
// nowhere is "none"). Port reads are the CMOS (the module's only ports are
// its CMOS banks'); watched memory reads are the store in flash (either view
// of it), the defaults database and the pending records.
enum SourceTag : uint32_t { kStoreBytes = 1, kDefaultsBytes, kPendingBytes };

// The data of every GUID HOB of a name, read from the list as it stands (the
// report's own look makes no service call and leaves nothing in the log).
std::vector<void*> GuidHobsNamed(host::PeiFoundation& f, const HOB_NAME& name) {
    // Walks from the list head until a null pointer or the end HOB, keeping the data of each HOB
    // whose name matches.
    std::vector<void*> out;
    for (HOB_POINTER h = f.hob_list(); h != nullptr && !HobIsEnd(h); h = HobNext(h)) {
        if (HobHasName(h, &name))
            out.push_back(GuidHobData(h));
    }
    return out;
}

// Builds the memory ranges a ReadWatch tags while a setting is read. Each range carries a
// SourceTag, which later shows up as the value of a logged memory read inside that range.
std::vector<host::WatchedRange> SourceRanges(host::Board& board) {
    std::vector<host::WatchedRange> ranges;
    host::PeiFoundation& f = board.foundation();
    for (void* data : GuidHobsNamed(f, PENDING_SETTING_HOB)) {
        // The whole record: the walk to a key reads every record's key, but
        // only a record that decides is read again (its size, its value)
        // after the walk.
        const auto* rec = static_cast<const PENDING_SETTING*>(data);
        // The length is the record header plus the room PendingRoom gives it.
        ranges.push_back(
            {uint32_t(uintptr_t(rec)), uint32_t(sizeof *rec) + PendingRoom(rec), kPendingBytes});
    }
    // Every context: a read that misses the first one makes another.
    for (void* data : GuidHobsNamed(f, SETTING_CONTEXT_HOB)) {
        const auto* context = static_cast<const SETTING_CONTEXT*>(data);
        for (const STORE_DESCRIPTOR* store : {&context->Store, &context->AuxStore}) {
            // Stores with no region, or not lying wholly inside the board's flash, are not
            // watched.
            if (store->Region == 0 || !board.flash().Contains(store->Region, store->Size)) {
                continue;
            }
            // The host build reads the window's own bytes; the shipped image
            // reads them at their real addresses.
            ranges.push_back({store->Region, store->Size, kStoreBytes});
            // The same store, watched again at the host pointer where the flash bytes live.
            ranges.push_back(
                {uint32_t(uintptr_t(board.flash().At(store->Region))), store->Size, kStoreBytes});
        }
        // The watched span runs from the defaults header to the end of its data. If that end is
        // not past the header's start, nothing is added.
        if (SettingContextHasDefaults(context)) {
            const DEFAULTS_VIEW& view = context->Defaults;
            const uint32_t start = uint32_t(uintptr_t(view.Header));
            const uint32_t end = uint32_t(uintptr_t(view.Data)) + view.Header->DataSize;
            if (end > start) {
                ranges.push_back({start, end - start, kDefaultsBytes});
            }
        }
    }
    return ranges;
}

// The last port or memory read after the mark wins; accesses of any other kind leave the source
// unchanged.
std::string RecordedSource(const std::vector<host::Access>& log, size_t from) {
    std::string source = "none";
    for (size_t i = from; i < log.size(); ++i) {
        const host::Access& a = log[i];
        if (a.kind == host::AccessKind::IoRead) {
            source = "CMOS";
        } else if (a.kind == host::AccessKind::MemoryRead) {
            // Any memory-read tag other than store or defaults is taken as pending.
            source = a.value == kStoreBytes      ? "store"
                     : a.value == kDefaultsBytes ? "defaults"
                                                 : "pending";
        }
    }
    return source;
}

} // namespace

Json SettingsJson(host::Board& board, const std::vector<SettingKey>& keys) {
    Json out = Json::array();
    PEI_SERVICES services = board.foundation().services();
    auto* ppi = static_cast<const SETTING_PPI*>(board.SettingPpiInterface());
    // Without the PPI, no setting can be read and the list is empty.
    if (!ppi)
        return out;
    for (const SettingKey& key : keys) {
        // Every key gets a fresh zeroed buffer of CMOS_BACKUP_MAX bytes, and size carries that
        // capacity into the call.
        std::vector<uint8_t> buffer(CMOS_BACKUP_MAX, 0);
        uint32_t size = uint32_t(buffer.size());
        // Marks the end of the access log before the read, so RecordedSource looks only at this
        // read's accesses.
        const size_t mark = board.platform().log().size();
        EFI_STATUS st;
        {
            // The ranges are rebuilt for each key because earlier reads can add HOBs. The watch is
            // scoped to this one read.
            host::ReadWatch watch(board.platform(), SourceRanges(board));
            st = ppi->ReadSetting(services, key.id, &key.guid, &size, buffer.data());
        }
        Json row = {
            {"id", Hex32(key.id)}, {"guid", GuidLabel(key.guid)}, {"status", StatusJson(st)}};
        if (!EfiError(st)) {
            row["size"] = size;
            row["value"] = HexBytes(buffer.data(), size < buffer.size() ? size : buffer.size());
        }
        // A key that was not found is "none" whatever the log shows.
        row["source"] = st == EFI_NOT_FOUND ? "none" : RecordedSource(board.platform().log(), mark);
        out.push_back(row);
    }
    return out;
}

Json StatusJson(EFI_STATUS status) {
    return {{"value", status}, {"name", StatusName(status)}};
}

// The listed ids are read under PLATFORM_SETTING_GUID, and the defaults-mode setting comes last
// under its own GUID.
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
        // A call with boot 0 runs after every boot; otherwise it runs only after the boot with
        // that number. Calls run before the HOB list is captured, so any HOBs they add appear in
        // it.
        if (c.boot == 0 || c.boot == boot_number)
            calls.push_back(CallJson(board, c));
    }

    // HOB list, decoded from its bytes; HOBs before the entry came from the
    // Foundation and earlier modules.
    std::vector<uint8_t> bytes = HobListBytes(f.hob_list());
    // The caller may ask for the raw bytes as well; a null pointer skips the copy.
    if (hob_list) {
        *hob_list = bytes;
    }
    Json hobs = DecodeHobList(bytes.data(), bytes.size(), "HOB list");
    Json trace = Json::array();
    for (size_t i = 0; i < hobs.size(); ++i) {
        // The first earlier_hobs entries were in the list before the entry; the rest are the
        // module's.
        hobs[i]["by"] = i < facts.earlier_hobs ? "earlier" : "module";
        // Trace records from every decoded TRACE_LOG HOB that carries Records are gathered in list
        // order.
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

    {
        // The CMOS lines name rows and banks through the module's lookups;
        // those calls are the report's, not the boot's.
        host::PeiFoundation::ToolLook look(f);
        boot["cmos"] = CmosJson(board, facts);
    }
    boot["statusCodes"] = StatusCodesJson(board);
    boot["chipset"] = ChipsetJson(board);

    boot["calls"] = calls;
    // Settings are read last, so the reads and the HOBs they may add come after everything else
    // this report shows.
    boot["settings"] = SettingsJson(board, input.settings);
    return boot;
}

// ---------------------------------------------------------------- text ----

namespace {

// Strings print without quotes; every other value prints as its JSON text.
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
        // Starts a new line when the line plus two spaces plus the item would pass 96 columns. An
        // item longer than that still goes out alone on its own line.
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
                // An array element whose fields fit on one line is printed after key[i]; otherwise
                // its fields go on the following lines, two spaces deeper.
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

// Always leaves at least one space after s, even when s is as wide as the column or wider.
std::string Pad(const std::string& s, size_t width) {
    return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Expects the "name" key that StatusJson writes.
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
                    // Prints the tag without its first two characters.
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
        // The "by" column is blank for HOBs that carry no "by" key.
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
    // When cmosIntact is null, only its source text is printed; otherwise TRUE or FALSE is printed
    // followed by the source.
    out << "  found    state " << Scalar(cmos["stateBefore"])
        << (cmos["stateRow"].get<bool>() ? "" : " (no state row)") << "  checksums "
        << (cmos["checksumsValid"].get<bool>() ? "valid" : "BAD") << " ("
        << cmos["checksumRanges"].get<uint32_t>() << " ranges)  CmosIntact "
        << (cmos["cmosIntact"].is_null()
                ? Scalar(cmos["cmosIntactFrom"])
                : std::string(cmos["cmosIntact"].get<bool>() ? "TRUE" : "FALSE") + " (" +
                      Scalar(cmos["cmosIntactFrom"]) + ")")
        << "  request ";
    if (cmos["request"].is_null()) {
        out << "none";
    } else {
        out << cmos["request"]["before"].get<uint32_t>();
        // "now" is printed only when the request changed during the boot.
        if (cmos["request"]["before"] != cmos["request"]["after"]) {
            out << " (now " << cmos["request"]["after"].get<uint32_t>() << ")";
        }
    }
    out << "\n  outcome  " << Scalar(cmos["why"]) << "\n";
    // A defaults mode of 1 prints as defaults mode and any other number as normal mode; null means
    // there was no setting context.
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
        // Six changed bytes per line, each hex value printed without its first two characters.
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
            // Prints every field except call and status in JSON order, then the status last.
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
        // Keeps the text before the first space: the name for a known GUID, or the braced text
        // otherwise.
        guid = guid.substr(0, guid.find(' '));
        out << "  " << Pad(Scalar(r["id"]), 12) << Pad(guid, 24) << Pad(Scalar(r["source"]), 10)
            << Pad(StatusText(r["status"]), 22) << (r.contains("value") ? Scalar(r["value"]) : "")
            << "\n";
    }
}

} // namespace peisim
