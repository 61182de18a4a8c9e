// Worst-case stack of the module's entry points, measured by painting: the
// call runs on a stack of its own and every byte it changed counts. The
// emulated Foundation's services and devices run on the same stack, so the
// figures are an upper bound for the module's own use. The budget is 2 KiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "chipset/gpio.h"
#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "host/board.h"
#include "host/boot.h"
#include "host/stack_meter.h"
#include "settings/setting_ppi.h"
#include "startup/startup.h"
#include "tests/settings/store_image.h"

namespace {

// Every figure must stay strictly below this, since the checks use EXPECT_LT, so a call that uses
// exactly 2048 bytes fails.
constexpr size_t kStackBudget = 2048;
// The flash address where SetUp writes the settings store image that the setting calls below read
// and change.
constexpr uint32_t kPrimaryStore = 0xFFF00000u;

#if defined(__SANITIZE_ADDRESS__)
// Both the fixture and the GPIO test skip themselves when the build defines __SANITIZE_ADDRESS__.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Only prints one row per measurement, with the name padded to 44 columns so the figures line up;
// the checks are made by the callers.
void Report(const std::string& what, size_t bytes) {
    std::printf("stack: %-44s %5zu bytes (budget %zu)\n", what.c_str(), bytes, kStackBudget);
}

// The entry point is measured alone (dispatch runs after it, off the meter).
host::StackMeter* g_meter = nullptr;
size_t g_entry_bytes = 0;
// RunModule calls this in place of ModuleEntry, so only ModuleEntry's own call lies inside Measure
// and its status is passed through unchanged. It needs g_meter set by SetUp, and each boot
// overwrites g_entry_bytes.
EFI_STATUS EFIAPI MeasuredEntry(EFI_PEI_FILE_HANDLE handle, PEI_SERVICES services) {
    EFI_STATUS st = EFI_SUCCESS;
    g_entry_bytes = g_meter->Measure([&] { st = ModuleEntry(handle, services); });
    return st;
}

class Stack : public ::testing::Test {
  protected:
    // The skip comes before g_meter is set, so a skipped test leaves the global null. The store
    // holds a 1-byte record at 0x0400 and a 4-byte record at 0x1500 (both read, and 0x0400
    // deleted, in SettingPpiMembersOnEachPath), a 13-byte CMOS backup, and the flag that enables
    // CMOS requests.
    void SetUp() override {
        if (kSanitized) {
            GTEST_SKIP() << "sanitizer frames make stack figures meaningless";
        }
        g_meter = &meter;
        emu.platform().flash().Write(
            kPrimaryStore,
            settings_test::StoreImage(0x7000)
                .Add(0x0400, PLATFORM_SETTING_GUID, {1})
                .Add(0x1500, PLATFORM_SETTING_GUID, {0xF8, 0xFF, 0xFF, 0xFF})
                .Add(SETTING_ID_CMOS_BACKUP, PLATFORM_SETTING_GUID,
                     {0xA5, 0x21, 0x22, 0x23, 0x01, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x03, 0x0C})
                .Add(SETTING_ID_CMOS_REQUEST_ENABLE, PLATFORM_SETTING_GUID, {1})
                .Bytes());
    }
    // Clearing the pointer keeps MeasuredEntry from reaching the meter of a test that has
    // finished.
    void TearDown() override { g_meter = nullptr; }

    // One boot from the given CMOS state, optionally with a request; returns
    // the entry point's stack.
    size_t Boot(uint8_t state, uint32_t request = 0) {
        // Each boot starts from all-zero CMOS with only byte 0x6F set, so the cases differ only in
        // that byte and in the request.
        emu.NewBoot();
        emu.cmos().Fill(0x00);
        emu.cmos().Set(0x6F, state);
        if (request != 0) {
            // The request HOB is added only for a nonzero request; BankOverride gets the address
            // of CmosBuiltinBanks cut to 32 bits.
            CMOS_REQUEST r{};
            r.BankOverride = uint32_t(uintptr_t(CmosBuiltinBanks));
            r.Request = request;
            emu.foundation().AddGuidHob(CMOS_REQUEST_GUID,
                                        {reinterpret_cast<const uint8_t*>(&r), sizeof r});
        }
        // Boot returns g_entry_bytes as MeasuredEntry left it during this RunModule call.
        EXPECT_EQ(emu.foundation().RunModule(&MeasuredEntry), EFI_SUCCESS);
        return g_entry_bytes;
    }

    // Lets the lambdas of a test run on the fixture's meter, the same meter MeasuredEntry uses.
    size_t Measure(const std::function<void()>& call) { return meter.Measure(call); }

    host::Emulator emu;
    host::StackMeter meter;
};

TEST_F(Stack, ModuleEntryOnEveryKindOfBoot) {
    struct Case {
        const char* name;
        uint8_t state;
        uint32_t request;
    } cases[] = {
        {"blank CMOS, defaults restored", 0x00, 0},
        {"defaults mode kept", 0x5A, 0},
        {"trusted", 0xA5, 0},
        {"backup restored on request", 0x00, CMOS_REQUEST_RESTORE_BACKUP},
    };
    for (const Case& c : cases) {
        // A result above zero shows the meter saw the call at all, so a pass on the budget check
        // means something.
        size_t bytes = Boot(c.state, c.request);
        Report(std::string("ModuleEntry, ") + c.name, bytes);
        EXPECT_GT(bytes, 0u) << c.name;
        EXPECT_LT(bytes, kStackBudget) << c.name;
    }
}

TEST_F(Stack, SettingPpiMembersOnEachPath) {
    // Each state gets a fresh boot. Within a pass the cases run in array order and depend on it:
    // "new record", "in place" and "replaced" all write id 0x0C01 one after another, and the
    // delete of 0x0400 comes after the reads of it. The statuses are not checked; only the stack
    // is.
    for (uint8_t state : {uint8_t(0xA5), uint8_t(0x5A)}) { // normal and defaults mode
        Boot(state);
        PEI_SERVICES s = emu.services();
        const EFI_GUID* g = &PLATFORM_SETTING_GUID;
        uint8_t buffer[64];
        uint32_t value = 0x01020304;
        uint8_t small = 1;
        struct Case {
            const char* name;
            std::function<void()> call;
        } cases[] = {
            {"ReadSetting, CMOS field",
             [&] {
                 // Each read resets size to the full buffer, because ReadSetting takes it by
                 // pointer and may change it.
                 uint32_t size = sizeof buffer;
                 SettingPpi.ReadSetting(s, 1195, g, &size, buffer);
             }},
            {"ReadSetting, store",
             [&] {
                 uint32_t size = sizeof buffer;
                 SettingPpi.ReadSetting(s, 0x0400, g, &size, buffer);
             }},
            {"ReadSetting, packed boolean",
             [&] {
                 uint32_t size = sizeof buffer;
                 SettingPpi.ReadSetting(s, 0x1500, g, &size, buffer);
             }},
            {"ReadSetting, miss cached (0x9042)",
             [&] {
                 uint32_t size = sizeof buffer;
                 SettingPpi.ReadSetting(s, 0x9042, g, &size, buffer);
             }},
            {"ReadSetting, defaults after a miss",
             [&] {
                 uint32_t size = sizeof buffer;
                 SettingPpi.ReadSetting(s, 0x0420, g, &size, buffer);
             }},
            {"WriteSetting, CMOS field", [&] { SettingPpi.WriteSetting(s, 1195, g, 1, &small); }},
            {"WriteSetting, new record", [&] { SettingPpi.WriteSetting(s, 0x0C01, g, 1, &small); }},
            {"WriteSetting, in place", [&] { SettingPpi.WriteSetting(s, 0x0C01, g, 1, &small); }},
            {"WriteSetting, replaced",
             [&] { SettingPpi.WriteSetting(s, 0x0C01, g, sizeof value, &value); }},
            {"WriteSetting, delete", [&] { SettingPpi.WriteSetting(s, 0x0400, g, 0, nullptr); }},
        };
        for (const Case& c : cases) {
            size_t bytes = Measure(c.call);
            // The suffix tells the second pass (state 0x5A) apart from the first in the printed
            // rows.
            Report(std::string(c.name) + (state == 0x5A ? " (defaults mode)" : ""), bytes);
            EXPECT_LT(bytes, kStackBudget) << c.name;
        }
    }
}

// This test uses no fixture, so it makes its own sanitizer check and its own meter.
TEST(StackGpio, GpioMembersOnTheDefaultBoard) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizer frames make stack figures meaningless";
    }
    host::Board board;
    host::SetUpDefaultBoard(board);
    board.Boot();
    ASSERT_NE(board.gpio_registration(), nullptr);
    const GPIO_INTERFACE* gpio = board.gpio_registration()->interface();
    ASSERT_NE(gpio, nullptr);
    host::StackMeter meter;
    struct Case {
        const char* name;
        GPIO_PAD pad;
        bool set;
    } cases[] = {
        {"GpioGet, input pad", {0, 4}, false},
        {"GpioGet, pad that does not exist", {3, 200}, false},
        {"GpioSet, output pad", {0, 1}, true},
        {"GpioSet, pad of another owner", {2, 3}, true},
    };
    for (const Case& c : cases) {
        // level is reset to 1 for each case, so every GpioSet call writes 1.
        uint8_t level = 1;
        size_t bytes = meter.Measure([&] {
            if (c.set) {
                gpio->GpioSet(&c.pad, nullptr, &level);
            } else {
                gpio->GpioGet(&c.pad, nullptr, &level);
            }
        });
        Report(c.name, bytes);
        // As in the entry test, a zero figure would mean the call was never measured.
        EXPECT_GT(bytes, 0u) << c.name;
        EXPECT_LT(bytes, kStackBudget) << c.name;
    }
}

} // namespace
