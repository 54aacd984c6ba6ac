/*
 * Keeps the SRAM as single bytes, which bus reads assemble into little-endian words and bus writes
 * split again; restore() replaces them all without consulting DBP.
 */
#include "periph/backup_sram.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim::periph {

std::uint32_t BackupSram::read(std::uint32_t offset) {
  if (offset + 4 > kSize) return 0;
  std::uint32_t v = 0;
  // Bytes 78 56 34 12 from `offset` up read as 0x12345678.
  for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t{bytes_[offset + i]} << (8 * i);
  return v;
}

void BackupSram::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset + 4 > kSize) return;
  if (!dbp_in_.level()) {
    notice_once("DBP", "write at " + hex(base() + offset) +
                           " while the backup domain is write-protected (PWR CR1.DBP 0): lost");
    return;
  }
  // Mask 0x0000FF00 stores only bits 15:8, at offset + 1; the other three bytes keep their values.
  for (unsigned i = 0; i < 4; ++i)
    if ((mask >> (8 * i)) & 0xFF) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void BackupSram::restore(std::span<const std::uint8_t> bytes) {
  // Checked before the copy, so a wrong size leaves the contents untouched.
  if (bytes.size() != kSize)
    throw std::invalid_argument("BKPSRAM: " + std::to_string(bytes.size()) + " bytes, the SRAM has " +
                                std::to_string(kSize));
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

}  // namespace sim::periph
