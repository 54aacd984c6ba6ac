// I2C1 with a 24C256 EEPROM at 0x50 and an LM75B at 0x48 on it (PB8 SCL, PB9 SDA, the board's
// pull-ups): a page write of 8 bytes at 0x0123, the acknowledge polling during its write cycle
// (the number of NACKed polls and the cycles until the first ACK), a random read of the bytes
// (address write, repeated START, read), a read at an address nobody answers; then the sensor's
// temperature register (pointer 0, two bytes) and its Tos register (pointer 3).
#include "bus_program.h"

using namespace bus_program;
using program::record;

int main() {
  start_cycles();
  i2c1_start();

  std::uint8_t write[2 + 8] = {0x01, 0x23};
  for (unsigned i = 0; i < 8; ++i) write[2 + i] = static_cast<std::uint8_t>(0x30 + i);
  record(i2c1_write(0x50, write, sizeof write));  // 1: acknowledged

  const std::uint32_t t0 = cycles();
  std::uint32_t nacked = 0;
  while (!i2c1_write(0x50, nullptr, 0)) ++nacked;
  record(nacked);         // 2: polls NACKed during the write cycle
  record(cycles() - t0);  // 3: until the first ACK

  const std::uint8_t address[] = {0x01, 0x23};
  record(i2c1_write(0x50, address, 2, false));  // 4: the address, no STOP
  std::uint8_t back[8] = {};
  record(i2c1_read(0x50, back, 8));  // 5
  for (unsigned w = 0; w < 2; ++w)
    record(std::uint32_t{back[4 * w]} | std::uint32_t{back[4 * w + 1]} << 8 | std::uint32_t{back[4 * w + 2]} << 16 |
           std::uint32_t{back[4 * w + 3]} << 24);  // 6, 7

  std::uint8_t none[1];
  record(i2c1_read(0x51, none, 1));  // 8: nobody there

  const std::uint8_t temp_pointer[] = {0x00};
  std::uint8_t temp[2] = {};
  record(i2c1_write(0x48, temp_pointer, 1, false));  // 9
  record(i2c1_read(0x48, temp, 2));                  // 10
  record(std::uint32_t{temp[0]} << 8 | temp[1]);     // 11: Temp
  const std::uint8_t tos_pointer[] = {0x03};
  std::uint8_t tos[2] = {};
  i2c1_write(0x48, tos_pointer, 1, false);
  i2c1_read(0x48, tos, 2);
  record(std::uint32_t{tos[0]} << 8 | tos[1]);  // 12: Tos
  return 0;
}
