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

namespace sim::cli {
namespace {

namespace fs = std::filesystem;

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
  if (::stat(path_.c_str(), &st) == 0) {
    try {
      kept_ = read_regular_file(path_, chip::kFlashSize);
    } catch (const FileReadError& e) {
      switch (e.problem) {
        case FileReadError::Problem::NotRegular: throw problem(path, "is " + e.detail + ", not a regular file");
        case FileReadError::Problem::TooLarge:
          throw problem(path, "holds " + e.detail + " bytes; a flash file holds the flash's " +
                                  std::to_string(chip::kFlashSize) + " bytes");
        default: throw problem(path, "cannot be read: " + e.detail);
      }
    }
    if (kept_.size() != chip::kFlashSize)
      throw problem(path, "holds " + std::to_string(kept_.size()) + " bytes; a flash file holds the flash's " +
                              std::to_string(chip::kFlashSize) + " bytes");
  } else if (errno != ENOENT) {
    throw problem(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  const std::string dir = directory_of(path_);
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    throw problem(path, "its directory '" + dir + "' takes no new file: " + std::strerror(errno));
}

void FlashFile::restore(Board& board) const {
  FlashArray& flash = board.machine().flash_array();
  std::vector<std::uint8_t> cells = kept_;
  const std::span<std::uint8_t> loaded = flash.bytes();
  if (const ElfImage* image = board.image())
    for (const ElfSegment& s : image->segments()) {
      std::uint32_t offset = 0;
      if (!s.data.empty() && flash_offset(s.paddr, s.data.size(), offset))
        std::memcpy(cells.data() + offset, loaded.data() + offset, s.data.size());
    }
  std::memcpy(loaded.data(), cells.data(), cells.size());
  flash.changed(0, static_cast<std::uint32_t>(cells.size()));
}

void FlashFile::save(Board& board) const {
  try {
    write_regular_file(path_, board.machine().flash_array().bytes());
  } catch (const FileWriteError& e) {
    throw problem(path_, std::string("cannot be written (") + e.what() + "); the file is as it was");
  }
}

}  // namespace sim::cli
