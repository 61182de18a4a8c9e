#ifndef _GNU_SOURCE
#define _GNU_SOURCE // REG_EAX and friends of ucontext_t
#endif
#include "host/high_memory.h"
#include "host/image_run.h"
#include "host/process_maps.h"
#include "host/qemu_restart.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace host {

namespace {

constexpr uint32_t kPage = 0x1000;

// Both lists live for the whole process (never destroyed), since images
// held by static objects unregister themselves during exit.
std::vector<const LoadedImage*>& Images() {
    static auto* images = new std::vector<const LoadedImage*>;
    return *images;
}

// Page ranges reserved without access rights for MMIO, as [first, end).
std::vector<std::pair<uint64_t, uint64_t>>& Reserved() {
    static auto* reserved = new std::vector<std::pair<uint64_t, uint64_t>>;
    return *reserved;
}

ImageRunStats g_stats;
bool g_handler_installed = false;
struct sigaction g_previous;

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

[[noreturn]] void Die(const std::string& line) {
    const std::string text = "image fault: " + line + "\n";
    ssize_t ignored = write(2, text.data(), text.size());
    (void)ignored;
    _exit(kImageFaultExit);
}

// Whether [start, start + size) of this process is mapped writable outside
// its stack. A native process's stack sits at a random place near the
// top of the space and now and then covers the word below the dummy IDT
// base the kernel gives (0xFFFF0000): that word is not free to use.
bool WritableMapping(uint32_t start, uint32_t size) {
    for (const ProcessMapping& m : ProcessMappings()) {
        if (start >= m.lo && uint64_t(start) + size <= m.hi) {
            return (m.rights & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE) && !m.stack;
        }
    }
    return false;
}

// Reserves [base, base + size) rounded out to pages: pages inside the flash
// alias lose their rights, others get a mapping without rights. False when
// an address is in use by something else.
bool IsReserved(uint64_t page) {
    for (const auto& r : Reserved()) {
        if (page >= r.first && page < r.second) {
            return true;
        }
    }
    return false;
}

bool Reserve(uint32_t base, uint32_t size, std::string& error) {
    if (size == 0) {
        return true;
    }
    const uint64_t first = base & ~uint64_t(kPage - 1);
    // The last page of the 32-bit space is never mapped: nothing to reserve.
    const uint64_t end = std::min<uint64_t>(
        (uint64_t(base) + size + kPage - 1) & ~uint64_t(kPage - 1), FlashWindow::kAliasEnd);
    Platform* p = Platform::Current();
    auto in_alias = [&](uint64_t page) {
        return p != nullptr && p->flash().alias_mapped() && p->flash().Contains(uint32_t(page));
    };
    uint64_t page = first;
    while (page < end) {
        if (IsReserved(page)) {
            page += kPage;
            continue;
        }
        if (in_alias(page)) {
            // A device decodes addresses inside the flash window: the device
            // wins, as the board's decoder gives it precedence.
            mprotect(reinterpret_cast<void*>(uintptr_t(page)), kPage, PROT_NONE);
            Reserved().emplace_back(page, page + kPage);
            page += kPage;
            continue;
        }
        uint64_t run_end = page + kPage;
        while (run_end < end && !IsReserved(run_end) && !in_alias(run_end)) {
            run_end += kPage;
        }
        void* want = reinterpret_cast<void*>(uintptr_t(page));
        const size_t len = size_t(run_end - page);
        // Device ranges stay reserved for the rest of the process.
        ReleaseHighMemory(uintptr_t(page), len);
        void* got = mmap(want, len, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED || got != want) {
            if (got != MAP_FAILED) {
                munmap(got, len);
            }
            error = "cannot reserve the device range at " + Hex32(uint32_t(page)) +
                    " for image runs: the address is in use";
            return false;
        }
        Reserved().emplace_back(page, run_end);
        page = run_end;
    }
    return true;
}

// ---- Instruction decoding ----

// gregs indices by the ModRM register number (EAX, ECX, EDX, EBX, ESP, EBP,
// ESI, EDI).
constexpr int kReg[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};

constexpr uint32_t kCF = 1u << 0, kPF = 1u << 2, kAF = 1u << 4, kZF = 1u << 6, kSF = 1u << 7,
                   kDF = 1u << 10, kOF = 1u << 11;
constexpr uint32_t kArithFlags = kCF | kPF | kAF | kZF | kSF | kOF;

struct Cpu {
    greg_t* g;
    uint32_t Get(int r) const { return uint32_t(g[kReg[r]]); }
    void Set(int r, uint32_t v) { g[kReg[r]] = greg_t(v); }
    // 8-bit registers: AL CL DL BL AH CH DH BH.
    uint32_t Get8(int r) const { return r < 4 ? Get(r) & 0xFF : (Get(r - 4) >> 8) & 0xFF; }
    void Set8(int r, uint32_t v) {
        if (r < 4) {
            Set(r, (Get(r) & ~0xFFu) | (v & 0xFF));
        } else {
            Set(r - 4, (Get(r - 4) & ~0xFF00u) | ((v & 0xFF) << 8));
        }
    }
    uint32_t GetW(int r, int width) const {
        return width == 1 ? Get8(r) : width == 2 ? Get(r) & 0xFFFF : Get(r);
    }
    void SetW(int r, int width, uint32_t v) {
        if (width == 1) {
            Set8(r, v);
        } else if (width == 2) {
            Set(r, (Get(r) & ~0xFFFFu) | (v & 0xFFFF));
        } else {
            Set(r, v);
        }
    }
};

uint32_t Mask(int width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}
uint32_t SignBit(int width) {
    return 1u << (8 * width - 1);
}

// Flags after an ALU operation (op: 0 add, 1 or, 4 and, 5 sub, 6 xor, 7 cmp;
// test is 4 without the write).
uint32_t AluFlags(int op, uint32_t a, uint32_t b, uint32_t r, int width, uint32_t eflags) {
    const uint32_t m = Mask(width);
    a &= m;
    b &= m;
    r &= m;
    uint32_t f = eflags & ~kArithFlags;
    if (r == 0) {
        f |= kZF;
    }
    if (r & SignBit(width)) {
        f |= kSF;
    }
    if (!(__builtin_popcount(r & 0xFF) & 1)) {
        f |= kPF;
    }
    if (op == 0) { // add
        if (r < a) {
            f |= kCF;
        }
        if (~(a ^ b) & (a ^ r) & SignBit(width)) {
            f |= kOF;
        }
        if ((a ^ b ^ r) & 0x10) {
            f |= kAF;
        }
    } else if (op == 5 || op == 7) { // sub, cmp
        if (a < b) {
            f |= kCF;
        }
        if ((a ^ b) & (a ^ r) & SignBit(width)) {
            f |= kOF;
        }
        if ((a ^ b ^ r) & 0x10) {
            f |= kAF;
        }
    }
    return f;
}

bool AluOp(int op, uint32_t a, uint32_t b, uint32_t& r) {
    switch (op) {
    case 0:
        r = a + b;
        return true;
    case 1:
        r = a | b;
        return true;
    case 4:
        r = a & b;
        return true;
    case 5:
    case 7:
        r = a - b;
        return true;
    case 6:
        r = a ^ b;
        return true;
    default:
        return false; // adc, sbb: not used on device memory
    }
}

// Where a faulting access goes.
enum class Target { Mmio, Flash };

struct Fault {
    Cpu cpu;
    uint32_t eip;
    uint32_t address; // si_addr
    const LoadedImage* image;
};

std::string Where(const Fault& f) {
    return "by the instruction at " + DescribeAddress(f.eip);
}

std::string BytesAt(uint32_t eip) {
    std::string s;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(eip));
    const LoadedImage* img = ImageAt(eip);
    for (int i = 0; i < 8 && img != nullptr && img->Contains(eip + i); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += (i ? " " : "") + std::string(b);
    }
    return s;
}

// Classifies an address the image touched; dies for one nothing emulates.
Target Classify(const Fault& f, uint32_t address, int width, bool write) {
    Platform* p = Platform::Current();
    if (p != nullptr && p->DecodesMmio(address)) {
        return Target::Mmio;
    }
    const char* what = write ? "write to " : "read of ";
    if (const LoadedImage* img = ImageAt(address)) {
        (void)img;
        Die(std::string(what) + DescribeAddress(address) +
            " (the image's own pages are read-only) " + Where(f));
    }
    if (p != nullptr && p->flash().Contains(address, uint64_t(width))) {
        if (write) {
            Die(std::string(what) + "flash at " + Hex32(address) + " " + Where(f));
        }
        if (p->flash().Guarded(address) || p->flash().Guarded(address + width - 1)) {
            Die(std::string(what) + "guarded flash page at " + Hex32(address) + " " + Where(f));
        }
        return Target::Flash;
    }
    Die(std::string(what) + Hex32(address) + ", which nothing on the board decodes, " + Where(f));
}

uint32_t Load(const Fault& f, uint32_t address, int width) {
    Platform* p = Platform::Current();
    if (Classify(f, address, width, false) == Target::Mmio) {
        ++g_stats.mmio_reads;
        return p->MmioRead(address, width);
    }
    ++g_stats.flash_reads;
    uint32_t v = 0;
    std::memcpy(&v, p->flash().At(address), size_t(width));
    return v;
}

void Store(const Fault& f, uint32_t address, int width, uint32_t value) {
    Classify(f, address, width, true); // dies unless MMIO
    ++g_stats.mmio_writes;
    Platform::Current()->MmioWrite(address, width, value & Mask(width));
}

struct Decoded {
    const uint8_t* p; // next byte
    int reg = 0;      // ModRM reg field
    uint32_t ea = 0;  // effective address
    bool memory = false;
};

// Decodes ModRM (and SIB and displacement) at d.p.
void ModRm(const Cpu& cpu, Decoded& d) {
    const uint8_t modrm = *d.p++;
    const int mod = modrm >> 6, rm = modrm & 7;
    d.reg = (modrm >> 3) & 7;
    if (mod == 3) {
        d.memory = false;
        return;
    }
    d.memory = true;
    uint32_t ea = 0;
    if (rm == 4) {
        const uint8_t sib = *d.p++;
        const int scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
        if (index != 4) {
            ea += cpu.Get(index) << scale;
        }
        if (base == 5 && mod == 0) {
            int32_t disp;
            std::memcpy(&disp, d.p, 4);
            d.p += 4;
            ea += uint32_t(disp);
        } else {
            ea += cpu.Get(base);
        }
    } else if (rm == 5 && mod == 0) {
        int32_t disp;
        std::memcpy(&disp, d.p, 4);
        d.p += 4;
        ea += uint32_t(disp);
    } else {
        ea += cpu.Get(rm);
    }
    if (mod == 1) {
        ea += uint32_t(int32_t(int8_t(*d.p++)));
    } else if (mod == 2) {
        int32_t disp;
        std::memcpy(&disp, d.p, 4);
        d.p += 4;
        ea += uint32_t(disp);
    }
    d.ea = ea;
}

uint32_t Imm(Decoded& d, int width) {
    uint32_t v = 0;
    std::memcpy(&v, d.p, size_t(width));
    d.p += width;
    return v;
}

[[noreturn]] void Unknown(const Fault& f, const std::string& why) {
    Die("access to " + Hex32(f.address) + " " + Where(f) + " (bytes " + BytesAt(f.eip) +
        "): " + why);
}

// A string move (movs) whose source is the last flash page: the whole
// remaining repetition is done here.
void StringMove(Fault& f, int width, bool rep) {
    Cpu& cpu = f.cpu;
    uint32_t count = rep ? cpu.Get(1) : 1;
    const bool down = (uint32_t(cpu.g[REG_EFL]) & kDF) != 0;
    uint32_t si = cpu.Get(6), di = cpu.Get(7);
    for (; count != 0; --count) {
        const uint32_t v = Load(f, si, width);
        if (ImageAt(di) != nullptr) {
            Die("string move into " + DescribeAddress(di) +
                " (the image's own pages are read-only) " + Where(f));
        }
        std::memcpy(reinterpret_cast<void*>(uintptr_t(di)), &v, size_t(width));
        si += down ? uint32_t(-width) : uint32_t(width);
        di += down ? uint32_t(-width) : uint32_t(width);
    }
    cpu.Set(6, si);
    cpu.Set(7, di);
    if (rep) {
        cpu.Set(1, 0);
    }
}

// Emulates the instruction at f.eip; returns the address of the next one.
uint32_t Emulate(Fault& f) {
    Cpu& cpu = f.cpu;
    Decoded d;
    d.p = reinterpret_cast<const uint8_t*>(uintptr_t(f.eip));
    bool opsize16 = false, rep = false;
    for (;;) {
        const uint8_t b = *d.p;
        if (b == 0x66) {
            opsize16 = true;
        } else if (b == 0xF3) {
            rep = true;
        } else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E) {
            // ES, CS, SS, DS: flat in this process.
        } else {
            break;
        }
        ++d.p;
    }
    const int wide = opsize16 ? 2 : 4;
    const uint8_t op = *d.p++;
    auto need_memory = [&]() {
        if (!d.memory) {
            Unknown(f, "the instruction has no memory operand");
        }
        // The decoded address must be the one that faulted (same page).
        if ((d.ea ^ f.address) & ~(kPage - 1)) {
            Unknown(f, "decoded address " + Hex32(d.ea) + " is not the faulting one");
        }
    };
    uint32_t eflags = uint32_t(cpu.g[REG_EFL]);

    switch (op) {
    case 0x88: // mov r/m8, r8
    case 0x89: // mov r/m, r
    {
        const int w = op == 0x88 ? 1 : wide;
        ModRm(cpu, d);
        need_memory();
        Store(f, d.ea, w, cpu.GetW(d.reg, w));
        break;
    }
    case 0x8A: // mov r8, r/m8
    case 0x8B: // mov r, r/m
    {
        const int w = op == 0x8A ? 1 : wide;
        ModRm(cpu, d);
        need_memory();
        cpu.SetW(d.reg, w, Load(f, d.ea, w));
        break;
    }
    case 0xC6: // mov r/m8, imm8
    case 0xC7: // mov r/m, imm
    {
        const int w = op == 0xC6 ? 1 : wide;
        ModRm(cpu, d);
        need_memory();
        if (d.reg != 0) {
            Unknown(f, "opcode C6/C7 with reg field other than 0");
        }
        Store(f, d.ea, w, Imm(d, w));
        break;
    }
    case 0xA0: // mov al, moffs8
    case 0xA1: // mov eax, moffs
    case 0xA2: // mov moffs8, al
    case 0xA3: // mov moffs, eax
    {
        const int w = (op & 1) ? wide : 1;
        d.ea = Imm(d, 4);
        d.memory = true;
        need_memory();
        if (op <= 0xA1) {
            cpu.SetW(0, w, Load(f, d.ea, w));
        } else {
            Store(f, d.ea, w, cpu.GetW(0, w));
        }
        break;
    }
    case 0xA4: // movs m8
    case 0xA5: // movs m16/m32
        if (f.address >> 12 != cpu.Get(6) >> 12) {
            Unknown(f, "string move whose source is not the faulting address");
        }
        StringMove(f, op == 0xA4 ? 1 : wide, rep);
        break;
    case 0x0F: {
        const uint8_t op2 = *d.p++;
        if (op2 != 0xB6 && op2 != 0xB7 && op2 != 0xBE && op2 != 0xBF) {
            Unknown(f, "two-byte opcode 0F " + std::to_string(op2) + " not emulated");
        }
        const int w = (op2 & 1) ? 2 : 1;
        ModRm(cpu, d);
        need_memory();
        uint32_t v = Load(f, d.ea, w);
        if (op2 >= 0xBE) { // movsx
            v = w == 1 ? uint32_t(int32_t(int8_t(v))) : uint32_t(int32_t(int16_t(v)));
        }
        cpu.SetW(d.reg, wide, v);
        break;
    }
    case 0x84: // test r/m8, r8
    case 0x85: // test r/m, r
    {
        const int w = op == 0x84 ? 1 : wide;
        ModRm(cpu, d);
        need_memory();
        const uint32_t a = Load(f, d.ea, w), b = cpu.GetW(d.reg, w);
        cpu.g[REG_EFL] = greg_t(AluFlags(4, a, b, a & b, w, eflags));
        break;
    }
    case 0xF6: // test r/m8, imm8
    case 0xF7: // test r/m, imm
    {
        const int w = op == 0xF6 ? 1 : wide;
        ModRm(cpu, d);
        need_memory();
        if (d.reg != 0) {
            Unknown(f, "opcode F6/F7 other than test");
        }
        const uint32_t a = Load(f, d.ea, w), b = Imm(d, w);
        cpu.g[REG_EFL] = greg_t(AluFlags(4, a, b, a & b, w, eflags));
        break;
    }
    case 0x80: // alu r/m8, imm8
    case 0x81: // alu r/m, imm
    case 0x83: // alu r/m, imm8 sign-extended
    {
        const int w = op == 0x80 ? 1 : wide;
        ModRm(cpu, d);
        need_memory();
        const int alu = d.reg;
        uint32_t b = op == 0x83 ? uint32_t(int32_t(int8_t(Imm(d, 1)))) : Imm(d, w);
        const uint32_t a = Load(f, d.ea, w);
        uint32_t r;
        if (!AluOp(alu, a, b, r)) {
            Unknown(f, "ALU operation " + std::to_string(alu) + " not emulated");
        }
        cpu.g[REG_EFL] = greg_t(AluFlags(alu, a, b, r, w, eflags));
        if (alu != 7) {
            Store(f, d.ea, w, r);
        }
        break;
    }
    default: {
        // The two-operand ALU forms 00-3B: add, or, and, sub, xor, cmp.
        const int alu = op >> 3, form = op & 7;
        if (op < 0x40 && form < 4 &&
            (alu == 0 || alu == 1 || alu == 4 || alu == 5 || alu == 6 || alu == 7)) {
            const int w = (form & 1) ? wide : 1;
            ModRm(cpu, d);
            need_memory();
            const uint32_t m = Load(f, d.ea, w), reg = cpu.GetW(d.reg, w);
            const bool to_memory = form < 2;
            const uint32_t a = to_memory ? m : reg, b = to_memory ? reg : m;
            uint32_t r;
            AluOp(alu, a, b, r);
            cpu.g[REG_EFL] = greg_t(AluFlags(alu, a, b, r, w, eflags));
            if (alu != 7) {
                if (to_memory) {
                    Store(f, d.ea, w, r);
                } else {
                    cpu.SetW(d.reg, w, r);
                }
            }
            break;
        }
        Unknown(f, "opcode not emulated");
    }
    }
    return uint32_t(uintptr_t(d.p));
}

// The fault is synchronous: raised by an instruction of the image, which
// never runs inside the host's allocator or streams, so the handler may call
// ordinary host code (the platform's log, the emulated devices).
void HandleFault(int sig, siginfo_t* info, void* context) {
    ucontext_t* uc = static_cast<ucontext_t*>(context);
    const uint32_t eip = uint32_t(uc->uc_mcontext.gregs[REG_EIP]);
    const uint32_t address = uint32_t(uintptr_t(info->si_addr));
    const LoadedImage* image = ImageAt(eip);
    if (image == nullptr) {
        if (ImageAt(address) != nullptr) {
            const std::string text = "image fault: host code at " + Hex32(eip) +
                                     " touched the image at " + DescribeAddress(address) + "\n";
            ssize_t ignored = write(2, text.data(), text.size());
            (void)ignored;
        }
        // Not ours: the previous handler (or the default action) takes the
        // fault when the instruction runs again.
        sigaction(SIGSEGV, &g_previous, nullptr);
        g_handler_installed = false;
        (void)sig;
        return;
    }
    Fault f{Cpu{uc->uc_mcontext.gregs}, eip, address, image};
    uc->uc_mcontext.gregs[REG_EIP] = greg_t(Emulate(f));
}

// The entry of the handler. It realigns the stack: the image keeps it only
// 4-byte aligned (the IA32 firmware convention) and the signal frame is
// built from there, while the handler's code assumes the i386 host's 16
// (under the sanitizers a misaligned frame misplaces its redzones).
__attribute__((force_align_arg_pointer)) void OnSegv(int sig, siginfo_t* info, void* context) {
    HandleFault(sig, info, context);
}

// The handler runs on a stack of its own, so that its frames (and those of
// the emulated devices it calls) never land in the image's stack.
bool UseSignalStack(std::string& error) {
    static void* stack = nullptr;
    constexpr size_t kSize = 1u << 20;
    if (stack == nullptr) {
        void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            error = "cannot map a signal stack for image runs";
            return false;
        }
        stack = p;
    }
    stack_t ss = {};
    ss.ss_sp = stack;
    ss.ss_size = kSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        error = "cannot install a signal stack for image runs";
        return false;
    }
    return true;
}

bool InstallHandler(std::string& error) {
    if (g_handler_installed) {
        return true;
    }
    if (!UseSignalStack(error)) {
        return false;
    }
    struct sigaction sa = {};
    sa.sa_sigaction = &OnSegv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, &g_previous) != 0) {
        error = "cannot install the fault handler for image runs";
        return false;
    }
    g_handler_installed = true;
    return true;
}

uint32_t CpuIdtBase() {
    struct __attribute__((packed)) {
        uint16_t limit;
        uint32_t base;
    } idtr;
    __asm__ volatile("sidt %0" : "=m"(idtr));
    return idtr.base;
}

bool CpuIdtUsable(uint32_t idt) {
    return idt >= 4 && WritableMapping(idt - 4, 4);
}

} // namespace

bool ImageRunsWorkHere() {
    return CpuIdtUsable(CpuIdtBase());
}

bool PrepareImageRuns(Platform& platform, std::string& error) {
    if (!InstallHandler(error)) {
        return false;
    }
    if (!platform.image_runs()) {
        const uint32_t idt = CpuIdtBase();
        if (!CpuIdtUsable(idt)) {
            // Returns only when the program is not started again.
            const std::string why = StartAgainUnderQemu();
            error = "image runs need the word below the CPU's IDT (at " + Hex32(idt - 4) +
                    ") to be writable memory of this process outside its stack; it is not (" + why +
                    ")";
            return false;
        }
        if (!platform.flash().MapAlias(error)) {
            return false;
        }
        platform.UseCpuIdt(reinterpret_cast<uint32_t*>(uintptr_t(idt - 4)));
    }
    platform.MakeCurrent();
    for (const auto& [base, size] : platform.MmioRanges()) {
        if (!Reserve(base, size, error)) {
            return false;
        }
    }
    return true;
}

void ImageRunsReserveMmio(uint32_t base, uint32_t size) {
    std::string error;
    if (!Reserve(base, size, error)) {
        Die(error);
    }
}

void ImageRunsBecameCurrent(Platform& platform) {
    std::string error;
    if (!platform.flash().alias_mapped()) {
        if (!platform.flash().MapAlias(error)) {
            Die(error);
        }
        // Device ranges inside the newly shown window lose their rights again.
        for (const auto& r : Reserved()) {
            if (platform.flash().Contains(uint32_t(r.first))) {
                mprotect(reinterpret_cast<void*>(uintptr_t(r.first)), size_t(r.second - r.first),
                         PROT_NONE);
            }
        }
    }
    if (!InstallHandler(error)) {
        Die(error);
    }
}

const LoadedImage* ImageAt(uint32_t address) {
    for (const LoadedImage* img : Images()) {
        if (img->Contains(address)) {
            return img;
        }
    }
    return nullptr;
}

std::string DescribeAddress(uint32_t address) {
    if (const LoadedImage* img = ImageAt(address)) {
        return Hex32(address) + " (" + img->Describe(address) + ")";
    }
    return Hex32(address);
}

const ImageRunStats& ImageRunCounts() {
    return g_stats;
}

void RegisterImage(const LoadedImage* image) {
    Images().push_back(image);
}

void UnregisterImage(const LoadedImage* image) {
    std::erase(Images(), image);
}

} // namespace host

#include "host/boot.h"

namespace host {

bool Emulator::UseImage(const LoadedImage* image, std::string& error) {
    if (image != nullptr && !PrepareImageRuns(platform_, error)) {
        return false;
    }
    image_ = image;
    return true;
}

} // namespace host
