// The system memory of the STM32F746: the flash's information block, read-only, as the chip maps
// it at 0x1FF00000 on the AXIM interface and at 0x00100000 on the ITCM (RM0385, "Flash memory
// organization", "One-time programmable bytes" and section 41, "Device electronic signature").
// Offsets from either base:
//
//   0x0000-0xEDBF  the system memory proper: ST's boot loader (60 KB)
//   0xF000-0xF3FF  the OTP area: 16 blocks of 64 bytes
//   0xF400-0xF40F  the OTP lock bytes LOCKB0..LOCKB15, one per block
//   0xF410-0xF41F  the end of the OTP area as the organization table gives it (..0x1FF0F41F)
//   0xF420-0xF42B  the 96-bit unique device ID (section 41.1)
//   0xF442-0xF443  F_SIZE, the flash memory size in KB (section 41.2)
//   0xF44A-0xF44B  VREFIN_CAL, 0xF44C-0xF44F TS_CAL1 and TS_CAL2: the ADC's calibration values
//                  (datasheet DS10916, "Reference voltage" and "Temperature sensor
//                  characteristics")
//
// The manual gives the ITCM addresses of the system memory and the OTP area (0x00100000..,
// 0x0010F000..) but gives the unique ID and F_SIZE at their AXIM addresses only; that they show
// through the ITCM too is our inference (the same flash block behind both interfaces, as the main
// flash is at 0x08000000 and 0x00200000).
//
// The manual and the datasheet document nothing else in these pages; those bytes read 0, as the reserved
// addresses of a register block do. RM0385 has no package data register for this part (its
// device-signature section lists only the unique ID and the flash size). Above 0xF7FF the chip
// has nothing and the bus faults. Every read width works on every byte, the same value each time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace system_memory {
inline constexpr std::uint32_t kBootLoader = 0x0000;
inline constexpr std::uint32_t kBootLoaderSize = 0xEDC0;
inline constexpr std::uint32_t kOtp = 0xF000;
inline constexpr std::uint32_t kOtpBlockCount = 16;
inline constexpr std::uint32_t kOtpBlockSize = 64;
inline constexpr std::uint32_t kOtpLock = 0xF400;  // LOCKBi at kOtpLock + i
inline constexpr std::uint32_t kOtpEnd = 0xF420;
inline constexpr std::uint32_t kUid0 = 0xF420;       // UID[31:0]
inline constexpr std::uint32_t kUid1 = 0xF424;       // UID[63:32]
inline constexpr std::uint32_t kUid2 = 0xF428;       // UID[95:64]
inline constexpr std::uint32_t kFlashSize = 0xF440;  // the word holding F_SIZE (at 0xF442)
inline constexpr std::uint32_t kVrefinCal = 0xF448;  // the word holding VREFIN_CAL (at 0xF44A)
inline constexpr std::uint32_t kTsCal = 0xF44C;      // TS_CAL1 (0xF44C) and TS_CAL2 (0xF44E)

using enum Access;
// Unique device ID: word 0 the X and Y coordinates on the wafer in BCD; word 1 the wafer number
// and the first three characters of the lot number (ASCII); word 2 the lot number's other four.
inline constexpr std::array kUid0Fields = {bits("UID[31:0]", 31, 0, ReadOnly)};
inline constexpr Field kUid1WafNum = bits("WAF_NUM", 7, 0, ReadOnly);
inline constexpr Field kUid1LotNum = bits("LOT_NUM[23:0]", 31, 8, ReadOnly);
inline constexpr std::array kUid1Fields = {kUid1WafNum, kUid1LotNum};
inline constexpr std::array kUid2Fields = {bits("LOT_NUM[55:24]", 31, 0, ReadOnly)};
// F_SIZE: the upper half-word of its word.
inline constexpr Field kFlashSizeKb = bits("F_SIZE", 31, 16, ReadOnly);
inline constexpr std::array kFlashSizeFields = {kFlashSizeKb};
// The ADC's factory calibration, 12-bit results at VDDA = VREF+ = 3.3 V: VREFINT at 30 degrees,
// the temperature sensor at 30 and at 110 degrees.
inline constexpr Field kVrefinCalField = bits("VREFIN_CAL", 31, 16, ReadOnly);
inline constexpr std::array kVrefinCalFields = {kVrefinCalField};
inline constexpr Field kTsCal1 = bits("TS_CAL1", 15, 0, ReadOnly);
inline constexpr Field kTsCal2 = bits("TS_CAL2", 31, 16, ReadOnly);
inline constexpr std::array kTsCalFields = {kTsCal1, kTsCal2};

// This board's chip. The unique ID is made up, in the manual's format: wafer coordinates X 34,
// Y 17 (BCD), wafer 11, lot "SIM0746" (its characters in address order). Fixed: the same on
// every board and every run.
inline constexpr std::array<std::uint32_t, 3> kUniqueId = {
    0x00340017,
    kUid1LotNum.put('S' | 'I' << 8 | 'M' << 16) | kUid1WafNum.put(11),
    '0' | '7' << 8 | '4' << 16 | std::uint32_t{'6'} << 24,
};
inline constexpr std::uint32_t kFlashKb = 1024;  // the STM32F746ZG: 1 MB of flash
// This part's calibration, what its ADC model converts (periph/adc.h: the datasheet's typical
// values): VREFINT 1.21 V -> 1.21 / 3.3 x 4096 = 1501.9 -> 1502; the sensor 0.76 V + 2.5 mV x
// (T - 25): 0.7725 V at 30 degrees -> 958.8 -> 959, 0.9725 V at 110 degrees -> 1207.1 -> 1207.
inline constexpr std::uint32_t kVrefintCalibration = 1502;
inline constexpr std::uint32_t kSensorAt30 = 959;
inline constexpr std::uint32_t kSensorAt110 = 1207;
// The OTP area as the factory leaves it: erased, every data and lock byte 0xFF (unlocked).
inline constexpr std::uint32_t kErased = 0xFFFFFFFF;
}  // namespace system_memory

class SystemMemory final : public Device {
 public:
  static constexpr std::uint32_t kSize = 62 * 1024;

  // `name`: the block's name in messages (one instance per interface).
  explicit SystemMemory(std::string name);
  SystemMemory(const SystemMemory&) = delete;
  SystemMemory& operator=(const SystemMemory&) = delete;

  std::string_view name() const override { return name_; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  // Read-only memory: nothing changes; the first write is reported (see system_memory.cpp).
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The manual's name of the register holding byte `offset` ("" elsewhere), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // Nothing to reset: the contents are fixed.
  void reset() override {}

 private:
  static constexpr std::size_t kRegisterCount = 6;
  using Table = std::array<Register<SystemMemory>, kRegisterCount>;
  static const Table kTable;

  std::string name_;
  RegisterFile<SystemMemory, kRegisterCount> regs_;
  bool boot_loader_reported_ = false;
  bool write_reported_ = false;
};

}  // namespace sim::periph
