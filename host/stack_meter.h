// Measures the deepest stack a call uses by running it on a stack of its own
// whose bytes are painted with a pattern beforehand: every byte found changed
// afterwards was used. The figure covers everything that ran on that stack,
// so calls into the emulated Foundation and platform count too, which makes it
// an upper bound for the module's own use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace host {

class StackMeter {
  public:
    // `size` bytes of stack for the measured call.
    explicit StackMeter(size_t size = 256 * 1024);
    ~StackMeter();
    StackMeter(const StackMeter&) = delete;
    StackMeter& operator=(const StackMeter&) = delete;

    // Runs `call` on the painted stack and returns the bytes of stack it used,
    // measured from the stack pointer at which `call` was entered.
    size_t Measure(const std::function<void()>& call);

  private:
    static void Trampoline();
    uint8_t* stack_;
    size_t size_;
};

} // namespace host
