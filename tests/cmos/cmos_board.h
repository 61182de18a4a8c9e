// A board for the CMOS tests: the emulator with its RTC CMOS and the
// published CMOS HOBs, plus helpers for the HOBs other modules leave and for
// reading the port accesses back from the access log.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "host/boot.h"

namespace cmos_test {

// A port access as the log holds it.
struct Port {
    bool write;
    uint32_t port;
    uint32_t value;
    bool operator==(const Port&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Port& p) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s %02X %02X", p.write ? "out" : "in", p.port, p.value);
    return os << buf;
}

inline Port Out(uint32_t port, uint32_t value) {
    return {true, port, value};
}
inline Port In(uint32_t port, uint32_t value) {
    return {false, port, value};
}

class CmosBoard : public ::testing::Test {
  protected:
    void SetUp() override { CmosPublishHobs(services()); }

    PEI_SERVICES services() { return emu.services(); }
    host::CmosRtc& cmos() { return emu.cmos(); }
    host::PeiFoundation& foundation() { return emu.foundation(); }

    const CMOS_FIELD* Row(uint32_t id) {
        return CmosFindField(services(), id, &PLATFORM_SETTING_GUID);
    }

    // A CMOS_REQUEST HOB as another module leaves it.
    CMOS_REQUEST* AddRequest(const CMOS_BANK* bank_override, uint32_t request) {
        CMOS_REQUEST r{};
        r.BankOverride = uint32_t(uintptr_t(bank_override));
        r.Request = request;
        return static_cast<CMOS_REQUEST*>(foundation().AddGuidHob(
            CMOS_REQUEST_GUID, {reinterpret_cast<const uint8_t*>(&r), sizeof r}));
    }
    // A CMOS_PRESERVE HOB naming a preserve list.
    void AddPreserve(const CMOS_PRESERVE_ENTRY* list) {
        CMOS_PRESERVE p{};
        p.List = uint32_t(uintptr_t(list));
        foundation().AddGuidHob(CMOS_PRESERVE_GUID,
                                {reinterpret_cast<const uint8_t*>(&p), sizeof p});
    }
    // A CMOS_MAP HOB of another module.
    void AddMap(const EFI_GUID& ns, const CMOS_FIELD* rows) {
        CMOS_MAP m{};
        m.Namespace = ns;
        m.Rows = uint64_t(uintptr_t(rows));
        foundation().AddGuidHob(CMOS_MAP_GUID, {reinterpret_cast<const uint8_t*>(&m), sizeof m});
    }

    // Port accesses logged since the last ClearLog.
    std::vector<Port> Ports() {
        std::vector<Port> out;
        for (const host::Access& a : emu.platform().log()) {
            if (a.kind == host::AccessKind::IoRead || a.kind == host::AccessKind::IoWrite) {
                out.push_back({a.kind == host::AccessKind::IoWrite, a.address, a.value});
            }
        }
        return out;
    }
    std::vector<Port> PortWrites() {
        std::vector<Port> out;
        for (const Port& p : Ports()) {
            if (p.write) {
                out.push_back(p);
            }
        }
        return out;
    }
    void ClearLog() { emu.platform().ClearLog(); }

    host::Emulator emu;
};

} // namespace cmos_test
