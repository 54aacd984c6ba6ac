// A whole regular file read in one go, for the inputs a run takes before it starts (the
// firmware image, serial input): refused unread when it is not a regular file or larger than a
// bound, and never waited on (a FIFO is opened without blocking and refused).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class FileReadError : public std::runtime_error {
 public:
  enum class Problem {
    Open,        // detail: the system's reason
    NotRegular,  // detail: what the path is instead ("a directory", "a FIFO", ...)
    TooLarge,    // detail: its size in bytes
    Read,        // detail: the system's reason, or that the file shrank
  };
  FileReadError(Problem p, std::string detail) : std::runtime_error(detail), problem(p), detail(std::move(detail)) {}

  Problem problem;
  std::string detail;
};

// The bytes of the file at `path`; throws FileReadError for each problem above.
std::vector<std::uint8_t> read_regular_file(const std::string& path, std::uint64_t max_bytes);

// A file written whole, for what a run keeps between runs (the flash, the backup domain):
// `bytes` go to a new file beside `path`, which is flushed to the disk and then renamed over it
// (with the old file's permissions, or a new file's), and the folder's entry is flushed too. A
// run cut short at any moment leaves the old file whole or the new one. Throws FileWriteError
// (detail: the step and the system's reason) and leaves the old file as it was.
struct FileWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void write_regular_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace sim
