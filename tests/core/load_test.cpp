// Loading an image: segments by their load addresses, and the refusals, which leave the
// machine as it was.
#include "elf_writer.h"
#include "fixture.h"

namespace sim::test {
namespace {

// A vector table (SP, reset) followed by `b .` at the reset address.
std::vector<std::uint8_t> table(std::uint32_t sp, std::uint32_t reset) {
  // The two words take 8 bytes, so the branch lands at offset 8. A table at 0x08000000 therefore
  // needs the reset vector 0x08000009: the branch's address with bit 0 set for Thumb.
  auto b = words({sp, reset});
  // The halfword 0xE7FE, low byte first.
  b.push_back(0xFE);
  b.push_back(0xE7);
  return b;
}

TEST(Load, SegmentsGoToTheirLoadAddressesAndResetTakesSpAndPcFromTheTable) {
  Scheduler scheduler;
  Machine machine(scheduler);
  // Each segment gives its load address, its run address, its bytes and, for bss, a size in memory
  // larger than the bytes in the file.
  const auto elf = make_elf({{0x08000000, 0x08000000, table(0x20010000, 0x08000009)},
                             {0x08000100, 0x20000000, words({0xCAFEF00D})},  // data: loaded in flash
                             {0x08000104, 0x20000004, {}, 64}});             // bss: nothing to copy
  machine.load(ElfImage::parse(elf));
  machine.reset();
  EXPECT_EQ(machine.reg(Reg::SP), 0x20010000u);
  EXPECT_EQ(machine.reg(Reg::MSP), 0x20010000u);
  // Bit 0 of the vector is not part of the address: it becomes the T bit, bit 24 of XPSR, which is
  // why that reads 0x01000000.
  EXPECT_EQ(machine.reg(Reg::PC), 0x08000008u);
  EXPECT_EQ(machine.reg(Reg::XPSR), 0x01000000u);
  EXPECT_EQ(machine.read32(0x08000100), 0xCAFEF00Du);
  EXPECT_EQ(machine.read32(0x00200100), 0xCAFEF00Du);  // the same flash through the ITCM
  // Copying data from flash to its run address is the work of startup code, and this program only
  // branches to itself, so the RAM still reads 0.
  EXPECT_EQ(machine.read32(0x20000000), 0u);
  EXPECT_EQ(machine.read32(0x08000104), 0xFFFFFFFFu);  // erased flash
  EXPECT_EQ(machine.run_until(1 * kMs), StopReason::TimeReached);
  EXPECT_EQ(machine.reg(Reg::PC), 0x08000008u);
  EXPECT_EQ(machine.instructions(), 16'000u);  // 1 ms at 16 MHz, one instruction per cycle
}

// One image that parses as ELF but that the machine must refuse to load.
struct BadImage {
  const char* name;
  std::vector<LoadSegment> segments;
  const char* message;  // part of the error
};

class LoadErrors : public ::testing::TestWithParam<BadImage> {};

TEST_P(LoadErrors, ThrowAndChangeNothing) {
  const auto& c = GetParam();
  Scheduler scheduler;
  Machine machine(scheduler);
  // A good image goes in first, so that there is a known state to compare with after the refusal.
  machine.load(ElfImage::parse(make_elf({{0x08000000, 0x08000000, table(0x20000400, 0x08000009)}})));
  machine.reset();
  // Parsed outside the try block: the error under test has to come from load, not from the reader.
  const auto bad = ElfImage::parse(make_elf(c.segments));
  try {
    machine.load(bad);
    // Not fatal, so the state checks below run even if load accepts the image.
    ADD_FAILURE() << c.name << ": no error";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
  }
  // In the case with SP 0x10000000, a table copied before it was checked would show here.
  EXPECT_EQ(machine.read32(0x08000000), 0x20000400u) << c.name;
  EXPECT_EQ(machine.reg(Reg::SP), 0x20000400u);
  EXPECT_EQ(machine.reg(Reg::PC), 0x08000008u);
}

// Each image has a single defect. The flash case puts 8 bytes at 0x080FFFFC, 4 too many; the RAM
// case has no bytes to copy, but its 0x200 from 0x2004FF00 still cross the end. Tests are named by
// index because gtest allows no spaces in parameter names.
INSTANTIATE_TEST_SUITE_P(
    Images, LoadErrors,
    ::testing::Values(
        BadImage{"segment in external memory",
                 {{0x08000000, 0x08000000, table(0x20000400, 0x08000009)}, {0x60000000, 0x60000000, words({1})}},
                 "segment at 0x60000000 (4 bytes) lies outside the chip's memory"},
        BadImage{"segment running past the flash",
                 {{0x08000000, 0x08000000, table(0x20000400, 0x08000009)}, {0x080FFFFC, 0x080FFFFC, words({1, 2})}},
                 "lies outside the chip's memory"},
        BadImage{"zero-filled segment past the RAM",
                 {{0x08000000, 0x08000000, table(0x20000400, 0x08000009)}, {0x08000100, 0x2004FF00, {}, 0x200}},
                 "segment at 0x2004ff00"},
        BadImage{"no segment at 0x08000000",
                 {{0x08000100, 0x08000100, table(0x20000400, 0x08000109)}},
                 "no vector table at 0x08000000"},
        BadImage{"only one word at 0x08000000",
                 {{0x08000000, 0x08000000, words({0x20000400})}},
                 "no vector table at 0x08000000"},
        BadImage{"SP outside the RAM",
                 {{0x08000000, 0x08000000, table(0x10000000, 0x08000009)}},
                 "initial SP 0x10000000 lies outside the RAM"},
        BadImage{"reset vector without the Thumb bit",
                 {{0x08000000, 0x08000000, table(0x20000400, 0x08000008)}},
                 "reset vector 0x08000008 lacks the Thumb bit"},
        BadImage{"reset vector in RAM",
                 {{0x08000000, 0x08000000, table(0x20000400, 0x20000001)}},
                 "reset vector 0x20000001 lies outside the flash"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Load, ReaderRejectsFilesThatAreNotArmExecutables) {
  // Valid apart from the machine type in its header.
  EXPECT_THROW(ElfImage::parse(make_elf({{0x08000000, 0x08000000, table(0x20000400, 0x08000009)}}, EM_X86_64)),
               ElfError);
  auto truncated = make_elf({{0x08000000, 0x08000000, table(0x20000400, 0x08000009)}});
  truncated.erase(truncated.end() - 4, truncated.end());
  EXPECT_THROW(ElfImage::parse(truncated), ElfError);
  // A file that cannot be opened gives the same exception type as a malformed one.
  EXPECT_THROW(ElfImage::load("/nonexistent/firmware.elf"), ElfError);
}

}  // namespace
}  // namespace sim::test
