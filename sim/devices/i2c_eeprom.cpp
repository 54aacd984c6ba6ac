/*
 * Models a serial EEPROM on top of the I2C target's byte handlers. Written bytes first set
 * pointer_, then collect in pending_; a STOP schedules their commit to memory_ and the optional
 * file. Until that event runs, writing_ makes start() refuse the device's addresses. Reads come
 * straight from memory_ at pointer_, which outlives a transfer.
 */
#include "devices/i2c_eeprom.h"

#include <algorithm>
#include <cctype>
#include <span>

namespace sim::devices {

// Matches the whole name regardless of case and returns null for an unknown part.
const EepromPart* find_eeprom_part(std::string_view name) {
  for (const EepromPart& p : kEepromParts) {
    if (p.name.size() != name.size()) continue;
    if (std::equal(p.name.begin(), p.name.end(), name.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        }))
      return &p;
  }
  return nullptr;
}

I2cEeprom::I2cEeprom(Scheduler& scheduler, std::string name, const EepromPart& part, std::uint8_t address,
                     std::unique_ptr<BackingFile> file)
    : I2cTarget(scheduler, std::move(name)),
      scheduler_(scheduler),
      part_(part),
      address_(address),
      file_(std::move(file)),
      memory_(part.size, 0xFF) {
  if (file_) file_->load(memory_);
}

// A 2048-byte part with one address byte takes 2048 / 256 = 8 device addresses.
unsigned I2cEeprom::blocks() const { return part_.address_bytes == 1 ? std::max(1u, part_.size / 256) : 1; }

bool I2cEeprom::answers(std::uint8_t address) const { return address >= address_ && address < address_ + blocks(); }

bool I2cEeprom::start(std::uint8_t address, bool read) {
  if (writing_) return false;  // busy with a write cycle: no acknowledge
  reading_ = read;
  block_ = address - address_;
  // pointer_ is left alone, so a read after a repeated START begins where the address bytes put
  // it.
  address_count_ = 0;
  pending_.clear();
  return true;
}

bool I2cEeprom::write(std::uint8_t byte) {
  if (address_count_ < part_.address_bytes) {
    if (address_count_ == 0 && part_.address_bytes == 2)
      pointer_ = std::uint32_t{byte} << 8;
    else
      pointer_ = (part_.address_bytes == 2 ? pointer_ : block_ << 8) | byte;
    // On a 32768-byte part, a first byte of 0x92 gives 0x9200, which becomes 0x1200.
    pointer_ %= part_.size;
    ++address_count_;
    return true;
  }
  // a data byte: into the page, the address wrapping inside it
  pending_.emplace_back(pointer_, byte);
  const std::uint32_t page_start = pointer_ - pointer_ % part_.page;
  // With 16-byte pages, 0x1F is followed by 0x10, not 0x20.
  pointer_ = page_start + (pointer_ + 1) % part_.page;
  return true;
}

std::uint8_t I2cEeprom::read() {
  const std::uint8_t b = memory_[pointer_];
  pointer_ = (pointer_ + 1) % part_.size;
  return b;
}

void I2cEeprom::end(bool stop) {
  if (!stop || reading_ || pending_.empty()) {
    pending_.clear();
    return;
  }
  // The STOP starts the write cycle.
  writing_ = true;
  auto bytes = std::move(pending_);
  pending_.clear();
  scheduler_.after(kWriteCycle, [this, bytes = std::move(bytes)] {
    // Applied in arrival order, so after a wrap the last byte sent to an address stays.
    for (const auto& [at, value] : bytes) {
      memory_[at] = value;
      if (file_) file_->store(memory_, at, 1);
    }
    writing_ = false;
    if (file_ && file_->failed())
      notice_once("file", "cannot write its file " + file_->path() + ": the contents from now on are not kept");
  });
}

}  // namespace sim::devices
