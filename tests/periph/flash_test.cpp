// FLASH interface registers against RM0385 section 3.7.
#include "periph/flash.h"

#include <gtest/gtest.h>

#include <stdexcept>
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

// RM0385 3.3, "Unlocking the flash control register": "Any wrong sequence will return a bus
// error and lock up the FLASH_CR register until the next reset" (the same for OPTKEYR, 3.4, option
// bytes programming):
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
    periph_test::connect_to_rcc(rcc, f);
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

namespace {

using sim::kMs;
using sim::kS;
using sim::kUs;
using sim::Time;

// The flash memory's cells as the machine keeps them, and the changes it is told of.
struct Cells final : sim::FlashArray {
  std::vector<std::uint8_t> cells = std::vector<std::uint8_t>(kMemorySize, 0xFF);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
  std::span<std::uint8_t> bytes() override { return cells; }
  void changed(std::uint32_t offset, std::uint32_t length) override { changes.emplace_back(offset, length); }
  std::uint32_t word(std::uint32_t offset) const {
    return cells[offset] | (cells[offset + 1] << 8) | (cells[offset + 2] << 16) |
           (std::uint32_t{cells[offset + 3]} << 24);
  }
};

// The interface on its cells, unlocked, with its notices.
struct Bench {
  sim::Scheduler s;
  Flash f{s};
  Cells memory;
  std::vector<std::string> notices;
  Bench() {
    f.attach_memory(memory);
    f.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40023C00);
    write32(f, kKeyr, kKey1);
    write32(f, kKeyr, kKey2);
  }
  std::uint32_t sr() { return f.read(kSr); }
  void run_for(Time t) { s.run_until(s.now() + t); }
  // Programs option bytes OPTCR = `optcr`, then a reset loads them.
  void program_options(std::uint32_t optcr) {
    write32(f, kOptkeyr, kOptKey1);
    write32(f, kOptkeyr, kOptKey2);
    write32(f, kOptcr, optcr & ~1u);
    write32(f, kOptcr, (optcr & ~1u) | kOptcrOptstrt);
    run_for(kOptionProgramTime);
    ASSERT_FALSE(f.busy());
    f.reset();
    write32(f, kKeyr, kKey1);
    write32(f, kKeyr, kKey2);
  }
};

constexpr std::uint32_t kPsizeX8 = 0u << 8, kPsizeX16 = 1u << 8, kPsizeX32 = 2u << 8, kPsizeX64 = 3u << 8;
constexpr std::uint32_t kSector7 = 0xC0000;

TEST(FlashProgram, AWordAtX32ProgramsTheCellsBusyForTheProgramTimeThenEop) {
  // RM0385 "Flash programming sequence": PG with PSIZE, a write of the parallelism's width; BSY
  // while it programs (datasheet: 16 us typical), EOP at the end with EOPIE.
  Bench b;
  write32(b.f, kCr, kCrPg | kPsizeX32 | kCrEopie);
  b.f.store(kSector7, 4, 0x12345678);
  EXPECT_EQ(b.memory.word(kSector7), 0x12345678u);
  EXPECT_EQ(b.memory.changes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kSector7, 4}}));
  EXPECT_EQ(b.sr(), kSrBsy.mask());
  EXPECT_FALSE(b.f.irq().level());
  b.run_for(kProgramTime - 1);
  EXPECT_EQ(b.sr(), kSrBsy.mask());
  b.run_for(1);
  EXPECT_EQ(b.sr(), kSrEop.mask());
  EXPECT_TRUE(b.f.irq().level()) << "EOP with EOPIE: the FLASH interrupt";
  write32(b.f, kSr, kSrEop);
  EXPECT_EQ(b.sr(), 0u);
  EXPECT_FALSE(b.f.irq().level());
  // Without EOPIE no EOP.
  write32(b.f, kCr, kCrPg | kPsizeX32);
  b.f.store(kSector7 + 4, 4, 0);
  b.run_for(kProgramTime);
  EXPECT_EQ(b.sr(), 0u);
}

TEST(FlashProgram, CellsOnlyGoFromOneToZero) {
  Bench b;
  write32(b.f, kCr, kCrPg | kPsizeX32);
  b.f.store(kSector7, 4, 0xFF00FF00);
  b.run_for(kProgramTime);
  b.f.store(kSector7, 4, 0x0F0F0F0F);
  EXPECT_EQ(b.memory.word(kSector7), 0x0F000F00u);
  EXPECT_EQ(b.sr(), kSrBsy.mask()) << "no flag: the chip does not check for an erased cell";
}

TEST(FlashProgram, EachWidthAtItsParallelism) {
  Bench b;
  write32(b.f, kCr, kCrPg | kPsizeX8);
  b.f.store(kSector7 + 1, 1, 0xA5);
  write32(b.f, kCr, kCrPg | kPsizeX16);
  b.f.store(kSector7 + 2, 2, 0x1234);
  b.run_for(1 * kMs);
  EXPECT_EQ(b.memory.word(kSector7), 0x1234A5FFu);
  EXPECT_EQ(b.sr(), 0u);
  // x64: two word writes make the double word, programmed with the second.
  write32(b.f, kCr, kCrPg | kPsizeX64);
  b.f.store(kSector7 + 8, 4, 0x11111111);
  EXPECT_EQ(b.memory.word(kSector7 + 8), 0xFFFFFFFFu) << "half a double word waits";
  EXPECT_FALSE(b.f.busy());
  b.f.store(kSector7 + 12, 4, 0x22222222);
  EXPECT_EQ(b.memory.word(kSector7 + 8), 0x11111111u);
  EXPECT_EQ(b.memory.word(kSector7 + 12), 0x22222222u);
  EXPECT_TRUE(b.f.busy());
  EXPECT_EQ(b.notices.size(), 1u) << "x64's programming voltage, noticed once";
}

// RM0385 FLASH_SR: ERSERR for a write "while the control register has not been correctly
// configured", PGPERR for a size that is not the parallelism's, PGAERR for data that cannot be
// programmed where it is written (here: not aligned to its size, or not the second half of a
// double word), WRPERR in a protected sector; OPERR with them (but ERSERR) when ERRIE is set.
// Nothing is programmed, BSY stays clear.
TEST(FlashProgram, TheErrorFlagsWhereTheChipSetsThem) {
  const struct {
    const char* name;
    std::uint32_t cr;
    std::uint32_t offset;
    unsigned size;
    std::uint32_t flags;
  } cases[] = {
      {"PG clear", kPsizeX32, kSector7, 4, kSrErserr},
      {"PG with SER", kCrPg | kCrSer | kPsizeX32, kSector7, 4, kSrErserr},
      {"PG with MER", kCrPg | kCrMer | kPsizeX32, kSector7, 4, kSrErserr},
      {"PG with SER and ERRIE", kCrPg | kCrSer | kPsizeX32 | kCrErrie, kSector7, 4, kSrErserr},
      {"a byte at x32", kCrPg | kPsizeX32, kSector7, 1, kSrPgperr},
      {"a word at x8", kCrPg | kPsizeX8, kSector7, 4, kSrPgperr},
      {"a half-word at x64", kCrPg | kPsizeX64, kSector7, 2, kSrPgperr},
      {"a byte at x32 with ERRIE", kCrPg | kPsizeX32 | kCrErrie, kSector7, 1, kSrPgperr | kSrOperr},
      {"a half-word at an odd address", kCrPg | kPsizeX16, kSector7 + 1, 2, kSrPgaerr},
      {"a word at 2 mod 4", kCrPg | kPsizeX32, kSector7 + 2, 4, kSrPgaerr},
      {"the second word of a double word alone", kCrPg | kPsizeX64, kSector7 + 4, 4, kSrPgaerr},
      {"a word at 2 mod 4 with ERRIE", kCrPg | kPsizeX32 | kCrErrie, kSector7 + 2, 4, kSrPgaerr | kSrOperr},
  };
  for (const auto& c : cases) {
    Bench b;
    write32(b.f, kCr, c.cr);
    b.f.store(c.offset, c.size, 0);
    EXPECT_EQ(b.sr(), c.flags) << c.name;
    EXPECT_EQ(b.memory.word(kSector7), 0xFFFFFFFFu) << c.name;
    EXPECT_EQ(b.memory.word(kSector7 + 4), 0xFFFFFFFFu) << c.name;
    EXPECT_EQ(b.f.irq().level(), (c.flags & kSrOperr) != 0) << c.name << ": OPERR with ERRIE is the interrupt";
  }
  // Locked: PG cannot be set, so every store is ERSERR.
  sim::Scheduler s;
  Flash locked{s};
  Cells memory;
  locked.attach_memory(memory);
  locked.store(kSector7, 4, 0);
  EXPECT_EQ(locked.read(kSr), kSrErserr.mask());
  EXPECT_EQ(memory.word(kSector7), 0xFFFFFFFFu);
}

TEST(FlashProgram, StoresWhileBusyWaitForTheOperationUnderWay) {
  Bench b;
  write32(b.f, kCr, kCrPg | kPsizeX32 | kCrEopie);
  b.f.store(kSector7, 4, 1);
  b.f.store(kSector7 + 4, 4, 2);
  b.run_for(kProgramTime);
  EXPECT_EQ(b.sr(), kSrBsy | kSrEop) << "the first is done, the second under way";
  b.run_for(kProgramTime);
  EXPECT_EQ(b.sr(), kSrEop.mask());
}

TEST(FlashErase, ASectorForTheDatasheetsTimeAtItsParallelism) {
  const struct {
    unsigned sector;
    std::uint32_t psize;
    Time time;
  } cases[] = {
      {0, kPsizeX32, 200 * kMs},  {3, kPsizeX8, 400 * kMs},  {4, kPsizeX16, 700 * kMs},  {4, kPsizeX32, 550 * kMs},
      {7, kPsizeX32, 1000 * kMs}, {5, kPsizeX8, 2000 * kMs}, {6, kPsizeX64, 1000 * kMs},  // x64 at x32's time
  };
  for (const auto& c : cases) {
    Bench b;
    std::fill(b.memory.cells.begin(), b.memory.cells.end(), 0x00);
    write32(b.f, kCr, kCrSer | kCrSnb.put(c.sector) | c.psize | kCrEopie);
    write32(b.f, kCr, kCrSer | kCrSnb.put(c.sector) | c.psize | kCrEopie | kCrStrt);
    EXPECT_TRUE(b.f.busy());
    EXPECT_EQ(b.f.read(kCr) & kCrStrt, 0u) << "STRT reads 0";
    const Sector& sector = kSectors[c.sector];
    for (std::uint32_t i = 0; i < kMemorySize; i += 0x400) {
      const bool inside = i >= sector.offset && i < sector.offset + sector.size;
      ASSERT_EQ(b.memory.cells[i], inside ? 0xFF : 0x00) << "sector " << c.sector << " offset " << i;
    }
    EXPECT_EQ(b.memory.cells[sector.offset + sector.size - 1], 0xFF);
    b.run_for(c.time - 1);
    EXPECT_TRUE(b.f.busy()) << "sector " << c.sector;
    b.run_for(1);
    EXPECT_FALSE(b.f.busy()) << "sector " << c.sector;
    EXPECT_EQ(b.sr(), kSrEop.mask());
  }
}

TEST(FlashErase, MassEraseAndWriteProtection) {
  Bench b;
  std::fill(b.memory.cells.begin(), b.memory.cells.end(), 0x00);
  write32(b.f, kCr, kCrMer | kPsizeX32);
  write32(b.f, kCr, kCrMer | kPsizeX32 | kCrStrt);
  EXPECT_EQ(std::count(b.memory.cells.begin(), b.memory.cells.end(), 0xFF), static_cast<long>(kMemorySize));
  b.run_for(8 * kS - 1);
  EXPECT_TRUE(b.f.busy());
  b.run_for(1);
  EXPECT_FALSE(b.f.busy());

  // nWRP bit 7 clear: sector 7 protected, from the reset after its programming.
  Bench p;
  p.program_options(kOptcrFactory & ~(1u << (16 + 7)));
  EXPECT_EQ(p.f.read(kOptcr), (kOptcrFactory & ~(1u << (16 + 7))) | kOptcrOptlock);
  std::fill(p.memory.cells.begin(), p.memory.cells.end(), 0x00);
  write32(p.f, kCr, kCrSer | kCrSnb.put(7) | kPsizeX32 | kCrErrie);
  write32(p.f, kCr, kCrSer | kCrSnb.put(7) | kPsizeX32 | kCrErrie | kCrStrt);
  EXPECT_EQ(p.sr(), kSrWrperr | kSrOperr);
  EXPECT_EQ(p.memory.cells[kSector7], 0x00) << "not erased";
  write32(p.f, kSr, kSrWrperr | kSrOperr);
  write32(p.f, kCr, kCrMer | kPsizeX32);
  write32(p.f, kCr, kCrMer | kPsizeX32 | kCrStrt);
  EXPECT_EQ(p.sr(), kSrWrperr.mask()) << "a mass erase with any sector protected";
  EXPECT_EQ(p.memory.cells[0], 0x00);
  write32(p.f, kSr, kSrWrperr);
  write32(p.f, kCr, kCrPg | kPsizeX32);
  p.f.store(kSector7, 4, 0);
  EXPECT_EQ(p.sr(), kSrWrperr.mask()) << "programming there too";
  p.f.store(kSector7 - 4, 4, 0x5A5A5A5A);
  EXPECT_EQ(p.memory.word(kSector7 - 4), 0x00000000u) << "sector 6 is not protected (programmed over zeros)";
}

TEST(FlashErase, StrtWithoutOneEraseSelectedOrWhileBusyStartsNothing) {
  for (const std::uint32_t cr : {0u, kCrSer | kCrMer, kCrSer | kCrSnb.put(8), kCrPg | kCrSer}) {
    Bench b;
    write32(b.f, kCr, cr | kPsizeX32);
    write32(b.f, kCr, cr | kPsizeX32 | kCrStrt);
    EXPECT_FALSE(b.f.busy()) << std::hex << cr;
    EXPECT_EQ(b.sr(), 0u);
    EXPECT_EQ(b.memory.changes.size(), 0u);
    EXPECT_EQ(b.notices.size(), 1u);
  }
  Bench b;
  write32(b.f, kCr, kCrSer | kCrSnb.put(1) | kPsizeX32);
  write32(b.f, kCr, kCrSer | kCrSnb.put(1) | kPsizeX32 | kCrStrt);
  write32(b.f, kCr, kCrSer | kCrSnb.put(2) | kPsizeX32 | kCrStrt);
  EXPECT_EQ(b.memory.changes.size(), 1u) << "the second STRT while BSY";
}

TEST(FlashReset, AnOperationCutShortAndTheOptionBytesLoaded) {
  Bench b;
  write32(b.f, kCr, kCrSer | kCrSnb.put(7) | kPsizeX32 | kCrEopie);
  write32(b.f, kCr, kCrSer | kCrSnb.put(7) | kPsizeX32 | kCrEopie | kCrStrt);
  b.run_for(10 * kMs);
  b.f.reset();
  EXPECT_EQ(b.sr(), 0u);
  EXPECT_EQ(b.f.read(kCr), kCrLock.mask());
  // The cut erase would have ended at 1 s: a program begun just before is still under way then.
  write32(b.f, kKeyr, kKey1);
  write32(b.f, kKeyr, kKey2);
  write32(b.f, kCr, kCrPg | kPsizeX32 | kCrEopie);
  b.s.run_until(1 * kS - kProgramTime / 2);
  b.f.store(kSector7, 4, 0);
  b.s.run_until(1 * kS + 1);
  EXPECT_EQ(b.sr(), kSrBsy.mask()) << "the cut erase's end ends nothing";
  b.s.run_until(1 * kS + kProgramTime);
  EXPECT_EQ(b.sr(), kSrEop.mask());

  // OPTCR written but not programmed: the reset loads the option bytes as they were.
  Bench w;
  write32(w.f, kOptkeyr, kOptKey1);
  write32(w.f, kOptkeyr, kOptKey2);
  write32(w.f, kOptcr, kOptcrFactory & ~(kOptcrIwdgSw.mask() | 1u));
  w.f.reset();
  EXPECT_EQ(w.f.read(kOptcr), kOptcrFactory);
  EXPECT_FALSE(w.f.hardware_iwdg());
  // Programmed: in force after the reset, not before.
  w.program_options(kOptcrFactory & ~(kOptcrIwdgSw.mask() | kOptcrWwdgSw.mask()));
  EXPECT_TRUE(w.f.hardware_iwdg());
  EXPECT_TRUE(w.f.hardware_wwdg());
  EXPECT_EQ(w.f.read(kOptcr1), kOptcr1Factory);
}

TEST(FlashOptions, OptstrtIsBusyAndNeedsTheOptionKeysAndRdpIsNoticed) {
  Bench b;
  write32(b.f, kOptcr, kOptcrOptstrt);
  EXPECT_FALSE(b.f.busy()) << "OPTLOCK set: OPTSTRT is locked";
  write32(b.f, kOptkeyr, kOptKey1);
  write32(b.f, kOptkeyr, kOptKey2);
  write32(b.f, kOptcr, (kOptcrFactory & ~(0xFFu << 8) & ~1u) | (0xBBu << 8));  // RDP level 1
  write32(b.f, kOptcr, (kOptcrFactory & ~(0xFFu << 8) & ~1u) | (0xBBu << 8) | kOptcrOptstrt);
  EXPECT_TRUE(b.f.busy());
  b.run_for(kOptionProgramTime);
  EXPECT_FALSE(b.f.busy());
  EXPECT_EQ(b.sr(), 0u) << "no EOP for the option bytes";
  ASSERT_EQ(b.notices.size(), 1u);
  EXPECT_NE(b.notices[0].find("read protection is not modelled"), std::string::npos) << b.notices[0];
}

// Option bytes a power-on finds (a board that kept them over a power cycle): in force at once,
// loaded again at every reset as programmed ones are, and refused whole when they set a bit the
// option bytes do not have (OPTCR's OPTLOCK and OPTSTRT are the register's, bits 24-29 reserved).
TEST(FlashOptions, OptionBytesFoundAtPowerOnActAtOnceAndAfterEveryReset) {
  constexpr std::uint32_t kSector7Protected = (kOptcrFactory & ~1u) & ~(1u << (16 + 7));
  constexpr std::uint32_t kBootSystemMemory = 0x00400040;  // BOOT_ADD0 0x0040
  Bench b;
  b.f.restore_option_bytes(kSector7Protected, kBootSystemMemory);
  EXPECT_EQ(b.f.read(kOptcr), kSector7Protected | 1u) << "OPTLOCK set, as after every reset";
  EXPECT_EQ(b.f.read(kOptcr1), kBootSystemMemory);
  EXPECT_EQ(b.f.programmed_option_bytes(), kSector7Protected);
  EXPECT_EQ(b.f.programmed_option_bytes1(), kBootSystemMemory);
  write32(b.f, kCr, kCrSer | kCrSnb.put(7) | kPsizeX32);
  write32(b.f, kCr, kCrSer | kCrSnb.put(7) | kPsizeX32 | kCrStrt);
  EXPECT_EQ(b.sr(), kSrWrperr.mask()) << "sector 7 protected from now on";
  b.f.reset();
  EXPECT_EQ(b.f.read(kOptcr), kSector7Protected | 1u);
  ASSERT_EQ(b.notices.size(), 1u);
  EXPECT_NE(b.notices[0].find("OPTCR1 programmed to 0x00400040"), std::string::npos) << b.notices[0];

  for (const std::uint32_t bad :
       {kOptcrFactory, (kOptcrFactory & ~1u) | kOptcrOptstrt.mask(), (kOptcrFactory & ~1u) | (1u << 24)}) {
    Bench c;
    EXPECT_THROW(c.f.restore_option_bytes(bad, kOptcr1Factory), std::invalid_argument) << std::hex << bad;
    EXPECT_EQ(c.f.read(kOptcr), kOptcrFactory) << "nothing changed";
    EXPECT_EQ(c.f.programmed_option_bytes(), kOptcrFactory & ~1u);
  }
}

// The options for the low-power modes and the IWDG in them are kept without effect (no Stop or
// Standby mode): reported once, when written away from the shipped value.
TEST(FlashOptions, TheLowPowerOptionsAreKeptAndReportedOnce) {
  Bench b;
  write32(b.f, kOptkeyr, kOptKey1);
  write32(b.f, kOptkeyr, kOptKey2);
  write32(b.f, kOptcr, kOptcrFactory & ~1u);
  EXPECT_TRUE(b.notices.empty()) << "as shipped";
  write32(b.f, kOptcr, kOptcrFactory & ~(1u | kOptcrNrstStop.mask() | kOptcrIwdgStop.mask()));
  write32(b.f, kOptcr, kOptcrFactory & ~(1u | kOptcrNrstStop.mask()));
  EXPECT_EQ(b.f.read(kOptcr), kOptcrFactory & ~(1u | kOptcrNrstStop.mask())) << "kept";
  EXPECT_EQ(b.notices, (std::vector<std::string>{
                           "FLASH OPTCR.nRST_STOP (0x40023C14 bit 6) is not modelled: kept, no effect",
                           "FLASH OPTCR.IWDG_STOP (0x40023C14 bit 31) is not modelled: kept, no effect",
                       }));
}

}  // namespace
