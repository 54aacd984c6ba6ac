// FLASH interface registers against RM0385 section 3.7.
#include "periph/flash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim::periph;
using namespace sim::periph::flash;
using periph_test::write16;
using periph_test::write32;

TEST(Flash, ResetValues) {
  sim::Scheduler sched;
  Flash f{sched};
  const struct {
    std::uint32_t offset;
    const char* name;
    std::uint32_t value;
  } cases[] = {
      {kAcr, "ACR", 0},
      {kKeyr, "KEYR", 0},
      {kOptkeyr, "OPTKEYR", 0},
      {kSr, "SR", 0},
      {kCr, "CR", 0x80000000},
      {kOptcr, "OPTCR", 0xC0FFAAFD},
      {kOptcr1, "OPTCR1", 0x00400080},
  };
  for (const auto& c : cases) EXPECT_EQ(f.read(c.offset), c.value) << c.name;
}

TEST(Flash, LatencyReadsBackAsWritten) {
  sim::Scheduler sched;
  Flash f{sched};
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
  sim::Scheduler sched;
  Flash f{sched};
  f.faults.latency_stuck = true;
  write32(f, kAcr, 7 | kAcrPrften);
  EXPECT_EQ(f.read(kAcr), kAcrPrften) << "LATENCY keeps 0, the other bits take the write";
}

TEST(Flash, ControlRegisterIgnoresWritesWhileLocked) {
  sim::Scheduler sched;
  Flash f{sched};
  write32(f, kCr, 0x00000001);  // PG
  EXPECT_EQ(f.read(kCr), 0x80000000u);
}

TEST(Flash, UnlockSequence) {
  sim::Scheduler sched;
  Flash f{sched};
  write32(f, kKeyr, kKey1);
  write32(f, kKeyr, kKey2);
  EXPECT_FALSE(f.cr_locked());
  EXPECT_EQ(f.read(kKeyr), 0u) << "KEYR is write-only";
  write32(f, kCr, 0x00000201);  // PG, PSIZE x32
  EXPECT_EQ(f.read(kCr), 0x00000201u);
  write32(f, kCr, kCrLock);
  EXPECT_TRUE(f.cr_locked());
}

// RM0385 3.3.3 (unlocking the flash control register): "Any wrong sequence will return a bus
// error and lock up the FLASH_CR register until the next reset" (the same for OPTKEYR, 3.4.2):
// the write is answered with a bus error (Peripheral::take_bus_error), every later key too, and
// it is noticed once.
TEST(Flash, WrongKeyLocksUntilResetWithABusError) {
  sim::Scheduler sched;
  Flash f{sched};
  std::vector<std::string> notices;
  f.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40023C00);
  write32(f, kKeyr, kKey1);
  EXPECT_FALSE(f.take_bus_error()) << "the first key";
  write32(f, kKeyr, kKey1);
  EXPECT_TRUE(f.take_bus_error()) << "a wrong second key";
  EXPECT_FALSE(f.take_bus_error()) << "once per access";
  write32(f, kKeyr, kKey1);
  EXPECT_TRUE(f.take_bus_error()) << "locked up: the right keys are errors too";
  write32(f, kKeyr, kKey2);
  EXPECT_TRUE(f.take_bus_error());
  EXPECT_TRUE(f.cr_locked());
  write32(f, kOptkeyr, kOptKey1);
  write32(f, kOptkeyr, kKey1);
  EXPECT_TRUE(f.take_bus_error());
  write32(f, kOptkeyr, kOptKey1);
  write32(f, kOptkeyr, kOptKey2);
  EXPECT_TRUE(f.optcr_locked());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0],
            "FLASH KEYR: wrong key sequence: a bus error, and the register stays locked until the next reset");
  EXPECT_EQ(notices[1].rfind("FLASH OPTKEYR: wrong key sequence", 0), 0u) << notices[1];
}

TEST(Flash, KeysMustBeWordWrites) {
  sim::Scheduler sched;
  Flash f{sched};
  write16(f, kKeyr, static_cast<std::uint16_t>(kKey1));
  write32(f, kKeyr, kKey1);
  write32(f, kKeyr, kKey2);
  EXPECT_TRUE(f.cr_locked());
}

TEST(Flash, OptionUnlockSequence) {
  sim::Scheduler sched;
  Flash f{sched};
  write32(f, kOptcr, 0);
  EXPECT_EQ(f.read(kOptcr), 0xC0FFAAFDu) << "locked";
  write32(f, kOptkeyr, kOptKey1);
  write32(f, kOptkeyr, kOptKey2);
  EXPECT_FALSE(f.optcr_locked());
  write32(f, kOptcr1, 0x00400081);
  EXPECT_EQ(f.read(kOptcr1), 0x00400081u);
}

TEST(Flash, StatusErrorFlagsAreWriteOneToClear) {
  sim::Scheduler sched;
  Flash f{sched};
  write32(f, kSr, 0xFFFFFFFF);  // nothing set: nothing to clear, nothing set by a write
  EXPECT_EQ(f.read(kSr), 0u);
}

TEST(Flash, ResetLocksAgain) {
  sim::Scheduler sched;
  Flash f{sched};
  write32(f, kKeyr, kKey2);  // wrong: locked until reset
  write32(f, kAcr, 5);
  f.reset();
  EXPECT_EQ(f.read(kAcr), 0u);
  write32(f, kKeyr, kKey1);
  write32(f, kKeyr, kKey2);
  EXPECT_FALSE(f.cr_locked());
}

}  // namespace

namespace {

// RM0385, number of wait states according to the CPU clock (HCLK), 2.7 to 3.6 V (the board's
// 3.3 V): 0 up to 30 MHz, one more for every 30 MHz, 7 up to 216 MHz. Fewer make the chip read
// wrong data from the flash; the model reads right and says so once.
struct LatencyCase {
  std::uint32_t plln, pllp_code;  // HSI / 16 * N / P
  std::uint32_t latency;
  bool notice;
};

const LatencyCase kLatencyCases[] = {
    {120, 1, 0, false},                      // 30 MHz, 0 wait states
    {128, 1, 0, true},                       // 32 MHz needs 1
    {128, 1, 1, false}, {432, 0, 7, false},  // 216 MHz
    {432, 0, 6, true},  {420, 0, 6, false},  // 210 MHz
};

// A flash interface following an RCC, and what it reports.
struct LatencyBench {
  LatencyBench() {
    f.follow(rcc);
    f.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40023C00);
  }
  sim::Scheduler sched;
  Rcc rcc{sched, 8'000'000};
  Flash f{sched};
  std::vector<std::string> notices;
};

TEST(FlashLatency, TooFewWaitStatesForHclkAreReported) {
  for (const auto& c : kLatencyCases) {
    LatencyBench bench;
    auto& [sched, rcc, f, notices] = bench;
    write32(f, kAcr, c.latency);
    write32(rcc, rcc::kPllcfgr, 0x24000010 | (c.pllp_code << 16) | (c.plln << 6));
    write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
    sched.run_until(1 * sim::kMs);
    write32(rcc, rcc::kCfgr, rcc::kSwPll);
    sched.run_until(2 * sim::kMs);
    const std::uint64_t hclk = rcc.hclk_hz();
    ASSERT_EQ(hclk, 1'000'000ull * c.plln / (2 * (c.pllp_code + 1)));
    EXPECT_EQ(notices.size(), c.notice ? 1u : 0u) << hclk << " Hz, " << c.latency << " wait states";
    // Back on the HSI the latency is enough, and raising it first is the right order: nothing more.
    write32(rcc, rcc::kCfgr, rcc::kSwHsi);
    sched.run_until(3 * sim::kMs);
    write32(f, kAcr, 0);
    EXPECT_LE(notices.size(), 1u);
  }
}

TEST(FlashLatency, TheNoticeNamesTheNeed) {
  LatencyBench bench;
  auto& [sched, rcc, f, notices] = bench;
  write32(rcc, rcc::kPllcfgr, 0x24000010 | (432u << 6));
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
  sched.run_until(1 * sim::kMs);
  write32(rcc, rcc::kCfgr, rcc::kSwPll);  // with LATENCY 0: the wrong order
  sched.run_until(2 * sim::kMs);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "FLASH ACR.LATENCY 0 wait states are too few for HCLK 216 MHz at 2.7 to 3.6 V (the manual's table "
            "asks for 7): the chip would read wrong data from the flash, the model reads right");
}

}  // namespace
