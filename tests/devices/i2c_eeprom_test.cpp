// The 24C-family EEPROM against the Microchip 24LC256 / 24LC02B / 24LC16B datasheets, by their
// titles: byte write, page write (the address wrapping inside the page), the write cycle time
// with acknowledge polling, current address, random and sequential reads (wrapping at the end),
// the block bits of the one-address-byte parts; driven by the chip's I2C model at 100 kHz; and
// its contents kept in a file.
#include "devices/i2c_eeprom.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bus_fixture.h"

namespace {

using namespace sim;
using namespace sim::devices;
using devices_test::I2cMaster;
using Bytes = std::vector<std::uint8_t>;

class EepromTest : public ::testing::Test {
 protected:
  EepromTest() { bus.attach(eeprom); }
  // A random read: the address written without a STOP, a repeated START, the read.
  std::optional<Bytes> read_at(std::uint16_t address, unsigned n) {
    if (!bus.write(0x50, {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}, false))
      return std::nullopt;
    return bus.read(0x50, n);
  }
  void wait_write_cycle() { sched.run_until(sched.now() + I2cEeprom::kWriteCycle); }

  Scheduler sched;
  I2cEeprom eeprom{sched, "24C256 at 0x50", *find_eeprom_part("24C256"), 0x50};
  I2cMaster bus{sched};
};

TEST_F(EepromTest, OnlyItsAddressIsAcknowledged) {
  EXPECT_FALSE(bus.write(0x51, {0x00}));
  EXPECT_TRUE(bus.write(0x50, {0x00, 0x00}));
  EXPECT_TRUE(bus.scl() && bus.sda()) << "the bus is idle after the STOP";
}

TEST_F(EepromTest, ByteWriteThenRandomRead) {
  ASSERT_TRUE(bus.write(0x50, {0x12, 0x34, 0xA5}));
  EXPECT_TRUE(eeprom.writing());
  wait_write_cycle();
  EXPECT_FALSE(eeprom.writing());
  EXPECT_EQ(eeprom.byte_at(0x1234), 0xA5);
  EXPECT_EQ(read_at(0x1233, 3), (Bytes{0xFF, 0xA5, 0xFF}));
}

TEST_F(EepromTest, NoAcknowledgeDuringTheWriteCycle) {
  // "Acknowledge polling": the device does not acknowledge its address while it writes.
  ASSERT_TRUE(bus.write(0x50, {0x00, 0x10, 0x77}));
  const Time stop = sched.now();
  unsigned polls = 0;
  while (!bus.write(0x50, {})) ++polls;
  const Time acked = sched.now();
  EXPECT_GT(polls, 10u);
  EXPECT_GE(acked - stop, I2cEeprom::kWriteCycle);
  EXPECT_LT(acked - stop, I2cEeprom::kWriteCycle + 200 * kUs) << "acknowledged at the first poll after it";
  EXPECT_EQ(read_at(0x0010, 1), (Bytes{0x77}));
}

TEST_F(EepromTest, PageWriteWrapsInsideThePage) {
  // 64-byte pages: 4 bytes from 0x003E go to 3E, 3F, then 00, 01 of the same page.
  ASSERT_TRUE(bus.write(0x50, {0x00, 0x3E, 1, 2, 3, 4}));
  wait_write_cycle();
  EXPECT_EQ(read_at(0x003E, 2), (Bytes{1, 2}));
  EXPECT_EQ(read_at(0x0000, 2), (Bytes{3, 4}));
  EXPECT_EQ(read_at(0x0040, 1), (Bytes{0xFF}));
}

TEST_F(EepromTest, AnAddressWriteAloneMovesThePointerOnly) {
  ASSERT_TRUE(bus.write(0x50, {0x00, 0x05}));
  EXPECT_FALSE(eeprom.writing()) << "no data byte: no write cycle";
  EXPECT_EQ(eeprom.pointer(), 5u);
  ASSERT_TRUE(bus.write(0x50, {0x00, 0x05, 0x42}));
  wait_write_cycle();
  ASSERT_TRUE(bus.write(0x50, {0x00, 0x05}));
  EXPECT_EQ(bus.read(0x50, 1), (Bytes{0x42})) << "current address read";
  EXPECT_EQ(eeprom.pointer(), 6u);
}

TEST_F(EepromTest, SequentialReadWrapsAtTheEnd) {
  ASSERT_TRUE(bus.write(0x50, {0x00, 0x00, 0x99}));
  wait_write_cycle();
  EXPECT_EQ(read_at(0x7FFF, 2), (Bytes{0xFF, 0x99}));
  EXPECT_EQ(read_at(0xFFFF, 2), (Bytes{0xFF, 0x99})) << "the address bits above the size are ignored";
}

TEST_F(EepromTest, OneAddressByteParts) {
  // 24C02: one address byte; 24C16: eight blocks of 256 bytes at 0x50..0x57.
  Scheduler s;
  I2cEeprom small{s, "24C02", *find_eeprom_part("24C02"), 0x50};
  I2cEeprom big{s, "24C16", *find_eeprom_part("24C16"), 0x50};
  (void)small;
  I2cMaster b{s};
  b.attach(big);
  ASSERT_TRUE(b.write(0x53, {0x10, 0xC3}));
  s.run_until(s.now() + I2cEeprom::kWriteCycle);
  EXPECT_EQ(big.byte_at(0x310), 0xC3);
  ASSERT_TRUE(b.write(0x53, {0x10}, false));
  EXPECT_EQ(b.read(0x53, 1), (Bytes{0xC3}));
  EXPECT_FALSE(b.write(0x58, {0x00}));
}

TEST(EepromFile, ContentsOutliveTheBoard) {
  const auto dir = std::filesystem::temp_directory_path() / ("eeprom_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "eeprom.bin").string();
  const EepromPart& part = *find_eeprom_part("24C32");
  {
    Scheduler s;
    I2cEeprom e{s, "24C32", part, 0x50, std::make_unique<BackingFile>(path, part.size, 0xFF, "a 24C32")};
    I2cMaster b{s};
    b.attach(e);
    ASSERT_TRUE(b.write(0x50, {0x0F, 0xFF, 0x5A}));
    s.run_until(s.now() + I2cEeprom::kWriteCycle);
  }
  Scheduler s;
  I2cEeprom e{s, "24C32", part, 0x50, std::make_unique<BackingFile>(path, part.size, 0xFF, "a 24C32")};
  EXPECT_EQ(e.byte_at(0x0FFF), 0x5A);
  std::filesystem::remove_all(dir);
}

}  // namespace
