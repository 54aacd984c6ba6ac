// FLASH interface registers against RM0385 section 3.7.
#include "periph/flash.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace sim::periph;
using namespace sim::periph::flash;
using periph_test::write16;
using periph_test::write32;

TEST(Flash, ResetValues) {
  Flash f;
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t value;
  } cases[] = {
      {kAcr, "ACR", 0},        {kKeyr, "KEYR", 0},           {kOptkeyr, "OPTKEYR", 0},
      {kSr, "SR", 0},          {kCr, "CR", 0x80000000},      {kOptcr, "OPTCR", 0xC0FFAAFD},
      {kOptcr1, "OPTCR1", 0x00400080},
  };
  for (const auto& c : cases) EXPECT_EQ(f.read(c.offset), c.value) << c.name;
}

TEST(Flash, LatencyReadsBackAsWritten) {
  Flash f;
  for (std::uint32_t ws = 0; ws < 16; ++ws) {
    write32(f, kAcr, ws);
    EXPECT_EQ(f.read(kAcr), ws);
    EXPECT_EQ(f.latency(), ws);
  }
  write32(f, kAcr, 7 | kAcrPrften | kAcrArten);
  EXPECT_EQ(f.read(kAcr), 7 | kAcrPrften | kAcrArten);
  write32(f, kAcr, 0xFFFFFFFF);
  EXPECT_EQ(f.read(kAcr), 0x00000B0Fu & ~kAcrArtrst) << "reserved bits read 0; ARTRST only with ART off";
}

TEST(Flash, FaultLatencyStuck) {
  Flash f;
  f.faults.latency_stuck = true;
  write32(f, kAcr, 7 | kAcrPrften);
  EXPECT_EQ(f.read(kAcr), kAcrPrften) << "LATENCY keeps 0, the other bits take the write";
}

TEST(Flash, ControlRegisterIgnoresWritesWhileLocked) {
  Flash f;
  write32(f, kCr, 0x00000001);  // PG
  EXPECT_EQ(f.read(kCr), 0x80000000u);
}

TEST(Flash, UnlockSequence) {
  Flash f;
  write32(f, kKeyr, kKey1);
  write32(f, kKeyr, kKey2);
  EXPECT_FALSE(f.cr_locked());
  EXPECT_EQ(f.read(kKeyr), 0u) << "KEYR is write-only";
  write32(f, kCr, 0x00000201);  // PG, PSIZE x32
  EXPECT_EQ(f.read(kCr), 0x00000201u);
  write32(f, kCr, kCrLock);
  EXPECT_TRUE(f.cr_locked());
}

TEST(Flash, WrongKeyLocksUntilReset) {
  Flash f;
  write32(f, kKeyr, kKey2);
  write32(f, kKeyr, kKey1);
  write32(f, kKeyr, kKey2);
  EXPECT_TRUE(f.cr_locked());
}

TEST(Flash, KeysMustBeWordWrites) {
  Flash f;
  write16(f, kKeyr, static_cast<std::uint16_t>(kKey1));
  write32(f, kKeyr, kKey1);
  write32(f, kKeyr, kKey2);
  EXPECT_TRUE(f.cr_locked());
}

TEST(Flash, OptionUnlockSequence) {
  Flash f;
  write32(f, kOptcr, 0);
  EXPECT_EQ(f.read(kOptcr), 0xC0FFAAFDu) << "locked";
  write32(f, kOptkeyr, kOptKey1);
  write32(f, kOptkeyr, kOptKey2);
  EXPECT_FALSE(f.optcr_locked());
  write32(f, kOptcr1, 0x00400081);
  EXPECT_EQ(f.read(kOptcr1), 0x00400081u);
}

TEST(Flash, StatusErrorFlagsAreWriteOneToClear) {
  Flash f;
  write32(f, kSr, 0xFFFFFFFF);  // nothing set: nothing to clear, nothing set by a write
  EXPECT_EQ(f.read(kSr), 0u);
}

TEST(Flash, ResetLocksAgain) {
  Flash f;
  write32(f, kKeyr, kKey2);  // wrong: locked until reset
  write32(f, kAcr, 5);
  f.reset();
  EXPECT_EQ(f.read(kAcr), 0u);
  write32(f, kKeyr, kKey1);
  write32(f, kKeyr, kKey2);
  EXPECT_FALSE(f.cr_locked());
}

}  // namespace
