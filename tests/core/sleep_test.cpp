// The core's hints and its sleep (ARMv7-M B1.5.18 "Power management", A7.7 YIELD, WFE, WFI,
// SEV): the event register, the WFE wake-up events, the SLEEPING and SLEEPDEEP outputs, the RXEV
// input, and a core clock that stops.
#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kScr = 0xE000ED10;
constexpr std::uint32_t kScrSleepDeep = 1u << 2, kScrSevOnPend = 1u << 4;

class Sleep : public CoreTest {
 protected:
  // SysTick every 1000 cycles at 16 MHz, with its interrupt
  void tick_every_1000_cycles() {
    machine.write32(kSystRvr, 999);
    machine.write32(kSystCvr, 0);
    machine.write32(kSystCsr, 7);
  }
  void expect_no_fault() {
    EXPECT_EQ(machine.read32(0xE000ED2C), 0u);  // HFSR
    EXPECT_EQ(machine.read32(0xE000ED28), 0u);  // CFSR
    for (const auto& r : reports) EXPECT_EQ(r.find("engine error"), std::string::npos) << r;
  }
  std::uint32_t wakes() { return machine.read32(sym("wakes")); }
  // The thread runs wfe_loop: WFE, count, again.
  void run_wfe_loop() { machine.set_reg(Reg::PC, sym("wfe_loop")); }
  void pulse_event() {
    machine.event_input().raise();
    machine.event_input().lower();
  }
};

TEST_F(Sleep, YieldInBothEncodingsDoesNothing) {
  EXPECT_EQ(call("yield_twice", {5}), 7u);
  expect_no_fault();
}

TEST_F(Sleep, WfeInBothEncodingsSleepsUntilAnInterruptWhileTheEventRegisterIsClear) {
  for (std::uint32_t wide : {0u, 1u}) {
    tick_every_1000_cycles();
    machine.write32(sym("ticks"), 0);
    const std::uint64_t before = machine.instructions(), cycles = machine.cycles();
    // the reset cleared the register; the first call's tick return left it set, which the
    // second call's SEV-free WFE would take: take it first
    if (wide) {
      EXPECT_EQ(call("sev_then_wfe"), 0u);
    }
    machine.write32(kSystCvr, 0);
    EXPECT_EQ(call("wfe_once", {wide}), 1u) << wide;  // woken by the first SysTick
    EXPECT_GE(machine.cycles() - cycles, 1000u) << wide;
    EXPECT_LT(machine.instructions() - before, 100u) << wide;  // the sleep executed nothing
    machine.write32(kSystCsr, 0);
  }
  expect_no_fault();
}

TEST_F(Sleep, SevSetsTheEventRegisterAndWfeTakesItAndGoesOn) {
  // SEV then WFE in one block, SEV.W then WFE.W in two: neither WFE sleeps, though SysTick
  // would wake them only 1000 cycles on
  tick_every_1000_cycles();
  const std::uint64_t cycles = machine.cycles();
  EXPECT_EQ(call("sev_then_wfe"), 0u);
  EXPECT_LT(machine.cycles() - cycles, 100u);
  // the register is clear again: the next WFE sleeps until the tick
  EXPECT_EQ(call("wfe_once", {0}), 1u);
  expect_no_fault();
}

TEST_F(Sleep, WfeUnderAFailingConditionDoesNotSleep) {
  tick_every_1000_cycles();
  const std::uint64_t cycles = machine.cycles();
  EXPECT_EQ(call("wfe_if_zero", {1}), 0u);
  EXPECT_LT(machine.cycles() - cycles, 100u);
  EXPECT_EQ(call("wfe_if_zero", {0}), 1u);  // the condition passes: it sleeps to the tick
}

TEST_F(Sleep, WfeWakeUpEvents) {
  run_wfe_loop();
  run_for(1 * kMs);
  EXPECT_EQ(wakes(), 0u);  // the register is clear after reset: asleep from the first WFE
  const std::uint64_t asleep = machine.instructions();
  run_for(1 * kMs);
  EXPECT_EQ(machine.instructions(), asleep);

  // RXEV (the EXTI's event lines): one wake-up, taken by the WFE that sleeps
  pulse_event();
  run_for(1 * kMs);
  EXPECT_EQ(wakes(), 1u);

  // a disabled interrupt becoming pending: an event only with SEVONPEND
  machine.write32(kIspr0, 1u << 1);
  run_for(1 * kMs);
  EXPECT_EQ(wakes(), 1u);
  machine.write32(kIcpr0, 1u << 1);
  machine.write32(kScr, kScrSevOnPend);
  machine.write32(kIspr0, 1u << 1);
  run_for(1 * kMs);
  EXPECT_EQ(wakes(), 2u);
  EXPECT_EQ(machine.read32(sym("irq_count")), 0u);  // nothing was taken
  // already pending, it does not become pending again: no event
  machine.write32(kIspr0, 1u << 1);
  run_for(1 * kMs);
  EXPECT_EQ(wakes(), 2u);
  machine.write32(kIcpr0, 1u << 1);
  machine.write32(kScr, 0);

  // an interrupt that is taken wakes the WFE; its entry and return set the register, so the WFE
  // after it goes on once more before the core sleeps again
  machine.write32(kIser0, 1u << 2);
  machine.write32(kIspr0, 1u << 2);
  run_for(1 * kMs);
  EXPECT_EQ(machine.read32(sym("irq_count")), 1u);
  EXPECT_EQ(wakes(), 4u);

  // with PRIMASK set an interrupt does not wake WFE (unlike WFI), with SEVONPEND it does
  machine.set_reg(Reg::PRIMASK, 1);
  machine.write32(kIspr0, 1u << 2);
  run_for(1 * kMs);
  EXPECT_EQ(wakes(), 4u);
  machine.write32(kIcpr0, 1u << 2);
  machine.write32(kScr, kScrSevOnPend);
  machine.write32(kIspr0, 1u << 2);
  run_for(1 * kMs);
  EXPECT_EQ(wakes(), 5u);
  EXPECT_EQ(machine.read32(sym("irq_count")), 1u);  // still masked
  expect_no_fault();
}

TEST_F(Sleep, SleepingAndSleepDeepFollowTheSleepAndScrSleepDeep) {
  std::vector<std::string> seen;
  machine.sleeping().subscribe([&](bool v) { seen.push_back(v ? "SLEEPING+" : "SLEEPING-"); });
  machine.sleep_deep().subscribe([&](bool v) { seen.push_back(v ? "SLEEPDEEP+" : "SLEEPDEEP-"); });
  tick_every_1000_cycles();
  EXPECT_EQ(call("sleep_once"), 1u);  // WFI, woken by the tick
  EXPECT_EQ(seen, (std::vector<std::string>{"SLEEPING+", "SLEEPING-"}));
  seen.clear();
  machine.write32(kScr, kScrSleepDeep);
  EXPECT_EQ(call("sleep_once"), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"SLEEPDEEP+", "SLEEPING+", "SLEEPING-", "SLEEPDEEP-"}));
  EXPECT_FALSE(machine.sleeping().level());
}

TEST_F(Sleep, WithTheCoreClockStoppedTimeGoesOnAndTheCycleCountStandsStill) {
  // a power controller of the test's own: the clock stops while the core sleeps deep, and an
  // interrupt 10 ms on wakes it; its clock comes back 20 us after the wake-up
  machine.sleep_deep().subscribe([&](bool deep) {
    if (deep)
      machine.core_clock().set(0);
    else
      scheduler.after(20 * kUs, [&] { machine.core_clock().set(16'000'000); });
  });
  tick_every_1000_cycles();
  machine.write32(kScr, kScrSleepDeep);
  machine.write32(kIser0, 1u << 3);
  const Time start = machine.now();
  scheduler.at(start + 10 * kMs, [&] { machine.write32(kIspr0, 1u << 3); });
  const std::uint64_t cycles = machine.cycles();
  EXPECT_EQ(call("sleep_once", {}, 50 * kMs), 0u);  // no tick: SysTick stood still with the clock
  EXPECT_EQ(machine.read32(sym("irq_count")), 1u);
  EXPECT_GE(machine.now() - start, 10 * kMs + 20 * kUs);
  EXPECT_LT(machine.now() - start, 10 * kMs + 30 * kUs);
  EXPECT_LT(machine.cycles() - cycles, 200u);  // the few instructions, nothing for the 10 ms
  // with the clock back SysTick counts again
  machine.write32(kScr, 0);
  EXPECT_EQ(call("sleep_once"), 1u);
}

TEST_F(Sleep, TheRamLosesItsContents) {
  const std::uint32_t at = sym("ticks");
  machine.write32(at, 0x12345678);
  machine.lose_ram();
  EXPECT_EQ(machine.read32(at), 0u);  // the board's power-on value without --unknown random
}

}  // namespace
}  // namespace sim::test
