// Skipping ahead over provable spins: the same instructions, cycles, memory and trace with
// skipping on and off.
#include "fixture.h"

namespace sim::test {
namespace {

// A status register whose flag scheduled events raise and drop.
class Flag : public Peripheral {
 public:
  explicit Flag(bool stable) : stable_(stable) {}
  std::string_view name() const override { return "FLAG"; }
  std::uint32_t read(std::uint32_t offset) override { return offset == 0 ? value : 0; }
  void write(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  bool read_is_stable(std::uint32_t) const override { return stable_; }
  std::uint32_t value = 0;

 private:
  bool stable_;
};

constexpr std::uint32_t kFlagBase = 0x40004800;  // where USART3 is

struct Outcome {
  std::vector<BusAccess> trace;
  std::vector<std::uint32_t> log;
  std::uint64_t instructions, cycles, skipped;
  std::array<std::uint32_t, 16> regs;
  std::uint32_t ticks;
};

// The firmware's shape: a 1 ms SysTick at 216 MHz counting ticks, a main loop that waits
// 3 ticks, then spins on the flag, which an event raises every 4.1 ms for 300 us.
Outcome run(bool skip, bool stable_flag, Time duration) {
  Scheduler scheduler;
  Machine machine(scheduler);
  Flag flag(stable_flag);
  machine.map(kFlagBase, 0x400, flag);
  const auto image = ElfImage::load(CORE_TEST_ELF);
  machine.load(image);
  machine.reset();
  machine.skip_ahead = skip;
  machine.core_clock().set(216'000'000);
  Outcome o{};
  machine.on_access = [&](const BusAccess& a) { o.trace.push_back(a); };
  for (Time t = 4100 * kUs; t < duration; t += 4100 * kUs) {
    scheduler.at(t, [&] { flag.value = 0x80; });
    scheduler.at(t + 300 * kUs, [&] { flag.value = 0; });
  }
  const auto sym = [&](const char* n) { return image.symbol(n)->value & ~1u; };
  start_ms_tick_at_216mhz(machine);
  machine.set_reg(Reg::R0, 3);
  machine.set_reg(Reg::R1, kFlagBase);
  machine.set_reg(Reg::R2, 0x80);
  machine.set_reg(Reg::PC, sym("main_loop"));
  EXPECT_EQ(machine.run_until(duration), StopReason::TimeReached);
  const std::uint32_t n = machine.read32(sym("log_pos"));
  for (std::uint32_t i = 0; i < n && i < 64; ++i) o.log.push_back(machine.read32(sym("log") + 4 * i));
  o.instructions = machine.instructions();
  o.cycles = machine.cycles();
  o.skipped = machine.skipped_instructions();
  for (int i = 0; i < 16; ++i) o.regs[static_cast<std::size_t>(i)] = machine.reg(static_cast<Reg>(i));
  o.ticks = machine.read32(sym("ticks"));
  return o;
}

bool same_trace(const std::vector<BusAccess>& a, const std::vector<BusAccess>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].time != b[i].time || a[i].write != b[i].write || a[i].address != b[i].address ||
        a[i].value != b[i].value || a[i].width != b[i].width) {
      ADD_FAILURE() << "traces differ at access " << i << ": " << a[i].time << " vs " << b[i].time;
      return false;
    }
  return true;
}

TEST(SkipAhead, FirmwareLikeLoopGivesTheSameRunBothWays) {
  const Time duration = 60 * kMs;
  const Outcome off = run(false, true, duration);
  const Outcome on = run(true, true, duration);
  EXPECT_EQ(off.skipped, 0u);
  EXPECT_GT(on.skipped, on.instructions * 9 / 10);  // nearly all of it was skipped
  EXPECT_EQ(on.instructions, off.instructions);
  EXPECT_EQ(on.cycles, off.cycles);
  EXPECT_EQ(on.cycles, 216'000u * 60);
  EXPECT_EQ(on.ticks, off.ticks);
  EXPECT_EQ(on.regs, off.regs);
  EXPECT_EQ(on.log, off.log);
  EXPECT_FALSE(off.log.empty());
  EXPECT_GT(off.trace.size(), 10'000u);  // the flag polls
  EXPECT_TRUE(same_trace(on.trace, off.trace));
}

TEST(SkipAhead, SpinOnAnUnstableRegisterIsRunInFull) {
  const Time duration = 20 * kMs;
  const Outcome off = run(false, false, duration);
  const Outcome on = run(true, false, duration);
  EXPECT_EQ(on.instructions, off.instructions);
  EXPECT_EQ(on.log, off.log);
  EXPECT_TRUE(same_trace(on.trace, off.trace));
  // the delay still skips, the flag wait does not: every poll of the flag is executed
  std::size_t polls = 0;
  for (const auto& a : on.trace) polls += a.address == kFlagBase;
  EXPECT_GT(polls, 0u);
  EXPECT_LE(on.skipped + polls * 3, on.instructions);
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// A breakpoint inside a spin that would be skipped stops it at the same instruction.
TEST(SkipAhead, BreakpointInsideTheLoopIsNotSkippedOver) {
  std::uint64_t counts[2] = {};
  for (const bool skip : {false, true}) {
    Scheduler scheduler;
    Machine machine(scheduler);
    const auto image = ElfImage::load(CORE_TEST_ELF);
    machine.load(image);
    machine.reset();
    machine.skip_ahead = skip;
    machine.core_clock().set(216'000'000);
    start_ms_tick_at_216mhz(machine);
    machine.set_reg(Reg::R0, 100);
    machine.set_reg(Reg::PC, image.symbol("delay")->value & ~1u);
    machine.set_reg(Reg::LR, image.symbol("idle")->value | 1);
    EXPECT_EQ(machine.run_until(5 * kMs), StopReason::TimeReached);
    machine.add_breakpoint(image.symbol("get_tick")->value & ~1u);
    EXPECT_EQ(machine.run_until(10 * kMs), StopReason::Breakpoint);
    counts[skip] = machine.instructions();
  }
  EXPECT_EQ(counts[0], counts[1]);
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// How a run is cut into run_until calls, and breakpoints that are never reached, change
// nothing: every access keeps the cycle of its instruction.
TEST(Determinism, SlicingAndUnreachedBreakpointsDoNotChangeTheRun) {
  const auto run_sliced = [](Time slice, bool breakpoint) {
    Scheduler scheduler;
    Machine machine(scheduler);
    Flag flag(true);
    machine.map(kFlagBase, 0x400, flag);
    const auto image = ElfImage::load(CORE_TEST_ELF);
    machine.load(image);
    machine.reset();
    machine.core_clock().set(216'000'000);
    std::vector<BusAccess> trace;
    machine.on_access = [&](const BusAccess& a) { trace.push_back(a); };
    for (Time t = 1300 * kUs; t < 30 * kMs; t += 2100 * kUs) {
      scheduler.at(t, [&] { flag.value = 0x80; });
      scheduler.at(t + 170 * kUs, [&] { flag.value = 0; });
    }
    if (breakpoint) machine.add_breakpoint(0x080F0000);  // erased flash, never executed
    start_ms_tick_at_216mhz(machine);
    machine.set_reg(Reg::R0, 1);
    machine.set_reg(Reg::R1, kFlagBase);
    machine.set_reg(Reg::R2, 0x80);
    machine.set_reg(Reg::PC, image.symbol("main_loop")->value & ~1u);
    for (Time t = slice; t < 30 * kMs; t += slice) machine.run_until(t);
    machine.run_until(30 * kMs);
    return std::make_pair(trace, machine.instructions());
  };
  const auto whole = run_sliced(30 * kMs, false);
  for (const auto& [slice, breakpoint] :
       {std::pair{Time{30 * kMs}, true}, std::pair{Time{7 * kUs + 3}, false}, std::pair{Time{333 * kNs}, true}}) {
    const auto cut = run_sliced(slice, breakpoint);
    EXPECT_EQ(cut.second, whole.second) << "slice " << slice;
    EXPECT_TRUE(same_trace(cut.first, whole.first)) << "slice " << slice;
  }
}

}  // namespace
}  // namespace sim::test
