#include "periph/system_memory.h"

#include <bit>
#include <utility>

namespace sim::periph {

using namespace system_memory;

const SystemMemory::Table SystemMemory::kTable = {{
    {kUid0, "UID0", kUniqueId[0], kUid0Fields},
    {kUid1, "UID1", kUniqueId[1], kUid1Fields},
    {kUid2, "UID2", kUniqueId[2], kUid2Fields},
    {kFlashSize, "F_SIZE", kFlashSizeKb.put(kFlashKb), kFlashSizeFields},
    {kVrefinCal, "VREFIN_CAL", kVrefinCalField.put(kVrefintCalibration), kVrefinCalFields},
    {kTsCal, "TS_CAL", kTsCal1.put(kSensorAt30) | kTsCal2.put(kSensorAt110), kTsCalFields},
}};

SystemMemory::SystemMemory(std::string name) : name_(std::move(name)), regs_(kTable, kSize) {}

std::uint32_t SystemMemory::read(std::uint32_t offset) {
  if (offset - kBootLoader < kBootLoaderSize) {
    // ST's boot loader is ST's code: the board has no copy of it. Its bytes read 0 (as a block
    // nobody modelled does), and the first read says so.
    if (!boot_loader_reported_) {
      boot_loader_reported_ = true;
      notify(name_ + " boot loader (" + hex(base() + kBootLoader) + ", " + std::to_string(kBootLoaderSize) +
             " bytes) is not modelled: reads 0");
    }
    return 0;
  }
  if (offset - kOtp < kOtpEnd - kOtp) return kErased;
  return regs_.read(*this, offset);
}

// A write changes nothing here, and the bus takes it without a fault: the whole block is
// read-only, and the manual describes a write to the flash that the flash interface was not set
// up for as an error flag, not a bus error (FLASH_SR ERSERR: "set by hardware when a write access
// to the Flash memory is performed by the code while the control register has not been correctly
// configured"). The OTP area is written through that interface (FLASH_CR PG set, then the
// write), which the board does not model: the FLASH model reports PG when it is set, and this
// block reports its first write.
void SystemMemory::write(std::uint32_t offset, std::uint32_t, std::uint32_t mask) {
  if (write_reported_) return;
  write_reported_ = true;
  const auto lane = static_cast<std::uint32_t>(std::countr_zero(mask) / 8);
  notify(name_ + ": write to " + hex(base() + offset + lane) +
         " ignored: the system memory, the OTP area and the device ID are read-only (programming the "
         "OTP area is not modelled)");
}

std::string_view SystemMemory::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

}  // namespace sim::periph
