// The backup domain of the board's chip, kept across power cycles as a battery on VBAT keeps it:
// the RCC's BDCR (the LSE, RTCSEL, RTCEN), PWR's backup regulator (BRE, BRR), the RTC with its
// backup registers and counters, and the backup SRAM while the backup regulator runs (RM0385,
// PWR "Battery backup domain": in VBAT mode the backup SRAM keeps its contents only with BRE).
//
// As bytes (`f746sim --backup FILE`): a 16-byte mark, "F746SIM BACKUP", then little-endian
// 32-bit words: the format's version, BDCR, the regulator's bits, the number of the RTC's words
// and those words, a flag for the SRAM and, when set, its 4096 bytes; last the CRC-32 of all
// that. A file that is not one (another mark, another version, a length or checksum that does
// not fit) is refused as a whole, with the reason.
//
// The time the board spends off is none: the RTC's counters go on at power-on where they stood
// when the run ended.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class Stm32f746;

struct BackupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The chip's backup domain now, as bytes.
std::vector<std::uint8_t> save_backup_domain(Stm32f746& chip);
// Puts `bytes` (what save_backup_domain gave) back into a chip at power-on: the domain as the
// battery kept it. Throws BackupError, changing nothing, for bytes that are not such a state.
void restore_backup_domain(Stm32f746& chip, std::span<const std::uint8_t> bytes);

// The file: read whole (a missing file: none, a fresh domain), and written safely (a new file
// beside it, flushed to the disk, then renamed over it: a run that stops midway leaves the old
// file whole). Both throw BackupError naming the file and the reason.
std::vector<std::uint8_t> read_backup_file(const std::string& path, bool& exists);
// Whether the file can be written when the run ends: its folder takes a new file (or the file
// itself a write, where the folder is read-only is not enough: the rename needs the folder).
void check_backup_file_writable(const std::string& path);
void write_backup_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace sim
