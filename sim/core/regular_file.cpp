/*
 * Opens the path once, checks type and size on that descriptor, then reads exactly the size fstat
 * gave; failed checks and system calls become FileReadError.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// What a path names when it is not a regular file, for the message.
const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::vector<std::uint8_t> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  using Problem = FileReadError::Problem;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw FileReadError(Problem::Open, std::strerror(errno));
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileReadError(Problem::Read, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FileReadError(Problem::NotRegular, file_kind(st.st_mode));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Comes before the allocation, so max_bytes also bounds the memory taken; a size equal to it
  // passes.
  if (size > max_bytes) throw FileReadError(Problem::TooLarge, std::to_string(size));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  // read may return less than asked: with 10 bytes, a first 4 leaves 6 to ask for. An empty file
  // skips the loop, and bytes appended after fstat are left out.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileReadError(Problem::Read, std::strerror(errno));
    if (n == 0) throw FileReadError(Problem::Read, "the file shrank while it was read");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace sim
