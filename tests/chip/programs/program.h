// What every chip test program stands on: register access by address, the results the test
// reads back, and the end marker the test runs to. Each program is one file with a main() and,
// when it needs them, handlers named after their vector (TIM2_IRQHandler, ...).
#pragma once

#include <cstdint>

namespace program {

inline volatile std::uint32_t& reg(std::uint32_t address) {
  return *reinterpret_cast<volatile std::uint32_t*>(address);
}
inline volatile std::uint16_t& reg16(std::uint32_t address) {
  return *reinterpret_cast<volatile std::uint16_t*>(address);
}
inline volatile std::uint8_t& reg8(std::uint32_t address) { return *reinterpret_cast<volatile std::uint8_t*>(address); }

// Values the program records for the test, in order: record(x) appends x.
inline constexpr unsigned kResultCount = 256;
extern "C" volatile std::uint32_t results[kResultCount];
extern "C" volatile std::uint32_t result_count;
inline void record(std::uint32_t value) {
  if (result_count < kResultCount) results[result_count] = value;
  result_count = result_count + 1;
}

// The program has finished: the test runs to this function.
extern "C" void done();

// The NVIC: enable device interrupt `irq`.
inline void nvic_enable(unsigned irq) { reg(0xE000E100 + 4 * (irq / 32)) = 1u << (irq % 32); }

}  // namespace program
