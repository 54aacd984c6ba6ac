// The register-access trace: one CSV line per access to the peripheral region or the core's
// private peripheral bus, in the order the accesses happen, with the instruction that made it
// and the names the chip's tables give it: the block, the register, and the fields the access
// sets (a one-bit field by its name, a wider one as NAME=value, in decimal up to 65535; fields
// at 0 are left out).
//
//   time_ns,op,address,value,width,pc,block,register,fields
//   1234,W,0x40023830,0x00000004,4,0x080002a6,RCC,AHB1ENR,GPIOCEN
//   1300,W,0x40023804,0x24003010,4,0x08000310,RCC,PLLCFGR,PLLM=16 PLLN=192 PLLQ=4
//
// The first five columns are those of the plain trace; a block without a model has its name and
// nothing more, an address in no block none at all. A filter keeps the rows of the blocks it
// names (--trace-filter USART3,RCC).
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "chip/stm32f746.h"
#include "core/machine.h"

namespace sim::cli {

class TraceWriter {
 public:
  // Takes `file` (open for writing, empty), writes the header line and checks that it reached
  // the file. Throws std::runtime_error naming `path` when it did not; the file is then closed.
  // `chip` gives the names (none without it); `blocks`, when not empty, the blocks kept.
  TraceWriter(std::FILE* file, std::string path, const Stm32f746* chip = nullptr, std::vector<std::string> blocks = {});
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
  struct Block {
    const chip::BlockInfo* info = nullptr;
    std::vector<regs::RegisterView> registers;
    bool kept = true;
  };
  const Block* block_of(std::uint32_t address);
  void flush();
  std::string path_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t lines_ = 0;
  bool failed_ = false;
  int error_ = 0;
  const Stm32f746* chip_ = nullptr;
  std::vector<std::string> kept_;
  std::deque<Block> blocks_;  // looked up so far (a deque: pointers to them stay)
  const Block* last_ = nullptr;
  Block none_;  // an address in no block
};

}  // namespace sim::cli
