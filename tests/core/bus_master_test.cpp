// The buses as another bus master (a DMA controller) reaches them: the RAM and the flash, the
// register blocks through their models and clock gates, bus errors where the master reaches
// nothing (the ITCM interface, the private peripheral bus), and code the core had translated
// that a master overwrites.
#include <array>

#include "fixture.h"

namespace sim::test {
namespace {

class Registers : public Peripheral {
 public:
  std::string_view name() const override { return "REGS"; }
  std::uint32_t read(std::uint32_t offset) override {
    ++reads;
    return regs[offset / 4];
  }
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    last_mask = mask;
    regs[offset / 4] = merge(regs[offset / 4], value, mask);
  }
  std::array<std::uint32_t, 256> regs{};
  std::uint32_t last_mask = 0;
  unsigned reads = 0;
};

constexpr std::uint32_t kRegsBase = 0x40004400;
constexpr std::uint32_t kScratch = 0x20040000;  // SRAM1, unused by the test program

class BusMaster : public CoreTest {
 protected:
  BusMaster() { machine.map(kRegsBase, 0x400, regs, &clock_on); }
  SystemBus& bus() { return machine.system_bus(); }
  Registers regs;
  Line clock_on{"REGS clock", true};
};

TEST_F(BusMaster, ReachesTheRamAndReadsTheFlash) {
  ASSERT_TRUE(bus().write(kScratch, 4, 0x11223344));
  ASSERT_TRUE(bus().write(kScratch + 6, 2, 0xBEEF));
  EXPECT_EQ(machine.read32(kScratch), 0x11223344u);
  EXPECT_EQ(machine.read32(kScratch + 4), 0xBEEF0000u);
  std::uint32_t v = 0;
  ASSERT_TRUE(bus().read(kScratch + 1, 1, v));
  EXPECT_EQ(v, 0x33u);
  ASSERT_TRUE(bus().read(0x20000000, 4, v));  // the DTCM, through the core's AHB slave port
  ASSERT_TRUE(bus().read(0x08000000, 4, v));  // the flash on AXIM: the initial stack pointer
  EXPECT_EQ(v, machine.read32(0x08000000));
  EXPECT_FALSE(bus().write(0x08000000, 4, 0));  // no plain writes to the flash
  EXPECT_EQ(machine.read32(0x08000000), v);

  EXPECT_TRUE(bus().plain_memory(kScratch, 64, true));
  EXPECT_TRUE(bus().plain_memory(0x08000000, 64, false));
  EXPECT_FALSE(bus().plain_memory(0x08000000, 64, true));
  EXPECT_FALSE(bus().plain_memory(0x2004FFF0, 32, false));  // leaves the RAM
  EXPECT_FALSE(bus().plain_memory(kRegsBase, 4, false));
  std::uint8_t* p = bus().memory(kScratch, 8, true);
  ASSERT_NE(p, nullptr);
  p[0] = 0x99;
  EXPECT_EQ(machine.read32(kScratch) & 0xFF, 0x99u);
  EXPECT_EQ(bus().memory(kRegsBase, 4, false), nullptr);
}

TEST_F(BusMaster, WhatOnlyTheCoreReachesIsABusError) {
  // RM0385: the ITCM RAM and the flash's ITCM interface are the CPU's alone; the private
  // peripheral bus is the core's.
  std::uint32_t v = 0;
  for (std::uint32_t a : {0x00000000u, 0x00200000u, 0x00100000u, 0xE000ED00u, 0xE0042000u, 0x30000000u, 0x60000000u}) {
    EXPECT_FALSE(bus().read(a, 4, v)) << std::hex << a;
    EXPECT_FALSE(bus().write(a, 4, 0)) << std::hex << a;
  }
}

TEST_F(BusMaster, RegisterBlocksTakeAccessesThroughTheirModelsAndGates) {
  ASSERT_TRUE(bus().write(kRegsBase + 6, 1, 0xAB));
  EXPECT_EQ(regs.last_mask, 0x00FF0000u);
  EXPECT_EQ(regs.regs[1], 0x00AB0000u);
  std::uint32_t v = 0;
  ASSERT_TRUE(bus().read(kRegsBase + 6, 2, v));
  EXPECT_EQ(v, 0x00ABu);
  clock_on.lower();  // a block whose clock is off: writes lost, reads 0, no bus error
  EXPECT_TRUE(bus().write(kRegsBase + 4, 4, 0x12345678));
  EXPECT_EQ(regs.regs[1], 0x00AB0000u);
  const unsigned reads = regs.reads;
  EXPECT_TRUE(bus().read(kRegsBase + 4, 4, v));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(regs.reads, reads);
  // A declared block with no model reads 0 and is reported, as for the core.
  EXPECT_TRUE(bus().read(0x40005400, 4, v));  // I2C1
  EXPECT_EQ(v, 0u);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports.back().find("I2C1"), std::string::npos);
}

TEST_F(BusMaster, CodeAMasterOverwritesIsFetchedAnew) {
  // A function in RAM (movs r0, #1; bx lr), run so that the engine translates it; a master
  // then writes movs r0, #2 over it: the next call runs the new instruction.
  const std::array<std::uint8_t, 4> one = {0x01, 0x20, 0x70, 0x47};
  ASSERT_TRUE(machine.write_memory(kScratch, one));
  park();
  auto r = machine.call(kScratch, {}, machine.now() + kMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  ASSERT_TRUE(bus().write(kScratch, 2, 0x2002));
  r = machine.call(kScratch, {}, machine.now() + kMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  // The same through a pointer for writing.
  bus().memory(kScratch, 2, true)[0] = 0x03;
  r = machine.call(kScratch, {}, machine.now() + kMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
}

}  // namespace
}  // namespace sim::test
