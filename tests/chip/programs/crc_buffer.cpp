// The CRC unit on a buffer (RM0385 CRC chapter): its clock on (AHB1ENR CRCEN, bit 12), the
// reset values read back, then CRCs of the same 16 bytes computed three ways: CRC-32/MPEG-2 (the
// reset configuration) fed by words, by half-words and by bytes; CRC-32 (reflected, as zlib's)
// by words with REV_IN by word and REV_OUT; CRC-16/MODBUS by bytes (POLYSIZE 16, POL 0x8005,
// INIT 0xFFFF, REV_IN by byte, REV_OUT); CRC-8 by bytes (POLYSIZE 8, POL 0x07, INIT 0). Then
// IDR, kept by RESET. Every value goes to the results, in that order.
#include "program.h"

using program::record;
using program::reg;
using program::reg16;
using program::reg8;

namespace {
constexpr std::uint32_t kRccAhb1enr = 0x40023830;
constexpr std::uint32_t kCrc = 0x40023000;
constexpr std::uint32_t kDr = kCrc + 0x00, kIdr = kCrc + 0x04, kCr = kCrc + 0x08, kInit = kCrc + 0x10,
                        kPol = kCrc + 0x14;
constexpr std::uint32_t kReset = 1u << 0, kPolysize16 = 1u << 3, kPolysize8 = 2u << 3, kRevInByte = 1u << 5,
                        kRevInWord = 3u << 5, kRevOut = 1u << 7;

// "0123456789ABCDEF", word-aligned so that it can be read as words and half-words.
alignas(4) const char kBuffer[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

const volatile std::uint32_t* words() { return reinterpret_cast<const volatile std::uint32_t*>(kBuffer); }
const volatile std::uint16_t* halves() { return reinterpret_cast<const volatile std::uint16_t*>(kBuffer); }

void feed_bytes() {
  for (char c : kBuffer) reg8(kDr) = static_cast<std::uint8_t>(c);
}
}  // namespace

int main() {
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | (1u << 12);
  const std::uint32_t read_back = reg(kRccAhb1enr);  // the clock runs before the first access
  (void)read_back;
  record(reg(kDr));
  record(reg(kInit));
  record(reg(kPol));
  record(reg(kCr));

  // CRC-32/MPEG-2, three widths of write
  reg(kCr) = kReset;
  for (int i = 0; i < 4; ++i) reg(kDr) = words()[i];
  record(reg(kDr));
  reg(kCr) = kReset;
  for (int i = 0; i < 8; ++i) reg16(kDr) = halves()[i];
  record(reg(kDr));
  reg(kCr) = kReset;
  feed_bytes();
  record(reg(kDr));

  // CRC-32 (reflected), by words: final XOR by software
  reg(kCr) = kRevInWord | kRevOut | kReset;
  for (int i = 0; i < 4; ++i) reg(kDr) = words()[i];
  record(~reg(kDr));

  // CRC-16/MODBUS
  reg(kPol) = 0x8005;
  reg(kCr) = kPolysize16 | kRevInByte | kRevOut;
  reg(kInit) = 0xFFFF;
  feed_bytes();
  record(reg(kDr));

  // CRC-8/SMBUS
  reg(kPol) = 0x07;
  reg(kCr) = kPolysize8;
  reg(kInit) = 0;
  feed_bytes();
  record(reg(kDr));

  // IDR: 8 bits, untouched by RESET
  reg(kIdr) = 0xA5C3;
  reg(kCr) = kReset;
  record(reg(kIdr));
  return 0;
}
