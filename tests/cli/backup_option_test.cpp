// f746sim --backup FILE: the chip's backup domain kept across runs, as a battery on VBAT keeps
// it across power cycles of the board: created when missing, read at the start, written safely
// at the end; a file that is not one is refused before the board starts, and changed by nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/backup_domain.h"
#include "board/board.h"
#include "run_fixture.h"

namespace {

using namespace cli_test;

const std::string kProgram = std::string(CHIP_PROGRAM_DIR) + "/backup_persist.elf";

// The values of the program's reads of `address`, from a run's trace.
std::vector<std::uint32_t> reads(const fs::path& trace, std::uint32_t address) {
  std::vector<std::uint32_t> out;
  std::istringstream lines(slurp(trace));
  for (std::string line; std::getline(lines, line);) {
    TraceLine t{};
    if (parse_trace_line(line, t) && t.op == 'R' && t.address == address) out.push_back(t.value);
  }
  return out;
}

constexpr std::uint32_t kBkp0r = 0x40002850, kTr = 0x40002800, kBdcr = 0x40023870, kCsr1 = 0x40007004,
                        kSramWord = 0x40024100;

TEST(BackupOption, TheDomainOutlivesThePowerCycleBetweenTwoRuns) {
  Scratch scratch;
  const std::string file = (scratch / "vbat.bin").string();
  // The first run: the LSE starts (2 s), the calendar is set at about 2 s and runs to 4 s.
  Result r = run_sim({"--backup", file, "--until", "4s", kProgram}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".new"));
  // The second: BKP0R, the LSE still running, the regulator, the SRAM word and the time.
  r = run_sim({"--backup", file, "--until", "100ms", "--trace", (scratch / "t.csv").string(), kProgram}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto trace = scratch / "t.csv";
  EXPECT_EQ(reads(trace, kBkp0r), (std::vector<std::uint32_t>{0xB4770000}));
  EXPECT_EQ(reads(trace, kBdcr).at(0), 0x00008103u) << "LSEON, LSERDY (no new start-up), RTCSEL LSE, RTCEN";
  EXPECT_EQ(reads(trace, kCsr1).at(0) & 0x208, 0x208u) << "BRE and BRR";
  EXPECT_EQ(reads(trace, kSramWord), (std::vector<std::uint32_t>{0x5EED5EED}));
  // 10:00:00 set as the LSE became ready at 2 s of the first run, counting from about 250 us
  // later (INITF, RSF, the 4-cycle restart): at the first run's end, 4 s, 10:00:01 and almost a
  // second more. The second run reads it within 100 us of its start, before 10:00:02: the
  // counters went on from where they were (no time passes while the board is off).
  const std::vector<std::uint32_t> tr = reads(trace, kTr);
  ASSERT_FALSE(tr.empty());
  EXPECT_EQ(tr.back(), 0x00100001u);
}

TEST(BackupOption, WithoutTheFileTheDomainStartsAfresh) {
  Scratch scratch;
  const Result r = run_sim({"--until", "100ms", "--trace", (scratch / "t.csv").string(), kProgram}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reads(scratch / "t.csv", kBkp0r), (std::vector<std::uint32_t>{0}));
}

TEST(BackupOption, WithoutTheBackupRegulatorTheSramIsLost) {
  // The chip's domain saved with BRE clear keeps its registers but not the SRAM.
  Scratch scratch;
  const std::string file = (scratch / "vbat.bin").string();
  {
    sim::Board board;
    board.chip().pwr().write(0x00, 0x0000C100, 0xFFFFFFFF);  // CR1 DBP
    board.chip().backup_sram().write(0x100, 0x12345678, 0xFFFFFFFF);
    board.chip().rtc().write(0x50, 0xB4770000, 0xFFFFFFFF);  // BKP0R
    sim::write_backup_file(file, sim::save_backup_domain(board.chip()));
  }
  const Result r =
      run_sim({"--backup", file, "--until", "100ms", "--trace", (scratch / "t.csv").string(), kProgram}, scratch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reads(scratch / "t.csv", kSramWord), (std::vector<std::uint32_t>{0}));
}

TEST(BackupOption, AFileThatIsNotOneIsRefusedAndLeftAlone) {
  Scratch scratch;
  const std::string file = (scratch / "vbat.bin").string();
  ASSERT_EQ(run_sim({"--backup", file, "--until", "3s", kProgram}, scratch).status, 0);
  std::string bytes = slurp(file);
  const struct {
    std::string content;
    const char* message;
  } cases[] = {
      {"hello", "its first bytes are not \"F746SIM BACKUP\""},
      {bytes.substr(0, bytes.size() - 1), "its checksum does not match"},
      {bytes.substr(0, 40) + std::string(1, static_cast<char>(bytes[40] ^ 1)) + bytes.substr(41),
       "its checksum does not match"},
  };
  for (const auto& c : cases) {
    write_file(file, std::vector<std::uint8_t>(c.content.begin(), c.content.end()));
    const Result r = run_sim({"--backup", file, "--until", "10ms", kProgram}, scratch);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("f746sim: --backup '" + file + "': not a backup-domain file of f746sim"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(slurp(file), c.content) << "unchanged";
  }
}

TEST(BackupOption, ClashesWithTheRunsOtherFilesAreRefused) {
  Scratch scratch;
  const std::string file = (scratch / "f").string();
  const Result r = run_sim({"--backup", file, "--trace", file, "--until", "10ms", kProgram}, scratch);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
  const Result image = run_sim({"--backup", kProgram, "--until", "10ms", kProgram}, scratch);
  EXPECT_EQ(image.status, 2);
  EXPECT_NE(image.err.find("would overwrite the firmware image"), std::string::npos) << image.err;
}

}  // namespace
