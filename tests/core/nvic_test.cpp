// NVIC arbitration and nesting under the priority groupings, the AIRCR write key, and the
// registers of the NVIC and SCB as software sees them.
#include "fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kExit = 0x100;  // the log marks a handler's exit with this bit

struct ArbitrationCase {
  const char* name;
  unsigned prigroup;
  std::array<std::uint8_t, 3> priority;         // bytes of device lines 0, 1, 2 (exceptions 16, 17, 18)
  std::uint32_t pend;                           // lines pended together while the core is idle
  std::array<std::uint32_t, 3> pends_on_entry;  // lines each handler pends when it starts
  std::vector<std::uint32_t> log;
};

class Arbitration : public CoreTest, public ::testing::WithParamInterface<ArbitrationCase> {};

TEST_P(Arbitration, OrderAndNesting) {
  const auto& c = GetParam();
  park();
  machine.write32(kAircr, 0x05FA0000 | (c.prigroup << 8));
  for (unsigned i = 0; i < 3; ++i) {
    machine.write_memory(kIpr0 + i, std::span<const std::uint8_t>(&c.priority[i], 1));
    machine.write32(sym("actions") + 4 * (16 + i), c.pends_on_entry[i]);
  }
  machine.write32(kIser0, 0x7);
  machine.write32(kIspr0, c.pend);
  run_for(50 * kUs);
  EXPECT_EQ(log(), c.log) << c.name;
  EXPECT_EQ(machine.active_exception(), 0u);
  EXPECT_EQ(machine.read32(kIabr0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Groupings, Arbitration,
    ::testing::Values(
        // grouping 5: 2 bits of pre-emption (7..6), 2 of sub-priority (5..4)
        ArbitrationCase{"g5: higher group nests", 5, {0xF0, 0x00, 0}, 1, {2, 0, 0}, {16, 17, 17 | kExit, 16 | kExit}},
        ArbitrationCase{"g5: equal group waits", 5, {0x30, 0x00, 0}, 1, {2, 0, 0}, {16, 16 | kExit, 17, 17 | kExit}},
        ArbitrationCase{"g5: lower group waits", 5, {0x00, 0xC0, 0}, 1, {2, 0, 0}, {16, 16 | kExit, 17, 17 | kExit}},
        ArbitrationCase{"g5: sub-priority orders pending ones",
                        5,
                        {0x30, 0x10, 0x20},
                        7,
                        {0, 0, 0},
                        {17, 17 | kExit, 18, 18 | kExit, 16, 16 | kExit}},
        ArbitrationCase{"g5: same priority, lower number first",
                        5,
                        {0x20, 0x20, 0x20},
                        7,
                        {0, 0, 0},
                        {16, 16 | kExit, 17, 17 | kExit, 18, 18 | kExit}},
        ArbitrationCase{"g5: group before sub-priority",
                        5,
                        {0x70, 0x80, 0x40},
                        7,
                        {0, 0, 0},
                        {18, 18 | kExit, 16, 16 | kExit, 17, 17 | kExit}},
        // grouping 3: 4 bits of pre-emption, no sub-priority
        ArbitrationCase{
            "g3: 0x30 is pre-empted by 0x00", 3, {0x30, 0x00, 0}, 1, {2, 0, 0}, {16, 17, 17 | kExit, 16 | kExit}},
        ArbitrationCase{"g3: priority orders pending ones",
                        3,
                        {0x30, 0x10, 0x20},
                        7,
                        {0, 0, 0},
                        {17, 17 | kExit, 18, 18 | kExit, 16, 16 | kExit}},
        ArbitrationCase{"g3: three levels nest",
                        3,
                        {0x30, 0x20, 0x10},
                        1,
                        {2, 4, 0},
                        {16, 17, 18, 18 | kExit, 17 | kExit, 16 | kExit}},
        // the low four bits do not exist: 0x3F is 0x30
        ArbitrationCase{"unimplemented bits", 3, {0x3F, 0x30, 0}, 1, {2, 0, 0}, {16, 16 | kExit, 17, 17 | kExit}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

using Nvic = CoreTest;

TEST_F(Nvic, PriorityBytesKeepOnlyTheirUpperFourBits) {
  machine.write32(kIpr0, 0xFFEE3F12);
  EXPECT_EQ(machine.read32(kIpr0), 0xF0E03010u);
  machine.write32(kShpr3, 0xAB000000);  // SysTick's byte
  EXPECT_EQ(machine.read32(kShpr3), 0xA0000000u);
}

TEST_F(Nvic, AircrNeedsItsKeyAndReadsBackTheOtherOne) {
  EXPECT_EQ(machine.read32(kAircr), 0xFA050000u);
  call("poke", {kAircr, 0x05FA0500});  // a store by the core, through the bus
  EXPECT_EQ(machine.read32(kAircr), 0xFA050500u);
  call("poke", {kAircr, 0x00000300});  // no key: ignored
  EXPECT_EQ(machine.read32(kAircr), 0xFA050500u);
  call("poke", {kAircr, 0xFA050300});  // the read key is not the write key
  EXPECT_EQ(machine.read32(kAircr), 0xFA050500u);
}

TEST_F(Nvic, EnableSetClearPendingAndActiveRegisters) {
  park();
  machine.write32(kIser0 + 4, 0x180);  // lines 39 and 40
  EXPECT_EQ(machine.read32(kIser0 + 4), 0x180u);
  EXPECT_EQ(machine.read32(0xE000E180 + 4), 0x180u);  // ICER reads the enables too
  machine.write32(0xE000E180 + 4, 0x80);
  EXPECT_EQ(machine.read32(kIser0 + 4), 0x100u);
  machine.write32(kIspr0 + 4, 0x80);  // line 39 pending but disabled: stays pending
  run_for(10 * kUs);
  EXPECT_EQ(machine.read32(kIspr0 + 4), 0x80u);
  EXPECT_EQ(machine.read32(kIcsr) >> 22 & 1, 1u);  // ISRPENDING
  machine.write32(kIcpr0 + 4, 0x80);
  EXPECT_EQ(machine.read32(kIspr0 + 4), 0u);
  machine.write32(kStir, 40);  // software trigger: line 40 pends and runs
  run_for(10 * kUs);
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{56, 56 | kExit}));
  // lines past the last one (97) do not exist
  machine.write32(kIser0 + 12, 0xFFFFFFFF);
  EXPECT_EQ(machine.read32(kIser0 + 12), 0x3u);
}

TEST_F(Nvic, ActiveBitAndVectActiveInsideAHandler) {
  park();
  machine.write32(kIser0, 1 << 5);
  machine.write32(kIspr0, 1 << 5);
  machine.add_breakpoint(sym("Irq_Handler"));
  ASSERT_EQ(machine.run_until(machine.now() + 10 * kUs), StopReason::Breakpoint);
  EXPECT_EQ(machine.read32(kIabr0), 1u << 5);
  EXPECT_EQ(machine.read32(kIcsr) & 0x1FF, 21u);         // VECTACTIVE
  EXPECT_EQ(machine.read32(kIcsr) >> 11 & 1, 1u);        // RETTOBASE: nothing else active
  machine.write32(kIspr0, 1 << 6);                       // same priority: waits
  EXPECT_EQ((machine.read32(kIcsr) >> 12) & 0x1FF, 0u);  // line 6 is not enabled
  machine.write32(kIser0, 1 << 6);
  EXPECT_EQ((machine.read32(kIcsr) >> 12) & 0x1FF, 22u);  // VECTPENDING
}

TEST_F(Nvic, PrimaskAndBasepriHoldBackPreemption) {
  park();
  machine.write32(kAircr, 0x05FA0500);
  machine.write32(kIpr0, 0x00000040);  // line 0 at group 1
  machine.write32(kIser0, 1);
  machine.set_reg(Reg::PRIMASK, 1);
  machine.write32(kIspr0, 1);
  run_for(10 * kUs);
  EXPECT_TRUE(log().empty());
  machine.set_reg(Reg::PRIMASK, 0);
  machine.set_reg(Reg::BASEPRI, 0x40);  // masks group 1 and below
  run_for(10 * kUs);
  EXPECT_TRUE(log().empty());
  machine.set_reg(Reg::BASEPRI, 0x80);
  run_for(10 * kUs);
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{16, 16 | kExit}));
}

TEST_F(Nvic, SystemControlBlockIdentityAndReset) {
  EXPECT_EQ(machine.read32(kCpuid), 0x410FC271u);      // r0p1, the STM32F74x core
  EXPECT_EQ(machine.read32(0xE000ED08), 0x00200000u);  // VTOR: the boot address, flash through the ITCM
  machine.write32(0xE000ED08, 0x20000123);
  EXPECT_EQ(machine.read32(0xE000ED08), 0x20000100u);  // TBLOFF only
  machine.write32(0xE000ED88, 0x00F00000);             // CPACR: CP10, CP11
  EXPECT_EQ(machine.read32(0xE000ED88), 0x00F00000u);
  machine.reset();
  EXPECT_EQ(machine.read32(0xE000ED08), 0x00200000u);
  EXPECT_EQ(machine.read32(0xE000ED88), 0u);
}

TEST_F(Nvic, TickAndInterruptAtTheSameMomentTakeTheTickFirst) {
  park();
  machine.write32(kAircr, 0x05FA0500);
  machine.write32(kIpr0 + 40, 0xF0);  // the key line's pair (3, 3)
  machine.write32(kIser0 + 4, 1u << 8);
  machine.write32(kShpr3, 0);             // SysTick (0, 0)
  machine.write32(0xE000ED04, 1u << 26);  // PENDSTSET
  machine.write32(kIspr0 + 4, 1u << 8);
  run_for(10 * kUs);
  EXPECT_EQ(machine.read32(sym("ticks")), 1u);
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{56, 56 | kExit}));
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// CCSIDR describes the level-1 cache that CSSELR selects. Fields as the ARMv7-M ARM gives them
// ("Cache Size ID Register, CCSIDR"; values per cache size in the Cortex-M7 TRM, "Cache Size ID
// Register"): LineSize = log2(words per line) - 2 in bits 2..0, Associativity - 1 in 12..3,
// NumSets - 1 in 27..13, WA, RA, WB, WT in 28..31. The STM32F746 has 4 KB of each cache.
TEST_F(Nvic, CacheSizeIdDescribesTheFourKilobyteCachesThatCsselrSelects) {
  constexpr std::uint32_t kCcsidr = 0xE000ED80, kCsselr = 0xE000ED84;
  struct Cache {
    const char* name;
    std::uint32_t csselr, ways, sets;
  };
  for (const Cache c : {Cache{"data", 0, 4, 32}, Cache{"instruction", 1, 2, 64}}) {
    call("poke", {kCsselr, c.csselr});  // the core selects, then reads, as cache maintenance code does
    EXPECT_EQ(call("peek", {kCsselr}), c.csselr) << c.name;
    const std::uint32_t v = call("peek", {kCcsidr});
    const std::uint32_t line_bytes = 4u << ((v & 7) + 2);
    const std::uint32_t ways = ((v >> 3) & 0x3FF) + 1, sets = ((v >> 13) & 0x7FFF) + 1;
    EXPECT_EQ(line_bytes, 32u) << c.name;
    EXPECT_EQ(ways, c.ways) << c.name;
    EXPECT_EQ(sets, c.sets) << c.name;
    EXPECT_EQ(line_bytes * ways * sets, 4096u) << c.name;
    EXPECT_EQ(v >> 28, 0xFu) << c.name;  // write-through, write-back, read- and write-allocate
  }
  // the smallest line the cache type register gives agrees: 8 words
  EXPECT_EQ((machine.read32(0xE000ED7C) >> 16) & 0xF, 3u);
  EXPECT_EQ(machine.read32(0xE000ED7C) & 0xF, 3u);
}

}  // namespace
}  // namespace sim::test
