// What a reset leaves UNKNOWN (ARMv7-M TakeReset(), SysTick's RVR and CVR, BFAR and MMFAR, the
// RAM at power-on): 0 on the board by default; with a seed, pseudo-random values from it, the
// same for the same seed, while everything the architecture defines keeps its reset value.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "fixture.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kBfar = 0xE000ED38, kMmfar = 0xE000ED34;

struct Seen {
  std::array<std::uint32_t, 13> r{};
  std::uint32_t psp = 0, s0 = 0, rvr = 0, cvr = 0, bfar = 0, mmfar = 0;
  std::uint32_t ram_word = 0, itcm_word = 0;
  bool operator==(const Seen&) const = default;
};

Seen boot(std::optional<std::uint64_t> seed) {
  Scheduler scheduler;
  Machine machine{scheduler};
  declare_chip_blocks(machine);
  machine.randomize_unknown(seed);
  machine.load(ElfImage::load(CORE_TEST_ELF));
  Seen s;
  const Reg r[13] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3,  Reg::R4,  Reg::R5, Reg::R6,
                     Reg::R7, Reg::R8, Reg::R9, Reg::R10, Reg::R11, Reg::R12};
  for (int i = 0; i < 13; ++i) s.r[i] = machine.reg(r[i]);
  s.psp = machine.reg(Reg::PSP);
  s.s0 = machine.fp_regs().s[0];
  s.rvr = machine.read32(kSystRvr);
  s.cvr = machine.read32(kSystCvr);
  s.bfar = machine.read32(kBfar);
  s.mmfar = machine.read32(kMmfar);
  s.ram_word = machine.read32(0x2003F000);  // SRAM1, outside the program's data
  s.itcm_word = machine.read32(0x00003000);
  // what the architecture defines is as always
  EXPECT_EQ(machine.reg(Reg::LR), 0xFFFFFFFFu);
  EXPECT_EQ(machine.reg(Reg::CONTROL), 0u);
  EXPECT_EQ(machine.reg(Reg::PRIMASK), 0u);
  EXPECT_EQ(machine.read32(kSystCsr), 0u) << "SysTick off";
  EXPECT_EQ(machine.read32(0xE000ED28), 0u) << "CFSR";
  EXPECT_EQ(machine.reg(Reg::PC), machine.read32(0x08000004) & ~1u) << "the reset vector";
  return s;
}

TEST(UnknownValues, ZeroByDefault) {
  const Seen s = boot(std::nullopt);
  EXPECT_EQ(s, Seen{});
}

TEST(UnknownValues, RandomFromTheSeedAndTheSameForTheSameSeed) {
  const Seen a = boot(7), b = boot(7), c = boot(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a.ram_word, 0u);
  EXPECT_NE(a.itcm_word, 0u);
  EXPECT_NE(a.cvr, 0u);
  EXPECT_LE(a.rvr, 0x00FFFFFFu) << "24 bits";
  EXPECT_LE(a.cvr, 0x00FFFFFFu);
  EXPECT_EQ(a.psp & 3u, 0u) << "PSP is word-aligned";
  unsigned distinct = 0;
  for (int i = 1; i < 13; ++i) distinct += a.r[i] != a.r[i - 1];
  EXPECT_GE(distinct, 11u);
}

// The program's loaded sections are there whatever the RAM held; a system reset keeps the RAM
// (it is not cleared by hardware) and draws new values for the registers.
TEST(UnknownValues, LoadedBytesAndASystemResetKeepTheirs) {
  Scheduler scheduler;
  Machine machine{scheduler};
  declare_chip_blocks(machine);
  machine.randomize_unknown(3);
  const ElfImage image = ElfImage::load(CORE_TEST_ELF);
  machine.load(image);
  EXPECT_EQ(machine.read32(0x08000000), machine.read32(0x00200000));
  for (const auto& s : image.segments()) {
    if (s.data.size() < 4) continue;
    const std::uint32_t first = s.data[0] | s.data[1] << 8 | s.data[2] << 16 | std::uint32_t{s.data[3]} << 24;
    EXPECT_EQ(machine.read32(s.paddr), first);
  }
  machine.write32(0x2003F000, 0x600DF00D);
  const std::uint32_t r0 = machine.reg(Reg::R0);
  machine.system_reset();
  EXPECT_EQ(machine.read32(0x2003F000), 0x600DF00Du);
  EXPECT_NE(machine.reg(Reg::R0), r0);
}

}  // namespace
}  // namespace sim::test
