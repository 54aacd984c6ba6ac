// The chip's identification read by a program of our own (RM0385 "MCU device ID code"; 41.1
// "Unique device ID register (96 bits)"; 41.2 "Flash size"; "One-time programmable bytes").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/blocks.h"
#include "chip_program.h"
#include "periph/dbgmcu.h"

namespace chip_test {
namespace {

TEST(Ids, IdcodeFlashSizeAndTheUniqueIdAtEveryWidthAsTheChipHasThem) {
  ChipProgram p("ids");
  std::vector<std::string> reports;
  // Set before the run, because the messages checked at the end are gathered while the program
  // executes.
  p.machine().on_report = [&](const std::string& m) { reports.push_back(m); };
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  const std::vector<std::uint32_t> r = p.results();
  // An ASSERT, since the indexing below reaches r[24] and would read past the end of a shorter
  // vector.
  ASSERT_EQ(r.size(), 25u);

  const struct {
    std::size_t index;
    std::uint32_t value;
    const char* what;
  } fixed[] = {
      {0, 0x10010449, "IDCODE: DEV_ID 0x449 (STM32F74x/F75x), REV_ID 0x1001 (revision Z)"},
      {1, 1024, "F_SIZE: 1 MB"},
      {11, 1024, "F_SIZE by bytes"},
      {13, 0x10010449, "IDCODE is read-only"},
      {15, 1024, "F_SIZE is read-only"},
      {16, 0xFFFFFFFF, "OTP block 0 erased"},
      {17, 0xFFFFFFFF, "OTP block 15 erased"},
      {18, 0xFF, "LOCKB0: block 0 unlocked, the store changed nothing"},
      {19, 0xFF, "LOCKB15"},
      {20, 0xFFFFFFFF, "the OTP area through the ITCM"},
      {21, 0x7, "DBGMCU_CR"},
      {22, 1, "DBGMCU_APB1_FZ"},
      {23, (1u << 9) | (1u << 15), "CFSR: PRECISERR, BFARVALID"},
      {24, 0x1FF0F800, "BFAR: past the system memory the chip has nothing"},
  };
  for (const auto& f : fixed) EXPECT_EQ(r[f.index], f.value) << f.what;

  // The unique ID has no fixed expected value, so r[2..4], read as words, serve as the reference
  // for the reads at other widths; the check against zeros keeps an ID that reads as nothing from
  // passing.
  const std::vector<std::uint32_t> words(r.begin() + 2, r.begin() + 5);
  EXPECT_EQ(std::vector<std::uint32_t>(r.begin() + 5, r.begin() + 8), words) << "by half-words";
  EXPECT_EQ(std::vector<std::uint32_t>(r.begin() + 8, r.begin() + 11), words) << "by bytes";
  EXPECT_NE(words, (std::vector<std::uint32_t>{0, 0, 0}));
  // Little-endian: bytes 2 and 3 are the top half of the first word, bytes 4 and 5 the bottom half
  // of the second. Words 0x44332211 and 0x88776655 would give 0x66554433.
  EXPECT_EQ(r[12], (words[0] >> 16) | (words[1] << 16)) << "an unaligned word: ID bytes 2..5";
  EXPECT_EQ(r[14], words[0]) << "the unique ID is read-only";
  // r[22] shows only that the register reads back 1; this checks that the model takes that bit as
  // a freeze of TIM2.
  EXPECT_TRUE(p.board().chip().dbgmcu().frozen("TIM2"));

  // What the board says: the stores to read-only memory, the fault; nothing about blocks it does
  // not model, nor about DBGMCU_CR's low-power bits, which act on Stop and Standby.
  for (const std::string& m : reports) EXPECT_EQ(m.find("is not modelled: reads 0"), std::string::npos) << m;
  // Matches a fragment anywhere in a message, so wording around it may change without failing the
  // test.
  auto said = [&](const std::string& what) {
    for (const std::string& m : reports)
      if (m.find(what) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(said("SYSTEM MEMORY: write to 0x1FF0F420 ignored"));
  EXPECT_FALSE(said("DBGMCU CR.DBG_STOP"));
  EXPECT_TRUE(said("bus fault: read of 0x1ff0f800 (nothing there)"));
}

TEST(Ids, EveryFreezeBitNamesABlockOfTheChip) {
  // Looks up the block named by each freeze entry; a lookup that throws fails the test and prints
  // that name.
  for (const sim::periph::dbgmcu::Freeze& f : sim::periph::dbgmcu::kFreezes)
    EXPECT_NO_THROW(sim::chip::block(f.block)) << f.block;
}

// The program leaves DBGMCU_CR at 7 and DBGMCU_APB1_FZ at 1, both nonzero, so a reset that cleared
// them would show.
TEST(Ids, SystemResetKeepsTheDebugConfigurationAndTheIdentity) {
  ChipProgram p("ids");
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  p.board().chip().reset_blocks();  // as AIRCR.SYSRESETREQ does
  EXPECT_EQ(p.machine().read32(0xE0042004), 0x7u) << "DBGMCU_CR: reset by a power-on reset only";
  EXPECT_EQ(p.machine().read32(0xE0042008), 1u);
  EXPECT_EQ(p.machine().read32(0xE0042000), 0x10010449u);
  // The size is the half-word at 0x1FF0F442, hence the upper half of this aligned word.
  EXPECT_EQ(p.machine().read32(0x1FF0F440) >> 16, 1024u);
}

}  // namespace
}  // namespace chip_test
