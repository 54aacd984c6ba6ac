// The contents of a memory device kept in a file between runs: the file holds exactly the
// device's bytes, nothing else. It is opened when the board is built (a missing or empty file is
// created and filled with the erased value; a file of another size, or not a regular file, is
// refused with its name and the reason), read once, and from then on each completed program or
// erase operation writes the bytes it changed at their offsets, so the file always holds the
// device as of its last completed operation: a run that ends in any way (a signal, a crash of
// the firmware) leaves it consistent. The path comes from the user's command line or board file,
// never from the firmware; the file is written at offsets below the device's size only.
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
  // The contents as the file holds them.
  void load(std::span<std::uint8_t> out) const;
  // Writes `bytes` at `offset` (within the size). A write that fails is remembered: failed()
  // and error() say so, and later writes are not tried.
  void store(std::size_t offset, std::span<const std::uint8_t> bytes);
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  std::string path_;
  std::size_t size_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace sim::devices
