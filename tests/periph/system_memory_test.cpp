// The system memory against RM0385: section 41.1 "Unique device ID register (96 bits)", 41.2
// "Flash size", "One-time programmable bytes" and the "Flash memory organization" table (system
// memory 0x1FF00000-0x1FF0EDBF, OTP 0x1FF0F000-0x1FF0F41F), all read-only.
#include "periph/system_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim::periph;
using namespace sim::periph::system_memory;
using periph_test::read16;
using periph_test::read8;
using periph_test::write16;
using periph_test::write32;
using periph_test::write8;

// Accesses in these tests use offsets from this base. It is passed on only for the notices, which
// print absolute addresses: offset 0xF420 appears as 0x1FF0F420.
constexpr std::uint32_t kBase = 0x1FF00000;

// GoogleTest builds a new fixture for each test, so `messages` starts empty and a notice given
// once per model can be expected afresh in each test.
class SystemMemoryTest : public ::testing::Test {
 protected:
  SystemMemoryTest() {
    m.set_notices([this](const std::string& s) { messages.push_back(s); }, kBase);
  }

  // The 96 bits of the unique ID read with accesses of `width` bytes, as the bus assembles them.
  std::array<std::uint32_t, 3> uid_by(unsigned width) {
    std::array<std::uint32_t, 3> w{};
    // `width` must be 1, 2 or 4; 0 would never end the loop.
    for (std::uint32_t a = 0; a < 12; a += width) {
      const std::uint32_t v = width == 4 ? m.read(kUid0 + a) : width == 2 ? read16(m, kUid0 + a) : read8(m, kUid0 + a);
      // Puts each piece in its little-endian place. With width 2, a = 6 lands in word 1 shifted
      // left by 16. The OR relies on `w` starting at zero.
      w[a / 4] |= v << (8 * (a % 4));
    }
    return w;
  }

  SystemMemory m{"SYSTEM MEMORY"};
  std::vector<std::string> messages;
};

TEST_F(SystemMemoryTest, UniqueIdIsTheSameByWordHalfWordAndByteAndOnEveryRead) {
  const auto words = uid_by(4);
  EXPECT_EQ(words, kUniqueId);
  EXPECT_EQ(uid_by(2), words);
  EXPECT_EQ(uid_by(1), words);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(uid_by(4), words);
  EXPECT_NE(words, (std::array<std::uint32_t, 3>{})) << "not all zeros";
  EXPECT_NE(words, (std::array<std::uint32_t, 3>{kErased, kErased, kErased})) << "not erased flash";
}

TEST_F(SystemMemoryTest, UniqueIdFollowsTheManualsLayout) {
  // word 0: X and Y wafer coordinates in BCD; word 1: WAF_NUM [7:0], LOT_NUM[23:0] [31:8];
  // word 2: LOT_NUM[55:24]; the lot number is ASCII
  for (unsigned nibble = 0; nibble < 8; ++nibble) EXPECT_LE((m.read(kUid0) >> (4 * nibble)) & 0xF, 9u) << "BCD";
  // Starts one byte into word 1 to skip WAF_NUM, which need not be ASCII, and covers the seven lot
  // number bytes.
  for (std::uint32_t a = kUid1 + 1; a < kUid2 + 4; ++a) {
    const unsigned c = read8(m, a);
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "lot number byte at " << a << " is printable ASCII";
  }
}

TEST_F(SystemMemoryTest, FlashSizeIs1024KbAtEveryWidth) {
  EXPECT_EQ(read16(m, 0xF442), 0x0400u);
  EXPECT_EQ(read8(m, 0xF442), 0x00u);
  EXPECT_EQ(read8(m, 0xF443), 0x04u);
  // The half-word at 0xF442 sits in lanes 2 and 3 of its word, so 0x0400 (1024) reads as 0x0400 <<
  // 16.
  EXPECT_EQ(m.read(kFlashSize), 0x04000000u) << "F_SIZE is the upper half-word; the lower half reads 0";
  EXPECT_EQ(read16(m, 0xF422), 0x0034u) << "0x1FF0F422 is inside the unique ID, not the flash size";
}

TEST_F(SystemMemoryTest, TheAdcCalibrationValuesAtTheDatasheetsAddresses) {
  // DS10916: VREFIN_CAL at 0x1FF0F44A, TS_CAL1 at 0x1FF0F44C, TS_CAL2 at 0x1FF0F44E, half-words.
  EXPECT_EQ(read16(m, 0xF44A), kVrefintCalibration);
  EXPECT_EQ(read16(m, 0xF44C), kSensorAt30);
  EXPECT_EQ(read16(m, 0xF44E), kSensorAt110);
  EXPECT_EQ(read16(m, 0xF448), 0u);
}

TEST_F(SystemMemoryTest, OtpAreaAndItsLockBytesReadErased) {
  // ASSERT stops at the first wrong word instead of reporting a failure for each one.
  for (std::uint32_t a = kOtp; a < kOtp + kOtpBlockCount * kOtpBlockSize; a += 4) ASSERT_EQ(m.read(a), kErased) << a;
  for (unsigned block = 0; block < kOtpBlockCount; ++block)
    EXPECT_EQ(read8(m, kOtpLock + block), 0xFFu) << "LOCKB" << block;
  for (std::uint32_t a = 0xF410; a < kOtpEnd; a += 4) EXPECT_EQ(m.read(a), kErased) << a;
}

TEST_F(SystemMemoryTest, UndocumentedBytesOfItsPagesReadZero) {
  // Includes the first word after the boot loader (0xEDC0) and the first after the unique ID
  // (0xF42C), so a range that runs too far shows up here.
  for (std::uint32_t a : {0xEDC0u, 0xEFFCu, 0xF42Cu, 0xF43Cu, 0xF444u, 0xF450u, 0xF7FCu}) EXPECT_EQ(m.read(a), 0u) << a;
  EXPECT_TRUE(messages.empty());
}

TEST_F(SystemMemoryTest, BootLoaderIsNotModelledReadsZeroAndSaysSoOnce) {
  EXPECT_EQ(m.read(0x0000), 0u);
  // The last boot loader word: 0xEDBC + 4 = 60864, the size in the notice. This second read must
  // add no message.
  EXPECT_EQ(m.read(0xEDBC), 0u);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"SYSTEM MEMORY boot loader (0x1FF00000, 60864 bytes) is not modelled: reads 0"}));
}

TEST_F(SystemMemoryTest, WritesChangeNothingAnywhereAndTheFirstIsReported) {
  const struct {
    std::uint32_t offset;
    const char* what;
  } cases[] = {{kUid0, "UID"},           {kUid2 + 2, "UID"},      {0xF442, "F_SIZE"},      {kOtp + 0x40, "OTP block 1"},
               {kOtpLock + 3, "LOCKB3"}, {0x0100, "boot loader"}, {0xF500, "undocumented"}};
  for (const auto& c : cases) {
    // Each offset is rounded down to the access size: 0xF442 is written as the word at 0xF440,
    // then as the half-word and the byte at 0xF442.
    write32(m, c.offset & ~3u, 0);
    write16(m, c.offset & ~1u, 0x1234);
    write8(m, c.offset, 0x00);
  }
  EXPECT_EQ(uid_by(1), kUniqueId);
  EXPECT_EQ(read16(m, 0xF442), 0x0400u);
  EXPECT_EQ(m.read(kOtp + 0x40), kErased);
  EXPECT_EQ(read8(m, kOtpLock + 3), 0xFFu) << "block 3 still unlocked";
  EXPECT_EQ(m.read(0xF500), 0u);
  // Seven cases with three writes each must leave one message. ASSERT guards the `messages[0]`
  // below against an empty vector.
  ASSERT_EQ(messages.size(), 1u) << "the first write only";
  // The address is that of the first case's word write, so the UID entry must stay first in
  // `cases`.
  EXPECT_EQ(messages[0],
            "SYSTEM MEMORY: write to 0x1FF0F420 ignored: the system memory, the OTP area and the device ID are "
            "read-only (programming the OTP area is not modelled)");
  m.reset();
  EXPECT_EQ(uid_by(4), kUniqueId);
}

}  // namespace
