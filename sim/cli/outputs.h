// The files and streams a run writes: the serial bytes (stdout or --serial-out), the register
// trace (--trace), the waveform dump (--vcd), the other U(S)ARTs' bytes (--uart) and the coverage
// record (--coverage, written when the run ends), checked before the board runs and watched while
// it does.
//
// Before running: no two of them, nor the image, may be one file, as the file system resolves
// their paths (symbolic links followed, also to a file that does not exist yet; hard links; the
// files stdout and stderr are redirected to). Each must take a write: all are opened without
// truncating and probed, and only when every one passed are they emptied and their headers
// written, so that a refused run changes no file and leaves no new one behind.
//
// While running: a write that fails (a reader that went away, a full disk) ends the run at the
// next look, with a message that says which output and why.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/trace.h"
#include "debug/vcd.h"

namespace sim::cli {

// `path` as the file system resolves it: absolute, every symbolic link followed (a dangling one
// to the file it would create), "." and ".." taken out. Lexical where nothing exists any more.
std::string resolved_path(const std::string& path);

// A file a device on the board keeps its contents in (read, then written during the run).
struct DeviceFile {
  std::string what;  // "--spi-flash SPI1:PA4:flash.bin", "devices[0].file"
  std::string path;
};

// What makes two of the run's files one, if anything: an output (a device's file among them)
// over the image or a --serial-in file, two outputs on one file, an output on the file stdout
// or stderr goes to. `serial_to_stdout` tells whether the serial bytes go to stdout.
std::optional<std::string> output_clash(const Options& o, bool serial_to_stdout,
                                        const std::vector<DeviceFile>& device_files = {});

// Where the serial bytes go: stdout as they come, or a file.
class SerialSink {
 public:
  SerialSink(std::FILE* file, std::string path);  // path empty: stdout
  ~SerialSink();
  SerialSink(const SerialSink&) = delete;
  SerialSink& operator=(const SerialSink&) = delete;

  void put(std::uint8_t byte);
  // Why the bytes stopped reaching their place, if they did.
  std::optional<std::string> failure() const;
  // Flushes and closes; throws std::runtime_error with failure() when bytes were lost.
  void close();

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  int error_ = 0;  // errno of the first failed write
};

// The run's outputs, opened together: all, or none and no file touched.
class Outputs {
 public:
  // Throws std::runtime_error naming the file and the reason when one cannot be written.
  Outputs(const Options& o, Board& board);
  ~Outputs();

  SerialSink& serial() { return *serial_; }
  TraceWriter* trace() { return trace_.get(); }
  debug::VcdFile* vcd() { return vcd_.get(); }
  // A byte U(S)ART `usart` sent, for its --uart file if it has one.
  void put_uart(unsigned usart, std::uint8_t byte);
  bool captures_uarts() const { return !uarts_.empty(); }

  // The first output that stopped taking writes and why, once the run should end for it.
  std::optional<std::string> failure() const;
  // Brings the files up to date with the run (the dump's changes so far).
  void advance();
  // Flushes and closes every one, each whatever the others did: the messages of those that
  // failed, less the one failure() told when `failure_reported`.
  std::vector<std::string> close(bool failure_reported);

 private:
  // --coverage: the record is written whole when the run ends
  void write_coverage();
  std::FILE* coverage_file_ = nullptr;
  std::string coverage_path_;
  Machine* coverage_machine_ = nullptr;

  const BusDevices* devices_;  // their files, written as the run goes
  std::unique_ptr<SerialSink> serial_;
  std::unique_ptr<TraceWriter> trace_;
  std::unique_ptr<debug::VcdFile> vcd_;
  struct Uart {
    unsigned usart;
    std::unique_ptr<SerialSink> sink;
  };
  std::vector<Uart> uarts_;
};

}  // namespace sim::cli
