// Our firmware on a board whose chip now has the CRC, the RNG, both watchdogs and flash
// programming: it uses none of them, and its behaviour and figures are those of the design as
// before. Over the demo's run (three presses in 3 s): the banner and the three reports, at the
// design's bit time; no notice from those blocks; the flash the image as loaded (the firmware
// stores nothing there: no flag in FLASH_SR); no watchdog started (the LSI stays off, RCC_CSR
// keeps its power-on flags); and the poll costs the core what it did: no translation and no
// drop of translations per tick once the loop runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"

namespace board_test {
namespace {

constexpr std::uint32_t kFlashSr = 0x40023C0C, kFlashCr = 0x40023C10;
constexpr std::uint32_t kRccCsr = 0x40023874;
constexpr std::uint32_t kPowerOnFlags = 0x0E000000;  // BORRSTF, PINRSTF, PORRSTF
constexpr std::uint32_t kLsirdy = 1u << 1;

TEST(Blocks, TheFirmwareUsesNoneOfTheNewBlocksAndRunsAsDesigned) {
  Firmware fw;
  std::vector<std::string> reports;
  fw.machine().on_report = [&](const std::string& m) { reports.push_back(m); };
  const std::vector<std::uint8_t> image = fw.read_bytes(0x08000000, 0x2000);
  for (const Time at : {700 * kMs, 1300 * kMs, 2100 * kMs}) fw.board().press(at);

  // once the first press has been reported, every path of the loop has run
  fw.run_for(1600 * kMs);
  const sim::Machine::Stats warm = fw.machine().stats();
  fw.run_for(1400 * kMs);
  const sim::Machine::Stats end = fw.machine().stats();

  std::string expected(design::kBanner);
  for (int i = 0; i < 3; ++i) expected += design::kReport;
  EXPECT_EQ(fw.board().serial_text(), expected);
  for (const sim::SerialFrame& f : fw.board().serial_frames())
    EXPECT_NEAR(static_cast<double>(f.bit_time),
                design::bit_time_ps(design::brr(design::kPclk1_216), design::kPclk1_216), 1.0);
  for (const std::string& r : reports)
    for (const char* block : {"CRC", "RNG", "IWDG", "WWDG", "FLASH"}) EXPECT_EQ(r.find(block), std::string::npos) << r;

  EXPECT_EQ(fw.read_bytes(0x08000000, image.size()), image) << "the flash as loaded";
  EXPECT_EQ(fw.read32(kFlashSr), 0u);
  EXPECT_EQ(fw.read32(kFlashCr), 0x80000000u) << "still locked";
  EXPECT_EQ(fw.read32(kRccCsr) & (0xFF000000u | kLsirdy), kPowerOnFlags) << "no watchdog, no LSI, no reset";
  EXPECT_FALSE(fw.board().chip().iwdg().running());
  EXPECT_FALSE(fw.board().chip().wwdg().active());

  // the 500 ms poll from 1.6 s to 3 s, 1400 ticks with two presses reported
  EXPECT_EQ(end.translations - warm.translations, 0u);
  EXPECT_EQ(end.cache_removals - warm.cache_removals, 0u);
}

}  // namespace
}  // namespace board_test
