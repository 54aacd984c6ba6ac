// The register-access trace: one CSV line per access to the peripheral region or the core's
// private peripheral bus, in the order the accesses happen.
//
//   time_ns,op,address,value,width
//   1234,W,0x40023830,0x00000004,4
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/machine.h"

namespace sim::cli {

class TraceWriter {
 public:
  // Takes `file` (open for writing, empty), writes the header line and checks that it reached
  // the file. Throws std::runtime_error naming `path` when it did not; the file is then closed.
  TraceWriter(std::FILE* file, std::string path);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void write(const BusAccess& access);
  // Flushes and closes; throws std::runtime_error when the data did not reach the file.
  void close();
  // A write to the file failed (the run should end: what follows would be lost), and its errno.
  bool failed() const { return failed_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }
  std::uint64_t lines() const { return lines_; }

 private:
  void flush();
  std::string path_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t lines_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace sim::cli
