/*
 * Formats each bus access as a line of CSV text in a memory buffer and passes it to the stdio
 * stream a bufferful at a time. The constructor flushes the header at once, so a file that cannot
 * be written fails before any access is traced. Later write failures are only noted in flush();
 * close() turns them into an exception, while the destructor drops them.
 */
#include "cli/trace.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace sim::cli {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// Up to the last comma a line takes at most 20+1+1+1+10+1+10+1 = 45 characters, which leaves 19
// for the width and the newline.
constexpr std::size_t kMaxLine = 64;  // 20 digits of time, op, two hex words, width, commas

char* put_decimal(char* p, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* put_hex32(char* p, std::uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '0';
  *p++ = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 0xF];
  return p;
}

}  // namespace

TraceWriter::TraceWriter(std::FILE* file, std::string path)
    : path_(std::move(path)), file_(file), buffer_(kBufferSize) {
  static constexpr char kHeader[] = "time_ns,op,address,value,width\n";
  if (std::fwrite(kHeader, 1, sizeof kHeader - 1, file_) != sizeof kHeader - 1 || std::fflush(file_) != 0) {
    // Saved first, because fclose() may change errno. The file is closed here since the destructor
    // does not run when the constructor throws.
    const int e = errno;
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error("cannot write trace file " + path_ + ": " + std::strerror(e));
  }
}

TraceWriter::~TraceWriter() {
  if (file_) {
    flush();
    std::fclose(file_);
  }
}

void TraceWriter::write(const BusAccess& a) {
  if (used_ + kMaxLine > buffer_.size()) flush();
  char* p = buffer_.data() + used_;
  p = put_decimal(p, a.time / kNs);
  *p++ = ',';
  *p++ = a.write ? 'W' : 'R';
  *p++ = ',';
  p = put_hex32(p, a.address);
  *p++ = ',';
  p = put_hex32(p, a.value);
  *p++ = ',';
  p = put_decimal(p, a.width);
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - buffer_.data());
  ++lines_;
}

void TraceWriter::flush() {
  if (used_ == 0 || !file_) return;
  if (!failed_ && (std::fwrite(buffer_.data(), 1, used_, file_) != used_ || std::fflush(file_) != 0)) {
    failed_ = true;
    error_ = errno;
  }
  // Emptied after a failure too, so that write() finds room again; the lines that were buffered
  // are dropped.
  used_ = 0;
}

void TraceWriter::close() {
  if (!file_) return;
  flush();
  const bool ok = std::fclose(file_) == 0 && !failed_;
  file_ = nullptr;
  if (!ok)
    throw std::runtime_error("could not write the whole trace to " + path_ +
                             (error_ ? std::string(": ") + std::strerror(error_) : std::string()));
}

}  // namespace sim::cli
