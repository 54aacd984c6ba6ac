// The SPI and I2C blocks on the board with its devices, as programs of our own drive them: the
// flash's JEDEC ID, a page programmed and read back, the datasheet's program and erase times
// seen as BUSY; the EEPROM's page write, its write cycle seen by acknowledge polling, a random
// read; the temperature sensor's registers; an address nobody answers.
#include <gtest/gtest.h>

#include "chip_program.h"
#include "devices/i2c_eeprom.h"
#include "devices/lm75.h"
#include "devices/spi_nor_flash.h"

namespace {

using namespace chip_test;

sim::DeviceDescription device(const char* type, const char* bus, std::map<std::string, std::string> settings) {
  sim::DeviceDescription d;
  d.type = type;
  d.bus = bus;
  d.settings = std::move(settings);
  d.where = "test";
  return d;
}

constexpr std::uint64_t kCore = 16'000'000;  // HSI: the programs' clock
constexpr std::uint32_t cycles_of(Time t) { return static_cast<std::uint32_t>(t * kCore / kS); }

TEST(SpiFlash, IdProgramReadEraseThroughSpi1) {
  sim::BoardDescription d = sim::default_board();
  d.devices.push_back(device("spi-flash", "SPI1", {{"cs", "PA4"}}));
  ChipProgram p("spi1_flash", d);
  ASSERT_TRUE(p.run_to_done(1 * kS));
  const auto r = p.results();
  ASSERT_EQ(r.size(), 18u);
  EXPECT_EQ(r[0], 0xEF4015u) << "JEDEC ID: Winbond, W25Q16JV";
  EXPECT_EQ(r[1], 0x02u) << "WEL after Write Enable";
  EXPECT_EQ(r[2], 0x03u) << "BUSY and WEL once the program started";
  // BUSY for tPP: the first status read after it ends comes within one more read (two bytes at
  // 2 MHz, 8 us) and the loop's own cycles.
  const std::uint32_t tpp = cycles_of(sim::devices::SpiNorFlash::kPageProgramTime);
  EXPECT_GE(r[3], tpp - cycles_of(8 * kUs));
  EXPECT_LE(r[3], tpp + cycles_of(20 * kUs));
  EXPECT_EQ(r[4], 0x00u) << "WEL cleared at the end";
  for (unsigned k = 0; k < 2; ++k)
    for (unsigned w = 0; w < 4; ++w) {
      const std::uint32_t b = 0xA0 + 4 * w;
      EXPECT_EQ(r[5 + 4 * k + w], b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24) << (k ? "fast read" : "read");
    }
  const std::uint32_t tse = cycles_of(sim::devices::SpiNorFlash::kSectorEraseTime);
  EXPECT_GE(r[13], tse - cycles_of(8 * kUs));
  EXPECT_LE(r[13], tse + cycles_of(20 * kUs));
  for (unsigned w = 0; w < 4; ++w) EXPECT_EQ(r[14 + w], 0xFFFFFFFFu) << "erased";
}

TEST(I2cDevices, EepromAndSensorOnI2c1) {
  sim::BoardDescription d = sim::default_board();
  d.devices.push_back(device("i2c-eeprom", "I2C1", {{"address", "0x50"}}));
  d.devices.push_back(device("i2c-temperature", "I2C1", {{"address", "0x48"}, {"celsius", "21.5"}}));
  ChipProgram p("i2c1_eeprom_sensor", d);
  ASSERT_TRUE(p.run_to_done(1 * kS));
  const auto r = p.results();
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(r[0], 1u) << "the page write acknowledged";
  // Polls of the address alone (START, 9 clocks of about 9.5 us at these settings, STOP) are
  // NACKed through the 5 ms write cycle; the first acknowledged one ends at most one poll after.
  EXPECT_GE(r[1], 40u);
  EXPECT_LE(r[1], 60u);
  const std::uint32_t twc = cycles_of(sim::devices::I2cEeprom::kWriteCycle);
  EXPECT_GE(r[2], twc - cycles_of(10 * kUs));
  EXPECT_LE(r[2], twc + cycles_of(250 * kUs));
  EXPECT_EQ(r[3], 1u);
  EXPECT_EQ(r[4], 1u);
  EXPECT_EQ(r[5], 0x33323130u);
  EXPECT_EQ(r[6], 0x37363534u);
  EXPECT_EQ(r[7], 0u) << "0x51 is nobody's: NACK";
  EXPECT_EQ(r[8], 1u);
  EXPECT_EQ(r[9], 1u);
  EXPECT_EQ(r[10], 0x1580u) << "21.5 C: 172 eighths, in Temp[15:5]";
  EXPECT_EQ(r[11], 0x5000u) << "Tos 80 C at power-on";
  auto& eeprom = dynamic_cast<sim::devices::I2cEeprom&>(p.board().bus_devices().device(0));
  EXPECT_EQ(eeprom.byte_at(0x0123), 0x30);
  EXPECT_EQ(eeprom.byte_at(0x012A), 0x37);
}

TEST(SpiFlash, ReadThroughDma2AndStatusByInterrupt) {
  sim::BoardDescription d = sim::default_board();
  d.devices.push_back(device("spi-flash", "SPI1", {{"cs", "PA4"}}));
  ChipProgram p("spi1_flash_dma", d);
  ASSERT_TRUE(p.run_to_done(1 * kS));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{1, 1, 0, 0, 0x0002, 2, 0}))
      << "RX and TX streams complete, NDTR 0, every byte of the page, SR 0002; the status by RXNE's interrupt";
}

TEST(I2cDevices, EepromThroughDma1AndTheSensorByInterrupts) {
  sim::BoardDescription d = sim::default_board();
  d.devices.push_back(device("i2c-eeprom", "I2C1", {{"address", "0x50"}}));
  d.devices.push_back(device("i2c-temperature", "I2C1", {{"address", "0x48"}, {"celsius", "-20.25"}}));
  ChipProgram p("i2c1_dma_irq", d);
  ASSERT_TRUE(p.run_to_done(1 * kS));
  // -20.25 C: -162 eighths, 0x75E in 11 bits, 0xEBC0 in Temp[15:5]
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 0x44332211, 0x88776655, 0xEBC0, 5}));
}

// A bus without pull-ups stays low and the START waits; with them a START to an absent address
// ends in NACKF and STOPF after a time the kernel clock sets (RM0385, "I2C timings": every
// TIMINGR count is in I2CCLK periods): twice as long at half the clock, as long again from HSI.
TEST(I2cBus, NoPullUpsAndTheKernelClock) {
  ChipProgram p("i2c1_bus_levels", sim::default_board());
  ASSERT_TRUE(p.run_to_done(1 * kS));
  const auto r = p.results();
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0], 1u) << "START still set";
  EXPECT_EQ(r[1], 0x00000001u) << "no flag, BUSY 0";
  EXPECT_EQ(r[2], 0u) << "SCL and SDA read low";
  for (unsigned i : {3u, 5u, 7u}) EXPECT_EQ(r[i], 0x00000031u) << "TXE, NACKF, STOPF";
  // At 16 MHz: tHD;STA 4 us, nine clocks of 9.5 us, the STOP's low and high periods: about 99 us.
  EXPECT_GT(r[4], cycles_of(95 * kUs));
  EXPECT_LT(r[4], cycles_of(105 * kUs));
  EXPECT_NEAR(static_cast<double>(r[6]) / r[4], 2.0, 0.05) << "PCLK1 at 8 MHz";
  EXPECT_NEAR(static_cast<double>(r[8]) / r[4], 1.0, 0.02) << "I2C1SEL on HSI";
}

}  // namespace
