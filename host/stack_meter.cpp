#include "host/stack_meter.h"

#include <ucontext.h>

#include <cstring>

namespace host {

namespace {

constexpr uint8_t kPaint = 0xC5;

// The context switch passes no arguments portably, so the call in progress is
// kept here for the trampoline; one measurement runs at a time.
struct Run {
    const std::function<void()>* call;
    ucontext_t caller;
    ucontext_t callee;
    uintptr_t entry_sp;
};
Run* g_run = nullptr;

} // namespace

StackMeter::StackMeter(size_t size) : stack_(new uint8_t[size]), size_(size) {}

StackMeter::~StackMeter() {
    delete[] stack_;
}

void StackMeter::Trampoline() {
    uint8_t marker = 0;
    g_run->entry_sp = reinterpret_cast<uintptr_t>(&marker);
    (*g_run->call)();
    // Returning resumes uc_link, the caller.
}

size_t StackMeter::Measure(const std::function<void()>& call) {
    std::memset(stack_, kPaint, size_);
    Run run{&call, {}, {}, 0};
    g_run = &run;
    getcontext(&run.callee);
    run.callee.uc_stack.ss_sp = stack_;
    run.callee.uc_stack.ss_size = size_;
    run.callee.uc_link = &run.caller;
    makecontext(&run.callee, &StackMeter::Trampoline, 0);
    swapcontext(&run.caller, &run.callee);
    g_run = nullptr;

    // The stack grows down: the lowest changed byte is the deepest point.
    size_t lowest = 0;
    while (lowest < size_ && stack_[lowest] == kPaint) {
        ++lowest;
    }
    uintptr_t deepest = reinterpret_cast<uintptr_t>(stack_) + lowest;
    return deepest < run.entry_sp ? run.entry_sp - deepest : 0;
}

} // namespace host
