// The DWT's cycle counter as software uses it (ARMv7-M ARM, "The Data Watchpoint and Trace
// unit", DWT_CTRL and DWT_CYCCNT; Cortex-M7 TRM, the DWT's software lock and its four
// comparators): DEMCR.TRCENA enables the unit, DWT_LAR unlocks it, CYCCNTENA starts CYCCNT,
// which counts the core's clock cycles and wraps at 2^32.
#include <gtest/gtest.h>

#include "core/dwt.h"
#include "fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kDemcr = 0xE000EDFC, kTrcEna = 1u << 24;
constexpr std::uint32_t kDwtCtrl = 0xE0001000, kCyccnt = 0xE0001004, kLar = 0xE0001FB0, kLsr = 0xE0001FB4;

class DwtOnTheCore : public CoreTest {
 protected:
  void enable() {
    machine.write32(kDemcr, kTrcEna);
    machine.write32(kLar, dwt::kLarKey);
    machine.write32(kCyccnt, 0);
    machine.write32(kDwtCtrl, 1);  // CYCCNTENA
  }
};

TEST_F(DwtOnTheCore, ResetValuesFourComparatorsAndLocked) {
  EXPECT_EQ(machine.read32(kDwtCtrl), 0x40000000u) << "NUMCOMP 4, every feature present, nothing enabled";
  EXPECT_EQ(machine.read32(kCyccnt), 0u);
  EXPECT_EQ(machine.read32(kLsr), 0x3u) << "a software lock, locked";
}

TEST_F(DwtOnTheCore, CycleCounterCountsTheCoresCyclesOnceUnlockedAndEnabled) {
  start_ms_tick_at_216mhz(machine);
  machine.core_clock().set(216'000'000);
  enable();
  const std::uint32_t before = call("peek", {kCyccnt});
  run_for(1 * kMs);
  const std::uint32_t after = call("peek", {kCyccnt});
  // 1 ms at 216 MHz, less nothing: the core never sleeps in this program
  EXPECT_NEAR(static_cast<double>(after - before), 216000.0, 200.0);
  machine.write32(kDwtCtrl, 0);  // stopped: it holds
  const std::uint32_t held = machine.read32(kCyccnt);
  run_for(1 * kMs);
  EXPECT_EQ(machine.read32(kCyccnt), held);
}

TEST_F(DwtOnTheCore, WritesWhileLockedAreIgnoredAndSaidOnce) {
  machine.write32(kDemcr, kTrcEna);
  machine.write32(kDwtCtrl, 1);
  machine.write32(kCyccnt, 1234);
  EXPECT_EQ(machine.read32(kDwtCtrl) & 1u, 0u);
  EXPECT_EQ(machine.read32(kCyccnt), 0u);
  std::size_t said = 0;
  for (const auto& r : reports) said += r.find("the unit is locked") != std::string::npos;
  EXPECT_EQ(said, 1u);
  machine.write32(kLar, dwt::kLarKey);
  EXPECT_EQ(machine.read32(kLsr), 0x1u) << "unlocked";
  machine.write32(kCyccnt, 1234);
  EXPECT_EQ(machine.read32(kCyccnt), 1234u) << "CYCCNT is writable; it holds while CYCCNTENA is clear";
}

TEST_F(DwtOnTheCore, WithoutTrcenaTheCounterDoesNotRun) {
  machine.write32(kLar, dwt::kLarKey);
  machine.write32(kDwtCtrl, 1);
  run_for(1 * kMs);
  EXPECT_EQ(machine.read32(kCyccnt), 0u);
}

TEST(Dwt, CycleCounterWrapsAt32Bits) {
  std::uint64_t cycle = 0;
  Dwt dwt([&] { return cycle; }, [] { return true; }, {});
  dwt.write(dwt::kLar, dwt::kLarKey, 0xFFFFFFFF);
  dwt.write(dwt::kCyccnt, 0xFFFFFFF0, 0xFFFFFFFF);
  dwt.write(dwt::kCtrl, 1, 0xFFFFFFFF);
  cycle += 0x20;
  EXPECT_EQ(dwt.read(dwt::kCyccnt), 0x10u);
  EXPECT_FALSE(dwt.read_is_stable(dwt::kCyccnt)) << "a spin on CYCCNT is never skipped as idle";
}

}  // namespace
}  // namespace sim::test
