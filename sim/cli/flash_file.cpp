/*
 * Carries the board's flash and option bytes from one run to the next through a file. The
 * constructor reads and checks the file before the run, holding flash bytes and option words
 * apart. restore() needs the firmware image already loaded, because it takes the image's bytes out
 * of the board's flash and lays them over the file's. save() takes the flash and option bytes from
 * the board itself, not from what the constructor read. Failures leave as std::runtime_error
 * worded by problem().
 */
#include "cli/flash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "chip/memory_map.h"
#include "cli/outputs.h"
#include "core/regular_file.h"
#include "periph/flash.h"

namespace sim::cli {
namespace {

namespace fs = std::filesystem;

// The option bytes after the flash's bytes: OPTCR's fields, then OPTCR1's.
constexpr std::size_t kOptionBytes = 8;
// The two control bits are cleared here so that save()'s comparison turns on the option fields
// alone.
constexpr std::uint32_t kOptcrShipped =
    periph::flash::kOptcrFactory & ~(periph::flash::kOptcrOptlock.mask() | periph::flash::kOptcrOptstrt.mask());

// Little-endian: 78 56 34 12 gives 0x12345678. The top byte is widened first, since shifting it as
// an int could reach the sign bit. The caller ensures that four bytes exist from `at` on.
std::uint32_t word_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
void append_word(std::vector<std::uint8_t>& b, std::uint32_t w) {
  for (unsigned i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

std::string sizes() {
  return "a flash file holds the flash's " + std::to_string(chip::kFlashSize) + " bytes, and then " +
         std::to_string(kOptionBytes) + " of option bytes once they differ from the shipped ones";
}

std::runtime_error problem(const std::string& path, const std::string& why) {
  return std::runtime_error("--flash-file '" + path + "': " + why);
}

std::string directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Whether [a, a + n) of an image segment lies in the flash, through either interface: the
// offset of its first byte in the flash.
bool flash_offset(std::uint32_t a, std::size_t n, std::uint32_t& offset) {
  // An address below the base wraps to a huge unsigned offset and fails the first test. Comparing
  // `n` with the room left avoids an overflowing a + n: at offset 0xFFFF0 of 1 MiB, 0x10 bytes
  // remain, so a segment of 0x20 is refused.
  for (const std::uint32_t base : {chip::kFlashBase, chip::kItcmFlashBase})
    if (a - base < chip::kFlashSize && chip::kFlashSize - (a - base) >= n) {
      offset = a - base;
      return true;
    }
  return false;
}

}  // namespace

FlashFile::FlashFile(std::string path) : path_(resolved_path(path)), kept_(chip::kFlashSize, 0xFF) {
  struct stat st {};
  // With no file (ENOENT), kept_ stays all 0xFF and options_ empty.
  if (::stat(path_.c_str(), &st) == 0) {
    try {
      kept_ = read_regular_file(path_, chip::kFlashSize + kOptionBytes);
    } catch (const FileReadError& e) {
      switch (e.problem) {
        case FileReadError::Problem::NotRegular: throw problem(path, "is " + e.detail + ", not a regular file");
        case FileReadError::Problem::TooLarge: throw problem(path, "holds " + e.detail + " bytes; " + sizes());
        default: throw problem(path, "cannot be read: " + e.detail);
      }
    }
    if (kept_.size() != chip::kFlashSize && kept_.size() != chip::kFlashSize + kOptionBytes)
      throw problem(path, "holds " + std::to_string(kept_.size()) + " bytes; " + sizes());
    if (kept_.size() > chip::kFlashSize) {
      // Taken before the resize cuts them off; restore() relies on kept_ being exactly the flash's
      // size.
      options_ = std::pair{word_at(kept_, chip::kFlashSize), word_at(kept_, chip::kFlashSize + 4)};
      kept_.resize(chip::kFlashSize);
    }
  } else if (errno != ENOENT) {
    throw problem(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  const std::string dir = directory_of(path_);
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    throw problem(path, "its directory '" + dir + "' takes no new file: " + std::strerror(errno));
}

void FlashFile::restore(Board& board) const {
  if (options_) {
    try {
      // Done first, so a refused value throws before any flash byte changes.
      board.chip().restore_option_bytes(options_->first, options_->second);
    } catch (const std::invalid_argument& e) {
      throw problem(path_, std::string("its option bytes cannot be the chip's: ") + e.what());
    }
  }
  FlashArray& flash = board.machine().flash_array();
  std::vector<std::uint8_t> cells = kept_;
  const std::span<std::uint8_t> loaded = flash.bytes();
  if (const ElfImage* image = board.image())
    for (const ElfSegment& s : image->segments()) {
      std::uint32_t offset = 0;
      // Only segment bytes come from the loaded flash; gaps between segments keep the file's
      // contents.
      if (!s.data.empty() && flash_offset(s.paddr, s.data.size(), offset))
        std::memcpy(cells.data() + offset, loaded.data() + offset, s.data.size());
    }
  std::memcpy(loaded.data(), cells.data(), cells.size());
  flash.changed(0, static_cast<std::uint32_t>(cells.size()));
}

void FlashFile::save(Board& board) const {
  try {
    const std::span<const std::uint8_t> cells = board.machine().flash_array().bytes();
    std::vector<std::uint8_t> bytes(cells.begin(), cells.end());
    const periph::Flash& f = board.chip().flash();
    // Once the option bytes are back at the shipped values, the file shrinks to the plain flash
    // image.
    if (f.programmed_option_bytes() != kOptcrShipped || f.programmed_option_bytes1() != periph::flash::kOptcr1Factory) {
      append_word(bytes, f.programmed_option_bytes());
      append_word(bytes, f.programmed_option_bytes1());
    }
    write_regular_file(path_, bytes);
  } catch (const FileWriteError& e) {
    throw problem(path_, std::string("cannot be written (") + e.what() + "); the file is as it was");
  }
}

}  // namespace sim::cli
