// Programming the flash from a program of our own (RM0385 section 3, "Embedded flash memory": unlocking,
// sector erase, programming at each parallelism, the error flags, the interrupt, the lock, a
// wrong key; the datasheet's typical erase time): flash_program.cpp's results, and PB0's high
// pulse for the erase.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chip_program.h"

namespace chip_test {
namespace {

constexpr std::uint32_t kOperr = 1u << 1, kPgaerr = 1u << 5, kPgperr = 1u << 6, kErserr = 1u << 7;

TEST(Flash, EraseProgramErrorsCodeLockAndAWrongKey) {
  ChipProgram p("flash_program");
  std::vector<std::string> reports;
  p.machine().on_report = [&](const std::string& m) { reports.push_back(m); };
  ASSERT_TRUE(p.run_to_done(3 * kS));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{
                             0x80000000,        // 1: LOCK after reset
                             0x00000000,        //    unlocked
                             1,                 // 2: BSY fell
                             0,                 //    every word of sector 6 FFFFFFFF
                             1,                 //    one EOP interrupt
                             0x44332211,        // 3: x8, x8, x16
                             0x88776655,        //    x32
                             0xCCBBAA99,        //    x64, the first word
                             0x00FFEEDD,        //    and the second
                             1 + 5,             //    EOP interrupts: the erase and five programs
                             0,                 //    SR clean
                             kPgperr | kOperr,  // 4: a byte at x32
                             kPgperr | kOperr,  //    a word at 2 mod 4: two half-words
                             kPgaerr | kOperr,  //    a double word at 4 mod 8
                             kErserr,           //    PG clear: ERSERR alone
                             0xFFFFFFFF,
                             0xFFFFFFFF,
                             0xFFFFFFFF,  // nothing programmed
                             0xFFFFFFFF,
                             0xFFFFFFFF,
                             0xFFFFFFFF,
                             3,  //    OPERR with ERRIE: three error interrupts
                             42,
                             42,  // 5: the code through the AXIM and the ITCM interface
                             2,
                             2,           //    programmed again
                             0x80000000,  // 6: locked
                             1,           //    one bus fault for the wrong key
                             1u << 10,    //    IMPRECISERR
                             0x80000000,  //    still locked: the keys do nothing until reset
                         }));
  // The erase: the datasheet's typical 1 s for 256 KB at x32.
  const auto pb0 = p.board().pin_changes('B', 0);
  ASSERT_EQ(pb0.size(), 2u);
  EXPECT_GE(pb0[1].time - pb0[0].time, 1000 * kMs);
  EXPECT_LE(pb0[1].time - pb0[0].time, 1000 * kMs + 50 * kUs);
  bool bus_error_reported = false;
  for (const std::string& r : reports) bus_error_reported |= r.find("answered with a bus error") != std::string::npos;
  EXPECT_TRUE(bus_error_reported);
}

TEST(Flash, OptionBytesProgrammedActFromTheNextResetWriteProtectionAndAHardwareIwdg) {
  ChipProgram p("flash_options");
  ASSERT_TRUE(p.run_to_done(5 * kS));
  // OPTCR as shipped (OPTLOCK set), and the programmed values as they read while unlocked.
  constexpr std::uint32_t kShipped = 0xC0FFAAFD, kProtected = 0xC0BFAADC;  // nWRP bit 6, IWDG_SW clear
  constexpr std::uint32_t kWrperr = 1u << 4, kIwdgrstf = 1u << 29, kPinrstf = 1u << 26, kLsirdy = 1u << 1;
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{
                             kShipped,              // boot 1: OPTCR as shipped
                             0x00400080,            //         OPTCR1: BOOT_ADD0 0x0080, BOOT_ADD1 0x0040
                             1,                     //         OPTSTRT done
                             kProtected,            //         OPTCR reads what was programmed
                             0,                     //         not in force yet: the erase works
                             kProtected | 1,        // boot 2: loaded at the reset, OPTLOCK set
                             kWrperr,               //         sector 6 protected
                             kLsirdy,               //         the hardware IWDG forces the LSI on
                             kIwdgrstf | kPinrstf,  // boot 3: it reset the chip
                             1,
                             kShipped & ~1u,  //         back as shipped
                             kShipped | 1,    // boot 4
                             0,               //         the erase works again
                             4,
                         }));
}

// A program that programs the page its own code runs from (flash_own_page.cpp): the code the
// core runs after each program operation is the code the cells hold, through the AXIM and the
// ITCM interface alike, although the core ran other code from those very cells before.
TEST(Flash, ProgrammingThePageTheCodeRunsFromRunsTheNewCode) {
  ChipProgram p("flash_own_page");
  ASSERT_TRUE(p.run_to_done(1 * kS));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{
                             42,          // called through the AXIM
                             10,          // through the ITCM
                             2,           // the AXIM again: its slot ran 42 before
                             0,           // the ITCM again: its slot ran 10 before
                             0,           // FLASH_SR: no error
                             0xBD102000,  // the slot: movs r0, #0; pop {r4, pc}
                             1,           // the function and its slot in one 1 KB page
                             1,           // in sector 0, with the rest of the program
                         }));
}

// Option bytes a board kept over a power cycle (Stm32f746::restore_option_bytes, as
// --flash-file gives them) select the hardware IWDG (IWDG_SW 0): it runs from power-on without a
// key, the LSI forced on (LSIRDY with LSION clear), and resets the chip after its reset values'
// time-out, 4096 periods of 4 LSI cycles: 512 ms at 32 kHz. Option bytes the chip cannot hold
// (OPTLOCK is the register's) are refused and change nothing.
TEST(Flash, OptionBytesFoundAtPowerOnStartTheHardwareIwdg) {
  ChipProgram p("sleeps_forever");
  sim::Stm32f746& chip = p.board().chip();
  constexpr std::uint32_t kRccCsr = 0x40023874, kLsirdy = 1u << 1, kIwdgrstf = 1u << 29;
  EXPECT_THROW(chip.restore_option_bytes(0xC0FFAADD, 0x00400080), std::invalid_argument);
  EXPECT_FALSE(chip.iwdg().running());
  EXPECT_EQ(chip.flash().option_bytes(), 0xC0FFAAFCu);
  chip.restore_option_bytes(0xC0FFAADC, 0x00400080);  // IWDG_SW clear
  EXPECT_TRUE(chip.iwdg().running());
  p.board().run_until(1 * kMs);
  EXPECT_EQ(p.machine().read32(kRccCsr) & (kLsirdy | 1u), kLsirdy);
  p.board().run_until(511 * kMs);
  EXPECT_EQ(p.machine().read32(kRccCsr) & kIwdgrstf, 0u);
  p.board().run_until(513 * kMs);
  EXPECT_EQ(p.machine().read32(kRccCsr) & kIwdgrstf, kIwdgrstf);
  EXPECT_TRUE(chip.iwdg().running()) << "started again by the option loader at the reset";
}

}  // namespace
}  // namespace chip_test
