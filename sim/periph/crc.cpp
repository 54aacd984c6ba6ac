#include "periph/crc.h"

#include <bit>

namespace sim::periph {

using namespace crc;

namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;

}  // namespace

const Crc::Table Crc::kTable = {{
    {kDr, "DR", kAllOnes, kDrFields, &Crc::write_dr},
    {kIdr, "IDR", 0, kIdrFields},
    {kCr, "CR", 0, kCrFields, &Crc::write_cr},
    {kInit, "INIT", kAllOnes, kInitFields, &Crc::write_init},
    {kPol, "POL", kCrc32Polynomial, kPolFields, &Crc::write_pol},
}};

Crc::Crc() : regs_(kTable, kSize) {}

std::uint32_t Crc::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Crc::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Crc::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Crc::reset() {
  regs_.reset();
  crc_ = kAllOnes;
}

unsigned Crc::width() const { return polynomial_bits(kCrPolysize.get(regs_[kCr])); }

std::uint32_t Crc::width_mask() const {
  const unsigned n = width();
  return n >= 32 ? kAllOnes : (std::uint32_t{1} << n) - 1;
}

// DR shows the CRC register, its n bits reversed when REV_OUT is set. The manual does not say
// over how many bits the output is reversed for a polynomial narrower than 32 bits; the model
// reverses the polynomial's n bits, so that a 16-bit CRC read as REV_OUT gives it stays in the
// low half-word, where DR holds a 16-bit CRC without reversal.
void Crc::show() {
  crc_ &= width_mask();
  regs_[kDr] = (regs_[kCr] & kCrRevOut) ? reverse_bits(crc_, width(), width()) : crc_;
}

void Crc::feed(std::uint32_t data, unsigned bits) {
  // REV_IN reverses the bits of each byte, half-word or word of the written data; a unit wider
  // than the write reverses the write's own width (the manual gives the units for a word write:
  // 0x1A2B3C4D is taken as 0x58D43CB2, 0xD458B23C or 0xB23CD458).
  const std::uint32_t rev_in = kCrRevIn.get(regs_[kCr]);
  if (rev_in != 0) data = reverse_bits(data, bits, std::min(bits, 8u << (rev_in - 1)));
  crc_ = crc_step(crc_, data, bits, regs_[kPol], width());
}

void Crc::write_dr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  // The width of the write is the lanes it covers: a byte, a half-word or the word. An access
  // the bus splits across the word (an unaligned half-word or word) arrives as its parts, each
  // fed in its own width.
  const unsigned lanes = static_cast<unsigned>(std::popcount(mask)) / 8;
  const unsigned shift = static_cast<unsigned>(std::countr_zero(mask));
  const std::uint32_t data = (value & mask) >> shift;
  if (lanes == 1 || lanes == 2 || lanes == 4) {
    feed(data, 8 * lanes);
  } else {
    for (unsigned i = lanes; i-- > 0;) feed((data >> (8 * i)) & 0xFF, 8);
  }
  show();
}

// A new POLYSIZE keeps the CRC register's low bits; REV_OUT changes what DR shows at once.
void Crc::write_cr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  if (value & kCrReset) crc_ = regs_[kInit];
  show();
}

void Crc::write_init(std::uint32_t, std::uint32_t, std::uint32_t) {
  crc_ = regs_[kInit];
  show();
}

void Crc::write_pol(std::uint32_t, std::uint32_t, std::uint32_t) {
  // "Even polynomials are not supported": the chip's result for one is undefined; the model
  // computes with it and says so once.
  if (!(regs_[kPol] & 1))
    notice_once("even POL", "POL " + hex(regs_[kPol] & width_mask()) +
                                " is an even polynomial, which the manual does not support: the result is undefined "
                                "on the chip");
}

}  // namespace sim::periph
