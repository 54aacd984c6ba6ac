// --flash-file FILE: the flash's contents kept between runs as a board keeps them across power
// (a program counting its runs in sector 7), the file holding the flash's bytes alone, the
// image programmed over them; a file that cannot be one refused before the run with nothing
// changed; a run cut short by a signal either writes its flash or leaves the old file whole.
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
  fs::create_directories(s / "dir.flash");
  for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
           {"short.flash", "holds 1000 bytes; a flash file holds the flash's 1048576 bytes"},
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

}  // namespace
}  // namespace cli_test
