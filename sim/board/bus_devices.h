// The devices a board carries on the chip's SPI and I2C buses, as data: the description's
// [[devices]] (and f746sim's --spi-flash, --i2c-eeprom, --i2c-temp, which add to them), each
// checked, built from sim/devices and wired to the chip's pins.
//
//   type = "spi-flash"        bus = "SPI1".."SPI6", cs = the chip-select pin (any GPIO the
//                             firmware drives), part = "W25Q16JV" (W25Q32JV, W25Q64JV,
//                             W25Q128JV), file = a file that keeps its contents (none: erased at
//                             power-on), sck, miso, mosi = its bus pins
//   type = "i2c-eeprom"       bus = "I2C1".."I2C4", address = its 7-bit address, part = "24C256"
//                             (24C02, 24C16, 24C32, 24C512), file, scl, sda, pullups
//   type = "i2c-temperature"  bus, address, part = "LM75B", celsius = 25.0 (the temperature it
//                             measures), scl, sda, pullups
//
// A bus's pins default to those of kBusPins (the first SPI1 and I2C1 ones are the Arduino
// header's of the ST Nucleo-144 boards); each must carry its signal in the chip's pin table.
// The devices of one bus share its pins; an SPI device's chip select is its own. An I2C bus has
// the board's pull-up resistors on SCL and SDA unless a device of it says `pullups = false` (a
// [[pulls]] entry on the pin still counts); without any, the lines float, and read low.
//
// The wiring: every device input follows the level of its pin (as the port's IDR reads it,
// whatever drives it: the chip's alternate function or a GPIO output); an SPI device that drives
// MISO drives the pin (several at once: low while any drives low, and noticed); an I2C device
// that pulls a line low pulls the pin low, else the pull-up holds it high.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/description.h"
#include "chip/stm32f746.h"
#include "devices/device.h"

namespace sim {

struct BusPins {
  std::string_view bus;
  PinName pins[3];  // SPI: SCK, MISO, MOSI; I2C: SCL, SDA
};
inline constexpr BusPins kBusPins[] = {
    {"SPI1", {{'A', 5}, {'A', 6}, {'A', 7}}},
    {"SPI2", {{'B', 13}, {'B', 14}, {'B', 15}}},
    {"SPI3", {{'C', 10}, {'C', 11}, {'C', 12}}},
    {"SPI4", {{'E', 2}, {'E', 5}, {'E', 6}}},
    {"SPI5", {{'F', 7}, {'F', 8}, {'F', 9}}},
    {"SPI6", {{'G', 13}, {'G', 12}, {'G', 14}}},
    {"I2C1", {{'B', 8}, {'B', 9}}},
    {"I2C2", {{'F', 1}, {'F', 0}}},
    {"I2C3", {{'A', 8}, {'C', 9}}},
    {"I2C4", {{'D', 12}, {'D', 13}}},
};

// One device, checked.
struct BusDeviceConfig {
  enum class Kind { SpiFlash, I2cEeprom, I2cTemperature };
  Kind kind = Kind::SpiFlash;
  std::string bus;            // "SPI1", "I2C1"
  std::string part;           // "W25Q16JV", "24C256", "LM75B"
  std::vector<PinName> pins;  // SPI: SCK, MISO, MOSI; I2C: SCL, SDA
  PinName cs;                 // SPI
  unsigned address = 0;       // I2C: 7 bits
  bool pullups = true;        // I2C
  std::string file;           // "" none
  double celsius = 25.0;      // the temperature sensor's
  std::string where;          // for messages: "board.toml:12:1" or "--spi-flash SPI1:PA4"
  std::string name() const;   // "W25Q16JV on SPI1 (CS PA4)", "24C256 on I2C1 at 0x50"
};

// The devices of `d`, checked (types, buses, keys, pins against the chip's pin table and the
// board's keys and console, addresses, parts, one set of pins per bus). Throws BoardError with
// the device's place and key: "board.toml:12:1: devices[0].cs: 'PA16' is not a pin".
std::vector<BusDeviceConfig> bus_device_configs(const BoardDescription& d);

// The devices, built and wired to `chip`'s pins. Their files are checked (and read) here;
// std::runtime_error names a file that cannot be used.
class BusDevices {
 public:
  BusDevices(Stm32f746& chip, Scheduler& scheduler, const BoardDescription& d);
  ~BusDevices();
  BusDevices(const BusDevices&) = delete;
  BusDevices& operator=(const BusDevices&) = delete;

  const std::vector<BusDeviceConfig>& configs() const;
  // The device of config i, built.
  devices::BusDevice& device(std::size_t i);
  std::size_t size() const;
  // A device file that stopped taking writes: its message, once one has.
  std::optional<std::string> file_failure() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace sim
