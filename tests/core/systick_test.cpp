// SysTick: reload, COUNTFLAG, VAL writes, the two clock sources, and its exception on the core.
#include "core/system_control.h"

#include "fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kCsr = 0x010, kRvr = 0x014, kCvr = 0x018;
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kCore = 4, kCountFlag = 1u << 16;

// The system control space on its own, with a cycle counter the test moves.
class SysTickRegs : public ::testing::Test {
 protected:
  std::uint64_t cycle = 0;
  unsigned changes = 0;
  SystemControl scs{[this] { return cycle; }, [this] { ++changes; }};

  void at(std::uint64_t c) {
    cycle = c;
    scs.advance(c);
  }
  std::uint32_t val() { return scs.read(kCvr); }
};

TEST_F(SysTickRegs, CountsDownFromTheReloadAndWrapsEveryLoadPlusOneCycles) {
  scs.write(kRvr, 99, ~0u);
  scs.write(kCvr, 12345, ~0u);  // any value clears the counter
  EXPECT_EQ(val(), 0u);
  scs.write(kCsr, kEnable | kCore, ~0u);
  at(1);
  EXPECT_EQ(val(), 99u);  // reloaded on the first clock
  at(50);
  EXPECT_EQ(val(), 50u);
  at(99);
  EXPECT_EQ(val(), 1u);
  EXPECT_EQ(scs.read(kCsr) & kCountFlag, 0u);
  at(100);
  EXPECT_EQ(val(), 0u);
  EXPECT_EQ(scs.read(kCsr) & kCountFlag, kCountFlag);
  EXPECT_EQ(scs.read(kCsr) & kCountFlag, 0u);  // reading CTRL cleared it
  at(101);
  EXPECT_EQ(val(), 99u);
  EXPECT_EQ(scs.systick().next_wrap(), std::optional<std::uint64_t>(200));
  EXPECT_FALSE(scs.pending(exc::kSysTick));  // TICKINT clear: no exception
}

TEST_F(SysTickRegs, WrapWithTickIntPendsTheException) {
  scs.write(kRvr, 9, ~0u);
  scs.write(kCsr, kEnable | kTickInt | kCore, ~0u);
  at(9);
  EXPECT_FALSE(scs.pending(exc::kSysTick));
  at(10);
  EXPECT_TRUE(scs.pending(exc::kSysTick));
}

TEST_F(SysTickRegs, WritingValRestartsThePeriodAndClearsCountFlag) {
  scs.write(kRvr, 999, ~0u);
  scs.write(kCsr, kEnable | kCore, ~0u);
  at(1000);  // first wrap
  EXPECT_EQ(scs.systick().peek_ctrl() & kCountFlag, kCountFlag);
  at(1500);
  scs.write(kCvr, 0, ~0u);
  EXPECT_EQ(scs.systick().peek_ctrl() & kCountFlag, 0u);
  EXPECT_EQ(val(), 0u);
  at(1501);
  EXPECT_EQ(val(), 999u);
  EXPECT_EQ(scs.systick().next_wrap(), std::optional<std::uint64_t>(2500));
}

TEST_F(SysTickRegs, NewReloadTakesEffectAtTheNextWrap) {
  scs.write(kRvr, 99, ~0u);
  scs.write(kCsr, kEnable | kCore, ~0u);
  at(30);
  scs.write(kRvr, 9, ~0u);
  EXPECT_EQ(val(), 70u);  // the running period is not cut short
  at(100);
  EXPECT_EQ(val(), 0u);
  at(101);
  EXPECT_EQ(val(), 9u);
  EXPECT_EQ(scs.read(kRvr), 9u);
  scs.write(kRvr, 0xFFFFFFFF, ~0u);
  EXPECT_EQ(scs.read(kRvr), 0x00FFFFFFu);  // 24 bits
}

TEST_F(SysTickRegs, ExternalReferenceCountsEveryEighthCycle) {
  scs.write(kRvr, 9, ~0u);
  scs.write(kCsr, kEnable, ~0u);  // CLKSOURCE = 0: HCLK / 8
  at(8);
  EXPECT_EQ(val(), 9u);
  at(8 * 5 + 7);
  EXPECT_EQ(val(), 5u);
  EXPECT_EQ(scs.systick().next_wrap(), std::optional<std::uint64_t>(8 * 10));
  at(80);
  EXPECT_EQ(scs.systick().peek_ctrl() & kCountFlag, kCountFlag);
}

TEST_F(SysTickRegs, DisabledCounterHoldsItsValue) {
  scs.write(kRvr, 99, ~0u);
  scs.write(kCsr, kEnable | kCore, ~0u);
  at(41);
  scs.write(kCsr, kCore, ~0u);
  at(1000);
  EXPECT_EQ(val(), 59u);
  EXPECT_FALSE(scs.systick().next_wrap());
  scs.write(kCsr, kEnable | kCore, ~0u);
  at(1059);
  EXPECT_EQ(val(), 0u);
  EXPECT_EQ(scs.systick().peek_ctrl() & kCountFlag, kCountFlag);
}

// ARMv7-M, "SysTick Control and Status Register": COUNTFLAG is cleared by a read of that
// register and by a write to the current value register, not by a write to CTRL itself (a
// change of TICKINT or CLKSOURCE keeps a wrap that was not read yet).
TEST_F(SysTickRegs, WritingCtrlKeepsCountFlag) {
  scs.write(kRvr, 9, ~0u);
  scs.write(kCsr, kEnable | kCore, ~0u);
  at(10);
  scs.write(kCsr, kEnable | kTickInt | kCore, ~0u);
  EXPECT_EQ(scs.systick().peek_ctrl() & kCountFlag, kCountFlag);
  scs.write(kCsr, 0x00010000 | kEnable | kCore, ~0u);  // COUNTFLAG is read-only: a 1 written does nothing
  EXPECT_EQ(scs.read(kCsr), kCountFlag | kEnable | kCore);
  scs.write(kCsr, 0x00010000 | kEnable | kCore, ~0u);
  EXPECT_EQ(scs.read(kCsr), kEnable | kCore);
}

TEST_F(SysTickRegs, ZeroReloadNeverWraps) {
  scs.write(kCsr, kEnable | kTickInt | kCore, ~0u);
  at(1'000'000);
  EXPECT_EQ(val(), 0u);
  EXPECT_FALSE(scs.pending(exc::kSysTick));
  EXPECT_FALSE(scs.systick().next_wrap());
}

// On the core: SysTick counts the core's cycles, one per instruction, at the live clock.
using SysTickOnCore = CoreTest;

TEST_F(SysTickOnCore, OneMillisecondTickAt216MHz) {
  machine.core_clock().set(216'000'000);
  park();
  start_ms_tick_at_216mhz(machine);
  machine.run_until(100 * kMs);
  // the 100th wrap falls on the limit itself: pending, its handler not yet entered
  EXPECT_EQ(machine.read32(sym("ticks")), 99u);
  EXPECT_EQ(machine.read32(kIcsr) & (1u << 26), 1u << 26);
  EXPECT_EQ(machine.cycles(), 21'600'000u);
  EXPECT_EQ(machine.now(), 100 * kMs);
  machine.run_until(100 * kMs + 1 * kUs);
  EXPECT_EQ(machine.read32(sym("ticks")), 100u);
}

TEST_F(SysTickOnCore, TickPeriodFollowsTheClockWhenItChanges) {
  machine.core_clock().set(16'000'000);
  park();
  machine.write32(kSystRvr, 15999);  // 1 ms at 16 MHz
  machine.write32(kSystCvr, 0);
  machine.write32(kSystCsr, 7);
  machine.run_until(10 * kMs);
  EXPECT_EQ(machine.read32(sym("ticks")), 9u);  // the 10th is pending at the limit
  machine.core_clock().set(32'000'000);         // the clock doubles: the same reload now lasts 0.5 ms
  machine.run_until(20 * kMs);
  EXPECT_EQ(machine.read32(sym("ticks")), 29u);
  EXPECT_EQ(machine.read32(kIcsr) & (1u << 26), 1u << 26);
  EXPECT_EQ(machine.cycles(), 160'000u + 320'000u);
}

}  // namespace
}  // namespace sim::test
