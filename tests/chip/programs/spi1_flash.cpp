// SPI1 and the W25Q16JV flash on it (CS PA4): the JEDEC ID, a page programmed and read back
// with Read Data and Fast Read, the program's and a sector erase's BUSY time counted in core
// cycles, the status register's WEL around them. SPI1 at f_PCLK2 / 8 = 2 MHz.
#include "bus_program.h"

using namespace bus_program;
using program::record;

namespace {

void command(const std::uint8_t* bytes, unsigned n) {
  select(true);
  for (unsigned i = 0; i < n; ++i) (void)spi1_byte(bytes[i]);
  spi1_idle();
  select(false);
}

std::uint8_t status() {
  select(true);
  (void)spi1_byte(0x05);
  const std::uint8_t s = spi1_byte(0);
  spi1_idle();
  select(false);
  return s;
}

// Waits for BUSY to clear; returns the cycles it took.
std::uint32_t wait_ready() {
  const std::uint32_t t0 = cycles();
  while (status() & 1) {
  }
  return cycles() - t0;
}

// Reads 16 bytes at 0x001000 with `instruction` (0x03, or 0x0B with its dummy byte) and records
// them as four words.
void read16(std::uint8_t instruction) {
  select(true);
  const std::uint8_t head[] = {instruction, 0x00, 0x10, 0x00};
  for (std::uint8_t b : head) (void)spi1_byte(b);
  if (instruction == 0x0B) (void)spi1_byte(0);
  for (unsigned w = 0; w < 4; ++w) {
    std::uint32_t word = 0;
    for (unsigned i = 0; i < 4; ++i) word |= std::uint32_t{spi1_byte(0)} << (8 * i);
    record(word);
  }
  spi1_idle();
  select(false);
}

}  // namespace

int main() {
  start_cycles();
  spi1_start(2);

  select(true);
  (void)spi1_byte(0x9F);
  std::uint32_t id = 0;
  for (unsigned i = 0; i < 3; ++i) id = (id << 8) | spi1_byte(0);
  spi1_idle();
  select(false);
  record(id);  // 1: EF4015

  const std::uint8_t wren[] = {0x06};
  command(wren, 1);
  record(status());  // 2: WEL

  std::uint8_t program[4 + 16] = {0x02, 0x00, 0x10, 0x00};
  for (unsigned i = 0; i < 16; ++i) program[4 + i] = static_cast<std::uint8_t>(0xA0 + i);
  command(program, sizeof program);
  record(status());      // 3: BUSY and WEL
  record(wait_ready());  // 4: the program's time in cycles
  record(status());      // 5: 0
  read16(0x03);          // 6-9
  read16(0x0B);          // 10-13

  command(wren, 1);
  const std::uint8_t erase[] = {0x20, 0x00, 0x10, 0x00};
  command(erase, sizeof erase);
  record(wait_ready());  // 14: the erase's time
  read16(0x03);          // 15-18: erased
  return 0;
}
