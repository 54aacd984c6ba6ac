// CRC: the cyclic redundancy check calculation unit of the STM32F746 (RM0385 section 12, "Cyclic
// redundancy check calculation unit (CRC)"): a polynomial of 7, 8, 16 or 32 bits (POLYSIZE,
// POL; CRC-32's 0x04C11DB7 at reset), a programmable initial value (INIT), input reversal by
// byte, half-word or word (REV_IN), output reversal (REV_OUT), data fed by 8-, 16- or 32-bit
// writes to DR, CR.RESET, and the 8-bit scratch register IDR.
//
// Timing: the chip computes a write's CRC in 1 to 4 AHB cycles (by its width) and stalls the
// bus if DR is accessed again before it is done, so software always reads the finished value.
// The model computes it within the write: what software sees is the same; the stall cycles
// (at most 3 per access) are not charged to the core, whose timing is one cycle an instruction.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace crc {
inline constexpr std::uint32_t kDr = 0x00;
inline constexpr std::uint32_t kIdr = 0x04;
inline constexpr std::uint32_t kCr = 0x08;
inline constexpr std::uint32_t kInit = 0x10;
inline constexpr std::uint32_t kPol = 0x14;

using enum Access;
// DR: a write feeds the data to the calculation (it is not stored as written); a read gives the
// CRC so far. Its reset value is INIT's, 0xFFFFFFFF.
inline constexpr Field kDrDr = bits("DR", 31, 0, ReadOnly);
inline constexpr std::array kDrFields = {kDrDr};
// IDR: a general-purpose 8-bit register (on this part 8 bits; the upper 24 read 0), which
// CR.RESET leaves alone; only the block's reset clears it.
inline constexpr Field kIdrIdr = bits("IDR", 7, 0);
inline constexpr std::array kIdrFields = {kIdrIdr};
// CR. RESET loads DR with INIT and reads 0.
inline constexpr Field kCrReset = flag("RESET", 0, WriteOnly);
inline constexpr Field kCrPolysize = bits("POLYSIZE", 4, 3);  // 00 32, 01 16, 10 8, 11 7 bits
inline constexpr Field kCrRevIn = bits("REV_IN", 6, 5);       // 00 none, 01 by byte, 10 half-word, 11 word
inline constexpr Field kCrRevOut = flag("REV_OUT", 7);
inline constexpr std::array kCrFields = {kCrReset, kCrPolysize, kCrRevIn, kCrRevOut};
// INIT: the initial value; a write also loads DR with it (the manual: "the CRC_DR register is
// automatically initialized upon CRC_INIT register write access"). A polynomial narrower than
// 32 bits uses its low bits.
inline constexpr Field kInitInit = bits("INIT", 31, 0);
inline constexpr std::array kInitFields = {kInitInit};
// POL: the polynomial's coefficients without the top one (low bits for a narrower polynomial).
inline constexpr Field kPolPol = bits("POL", 31, 0);
inline constexpr std::array kPolFields = {kPolPol};

inline constexpr std::uint32_t kCrc32Polynomial = 0x04C11DB7;

// The width in bits of a POLYSIZE code.
constexpr unsigned polynomial_bits(std::uint32_t polysize) {
  constexpr unsigned kBits[] = {32, 16, 8, 7};
  return kBits[polysize & 3];
}
// The bits of `width` (8, 16 or 32) of `data` in reverse order within each `unit` bits.
constexpr std::uint32_t reverse_bits(std::uint32_t data, unsigned width, unsigned unit) {
  std::uint32_t out = 0;
  for (unsigned base = 0; base < width; base += unit)
    for (unsigned i = 0; i < unit; ++i)
      if (data & (std::uint32_t{1} << (base + i))) out |= std::uint32_t{1} << (base + unit - 1 - i);
  return out;
}
// The CRC of `crc` (n bits) after the `width` bits of `data`, most significant first, with the
// polynomial `pol` of n bits.
constexpr std::uint32_t crc_step(std::uint32_t crc, std::uint32_t data, unsigned width, std::uint32_t pol, unsigned n) {
  const std::uint32_t mask = n >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << n) - 1;
  crc &= mask;
  for (unsigned i = width; i-- > 0;) {
    const bool top = (crc >> (n - 1)) & 1;
    const bool in = (data >> i) & 1;
    crc = (crc << 1) & mask;
    if (top != in) crc ^= pol & mask;
  }
  return crc;
}
}  // namespace crc

class Crc final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  Crc();

  std::string_view name() const override { return "CRC"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // The block's reset (RCC CRCRST, a system reset): every register to its reset value, IDR too.
  void reset() override;

 private:
  static constexpr std::size_t kRegisterCount = 5;
  using Table = std::array<Register<Crc>, kRegisterCount>;
  static const Table kTable;

  void write_dr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_init(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_pol(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void feed(std::uint32_t data, unsigned width);
  unsigned width() const;            // of the polynomial, in bits
  std::uint32_t width_mask() const;  // its bits
  void show();                       // DR from the CRC register (REV_OUT)

  RegisterFile<Crc, kRegisterCount> regs_;
  // The CRC register itself; DR reads it, reversed when REV_OUT asks for it.
  std::uint32_t crc_ = 0xFFFFFFFF;
};

}  // namespace sim::periph
