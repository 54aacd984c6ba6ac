// The SPI NOR flash against the W25Q16JV datasheet (Winbond), by its section titles: the JEDEC
// ID, Read Status Register-1 (BUSY, WEL), Write Enable / Disable, Read Data and Fast Read, Page
// Program (wrap inside the page, bits only cleared, /CS high on a byte boundary), Sector, Block
// and Chip Erase with their typical times (AC electrical characteristics), instructions ignored
// while BUSY; in SPI modes 0 and 3, driven by the chip's SPI model; and its contents kept in a
// file.
#include "devices/spi_nor_flash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bus_fixture.h"

namespace {

using namespace sim;
using namespace sim::devices;
using devices_test::SpiMaster;
using Bytes = std::vector<std::uint8_t>;

// The lookup gives a null pointer for a name it does not know, and the result is dereferenced
// unchecked, so the name here must stay one that the part table holds.
const SpiFlashPart& w25q16() { return *find_spi_flash_part("W25Q16JV"); }

// The parameter is passed on to SpiMaster as `mode3`, so every TEST_P below runs once in each SPI
// mode on a freshly erased flash.
class SpiFlashTest : public ::testing::TestWithParam<bool> {
 protected:
  SpiFlashTest() {
    flash.set_notices([this](const std::string& m) { notices.push_back(m); });
  }
  // The flash answers only after the instruction byte has gone out, so the byte clocked in with
  // 0x05 is dropped and the second one is the register.
  std::uint8_t status() { return bus.transfer({0x05, 0})[1]; }
  void write_enable() { bus.transfer({0x06}); }
  // SPI returns a byte for each byte sent, so n zeros are sent after the header to clock the data
  // out, and the header's replies are cut off. A fast read of 256 bytes sends 5 + 256 = 261 and
  // returns the last 256.
  Bytes read(std::uint32_t address, std::size_t n, bool fast = false) {
    Bytes out = {fast ? std::uint8_t{0x0B} : std::uint8_t{0x03}, static_cast<std::uint8_t>(address >> 16),
                 static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    if (fast) out.push_back(0);
    const std::size_t head = out.size();
    out.resize(head + n, 0);
    const Bytes in = bus.transfer(out);
    return Bytes(in.begin() + static_cast<std::ptrdiff_t>(head), in.end());
  }
  // Neither sets WEL nor waits: callers send write_enable() first and call wait_ready() before
  // they read back. The program starts when transfer() raises chip select, so the simulated time
  // on return is its start.
  void program(std::uint32_t address, const Bytes& data) {
    Bytes out = {0x02, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address)};
    out.insert(out.end(), data.begin(), data.end());
    bus.transfer(out);
  }
  // BUSY is bit 0. Time moves only when the scheduler is run, so the loop has to advance it
  // between polls.
  void wait_ready() {
    while (status() & 1) sched.run_until(sched.now() + 10 * kUs);
  }

  // The order of these members matters: the flash and the bus keep using the scheduler, and the
  // bus connects itself to the flash's pins in its constructor.
  Scheduler sched;
  SpiNorFlash flash{sched, "W25Q16JV on SPI1", w25q16()};
  SpiMaster bus{sched, flash, GetParam()};
  std::vector<std::string> notices;
};

INSTANTIATE_TEST_SUITE_P(Modes, SpiFlashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mode3" : "Mode0"; });

TEST_P(SpiFlashTest, JedecIdRepeatsWhileClocked) {
  // The first byte is 0xFF because MISO is released and pulled up while the instruction goes in.
  // The three ID bytes follow, and the fifth byte is the first of them again.
  EXPECT_EQ(bus.transfer({0x9F, 0, 0, 0, 0}), (Bytes{0xFF, 0xEF, 0x40, 0x15, 0xEF}));
  // The lookup ignores case: a lower-case name finds the entry spelled with a capital W.
  EXPECT_EQ(*find_spi_flash_part("w25q128jv")->name.data(), 'W');
  EXPECT_EQ(find_spi_flash_part("W25Q99"), nullptr);
}

TEST_P(SpiFlashTest, ErasedAtPowerOnAndReadsWrapAtTheEnd) {
  EXPECT_EQ(read(0, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  write_enable();
  program(0, {0x11, 0x22});
  wait_ready();
  EXPECT_EQ(read(w25q16().size - 2, 4), (Bytes{0xFF, 0xFF, 0x11, 0x22})) << "past the end: from 0";
}

TEST_P(SpiFlashTest, WriteEnableAndDisableSetAndClearWel) {
  EXPECT_EQ(status(), 0x00);
  write_enable();
  EXPECT_EQ(status(), 0x02);
  bus.transfer({0x04});
  EXPECT_EQ(status(), 0x00);
}

TEST_P(SpiFlashTest, PageProgramTakesItsTimeThenReadsBack) {
  Bytes page(256);
  // The XOR gives each of the 256 bytes a different value, so a shifted or swapped byte would show
  // in the comparison.
  for (unsigned i = 0; i < 256; ++i) page[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  write_enable();
  program(0x001200, page);
  const Time started = sched.now();
  EXPECT_EQ(status(), 0x03) << "BUSY and WEL";
  // A status read itself takes about 2 us at 8 MHz, so stopping 20 us early lets it finish while
  // the program is still running.
  sched.run_until(started + SpiNorFlash::kPageProgramTime - 20 * kUs);
  EXPECT_EQ(status() & 1, 1);
  sched.run_until(started + SpiNorFlash::kPageProgramTime);
  EXPECT_EQ(status(), 0x00) << "done: WEL cleared";
  EXPECT_EQ(read(0x001200, 256), page);
  EXPECT_EQ(read(0x001200, 256, true), page) << "Fast Read, after its dummy byte";
  EXPECT_EQ(flash.byte_at(0x0012FF), 0xFF ^ 0x5A);
}

TEST_P(SpiFlashTest, ProgramWrapsInsideThePageAndOnlyClearsBits) {
  write_enable();
  program(0x0000FE, {0xF0, 0xF1, 0xF2, 0xF3});  // FE, FF, then 00, 01 of the same page
  wait_ready();
  EXPECT_EQ(read(0x0000FE, 2), (Bytes{0xF0, 0xF1}));
  EXPECT_EQ(read(0x000000, 2), (Bytes{0xF2, 0xF3}));
  EXPECT_EQ(read(0x000100, 1), (Bytes{0xFF})) << "the next page is untouched";
  // The end of a program clears WEL, so each further program needs its own Write Enable.
  write_enable();
  program(0x0000FE, {0x0F});
  wait_ready();
  EXPECT_EQ(read(0x0000FE, 1), (Bytes{0x00})) << "F0 AND 0F";
}

TEST_P(SpiFlashTest, WritesNeedWriteEnable) {
  program(0x10, {0x00});
  EXPECT_EQ(status(), 0x00) << "not started";
  EXPECT_EQ(read(0x10, 1), (Bytes{0xFF}));
  // Exactly one notice: the status and data reads above add none.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("without Write Enable"), std::string::npos);
}

TEST_P(SpiFlashTest, ChipSelectInTheMiddleOfAByteCancelsTheProgram) {
  write_enable();
  // the program's instruction, address and one data byte, then /CS high after 4 more bits:
  // the transaction made by hand with the SPI at 4-bit frames for the last one
  flash.cs.set(false);
  auto& spi = bus.spi();
  using namespace periph::spi;
  // Sent by hand because transfer() would raise chip select at the end. Each reply is read and
  // thrown away so that none is left in the receiver for a later transfer to take as its own.
  for (std::uint8_t b : {0x02, 0x00, 0x00, 0x20, 0x00}) {
    periph_test::write8(spi, kDr, b);
    while (spi.sr() & kSrBsy) sched.run_until(sched.now() + 62'500);
    (void)periph_test::read8(spi, kDr);
  }
  // The SPI is disabled while its frame size changes. The size field holds the bits less one: 3
  // for 4-bit frames here, 7 for 8-bit frames further down.
  periph_test::write32(spi, kCr1, spi.read(kCr1) & ~kCr1Spe.mask());
  periph_test::write32(spi, kCr2, kCr2Ds.put(3) | kCr2Frxth);
  periph_test::write32(spi, kCr1, spi.read(kCr1) | kCr1Spe);
  periph_test::write8(spi, kDr, 0);
  while (spi.sr() & kSrBsy) sched.run_until(sched.now() + 62'500);
  (void)periph_test::read8(spi, kDr);
  flash.cs.set(true);
  // Back to 8-bit frames, which status() and read() below rely on.
  periph_test::write32(spi, kCr1, spi.read(kCr1) & ~kCr1Spe.mask());
  periph_test::write32(spi, kCr2, kCr2Ds.put(7) | kCr2Frxth);
  periph_test::write32(spi, kCr1, spi.read(kCr1) | kCr1Spe);
  EXPECT_EQ(status(), 0x02) << "not executed: WEL still set, not BUSY";
  EXPECT_EQ(read(0x20, 1), (Bytes{0xFF}));
}

TEST_P(SpiFlashTest, EraseTimesAndRegions) {
  struct Case {
    std::uint8_t instruction;
    std::uint32_t size;
    Time duration;
  };
  const Case cases[] = {{0x20, 4096, SpiNorFlash::kSectorEraseTime},
                        {0x52, 32768, SpiNorFlash::kBlockErase32Time},
                        {0xD8, 65536, SpiNorFlash::kBlockErase64Time}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    const std::uint32_t base = 0x010000;
    // Zeros go on both sides of each edge of the region. For the 4096-byte sector these are
    // 0x00FFFF, 0x010000, 0x010FFF and 0x011000; the erase must set the middle two to 0xFF and
    // leave the outer two.
    for (std::uint32_t a : {base - 1, base, base + c.size - 1, base + c.size}) {
      write_enable();
      program(a, {0x00});
      wait_ready();
    }
    write_enable();
    bus.transfer({c.instruction, 0x01, 0x00, 0x10});  // any address inside the region
    const Time started = sched.now();
    // The last millisecond leaves room for the status read and the data read, a few microseconds
    // each, to end before the erase does.
    sched.run_until(started + c.duration - 1 * kMs);
    EXPECT_EQ(status() & 1, 1) << "still erasing";
    EXPECT_EQ(read(base, 1), (Bytes{0xFF})) << "ignored while BUSY: MISO released, pulled up";
    sched.run_until(started + c.duration);
    EXPECT_EQ(status(), 0x00);
    // Two bytes across the lower edge: the one outside keeps its 0x00, the one inside is erased.
    // The next line does the same at the upper edge.
    EXPECT_EQ(read(base - 1, 2), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(read(base + c.size - 1, 2), (Bytes{0xFF, 0x00}));
    write_enable();
    program(base - 1, {0xFF});  // leaves it: programming cannot set bits
    wait_ready();
    EXPECT_EQ(read(base - 1, 1), (Bytes{0x00}));
  }
}

TEST_P(SpiFlashTest, ChipEraseBothInstructions) {
  for (std::uint8_t instruction : {0xC7, 0x60}) {
    write_enable();
    // This address is in the last page of the 2 MiB part, so the erase has to reach the top. It is
    // programmed again on each pass, so the second instruction has something of its own to erase.
    program(0x1FFF00, {0x00});
    wait_ready();
    write_enable();
    bus.transfer({instruction});
    const Time started = sched.now();
    sched.run_until(started + w25q16().chip_erase - 1 * kMs);
    EXPECT_EQ(status() & 1, 1);
    sched.run_until(started + w25q16().chip_erase);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(flash.byte_at(0x1FFF00), 0xFF);
  }
}

TEST_P(SpiFlashTest, UnknownInstructionsAreIgnoredAndReported) {
  EXPECT_EQ(bus.transfer({0xAB, 0, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  bus.transfer({0xAB});
  // The instruction was sent twice but is reported once.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("instruction 0xAB is not modelled"), std::string::npos);
}

class SpiFlashFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("spi_flash_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SpiFlashFileTest, ContentsOutliveTheBoard) {
  const std::string path = (dir / "flash.bin").string();
  {
    // This scope destroys the first flash and its backing file before the second pair opens the
    // same path, as a new run would.
    Scheduler s;
    SpiNorFlash f{s, "flash", w25q16(), std::make_unique<BackingFile>(path, w25q16().size, 0xFF, "a W25Q16JV")};
    EXPECT_FALSE(std::filesystem::exists(path)) << "not made before the first write";
    SpiMaster bus{s, f};
    bus.transfer({0x06});
    bus.transfer({0x02, 0x00, 0x01, 0x00, 0xDE, 0xAD});
    s.run_until(s.now() + 1 * kMs);
    EXPECT_EQ(std::filesystem::file_size(path), w25q16().size) << "made whole at the first program";
  }
  Scheduler s;
  SpiNorFlash f{s, "flash", w25q16(), std::make_unique<BackingFile>(path, w25q16().size, 0xFF, "a W25Q16JV")};
  // The second flash has had no SPI traffic, so these bytes can only come from the file.
  EXPECT_EQ(f.byte_at(0x100), 0xDE);
  EXPECT_EQ(f.byte_at(0x101), 0xAD);
  EXPECT_EQ(f.byte_at(0x102), 0xFF);
}

TEST_F(SpiFlashFileTest, AFileOfAnotherSizeOrKindIsRefused) {
  const std::string path = (dir / "small.bin").string();
  // The temporary stream is closed at the end of this statement, so the twelve bytes are in the
  // file before BackingFile looks at it.
  std::ofstream(path) << "twelve bytes";
  try {
    BackingFile f{path, w25q16().size, 0xFF, "a W25Q16JV"};
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              path + ": holds 12 bytes, a W25Q16JV holds 2097152 (give a file of that size, or a new one)");
  }
  EXPECT_EQ(std::filesystem::file_size(path), 12u) << "left as it was";
  EXPECT_THROW(BackingFile(dir.string(), 16, 0xFF, "x"), std::runtime_error) << "a directory";
  EXPECT_THROW(BackingFile((dir / "no" / "such.bin").string(), 16, 0xFF, "x"), std::runtime_error)
      << "a folder that is not there";
}

}  // namespace
