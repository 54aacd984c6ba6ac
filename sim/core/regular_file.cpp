/*
 * Loads a bounded regular file into memory, and replaces a file by way of a temporary one. Both
 * directions loop over partial transfers with a running offset and retry calls that a signal
 * interrupts. The reader throws at the first failure, while the writer records it, skips the later
 * steps and removes the temporary before throwing.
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
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the descriptor already open, so the checks and the reads concern the same file even
  // if the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) throw FileReadError(Problem::Read, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FileReadError(Problem::NotRegular, file_kind(st.st_mode));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before the allocation, so max_bytes bounds the memory too; a size equal to it passes.
  if (size > max_bytes) throw FileReadError(Problem::TooLarge, std::to_string(size));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileReadError(Problem::Read, std::strerror(errno));
    if (n == 0) throw FileReadError(Problem::Read, "the file shrank while it was read");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

void write_regular_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  // In the same folder, since rename cannot cross filesystems; mkstemp replaces the X's in place.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw FileWriteError(std::string("cannot make a new file beside it: ") + std::strerror(errno));
  struct stat st {};
  mode_t mode = 0;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, hence the second call; 022 gives 0666 & ~022 =
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string failed;
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? errno : EIO, failed = "writing '" + temporary + "'";
    else
      done += static_cast<std::size_t>(n);
  }
  // mkstemp created the file with mode 0600.
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno, failed = "setting the permissions of '" + temporary + "'";
  // Must precede the rename, or a crash could leave the final name on incomplete data.
  if (error == 0 && ::fsync(fd) != 0) error = errno, failed = "flushing '" + temporary + "'";
  // Closes even after a failure, but keeps the earlier error.
  if (::close(fd) != 0 && error == 0) error = errno, failed = "closing '" + temporary + "'";
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
    error = errno, failed = "renaming '" + temporary + "' over it";
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw FileWriteError(failed + ": " + std::strerror(error));
  }
  const std::string::size_type slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", "d/a" gives "d".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename on the disk too
    ::close(dir);
  }
}

}  // namespace sim
