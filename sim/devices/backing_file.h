// The contents of a memory device kept in a file between runs: the file holds exactly the
// device's bytes, nothing else. When the board is built, an existing file is checked (a regular
// file of the device's size, that takes writes) and read; a missing one is not made then (its
// folder must take a new file): the device starts erased, and the file is made, whole, at the
// first program or erase. From then on each completed program or erase operation writes the
// bytes it changed at their offsets, so the file always holds the device as of its last
// completed operation, however the run ends, and a run refused before it starts leaves every
// file as it was. The path comes from the user's command line or board file, never from the
// firmware; the file is written at offsets below the device's size only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace sim::devices {

class BackingFile {
 public:
  // Throws std::runtime_error ("flash.bin: holds 12 bytes, a W25Q16JV holds 2097152") when the
  // file cannot be used; `what` names the device in that message.
  BackingFile(std::string path, std::size_t size, std::uint8_t erased, const std::string& what);
  ~BackingFile();
  BackingFile(const BackingFile&) = delete;
  BackingFile& operator=(const BackingFile&) = delete;

  const std::string& path() const { return path_; }
  // The contents as the file holds them (the erased value throughout for a file not made yet).
  void load(std::span<std::uint8_t> out) const;
  // The device's `memory` changed from `offset` for `length` bytes: those go to the file (all of
  // `memory`, the first time, for a file not made yet). A write that fails is remembered:
  // failed() and error() say so, and later writes are not tried.
  void store(std::span<const std::uint8_t> memory, std::size_t offset, std::size_t length);
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  bool write_at(std::span<const std::uint8_t> bytes, std::size_t offset);

  std::string path_;
  std::size_t size_;
  std::uint8_t erased_;
  int fd_ = -1;  // -1: the file is not made yet
  int error_ = 0;
};

}  // namespace sim::devices
