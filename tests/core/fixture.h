// A machine with the chip's register blocks declared and the core test program loaded, and what
// it reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "chip/blocks.h"
#include "core/machine.h"

namespace sim::test {

// NVIC and SCB register addresses used by the tests
inline constexpr std::uint32_t kIser0 = 0xE000E100, kIspr0 = 0xE000E200, kIcpr0 = 0xE000E280, kIabr0 = 0xE000E300;
inline constexpr std::uint32_t kIpr0 = 0xE000E400, kStir = 0xE000EF00;
inline constexpr std::uint32_t kIcsr = 0xE000ED04, kAircr = 0xE000ED0C, kShpr3 = 0xE000ED20, kShcsr = 0xE000ED24;
inline constexpr std::uint32_t kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C, kBfar = 0xE000ED38, kCpuid = 0xE000ED00;
inline constexpr std::uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;

// Declares the chip's register blocks on the machine's bus, as the chip does.
inline void declare_chip_blocks(Machine& machine) {
  for (const auto& b : chip::register_blocks()) machine.declare_block(std::string(b.name), b.base, b.size);
}

// Starts SysTick on the core clock with its interrupt: one tick per millisecond at 216 MHz.
inline void start_ms_tick_at_216mhz(Machine& machine) {
  machine.write32(kSystRvr, 215999);
  machine.write32(kSystCvr, 0);
  machine.write32(kSystCsr, 7);  // ENABLE, TICKINT, CLKSOURCE = core clock
}

class CoreTest : public ::testing::Test {
 protected:
  explicit CoreTest(const char* program = CORE_TEST_ELF) : image(ElfImage::load(program)) {
    declare_chip_blocks(machine);
    machine.on_report = [this](const std::string& m) { reports.push_back(m); };
    machine.on_access = [this](const BusAccess& a) { accesses.push_back(a); };
    machine.load(image);
    machine.reset();
  }

  ~CoreTest() override {
    if (HasFailure())
      for (const auto& r : reports) std::printf("report: %s\n", r.c_str());
  }

  std::uint32_t sym(const char* name) const {
    const auto s = image.symbol(name);
    if (!s) throw std::runtime_error(std::string("no symbol ") + name);
    return s->value & ~1u;
  }
  // Calls a function of the test program; fails the test if it does not return.
  std::uint32_t call(const char* name, std::vector<std::uint32_t> args = {}, Time budget = 10 * kMs) {
    const auto r = machine.call(sym(name), args, machine.now() + budget);
    if (!r) ADD_FAILURE() << name << " did not return";
    return r.value_or(0xDEADBEEF);
  }
  std::vector<std::uint32_t> log() {
    const std::uint32_t n = machine.read32(sym("log_pos"));
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < n && i < 64; ++i) v.push_back(machine.read32(sym("log") + 4 * i));
    return v;
  }
  // Parks the thread on the idle loop.
  void park() { machine.set_reg(Reg::PC, sym("idle")); }
  void run_for(Time t) { machine.run_until(machine.now() + t); }

  Scheduler scheduler;
  Machine machine{scheduler};
  ElfImage image;
  std::vector<std::string> reports;
  std::vector<BusAccess> accesses;
};

}  // namespace sim::test
