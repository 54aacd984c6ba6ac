// The backup SRAM (RM0385 memory map, the backup domain): 4 KB of bytes, half-words and words,
// written only with the backup domain's write access, kept over every reset.
#include "periph/backup_sram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using periph_test::read16;
using periph_test::read8;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;

TEST(BackupSram, TakesWritesOnlyWithDbp) {
  BackupSram sram;
  Line dbp{"DBP"};
  connect(dbp, sram.backup_access_input());
  std::vector<std::string> notices;
  // The base address given here is added to the write's offset in the notice: 0x40024000 + 0x10
  // gives 0x40024010.
  sram.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40024000);
  write32(sram, 0x10, 0x11223344);
  EXPECT_EQ(sram.read(0x10), 0u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "BKPSRAM write at 0x40024010 while the backup domain is write-protected (PWR CR1.DBP 0): lost");
  dbp.raise();
  write32(sram, 0x10, 0x11223344);
  // Offset 0x11 is bits 15 to 8 of the little-endian word at 0x10, so 0x33 becomes 0xAB and the
  // word reads 0x1122AB44.
  write8(sram, 0x11, 0xAB);
  write16(sram, 0xFFE, 0xBEEF);
  EXPECT_EQ(sram.read(0x10), 0x1122AB44u);
  EXPECT_EQ(read8(sram, 0x13), 0x11u);
  EXPECT_EQ(read16(sram, 0xFFE), 0xBEEFu);
  // The half-word at 0xFFE ends on the last of the 4096 bytes, its high byte 0xBE at 0xFFF.
  EXPECT_EQ(sram.bytes()[0xFFF], 0xBEu);
}

TEST(BackupSram, KeepsItsBytesOverAResetAndComesBackFromASavedCopy) {
  BackupSram sram;
  // The line starts high, so the write below lands without a raise().
  Line dbp{"DBP", true};
  connect(dbp, sram.backup_access_input());
  write32(sram, 0x400, 0xDEADBEEF);
  sram.reset();
  EXPECT_EQ(sram.read(0x400), 0xDEADBEEFu);
  const std::vector<std::uint8_t> saved(sram.bytes().begin(), sram.bytes().end());
  BackupSram next;
  // No DBP line is connected to this instance: restore() and erase() change the bytes without the
  // write access that bus writes need.
  next.restore(saved);
  EXPECT_EQ(next.read(0x400), 0xDEADBEEFu);
  EXPECT_THROW(next.restore(std::vector<std::uint8_t>(100)), std::invalid_argument);
  next.erase();
  EXPECT_EQ(next.read(0x400), 0u);
}

}  // namespace
