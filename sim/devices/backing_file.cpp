#include "devices/backing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim::devices {

BackingFile::BackingFile(std::string path, std::size_t size, std::uint8_t erased, const std::string& what)
    : path_(std::move(path)), size_(size) {
  const auto fail = [&](const std::string& why) { throw std::runtime_error(path_ + ": " + why); };
  if (path_.empty()) fail("no file name");
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    fail("not a regular file (" + what + " contents are kept in a plain file)");
  // O_NONBLOCK: a FIFO made between the check and the open does not wait for a writer.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd_ < 0) fail(std::strerror(errno));
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fail("not a regular file");
  }
  const auto have = static_cast<std::size_t>(st.st_size);
  if (have == 0) {
    // new: the erased device
    const std::vector<std::uint8_t> blank(size_, erased);
    std::size_t done = 0;
    while (done < blank.size()) {
      const ssize_t n = ::pwrite(fd_, blank.data() + done, blank.size() - done, static_cast<off_t>(done));
      if (n <= 0) {
        const int e = errno;
        ::close(fd_);
        fail(std::string("cannot write: ") + std::strerror(e));
      }
      done += static_cast<std::size_t>(n);
    }
  } else if (have != size_) {
    ::close(fd_);
    fail("holds " + std::to_string(have) + " bytes, " + what + " holds " + std::to_string(size_) +
         " (give a file of that size, or a new one)");
  }
}

BackingFile::~BackingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void BackingFile::load(std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size() && done < size_) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) throw std::runtime_error(path_ + ": cannot read: " + (n < 0 ? std::strerror(errno) : "too short"));
    done += static_cast<std::size_t>(n);
  }
}

void BackingFile::store(std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (error_ != 0 || offset >= size_) return;
  if (bytes.size() > size_ - offset) bytes = bytes.first(size_ - offset);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace sim::devices
