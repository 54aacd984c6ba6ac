// Speed of the core (not a test): a HAL_Delay-like spin on a RAM tick counter with a 1 ms
// SysTick at 216 MHz, and a spin on a peripheral status flag that an event raises; each with
// skipping ahead on and off, and the first with a write watchpoint on a word it never touches
// (the price of the engine hooks a watchpoint needs), and a critical section in a loop (cpsid,
// cpsie). Prints simulated seconds per wall second and emulated MIPS.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "core/machine.h"

namespace {

using namespace sim;

// A status register whose flag an event raises.
class Flag : public Peripheral {
 public:
  std::string_view name() const override { return "FLAG"; }
  std::uint32_t read(std::uint32_t) override { return value; }
  void write(std::uint32_t, std::uint32_t v, std::uint32_t mask) override { value = merge(value, v, mask); }
  std::uint32_t value = 0;
};

struct Result {
  double simulated_s, wall_s;
  std::uint64_t instructions, skipped;
};

Result run(bool skip, bool flag_spin, Time duration, bool watch = false, bool critical_section = false) {
  Scheduler scheduler;
  Machine machine(scheduler);
  Flag flag;
  machine.map(0x40004400, 0x400, flag);  // where USART2 would be
  const auto image = ElfImage::load(CORE_TEST_ELF);
  machine.load(image);
  machine.reset();
  machine.core_clock().set(216'000'000);
  machine.skip_ahead = skip;
  if (watch) machine.add_watchpoint(image.symbol("watched")->value, 4, WatchKind::Write);
  machine.write32(0xE000E014, 215999);  // SysTick: 1 ms at 216 MHz
  machine.write32(0xE000E018, 0);
  machine.write32(0xE000E010, 7);
  if (flag_spin) {
    machine.set_reg(Reg::PC, image.symbol("wait_flag")->value & ~1u);
    machine.set_reg(Reg::R0, 0x40004400);
    machine.set_reg(Reg::R1, 0x80);
    scheduler.at(duration - kMs, [&] { flag.value = 0x80; });
  } else if (critical_section) {
    machine.set_reg(Reg::PC, image.symbol("mask_loop")->value & ~1u);
    machine.set_reg(Reg::R0, 0xFFFFFFFF);
  } else {
    machine.set_reg(Reg::PC, image.symbol("delay")->value & ~1u);
    machine.set_reg(Reg::R0, 0xFFFFFFFF);
  }
  machine.set_reg(Reg::LR, image.symbol("idle")->value | 1);
  const auto start = std::chrono::steady_clock::now();
  machine.run_until(duration);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(machine.now()) / kS, wall, machine.instructions(), machine.skipped_instructions()};
}

}  // namespace

// bench_core [critical]: all the loops, or only the critical section's
int main(int argc, char** argv) {
  const bool only_critical = argc > 1 && std::string_view(argv[1]) == "critical";
  std::printf("%-28s %-6s %8s %8s %10s %10s %14s\n", "loop", "skip", "sim s", "wall s", "sim/wall", "MIPS",
              "MIPS (w/ skip)");
  for (const bool flag_spin : {false, true}) {
    if (only_critical) break;
    for (const bool skip : {false, true}) {
      const Time duration = skip ? 20 * kS : 2 * kS;
      const Result r = run(skip, flag_spin, duration);
      const double executed = static_cast<double>(r.instructions - r.skipped);
      std::printf("%-28s %-6s %8.3f %8.3f %10.1f %10.1f %14.1f\n",
                  flag_spin ? "flag spin (peripheral)" : "delay spin (1 ms SysTick)", skip ? "on" : "off",
                  r.simulated_s, r.wall_s, r.simulated_s / r.wall_s, executed / r.wall_s / 1e6,
                  static_cast<double>(r.instructions) / r.wall_s / 1e6);
    }
  }
  if (!only_critical) {
    const Result r = run(false, false, 2 * kS, true);
    std::printf("%-28s %-6s %8.3f %8.3f %10.1f %10.1f\n", "delay spin, watchpoint set", "off", r.simulated_s, r.wall_s,
                r.simulated_s / r.wall_s, static_cast<double>(r.instructions) / r.wall_s / 1e6);
  }
  const Result c = run(false, false, 2 * kS, false, true);
  std::printf("%-28s %-6s %8.3f %8.3f %10.1f %10.1f\n", "cpsid/cpsie loop (1 ms tick)", "off", c.simulated_s, c.wall_s,
              c.simulated_s / c.wall_s, static_cast<double>(c.instructions) / c.wall_s / 1e6);
  return 0;
}
