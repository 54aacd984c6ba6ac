// The SPI and I2C pins in the waveform dump as sigrok's SPI and I2C decoders read them, from
// runs of our programs with the devices on the buses: the flash's instructions and answers on
// PA4..PA7, the EEPROM's and the sensor's transfers on PB8/PB9 (START, addresses, data, ACK and
// NACK, the repeated START, STOP), all at the dump's default timescale and sigrok's defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

using bench_test::Child;

namespace {

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "." + std::to_string(getpid()))).string();
}

// The annotations of one decoder class, one per line, without the decoder's name.
std::vector<std::string> annotations(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
  }
  return out;
}

std::vector<std::string> first(const std::vector<std::string>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

}  // namespace

TEST(BusWaveforms, SigrokDecodesTheFlashOnSpi1) {
  const std::string vcd = temp_path("f746-spi.vcd");
  Child board({F746SIM_PATH, "--spi-flash", "SPI1:PA4", "--vcd", vcd, "--until", "60ms",
               std::string(CHIP_PROGRAM_DIR) + "/spi1_flash.elf"});
  ASSERT_EQ(board.wait(), 0) << board.err();
  const std::string decoder = "spi:clk=PA5_SPI1_SCK:mosi=PA7_SPI1_MOSI:miso=PA6_SPI1_MISO:cs=PA4_NSS";
  Child mosi({"sigrok-cli", "-i", vcd, "-P", decoder, "-A", "spi=mosi-data"});
  ASSERT_EQ(mosi.wait(), 0) << mosi.err();
  Child miso({"sigrok-cli", "-i", vcd, "-P", decoder, "-A", "spi=miso-data"});
  ASSERT_EQ(miso.wait(), 0) << miso.err();
  // JEDEC ID (9F and three bytes), Write Enable (06), Read Status (05, 00), Page Program (02, the
  // address 001000, then A0 ..)
  const std::vector<std::string> sent = {"9F", "00", "00", "00", "06", "05", "00", "02", "00", "10", "00", "A0", "A1"};
  EXPECT_EQ(first(annotations(mosi.out()), sent.size()), sent);
  // MISO released (the pin floats, reads 0) while the instructions come in; the ID; WEL
  const std::vector<std::string> answered = {"00", "EF", "40", "15", "00", "00", "02"};
  EXPECT_EQ(first(annotations(miso.out()), answered.size()), answered);
  std::filesystem::remove(vcd);
}

TEST(BusWaveforms, SigrokDecodesTheEepromAndTheSensorOnI2c1) {
  const std::string vcd = temp_path("f746-i2c.vcd");
  Child board({F746SIM_PATH, "--i2c-eeprom", "I2C1:0x50", "--i2c-temp", "I2C1:0x48:21.5", "--vcd", vcd, "--until",
               "20ms", std::string(CHIP_PROGRAM_DIR) + "/i2c1_eeprom_sensor.elf"});
  ASSERT_EQ(board.wait(), 0) << board.err();
  // PB9 carries I2C1_SDA and SPI2_NSS: the dump names it by the pin alone
  Child i2c({"sigrok-cli", "-i", vcd, "-P", "i2c:scl=PB8_I2C1_SCL:sda=PB9", "-A",
             "i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-write"});
  ASSERT_EQ(i2c.wait(), 0) << i2c.err();
  const std::vector<std::string> got = annotations(i2c.out());
  // the page write
  std::vector<std::string> expected = {"Start",          "Write", "Address write: 50", "ACK",
                                       "Data write: 01", "ACK",   "Data write: 23",    "ACK"};
  for (int b = 0x30; b <= 0x37; ++b) {
    char text[24];
    std::snprintf(text, sizeof text, "Data write: %02X", b);
    expected.insert(expected.end(), {text, "ACK"});
  }
  expected.insert(expected.end(), {"Stop", "Start", "Write", "Address write: 50", "NACK", "Stop"});  // the first poll
  EXPECT_EQ(first(got, expected.size()), expected);
  const std::string text = i2c.out();
  // the random read of the EEPROM, then the sensor's temperature: 21.5 C is 0x1580
  EXPECT_NE(text.find("Data write: 23\ni2c-1: ACK\ni2c-1: Start repeat\ni2c-1: Read\ni2c-1: Address read: 50\n"
                      "i2c-1: ACK\ni2c-1: Data read: 30"),
            std::string::npos)
      << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_NE(text.find("Address read: 48\ni2c-1: ACK\ni2c-1: Data read: 15\ni2c-1: ACK\ni2c-1: Data read: 80\n"
                      "i2c-1: NACK\ni2c-1: Stop"),
            std::string::npos);
  EXPECT_NE(text.find("Address read: 51\ni2c-1: NACK\ni2c-1: Stop"), std::string::npos) << "nobody at 0x51";
  EXPECT_EQ(text.find("Data read: 30\ni2c-1: ACK\ni2c-1: Data read: 31"), text.find("Data read: 30")) << "acknowledged";
  std::filesystem::remove(vcd);
}
