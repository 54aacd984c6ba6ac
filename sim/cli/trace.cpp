/*
 * Formats each bus access as a CSV row in a memory buffer, which goes to the file when the next
 * row might not fit and again at close or destruction. write() first gets the block's cached names
 * and filter verdict from block_of(), so a filtered-out row costs no formatting. A failed write is
 * remembered rather than thrown, and close() turns it into an exception.
 */
#include "cli/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "chip/blocks.h"

namespace sim::cli {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::size_t kMaxLine = 1024;  // the plain columns, the pc, the names and their fields

// Digits come out lowest first and are copied back reversed; 20 places hold the largest 64-bit
// value.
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

char* put_text(char* p, char* end, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(end - p));
  std::memcpy(p, text.data(), n);
  return p + n;
}

}  // namespace

TraceWriter::TraceWriter(std::FILE* file, std::string path, const Stm32f746* chip, std::vector<std::string> blocks)
    : path_(std::move(path)), file_(file), buffer_(kBufferSize), chip_(chip), kept_(std::move(blocks)) {
  // An address in no block has no name a filter could match, so such rows stay only when there is
  // no filter.
  none_.kept = kept_.empty();
  static constexpr char kHeader[] = "time_ns,op,address,value,width,pc,block,register,fields\n";
  if (std::fwrite(kHeader, 1, sizeof kHeader - 1, file_) != sizeof kHeader - 1 || std::fflush(file_) != 0) {
    // Saved first, as fclose may overwrite errno.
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

const TraceWriter::Block* TraceWriter::block_of(std::uint32_t address) {
  // The unsigned difference checks both bounds at once: with base 0x40023800, address 0x40023830
  // gives 0x30, while 0x40023000 wraps to 0xFFFFF800, beyond the block's size.
  if (last_ && last_->info && address - last_->info->base < last_->info->size) return last_;
  const chip::BlockInfo* info = chip::block_containing(address);
  if (!info) return &none_;
  for (const Block& b : blocks_)
    if (b.info == info) return last_ = &b;
  Block b;
  b.info = info;
  if (chip_)
    if (const periph::Device* model = chip_->model_at(info->base)) b.registers = model->registers();
  b.kept = kept_.empty() || std::find(kept_.begin(), kept_.end(), info->name) != kept_.end();
  blocks_.push_back(std::move(b));
  return last_ = &blocks_.back();
}

void TraceWriter::write(const BusAccess& a) {
  const Block* block = block_of(a.address);
  if (!block->kept) return;
  if (used_ + kMaxLine > buffer_.size()) flush();
  char* p = buffer_.data() + used_;
  char* const end = buffer_.data() + used_ + kMaxLine - 1;
  p = put_decimal(p, a.time / kNs);
  *p++ = ',';
  *p++ = a.write ? 'W' : 'R';
  *p++ = ',';
  p = put_hex32(p, a.address);
  *p++ = ',';
  p = put_hex32(p, a.value);
  *p++ = ',';
  p = put_decimal(p, a.width);
  *p++ = ',';
  p = put_hex32(p, a.pc);
  *p++ = ',';
  if (block->info) p = put_text(p, end, block->info->name);
  *p++ = ',';
  // The register holding the access, and the fields of the lanes it covers that it sets.
  const std::uint32_t offset = block->info ? a.address - block->info->base : 0;
  const regs::RegisterView* reg = nullptr;
  for (const regs::RegisterView& r : block->registers)
    if (r.offset == (offset & ~3u)) reg = &r;
  if (reg) {
    p = put_text(p, end, reg->name);
    *p++ = ',';
    const unsigned shift = (offset & 3) * 8;
    // A byte write of 0x12 at offset 0x31 gives shift 8, lanes 0xFF00 and value 0x1200, so fields
    // see the bits at their register positions. Width 4 is apart because shifting a 32-bit value
    // by 32 is undefined.
    const std::uint32_t lanes = (a.width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * a.width)) - 1)) << shift;
    const std::uint32_t value = a.value << shift;
    bool first = true;
    for (const regs::Field& f : reg->fields) {
      if (!(f.mask() & lanes) || f.get(value) == 0) continue;
      if (!first) *p++ = ' ';
      first = false;
      p = put_text(p, end, f.name);
      if (f.width > 1) {
        *p++ = '=';
        const std::uint32_t v = f.get(value);
        p = v <= 0xFFFF ? put_decimal(p, v) : put_hex32(p, v);
      }
      if (p >= end - 24) break;  // a line stays within its room
    }
  } else {
    *p++ = ',';
  }
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - buffer_.data());
  ++lines_;
}

void TraceWriter::flush() {
  if (used_ == 0 || !file_) return;
  // After the first failure nothing more is written, but the buffer is still emptied below so that
  // write() keeps having room.
  if (!failed_ && (std::fwrite(buffer_.data(), 1, used_, file_) != used_ || std::fflush(file_) != 0)) {
    failed_ = true;
    error_ = errno;
  }
  used_ = 0;
}

void TraceWriter::close() {
  if (!file_) return;
  flush();
  // fclose stands first in the condition so that it runs even after a failed write; clearing file_
  // before the throw keeps the destructor from closing it again.
  const bool ok = std::fclose(file_) == 0 && !failed_;
  file_ = nullptr;
  if (!ok)
    throw std::runtime_error("could not write the whole trace to " + path_ +
                             (error_ ? std::string(": ") + std::strerror(error_) : std::string()));
}

}  // namespace sim::cli
