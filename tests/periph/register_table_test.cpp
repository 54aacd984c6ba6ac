// The register file's dispatch of the fields' rules, seen through a small model of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "periph/device.h"
#include "periph/register_table.h"
#include "test_support.h"

namespace {

using namespace sim::periph;
using enum Access;

// Bits 7:1 belong to no field on purpose: PLAIN's reset value 0xA4 has 1s there, which shows
// whether a write leaves reserved bits alone.
constexpr std::array kPlain = {bits("HIGH", 15, 8), flag("FLAG", 0)};
// A, C and D differ in which written bit clears them, so with all four set a single write of all
// 0s or all 1s tells the rules apart.
constexpr std::array kFlags = {flag("A", 0, ClearOnOne), flag("B", 1, ReadOnly), flag("C", 2, ClearOnZero),
                               flag("D", 3, ClearOnZero)};
constexpr std::array kCommand = {bits("KEY", 31, 0, WriteOnly)};
constexpr std::array kReadOnly = {bits("VALUE", 31, 0, ReadOnly)};
// EN carries no lock of its own; otherwise CFG could never be released once EN was set.
constexpr std::array kLocked = {flag("EN", 0), bits("CFG", 7, 4).locked_by(1)};
constexpr std::array kPartly = {flag("DONE", 0), bits("EXTRA", 7, 4).not_modelled(),
                                flag("REQUEST", 8, WriteOnly).not_modelled()};

// A minimal device that passes its bus accesses to the register file and records which hooks ran,
// so the tests can tell a stored value from an effect.
class Toy final : public Device {
 public:
  static constexpr std::size_t kCount = 6;
  using Table = std::array<Register<Toy>, kCount>;
  // Defined after the class because its rows take the addresses of the on_write and on_read
  // members.
  static const Table kTable;

  std::string_view name() const override { return "TOY"; }
  std::uint32_t read(std::uint32_t offset) override { return regs.read(*this, offset); }
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override {
    regs.write(*this, offset, value, mask);
  }
  // Restores the registers only; the hook counters and last_value carry on.
  void reset() override { regs.reset(); }
  // Fields with lock 1 are frozen while EN (bit 0 of the register at 0x10) is set.
  bool locked(std::uint8_t lock) const { return lock == 1 && (regs[0x10] & 1u); }

  // Receives the value as written, not as stored: after a write to CMD, last_value holds
  // 0xCAFEF00D while the register still reads 0.
  void on_write(std::uint32_t, std::uint32_t value, std::uint32_t) {
    ++writes_seen;
    last_value = value;
  }
  void on_read() { ++reads_seen; }

  // 0x40 is the size of the register window: offset 0x20 has no row but is inside it, while 0x40
  // is the first offset refused.
  RegisterFile<Toy, kCount> regs{kTable, 0x40};
  int writes_seen = 0;
  int reads_seen = 0;
  std::uint32_t last_value = 0;
};

// Rows without hooks simply stop early; RO needs the explicit nullptr to skip the write hook and
// reach the read hook.
const Toy::Table Toy::kTable = {{
    {0x00, "PLAIN", 0x000000A4, kPlain, &Toy::on_write},
    {0x04, "FLAGS", 0x0000000F, kFlags},
    {0x08, "CMD", 0, kCommand, &Toy::on_write},
    {0x0C, "RO", 0x12345678, kReadOnly, nullptr, &Toy::on_read},
    {0x10, "LOCKED", 0, kLocked},
    {0x14, "PARTLY", 0, kPartly},
}};

TEST(RegisterFile, ResetValuesFromTheTable) {
  Toy t;
  EXPECT_EQ(t.read(0x00), 0x000000A4u);
  EXPECT_EQ(t.read(0x04), 0x0000000Fu);
  EXPECT_EQ(t.read(0x08), 0u);
  EXPECT_EQ(t.read(0x0C), 0x12345678u);
}

// The full write gives 0xFF00 from HIGH, 1 from FLAG and 0xA4 from the reserved bits, together
// 0xFFA5. The byte write then clears FLAG alone, and it too runs the hook, hence two writes seen.
TEST(RegisterFile, ReadWriteFieldsChangeInTheirLanesOnlyAndReservedBitsKeepTheirResetValue) {
  Toy t;
  periph_test::write32(t, 0x00, 0xFFFFFFFF);
  EXPECT_EQ(t.read(0x00), 0x0000FFA5u) << "bits 7:1 are reserved: they keep the reset value's 1s";
  periph_test::write8(t, 0x00, 0x00);  // byte 0: only FLAG is a field there
  EXPECT_EQ(t.read(0x00), 0x0000FFA4u);
  EXPECT_EQ(t.writes_seen, 2);
}

// Assigning through regs bypasses the access rules, which is how the flags are set again between
// the steps; a bus write could not set them.
TEST(RegisterFile, ClearOnOneClearOnZeroAndReadOnlyFields) {
  Toy t;
  periph_test::write32(t, 0x04, 0x00000000);
  EXPECT_EQ(t.read(0x04), 0x00000003u) << "a 0 clears C and D (rc_w0), leaves A (rc_w1)";
  t.regs[0x04] = 0xF;
  periph_test::write32(t, 0x04, 0x0000000F);
  EXPECT_EQ(t.read(0x04), 0x0000000Eu) << "a 1 clears A only; B is read-only";
  t.regs[0x04] = 0xF;
  periph_test::write8(t, 0x05, 0x00);  // a byte outside the flags' lane
  EXPECT_EQ(t.read(0x04), 0x0000000Fu) << "rc_w0 acts only in the lanes written";
}

// The write to RO runs no hook, and its single read accounts for the one in reads_seen.
TEST(RegisterFile, WriteOnlyFieldsStoreNothingAndReachTheEffect) {
  Toy t;
  periph_test::write32(t, 0x08, 0xCAFEF00D);
  EXPECT_EQ(t.read(0x08), 0u);
  EXPECT_EQ(t.last_value, 0xCAFEF00Du);
  periph_test::write32(t, 0x0C, 0);
  EXPECT_EQ(t.read(0x0C), 0x12345678u) << "read-only register";
  EXPECT_EQ(t.reads_seen, 1);
}

// The last two writes carry the same value but end differently: the first finds EN set and only
// clears it, leaving CFG at 3, and the second finds it clear and stores 5.
TEST(RegisterFile, LockedFieldsKeepTheirValueWhileTheirConditionHolds) {
  Toy t;
  periph_test::write32(t, 0x10, 0x31);  // EN and CFG together: EN was clear, so CFG is taken
  EXPECT_EQ(t.read(0x10), 0x31u);
  periph_test::write32(t, 0x10, 0x51);
  EXPECT_EQ(t.read(0x10), 0x31u) << "CFG frozen while EN is set";
  periph_test::write32(t, 0x10, 0x50);
  EXPECT_EQ(t.read(0x10), 0x30u) << "the lock is judged before the write: EN clears, CFG stays";
  periph_test::write32(t, 0x10, 0x50);
  EXPECT_EQ(t.read(0x10), 0x50u);
}

// A notice is given per field, not per write: 0x70 changes EXTRA again and the second 0x100
// repeats REQUEST, yet neither adds one. The address in the text is the base given to set_notices
// plus the offset 0x14.
TEST(RegisterFile, UnmodelledFieldsAreReportedOnceWhenUsed) {
  Toy t;
  std::vector<std::string> notices;
  t.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40001000);
  periph_test::write32(t, 0x14, 0x1);  // only the modelled DONE
  EXPECT_TRUE(notices.empty());
  periph_test::write32(t, 0x14, 0x30);
  periph_test::write32(t, 0x14, 0x70);
  periph_test::write32(t, 0x14, 0x100);
  periph_test::write32(t, 0x14, 0x100);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "TOY PARTLY.EXTRA (0x40001014 bits 7:4) is not modelled: kept, no effect");
  EXPECT_EQ(notices[1], "TOY PARTLY.REQUEST (0x40001014 bit 8) is not modelled: the request is ignored");
  EXPECT_EQ(t.read(0x14), 0u) << "EXTRA went back to 0 with the last writes; REQUEST is write-only";
}

// 0x02 is refused for not being word-aligned, although it lies inside the window.
TEST(RegisterFile, ReservedOffsetsReadZeroAndBadOffsetsThrow) {
  Toy t;
  EXPECT_EQ(t.read(0x20), 0u);
  periph_test::write32(t, 0x20, 0xFFFFFFFF);
  EXPECT_EQ(t.writes_seen, 0);
  EXPECT_THROW(t.read(0x02), std::out_of_range);
  EXPECT_THROW(t.write(0x40, 1, 0xFFFFFFFF), std::out_of_range);
}

// Serves only as the template argument for the faulty tables; no object of it is created.
struct Broken final : Device {
  std::string_view name() const override { return "BROKEN"; }
  std::uint32_t read(std::uint32_t) override { return 0; }
  void write(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void reset() override {}
};

// A and B share bit 7, and the second table's reset value 1 falls in a field that stores nothing.
// Both are refused on construction, before any access. The extra parentheses keep the comma in the
// template arguments from splitting the macro's arguments.
TEST(RegisterFile, TablesWithOverlappingFieldsOrAResetValueInAWriteOnlyFieldAreRefused) {
  static constexpr std::array kOverlap = {bits("A", 7, 0), bits("B", 8, 7)};
  static constexpr std::array kCommandWithReset = {bits("KEY", 31, 0, WriteOnly)};
  static const std::array<Register<Broken>, 1> kOverlapping = {{{0x00, "R", 0, kOverlap}}};
  static const std::array<Register<Broken>, 1> kResetInCommand = {{{0x00, "R", 1, kCommandWithReset}}};
  EXPECT_THROW((RegisterFile<Broken, 1>{kOverlapping, 0x10}), std::logic_error);
  EXPECT_THROW((RegisterFile<Broken, 1>{kResetInCommand, 0x10}), std::logic_error);
}

}  // namespace
