/*
 * Reads the boot's NV_STORE_LAYOUT HOB and its PENDING_SETTING HOBs from the board's HOB list,
 * hands the accepted records to StoreCommit against the board's flash through a counting wrapper,
 * and returns the outcome as JSON. PrintCommit turns that JSON into text and reads only keys
 * CommitPending writes. A report with a usable layout has "records", "status" and "flash", plus
 * the result counts when the commit succeeded. Without a usable layout the report has "skipped"
 * alone.
 */
#include "commit.h"

#include <ostream>

#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "host/store_flash.h"
#include "names.h"
#include "report.h"
#include "store_writer/store_writer.h"

namespace peisim {

namespace {

// The data size of the GUID HOB whose data starts at `data`.
uint32_t DataSizeOf(uint8_t* data) {
    // Recovers the HOB's size from the data pointer alone, so callers holding only the data
    // pointers from FindGuidHobs can still bound their reads.
    return GuidHobDataSize(GuidHobFromData(data));
}

} // namespace

Json CommitPending(host::Board& board) {
    Json out = Json::object();
    std::vector<uint8_t*> layouts = board.foundation().FindGuidHobs(NV_STORE_LAYOUT_GUID);
    // Only the first layout HOB counts. A HOB too short to hold every field before NotWritten is
    // treated as absent, because the copy below reads exactly that many bytes.
    if (layouts.empty() || DataSizeOf(layouts[0]) < offsetof(NV_STORE_LAYOUT, NotWritten)) {
        out["skipped"] = "no NV_STORE_LAYOUT HOB";
        return out;
    }
    NV_STORE_LAYOUT nv;
    // Copies exactly the prefix whose size was checked above.
    std::memcpy(&nv, layouts[0], offsetof(NV_STORE_LAYOUT, NotWritten));
    // Narrows each layout value to 32 bits for the writer, in the order store base, alternate
    // store base, store size, then the same three for the aux region.
    STORE_WRITER_LAYOUT layout{uint32_t(nv.StoreBase),  uint32_t(nv.AltStoreBase),
                               uint32_t(nv.StoreSize),  uint32_t(nv.AuxBase),
                               uint32_t(nv.AltAuxBase), uint32_t(nv.AuxSize)};
    std::vector<STORE_PENDING> entries;
    Json records = Json::array();
    for (uint8_t* data : board.foundation().FindGuidHobs(PENDING_SETTING_GUID)) {
        STORE_PENDING e;
        // Records that StorePendingFromHob rejects are left out of both the commit and the report;
        // only accepted ones are listed and written.
        if (StorePendingFromHob(data, DataSizeOf(data), STORE_NEW_KEY_ATTRIBUTES, &e)) {
            entries.push_back(e);
            Json r = {{"id", Hex32(e.Id)}, {"guid", GuidLabel(e.Guid)}};
            // A delete shows only its flag; the value bytes are reported only for records that set
            // a value.
            if (e.Delete)
                r["delete"] = true;
            else
                r["value"] = HexBytes(e.Data, e.Size);
            records.push_back(r);
        }
    }
    out["records"] = records;
    // Wrapping the board's flash counts every program and erase the writer makes, for the "flash"
    // summary at the end of the report.
    host::StoreFlash flash(board.flash());
    // The writer's working memory is sized from the layout and owned here, then passed in with its
    // size.
    std::vector<uint8_t> scratch(StoreWriterScratchSize(&layout));
    STORE_COMMIT_RESULT result;
    EFI_STATUS status =
        StoreCommit(flash.flash(), &layout, entries.data(), uint32_t(entries.size()),
                    scratch.data(), uint32_t(scratch.size()), &result);
    out["status"] = StatusJson(status);
    // Result counts are added only on success. On any other status the report still carries the
    // status and the flash counts, so a failed commit shows what it did to flash.
    if (status == EFI_SUCCESS) {
        out["written"] = result.Written;
        out["deleted"] = result.Deleted;
        out["unchanged"] = result.Unchanged;
        out["repaired"] = result.Repaired;
        out["reclaimed"] = result.Reclaimed != FALSE;
        out["region"] = Hex32(result.Region);
        out["freeBytes"] = result.FreeBytes;
    }
    const host::FlashOpCounts& c = flash.counts();
    out["flash"] = {{"programs", c.programs},
                    {"erases", c.erases},
                    {"bytesProgrammed", c.bytes_programmed},
                    {"bytesErased", c.bytes_erased}};
    return out;
}

// Expects the object CommitPending built; a "skipped" report prints one line and nothing more.
void PrintCommit(const Json& commit, std::ostream& out) {
    out << "\nCommit of the pending settings (as the later phase makes it)\n";
    if (commit.contains("skipped")) {
        out << "  skipped: " << commit["skipped"].get<std::string>() << "\n";
        return;
    }
    for (const Json& r : commit["records"]) {
        std::string guid = r["guid"].get<std::string>();
        // Prints the GUID label only up to its first space; when there is no space, find returns
        // npos and substr keeps the whole label.
        out << "  " << r["id"].get<std::string>() << " " << guid.substr(0, guid.find(' '))
            << (r.contains("delete") ? " delete" : " = " + r["value"].get<std::string>()) << "\n";
    }
    out << "  status " << commit["status"]["name"].get<std::string>();
    // The presence of "written" marks a successful commit, since CommitPending adds the counts
    // only in that case.
    if (commit.contains("written")) {
        out << ": " << commit["written"] << " written, " << commit["deleted"] << " deleted, "
            << commit["unchanged"] << " unchanged, " << commit["repaired"] << " repaired"
            << (commit["reclaimed"].get<bool>() ? ", reclaimed into " : ", region ")
            << commit["region"].get<std::string>() << ", " << commit["freeBytes"] << " bytes free";
    }
    const Json& f = commit["flash"];
    out << "\n  flash: " << f["programs"] << " page programs (" << f["bytesProgrammed"]
        << " bytes), " << f["erases"] << " block erases (" << f["bytesErased"] << " bytes)\n";
}

} // namespace peisim
