/*
 * Turns chip select and clock edges into whole-byte calls on the derived part. Selection fetches
 * the first byte to send through select(), the eighth rising edge trades bytes through exchange(),
 * and falling edges move MISO on.
 */
#include "devices/spi_device.h"

namespace sim::devices {

SpiByteDevice::SpiByteDevice(std::string name) : SpiDevice(std::move(name)) {
  cs.subscribe([this](bool level) { cs_changed(level); });
  sck.subscribe([this](bool level) { sck_changed(level); });
}

void SpiByteDevice::put(unsigned bit) {
  if (!out_) {
    miso_drive.lower();
    return;
  }
  miso.set(((*out_ >> bit) & 1) != 0);
  miso_drive.raise();
}

void SpiByteDevice::cs_changed(bool level) {
  if (!level && !selected_) {
    selected_ = true;
    in_ = 0;
    count_ = 0;
    sampled_ = false;
    out_ = select();
    put(7);
  } else if (level && selected_) {
    selected_ = false;
    out_.reset();
    miso_drive.lower();
    deselect(count_);
  }
}

void SpiByteDevice::sck_changed(bool level) {
  if (!selected_) return;
  if (level) {  // rising: sample
    in_ = static_cast<std::uint8_t>((in_ << 1) | (mosi.level() ? 1 : 0));
    sampled_ = true;
    if (++count_ == 8) {
      count_ = 0;
      out_ = exchange(in_);
      in_ = 0;
    }
    return;
  }
  // falling: the next bit out, once a bit has been sampled since the last one went out
  if (!sampled_) return;
  sampled_ = false;
  // After three samples bit 4 goes out; after the eighth count_ is 0, so bit 7 of the new byte
  // does.
  put(7 - count_);
}

}  // namespace sim::devices
