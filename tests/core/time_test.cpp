// Virtual time and the harness: instruction and cycle counts, events at their times, run_to,
// breakpoints, single steps, halting from a callback, call time-outs.
#include "fixture.h"

namespace sim::test {
namespace {

using Harness = CoreTest;

// Drives the simulated machine through its run, step and call interfaces and checks where it
// stops, why, and how much time and how many instructions that took. A test first puts the core in
// a known place, by parking it or by setting PC and argument registers, then runs it and reads the
// counters back. Time is in picoseconds and advances with the executed cycles, while scheduler
// events interleave with the instructions. The counts are exact, so an additional run or step
// before a check changes the expected numbers.
TEST_F(Harness, TimeIsOneCyclePerInstructionAtTheCoreClock) {
  park();
  machine.core_clock().set(216'000'000);
  machine.run_until(1 * kMs);
  EXPECT_EQ(machine.cycles(), 216'000u);
  EXPECT_EQ(machine.instructions(), 216'000u);
  // a third of a microsecond is not a whole number of picoseconds of cycles: no drift
  for (int i = 1; i <= 3000; ++i) machine.run_until(1 * kMs + static_cast<Time>(i) * kUs / 3);
  // The 3000 targets add up to one more millisecond. Each is computed from i before the division
  // by 3, so the truncated fractions (333'333 ps, 666'666 ps, 1'000'000 ps) don't accumulate.
  EXPECT_EQ(machine.cycles(), 216'000u + 216'000u);
  EXPECT_EQ(machine.now(), 2 * kMs);
}

TEST_F(Harness, EventsFireAtTheirOwnTimeBetweenInstructions) {
  park();
  std::vector<std::pair<Time, std::uint64_t>> seen;
  // Two events share one time on purpose: both have to fire, and at the same cycle count.
  for (Time t : {Time{1'001}, Time{5'000'000}, Time{5'000'000}, Time{7'777'777}})
    scheduler.at(t, [&] { seen.emplace_back(scheduler.now(), machine.cycles()); });
  machine.run_until(10 * kUs);
  // 16 MHz: 62.5 ns per cycle; an event fires at the first cycle boundary at or after it
  ASSERT_EQ(seen.size(), 4u);
  // The callback sees the event's own time, 1'001 ps, although the cycle count has already been
  // rounded up to 1, whose boundary is at 62'500 ps.
  EXPECT_EQ(seen[0], std::make_pair(Time{1'001}, std::uint64_t{1}));
  EXPECT_EQ(seen[1], std::make_pair(Time{5'000'000}, std::uint64_t{80}));
  EXPECT_EQ(seen[2], std::make_pair(Time{5'000'000}, std::uint64_t{80}));
  // 7'777'777 / 62'500 is 124.4, rounded up to 125 cycles.
  EXPECT_EQ(seen[3], std::make_pair(Time{7'777'777}, std::uint64_t{125}));
}

TEST_F(Harness, RunToStopsBeforeTheAddressAndCountsExactly) {
  machine.set_reg(Reg::R0, 0x20000200);
  machine.set_reg(Reg::R1, 0x1);
  // The flag word has the bit of the mask in R1 set, so tst gives non-zero and the loop is left on
  // its first pass.
  machine.write32(0x20000200, 1);
  machine.set_reg(Reg::PC, sym("wait_flag"));
  // wait_flag: ldr, tst, beq (not taken), mov, bx: stop at the mov
  ASSERT_EQ(machine.run_to(sym("wait_flag") + 6, 1 * kMs), StopReason::Breakpoint);
  EXPECT_EQ(machine.reg(Reg::PC), sym("wait_flag") + 6);
  // The ldr, tst and beq have run; the mov at offset 6 has not.
  EXPECT_EQ(machine.instructions(), 3u);
  EXPECT_EQ(machine.reg(Reg::R2), 1u);
}

TEST_F(Harness, BreakpointStopsEveryTimeAndResumesPastIt) {
  machine.write32(sym("actions"), 0);
  park();
  machine.write32(kIser0, 1);
  machine.add_breakpoint(sym("Irq_Handler"));
  for (int i = 0; i < 3; ++i) {
    // From the second round on, the core is still at the handler's first instruction. The
    // interrupt pends again while active, so the run must get past the breakpoint, finish the
    // handler and stop at the next entry.
    machine.write32(kIspr0, 1);
    ASSERT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Breakpoint) << i;
    EXPECT_EQ(machine.reg(Reg::PC), sym("Irq_Handler"));
  }
  machine.remove_breakpoint(sym("Irq_Handler"));
  EXPECT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::TimeReached);
  // The third handler had only been entered when the loop ended; the run without the breakpoint
  // completes it.
  EXPECT_EQ(machine.read32(sym("irq_count")), 3u);
}

TEST_F(Harness, StepExecutesOneInstructionOrOneExceptionEntry) {
  machine.set_reg(Reg::R0, 1);
  machine.set_reg(Reg::R1, 2);
  machine.set_reg(Reg::R2, 3);
  machine.set_reg(Reg::PC, sym("add3"));
  EXPECT_EQ(machine.step(), StopReason::Breakpoint);
  EXPECT_EQ(machine.reg(Reg::PC), sym("add3") + 2);
  // 1 + 2: only the first of the additions has run.
  EXPECT_EQ(machine.reg(Reg::R0), 3u);
  EXPECT_EQ(machine.instructions(), 1u);
  machine.write32(kIser0, 1);
  machine.write32(kIspr0, 1);
  EXPECT_EQ(machine.step(), StopReason::Breakpoint);  // the entry
  EXPECT_EQ(machine.reg(Reg::PC), sym("Irq_Handler"));
  // External interrupt 0 has exception number 16.
  EXPECT_EQ(machine.active_exception(), 16u);
  // Exception entry takes a step of its own but is not counted as an instruction.
  EXPECT_EQ(machine.instructions(), 1u);
  EXPECT_EQ(machine.step(), StopReason::Breakpoint);  // push {r4, lr}
  EXPECT_EQ(machine.reg(Reg::PC), sym("Irq_Handler") + 2);
  EXPECT_EQ(machine.instructions(), 2u);
}

TEST_F(Harness, HaltFromACallbackStopsTheRunSoon) {
  park();
  scheduler.at(2 * kUs, [&] { machine.halt(); });
  EXPECT_EQ(machine.run_until(1 * kS), StopReason::Halted);
  EXPECT_EQ(machine.now(), 2 * kUs);
  EXPECT_EQ(machine.run_until(3 * kUs), StopReason::TimeReached);  // the next run goes on
}

TEST_F(Harness, CallThatDoesNotReturnInTimeGivesNothing) {
  const auto r = machine.call(sym("wait_flag"), std::vector<std::uint32_t>{0x20000200, 1}, 100 * kUs);
  EXPECT_FALSE(r);
  // The failed call uses up its whole time limit.
  EXPECT_EQ(machine.now(), 100 * kUs);
  const std::vector<std::uint32_t> five(5, 0);
  // The ARM calling convention passes four arguments in R0 to R3, so five are refused.
  EXPECT_THROW(machine.call(sym("add3"), five, 1 * kS), std::invalid_argument);
}

TEST_F(Harness, RegistersIncludeTheSpecialOnes) {
  machine.set_reg(Reg::BASEPRI, 0x40);
  machine.set_reg(Reg::PRIMASK, 1);
  machine.set_reg(Reg::FAULTMASK, 1);
  EXPECT_EQ(machine.reg(Reg::BASEPRI), 0x40u);
  EXPECT_EQ(machine.reg(Reg::PRIMASK), 1u);
  EXPECT_EQ(machine.reg(Reg::FAULTMASK), 1u);
  EXPECT_EQ(machine.reg(Reg::MSP), 0x20010000u);
  // Only the Thumb bit, bit 24, is set.
  EXPECT_EQ(machine.reg(Reg::XPSR), 0x01000000u);
  machine.reset();
  EXPECT_EQ(machine.reg(Reg::PRIMASK), 0u);
  EXPECT_EQ(machine.reg(Reg::BASEPRI), 0u);
  EXPECT_EQ(machine.reg(Reg::LR), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace sim::test
