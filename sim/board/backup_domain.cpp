/*
 * Packs the state that outlives a power cycle (RTC, BDCR, backup regulator and backup SRAM) into
 * one byte image, puts such an image back into a chip, and moves it to and from a file. The image
 * is the mark, then little-endian words for version, BDCR, regulator, RTC word count, RTC words
 * and SRAM flag, then the SRAM if flagged, and a CRC-32 of all before it. save_backup_domain and
 * restore_backup_domain must agree on this order. Restoring parses the whole image into locals
 * before it touches the chip, and problems with an image or its file surface as BackupError.
 */
#include "board/backup_domain.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "chip/stm32f746.h"
#include "core/regular_file.h"

namespace sim {
namespace {

constexpr std::array<char, 16> kMark = {'F', '7', '4', '6', 'S', 'I', 'M', ' ', 'B', 'A', 'C', 'K', 'U', 'P', '\n', 0};
// Restoring accepts exactly this number, so a change of layout needs a new one.
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kFileLimit = 1u << 20;
constexpr std::uint32_t kBreBrr = (1u << 9) | (1u << 3);  // PWR CSR1 BRE, BRR

// Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
// Reader::word is the inverse.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// Reads the words of `bytes` in order; every read checks the length first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t word() {
    need(4);
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t{bytes_[at_ + i]} << (8 * i);
    at_ += 4;
    return v;
  }
  // Returns a view into the image, not a copy, so the image must outlive its use.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    need(n);
    const auto s = bytes_.subspan(at_, n);
    at_ += n;
    return s;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  void need(std::size_t n) const {
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could for a huge
    // n.
    if (bytes_.size() - at_ < n) throw BackupError("it ends early");
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::string os_error() { return std::strerror(errno); }

}  // namespace

std::vector<std::uint8_t> save_backup_domain(Stm32f746& chip) {
  std::vector<std::uint8_t> out(kMark.begin(), kMark.end());
  put32(out, kVersion);
  put32(out, chip.rcc().backup_domain());
  const std::uint32_t regulator = chip.pwr().backup_regulator();
  put32(out, regulator);
  const std::vector<std::uint32_t> rtc = chip.rtc().save();
  // The count goes first because the number of RTC words is not fixed by the format.
  put32(out, static_cast<std::uint32_t>(rtc.size()));
  for (std::uint32_t w : rtc) put32(out, w);
  // The SRAM lives through the power cycle only on the backup regulator (BRE, and BRR: it runs).
  const bool sram = (regulator & kBreBrr) == kBreBrr;
  // The flag is written either way, so the reader knows whether SRAM bytes or the checksum come
  // next.
  put32(out, sram ? 1 : 0);
  if (sram) {
    const auto bytes = chip.backup_sram().bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The checksum is computed before its own four bytes are appended, so it covers everything from
  // the mark on.
  put32(out, crc32(out));
  return out;
}

void restore_backup_domain(Stm32f746& chip, std::span<const std::uint8_t> bytes) {
  const std::string not_one = "not a backup-domain file of f746sim: ";
  // The eight bytes beyond the mark are the version and the checksum. This length test also makes
  // the comparison and the slicing below valid.
  if (bytes.size() < kMark.size() + 8 || !std::equal(kMark.begin(), kMark.end(), bytes.begin()))
    throw BackupError(not_one + "its first bytes are not \"F746SIM BACKUP\"");
  const auto body = bytes.first(bytes.size() - 4);
  Reader tail(bytes.last(4));
  // Checked before any field is read, so damage is reported as such and not as some odd field
  // value.
  if (tail.word() != crc32(body)) throw BackupError(not_one + "its checksum does not match (the file is damaged)");
  Reader r(body.subspan(kMark.size()));
  std::uint32_t bdcr = 0, regulator = 0;
  std::vector<std::uint32_t> rtc;
  std::span<const std::uint8_t> sram;
  try {
    const std::uint32_t version = r.word();
    if (version != kVersion)
      throw BackupError("its format is version " + std::to_string(version) + ", this f746sim reads version " +
                        std::to_string(kVersion));
    bdcr = r.word();
    regulator = r.word();
    const std::uint32_t words = r.word();
    // Bounds the loop and the vector before a count from the file is used.
    if (words > 1024) throw BackupError("it holds " + std::to_string(words) + " words of RTC state");
    for (std::uint32_t i = 0; i < words; ++i) rtc.push_back(r.word());
    const std::uint32_t has_sram = r.word();
    if (has_sram > 1) throw BackupError("its SRAM flag is " + std::to_string(has_sram));
    // Still a view into `bytes`; it stays empty when the flag is 0, which is how the end of the
    // function tells the two cases apart.
    if (has_sram) sram = r.bytes(periph::BackupSram::kSize);
    // Leftover bytes mean the image does not have this layout, even though its checksum matched.
    if (r.left() != 0) throw BackupError("it has " + std::to_string(r.left()) + " bytes more than its parts");
  } catch (const BackupError& e) {
    // Adds the common prefix in one place, so the checks above and Reader only state the detail.
    throw BackupError(not_one + e.what());
  }
  // The RTC first (it checks its part before it changes anything), then BDCR (its clock comes
  // back: the RTC counts on from there), the regulator and the SRAM.
  try {
    chip.rtc().restore(rtc);
  } catch (const std::invalid_argument& e) {
    throw BackupError(not_one + e.what());
  }
  chip.rcc().restore_backup_domain(bdcr);
  chip.pwr().restore_backup_regulator(regulator);
  if (sram.empty())
    chip.backup_sram().erase();
  else
    chip.backup_sram().restore(sram);
}

std::vector<std::uint8_t> read_backup_file(const std::string& path, bool& exists) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing and goes on to
  // the read.
  exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
  // `exists` separates the two empty results: false means no file yet, while an empty file returns
  // no bytes with `exists` true and is refused when restored.
  if (!exists) return {};
  try {
    return read_regular_file(path, kFileLimit);
  } catch (const FileReadError& e) {
    switch (e.problem) {
      case FileReadError::Problem::Open: throw BackupError(e.detail);
      case FileReadError::Problem::NotRegular: throw BackupError("not a regular file");
      case FileReadError::Problem::TooLarge:
        throw BackupError("larger than 1 MiB: not a backup-domain file of f746sim");
      case FileReadError::Problem::Read: break;
    }
    throw BackupError("read error");
  }
}

void check_backup_file_writable(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Creating an entry in a folder takes both write and search permission on it. A bare file name
  // has an empty parent path, which stands for the current folder.
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0)
    throw BackupError("its folder takes no new file (" + os_error() + "), and the file is written as a new one");
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A file that does not exist yet is fine; only something else under that name, such as a folder,
  // is refused.
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
    throw BackupError("not a regular file");
}

void write_backup_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  try {
    write_regular_file(path, bytes);
  } catch (const FileWriteError& e) {
    // The path is put into this message, unlike those of read_backup_file and
    // check_backup_file_writable, so a caller need not add it here.
    throw BackupError("'" + path + "': " + e.what() + "; the file is left as it was");
  }
}

}  // namespace sim
