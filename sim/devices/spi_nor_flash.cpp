/*
 * Runs a flash chip's instruction set over an in-memory array. select() clears the transaction,
 * exchange() decodes the first byte as the instruction and then gathers address or data, and
 * deselect() decides whether a write takes effect. Accepted programs and erases go through
 * operation(), which holds busy_ for their duration; the array changes only when its event runs
 * pending_, and the changed range is then stored in the file, if there is one.
 */
#include "devices/spi_nor_flash.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <span>

namespace sim::devices {

namespace {

// Instructions (W25Q16JV datasheet, "Instructions", standard SPI).
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus1 = 0x05;
constexpr std::uint8_t kReadData = 0x03;
constexpr std::uint8_t kFastRead = 0x0B;
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kSectorErase = 0x20;
constexpr std::uint8_t kBlockErase32 = 0x52;
constexpr std::uint8_t kBlockErase64 = 0xD8;
constexpr std::uint8_t kChipErase = 0xC7;
constexpr std::uint8_t kChipErase2 = 0x60;
constexpr std::uint8_t kJedecId = 0x9F;

constexpr std::uint8_t kStatusBusy = 0x01;
constexpr std::uint8_t kStatusWel = 0x02;
constexpr std::uint8_t kErased = 0xFF;

bool has_address(std::uint8_t c) {
  return c == kReadData || c == kFastRead || c == kPageProgram || c == kSectorErase || c == kBlockErase32 ||
         c == kBlockErase64;
}

std::string hex2(std::uint8_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[v >> 4] + kDigits[v & 0xF];
}

}  // namespace

const SpiFlashPart* find_spi_flash_part(std::string_view name) {
  for (const SpiFlashPart& p : kSpiFlashParts) {
    // The lengths must match first, because std::equal reads as many characters of name as p.name
    // has.
    if (p.name.size() != name.size()) continue;
    if (std::equal(p.name.begin(), p.name.end(), name.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        }))
      return &p;
  }
  return nullptr;
}

// part_ is a reference, so the part description must outlive the device. The array starts erased
// before the file is loaded over it.
SpiNorFlash::SpiNorFlash(Scheduler& scheduler, std::string name, const SpiFlashPart& part,
                         std::unique_ptr<BackingFile> file)
    : SpiByteDevice(std::move(name)),
      scheduler_(scheduler),
      part_(part),
      file_(std::move(file)),
      memory_(part.size, kErased),
      page_(kPage, kErased),
      page_written_(kPage, false) {
  if (file_) file_->load(memory_);
}

std::uint8_t SpiNorFlash::status() const {
  return static_cast<std::uint8_t>((busy_ ? kStatusBusy : 0) | (wel_ ? kStatusWel : 0));
}

std::optional<std::uint8_t> SpiNorFlash::select() {
  command_.reset();
  count_ = 0;
  address_ = 0;
  return std::nullopt;  // MISO stays released while the instruction comes in
}

std::optional<std::uint8_t> SpiNorFlash::data_out() {
  const std::uint8_t b = memory_[address_];
  address_ = mask(address_ + 1);  // a read goes on past the end from address 0
  return b;
}

// The value returned is shifted out during the following byte, so each answer is prepared one byte
// ahead.
std::optional<std::uint8_t> SpiNorFlash::exchange(std::uint8_t in) {
  if (!command_) {
    command_ = in;
    count_ = 0;
    if (busy_ && in != kReadStatus1) {
      notice_once("busy",
                  "instruction " + hex2(in) +
                      " while BUSY: ignored (the datasheet accepts only Read Status during a program or erase)");
      // 0x00 marks a refused instruction: it matches no branch below, and deselect() drops it,
      // even if BUSY ends before chip select rises.
      command_ = 0x00;  // ignored for the rest of the transaction
      return std::nullopt;
    }
    switch (in) {
      case kJedecId: return kManufacturer;
      case kReadStatus1: return status();
      case kPageProgram:
        // Clears what an earlier, possibly abandoned, Page Program left in the buffer.
        std::fill(page_.begin(), page_.end(), kErased);
        std::fill(page_written_.begin(), page_written_.end(), false);
        page_any_ = false;
        return std::nullopt;
      case kWriteEnable:
      case kWriteDisable:
      case kReadData:
      case kFastRead:
      case kSectorErase:
      case kBlockErase32:
      case kBlockErase64:
      case kChipErase:
      case kChipErase2: return std::nullopt;
      default:
        notice_once("cmd-" + hex2(in), "instruction " + hex2(in) + " is not modelled: ignored");
        command_ = 0x00;
        return std::nullopt;
    }
  }
  ++count_;
  const std::uint8_t c = *command_;
  if (c == kJedecId) {
    const std::uint8_t id[3] = {kManufacturer, kMemoryType, part_.capacity_id};
    // The manufacturer went out as the answer to the instruction, so count 1 gives the memory
    // type, 2 the capacity and 3 the manufacturer again.
    return id[count_ % 3];
  }
  // Computed afresh for each byte, so firmware that keeps clocking one Read Status sees BUSY fall.
  if (c == kReadStatus1) return status();
  if (!has_address(c)) return std::nullopt;
  if (count_ <= 3) {
    address_ = mask((address_ << 8) | in);
    // The first data byte must be ready as the last address byte completes; Fast Read waits one
    // byte more.
    if (count_ == 3 && c == kReadData) return data_out();
    return std::nullopt;
  }
  if (c == kReadData) return data_out();
  if (c == kFastRead) return data_out();  // the dummy byte (count 4) is done: data from here
  if (c == kPageProgram) {
    // With address 0x1FE, the data bytes land at offsets 0xFE, 0xFF, then 0x00. When more than 256
    // are sent, later bytes replace earlier ones.
    const std::uint32_t offset = (address_ + (count_ - 4)) % kPage;  // wraps inside the page
    page_[offset] = in;
    page_written_[offset] = true;
    page_any_ = true;
  }
  return std::nullopt;
}

void SpiNorFlash::deselect(unsigned partial_bits) {
  // command_ is empty when chip select rose before eight instruction bits had come in.
  if (!command_ || *command_ == 0x00) return;
  finish_write(partial_bits);
}

void SpiNorFlash::finish_write(unsigned partial_bits) {
  const std::uint8_t c = *command_;
  const bool writes = c == kWriteEnable || c == kWriteDisable || c == kPageProgram || c == kSectorErase ||
                      c == kBlockErase32 || c == kBlockErase64 || c == kChipErase || c == kChipErase2;
  if (!writes) return;
  // "/CS must be driven high after the eighth bit of the last byte has been latched", else the
  // instruction is not executed.
  if (partial_bits != 0) return;
  if (c == kWriteEnable) {
    // Extra bytes after the instruction void it, as they do for Write Disable and Chip Erase.
    if (count_ == 0) wel_ = true;
    return;
  }
  if (c == kWriteDisable) {
    if (count_ == 0) wel_ = false;
    return;
  }
  if (!wel_) {
    notice_once("wel", "program or erase without Write Enable (0x06): ignored, as the part ignores it");
    return;
  }
  if (c == kPageProgram) {
    if (count_ < 4 || !page_any_) return;
    const std::uint32_t base = address_ & ~(kPage - 1);
    std::vector<std::uint8_t> data = page_;
    std::vector<bool> written = page_written_;
    operation(kPageProgramTime, base, kPage);
    // operation() has only booked the event, which picks up pending_ when the time has passed, so
    // setting it afterwards works. Until then the array keeps its old contents.
    pending_ = [this, base, data = std::move(data), written = std::move(written)] {
      for (std::uint32_t i = 0; i < kPage; ++i)
        if (written[i]) memory_[base + i] &= data[i];
    };
    return;
  }
  if (c == kChipErase || c == kChipErase2) {
    if (count_ != 0) return;
    operation(part_.chip_erase, 0, part_.size);
    pending_ = [this] { std::fill(memory_.begin(), memory_.end(), kErased); };
    return;
  }
  // An erase needs exactly three address bytes; one more or one less and nothing happens, with WEL
  // still set.
  if (count_ != 3) return;
  const std::uint32_t length = c == kSectorErase ? 4096u : c == kBlockErase32 ? 32768u : 65536u;
  const Time duration = c == kSectorErase    ? kSectorEraseTime
                        : c == kBlockErase32 ? kBlockErase32Time
                                             : kBlockErase64Time;
  // Any address inside the block selects it, since length is a power of two: a sector erase at
  // 0x012345 clears 0x012000 to 0x012FFF.
  const std::uint32_t base = address_ & ~(length - 1);
  operation(duration, base, length);
  pending_ = [this, base, length] { std::fill_n(memory_.begin() + base, length, kErased); };
}

// One pending_ slot is enough because exchange() refuses new programs and erases while busy_ is
// set.
void SpiNorFlash::operation(Time duration, std::uint32_t from, std::uint32_t length) {
  busy_ = true;
  scheduler_.after(duration, [this, from, length] {
    // The change must reach memory_ before store() is called, or the file would receive the old
    // bytes.
    if (pending_) pending_();
    pending_ = nullptr;
    busy_ = false;
    wel_ = false;  // WEL clears at the end of every program or erase
    if (file_) {
      file_->store(memory_, from, length);
      if (file_->failed())
        notice_once("file", "cannot write its file " + file_->path() + ": the contents from now on are not kept");
    }
  });
}

}  // namespace sim::devices
