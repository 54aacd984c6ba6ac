// DBGMCU against RM0385 section 40, "Debug support (DBG)": "MCU device ID code" (DBGMCU_IDCODE), "Debug MCU
// configuration register" (DBGMCU_CR), "Debug MCU APB1 freeze register" and "Debug MCU APB2
// freeze register" (DBGMCU_APB1_FZ, DBGMCU_APB2_FZ).
#include "periph/dbgmcu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim::periph;
using namespace sim::periph::dbgmcu;
using periph_test::read16;
using periph_test::read8;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;

// Drives the debug unit's registers through word, half-word and byte accesses and checks which
// bits they keep, which blocks they freeze and what is reported. A test that cares about reports
// builds a Notices on its Dbgmcu before the first access, since messages are collected from then
// on. This base turns register offsets into the addresses quoted there: APB1_FZ at offset 8,
// written at its byte 1, appears as 0xE0042009.
constexpr std::uint32_t kBase = 0xE0042000;

struct Notices {
  explicit Notices(Dbgmcu& d) {
    // The callback captures this, so the object must stay where it was built and outlive the last
    // access that can report; a copy would collect nothing of its own.
    d.set_notices([this](const std::string& m) { messages.push_back(m); }, kBase);
  }
  std::vector<std::string> messages;
};

TEST(Dbgmcu, PowerOnValues) {
  Dbgmcu d;
  EXPECT_EQ(d.read(kIdcode), 0x10010449u) << "DEV_ID 0x449 (STM32F74x/F75x), REV_ID 0x1001 (revision Z)";
  EXPECT_EQ(kIdcodeDevId.get(d.read(kIdcode)), 0x449u);
  EXPECT_EQ(d.read(kCr), 0u);
  EXPECT_EQ(d.read(kApb1Fz), 0u);
  EXPECT_EQ(d.read(kApb2Fz), 0u);
  for (std::uint32_t reserved : {0x10u, 0x14u, 0x800u, 0xFFCu}) EXPECT_EQ(d.read(reserved), 0u) << reserved;
}

TEST(Dbgmcu, IdcodeIsReadOnlyAtEveryWidth) {
  Dbgmcu d;
  Notices n(d);
  // All zeros and then all ones, so that a bit which could be cleared or set would show either
  // way.
  write32(d, kIdcode, 0);
  write32(d, kIdcode, 0xFFFFFFFF);
  write16(d, kIdcode + 2, 0x2001);
  write8(d, kIdcode, 0x51);
  EXPECT_EQ(d.read(kIdcode), kIdcodeValue);
  // Narrower reads get the bytes of the word (the manual supports only 32-bit accesses).
  EXPECT_EQ(read16(d, kIdcode), 0x0449u);
  EXPECT_EQ(read16(d, kIdcode + 2), 0x1001u);
  EXPECT_EQ(read8(d, kIdcode + 1), 0x04u);
  // Two word writes, two narrow writes and three narrow reads have gone by; one message means that
  // neither the reads nor the second narrow write added to it.
  EXPECT_EQ(n.messages.size(), 1u) << "the first narrow write, once";
}

TEST(Dbgmcu, ConfigurationKeepsItsFieldsAndReservedBitsReadZero) {
  Dbgmcu d;
  write32(d, kCr, 0xFFFFFFFF);
  EXPECT_EQ(d.read(kCr), 0x000000E7u) << "DBG_SLEEP, DBG_STOP, DBG_STANDBY, TRACE_IOEN, TRACE_MODE";
  write32(d, kCr, kCrDbgSleep | kCrTraceMode.put(2));
  // DBG_SLEEP is bit 0 and TRACE_MODE starts at bit 6, so 1 + (2 << 6) = 0x81; the bits set by the
  // previous write are replaced, not merged.
  EXPECT_EQ(d.read(kCr), 0x81u);
}

TEST(Dbgmcu, FreezeRegistersHoldTheManualsFieldsOnly) {
  Dbgmcu d;
  write32(d, kApb1Fz, 0xFFFFFFFF);
  write32(d, kApb2Fz, 0xFFFFFFFF);
  EXPECT_EQ(d.read(kApb1Fz), 0x07E01FFFu) << "TIM2..TIM14, LPTIM1, RTC, WWDG, IWDG; I2C1..4 SMBus; CAN1, CAN2";
  EXPECT_EQ(d.read(kApb2Fz), 0x00070003u) << "TIM1, TIM8; TIM9..TIM11";
  write32(d, kApb1Fz, 0);
  write32(d, kApb2Fz, 0);
  EXPECT_EQ(d.read(kApb1Fz), 0u);
  EXPECT_EQ(d.read(kApb2Fz), 0u);
}

TEST(Dbgmcu, EachFreezeBitFreezesItsOwnBlockOnly) {
  const struct {
    const char* block;
    std::uint32_t reg;
    unsigned bit;
  } cases[] = {
      {"TIM2", kApb1Fz, 0},  {"TIM5", kApb1Fz, 3},   {"TIM6", kApb1Fz, 4},     {"TIM7", kApb1Fz, 5},
      {"TIM14", kApb1Fz, 8}, {"LPTIM1", kApb1Fz, 9}, {"RTC/BKP", kApb1Fz, 10}, {"WWDG", kApb1Fz, 11},
      {"IWDG", kApb1Fz, 12}, {"I2C1", kApb1Fz, 21},  {"I2C4", kApb1Fz, 24},    {"CAN2", kApb1Fz, 26},
      {"TIM1", kApb2Fz, 0},  {"TIM8", kApb2Fz, 1},   {"TIM9", kApb2Fz, 16},    {"TIM11", kApb2Fz, 18},
  };
  for (const auto& c : cases) {
    // A fresh unit for each row: a write replaces one freeze register, so a bit left in the other
    // by an earlier row would still freeze its block.
    Dbgmcu d;
    EXPECT_FALSE(d.frozen(c.block)) << c.block;
    write32(d, c.reg, 1u << c.bit);
    // Walks the whole freeze table, so a bit that also froze a neighbour missing from the rows
    // above would be caught. The string_view makes this a comparison of text, not of pointers.
    for (const Freeze& f : kFreezes)
      EXPECT_EQ(d.frozen(f.block), f.block == std::string_view(c.block)) << c.block << " vs " << f.block;
    EXPECT_FALSE(d.frozen("USART1")) << "a block without a freeze bit never freezes";
  }
}

TEST(Dbgmcu, SystemResetKeepsConfigurationAndFreezeBits) {
  Dbgmcu d;
  write32(d, kCr, kCrDbgSleep | kCrDbgStop);
  write32(d, kApb1Fz, 1u << 0);
  write32(d, kApb2Fz, 1u << 16);
  d.reset();  // "not reset by system reset": power-on reset only
  EXPECT_EQ(d.read(kCr), kCrDbgSleep | kCrDbgStop);
  EXPECT_TRUE(d.frozen("TIM2"));
  EXPECT_TRUE(d.frozen("TIM9"));
  EXPECT_EQ(d.read(kIdcode), kIdcodeValue);
}

TEST(Dbgmcu, NarrowWriteChangesItsBytesAndIsReportedOnce) {
  Dbgmcu d;
  Notices n(d);
  // Byte lane 1 holds bits 8 to 15, so 0x10 lands on bit 8 + 4 = 12.
  write8(d, kApb1Fz + 1, 0x10);  // DBG_IWDG_STOP, bit 12
  EXPECT_EQ(d.read(kApb1Fz), 1u << 12);
  write16(d, kApb2Fz + 2, 0x0001);  // DBG_TIM9_STOP, bit 16
  EXPECT_EQ(d.read(kApb2Fz), 1u << 16);
  write32(d, kCr, kCrDbgSleep);
  // The two narrow writes went to different registers, yet there is one message: the report is
  // made once per unit, not once per register, and quotes the first address.
  ASSERT_EQ(n.messages.size(), 1u);
  EXPECT_EQ(n.messages[0],
            "DBGMCU APB1_FZ at 0xE0042009 written by a narrower access than 32 bits, which the manual does not "
            "support: the board takes it as a write of those bytes alone");
}

TEST(Dbgmcu, FieldsWithoutTheirEffectOnThisBoardAreReportedWhenUsed) {
  Dbgmcu d;
  Notices n(d);
  write32(d, kCr, kCrDbgSleep);  // nothing to change on this board, nothing to report
  write32(d, kApb1Fz, 0x07E01FFF);
  EXPECT_TRUE(n.messages.empty());
  write32(d, kCr, kCrDbgSleep | kCrDbgStop | kCrDbgStandby | kCrTraceIoen);
  ASSERT_EQ(n.messages.size(), 1u);
  EXPECT_EQ(n.messages[0], "DBGMCU CR.TRACE_IOEN (0xE0042004 bit 5) is not modelled: kept, no effect");
}

// RM0385 "Debug MCU configuration register" (DBGMCU_CR): DBG_STOP and DBG_STANDBY reach the power controller, which keeps
// FCLK and HCLK in Stop and the supply in Standby while they are set.
TEST(Dbgmcu, DbgStopAndDbgStandbyAreLinesForThePowerController) {
  Dbgmcu d;
  EXPECT_FALSE(d.debug_stop().level());
  write32(d, kCr, kCrDbgStop);
  EXPECT_TRUE(d.debug_stop().level());
  EXPECT_FALSE(d.debug_standby().level());
  write32(d, kCr, kCrDbgStandby);
  EXPECT_FALSE(d.debug_stop().level());
  EXPECT_TRUE(d.debug_standby().level());
  d.reset();  // a system reset keeps CR
  EXPECT_TRUE(d.debug_standby().level());
}

}  // namespace
