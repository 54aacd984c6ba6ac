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

// What a program keeps over a system reset: the start-up leaves this section alone, and the
// chip's RAM keeps its content through the reset. `valid` says whether it was written before
// (a magic word that a power-on leaves random, here 0).
struct KeptOverReset {
  std::uint32_t magic;
  std::uint32_t boots;
  std::uint32_t log[32];
  std::uint32_t logged;
  static constexpr std::uint32_t kMagic = 0x4B455054;  // "KEPT"
  // Counts this boot (1 on the first) and returns the count.
  std::uint32_t boot() volatile {
    if (magic != kMagic) {
      magic = kMagic;
      boots = 0;
      logged = 0;
    }
    boots = boots + 1;
    return boots;
  }
  void keep(std::uint32_t value) volatile {
    if (logged < 32) log[logged] = value;
    logged = logged + 1;
  }
  // The kept values go to the results (at the last boot).
  void report() volatile {
    for (std::uint32_t i = 0; i < logged && i < 32; ++i) record(log[i]);
  }
};

// The program has finished: the test runs to this function.
extern "C" void done();

// A peripheral's clock on: bit `bit` of RCC enable register `enr`, read back so that the clock
// runs before the peripheral is accessed.
inline void enable_clock(std::uint32_t enr, unsigned bit) {
  reg(enr) = reg(enr) | (1u << bit);
  const std::uint32_t read_back = reg(enr);
  (void)read_back;
}

// The NVIC: enable device interrupt `irq`.
inline void nvic_enable(unsigned irq) { reg(0xE000E100 + 4 * (irq / 32)) = 1u << (irq % 32); }

}  // namespace program
