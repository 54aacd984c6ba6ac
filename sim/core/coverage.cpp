// The coverage record: counts folded per instruction, merged, written and read as text.
#include "core/coverage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {
// read() demands this line exactly, so changing it makes existing records unreadable.
constexpr const char* kHeader = "f746sim coverage 1";
}

std::map<std::uint32_t, std::uint64_t> Coverage::instructions() const {
  std::map<std::uint32_t, std::uint64_t> out = direct_;
  // Runs may share addresses and then add up: 3 instructions run 5 times and the first 2 of them
  // run twice more give 7, 7 and 5.
  for (const auto& [key, run] : runs_)
    for (std::uint32_t a : run.insns) out[a] += run.count;
  return out;
}

std::map<std::uint32_t, Coverage::Branch> Coverage::branches() const { return branches_; }

void Coverage::retire(std::uint64_t begin, std::uint64_t end) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    // The key's upper half is the block's address, the lower half its instruction count. Branch
    // counts need no folding, since count() puts them straight into branches_.
    const std::uint64_t a = it->first >> 32;
    if (a >= begin && a < end) {
      fold(it->second);
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Coverage::merge(const Coverage& other) {
  // The other record's runs arrive already expanded and end up in direct_, so no run handles are
  // taken over.
  for (const auto& [a, n] : other.instructions()) direct_[a] += n;
  for (const auto& [a, b] : other.branches_) {
    Branch& mine = branches_[a];
    mine.taken += b.taken;
    mine.not_taken += b.not_taken;
  }
}

void Coverage::write(std::ostream& out) const {
  out << kHeader << '\n' << std::hex;
  // The number base sticks to the stream, so each line switches to decimal for its counts and back
  // to hex for the next address; the last line of the function leaves decimal set.
  for (const auto& [a, n] : instructions()) out << "i " << a << std::dec << ' ' << n << std::hex << '\n';
  for (const auto& [a, b] : branches_)
    out << "b " << a << std::dec << ' ' << b.taken << ' ' << b.not_taken << std::hex << '\n';
  out << std::dec;
}

Coverage Coverage::read(std::istream& in) {
  Coverage c;
  std::string line;
  if (!std::getline(in, line) || line != kHeader) throw std::runtime_error("line 1: not a coverage record");
  for (unsigned number = 2; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    // Both strtoul() and the unsigned stream extraction accept a minus sign and wrap the value, so
    // "-1" would pass as a huge count.
    if (line.find('-') != std::string::npos)
      throw std::runtime_error("line " + std::to_string(number) + ": malformed: " + line);
    std::string kind, address;
    std::uint64_t first = 0, second = 0;
    fields >> kind >> address;
    const bool branch = kind == "b";
    fields >> first;
    if (branch) fields >> second;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = address.empty() ? 0 : std::strtoul(address.c_str(), &end, 16);
    std::string rest;
    // The order matters: `end` is null for an empty address, so that is tested before *end. The
    // last test tries to read one more field, and the line is good only if that fails.
    const bool ok = (kind == "i" || branch) && !address.empty() && *end == '\0' && errno == 0 &&
                    value <= 0xFFFFFFFFul && !fields.fail() && !(fields >> rest);
    if (!ok) throw std::runtime_error("line " + std::to_string(number) + ": malformed: " + line);
    const auto a = static_cast<std::uint32_t>(value);
    if (branch) {
      // Added rather than assigned, so several lines for one address sum up.
      c.branches_[a].taken += first;
      c.branches_[a].not_taken += second;
    } else {
      c.direct_[a] += first;
    }
  }
  return c;
}

bool Coverage::write_new_file(const std::string& path, std::string& why) const {
  // O_EXCL makes the existence test and the creation one step, so two processes cannot both take
  // the same path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  write(text);
  const std::string s = text.str();
  std::size_t done = 0;
  while (done < s.size()) {
    // write() may take only part of the text; the loop goes on from `done`, and an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // A write error may only show at close(), so its result decides success too.
  if (::close(fd) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace sim
