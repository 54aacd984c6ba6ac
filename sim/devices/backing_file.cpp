/*
 * Keeps a device's memory image in a plain file of the same size. The constructor checks the path
 * and leaves fd_ open for an existing file or -1 for one still to be made. load() fills the buffer
 * from that descriptor or with the erased value, and store() writes changes through. Setup and
 * reading throw on failure, while writing only sets error_, which stops later stores.
 */
#include "devices/backing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace sim::devices {

BackingFile::BackingFile(std::string path, std::size_t size, std::uint8_t erased, const std::string& what)
    : path_(std::move(path)), size_(size), erased_(erased) {
  const auto fail = [&](const std::string& why) { throw std::runtime_error(path_ + ": " + why); };
  if (path_.empty()) fail("no file name");
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(std::strerror(errno));
    // a new file, made at the first write: its folder must take it
    const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      fail("cannot make the file there: " + std::string(std::strerror(errno)));
    return;
  }
  if (!S_ISREG(st.st_mode)) fail("not a regular file (the contents of " + what + " are kept in a plain file)");
  if (static_cast<std::size_t>(st.st_size) != size_)
    fail("holds " + std::to_string(st.st_size) + " bytes, " + what + " holds " + std::to_string(size_) +
         " (give a file of that size, or a new one)");
  // O_NONBLOCK: a FIFO put there since the check does not wait for a writer.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) fail(std::strerror(errno));
  // The path may name another file by now, so the checks are repeated on the descriptor itself. It
  // is closed here because a constructor that throws does not run its destructor.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size_) {
    ::close(fd_);
    fd_ = -1;
    fail("changed while it was opened");
  }
}

BackingFile::~BackingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void BackingFile::load(std::span<std::uint8_t> out) const {
  if (fd_ < 0) {
    std::fill(out.begin(), out.end(), erased_);
    return;
  }
  std::size_t done = 0;
  while (done < out.size() && done < size_) {
    const ssize_t n = ::pread(fd_, out.data() + done, std::min(out.size(), size_) - done, static_cast<off_t>(done));
    if (n <= 0) throw std::runtime_error(path_ + ": cannot read: " + (n < 0 ? std::strerror(errno) : "too short"));
    done += static_cast<std::size_t>(n);
  }
}

bool BackingFile::write_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO keeps error_ nonzero and failed() true.
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void BackingFile::store(std::span<const std::uint8_t> memory, std::size_t offset, std::size_t length) {
  if (error_ != 0 || offset >= size_ || memory.size() < size_) return;
  if (fd_ < 0) {
    // O_EXCL turns a file that appeared since the constructor ran into an error instead of
    // overwriting it.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    // The whole image goes out, because the constructor accepts only a file of full size on the
    // next run.
    write_at(memory.first(size_), 0);
    return;
  }
  // Clipped to the device: with size_ 256, offset 250 and length 16, 6 bytes are written.
  write_at(memory.subspan(offset, std::min(length, size_ - offset)), offset);
}

}  // namespace sim::devices
