// The report of one boot: what the emulated Foundation recorded (trace, HOB
// list, PPIs, notifications), the calls made after the entry, and the text
// form a firmware engineer reads. The JSON form holds everything the text
// shows; the text is printed from it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/board.h"
#include "input.h"

namespace peisim {

// A call made through the module's interfaces after the entry.
struct Call {
    enum class Kind { ReadSetting, WriteSetting, GpioGet, GpioSet } kind;
    uint32_t id = 0;
    EFI_GUID guid{};
    uint32_t size = 0;         // ReadSetting: room in the buffer; WriteSetting: bytes written
    std::vector<uint8_t> data; // WriteSetting
    uint8_t group = 0, pad = 0, level = 0;
    int boot = 0; // made in this boot only; 0: in every boot
};

// A setting listed in the table after the boot.
struct SettingKey {
    uint32_t id;
    EFI_GUID guid;
};

// The settings the report lists when none are named.
std::vector<SettingKey> DefaultSettingKeys();

struct ReportInput {
    std::vector<Call> calls;
    std::vector<SettingKey> settings;
};

// Gathers the report of the boot just run on `board`: first the calls are
// made, in order; then the HOB list, PPIs and notifications are taken down
// (their bytes go to `hob_list` when given); last the settings table is read
// (a read of a cached id leaves a record the HOB list then does not show).
Json BootReport(host::Board& board, const host::BootFacts& facts, int boot_number,
                const ReportInput& input, std::vector<uint8_t>* hob_list = nullptr);

// The settings table: each key read through SETTING_PPI, with its status,
// value and the source the read took it from (what the access log recorded
// of the read: "CMOS", "pending", "store", "defaults", or "none" when the
// key was found nowhere).
Json SettingsJson(host::Board& board, const std::vector<SettingKey>& keys);

// The HOB list part of the text form (also for a saved list).
void PrintHobs(const Json& hobs, std::ostream& out);

// The text form of one boot's report.
void PrintBoot(const Json& boot, std::ostream& out);

Json StatusJson(EFI_STATUS status);

} // namespace peisim
