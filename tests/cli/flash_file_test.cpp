// --flash-file FILE: the flash's contents kept between runs as a board keeps them across power
// (a program counting its runs in sector 7), the file holding the flash's bytes alone, the
// image programmed over them; the option bytes, once programmed away from the shipped ones,
// after them, in force from the next power-on; a file that cannot be one refused before the
// run with nothing changed; a run cut short by a signal either writes its flash or leaves the
// old file whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/elf.h"
#include "run_fixture.h"

namespace cli_test {
namespace {

constexpr std::size_t kFlash = 1024 * 1024;
constexpr std::size_t kSector7 = 0xC0000;

std::string counter() { return std::string(CHIP_PROGRAM_DIR) + "/flash_counter.elf"; }

Result count(const Scratch& s, const fs::path& flash) {
  return run_sim({"--until", "50ms", "--flash-file", flash.string(), counter()}, s);
}

TEST(FlashFile, TheFlashIsKeptBetweenRunsAndTheFileHoldsItsBytesAlone) {
  Scratch s;
  const fs::path flash = s / "board.flash";
  for (const char* expected : {"0", "1", "2"}) {
    const Result r = count(s, flash);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
  const std::string bytes = slurp(flash);
  ASSERT_EQ(bytes.size(), kFlash);
  EXPECT_EQ(bytes.substr(kSector7, 16), std::string("\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF", 16))
      << "three words programmed to 0, the next erased";
  // The image's bytes at their place (offset 0: 0x08000000), as the ELF gives them.
  const sim::ElfImage image = sim::ElfImage::load(counter());
  for (const sim::ElfSegment& seg : image.segments()) {
    if (seg.data.empty() || seg.paddr < 0x08000000) continue;
    EXPECT_EQ(bytes.substr(seg.paddr - 0x08000000, seg.data.size()), std::string(seg.data.begin(), seg.data.end()));
  }
  EXPECT_EQ(s.files().size(), 1u) << "no temporary file left beside it";
  // Without the file each run starts from an erased sector 7.
  const Result fresh = run_sim({"--until", "50ms", counter()}, s);
  EXPECT_EQ(fresh.out, "0");
}

TEST(FlashFile, AFileThatCannotHoldTheFlashIsRefusedAndLeftAlone) {
  Scratch s;
  write_file(s / "short.flash", std::vector<std::uint8_t>(1000, 0x5A));
  write_file(s / "long.flash", std::vector<std::uint8_t>(kFlash + 3, 0xFF));
  fs::create_directories(s / "dir.flash");
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"short.flash", "holds 1000 bytes; a flash file holds the flash's 1048576 bytes"},
           {"long.flash", "holds 1048579 bytes; a flash file holds the flash's 1048576 bytes, and then 8"},
           {"dir.flash", "not a regular file"},
           {"missing/x.flash", "takes no new file"}}) {
    const Result r = count(s, s / name);
    EXPECT_EQ(r.status, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find("--flash-file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "the board did not run";
  }
  EXPECT_EQ(slurp(s / "short.flash"), std::string(1000, '\x5A'));
  // The image itself cannot be the flash file.
  const Result same = run_sim({"--until", "50ms", "--flash-file", counter(), counter()}, s);
  EXPECT_EQ(same.status, 2) << same.err;
  EXPECT_NE(same.err.find("--flash-file"), std::string::npos) << same.err;
}

TEST(FlashFile, ARunEndedBySignalWritesItsFlashAndOneKilledLeavesTheOldFile) {
  Scratch s;
  const fs::path flash = s / "board.flash";
  ASSERT_EQ(count(s, flash).out, "0");
  const std::string before = slurp(flash);
  const auto signal_after_output = [](int sig) {
    return [sig](pid_t pid, const fs::path& out) {
      std::error_code ec;
      for (int i = 0; i < 2000 && (fs::file_size(out, ec) == 0 || ec); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid, sig);
    };
  };
  // Killed (no chance to write): the old file, whole.
  const Result killed = run_sim({"--flash-file", flash.string(), counter()}, s, signal_after_output(SIGKILL));
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_EQ(killed.out, "1");
  EXPECT_EQ(slurp(flash), before);
  EXPECT_EQ(s.files().size(), 1u);
  // Ended by SIGTERM: the run ends as it should, its flash written.
  const Result ended = run_sim({"--flash-file", flash.string(), counter()}, s, signal_after_output(SIGTERM));
  EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
  EXPECT_EQ(ended.out, "1");
  EXPECT_EQ(count(s, flash).out, "2");
}

std::string options_kept() { return std::string(CHIP_PROGRAM_DIR) + "/flash_options_kept.elf"; }

// The option bytes are flash cells too: programmed away from the shipped ones, they follow the
// flash's bytes in the file and act from the next run's power-on on; back as shipped, the file
// is the flash's bytes alone again (flash_options_kept.cpp: 'U'/'P' sector 7 unprotected or
// protected by the option bytes in force, 'D'/'W' a word programmed there or refused with
// WRPERR, then the other setting programmed).
TEST(FlashFile, OptionBytesProgrammedAwayFromTheShippedOnesFollowTheFlashAndActAtTheNextPowerOn) {
  Scratch s;
  const fs::path flash = s / "board.flash";
  const auto run = [&] { return run_sim({"--until", "400ms", "--flash-file", flash.string(), options_kept()}, s); };
  Result r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "UD");
  std::string bytes = slurp(flash);
  ASSERT_EQ(bytes.size(), kFlash + 8);
  // OPTCR's fields with nWRP bit 7 clear (0xC07FAAFC), OPTCR1 as shipped (0x00400080).
  EXPECT_EQ(bytes.substr(kFlash), std::string("\xFC\xAA\x7F\xC0\x80\x00\x40\x00", 8));
  r = run();
  EXPECT_EQ(r.out, "PW") << r.err;
  EXPECT_EQ(slurp(flash).size(), kFlash) << "the option bytes as shipped again";
  EXPECT_EQ(run().out, "UD");
  // Without the file the board has its option bytes as shipped.
  EXPECT_EQ(run_sim({"--until", "400ms", options_kept()}, s).out, "UD");

  // Option bytes the chip cannot hold (OPTLOCK is the register's): refused before the run.
  bytes = std::string(kFlash, '\xFF') + std::string("\xFD\xAA\x7F\xC0\x80\x00\x40\x00", 8);
  write_file(s / "locked.flash", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  const Result bad = run_sim({"--until", "400ms", "--flash-file", (s / "locked.flash").string(), options_kept()}, s);
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_NE(bad.err.find("its option bytes cannot be the chip's"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(slurp(s / "locked.flash"), bytes);
}

}  // namespace
}  // namespace cli_test
