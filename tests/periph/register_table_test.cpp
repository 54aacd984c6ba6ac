// The register file's dispatch, seen through a small model of its own.
#include <gtest/gtest.h>

#include "periph/register_table.h"
#include "test_support.h"

namespace {

using sim::periph::Register;
using sim::periph::RegisterFile;
using sim::periph::Write;

class Toy {
 public:
  static constexpr std::size_t kCount = 4;
  using Table = std::array<Register<Toy>, kCount>;
  static const Table kTable;
  RegisterFile<Toy, kCount> regs{kTable, 0x40};
  int writes_seen = 0;
  int reads_seen = 0;
  void on_write(std::uint32_t, std::uint32_t, std::uint32_t) { ++writes_seen; }
  void on_read() { ++reads_seen; }
};

const Toy::Table Toy::kTable = {{
    {0x00, "PLAIN", 0x000000A5, 0x0000FF00, Write::Plain, &Toy::on_write},
    {0x04, "W1C", 0x0000000F, 0x00000005, Write::ClearOnOne},
    {0x08, "CMD", 0, 0, Write::Command, &Toy::on_write},
    {0x0C, "RO", 0x12345678, 0xFFFFFFFF, Write::Ignored, &Toy::on_write, &Toy::on_read},
}};

TEST(RegisterFile, ResetValuesFromTheTable) {
  Toy t;
  EXPECT_EQ(t.regs.read(t, 0x00), 0x000000A5u);
  EXPECT_EQ(t.regs.read(t, 0x04), 0x0000000Fu);
  EXPECT_EQ(t.regs.read(t, 0x08), 0u);
  EXPECT_EQ(t.regs.read(t, 0x0C), 0x12345678u);
}

TEST(RegisterFile, PlainWriteChangesOnlyWritableBitsInItsLanes) {
  Toy t;
  t.regs.write(t, 0x00, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(t.regs.read(t, 0x00), 0x0000FFA5u);
  t.regs.write(t, 0x00, 0x00000000, 0x000000FF);  // byte 0: no writable bit there
  EXPECT_EQ(t.regs.read(t, 0x00), 0x0000FFA5u);
  EXPECT_EQ(t.writes_seen, 2);
}

TEST(RegisterFile, ClearOnOneClearsOnlyWrittenOnesOfWritableBits) {
  Toy t;
  t.regs.write(t, 0x04, 0x00000000, 0xFFFFFFFF);
  EXPECT_EQ(t.regs.read(t, 0x04), 0x0000000Fu);
  t.regs.write(t, 0x04, 0x0000000F, 0xFFFFFFFF);  // bits 1 and 3 are not clearable
  EXPECT_EQ(t.regs.read(t, 0x04), 0x0000000Au);
}

TEST(RegisterFile, CommandStoresNothingAndIgnoredRunsNoEffect) {
  Toy t;
  t.regs.write(t, 0x08, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(t.regs.read(t, 0x08), 0u);
  EXPECT_EQ(t.writes_seen, 1);
  t.regs.write(t, 0x0C, 0, 0xFFFFFFFF);
  EXPECT_EQ(t.regs.read(t, 0x0C), 0x12345678u);
  EXPECT_EQ(t.writes_seen, 1);
  EXPECT_EQ(t.reads_seen, 1);
}

TEST(RegisterFile, ReservedOffsetsReadZeroAndBadOffsetsThrow) {
  Toy t;
  EXPECT_EQ(t.regs.read(t, 0x20), 0u);
  t.regs.write(t, 0x20, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(t.writes_seen, 0);
  EXPECT_THROW(t.regs.read(t, 0x02), std::out_of_range);
  EXPECT_THROW(t.regs.write(t, 0x40, 1, 0xFFFFFFFF), std::out_of_range);
}

}  // namespace
